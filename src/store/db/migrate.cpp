// Db::open and Db::migrate: connection options, the schema script, the
// versioned steps and the steps that run on every start.

#include <system_error>

#include "store/db/db.h"
#include "store/db/schema_impl.h"
#include "platform/logging/logging.h"

namespace tvl::db {

namespace {

Result<void> run_hook(const MigrationHooks::DataStep& hook, Connection& conn) {
  if (!hook) return {};
  return hook(conn);
}

Result<void> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view definition) {
  if (TVL_TRY(conn.has_column(table, column))) return {};
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// One versioned step: it runs when the stored version is at most `bound`.
struct Step {
  int bound;
  Result<void> (*run)(Connection&, const MigrationHooks&);
};

// The steps in order. A database at version v runs every step whose bound is
// at least v; the last step records the current version.
const Step kSteps[] = {
    // 1: stdio launchers whose start-up digest predates the launcher rules.
    {3,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       TVL_TRY(c.execute(
           "UPDATE mcp_servers SET startup_digest = NULL "
           "WHERE transport = 'stdio' AND lower(command) IN ('npx', 'npx.cmd', 'npx.exe', 'uvx', 'uvx.exe')"));
       return {};
     }},
    // 2
    {4,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       return add_column_if_missing(c, "messages", "attachments_json", "TEXT");
     }},
    // 3
    {5,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       return run_hook(h.mcp_markitdown_to_launcher_index, c);
     }},
    // 4
    {6,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "mcp_servers", "credential_url", "TEXT"));
       return run_hook(h.mcp_credential_urls, c);
     }},
    // 5
    {7,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "mcp_servers", "plugin_slug",
                                     "TEXT REFERENCES plugins(slug) ON DELETE CASCADE"));
       return c.exec(
           "CREATE INDEX IF NOT EXISTS mcp_servers_plugin_slug ON mcp_servers(plugin_slug) "
           "WHERE plugin_slug IS NOT NULL");
     }},
    // 6
    {8, [](Connection& c, const MigrationHooks& h) -> Result<void> { return run_hook(h.mcp_r7q_to_http, c); }},
    // 7
    {9,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "mcp_servers", "description", "TEXT"));
       return run_hook(h.mcp_descriptions, c);
     }},
    // 8
    {10,
     [](Connection& c, const MigrationHooks& h) -> Result<void> { return run_hook(h.mcp_unpinned_presets, c); }},
    // 9
    {11,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       return run_hook(h.mcp_playwright_downloads, c);
     }},
    // 10
    {12,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "conversations", "context_summary_through_message_id", "TEXT"));
       return c.exec(detail::kContextCheckpointSql);
     }},
    // 11
    {14,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       return add_column_if_missing(c, "mod_library_entries", "author_hint", "TEXT");
     }},
    // 12
    {15,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       TVL_TRY(c.execute(detail::kAgentDraftReceiptsSql));
       return {};
     }},
    // 13
    {16,
     [](Connection& c, const MigrationHooks& h) -> Result<void> { return run_hook(h.mcp_bundled_playwright, c); }},
    // 14
    {17,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       return add_column_if_missing(c, "plugins", "package_updated_at", "TEXT");
     }},
    // 15
    {18,
     [](Connection& c, const MigrationHooks& h) -> Result<void> { return run_hook(h.mcp_playwright_storage, c); }},
    // 16
    {19,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       TVL_TRY(add_column_if_missing(c, "conversations", "category",
                                     "TEXT CHECK (category IN ('install', 'uninstall', 'remove', 'adapter'))"));
       return run_hook(h.conversation_categories, c);
     }},
    // 17: the column belongs to the schema, so it is added here; the hook
    // moves each conversation's game into its workspace list.
    {20,
     [](Connection& c, const MigrationHooks& h) -> Result<void> {
       TVL_TRY(add_column_if_missing(
           c, "conversations", "workspace_game_ids_json",
           "TEXT CHECK (workspace_game_ids_json IS NULL OR "
           "CASE WHEN json_valid(workspace_game_ids_json) THEN json_type(workspace_game_ids_json) = 'array' ELSE 0 END)"));
       return run_hook(h.conversation_workspaces, c);
     }},
    // 18
    {23,
     [](Connection& c, const MigrationHooks&) -> Result<void> {
       return add_column_if_missing(c, "messages", "origin_json", "TEXT");
     }},
    // 19
    {23, [](Connection& c, const MigrationHooks&) -> Result<void> { return c.set_user_version(kSchemaVersion); }},
};

// Runs an idempotent DDL batch as one transaction of its own: one sync
// instead of one per statement, and a batch cut short leaves nothing half
// made.
Result<void> run_batch(Connection& conn, std::string_view sql) {
  auto tx = TVL_TRY(conn.begin(TransactionMode::Deferred));
  TVL_TRY(conn.exec(sql));
  return tx.commit();
}

Result<void> phase_a(Connection& conn, const MigrationHooks& hooks) {
  TVL_TRY(run_batch(conn, detail::kSchemaScript));
  // These two columns were once added outside the versioned steps, so their
  // presence is checked on every start whatever the version says.
  TVL_TRY(add_column_if_missing(conn, "conversations", "auto_title_pending", "INTEGER NOT NULL DEFAULT 0"));
  TVL_TRY(add_column_if_missing(conn, "mcp_servers", "startup_digest", "BLOB"));

  const std::int64_t version = TVL_TRY(conn.user_version());
  if (version >= kSchemaVersion) return {};

  auto tx = TVL_TRY(conn.begin(TransactionMode::Deferred));
  for (const auto& step : kSteps) {
    if (version <= step.bound) TVL_TRY(step.run(conn, hooks));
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
  Db db = adopt(std::move(conn));
  TVL_TRY(db.migrate(hooks));
  return db;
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
  {
    auto conn = this->conn();
    TVL_TRY(run_batch(*conn, detail::kSkillsTablesSql));
  }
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
