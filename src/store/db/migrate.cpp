// Db::open and Db::migrate: connection options, the schema script, the
// versioned steps and the steps that run on every start.

#include <algorithm>
#include <iterator>
#include <system_error>

#include "store/db/db.h"
#include "store/db/schema_impl.h"
#include "platform/logging/logging.h"

namespace tvl::db {

namespace {

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view definition) {
  if (TVL_TRY(conn.has_column(table, column))) return {};
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

using DataHook = MigrationHooks::DataStep MigrationHooks::*;

// One versioned step: it runs when the stored version is at most `bound`.
// Its schema change (if any) runs first, then its data hook (if it has one):
// a step whose hook another subsystem has not installed cannot be done and is
// not passed.
struct Step {
  int bound;
  Result<void> (*schema)(Connection&);
  DataHook hook = nullptr;
  const char* hook_name = nullptr;
};

Result<void> no_schema_change(Connection&) { return {}; }

// The steps in order. A database at version v runs every step whose bound is
// at least v; the last step records the current version.
const Step kSteps[] = {
    // 1: stdio launchers whose start-up digest predates the launcher rules.
    {3,
     [](Connection& c) -> Result<void> {
       TVL_TRY(c.execute(
           "UPDATE mcp_servers SET startup_digest = NULL "
           "WHERE transport = 'stdio' AND lower(command) IN ('npx', 'npx.cmd', 'npx.exe', 'uvx', 'uvx.exe')"));
       return {};
     }},
    // 2
    {4, [](Connection& c) { return add_column_if_missing(c, "messages", "attachments_json", "TEXT"); }},
    // 3
    {5, no_schema_change, &MigrationHooks::mcp_markitdown_to_launcher_index, "mcp_markitdown_to_launcher_index"},
    // 4
    {6, [](Connection& c) { return add_column_if_missing(c, "mcp_servers", "credential_url", "TEXT"); },
     &MigrationHooks::mcp_credential_urls, "mcp_credential_urls"},
    // 5
    {7,
     [](Connection& c) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "mcp_servers", "plugin_slug",
                                     "TEXT REFERENCES plugins(slug) ON DELETE CASCADE"));
       return c.exec(
           "CREATE INDEX IF NOT EXISTS mcp_servers_plugin_slug ON mcp_servers(plugin_slug) "
           "WHERE plugin_slug IS NOT NULL");
     }},
    // 6
    {8, no_schema_change, &MigrationHooks::mcp_r7q_to_http, "mcp_r7q_to_http"},
    // 7
    {9, [](Connection& c) { return add_column_if_missing(c, "mcp_servers", "description", "TEXT"); },
     &MigrationHooks::mcp_descriptions, "mcp_descriptions"},
    // 8
    {10, no_schema_change, &MigrationHooks::mcp_unpinned_presets, "mcp_unpinned_presets"},
    // 9
    {11, no_schema_change, &MigrationHooks::mcp_playwright_downloads, "mcp_playwright_downloads"},
    // 10
    {12,
     [](Connection& c) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "conversations", "context_summary_through_message_id", "TEXT"));
       return c.exec(detail::kContextCheckpointSql);
     }},
    // 11
    {14, [](Connection& c) { return add_column_if_missing(c, "mod_library_entries", "author_hint", "TEXT"); }},
    // 12
    {15,
     [](Connection& c) -> Result<void> {
       TVL_TRY(c.execute(detail::kAgentDraftReceiptsSql));
       return {};
     }},
    // 13
    {16, no_schema_change, &MigrationHooks::mcp_bundled_playwright, "mcp_bundled_playwright"},
    // 14
    {17, [](Connection& c) { return add_column_if_missing(c, "plugins", "package_updated_at", "TEXT"); }},
    // 15
    {18, no_schema_change, &MigrationHooks::mcp_playwright_storage, "mcp_playwright_storage"},
    // 16
    {19,
     [](Connection& c) {
       return add_column_if_missing(c, "conversations", "category",
                                    "TEXT CHECK (category IN ('install', 'uninstall', 'remove', 'adapter'))");
     },
     &MigrationHooks::conversation_categories, "conversation_categories"},
    // 17: the column belongs to the schema, so it is added here; the hook
    // moves each conversation's game into its workspace list.
    {20,
     [](Connection& c) {
       return add_column_if_missing(
           c, "conversations", "workspace_game_ids_json",
           "TEXT CHECK (workspace_game_ids_json IS NULL OR "
           "CASE WHEN json_valid(workspace_game_ids_json) THEN json_type(workspace_game_ids_json) = 'array' ELSE 0 END)");
     },
     &MigrationHooks::conversation_workspaces, "conversation_workspaces"},
    // 18
    {23, [](Connection& c) { return add_column_if_missing(c, "messages", "origin_json", "TEXT"); }},
    // 19: a download still to be filed into the library is marked, so that
    // the start-up filing reads only those rows (by the partial index) and
    // not the whole download history.
    {24,
     [](Connection& c) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "download_artifacts", "filing_state",
                                     "TEXT CHECK (filing_state IN ('due', 'changed', 'incomplete'))"));
       TVL_TRY(c.execute(detail::kDownloadFilingDueSql));
       return c.exec(
           "CREATE INDEX IF NOT EXISTS idx_download_artifacts_filing ON download_artifacts(filing_state) "
           "WHERE filing_state IS NOT NULL");
     }},
    // 20: the files an undo left were lines of the transaction's error;
    // they are rows of file_transaction_left now (the script made it), each
    // file once. A line is "恢复时未能还原: <path>（<reason>）", and
    // "；原版本保存在: <kept>" after it when an earlier version was kept.
    {25,
     [](Connection& c) -> Result<void> {
       TVL_TRY(c.execute(detail::kLeftFromErrorSql));
       return {};
     }},
    // 21: where a folder an undo found moved away was found then, and the
    // folder a file settled as gone went away with.
    {26,
     [](Connection& c) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "file_transaction_left", "folder_now", "TEXT"));
       return add_column_if_missing(c, "file_transaction_left", "went_with", "TEXT");
     }},
    // 22
    {26, [](Connection& c) { return c.set_user_version(kSchemaVersion); }},
};

// Runs an idempotent DDL batch as one transaction of its own: one sync
// instead of one per statement, and a batch cut short leaves nothing half
// made.
Result<void> run_batch(Connection& conn, std::string_view sql) {
  auto tx = TVL_TRY(conn.begin(TransactionMode::Deferred));
  TVL_TRY(conn.exec(sql));
  return tx.commit();
}

// The version a database stopped at `stop` is stamped with: past every step
// before it that ran (the version after the last one's bound), never past
// `stop` itself, never below where it was.
std::int64_t version_before(std::size_t stop, std::int64_t version) {
  if (stop == 0 || version > kSteps[stop - 1].bound) return version;
  return std::max<std::int64_t>(version, std::min(kSteps[stop - 1].bound + 1, kSteps[stop].bound));
}

Result<void> phase_a(Connection& conn, const MigrationHooks& hooks) {
  // A file without any schema object is new: it holds no data a data step
  // could move, so a hook no subsystem installs is not needed there.
  // (Asked only while the file is below the current version.)
  const bool is_new =
      TVL_TRY(conn.user_version()) < kSchemaVersion &&
      TVL_TRY(conn.query_row<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'")) == 0;
  TVL_TRY(run_batch(conn, detail::kSchemaScript));
  // These two columns were once added outside the versioned steps, so their
  // presence is checked on every start whatever the version says.
  TVL_TRY(add_column_if_missing(conn, "conversations", "auto_title_pending", "INTEGER NOT NULL DEFAULT 0"));
  TVL_TRY(add_column_if_missing(conn, "mcp_servers", "startup_digest", "BLOB"));

  const std::int64_t version = TVL_TRY(conn.user_version());
  if (version >= kSchemaVersion) return {};

  auto tx = TVL_TRY(conn.begin(TransactionMode::Deferred));
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    if (version > step.bound) continue;
    const MigrationHooks::DataStep* hook = step.hook ? &(hooks.*step.hook) : nullptr;
    if (hook && !*hook && !is_new) {
      // Passing the step would lose its data for good: the version stays
      // below it, and a start with the hook installed goes on from here.
      const std::int64_t reached = version_before(i, version);
      if (reached != version) TVL_TRY(conn.set_user_version(reached));
      TVL_TRY(tx.commit());
      TVL_WARN("tvl::db", {{"from", version}, {"to", reached}, {"missing_hook", step.hook_name}},
               "migration stopped before a data step whose hook is not installed");
      return {};
    }
    TVL_TRY(step.schema(conn));
    if (hook && *hook) TVL_TRY((*hook)(conn));
  }
  TVL_TRY(tx.commit());
  TVL_INFO("tvl::db", {{"from", version}, {"to", kSchemaVersion}}, "migrated");
  return {};
}

}  // namespace

Result<void> migrate_locale_setting(Connection& conn) {
  auto tx = TVL_TRY(conn.begin(TransactionMode::Deferred));
  // The decoded string, or NULL when the stored text is not a JSON string.
  auto row = TVL_TRY((conn.query_optional<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT value, CASE WHEN json_valid(value) THEN "
      "CASE WHEN json_type(value) = 'text' THEN json_extract(value, '$') END END "
      "FROM settings WHERE key = 'mod_organization_locale'")));
  if (!row) return tx.commit();
  const auto& [value, decoded] = *row;
  bool supported = false;
  if (decoded) {
    for (auto code : error::kLocales) supported = supported || code == *decoded;
  }
  if (supported) TVL_TRY(conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('app_locale', ?1)", value));
  TVL_TRY(conn.execute("DELETE FROM settings WHERE key = 'mod_organization_locale'"));
  return tx.commit();
}

Db Db::adopt(Connection conn) { return Db(std::make_shared<SharedConnection>(std::move(conn))); }

Result<Db> Db::open(const std::filesystem::path& path) { return open(path, MigrationHooks{}); }

Result<Db> Db::open(const std::filesystem::path& path, const MigrationHooks& hooks) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::io(ec, error::op("create_directories", path.parent_path())));
  }
  // The busy timeout is also applied before the first pragma, so that the
  // switch to WAL waits for another process's lock like every later statement.
  auto conn = TVL_TRY(Connection::open(path, {.create = true, .read_only = false, .uri = true,
                                              .busy_timeout_ms = kBusyTimeoutMs}));
  TVL_TRY(conn.exec("PRAGMA journal_mode = WAL"));
  TVL_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  TVL_TRY(conn.exec(fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMs)));
  TVL_TRY(conn.exec("PRAGMA synchronous = FULL"));
  // Reads map the file instead of copying each page through read(): a long
  // list read its pages twice per call through the 2 MiB page cache, and
  // the copies were a third of its time. Writes still go through the log
  // and its flushes, as before.
  TVL_TRY(conn.exec(fmt::format("PRAGMA mmap_size = {}", kMmapBytes)));
  Db db = adopt(std::move(conn));
  TVL_TRY(db.migrate(hooks));
  return db;
}

Result<void> Db::create_skills_tables() const {
  auto conn = this->conn();
  return run_batch(*conn, detail::kSkillsTablesSql);
}

Result<void> Db::migrate(const MigrationHooks& hooks) const {
  {
    auto conn = this->conn();
    TVL_TRY(phase_a(*conn, hooks));
  }
  // Phase B: each step stands alone under its own lock and is idempotent.
  {
    auto conn = this->conn();
    TVL_TRY(migrate_locale_setting(*conn));
  }
  TVL_TRY(create_skills_tables());
  if (hooks.skills) TVL_TRY(hooks.skills(*this));
  {
    auto conn = this->conn();
    TVL_TRY(run_batch(*conn, detail::kPluginPublicationsSql));
  }
  {
    auto conn = this->conn();
    TVL_TRY(run_batch(*conn, detail::kManagerPublicationsSql));
  }
  {
    auto conn = this->conn();
    TVL_TRY(run_batch(*conn, detail::kGameIdentitySearchesSql));
  }
  return {};
}

}  // namespace tvl::db
