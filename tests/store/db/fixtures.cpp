/*
 * Builds database files as they stood at a chosen older schema version, and reads schemas back as
 * plain containers that tests can compare. The writer lays down the base tables, adds the later
 * changes that the version already had, runs the caller's own SQL and stamps the version last. The
 * readers differ in strictness: one keeps the stored SQL text exactly, one compares tables column
 * by column, and one compares indexes, triggers and views with their blanks folded. SQL failures
 * while writing are recorded as test failures and not returned to the caller.
 */
#include "fixtures.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store/db/schema_impl.h"
#include "result_matchers.h"

namespace tvl::db::test {

namespace {

// The oldest shape these fixtures model: the tables as they stood before
// any versioned step changed them.
constexpr std::string_view kLegacyBase = R"SQL(
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '新对话',
  game_id TEXT,
  task_summary TEXT,
  archived INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_conv_updated ON conversations(archived, updated_at DESC);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  reasoning TEXT,
  tool_calls_json TEXT,
  tool_call_id TEXT,
  name TEXT,
  token_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_messages_conv ON messages(conversation_id, created_at);
CREATE TABLE mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  transport TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  url TEXT,
  env_json TEXT NOT NULL DEFAULT '{}',
  secret_ref TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  builtin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE mod_library_categories (
  key TEXT PRIMARY KEY,
  directory TEXT NOT NULL UNIQUE
);
CREATE TABLE mod_library_entries (
  id TEXT PRIMARY KEY,
  category_key TEXT NOT NULL REFERENCES mod_library_categories(key),
  game_name TEXT NOT NULL,
  game_name_key TEXT NOT NULL,
  game_id TEXT,
  name TEXT NOT NULL,
  filename TEXT NOT NULL,
  archive_relative_path TEXT NOT NULL UNIQUE,
  payload_relative_path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL CHECK (size >= 0),
  sha256 TEXT NOT NULL,
  sha512 TEXT,
  source_id TEXT NOT NULL,
  project_id TEXT,
  version_id TEXT,
  version TEXT NOT NULL,
  integrity_verified INTEGER NOT NULL,
  project_page TEXT,
  created_at TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'ready')),
  CHECK ((project_id IS NULL) = (version_id IS NULL))
);
CREATE TABLE plugins (
  slug TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  game_name TEXT NOT NULL,
  version TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  validated INTEGER NOT NULL DEFAULT 1,
  install_path TEXT NOT NULL,
  adapter_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE plugin_drafts (
  id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  path TEXT NOT NULL,
  write_transaction_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE agent_plugin_drafts (
  draft_id TEXT PRIMARY KEY REFERENCES plugin_drafts(id)
);
CREATE TABLE tool_calls (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  approval_status TEXT NOT NULL DEFAULT 'none',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_ms INTEGER,
  error TEXT
);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
ALTER TABLE mcp_servers ADD COLUMN startup_digest BLOB;
)SQL";

struct Addition {
  int bound;  // the step's bound: releases at a version above it have this
  std::string sql;
};

// Listed by ascending bound and applied in that order. ALTER TABLE appends columns, so the order
// here also decides their position in the table.
std::vector<Addition> additions() {
  // An entry may hold several statements, since exec runs them all. Within an entry the column
  // comes before the index that uses it, and the entry at 7 refers to the plugins table of the
  // base.
  return {
      {4, "ALTER TABLE messages ADD COLUMN attachments_json TEXT"},
      {6, "ALTER TABLE mcp_servers ADD COLUMN credential_url TEXT"},
      {7,
       "ALTER TABLE mcp_servers ADD COLUMN plugin_slug TEXT REFERENCES plugins(slug) ON DELETE CASCADE;"
       "CREATE INDEX IF NOT EXISTS mcp_servers_plugin_slug ON mcp_servers(plugin_slug) "
       "WHERE plugin_slug IS NOT NULL"},
      {9, "ALTER TABLE mcp_servers ADD COLUMN description TEXT"},
      {12, "ALTER TABLE conversations ADD COLUMN context_summary_through_message_id TEXT;" +
               std::string(detail::kContextCheckpointSql)},
      {14, "ALTER TABLE mod_library_entries ADD COLUMN author_hint TEXT"},
      {17, "ALTER TABLE plugins ADD COLUMN package_updated_at TEXT"},
      {19,
       "ALTER TABLE conversations ADD COLUMN category TEXT "
       "CHECK (category IN ('install', 'uninstall', 'remove', 'adapter'))"},
      {20,
       "ALTER TABLE conversations ADD COLUMN workspace_game_ids_json TEXT CHECK (workspace_game_ids_json IS NULL "
       "OR CASE WHEN json_valid(workspace_game_ids_json) THEN json_type(workspace_game_ids_json) = 'array' "
       "ELSE 0 END)"},
      {23, "ALTER TABLE messages ADD COLUMN origin_json TEXT"},
  };
}

// ASSERT_TRUE needs a function returning void and leaves only this one. The caller goes on to its
// next statement with the failure recorded, and `what` tells which step it was.
void must(const Result<void>& r, std::string_view what) {
  ASSERT_TRUE(r) << what << ": " << r.error().display();
}

// Folds each run of blanks into one space and drops those at both ends, so "a \n  b " becomes "a
// b". Blanks inside quoted SQL text are folded too.
std::string squeeze(std::string s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // A blank is written only once another character follows it, which is why none is left at the
    // end. The check for empty output does the same for the start.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Fills the listed hooks with one callback that changes nothing and reports success.
MigrationHooks every_hook() {
  const auto nothing = [](Connection&) -> Result<void> { return {}; };
  MigrationHooks h;
  // The hooks share one type, so a single loop over member pointers can set them. A hook that is
  // not listed here keeps its default.
  for (auto slot : {&MigrationHooks::mcp_markitdown_to_launcher_index, &MigrationHooks::mcp_credential_urls,
                    &MigrationHooks::mcp_r7q_to_http, &MigrationHooks::mcp_descriptions,
                    &MigrationHooks::mcp_unpinned_presets, &MigrationHooks::mcp_playwright_downloads,
                    &MigrationHooks::mcp_bundled_playwright, &MigrationHooks::mcp_playwright_storage,
                    &MigrationHooks::conversation_categories, &MigrationHooks::conversation_workspaces})
    h.*slot = nothing;
  return h;
}

// Opens through Connection and not Db, leaving the schema to the caller.
Connection raw_open(const std::filesystem::path& path) {
  auto c = Connection::open(path);
  TVL_EXPECT_OK(c);
  return std::move(*c);
}

void write_legacy_database(const std::filesystem::path& path, int version, bool with_auto_title,
                           const std::string& extra_sql) {
  auto conn = raw_open(path);
  must(conn.exec(kLegacyBase), "legacy base");
  // This column is not tied to a version, so the caller chooses it. It goes in before the
  // additions and so sits right after the base columns of conversations.
  if (with_auto_title)
    must(conn.exec("ALTER TABLE conversations ADD COLUMN auto_title_pending INTEGER NOT NULL DEFAULT 0"),
         "auto title");
  for (const auto& a : additions()) {
    // The comparison is strict: version 9 gets the changes bound to 4, 6 and 7 but not the one at
    // 9. Version 4 gets none, and 24 gets them all.
    if (a.bound < version) must(conn.exec(a.sql), a.sql);
  }
  // Runs after the additions, so it can fill or alter any column the chosen version has.
  if (!extra_sql.empty()) must(conn.exec(extra_sql), "extra sql");
  // Stamped last, so it overrides a user_version set by the extra SQL.
  must(conn.set_user_version(version), "user_version");
}

std::vector<std::tuple<std::string, std::string, std::string>> schema_dump(Connection& conn) {
  // The sql column is NULL for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE, hence
  // the optional. Sorting by type and name makes the result independent of creation order.
  auto rows = conn.query_all<std::tuple<std::string, std::string, std::optional<std::string>>>(
      "SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
  TVL_EXPECT_OK(rows);
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (auto& [type, name, sql] : *rows) out.emplace_back(type, name, sql.value_or(""));
  // The version joins the list as a row of its own, so two dumps with the same objects but
  // different versions compare unequal.
  out.emplace_back("user_version", std::to_string(*conn.user_version()), "");
  return out;
}

// Maps each table to its columns by name, so column order does not count: a column added by ALTER
// TABLE can equal one written in CREATE TABLE.
std::map<std::string, std::map<std::string, std::string>> table_shapes(Connection& conn) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto tables = *conn.query_all<std::string>(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  for (const auto& t : tables) {
    // notnull is an SQLite keyword and has to be quoted to be read as a column name.
    auto cols = *conn.query_all<std::tuple<std::string, std::string, std::int64_t, std::optional<std::string>,
                                           std::int64_t>>(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", t);
    // The text is type, not-null flag, default and primary key position: token_count in messages
    // gives "INTEGER|1|0|0". A column without a default shows "-".
    for (auto& [name, type, notnull, dflt, pk] : cols)
      out[t][name] = fmt::format("{}|{}|{}|{}", type, notnull, dflt.value_or("-"), pk);
    auto fks = *conn.query_all<std::tuple<std::string, std::string, std::optional<std::string>, std::string>>(
        "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", t);
    // The prefix keeps a foreign key apart from the column it starts at. plugin_slug in
    // mcp_servers gives "fk:plugin_slug" with "plugins.slug|CASCADE". The target column is NULL
    // when the reference names only a table, and shows as "-".
    for (auto& [from, table, to, on_delete] : fks)
      out[t]["fk:" + from] = fmt::format("{}.{}|{}", table, to.value_or("-"), on_delete);
  }
  return out;
}

// Folding the blanks lets the same definition match when it was laid out differently. Automatic
// indexes have no SQL and count by name with an empty text.
std::set<std::pair<std::string, std::string>> derived_objects(Connection& conn) {
  auto rows = *conn.query_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT name, sql FROM sqlite_schema WHERE type IN ('index', 'trigger', 'view')");
  std::set<std::pair<std::string, std::string>> out;
  for (auto& [name, sql] : rows) out.emplace(name, squeeze(sql.value_or("")));
  return out;
}

// The names come in table order. An unknown table gives an empty list, not an error.
std::vector<std::string> column_names(Connection& conn, const std::string& table) {
  return *conn.query_all<std::string>("SELECT name FROM pragma_table_info(?1)", table);
}

}  // namespace tvl::db::test
