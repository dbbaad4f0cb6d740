#pragma once
// A data folder with a real "manager.db", registered game roots and a file
// engine over them: the one place every file-engine test builds its engine.
// Header-only, so that only tests that link the file engine pull it in.
//
//   class MyTest : public test::EngineFixture {
//    protected:
//     MyTest() : EngineFixture({.free_space = test::FreeSpace::Actual, .setup = my_engine_setup}) {}
//   };
//
// EngineWorld is the same without GoogleTest's fixture, for tests that build
// a fresh one per case.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/transaction/archive_ops.h"
#include "files/transaction/engine.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::test {

// Where the engine learns how much room a volume has.
enum class FreeSpace {
  Fixed,   // every volume has what set_free_space last said (1 TiB at first)
  Actual,  // the file system says: tests of small or foreign volumes
};

// A game registered at start-up, its root a fresh folder below the base.
struct GameRoot {
  std::string id;
  std::string folder;
};

// What joins an engine: the archive operations it is built with and the
// participants registered on it, in order.
struct EngineSetup {
  std::shared_ptr<const transaction::ArchiveOps> archive_ops;
  std::vector<std::shared_ptr<const transaction::Participant>> participants;
};

struct EngineOptions {
  FreeSpace free_space = FreeSpace::Fixed;
  // The first one's root is `game_`; none: the test registers its own.
  std::vector<GameRoot> games = {{"game_1", "game"}};
  // Built for every engine the fixture opens, as start-up joins a
  // subsystem to the engine.
  std::function<EngineSetup()> setup;
};

// How a child of in_killed_child ended.
struct ChildExit {
  int status = 0;  // as waitpid reports it
  bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  bool finished() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Relative path -> content ("<dir>" for directories) of a tree, leaving out
// the engine's retention directory.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tvl-retained") {
      it.disable_recursion_pending();
      continue;
    }
    out[fs::relative(it->path(), root).string()] = it->is_directory() ? "<dir>" : read_file(it->path());
  }
  return out;
}

// Relative path -> content of every object below `root` ("<dir>", "<link>"
// for those), the engine's own folders included: what must stay byte for
// byte where nothing may be touched.
inline std::map<std::string, std::string> every_byte_below(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "<link>";
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path());
  }
  return out;
}

// What a tool that moves folders does under a running change: `folder` is
// moved to `moved` (its parent made first) and a link to it, or a new
// same-name copy of it, is put in its place.
inline void swap_folder(const std::filesystem::path& folder, const std::filesystem::path& moved, bool link) {
  namespace fs = std::filesystem;
  fs::create_directories(moved.parent_path());
  fs::rename(folder, moved);
  if (link) {
    fs::create_directory_symlink(moved, folder);
  } else {
    fs::copy(moved, folder, fs::copy_options::recursive);
  }
}

class EngineWorld {
 public:
  explicit EngineWorld(EngineOptions options = {}) : options_(std::move(options)) {}
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;
  virtual ~EngineWorld() = default;

  // Makes the folders, opens the engine and registers the game roots; stops
  // the test on failure (wrap in ASSERT_NO_FATAL_FAILURE to stop the caller).
  void set_up() {
    if (options_.free_space == FreeSpace::Fixed) set_free_space(std::uint64_t{1} << 40);
    base_ = std::filesystem::canonical(tmp_.path());
    for (const auto& g : options_.games) std::filesystem::create_directories(base_ / g.folder);
    if (!options_.games.empty()) game_ = base_ / options_.games.front().folder;
    ASSERT_NO_FATAL_FAILURE(open_engine());
    for (const auto& g : options_.games)
      TVL_ASSERT_OK(rows::insert_game(engine_->db(), {.id = g.id, .root_path = base_ / g.folder}));
  }

  // (Re)opens the engine over the same data folder and environment, as a
  // restart does: with the fixture's setup, or with exactly `setup`.
  void open_engine() { open_engine(fixture_setup()); }
  void open_engine(const EngineSetup& setup) {
    engine_.reset();
    auto layout = storage::AppPaths::create(base_ / "data");
    TVL_ASSERT_OK(layout);
    auto db = db::Db::open(base_ / "data" / "manager.db");
    TVL_ASSERT_OK(db);
    engine_.emplace(*db, *layout, env_, setup.archive_ops);
    for (const auto& participant : setup.participants) engine_->add_participant(participant);
  }
  // The setup of open_engine(), for a test that adds to it.
  EngineSetup fixture_setup() const { return options_.setup ? options_.setup() : EngineSetup{}; }

  const transaction::FileEngine& engine() const { return *engine_; }
  const db::Db& db() const { return engine_->db(); }
  const storage::AppPaths& layout() const { return engine_->paths(); }
  // The in-app agent's handle: write_text plans need its authority, and it
  // applies and rolls back plans of every kind.
  transaction::FileEngine agent() const { return engine_->with_local_agent_authority(true); }
  // Every volume has `bytes` free from now on, whichever FreeSpace was
  // chosen.
  void set_free_space(std::uint64_t bytes) {
    free_bytes_ = bytes;
    env_.set_free_space("/", bytes);
  }

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->execute(sql, args...);
    TVL_ASSERT_OK(r);
  }
  template <typename T, typename... Args>
  T query(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->query_row<T>(sql, args...);
    TVL_EXPECT_OK(r);
    return r ? *r : T{};
  }
  std::int64_t count(std::string_view table) {
    return query<std::int64_t>(std::string("SELECT count(*) FROM ") + std::string(table));
  }

  std::string status_of(const std::string& id) {
    return query<std::string>("SELECT status FROM file_transactions WHERE id=?1", id);
  }
  std::vector<transaction::JournalEntry> journal_of(const std::string& id) {
    auto conn = engine_->db().conn();
    auto text = conn->query_row<std::string>("SELECT journal_json FROM file_transactions WHERE id=?1", id);
    EXPECT_TRUE(text);
    auto records = transaction::FileEngine::decode_journal(*conn, id, text ? *text : "");
    TVL_EXPECT_OK(records);
    return records ? *records : std::vector<transaction::JournalEntry>{};
  }

  // Approves and applies a stored plan, as the desktop does after review.
  Result<void> apply(const std::string& plan_id) {
    TVL_TRY(engine_->approve_plan(plan_id));
    TVL_TRY(engine_->apply_file_ops(plan_id));
    return {};
  }

  // Runs `body` in a forked child on an engine of its own, which SIGKILLs
  // the child right after its `commits`-th durable database write, then
  // reopens this engine with the fixture's setup. The child's engine has the
  // setup `child_setup` builds in the child (none when empty) and an
  // environment of its own with the same free space and resource directory:
  // the parent's threads,
  // and what runs on them, do not survive the fork.
  ChildExit in_killed_child(int commits, const std::function<void(transaction::FileEngine&)>& body,
                            const std::function<EngineSetup()>& child_setup = {}) {
    engine_.reset();
    // The log copy a large apply leaves on the pool holds the connection.
    env_.wait_for_blocking_work();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto layout = storage::AppPaths::create(base_ / "data");
      auto db = db::Db::open(base_ / "data" / "manager.db");
      if (!layout || !db) ::_exit(3);
      TestEnv child_env;
      if (free_bytes_) child_env.set_free_space("/", *free_bytes_);
      if (!env_.resource_dir().empty()) child_env.set_resource_dir(env_.resource_dir());
      const EngineSetup setup = child_setup ? child_setup() : EngineSetup{};
      transaction::FileEngine child(*db, *layout, child_env, setup.archive_ops);
      for (const auto& participant : setup.participants) child.add_participant(participant);
      int left = commits;
      sqlite3_wal_hook(child.db().conn()->raw(), &EngineWorld::kill_after_commits, &left);
      body(child);
      ::_exit(0);
    }
    ChildExit exit;
    ::waitpid(pid, &exit.status, 0);
    open_engine();
    return exit;
  }

  EngineOptions options_;
  TempDir tmp_;
  std::filesystem::path base_;
  std::filesystem::path game_;
  // The machine's own behaviour except what the test sets; outlives the
  // engine.
  TestEnv env_;
  std::optional<std::uint64_t> free_bytes_;
  std::optional<transaction::FileEngine> engine_;

 private:
  static int kill_after_commits(void* limit, sqlite3*, const char*, int) {
    auto* left = static_cast<int*>(limit);
    if (--*left == 0) ::raise(SIGKILL);
    return SQLITE_OK;
  }
};

class EngineFixture : public ::testing::Test, public EngineWorld {
 protected:
  explicit EngineFixture(EngineOptions options = {}) : EngineWorld(std::move(options)) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up()); }
};

}  // namespace tvl::test
