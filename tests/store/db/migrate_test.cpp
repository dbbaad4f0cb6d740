// Db::open and Db::migrate against real files: new files, files of older
// releases built from SQL, newer files and forced failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include "store/db/db.h"
#include "store/db/schema_impl.h"
#include "fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using tvl::AppError;
using tvl::Result;
using tvl::db::Connection;
using tvl::db::Db;
using tvl::db::MigrationHooks;
using namespace tvl::db::test;

// Opens a file whose migration is expected to succeed and moves the Db out of the result, so
// callers hold the connection itself. With the default empty hooks a brand-new file still reaches
// the current version, while an older file goes only as far as the first data step it still needs.
Db open_ok(const std::filesystem::path& path, const MigrationHooks& hooks = {}) {
  auto db = Db::open(path, hooks);
  TVL_EXPECT_OK(db);
  return std::move(*db);
}

// Hooks that record which data migrations ran, in order.
struct Recorder {
  // One list shared by all the hooks of this Recorder, so it shows the order across steps and not
  // just which of them ran.
  std::vector<std::string> calls;
  // Starts true and is only ever narrowed, so it also stays true when no hook ran. It proves
  // something only together with a check of calls.
  bool saw_transaction = true;

  // Builds hooks that record and change nothing. Each one captures this, so the Recorder must stay
  // in place and outlive every open that is given them. The name is copied into the inner lambda
  // because the parameter is gone once rec returns.
  MigrationHooks hooks() {
    MigrationHooks h;
    auto rec = [this](std::string name) {
      return [this, name](Connection& c) -> Result<void> {
        calls.push_back(name);
        // A single call outside a transaction turns the flag false for good, whatever the later
        // calls see.
        saw_transaction = saw_transaction && c.in_transaction();
        return {};
      };
    };
    h.mcp_markitdown_to_launcher_index = rec("markitdown");
    h.mcp_credential_urls = rec("credential_urls");
    h.mcp_r7q_to_http = rec("r7q");
    h.mcp_descriptions = rec("descriptions");
    h.mcp_unpinned_presets = rec("unpinned");
    h.mcp_playwright_downloads = rec("playwright_downloads");
    h.mcp_bundled_playwright = rec("bundled_playwright");
    h.mcp_playwright_storage = rec("playwright_storage");
    h.conversation_categories = rec("categories");
    h.conversation_workspaces = rec("workspaces");
    // Takes a Db and not a Connection, and it leaves saw_transaction alone, because it runs after
    // the versioned transaction. The table check shows that the skills tables exist by the time
    // this hook is called.
    h.skills = [this](const Db& db) -> Result<void> {
      auto conn = db.conn();  // phase B hooks take the lock themselves
      EXPECT_TRUE(*conn->has_table("skills_deployments"));
      calls.push_back("skills");
      return {};
    };
    return h;
  }
};

// The path has two directories that do not exist yet, so this also covers open creating the
// missing parents.
TEST(Open, NewFileHasEveryObjectAndTheConnectionOptions) {
  tvl::test::TempDir dir;
  Recorder rec;
  auto db = open_ok(dir / "nested" / "deeper" / "manager.db", rec.hooks());
  auto conn = db.conn();
  EXPECT_EQ(*conn->user_version(), tvl::db::kSchemaVersion);
  // WAL mode is stored in the database file, but the four settings below belong to the connection
  // and go back to SQLite's defaults on each new one. They are therefore read through the
  // connection that open returned.
  EXPECT_EQ(*conn->query_row<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*conn->query_row<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*conn->query_row<std::int64_t>("PRAGMA busy_timeout"), 8000);
  EXPECT_EQ(*conn->query_row<std::int64_t>("PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(*conn->query_row<std::int64_t>("PRAGMA mmap_size"), tvl::db::kMmapBytes);

  // These lists are compared with the file in both directions: each name must exist, and the
  // totals further down must match. A new table, index, view or trigger has to be added here, or
  // the count fails even though every listed name is found.
  const char* tables[] = {
      "games", "game_folders", "game_folder_missing",
      "game_user_roots", "game_identity_searches", "installs", "install_transactions",
      "install_replacements", "install_missing_removals", "removed_mod_items", "mods", "mod_sources",
      "mod_library_categories", "mod_library_entries", "mod_tags", "install_organizations", "install_mod_tags",
      "mod_organization_jobs", "download_artifacts", "desktop_archive_imports", "file_transactions",
      "file_transaction_entries", "file_transaction_journal", "file_transaction_left", "file_transaction_undo_folders", "trash_items", "trash_restore_links",
      "trash_purges", "snapshots", "snapshot_transactions", "plugins", "plugin_drafts", "agent_plugin_drafts",
      "plugin_draft_deletions", "catalog_plugin_origins", "catalog_update_rollbacks", "plugin_deployments", "plugin_removals", "skills",
      "skills_deployments", "system_skill_preferences", "mcp_servers", "plugin_publications",
      "plugin_publication_events", "manager_publications", "conversations", "messages", "tool_calls",
      "approvals", "agent_turns", "agent_events", "settings", "secrets_ref"};
  const char* indexes[] = {
      "idx_installs_game", "idx_install_replacements_previous", "idx_mods_source", "idx_mods_game",
      "idx_game_identity_cache", "idx_mod_library_game", "idx_mod_library_game_name",
      "idx_install_mod_tags_tag", "idx_mod_organization_jobs_ready", "idx_ftx_entries", "idx_trash_created",
      "idx_snapshots_game", "idx_plugin_draft_deletions_draft", "idx_plugin_removals_slug",
      "idx_skills_deployments_name", "mcp_servers_plugin_slug", "plugin_publication_events_publication",
      "manager_publications_digest", "manager_publications_slug", "idx_conv_updated", "idx_messages_conv",
      "idx_messages_conv_rowid", "idx_messages_conv_users", "idx_tool_calls_conv", "idx_agent_events_conv",
      "idx_download_artifacts_filing"};
  const char* views[] = {"unavailable_plugin_drafts", "active_plugin_deployments"};
  const char* triggers[] = {"invalidate_context_checkpoint_on_message_update",
                            "invalidate_context_checkpoint_on_message_delete"};
  // The name filter drops SQLite's own objects: sqlite_sequence among the tables, and the
  // sqlite_autoindex entries made for PRIMARY KEY and UNIQUE constraints among the indexes.
  // Without it the index total would exceed the list.
  auto count = [&](const char* type) {
    return *conn->query_row<std::int64_t>(
        "SELECT count(*) FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", type);
  };
  // Looks up the exact pair of type and name, so a view that became a table under the same name
  // would fail here.
  auto has = [&](const char* type, const char* name) {
    return *conn->query_row<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = ?1 AND name = ?2",
                                          type, name) == 1;
  };
  for (auto t : tables) EXPECT_TRUE(has("table", t)) << t;
  for (auto i : indexes) EXPECT_TRUE(has("index", i)) << i;
  for (auto v : views) EXPECT_TRUE(has("view", v)) << v;
  for (auto t : triggers) EXPECT_TRUE(has("trigger", t)) << t;
  // Nothing beyond the documented schema (AUTOINCREMENT's sqlite_sequence aside).
  EXPECT_EQ(count("table"), static_cast<std::int64_t>(std::size(tables)));
  // The size comes from the array, so a name listed twice also fails, as it raises the expected
  // total without adding an object.
  EXPECT_EQ(count("index"), static_cast<std::int64_t>(std::size(indexes)));
  EXPECT_EQ(count("view"), 2);
  EXPECT_EQ(count("trigger"), 2);

  // A new file runs every step; the data hooks run inside the transaction.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"markitdown", "credential_urls", "r7q", "descriptions",
                                                 "unpinned", "playwright_downloads", "bundled_playwright",
                                                 "playwright_storage", "categories", "workspaces", "skills"}));
  // Has weight because the calls checked just above are not empty. The skills hook does not feed
  // this flag.
  EXPECT_TRUE(rec.saw_transaction);
}

// Pins the order for files created by the script alone. A migrated file has the same columns in
// another order: credential_url follows url here, but is among the last four in a file that went
// through the steps.
TEST(Open, NewFileColumnsFollowTheScriptOrder) {
  tvl::test::TempDir dir;
  auto db = open_ok(dir / "manager.db");
  auto conn = db.conn();
  EXPECT_EQ(column_names(*conn, "conversations"),
            (std::vector<std::string>{"id", "title", "category", "auto_title_pending", "game_id",
                                      "workspace_game_ids_json", "task_summary",
                                      "context_summary_through_message_id", "archived", "pinned", "message_count",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(column_names(*conn, "mcp_servers"),
            (std::vector<std::string>{"id", "name", "description", "transport", "command", "args_json", "url",
                                      "credential_url", "env_json", "secret_ref", "enabled", "builtin",
                                      "plugin_slug", "startup_digest", "created_at"}));
}

TEST(Open, SecondOpenChangesNothing) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  std::vector<std::tuple<std::string, std::string, std::string>> first;
  {
    // The inner scope closes the first connection before the file is opened again, so the second
    // open starts from what is really on disk.
    auto db = open_ok(path);
    first = schema_dump(*db.conn());
  }
  Recorder rec;
  auto db = open_ok(path, rec.hooks());
  // The dump carries user_version as an entry of its own, so this also shows that the version did
  // not move.
  EXPECT_EQ(schema_dump(*db.conn()), first);
  // At the current version no versioned step runs; phase B still does.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"skills"});
}

TEST(Open, BadLocations) {
  tvl::test::TempDir dir;
  // A regular file stands where a directory is needed, so the parents of the database cannot be
  // created. That is reported as an Io error, before SQLite has anything to open.
  tvl::test::write_file(dir / "plainfile", "x");
  auto io = Db::open(dir / "plainfile" / "sub" / "manager.db");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), tvl::error::Kind::Io);

  // 4096 bytes of 'j' lack the header of a SQLite file, so SQLite refuses them as not a database.
  // The last check of this test matters most: a file that open cannot read must keep its bytes and
  // not be replaced by a new database.
  tvl::test::write_file(dir / "junk.db", std::string(4096, 'j'));
  auto junk = Db::open(dir / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), tvl::error::Kind::Db);
  EXPECT_EQ(junk.error().sqlite()->code, 26);  // SQLITE_NOTADB
  EXPECT_EQ(tvl::test::read_file(dir / "junk.db"), std::string(4096, 'j'));
}

// Which data hooks run for a file at each older version, 0 to 23: a step runs
// when the version is at most its bound.
TEST(Migrate, OlderVersionsRunTheirStepsAndEndLikeANewFile) {
  tvl::test::TempDir dir;
  // The reference for every case below. It is created by the current code in one go, so any
  // difference in a migrated file comes from its steps.
  Db fresh = open_ok(dir / "fresh.db");
  const auto fresh_shapes = table_shapes(*fresh.conn());
  const auto fresh_derived = derived_objects(*fresh.conn());

  // Each data hook with the bound of its step.
  const std::pair<const char*, int> data_steps[] = {
      {"markitdown", 5},          {"credential_urls", 6},    {"r7q", 8},
      {"descriptions", 9},        {"unpinned", 10},          {"playwright_downloads", 11},
      {"bundled_playwright", 16}, {"playwright_storage", 18}, {"categories", 19},
      {"workspaces", 20}};
  struct Case {
    int version;
    std::vector<std::string> hooks;
  };
  std::vector<Case> cases;
  // Builds the expected calls from the bounds. A bound is inclusive: version 5 still runs
  // markitdown (5 <= 5), while version 6 starts with credential_urls. The entries of data_steps
  // must stay in ascending order, because the expected list takes its order from them.
  for (int version = 0; version < 25; ++version) {
    Case c{version, {}};
    for (const auto& [name, bound] : data_steps)
      if (version <= bound) c.hooks.push_back(name);
    cases.push_back(std::move(c));
  }
  // Spot checks of the rule above.
  EXPECT_EQ(cases[6].hooks.front(), "credential_urls");
  // For version 17 the bounds 5 to 16 are passed, which leaves 18, 19 and 20.
  EXPECT_EQ(cases[17].hooks, (std::vector<std::string>{"playwright_storage", "categories", "workspaces"}));
  EXPECT_TRUE(cases[21].hooks.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    const auto path = dir / ("v" + std::to_string(c.version) + ".db");
    write_legacy_database(path, c.version);
    Recorder rec;
    Db db = open_ok(path, rec.hooks());
    auto conn = db.conn();
    EXPECT_EQ(*conn->user_version(), tvl::db::kSchemaVersion);
    auto expected = c.hooks;
    // The skills hook belongs to phase B, which does not depend on the version, so it ends the
    // list in every case, also at 21 and above where no data hook is left.
    expected.push_back("skills");
    EXPECT_EQ(rec.calls, expected);
    // Shapes are compared by column name and not by position, since added columns stand elsewhere
    // than in a new file. The SQL text of the tables is left out as well, because ALTER TABLE
    // changes it. The position is checked separately below.
    EXPECT_EQ(table_shapes(*conn), fresh_shapes);
    EXPECT_EQ(derived_objects(*conn), fresh_derived);
    // Columns a step added stand last, in the order the steps added them.
    auto mcp = column_names(*conn, "mcp_servers");
    // Holds for each starting version, whether the fixture already had some of these columns or
    // the steps added them all. A step that added its column earlier or later would change this
    // tail.
    EXPECT_EQ(std::vector<std::string>(mcp.end() - 4, mcp.end()),
              (std::vector<std::string>{"startup_digest", "credential_url", "plugin_slug", "description"}));
  }
}

TEST(Migrate, ColumnChecksRunAtEveryVersion) {
  tvl::test::TempDir dir;
  // One version below the steps, one near their end and one newer than the program. The column was
  // once added outside the versioned steps, so user_version cannot tell whether a file has it, and
  // open has to look at the table itself.
  for (int version : {3, 25, 40}) {
    SCOPED_TRACE(version);
    const auto path = dir / ("v" + std::to_string(version) + ".db");
    // The fixture covers only older versions, so for 25 and 40 a current file is created and then
    // altered: the column is dropped and the version set by hand. The raw connection ends with
    // this block, before open sees the file.
    if (version < 25) {
      write_legacy_database(path, version, /*with_auto_title=*/false);
    } else {
      { auto created = open_ok(path); }
      auto raw = raw_open(path);
      ASSERT_TRUE(raw.exec("ALTER TABLE conversations DROP COLUMN auto_title_pending"));
      ASSERT_TRUE(raw.set_user_version(version));
    }
    Recorder rec;
    auto db = open_ok(path, rec.hooks());
    auto conn = db.conn();
    EXPECT_TRUE(*conn->has_column("conversations", "auto_title_pending"));
    // For 3 and 25 this is the current version. For 40 it is 40, because a file from a newer
    // release gets the missing column but is not marked down.
    EXPECT_EQ(*conn->user_version(), std::max(version, tvl::db::kSchemaVersion));
  }
}

// The files an undo left were lines of the transaction's error before they
// had rows of their own: a database of that version gets one row per file
// line (with where the earlier version was kept), and a line of another
// kind gets none.
TEST(Migrate, TheFilesAnUndoLeftMoveFromTheErrorTextIntoRows) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  { auto created = open_ok(path); }
  {
    auto raw = raw_open(path);
    // The error text has three lines joined by char(10). The first says that /g/a.esp could not be
    // restored, gives a reason in full-width parentheses and then names where the earlier version
    // is kept. The second is some other error. The third has a file and a reason but no kept copy.
    // The path must end before the parenthesis, and the missing copy must become NULL, not an
    // empty text.
    ASSERT_TRUE(raw.exec(
        "INSERT INTO file_transactions (id,kind,status,plan_json,created_at,error) VALUES ('txn_1','internal',"
        "'partly_rolled_back','{}','2026-01-01T00:00:00.000Z','恢复时未能还原: /g/a.esp（不能确认）；原版本保存在: "
        "/d/backups/txn_1/0.original' || char(10) || '其他错误' || char(10) || '恢复时未能还原: /g/c.esp（x）')"));
    // Set back last, so that the next open takes the file for an older one and runs the step that
    // reads the error text.
    ASSERT_TRUE(raw.set_user_version(25));
  }
  // No hooks are needed: version 25 lies above the last data step, whose bound is 20.
  auto db = open_ok(path);
  auto conn = db.conn();
  using Row = std::tuple<std::string, std::optional<std::string>>;
  const auto rows = conn->query_all<Row>(
      "SELECT path,kept_at FROM file_transaction_left WHERE transaction_id='txn_1' AND state='left' ORDER BY path");
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_EQ(*rows, (std::vector<Row>{{"/g/a.esp", "/d/backups/txn_1/0.original"}, {"/g/c.esp", std::nullopt}}));
}

TEST(Migrate, NewerVersionKeepsItsVersionAndRunsNoStep) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  {
    // The file is empty apart from its version, so every object found after open was made by open.
    auto raw = raw_open(path);
    ASSERT_TRUE(raw.set_user_version(31));
  }
  Recorder rec;
  auto db = open_ok(path, rec.hooks());
  auto conn = db.conn();
  EXPECT_EQ(*conn->user_version(), 31);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"skills"});
  // The script and phase B still ran, but no versioned step did: the step 10
  // triggers belong to a step.
  EXPECT_TRUE(*conn->has_table("manager_publications"));
  EXPECT_TRUE(*conn->has_table("games"));
  EXPECT_EQ(*conn->query_row<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 0);
}

// A failure inside the versioned transaction undoes every step of it: the
// version and the schema stay as the script and the column checks left them.
TEST(Migrate, FailureInsideAStepLeavesVersionAndSchema) {
  tvl::test::TempDir dir;
  struct Case {
    const char* name;
    int version;
    bool fail_categories;  // else the workspace hook fails
  };
  // Both versions lie below the failing step, so other steps succeed first and have to be undone
  // too. From 12 the two playwright steps with bounds 16 and 18 run before categories fails at 19.
  // From 18 playwright_storage and categories run before workspaces fails at 20.
  const Case cases[] = {
      {"categories hook at 12", 12, true},
      {"workspaces hook at 18", 18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    write_legacy_database(path, c.version);
    std::vector<std::tuple<std::string, std::string, std::string>> before;
    {
      // What runs outside the transaction; it stays whatever happens later.
      auto raw = raw_open(path);
      // Runs the same script that open runs ahead of the transaction, so that the dump is the
      // state a failed open should leave. The fixture already has auto_title_pending, so the check
      // for that column has nothing to add.
      ASSERT_TRUE(raw.exec(tvl::db::detail::kSchemaScript));
      before = schema_dump(raw);
    }
    // The other hooks must be installed. A missing one would stop the migration at its own step
    // and commit what came before, and the forced failure would never be reached.
    Recorder others;
    MigrationHooks hooks = others.hooks();
    auto fail = [](Connection& conn) -> Result<void> {
      // Work the hook did before failing is undone as well.
      EXPECT_TRUE(conn.execute("INSERT INTO settings (key, value) VALUES ('probe', '1')"));
      return tvl::fail(AppError::conflict("forced"));
    };
    if (c.fail_categories) hooks.conversation_categories = fail;
    else hooks.conversation_workspaces = fail;

    auto db = Db::open(path, hooks);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), tvl::error::Kind::Conflict);  // passed on unchanged
    EXPECT_EQ(db.error().detail(), "forced");

    auto raw = raw_open(path);
    // The dump includes user_version and all the SQL, so a single column or index left by an
    // earlier step would show. The checks below name the likeliest remains, for a clearer message.
    EXPECT_EQ(schema_dump(raw), before);
    EXPECT_EQ(*raw.user_version(), c.version);
    EXPECT_FALSE(*raw.has_column("conversations", "category"));
    EXPECT_FALSE(*raw.has_column("messages", "origin_json"));
    EXPECT_EQ(*raw.query_row<std::int64_t>("SELECT count(*) FROM settings WHERE key = 'probe'"), 0);

    // The next start repeats the same steps and succeeds.
    Recorder rec;
    // Shows that the failed start left a file that can still be migrated: the steps that had
    // succeeded and were undone run a second time without meeting their own leftovers.
    auto again = open_ok(path, rec.hooks());
    EXPECT_EQ(*again.conn()->user_version(), tvl::db::kSchemaVersion);
    EXPECT_TRUE(*again.conn()->has_column("conversations", "category"));
  }
}

TEST(Migrate, StepOneClearsDigestsOfPackageLaunchers) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  // Each row changes one condition. Case does not matter (NPX) and an .exe ending is accepted
  // (uvx.exe), so a and b are cleared. c is not a package launcher, d is not stdio, and e has a
  // trailing space, which is not trimmed before the comparison, so these three keep their digest.
  write_legacy_database(path, 3, true, R"SQL(
    INSERT INTO mcp_servers (id, name, transport, command, created_at, startup_digest) VALUES
      ('a', 'a', 'stdio', 'NPX', 't', x'01'),
      ('b', 'b', 'stdio', 'uvx.exe', 't', x'01'),
      ('c', 'c', 'stdio', 'node', 't', x'01'),
      ('d', 'd', 'streamable_http', 'npx', 't', x'01'),
      ('e', 'e', 'stdio', 'npx.cmd ', 't', x'01');
  )SQL");
  // Opened without hooks, so the migration halts at the first data step, at version 5. Step one
  // lies before it and is committed, which is all this test needs.
  auto db = open_ok(path);
  auto rows = *db.conn()->query_all<std::tuple<std::string, bool>>(
      "SELECT id, startup_digest IS NULL FROM mcp_servers ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, bool>>{
                      {"a", true}, {"b", true}, {"c", false}, {"d", false}, {"e", false}}));
}

TEST(Migrate, StepOneDoesNotRunAboveItsBound) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  // The command would be cleared at version 3, as the test above shows. At 4 the digest has to
  // survive, which puts the bound of step one at exactly 3.
  write_legacy_database(path, 4, true,
                        "INSERT INTO mcp_servers (id, name, transport, command, created_at, startup_digest) "
                        "VALUES ('a', 'a', 'stdio', 'npx', 't', x'01');");
  auto db = open_ok(path);
  EXPECT_FALSE(*db.conn()->query_row<bool>("SELECT startup_digest IS NULL FROM mcp_servers"));
}

TEST(Migrate, StepTwelveListsDraftsOfCommittedReceipts) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  // Draft dN was written by transaction txN. A draft is listed when a finished call has a
  // committed receipt with that draft and its own transaction. The two tools put the draft id in
  // different places: write_plugin_draft under preview.draft.id (c1 gives d1), import_cloud_plugin
  // under draftId (c2 gives d2). The result of c5 is not JSON and must be passed over without
  // failing the step.
  write_legacy_database(path, 15, true, R"SQL(
    INSERT INTO plugin_drafts (id, slug, path, write_transaction_id, created_at) VALUES
      ('d1', 's', 'p', 'tx1', 't'), ('d2', 's', 'p', 'tx2', 't'), ('d3', 's', 'p', 'tx3', 't'),
      ('d4', 's', 'p', 'tx4', 't'), ('d5', 's', 'p', 'tx5', 't'), ('d6', 's', 'p', 'tx6', 't'),
      ('d7', 's', 'p', 'tx7', 't');
    INSERT INTO agent_plugin_drafts (draft_id) VALUES ('d7');
    INSERT INTO tool_calls (id, conversation_id, name, status, started_at, result_json) VALUES
      ('c1', 'v', 'write_plugin_draft', 'done', 't',
       '{"status":"committed","plan":{"id":"tx1"},"preview":{"draft":{"id":"d1"}}}'),
      ('c2', 'v', 'import_cloud_plugin', 'done', 't', '{"status":"committed","plan":{"id":"tx2"},"draftId":"d2"}'),
      ('c3', 'v', 'write_plugin_draft', 'failed', 't',
       '{"status":"committed","plan":{"id":"tx3"},"preview":{"draft":{"id":"d3"}}}'),
      ('c4', 'v', 'write_plugin_draft', 'done', 't', '{"status":"committed","plan":{"id":"tx4"},"draftId":"d4"}'),
      ('c5', 'v', 'write_plugin_draft', 'done', 't', '{not json'),
      ('c6', 'v', 'import_cloud_plugin', 'done', 't', '{"status":"planned","plan":{"id":"tx6"},"draftId":"d6"}'),
      ('c7', 'v', 'write_plugin_draft', 'done', 't',
       '{"status":"committed","plan":{"id":"tx7"},"preview":{"draft":{"id":"d7"}}}'),
      ('c8', 'v', 'write_plugin_draft', 'done', 't',
       '{"status":"committed","plan":{"id":"tx1"},"preview":{"draft":{"id":"d5"}}}');
  )SQL");
  // From version 15 an open without hooks goes on until the data step bounded at 16. Step twelve
  // is done and committed by then.
  auto db = open_ok(path);
  // d7 qualifies through c7 although it was listed before, so the step has to accept a draft that
  // is already there and not add it twice.
  auto listed = *db.conn()->query_all<std::string>("SELECT draft_id FROM agent_plugin_drafts ORDER BY draft_id");
  // d3: call not done; d4: receipt of the other tool's shape; d5: plan id of
  // another draft; d6: not committed; d7 was listed already.
  EXPECT_EQ(listed, (std::vector<std::string>{"d1", "d2", "d7"}));
}

// Step 19 marks the recorded downloads that still wait for their filing:
// classified for the library, and either pending there or never taken by it.
TEST(Migrate, StepNineteenMarksTheDownloadsStillToBeFiled) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  // Builds one recorded download. The id also forms the path, which is UNIQUE in the table, so
  // each id may be used once. The JSON is put between single quotes as it is and must not contain
  // one.
  const auto row = [](std::string_view id, std::string_view json) {
    return fmt::format(
        "INSERT INTO download_artifacts (id, path, filename, artifact_json, source_id, project_id, version_id, "
        "name, version, created_at) VALUES ('{0}', '/d/{0}', 'f.zip', '{1}', 's', 'p', 'v', 'n', '1', 't');",
        id, json);
  };
  // Builds the library's entry for a download. It belongs to the artifact row with the same id,
  // and its category 'c' is inserted ahead of the rows.
  const auto entry = [](std::string_view id, std::string_view state) {
    return fmt::format(
        "INSERT INTO mod_library_entries (id, category_key, game_name, game_name_key, name, filename, "
        "archive_relative_path, payload_relative_path, size, sha256, source_id, version, integrity_verified, "
        "created_at, state) VALUES ('{0}', 'c', 'g', 'g', 'n', 'f.zip', 'a/{0}', 'p/{0}', 0, 'x', 's', '1', 0, 't', "
        "'{1}');",
        id, state);
  };
  // Only the member, without braces, so that it can stand alone in an object or follow
  // transport_path.
  const std::string intent = R"("native_library_intent":{"game_name":"g"})";
  // Creates download_artifacts without filing_state, the column the step has to add. The rows
  // cover the combinations: unfiled has no entry and no transport_path, so it is due, and pending
  // is due through its entry. entry_removed has no entry either, but its transport_path shows that
  // the library once took it. filed and ready_in_place have ready entries, unclassified has no
  // intent, and damaged is not JSON, which must not stop the migration.
  const std::string sql =
      "CREATE TABLE download_artifacts (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, filename TEXT NOT NULL, "
      "artifact_json TEXT NOT NULL, source_id TEXT NOT NULL, project_id TEXT NOT NULL, version_id TEXT NOT NULL, "
      "name TEXT NOT NULL, version TEXT NOT NULL, created_at TEXT NOT NULL);"
      "INSERT INTO mod_library_categories (key, directory) VALUES ('c', 'c');" +
      row("unfiled", "{" + intent + "}") + row("pending", "{" + intent + "}") + entry("pending", "pending") +
      row("filed", R"({"transport_path":"/d/x",)" + intent + "}") + entry("filed", "ready") +
      row("unclassified", "{}") + row("entry_removed", R"({"transport_path":"/d/y",)" + intent + "}") +
      row("ready_in_place", "{" + intent + "}") + entry("ready_in_place", "ready") + row("damaged", "{not json");
  write_legacy_database(path, 24, true, sql);
  auto db = open_ok(path);
  auto marked = *db.conn()->query_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT id, filing_state FROM download_artifacts ORDER BY id");
  using Row = std::tuple<std::string, std::optional<std::string>>;
  EXPECT_EQ(marked, (std::vector<Row>{{"damaged", std::nullopt},
                                      {"entry_removed", std::nullopt},
                                      {"filed", std::nullopt},
                                      {"pending", "due"},
                                      {"ready_in_place", std::nullopt},
                                      {"unclassified", std::nullopt},
                                      {"unfiled", "due"}}));
  // Only the marked rows are in the index the start-up filing reads.
  auto plan = *db.conn()->query_all<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>>(
      "EXPLAIN QUERY PLAN SELECT id FROM download_artifacts WHERE filing_state='due'");
  // The fourth column of a query plan row is its description, which names the index in use. The
  // query has 'due' as a literal and not as a parameter, because SQLite must see that the
  // condition fits an index holding only those rows.
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(std::get<3>(plan.front()).find("idx_download_artifacts_filing"), std::string::npos)
      << std::get<3>(plan.front());
}

TEST(Migrate, LocaleSettingMovesIntoAppLocale) {
  tvl::test::TempDir dir;
  struct Case {
    const char* name;
    const char* old_value;
    const char* existing;  // app_locale before, or null
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"carried over", R"("ja")", nullptr, R"("ja")"},
      {"existing choice wins", R"("ja")", R"("de")", R"("de")"},
      {"not a JSON string", "ja", nullptr, std::nullopt},
      {"unsupported code", R"("sv")", nullptr, std::nullopt},
      {"wrong case", R"("zh-cn")", nullptr, std::nullopt},
      {"JSON null", "null", nullptr, std::nullopt},
      {"escaped text kept as stored", R"("\u006ao")", nullptr, std::nullopt},
      {"escaped supported code kept verbatim", R"("j\u0061")", nullptr, R"("j\u0061")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("l" + std::to_string(n++) + ".db");
    std::string sql = fmt::format("INSERT INTO settings (key, value) VALUES ('mod_organization_locale', '{}');",
                                  c.old_value);
    // Written before the migration, like a choice the user has already made, which the old setting
    // must not overwrite.
    if (c.existing) sql += fmt::format("INSERT INTO settings (key, value) VALUES ('app_locale', '{}');", c.existing);
    write_legacy_database(path, 24, true, sql);
    auto db = open_ok(path);
    auto conn = db.conn();
    EXPECT_EQ(*conn->query_optional<std::string>("SELECT value FROM settings WHERE key = 'app_locale'"),
              c.expected);
    // The old key goes away in every case, also when its value was refused, so a bad value is not
    // looked at again on later starts.
    EXPECT_FALSE(*conn->query_optional<std::string>(
        "SELECT value FROM settings WHERE key = 'mod_organization_locale'"));
  }
}

TEST(Migrate, PhaseBStepsStandAlone) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  MigrationHooks hooks;
  // Only the skills hook is set. The file is new, so the missing data hooks do not hold its
  // version back and phase B is reached with phase A finished.
  hooks.skills = [](const Db&) -> Result<void> { return tvl::fail(AppError::other("skills broke")); };
  auto db = Db::open(path, hooks);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().detail(), "skills broke");
  auto raw = raw_open(path);
  // Phase A and the steps before the failing one stay done; the later ones
  // did not run.
  EXPECT_EQ(*raw.user_version(), tvl::db::kSchemaVersion);
  // Phase B steps are not undone together. What the skills step had created before its hook was
  // called remains, while the tables of the steps after it are absent until a later open.
  EXPECT_TRUE(*raw.has_table("skills_deployments"));
  EXPECT_FALSE(*raw.has_table("plugin_publications"));
  EXPECT_FALSE(*raw.has_table("game_identity_searches"));
}

// A data step whose hook is not installed is not passed: the steps before it
// commit, the version stays below it, and a start with the hook goes on
// from there, so that no data is left behind under a finished version.
TEST(Migrate, MissingHookStopsBeforeItsStep) {
  tvl::test::TempDir dir;
  const std::vector<std::string> conversation = {"categories", "workspaces"};
  struct Case {
    const char* name;
    int version;
    std::vector<std::string> left_out;  // hooks not installed on the first start
    std::int64_t stopped_at;
    std::vector<std::string> first_calls;
    std::vector<std::string> second_calls;  // the next start, with every hook
  };
  // The stopping version equals the bound of the missing step: 19 for categories, 20 for
  // workspaces, 5 for markitdown. Hooks after the gap do not run even if installed, so the case at
  // 0 records nothing at first and all ten on the next start. At 21 every bound is passed, so the
  // missing hooks are not needed and the file reaches the current version at once.
  const Case cases[] = {
      {"conversation hooks missing at 15", 15, conversation, 19, {"bundled_playwright", "playwright_storage"},
       conversation},
      {"workspace hook missing at 18", 18, {"workspaces"}, 20, {"playwright_storage", "categories"}, {"workspaces"}},
      {"first hook missing at 0", 0, {"markitdown"}, 5, {}, {"markitdown", "credential_urls", "r7q",
                                                           "descriptions", "unpinned", "playwright_downloads",
                                                           "bundled_playwright", "playwright_storage", "categories",
                                                           "workspaces"}},
      {"nothing missing above the last data step", 21, {"markitdown", "workspaces"}, tvl::db::kSchemaVersion, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    // Gives the workspace step real data to move, so the test can tell a step that was postponed
    // from one that was skipped.
    write_legacy_database(path, c.version, true,
                          "INSERT INTO conversations (id, game_id, created_at, updated_at) "
                          "VALUES ('c1', 'game_a', 't', 't');");
    // The workspace step's own work: the conversation's game moves into its
    // workspace list.
    auto with_workspace_move = [](Recorder& rec) {
      MigrationHooks h = rec.hooks();
      h.conversation_workspaces = [&rec](Connection& conn) -> Result<void> {
        rec.calls.push_back("workspaces");
        TVL_TRY(conn.execute("UPDATE conversations SET workspace_game_ids_json = json_array(game_id) "
                             "WHERE game_id IS NOT NULL"));
        return {};
      };
      return h;
    };
    {
      // This block ends with the first Db closed, so the second open reads only what the first one
      // committed.
      Recorder rec;
      MigrationHooks hooks = with_workspace_move(rec);
      // Only these three names are handled. Another name in left_out would be ignored and its hook
      // would stay installed, so a new case may need a line here.
      for (const auto& name : c.left_out) {
        if (name == "categories") hooks.conversation_categories = nullptr;
        if (name == "workspaces") hooks.conversation_workspaces = nullptr;
        if (name == "markitdown") hooks.mcp_markitdown_to_launcher_index = nullptr;
      }
      Db db = open_ok(path, hooks);
      auto conn = db.conn();
      // Unlike a failing hook, a missing one does not make open fail. The steps before it are
      // kept, and the version says where to go on.
      EXPECT_EQ(*conn->user_version(), c.stopped_at);
      auto first = c.first_calls;
      // Stopping early affects only the versioned steps; phase B still runs on this start.
      first.push_back("skills");
      EXPECT_EQ(rec.calls, first);
      if (c.stopped_at < tvl::db::kSchemaVersion) {
        // The stopped step's schema change waits with its data.
        EXPECT_FALSE(*conn->has_column("messages", "origin_json"));
      }
    }
    Recorder rec;
    Db db = open_ok(path, with_workspace_move(rec));
    auto conn = db.conn();
    EXPECT_EQ(*conn->user_version(), tvl::db::kSchemaVersion);
    auto second = c.second_calls;
    second.push_back("skills");
    EXPECT_EQ(rec.calls, second);
    // The workspace step has the bound 20, so it ran for the files that started at or below it.
    // game_a then stands in the list as ["game_a"]. The file at 21 never ran the hook, so its list
    // says nothing here.
    if (c.version <= 20) {
      EXPECT_EQ(*conn->query_row<std::string>("SELECT workspace_game_ids_json FROM conversations WHERE id = 'c1'"),
                R"(["game_a"])");
    }
  }
}

// Hooks reach the migration only through open: the ones given run on the
// first open of a file, and a plain open of the same kind of file runs none.
TEST(Hooks, HooksGivenToOpenAreUsedAndPlainOpenUsesNone) {
  tvl::test::TempDir dir;
  // Counts over all the cases and is not reset, so runs_after is a running total and the order of
  // the cases matters: 1, 1, 1, 2.
  int runs = 0;
  MigrationHooks counting;
  // Only one data hook is installed. Its step has the bound 6, so a new file passes it once and a
  // current file not at all.
  counting.mcp_credential_urls = [&](Connection&) -> Result<void> {
    ++runs;
    return {};
  };
  struct Case {
    const char* name;
    const char* file;
    bool given;
    int runs_after;
  };
  const Case cases[] = {
      {"new file, hooks given", "given.db", true, 1},
      {"same file again: nothing left to migrate", "given.db", true, 1},
      {"new file, plain open", "plain.db", false, 1},
      {"another new file, hooks given", "again.db", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Db closes at the end of each turn, so the second case opens given.db as a finished file
    // with no other connection on it.
    auto db = c.given ? Db::open(dir / c.file, counting) : Db::open(dir / c.file);
    TVL_ASSERT_OK(db);
    // Holds with one hook and with none, because these files are new. An older file without its
    // hooks stops early, as MissingHookStopsBeforeItsStep shows.
    EXPECT_EQ(*db->conn()->user_version(), tvl::db::kSchemaVersion);
    EXPECT_EQ(runs, c.runs_after);
  }
}

}  // namespace
