/*
 * Starts the core in temporary home directories and checks what a start leaves behind: folders,
 * database rows, log lines, analytics requests and the services held in the state registry. The
 * recovery tests share one path: start_and_stop runs the core once so that a database with its
 * tables exists, rows or files are planted while nothing is running, and a further start has to
 * deal with them. Results are then read back from disk or from the registry. Planting happens in a
 * scope of its own, which closes the database before the next start, and the registry is declared
 * ahead of the core so that it outlives it.
 */
#include "shell/app/app.h"
#include "shell/app/components.h"
#include "shell/app/organizer_component.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/shell_services.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "shell/analytics/analytics.h"
#include "http_server.h"
#include "files/transaction/component.h"
#include "store/db/db.h"
#include "platform/env/env.h"
#include "base/managed_state/managed_state.h"
#include "platform/startup/component.h"
#include "store/encrypted_store/encrypted_store.h"
#include "platform/util/util.h"
#include "publishing/plugin_publish/preview.h"
#include "store/storage/storage.h"
#include "store/storage_location/component.h"
#include "store/storage_location/storage_location.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using tvl::test::TempDir;

// Gives the date in UTC as the log file names carry it, for example 2024-03-05. That text takes 10
// characters and a terminator, so the buffer of 16 has room.
std::string today_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One test, because analytics and the process logger are process-wide: a
// first start in an empty home, with a collector on 127.0.0.1.
TEST(Startup, FirstStartCreatesEverythingAndReportsOnce) {
  TempDir home;
  tvl::test::HttpServer collector;
  collector.route("/api/v0/events", tvl::test::HttpServer::text(200, "{}"));

  tvl::test::TestEnv test_env;
  test_env.set_resource_dir(home / "resources");
  tvl::app::Environment env{home / "com.brennix.tvl"};
  tvl::app::Options options;
  options.analytics_collector = collector.url("/");
  options.analytics_app_key = "T-VL-0123456789";
  // A value inherited from the environment of the test run must not influence the events awaited
  // below. unsetenv also returns 0 when the variable was not set, so only a real error ends the
  // test here.
  ASSERT_EQ(unsetenv("TVL_DISABLE_ANALYTICS"), 0);
  {
    // The registry is declared before the core, so at the end of the block the core is destroyed
    // first, while the states it was started with still exist.
    tvl::managed_state::Registry states;
    auto r = tvl::app::startup(test_env, env, states, options);
    TVL_ASSERT_OK(r);

    auto root = env.control_root;
    for (const char* dir : {"downloads", "downloads/incoming", "downloads/Playwright", "Mods", "staging", "backups",
                            "trash", "plugins", "skills", "logs"}) {
      SCOPED_TRACE(dir);
      EXPECT_TRUE(std::filesystem::is_directory(root / dir));
    }
    struct stat st{};
    ASSERT_EQ(stat((root / "private").c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves the permission bits alone: a
    // directory's 040700 becomes 0700, which gives access to the owner and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(root / "logs" / ("manager.log." + today_utc())));

    auto services = states.get<tvl::commands::AppServices>();
    ASSERT_TRUE(services);
    EXPECT_FALSE(services->recovery_error);
    // Archive work finds the bundled 7-Zip under the resource directory.
    ASSERT_TRUE(services->env);
    EXPECT_EQ(services->env->resource_dir(), home / "resources");
    EXPECT_TRUE(services->recovered_transactions.empty());
    auto conn = services->db->conn();
    EXPECT_EQ(conn->user_version().value(), tvl::db::kSchemaVersion);
    EXPECT_TRUE(states.get<tvl::storage_location::StorageLocation>());

    // The event may arrive after startup has returned, so the test waits up to 20 seconds for it;
    // the assertion also keeps at(0) below from throwing on an empty list.
    ASSERT_TRUE(collector.wait_for_requests(1, std::chrono::seconds(20)));
    auto req = collector.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("App-Key").value_or(""), "T-VL-0123456789");
    auto body = nlohmann::json::parse(req.body);
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0]["eventName"], "app_started");
    auto props = body[0]["systemProps"];
    EXPECT_EQ(props["osName"], "Linux");
    EXPECT_TRUE(props.contains("osVersion"));
    EXPECT_EQ(props["appVersion"], "1.0.1");
    EXPECT_TRUE(props.contains("sdkVersion"));

    // What commands report through reaches the same collector.
    auto usage = states.get<tvl::commands::Analytics>();
    ASSERT_TRUE(usage);
    EXPECT_TRUE(usage->enabled());
    usage->track(tvl::analytics::event::kModInstalled);
    // The count covers everything since the collector began, so 2 means the start event plus this
    // one, and index 1 is the new request.
    ASSERT_TRUE(collector.wait_for_requests(2, std::chrono::seconds(20)));
    EXPECT_EQ(nlohmann::json::parse(collector.requests().at(1).body)[0]["eventName"], "mod_installed");
    EXPECT_TRUE(states.get<tvl::commands::Updater>());
  }
  // Analytics belongs to the process and not to the core, so it is ended separately, after the
  // core has gone and while the collector, declared outside the block, can still answer.
  tvl::analytics::finish();
}

// A home directory behind a link (/home -> /var/home): start-up opens the
// credential store and builds the guard on the canonical control root, so
// the application starts, and after its data folder moved away the guard
// still refuses the control root however it is reached.
TEST(Startup, HomeReachedThroughALink) {
  TempDir tmp;
  // The temporary directory may itself lie behind a link. Resolving it first makes the path in
  // real canonical, so that the exact comparisons with it further down hold.
  const auto base = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(base / "var-home");
  std::filesystem::create_directories(base / "dest");
  std::filesystem::create_directory_symlink(base / "var-home", base / "home");
  const auto linked = base / "home/.local/share/com.brennix.tvl";
  const auto real = base / "var-home/.local/share/com.brennix.tvl";
  // The full refusal text. Comparing all of it makes sure that the path guard refused, and not
  // some other error such as a missing file.
  const std::string denied = "凭据目录和 .env 不可通过文件或 Agent 工具访问";

  tvl::test::HttpServer collector;  // analytics, if this start is the first, stays on 127.0.0.1
  tvl::app::Options options;
  options.analytics_collector = collector.url("/");
  options.analytics_app_key = "T-VL-0123456789";
  options.start_updater = false;
  tvl::test::TestEnv test_env;
  const tvl::app::Environment env{linked};
  {
    tvl::managed_state::Registry states;
    auto r = tvl::app::startup(test_env, env, states, options);
    TVL_ASSERT_OK(r);
    auto services = states.get<tvl::commands::AppServices>();
    ASSERT_TRUE(services);
    EXPECT_EQ(services->paths->root(), real);
    EXPECT_FALSE(services->paths->control_root()) << "the data folder is the control root";
    EXPECT_TRUE(std::filesystem::is_regular_file(real / "private/credentials.json"));
    auto through_link = services->paths->guard_file_path(linked / "private/credentials.json", {}, true);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().detail(), denied);

    auto location = states.get<tvl::storage_location::StorageLocation>();
    ASSERT_TRUE(location);
    // Only records the request; the data folder is moved by the next start, once this core has
    // ended with the block.
    auto scheduled = location->schedule(*services->db, *services->paths, base / "dest");
    TVL_ASSERT_OK(scheduled);
  }
  // The next start moves the data folder; the control root stays behind.
  tvl::managed_state::Registry states;
  auto r = tvl::app::startup(test_env, env, states, options);
  TVL_ASSERT_OK(r);
  auto services = states.get<tvl::commands::AppServices>();
  ASSERT_TRUE(services);
  EXPECT_EQ(services->paths->root(), base / "dest/Tolvane");
  EXPECT_EQ(services->paths->control_root(), std::optional<std::filesystem::path>(real));
  // Two spellings of an ordinary file and one private file: after the move, ordinary files under
  // the control root are refused too, not just the private folder. The archive was never created,
  // so the refusal depends on the path and not on an existing file.
  for (const auto& spelled : {linked / "Mods/left.zip", real / "Mods/left.zip", linked / "private/storage-location.db"}) {
    SCOPED_TRACE(spelled.string());
    auto guarded = services->paths->guard_file_path(spelled, {}, true);
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().detail(), denied);
  }
}

// The organizer reads the model key from the credential store start-up
// opened on the canonical control root; opened again from the root as given,
// through the link, the store refuses.
TEST(Startup, OrganizerSecretsComeFromTheCanonicalControlRoot) {
  TempDir tmp;
  const auto base = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(base / "var-home");
  std::filesystem::create_directory_symlink(base / "var-home", base / "home");
  const auto linked = base / "home/.local/share/com.brennix.tvl";
  tvl::test::TestEnv env;
  tvl::managed_state::Registry states;
  tvl::startup::Context context{env, states};
  tvl::storage_location::Component data(linked, {});
  TVL_ASSERT_OK(data.open(context));

  // startup_secrets returns a function, called here at once. The component has to be open by then,
  // since the store handed out is the one that opening it produced.
  auto store = tvl::app::startup_secrets(data)();
  TVL_ASSERT_OK(store);
  TVL_ASSERT_OK((*store)->write("model.api_key", "sk-organizer"));
  auto read = (*store)->read("model.api_key");
  TVL_ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), "sk-organizer");
  EXPECT_FALSE(tvl::encrypted_store::open(linked)) << "the raw root is not what the organizer may open";
  // No sequence runs this component, so the test stops it by hand.
  data.stop();
}

TEST(Startup, DamagedDatabaseStopsStartupAndKeepsTheLog) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  std::filesystem::create_directories(root);
  std::string junk(4096, '\0');
  // Fills the file with a fixed pattern: 7, 138, then 269 & 0xff = 13, and so on. A SQLite file
  // begins with the text "SQLite format 3", so the first byte alone already rules it out, and the
  // pattern is the same on each run.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  tvl::test::write_file(root / "manager.db", junk);

  tvl::managed_state::Registry states;
  tvl::app::Options options;
  options.start_updater = false;
  tvl::test::TestEnv test_env;
  auto r = tvl::app::startup(test_env, {root}, states, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tvl::error::Kind::Db) << r.error().display();
  EXPECT_FALSE(states.get<tvl::commands::AppServices>()) << "no half-started application";
  // Read while r is still in scope, so the failed start must have written its log lines out before
  // it returned.
  auto log = tvl::test::read_file(root / "logs" / ("manager.log." + today_utc()));
  EXPECT_NE(log.find("starting"), std::string::npos) << log;
  EXPECT_NE(log.find("database open failed"), std::string::npos) << log;
}

// Records, at the start phase, whether later components may run the work
// that needs a consistent state.
class RecoveryProbe final : public tvl::startup::Component {
 public:
  // Keeps references, so the engine and the vector have to outlive the probe's calls. In the test
  // below the engine comes from the components built into the same sequence, and the vector is
  // declared ahead of that sequence.
  RecoveryProbe(tvl::transaction::Component& engine, std::vector<std::string>& seen) : engine_(engine), seen_(seen) {}
  std::string_view name() const override { return "probe"; }
  tvl::Result<void> reconcile(tvl::startup::Context&) override {
    seen_.push_back(engine_.clean_recovery() ? "reconcile clean" : "reconcile after failed recovery");
    return {};
  }
  // A clean recovery yields "reconcile clean", "background" and "always"; after a failed one
  // "background" is missing. The unconditional entry proves that the start phase ran at all, so
  // the gap cannot come from a skipped phase.
  void start(tvl::startup::Context&) override {
    if (engine_.clean_recovery()) seen_.push_back("background");
    seen_.push_back("always");
  }

 private:
  tvl::transaction::Component& engine_;
  std::vector<std::string>& seen_;
};

// Start-up options of the tests that need no update check.
tvl::app::Options without_updater() {
  tvl::app::Options options;
  options.start_updater = false;
  return options;
}

// One whole start whose core is stopped again: a first run leaves a data
// folder behind for the next.
void start_and_stop(const tvl::env::Env& env, const std::filesystem::path& root, const tvl::app::Options& options) {
  // The assertion leaves only this function, not the test that called it, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE. At the end the core is destroyed before the registry, being
  // declared after it.
  tvl::managed_state::Registry states;
  auto core = tvl::app::startup(env, {root}, states, options);
  TVL_ASSERT_OK(core);
}

// A transaction a previous run left unfinished, with a journal that cannot
// be read, so that rolling it back fails.
void leave_unreadable_transaction(const std::filesystem::path& root) {
  // Needs a database that an earlier start created, with its tables. The handle closes when the
  // function returns, before the next start opens the file.
  auto db = tvl::db::Db::open(root / "manager.db");
  TVL_ASSERT_OK(db);
  auto conn = db->conn();
  // The status 'applying' marks the transaction as unfinished, so recovery picks it up, and the
  // journal text is not JSON, so it cannot be parsed.
  TVL_ASSERT_OK(conn->exec(
      "INSERT INTO file_transactions (id,kind,status,plan_json,journal_json,created_at) VALUES "
      "('txn_0123456789abcdef0123456789abcdef','files','applying','{}','not a journal','t')"));
}

TEST(Startup, RecoveryFailureIsLoggedAndKeepsBackgroundWorkOff) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  leave_unreadable_transaction(root);

  tvl::managed_state::Registry states;
  std::vector<std::string> seen;
  std::optional<std::string> error;
  {
    tvl::startup::Sequence table;
    auto core = tvl::app::build_components(table, {root}, options);
    // Added last, because the probe asks the file engine about a recovery that must already have
    // been tried.
    table.add(std::make_unique<RecoveryProbe>(core.file_engine, seen));
    tvl::startup::Context context{env, states};
    // A failed recovery does not fail the run: the application comes up and reports the error
    // through its services.
    TVL_ASSERT_OK(table.run(context));
    auto services = states.get<tvl::commands::AppServices>();
    ASSERT_TRUE(services);
    // Copied out of the block, because the log is compared with it after the sequence and its
    // services have stopped.
    error = services->recovery_error;
    ASSERT_TRUE(error);
    EXPECT_TRUE(services->recovered_transactions.empty());
  }  // stopping the table writes out the log
  EXPECT_EQ(seen, (std::vector<std::string>{"reconcile after failed recovery", "always"}));
  auto log = tvl::test::read_file(root / "logs" / ("manager.log." + today_utc()));
  EXPECT_NE(log.find("transaction recovery requires attention error=\"" + *error + "\""), std::string::npos)
      << log;
}

// A crash can leave a transaction's work folder behind after its rollback
// has finished; start-up removes what no unfinished transaction names.
TEST(Startup, RecoverySweepsWorkFoldersLeftByCrashes) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  // No row in file_transactions has this id, so nothing unfinished claims the folder and the next
  // start may delete it.
  const auto folder = root / "backups" / "txn_0123456789abcdef0123456789abcdef";
  tvl::test::write_file(folder / "0-undone.work" / "payload", "half a copy");
  tvl::managed_state::Registry states;
  auto second = tvl::app::startup(env, {root}, states, options);
  TVL_ASSERT_OK(second);
  auto services = states.get<tvl::commands::AppServices>();
  ASSERT_TRUE(services);
  EXPECT_FALSE(services->recovery_error);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_directory(root / "backups"));
}

}  // namespace

namespace {

// A standalone skill file that no committed, verified deployment proves,
// with its registry row switched on.
void leave_unproven_skill(const std::filesystem::path& root) {
  auto db = tvl::db::Db::open(root / "manager.db");
  TVL_ASSERT_OK(db);
  const auto file = root / "skills" / "demo" / "SKILL.md";
  tvl::test::write_file(file, "---\nname: demo\ndescription: \"Demo.\"\n---\n\n# Demo\n");
  auto conn = db->conn();
  // The transaction counts as committed, but its plan is empty and so is the record of the
  // deployment below. The rows exist, yet hold nothing that the file on disk could be checked
  // against.
  TVL_ASSERT_OK(conn->execute(
      "INSERT INTO file_transactions (id,kind,status,plan_json,created_at) VALUES ('txn_s','files','committed','{}','t')"));
  TVL_ASSERT_OK(conn->execute(
      "INSERT INTO skills_deployments (transaction_id,name,record_json,install_path,created_at) "
      "VALUES ('txn_s','demo','{}',?1,'t')",
      file.string()));
  // Inserted with enabled=1, so that the switch to 0 by reconciliation is visible.
  TVL_ASSERT_OK(conn->execute(
      "INSERT INTO skills (name,description,location,source,enabled,created_at) VALUES ('demo','Demo.',?1,'external',1,'t')",
      file.string()));
}

}  // namespace

TEST(Startup, SkillReconciliationLogsItsIssuesAndSwitchesTheSkillOff) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  ASSERT_NO_FATAL_FAILURE(leave_unproven_skill(root));
  // This start must succeed: an unproven skill is logged and switched off, but is no reason to
  // refuse to run.
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  auto log = tvl::test::read_file(root / "logs" / ("manager.log." + today_utc()));
  EXPECT_NE(log.find("skill reconciliation"), std::string::npos) << log;
  EXPECT_NE(log.find("冲突: 磁盘 Skill 不匹配任何已提交、完整验证的部署"), std::string::npos) << log;
  auto db = tvl::db::Db::open(root / "manager.db");
  TVL_ASSERT_OK(db);
  auto enabled = db->conn()->query_row<bool>("SELECT enabled FROM skills WHERE name='demo'");
  TVL_ASSERT_OK(enabled);
  EXPECT_FALSE(*enabled);
}

TEST(Startup, AFailingSkillReconciliationStopsStartup) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  ASSERT_NO_FATAL_FAILURE(leave_unproven_skill(root));
  {
    auto db = tvl::db::Db::open(root / "manager.db");
    TVL_ASSERT_OK(db);
    // The trigger is stored in the database file, so it also acts on the connection that the next
    // start opens. RAISE(ABORT) makes an UPDATE of a skills row fail, and with it the attempt to
    // switch the skill off.
    TVL_ASSERT_OK(db->conn()->exec(
        "CREATE TRIGGER refuse_switch BEFORE UPDATE ON skills BEGIN SELECT RAISE(ABORT,'refused'); END"));
  }
  tvl::managed_state::Registry states;
  auto r = tvl::app::startup(env, {root}, states, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tvl::error::Kind::Db) << r.error().display();
  EXPECT_FALSE(states.get<tvl::commands::AppServices>());
}

namespace {

// A legacy publication row as the old work-upload flow stored it.
std::string legacy_row(tvl::db::Db& db, const std::string& title, std::string_view state, std::string_view phase,
                       std::string_view step) {
  const std::string manifest =
      R"({"schemaVersion":1,"slug":"demo","name":"demo adapter","version":"1.0.0","platforms":["linux"],)"
      R"("markers":[{"path":"demo.exe","kind":"file","required":true,"platforms":["linux"]}],"steamAppId":null,)"
      R"("installRoots":[{"id":"game","kind":"game","relativePath":".","platforms":["linux"],"discoveryHints":[],"notes":""}],)"
      R"("modTypes":[{"id":"pak","name":"Pak","root":"game","extensions":["pak"],"notes":""}],)"
      R"("archiveRules":[{"modType":"pak","layout":"manual","requiredFiles":[],"notes":""}],)"
      R"("loadOrder":{"kind":"none","paths":[],"notes":""},"savePaths":[],"logPaths":[],)"
      R"("uninstallNotes":["Remove the pak files."],"sources":[{"title":"Guide","url":"https://docs.example.com/guide","checkedAt":"2024-05-01"}]})";
  const std::string skill = "---\nname: demo\ndescription: Installs mods.\n---\nUse the pak root.\n";
  // Size and hash are taken before the text is moved into the record; after the move the string
  // would no longer hold the content they describe.
  const auto file = [](std::string name, std::string text) {
    tvl::plugin_publish::PublicationFile f;
    f.name = std::move(name);
    f.size = text.size();
    f.sha256 = tvl::util::sha256_bytes(text);
    f.text = std::move(text);
    return f;
  };
  tvl::plugin_publish::PublicationSource source{
      tvl::plugin_publish::DraftSource{"draft_" + std::string(32, 'a'), "txn_" + std::string(32, 'b')}};
  auto built = tvl::plugin_publish::build_preview(source, "demo", {file("adapter.json", manifest), file("SKILL.md", skill)},
                                                  {title, "", "", {}, {}}, tvl::plugin_publish::MakerSite::configured());
  EXPECT_TRUE(built.has_value()) << built.error().display();
  const auto id = tvl::util::new_id("publish");
  auto json = tvl::json::to_text(built->preview);
  // Six values fill the statement: ?3 is used twice, so the approved digest equals the digest.
  // Both times are fixed in the past, which shows later whether recovery touched the row.
  auto inserted = db.conn()->execute(
      "INSERT INTO plugin_publications(id,preview_json,digest,approved_digest,state,phase,last_step,file_id,"
      "work_id,created_at,updated_at) VALUES (?1,?2,?3,?3,?4,?5,?6,5,NULL,'2024-01-01T00:00:00.000Z',"
      "'2024-01-01T00:00:00.000Z')",
      id, *json, built->preview.digest, std::string(state), std::string(phase), std::string(step));
  EXPECT_TRUE(inserted.has_value());
  return id;
}

}  // namespace

// A damaged legacy record does not keep the application from starting: the
// loadable pending one becomes "unknown" with its event row, the damaged one
// stays as it was with one warning naming it.
TEST(Startup, PendingLegacyPublicationsBecomeUnknownAndADamagedOneIsOnlyLogged) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  std::string first, second;
  {
    auto db = tvl::db::Db::open(root / "manager.db");
    TVL_ASSERT_OK(db);
    first = legacy_row(*db, "First record", "pending", "partPutPending", "putPart");
    second = legacy_row(*db, "Second record", "pending", "startUploadPending", "startUpload");
    // Changes the title inside the stored preview but not the digest beside it, so the two no
    // longer agree. That mismatch is the damage recovery has to notice.
    TVL_ASSERT_OK(db->conn()->execute(
        "UPDATE plugin_publications SET preview_json=replace(preview_json,'Second record','Altered record') WHERE id=?1",
        second));
  }
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  auto db = tvl::db::Db::open(root / "manager.db");
  TVL_ASSERT_OK(db);
  const auto row = [&](const std::string& sql, const std::string& id) {
    auto v = db->conn()->query_row<std::string>(sql, id);
    EXPECT_TRUE(v.has_value());
    return v.value_or("");
  };
  EXPECT_EQ(row("SELECT state FROM plugin_publications WHERE id=?1", first), "unknown");
  EXPECT_EQ(row("SELECT count(*)||'' FROM plugin_publication_events WHERE publication_id=?1", first), "1");
  EXPECT_EQ(row("SELECT state||updated_at FROM plugin_publications WHERE id=?1", second), "pending2024-01-01T00:00:00.000Z");
  EXPECT_EQ(row("SELECT count(*)||'' FROM plugin_publication_events WHERE publication_id=?1", second), "0");
  const auto log = tvl::test::read_file(root / "logs" / ("manager.log." + today_utc()));
  std::size_t named = 0;
  // Each search begins one character past the last match, so the loop counts the places where the
  // id occurs. Two would mean a repeated warning, none a silent failure.
  for (auto at = log.find(second); at != std::string::npos; at = log.find(second, at + 1)) ++named;
  EXPECT_EQ(named, 1u) << log;
}

// Catalog publications recover in the same phase, right after the legacy
// ones: a pending record becomes "unknown" with a new change time, an
// intended one keeps its own, and a failing recovery stops the start-up.
TEST(Startup, PendingCatalogPublicationsBecomeUnknownAndTheirFailureStopsStartup) {
  TempDir home;
  auto root = home / "com.brennix.tvl";
  const tvl::app::Options options = without_updater();
  tvl::test::TestEnv env;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  const auto insert = [](tvl::db::Db& db, const std::string& id, std::string_view state) {
    TVL_EXPECT_OK(db.conn()->execute(
        "INSERT INTO manager_publications(id,preview_json,digest,slug,version,state,created_at,updated_at) "
        "VALUES(?1,'{}','d','demo','1.0.0',?2,'2024-01-01T00:00:00.000Z','2024-01-01T00:00:00.000Z')",
        id, std::string(state)));
  };
  const std::string pending = "manager_publish_" + std::string(32, 'a');
  const std::string intended = "manager_publish_" + std::string(32, 'b');
  {
    auto db = tvl::db::Db::open(root / "manager.db");
    TVL_ASSERT_OK(db);
    insert(*db, pending, "pending");
    insert(*db, intended, "intended");
  }
  ASSERT_NO_FATAL_FAILURE(start_and_stop(env, root, options));
  {
    auto db = tvl::db::Db::open(root / "manager.db");
    TVL_ASSERT_OK(db);
    const auto row = [&](const std::string& id) {
      return db->conn()->query_row<std::string>("SELECT state||' '||updated_at FROM manager_publications WHERE id=?1", id);
    };
    auto p = row(pending);
    ASSERT_TRUE(p.has_value());
    // The new change time cannot be known in advance. The state is checked by its prefix and the
    // time only for being different from the old one.
    EXPECT_TRUE(p->starts_with("unknown ")) << *p;
    EXPECT_NE(*p, "unknown 2024-01-01T00:00:00.000Z");
    EXPECT_EQ(row(intended).value_or(""), "intended 2024-01-01T00:00:00.000Z");
    // The record goes back to pending before the trigger exists, since the trigger would refuse
    // this update as well. With it in place, the next recovery finds work and fails on writing.
    TVL_ASSERT_OK(db->conn()->execute("UPDATE manager_publications SET state='pending' WHERE id=?1", pending));
    TVL_ASSERT_OK(db->conn()->exec(
        "CREATE TRIGGER refuse_recovery BEFORE UPDATE ON manager_publications BEGIN SELECT RAISE(ABORT,'refused'); END"));
  }
  tvl::managed_state::Registry states;
  auto r = tvl::app::startup(env, {root}, states, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tvl::error::Kind::Db) << r.error().display();
}
