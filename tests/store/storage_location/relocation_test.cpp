/*
 * Builds a data folder of files and database rows, schedules a move of it to another parent
 * folder, then plays the restart that carries the move out. The Relocation fixture does the common
 * work: schedule() leaves a pending record in the control database, startup_root() acts on it, and
 * row(), leftover_stages() and expect_moved() look at the outcome. Hooks fail, stop or observe the
 * move after a chosen step, and a forked child stands in for a process that dies. An open
 * StorageLocation keeps the control database locked, so the helpers and tests close one before
 * they open the next on the same control root. The last two tests need no fixture and check path
 * rebasing and the JSON form of the pending record.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "store/db/db.h"
#include "base/paths/paths.h"
#include "store/storage/storage.h"
#include "store/storage_location/component.h"
#include "store/storage_location/instance_lock.h"
#include "store/storage_location/storage_location.h"
#include "base/managed_state/managed_state.h"
#include "test_env.h"
#include "test_support.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"

namespace fs = std::filesystem;
using namespace tvl;
using storage_location::Step;
using storage_location::StorageLocation;
namespace rows = tvl::test::rows;

namespace {

// sha256sum of every regular file below `dir`, by relative path: an
// independent check of what the move copied.
std::map<std::string, std::string> tree_hashes(const fs::path& dir) {
  // Maps relative path to hash. Since find lists regular files alone, empty folders and links
  // leave no entry and need checks of their own, as expect_moved() does for logs/empty-dir.
  std::map<std::string, std::string> out;
  // The cd makes find print paths relative to dir, so that two trees in different places give
  // equal keys. NUL separators keep names with blanks whole, and -r stops sha256sum from waiting
  // on standard input when there are no files.
  const std::string cmd = "cd '" + dir.string() + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // A usable line has 64 hex digits, two blanks and "./", which is 68 characters before the path
    // starts. For "<64 digits>  ./Mods/a.zip" the key becomes "Mods/a.zip".
    if (s.size() < 68) continue;
    out[s.substr(68)] = s.substr(0, 64);  // "<hash>  ./<path>"
  }
  ::pclose(p);
  return out;
}

// The data folder without the control root's own "private" directory,
// which holds the control database that a start does write.
std::map<std::string, std::string> without_private(std::map<std::string, std::string> hashes) {
  // rfind with position 0 tests for a prefix, so "private/credentials.json" goes while
  // "Mods/private/kept.txt" stays in the comparison.
  std::erase_if(hashes, [](const auto& kv) { return kv.first.rfind("private/", 0) == 0; });
  return hashes;
}

// What a move carries over unchanged: everything but the skipped entries,
// the database it rewrites and the snapshot manifests it rewrites.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> hashes) {
  // The "manager.db" prefix also drops side files such as manager.db-wal. A manifest.json outside
  // backups/snapshots/ stays in, so backups/notes/manifest.json must arrive byte for byte.
  std::erase_if(hashes, [](const auto& kv) {
    const std::string& p = kv.first;
    return p.rfind("private/", 0) == 0 || p.rfind("manager.db", 0) == 0 ||
           (p.rfind("backups/snapshots/", 0) == 0 && p.ends_with("/manifest.json"));
  });
  return hashes;
}

// Gives a file's identity as JSON text, the same form that make_data_folder() pastes into the
// journal. Old and new proofs can therefore be compared as plain strings.
std::string identity_json(const fs::path& p) {
  auto id = safe_fs::platform::identity(p);
  return json::to_text(id.value().value()).value();
}

// Each test gets its own temporary tree: app_ is the control root and first data folder, dest_ the
// parent chosen for the move, target_ the folder the move should produce, and game_ a game outside
// both.
class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare exact path strings with what StorageLocation returns, and it resolves
    // links in the control root. A temporary folder reached through a link would break those
    // comparisons without this canonical().
    base_ = fs::canonical(tmp_.path());
    app_ = base_ / "app";
    dest_ = base_ / "dest";
    // Named here but not created: schedule() refuses a parent that already holds this folder.
    target_ = dest_ / "Tolvane";
    game_ = base_ / "games/g1";
    fs::create_directories(dest_);
    fs::create_directories(game_);
  }

  // A data folder in the control root with files of every kind the move
  // must handle, and a database whose columns point into it.
  void make_data_folder() {
    auto paths = storage::AppPaths::create(app_);
    TVL_ASSERT_OK(paths);
    // loc lives until this function returns and holds the control database for that long. The
    // tests call schedule() afterwards, when it can be opened again.
    auto loc = StorageLocation::open(app_);  // makes "private" and the control database
    TVL_ASSERT_OK(loc);
    test::write_file(app_ / "Mods/a.zip", std::string(300000, 'a'));
    test::write_file(app_ / "Mods/private/kept.txt", "copied: private below the top is ordinary");
    test::write_file(app_ / "downloads/x.part", "partial");
    test::write_file(app_ / "trash/item1/payload/file.esp", "esp");
    test::write_file(app_ / "backups/tx1/parked.esp", "parked");
    test::write_file(app_ / "backups/tx1/replaced.esp", "original parked");
    test::write_file(app_ / "backups/notes/manifest.json", "{\"path\":\"elsewhere\"}");
    test::write_file(app_ / "private/credentials.json", "{}");
    fs::create_directories(app_ / "logs/empty-dir");
    write_manifest("snap1", app_ / "backups/snapshots/snap1");

    // Both identities are read while the files are as they were parked. The second must be taken
    // before the file is removed and written anew below, or the journal would hold a valid proof
    // for it.
    parked_identity_ = identity_json(app_ / "backups/tx1/parked.esp");
    stale_identity_ = identity_json(app_ / "backups/tx1/replaced.esp");
    const std::string& stale_identity = stale_identity_;
    // The parked file is replaced after it was parked: its proof no longer holds.
    fs::remove(app_ / "backups/tx1/replaced.esp");
    test::write_file(app_ / "backups/tx1/replaced.esp", "someone else's file");

    auto db = db::Db::open(app_ / "manager.db");
    TVL_ASSERT_OK(db);
    auto conn = db->conn();
    const std::string a = app_.string();
    // Runs one statement with args bound to ?1, ?2 and so on. The ASSERT inside returns from this
    // lambda alone, so a failed statement is reported but the rows after it are still attempted.
    auto run = [&](const std::string& sql, auto... args) {
      auto r = conn->execute(sql, args...);
      ASSERT_TRUE(r) << sql << ": " << r.error().display();
    };
    const std::string at = "2026-01-01T00:00:00.000Z";
    // One row with a path on each side: cover_path lies in the data folder and must be rebased,
    // while root_path lies in the game folder and must stay.
    TVL_ASSERT_OK(rows::insert_game(conn, {.id = "g1",
                                         .name = "Game",
                                         .slug = "game",
                                         .root_path = game_,
                                         .cover_path = a + "/Mods/cover.png",
                                         .created_at = at,
                                         .updated_at = at}));
    // The JSON holds a path below the folder and, inside an array, the folder itself. Both have to
    // be found at any depth, next to a number that must pass through unchanged.
    run("INSERT INTO download_artifacts (id,path,filename,artifact_json,source_id,project_id,version_id,name,version,"
        "created_at) VALUES ('d1',?1,'a.zip',?2,'s','p','v','n','1','t')",
        a + "/downloads/a.zip", "{\"path\":\"" + a + "/downloads/a.zip\",\"size\":3,\"nested\":[\"" + a + "\"]}");
    TVL_ASSERT_OK(rows::insert_trash_item(
        conn, {.id = "t1", .original_path = game_.string() + "/Data/x.esp", .trash_path = a + "/trash/item1"}));
    // Both columns begin with the data folder's path and yet must not be rebased: one points into
    // the top "private", which does not move, the other contains "..".
    TVL_ASSERT_OK(rows::insert_trash_item(
        conn, {.id = "t2", .original_path = a + "/private/credentials.json", .trash_path = a + "/trash/../escape"}));
    run("INSERT INTO snapshots (id,game_id,label,root_path,path,created_at) VALUES ('s1','g1','l',?1,?2,'t')",
        game_.string(), a + "/backups/snapshots/snap1");
    // Two renames with opposite fates: the first carries the identity parked.esp really has, the
    // second that of a file since replaced. Rebasing must refresh the first proof and leave the
    // second as stored.
    TVL_ASSERT_OK(rows::insert_file_transaction(
        conn,
        {.id = "tx1",
         .kind = "install",
         .status = "committed",
         .plan_json = "{\"entries\":[{\"src\":\"" + a + "/Mods/a.zip\",\"dst\":\"" + game_.string() + "/a\"}]}",
         .journal_json = "[{\"entry\":0,\"renames\":[{\"from\":\"" + game_.string() + "/p\",\"to\":\"" + a +
                         "/backups/tx1/parked.esp\",\"identity\":" + parked_identity_ + "},{\"from\":\"" +
                         game_.string() + "/r\",\"to\":\"" + a + "/backups/tx1/replaced.esp\",\"identity\":" +
                         stale_identity + "}]}]"}));
    run("INSERT INTO file_transaction_entries (transaction_id,seq,op,src,dst,backup_path) VALUES "
        "('tx1',0,'copy',?1,?2,?3)",
        a + "/Mods/a.zip", game_.string() + "/a", a + "/backups/tx1/parked.esp");
    TVL_ASSERT_OK(rows::insert_install(conn, {.id = "i1",
                                            .game_id = "g1",
                                            .name = "with paths",
                                            .files_json = "[\"" + a + "/staging/x\"]",
                                            .metadata_json = "{}"}));
    // The blanks inside the brackets reveal a needless rewrite: records that are parsed and
    // written again come out compact, as the expected plan_json shows, so this text survives only
    // if it is left alone.
    TVL_ASSERT_OK(rows::insert_install(conn, {.id = "i2",
                                            .game_id = "g1",
                                            .name = "no paths",
                                            .files_json = "[ \"Data/a.esp\" ]",
                                            .metadata_json = "{ \"k\" : 1.50 }"}));
  }

  // The folder name and the path written in the manifest are separate parameters, so a test can
  // make them disagree. write_manifest("snap2", ".../snap1") gives such a snapshot, and the move
  // must stop on it.
  void write_manifest(const std::string& name, const fs::path& recorded_path) {
    const std::string text = "{\"id\":\"" + name + "\",\"game_id\":\"g1\",\"label\":\"before\",\"root_path\":\"" +
                             game_.string() + "\",\"path\":\"" + recorded_path.string() +
                             "\",\"file_count\":1,\"total_size\":3,\"created_at\":\"t\",\"transaction_id\":null,"
                             "\"files\":{\"a.esp\":{\"size\":3}}}";
    test::write_file(app_ / "backups/snapshots" / name / "manifest.json", text);
    test::write_file(app_ / "backups/snapshots" / name / "files/a.esp", "abc");
  }

  // Records the move to dest_ and closes everything on return, like an application that schedules
  // and then quits. The next StorageLocation a test opens plays the restart.
  void schedule() {
    auto loc = StorageLocation::open(app_);
    TVL_ASSERT_OK(loc);
    auto paths = storage::AppPaths::create(app_);
    ASSERT_TRUE(paths);
    auto db = db::Db::open(app_ / "manager.db");
    ASSERT_TRUE(db);
    auto r = loc->schedule(*db, *paths, dest_);
    TVL_ASSERT_OK(r);
  }

  // Returns active, pending and error from the single location row, null columns as nullopt. It
  // opens the control database itself, so no other StorageLocation on app_ may be open at the
  // call.
  std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> row() {
    auto loc = StorageLocation::open(app_);
    EXPECT_TRUE(loc);
    auto conn = loc->lock();
    using Row = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
    return conn->query_row<Row>("SELECT active, pending, error FROM location WHERE id=1").value();
  }

  // Goes by the name prefix alone, so links, plain files and folders of any mode are listed too.
  // The order is whatever the directory yields; sort before comparing with a fixed list.
  std::vector<std::string> leftover_stages() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dest_))
      if (e.path().filename().string().rfind(".tvl-storage-", 0) == 0) out.push_back(e.path().filename());
    return out;
  }

  // A start in a child process that dies right after `crash_at`.
  void crash_child_at(Step crash_at) {
    // A real process is needed here: _exit runs no destructors, so stage folders and the pending
    // record stay just as the chosen step left them, and the control database's lock ends with the
    // child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The exit status tells the parent what happened: 42 for the intended crash, 1 if the
      // control root could not be opened, 2 if startup_root() returned without reaching crash_at.
      storage_location::RelocationHooks hooks;
      hooks.after_step = [crash_at](Step s) -> Result<void> {
        if (s == crash_at) ::_exit(42);
        return {};
      };
      auto loc = StorageLocation::open(app_);
      if (!loc) ::_exit(1);
      (void)loc->startup_root(hooks);
      ::_exit(2);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this check has to come before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
  }

  // Checks a completed move: the same files, the database rebased.
  void expect_moved() {
    // app_ is the reference here, which works because a move copies and leaves the old folder in
    // place. Call this before app_ is removed or altered.
    EXPECT_EQ(comparable(tree_hashes(target_)), comparable(tree_hashes(app_)));
    // Together these two lines pin the rule for "private": the one at the top stays with the
    // control root, one deeper down is ordinary data.
    EXPECT_FALSE(fs::exists(target_ / "private"));
    EXPECT_TRUE(fs::exists(target_ / "Mods/private/kept.txt"));
    EXPECT_TRUE(fs::is_directory(target_ / "logs/empty-dir"));
    EXPECT_EQ(test::read_file(target_ / "backups/notes/manifest.json"), "{\"path\":\"elsewhere\"}");

    auto manifest = json::parse(test::read_file(target_ / "backups/snapshots/snap1/manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->find("path")->as_string(), (target_ / "backups/snapshots/snap1").string());
    EXPECT_EQ(manifest->find("label")->as_string(), "before");
    EXPECT_EQ(manifest->members().front().key, "id");  // member order kept
    EXPECT_NE(test::read_file(target_ / "backups/snapshots/snap1/manifest.json").find("\n  \"id\""),
              std::string::npos);  // pretty, two blanks

    db::OpenOptions o;
    // Creation is off so that this check cannot itself make the database it is looking for.
    o.create = false;
    auto conn = db::Connection::open(target_ / "manager.db", o);
    ASSERT_TRUE(conn);
    const std::string a = app_.string(), t = target_.string();
    auto text = [&](const std::string& sql) { return conn->query_row<std::string>(sql).value(); };
    EXPECT_EQ(text("SELECT cover_path FROM games"), t + "/Mods/cover.png");
    EXPECT_EQ(text("SELECT root_path FROM games"), game_.string());
    EXPECT_EQ(text("SELECT path FROM download_artifacts"), t + "/downloads/a.zip");
    // The nested entry was the old folder itself and comes out as the new folder with a trailing
    // slash, the same result the RebaseRule table expects for "/old/data".
    EXPECT_EQ(text("SELECT artifact_json FROM download_artifacts"),
              "{\"path\":\"" + t + "/downloads/a.zip\",\"size\":3,\"nested\":[\"" + t + "/\"]}");
    EXPECT_EQ(text("SELECT trash_path FROM trash_items WHERE id='t1'"), t + "/trash/item1");
    EXPECT_EQ(text("SELECT original_path FROM trash_items WHERE id='t1'"), game_.string() + "/Data/x.esp");
    // Both columns of t2 still name the old folder, though t1 in the same table was rebased: the
    // decision is made path by path, not by table or column.
    EXPECT_EQ(text("SELECT original_path FROM trash_items WHERE id='t2'"), a + "/private/credentials.json");
    EXPECT_EQ(text("SELECT trash_path FROM trash_items WHERE id='t2'"), a + "/trash/../escape");
    EXPECT_EQ(text("SELECT path FROM snapshots"), t + "/backups/snapshots/snap1");
    EXPECT_EQ(text("SELECT src FROM file_transaction_entries"), t + "/Mods/a.zip");
    EXPECT_EQ(text("SELECT dst FROM file_transaction_entries"), game_.string() + "/a");
    EXPECT_EQ(text("SELECT backup_path FROM file_transaction_entries"), t + "/backups/tx1/parked.esp");
    EXPECT_EQ(text("SELECT files_json FROM installs WHERE id='i1'"), "[\"" + t + "/staging/x\"]");
    // Records without paths into the old folder keep their exact text.
    EXPECT_EQ(text("SELECT files_json FROM installs WHERE id='i2'"), "[ \"Data/a.esp\" ]");
    EXPECT_EQ(text("SELECT metadata_json FROM installs WHERE id='i2'"), "{ \"k\" : 1.50 }");
    EXPECT_EQ(text("SELECT plan_json FROM file_transactions"),
              "{\"entries\":[{\"src\":\"" + t + "/Mods/a.zip\",\"dst\":\"" + game_.string() + "/a\"}]}");

    // Parsed rather than compared as text, because the copied file's new identity is known only
    // once it has been read from disk.
    auto journal = json::parse(text("SELECT journal_json FROM file_transactions"));
    ASSERT_TRUE(journal);
    const auto& renames = journal->items()[0].find("renames")->items();
    EXPECT_EQ(renames[0].find("to")->as_string(), t + "/backups/tx1/parked.esp");
    // The copy is another file with another identity, so the stored proof has to be that of the
    // copy in target_. The next check makes sure that the old and new identities really differ,
    // without which this one would prove little.
    EXPECT_EQ(json::to_text(*renames[0].find("identity")).value(), identity_json(target_ / "backups/tx1/parked.esp"));
    EXPECT_NE(identity_json(target_ / "backups/tx1/parked.esp"), parked_identity_);
    EXPECT_EQ(renames[1].find("to")->as_string(), t + "/backups/tx1/replaced.esp");
    // A parked file replaced after it was parked keeps its stored proof.
    EXPECT_EQ(json::to_text(*renames[1].find("identity")).value(), stale_identity_);
  }

  test::TempDir tmp_;
  fs::path base_, app_, dest_, target_, game_;
  std::string parked_identity_;
  std::string stale_identity_;
};

// app_ does not exist yet at this point, so open() has to make the control root, its "private"
// folder and the control database by itself.
TEST_F(Relocation, FirstStartUsesTheControlRoot) {
  auto loc = StorageLocation::open(app_);
  TVL_ASSERT_OK(loc);
  struct stat st {};
  // "private" must be closed to group and others; the mask 0777 cuts off the file type bits that
  // st_mode also carries.
  ASSERT_EQ(::stat((app_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(app_ / "private/storage-location.db"));
  auto root = loc->startup_root();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, app_);
  EXPECT_EQ(loc->failure().value(), std::nullopt);
  {
    auto conn = loc->lock();
    EXPECT_EQ(conn->query_row<std::int64_t>("SELECT count(*) FROM location").value(), 1);
    EXPECT_FALSE(conn->execute("INSERT INTO location (id) VALUES (2)"));  // one row only
  }
  // The control database stays locked by its process: another connection
  // cannot even read it.
  db::OpenOptions o;
  // loc is still alive here, and that is what makes the read below fail. The open itself succeeds,
  // since SQLite meets the lock at the first read.
  o.create = false;
  auto other = db::Connection::open(app_ / "private/storage-location.db", o);
  ASSERT_TRUE(other);
  auto read = other->query_row<std::int64_t>("SELECT count(*) FROM location");
  ASSERT_FALSE(read);
  EXPECT_EQ(db::sqlite_code(read.error()), 5);  // SQLITE_BUSY
}

// The path goes through the link "home", yet both the control root and the startup folder must
// come back under "real-home".
TEST_F(Relocation, ControlRootReachedThroughALinkIsKeptCanonical) {
  fs::create_directories(base_ / "real-home/share");
  fs::create_directory_symlink(base_ / "real-home", base_ / "home");
  auto loc = StorageLocation::open(base_ / "home/share/app");
  TVL_ASSERT_OK(loc);
  EXPECT_EQ(loc->control_root(), base_ / "real-home/share/app");
  EXPECT_EQ(loc->startup_root().value(), base_ / "real-home/share/app");
}

TEST_F(Relocation, MovesAndRebasesEverything) {
  make_data_folder();
  // Hashed before schedule(), so the comparison after the move shows that neither scheduling nor
  // moving changed the old folder outside "private".
  const auto before = without_private(tree_hashes(app_));
  schedule();
  auto [active0, pending0, error0] = row();
  EXPECT_FALSE(active0);
  ASSERT_TRUE(pending0);
  // Scheduling stores the target and the identity of its parent. "ready" is null because nothing
  // is copied until the next start.
  EXPECT_EQ(pending0->rfind("{\"target\":\"" + target_.string() + "\",\"parent_identity\":{\"volume\":", 0), 0u);
  EXPECT_TRUE(pending0->ends_with(",\"ready\":null}"));

  std::vector<Step> seen;
  storage_location::RelocationHooks hooks;
  bool locked = false;
  // Returns a token whose lifetime would stand for the held lock. A dummy int is enough, as the
  // test asks just whether the move requested it.
  hooks.lock_file_changes = [&]() -> std::shared_ptr<void> {
    locked = true;
    return std::make_shared<int>(0);
  };
  hooks.after_step = [&](Step s) -> Result<void> {
    seen.push_back(s);
    return {};
  };
  {
    // Closed at the end of this block, because row() below opens the same control database again.
    auto loc = StorageLocation::open(app_);
    ASSERT_TRUE(loc);
    auto root = loc->startup_root(hooks);
    TVL_ASSERT_OK(root);
    EXPECT_EQ(*root, target_);
    EXPECT_EQ(loc->failure().value(), std::nullopt);
  }
  EXPECT_TRUE(locked);
  // One call per step on an undisturbed move: the ten steps that the crash test below lists.
  EXPECT_EQ(seen.size(), 10u);
  expect_moved();
  EXPECT_EQ(without_private(tree_hashes(app_)), before);  // the old folder is never changed
  EXPECT_TRUE(leftover_stages().empty());
  auto [active, pending, error] = row();
  EXPECT_EQ(active, target_.string());
  EXPECT_FALSE(pending);
  EXPECT_FALSE(error);

  // The next start uses the new folder without copying again.
  auto loc = StorageLocation::open(app_);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->startup_root().value(), target_);
}

// A start after a move holds the moved folder as well as the control
// root; a second start on the control root is refused naming the folder
// in use.
TEST_F(Relocation, AMovedFolderIsHeldAndNamedToASecondStart) {
  make_data_folder();
  // The credential store makes its own files on the first start.
  fs::remove(app_ / "private/credentials.json");
  schedule();
  test::TestEnv env;
  managed_state::Registry states;
  startup::Context context{env, states};
  storage_location::Component first(app_, {});
  TVL_ASSERT_OK(first.open(context));
  EXPECT_EQ(first.paths().root(), target_);
  EXPECT_TRUE(fs::exists(target_ / "Mods/a.zip"));

  // Same control root as first, which has moved on to target_. The refusal must name target_, the
  // folder in use, and not app_, the folder this start asked for.
  storage_location::Component second(app_, {});
  auto refused = second.open(context);
  ASSERT_FALSE(refused);
  const auto message = refused.error().presentation();
  EXPECT_EQ(message.key, "instance.already_running");
  EXPECT_EQ(message.args.at("path"), target_.string());
  // Stopping the refused component must not free what first holds; the direct acquire that follows
  // still has to meet the lock on target_.
  second.stop();
  // The moved folder is held on its own too (another control root's start
  // would meet it there).
  auto direct = storage_location::InstanceLock::acquire(target_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().presentation().args.at("path"), target_.string());

  // Once first lets go, the same control root opens again and leads straight to the moved folder.
  first.stop();
  storage_location::Component again(app_, {});
  TVL_ASSERT_OK(again.open(context));
  EXPECT_EQ(again.paths().root(), target_);
  again.stop();
}

// A crash between any two steps: the next start either completes the
// switch or stays on the old folder, and nothing is lost.
TEST_F(Relocation, CrashBetweenAnyTwoStepsResumes) {
  const Step steps[] = {Step::Validated,  Step::SourceCheckpointed, Step::StageCreated, Step::FilesCopied,
                        Step::DatabaseRewritten, Step::Durable,     Step::ReadyRecorded, Step::Renamed,
                        Step::ParentSynced, Step::Switched};
  for (Step crash_at : steps) {
    SCOPED_TRACE(std::string(storage_location::step_name(crash_at)));
    // Fresh state for each case (made anew, so that the journal's recorded
    // identities name the files on disk).
    fs::remove_all(app_);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    make_data_folder();
    // Taken anew for each case: the journal in manager.db contains file identities, so the hashes
    // of one round do not fit the next.
    const auto before = without_private(tree_hashes(app_));
    schedule();
    crash_child_at(crash_at);

    auto loc = StorageLocation::open(app_);
    TVL_ASSERT_OK(loc);
    auto root = loc->startup_root();
    TVL_ASSERT_OK(root);
    auto failure = loc->failure().value();
    // Both outcomes are allowed, but each must be complete: on target_ there is no recorded
    // failure and the whole move checks out, otherwise the start is on app_.
    if (*root == target_) {
      EXPECT_FALSE(failure) << *failure;
      expect_moved();
    } else {
      EXPECT_EQ(*root, app_);
    }
    EXPECT_EQ(without_private(tree_hashes(app_)), before);
    // A stage that a crash before the ready record left behind is removed
    // by the start that resumes the move.
    EXPECT_TRUE(leftover_stages().empty());
    auto conn = loc->lock();
    // Whichever folder was chosen, the resumed start must have settled the move, so that a later
    // start does not take it up again.
    EXPECT_FALSE(conn->query_row<std::optional<std::string>>("SELECT pending FROM location").value());
  }
}

// Starts that die during the copy each leave a full staging copy; the next
// start that finds the move pending removes them, but keeps the stage a
// ready copy records, and touches nothing it did not make.
TEST_F(Relocation, InterruptedCopiesLeaveNoStagingBehind) {
  make_data_folder();
  schedule();
  // Look-alikes beside the target that are not ours: a link to a folder
  // elsewhere, a file, a folder open to others, a name of another length.
  test::write_file(base_ / "outside/keep.txt", "not ours");
  // The name has the right form with six characters after the prefix, like "abc123". Cleaning up
  // through this link would delete files in "outside", which keep.txt would show.
  fs::create_directory_symlink(base_ / "outside", dest_ / ".tvl-storage-Link01");
  test::write_file(dest_ / ".tvl-storage-File01", "not ours");
  test::write_file(dest_ / ".tvl-storage-Open01/keep.txt", "not ours");
  // A folder with a fitting name whose mode alone, 0755, tells it from a stage of ours.
  fs::permissions(dest_ / ".tvl-storage-Open01", fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directories(dest_ / ".tvl-storage-Longer1");
  // Owner-only like a real stage, so that the seventh character in "Longer1" is the one thing that
  // marks it as foreign.
  fs::permissions(dest_ / ".tvl-storage-Longer1", fs::perms::owner_all, fs::perm_options::replace);
  // Kept in sorted order, since it is compared with the sorted listing at the end of the test.
  const std::vector<std::string> foreign = {".tvl-storage-File01", ".tvl-storage-Link01", ".tvl-storage-Longer1",
                                            ".tvl-storage-Open01"};
  // Filters the look-alikes out of the listing, which leaves the stages that the crashed starts
  // made.
  auto ours = [&] {
    auto all = leftover_stages();
    std::erase_if(all, [&](const std::string& n) {
      return std::find(foreign.begin(), foreign.end(), n) != foreign.end();
    });
    return all;
  };

  crash_child_at(Step::FilesCopied);
  const auto first = ours();
  ASSERT_EQ(first.size(), 1u);
  crash_child_at(Step::FilesCopied);
  // One stage again, but with a new name: the second start removed the first leftover and made its
  // own copy before it died too.
  const auto second = ours();
  ASSERT_EQ(second.size(), 1u) << "the first interrupted copy is still there";
  EXPECT_NE(second, first);

  // This start clears the second leftover, copies afresh and dies just after writing the ready
  // record, so from here on the remaining stage belongs to the move.
  crash_child_at(Step::ReadyRecorded);
  const auto ready = ours();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready, second);
  auto pending = std::get<1>(row());
  ASSERT_TRUE(pending);
  auto migration = json::from_text<storage_location::Migration>(*pending);
  ASSERT_TRUE(migration && migration->ready);
  // The record must name the very folder on disk; a stage that is not recorded counts as a
  // leftover and would be removed.
  EXPECT_EQ(migration->ready->stage, dest_ / ready[0]);

  // The recorded copy is the one the move goes on with.
  {
    auto loc = StorageLocation::open(app_);
    ASSERT_TRUE(loc);
    auto root = loc->startup_root();
    TVL_ASSERT_OK(root);
    EXPECT_EQ(*root, target_);
    EXPECT_EQ(loc->failure().value(), std::nullopt);
  }
  expect_moved();
  // No stage of ours remains, because the recorded one was renamed to target_.
  EXPECT_TRUE(ours().empty());
  auto left = leftover_stages();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, foreign);
  EXPECT_TRUE(fs::is_symlink(dest_ / ".tvl-storage-Link01"));
  EXPECT_EQ(test::read_file(base_ / "outside/keep.txt"), "not ours");
  EXPECT_EQ(test::read_file(dest_ / ".tvl-storage-File01"), "not ours");
  EXPECT_EQ(test::read_file(dest_ / ".tvl-storage-Open01/keep.txt"), "not ours");
  EXPECT_TRUE(fs::is_directory(dest_ / ".tvl-storage-Longer1"));
}

TEST_F(Relocation, FailureAtAnyStepStaysOnTheOldFolder) {
  make_data_folder();
  const auto before = without_private(tree_hashes(app_));
  const fs::path pristine = base_ / "pristine";
  // Copies have the same content, so "before" fits every round. Their file identities differ from
  // those in the journal, which does no harm here because this test does not call expect_moved().
  fs::copy(app_, pristine, fs::copy_options::recursive);
  // The nine steps before Switched. After a failure at any of them the location row must still
  // have no active folder.
  const Step steps[] = {Step::Validated,     Step::SourceCheckpointed, Step::StageCreated, Step::FilesCopied,
                        Step::DatabaseRewritten, Step::Durable,        Step::ReadyRecorded, Step::Renamed,
                        Step::ParentSynced};
  for (Step fail_at : steps) {
    SCOPED_TRACE(std::string(storage_location::step_name(fail_at)));
    fs::remove_all(app_);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    fs::copy(pristine, app_, fs::copy_options::recursive);
    schedule();
    storage_location::RelocationHooks hooks;
    hooks.after_step = [fail_at](Step s) -> Result<void> {
      // Unlike a crash, an error returned from the hook lets startup_root() clean up. It still
      // succeeds, returns the old folder and leaves the reason in failure().
      if (s == fail_at) return fail(AppError::other("injected"));
      return {};
    };
    auto loc = StorageLocation::open(app_);
    ASSERT_TRUE(loc);
    auto root = loc->startup_root(hooks);
    TVL_ASSERT_OK(root);
    EXPECT_EQ(*root, app_);
    EXPECT_EQ(loc->failure().value(), AppError::other("injected").display());
    EXPECT_EQ(without_private(tree_hashes(app_)), before);
    // What remains depends on how far the move got. Up to Durable the stage is removed; at
    // ReadyRecorded it is kept; from Renamed on it has become target_, so no stage is left but
    // target_ exists.
    const bool stage_kept = fail_at == Step::ReadyRecorded;
    EXPECT_EQ(leftover_stages().size(), stage_kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(target_), fail_at == Step::Renamed || fail_at == Step::ParentSynced);
    auto conn = loc->lock();
    using Row = std::tuple<std::optional<std::string>, std::optional<std::string>>;
    auto [active, pending] = conn->query_row<Row>("SELECT active, pending FROM location").value();
    EXPECT_FALSE(active);
    // The failed move is dropped, not left for the next start to repeat.
    EXPECT_FALSE(pending);
  }
}

TEST_F(Relocation, ScheduleRefusesBadDestinations) {
  make_data_folder();
  auto loc = StorageLocation::open(app_);
  ASSERT_TRUE(loc);
  auto paths = storage::AppPaths::create(app_);
  ASSERT_TRUE(paths);
  auto db = db::Db::open(app_ / "manager.db");
  ASSERT_TRUE(db);
  test::write_file(base_ / "a-file", "x");
  fs::create_directories(base_ / "taken/Tolvane");

  // The kind and the exact message are both checked, so each case must be refused for its own
  // reason and not by an earlier or later check.
  struct Case {
    const char* name;
    fs::path parent;
    error::Kind kind;
    const char* message;
  } cases[] = {
      {"relative", "dest", error::Kind::Invalid, "请提供绝对目录路径"},
      {"a file", base_ / "a-file", error::Kind::Invalid, "请选择文件夹"},
      {"inside the data folder", app_ / "Mods", error::Kind::Invalid, "新目录与现有管理器目录重叠，请另选位置"},
      {"the data folder itself", app_, error::Kind::Invalid, "新目录与现有管理器目录重叠，请另选位置"},
      {"already holds Tolvane", base_ / "taken", error::Kind::Conflict, "所选位置已包含 Tolvane 文件夹，请选择其他位置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loc->schedule(*db, *paths, c.parent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // A missing parent is reported as an I/O error, apart from the table because its text is not
  // fixed here.
  EXPECT_EQ(loc->schedule(*db, *paths, base_ / "missing").error().kind(), error::Kind::Io);

  // A game registered inside the target, or an interrupted transaction.
  {
    auto conn = db->conn();
    // Nothing exists at this path on disk, so the overlap has to be found from the registered
    // root_path. conn ends with its block, before schedule() works on the same Db.
    TVL_ASSERT_OK(rows::insert_game(conn, {.id = "g2", .root_path = target_ / "Steam/game"}));
  }
  auto overlapping = loc->schedule(*db, *paths, dest_);
  ASSERT_FALSE(overlapping);
  EXPECT_EQ(overlapping.error().detail(), "存储目录不能与已登记的游戏目录重叠");
  {
    auto conn = db->conn();
    // The game has to go first, or the overlap could still be the reason for the next refusal and
    // hide the transaction check.
    ASSERT_TRUE(conn->execute("DELETE FROM games WHERE id='g2'"));
    ASSERT_TRUE(conn->execute("UPDATE file_transactions SET status='applying'"));
  }
  auto interrupted = loc->schedule(*db, *paths, dest_);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().detail(), "请先完成中断事务的恢复，再迁移存储");
  {
    auto conn = loc->lock();
    // No refused call may have left a pending record, or the next start would begin a move nobody
    // was granted.
    EXPECT_FALSE(conn->query_row<std::optional<std::string>>("SELECT pending FROM location").value());
  }
  {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute("UPDATE file_transactions SET status='committed'"));
  }
  // With the obstacles gone the same call succeeds, which shows that the refusals came from them.
  // The second call is refused because one move is already pending.
  ASSERT_TRUE(loc->schedule(*db, *paths, dest_));
  auto twice = loc->schedule(*db, *paths, dest_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().detail(), "已有存储迁移正在等待重启");
}

TEST_F(Relocation, ChangedDestinationsAreRecordedAndTheStartGoesOn) {
  make_data_folder();
  // arrange runs after schedule() and before the start, and either changes the disk at once or
  // sets a hook that does so during the move. error is the exact text that failure() must return.
  struct Case {
    const char* name;
    std::function<void(storage_location::RelocationHooks&)> arrange;
    std::string error;
    bool stage_kept;
  } cases[] = {
      {"parent replaced before the restart",
       [&](storage_location::RelocationHooks&) {
         // The path is the same afterwards but the folder is another one. The parent identity
         // stored by schedule() exposes the exchange, where a check of the path alone would pass.
         fs::rename(dest_, base_ / "dest-old");
         fs::create_directories(dest_);
       },
       AppError::conflict("所选文件夹已改变，请重新选择").display(), false},
      {"target taken after the copy was ready",
       [&](storage_location::RelocationHooks& h) {
         // The target appears between the ready record and the rename, so the move must notice it
         // then and not replace the folder. As the copy was already recorded, its stage is kept.
         h.after_step = [&](Step s) -> Result<void> {
           if (s == Step::ReadyRecorded) fs::create_directories(target_);
           return {};
         };
       },
       AppError::conflict("迁移目标已被占用").display(), true},
      {"a link in the data folder",
       [&](storage_location::RelocationHooks&) { fs::create_symlink(app_ / "Mods/a.zip", app_ / "Mods/link.zip"); },
       AppError::denied("数据目录含有链接或特殊文件: Mods/link.zip").display(), false},
      {"a FIFO in the data folder",
       [&](storage_location::RelocationHooks&) { ::mkfifo((app_ / "downloads/pipe").c_str(), 0600); },
       AppError::denied("数据目录含有链接或特殊文件: downloads/pipe").display(), false},
      {"a snapshot manifest copied by hand",
       [&](storage_location::RelocationHooks&) { write_manifest("snap2", app_ / "backups/snapshots/snap1"); },
       AppError::conflict("快照清单与原目录不一致，无法迁移").display(), false},
  };
  const fs::path pristine = base_ / "pristine";
  fs::copy(app_, pristine, fs::copy_options::recursive);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    fs::remove_all(dest_);
    fs::remove_all(base_ / "dest-old");
    fs::create_directories(dest_);
    fs::copy(pristine, app_, fs::copy_options::recursive);
    schedule();
    storage_location::RelocationHooks hooks;
    // Comes after schedule(), since these cases are about changes made between the choice of a
    // folder and the restart.
    c.arrange(hooks);
    auto loc = StorageLocation::open(app_);
    ASSERT_TRUE(loc);
    auto root = loc->startup_root(hooks);
    TVL_ASSERT_OK(root);
    // None of these changes stops the application: the start succeeds on the old folder and the
    // reason is kept for failure().
    EXPECT_EQ(*root, app_);
    EXPECT_EQ(loc->failure().value(), c.error);
    EXPECT_EQ(leftover_stages().size(), c.stage_kept ? 1u : 0u);
  }
}

// Once a move is complete, trouble in the active folder is an error and not a reason to go back to
// app_, whose files are an older copy.
TEST_F(Relocation, ABrokenActiveFolderStopsTheStart) {
  make_data_folder();
  schedule();
  {
    auto loc = StorageLocation::open(app_);
    ASSERT_TRUE(loc);
    ASSERT_EQ(loc->startup_root().value(), target_);
  }
  fs::rename(target_ / "manager.db", target_ / "manager.db.bak");
  // The link leads to the intact database and would open well if followed; it is refused for being
  // a link.
  fs::create_symlink(target_ / "manager.db.bak", target_ / "manager.db");
  auto loc = StorageLocation::open(app_);
  ASSERT_TRUE(loc);
  auto root = loc->startup_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().detail(), "只允许打开普通文件");
  fs::remove(target_ / "manager.db");
  // A missing database must fail as well, rather than be taken for a first start with an empty
  // folder.
  EXPECT_FALSE(loc->startup_root());

  // An unparsable pending record stops the start and stays as it is.
  fs::rename(target_ / "manager.db.bak", target_ / "manager.db");
  {
    auto conn = loc->lock();
    // Valid JSON whose target is a number, so the parse succeeds and the conversion to a Migration
    // fails.
    ASSERT_TRUE(conn->execute("UPDATE location SET pending='{\"target\":1}'"));
  }
  auto bad = loc->startup_root();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Json);
  auto conn = loc->lock();
  // The text is still there word for word: the failed start neither cleared nor rewrote the
  // record.
  EXPECT_EQ(conn->query_row<std::string>("SELECT pending FROM location").value(), "{\"target\":1}");
}

TEST(RebaseRule, Table) {
  const fs::path src = "/old/data", dst = "/new/Tolvane";
  // out is nullopt where a path must be left as it is. "/old/database/x" is such a case: it begins
  // with the text "/old/data" but is not below that folder, so whole path components have to be
  // compared.
  struct Case {
    const char* name;
    fs::path in;
    std::optional<fs::path> out;
  } cases[] = {
      {"trash item", "/old/data/trash/item1", fs::path("/new/Tolvane/trash/item1")},
      {"the folder itself", "/old/data", fs::path("/new/Tolvane/")},
      {"trailing slash", "/old/data/", fs::path("/new/Tolvane/")},
      {"private", "/old/data/private/credentials.json", std::nullopt},
      {"private deeper is ordinary", "/old/data/Mods/private", fs::path("/new/Tolvane/Mods/private")},
      {"dot dot", "/old/data/trash/../x", std::nullopt},
      {"outside", "/old/database/x", std::nullopt},
      {"relative", "old/data/x", std::nullopt},
      {"doubled separators", "/old//data//x", fs::path("/new/Tolvane/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::filesystem compares paths element by element, and a trailing slash adds an empty last
    // element. "/new/Tolvane" would therefore not equal the expected "/new/Tolvane/".
    EXPECT_EQ(storage_location::rebase_path(c.in, src, dst), c.out);
  }

  auto v = json::parse(R"({"a":["/old/data/x",1,true,null,{"b":"/old/data"}],"c":"text"})");
  ASSERT_TRUE(v);
  // Rewrites the value in place and returns whether anything changed. Strings are replaced at any
  // depth; numbers, null and the plain "text" stay.
  EXPECT_TRUE(storage_location::rebase_paths(*v, src, dst).value());
  EXPECT_EQ(json::to_text(*v).value(), R"({"a":["/new/Tolvane/x",1,true,null,{"b":"/new/Tolvane/"}],"c":"text"})");
  // The second run finds no path below src any more and reports false, so a rewritten value is not
  // rewritten twice.
  EXPECT_FALSE(storage_location::rebase_paths(*v, src, dst).value());
  // v holds the new paths by now, so "/new/Tolvane" serves as the source. The byte 0xFF is not
  // valid UTF-8 and could not be stored as JSON text, hence an error in place of a broken string.
  auto bad_target = storage_location::rebase_paths(*v, "/new/Tolvane", "/x/\xFF");
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().detail(), "存储路径必须为有效的 Unicode 文本");
}

TEST(MigrationRecord, JsonForms) {
  storage_location::Migration m;
  m.target = "/d/Tolvane";
  // Sets one field; the sixteen zero object bytes and the null birth in the expected text are the
  // defaults.
  m.parent_identity.volume = 5;
  auto text = json::to_text(m).value();
  EXPECT_EQ(text, "{\"target\":\"/d/Tolvane\",\"parent_identity\":{\"volume\":5,\"object\":[0,0,0,0,0,0,0,0,0,0,0,0,0,"
                  "0,0,0],\"birth\":null},\"ready\":null}");
  // Pending records are read by a later start, so reading must give back an equal value, both
  // without a ready copy and, below, with one.
  EXPECT_EQ(json::from_text<storage_location::Migration>(text).value(), m);
  m.ready = storage_location::ReadyCopy{"/d/.tvl-storage-abc123", m.parent_identity};
  EXPECT_EQ(json::from_text<storage_location::Migration>(json::to_text(m).value()).value(), m);
  // Reading accepts more than writing produces: the identity as an array of volume, object and
  // birth, an unknown member "extra", and no "ready" at all, which counts as no finished copy.
  auto absent_ready = json::from_text<storage_location::Migration>(
      R"({"target":"/d/Tolvane","parent_identity":[5,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],null],"extra":1})");
  TVL_ASSERT_OK(absent_ready);
  EXPECT_FALSE(absent_ready->ready);
}

}  // namespace
