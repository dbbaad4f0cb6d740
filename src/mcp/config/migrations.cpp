// Data migrations of preset rows and the browser's output directory rules.

#include "mcp/config/migrations.h"

#include <fstream>

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "mcp/config/presets.h"
#include "mcp/config/servers.h"
#include "platform/env/env.h"

namespace tvl::mcp::config {

namespace {

constexpr std::string_view kNoStorageRoot = "无法确定当前存储目录";
constexpr std::string_view kNoOutputDir = "无法确定 Playwright MCP 下载目录的绝对路径";

AppError no_storage_root() {
  return AppError::invalid(std::string(kNoStorageRoot)).keyed("mcp.storage_root_unknown", {});
}

// The migrations compare args_json as text in SQL, so a row matches only if this output equals the
// stored string byte for byte, including the order of the arguments.
Result<std::string> list_json(const std::vector<std::string>& items) { return args_json(items); }

// Separates a row that doesn't exist, which means no work, from a read that failed and must be
// passed on.
bool is_not_found(const Result<ServerConfig>& r) { return !r && r.error().kind() == error::Kind::NotFound; }

}  // namespace

// Goes through the bases in order of preference and skips any that is unset, relative or not
// UTF-8. With a relative downloads base and data at "/home/u/.local/share", the result is
// "/home/u/.local/share/Tolvane/Playwright".
std::optional<std::string> legacy_default_playwright_output_dir(const LegacyBases& bases) {
  for (const auto* base : {&bases.downloads, &bases.data, &bases.home, &bases.temp}) {
    if (!*base || !(*base)->is_absolute()) continue;
    const auto dir = **base / "Tolvane" / "Playwright";
    if (utf8::is_valid(dir.native())) return dir.native();
  }
  return std::nullopt;
}

// Asks SQLite for the file behind the main database, so the answer follows the open connection and
// not a setting. "/srv/data/app.db" gives "/srv/data".
Result<std::filesystem::path> active_storage_root(db::Connection& conn) {
  auto file = TVL_TRY(conn.query_optional<std::optional<std::string>>(
      "SELECT file FROM pragma_database_list WHERE name='main'"));
  // The outer optional covers a missing row and the inner one a NULL; an in-memory database
  // reports an empty string.
  if (!file || !*file || (*file)->empty()) return fail(no_storage_root());
  const std::filesystem::path parent = std::filesystem::path(**file).parent_path();
  if (parent.empty() || !parent.is_absolute()) return fail(no_storage_root());
  return parent;
}

// Builds the path as text without touching the disk: "/srv/data" becomes
// "/srv/data/downloads/Playwright". It must be UTF-8 because it ends up in a JSON argument list.
Result<std::string> managed_playwright_output_dir(const std::filesystem::path& folder) {
  const auto dir = folder / "downloads" / "Playwright";
  if (!dir.is_absolute() || !utf8::is_valid(dir.native()))
    return fail(AppError::invalid(std::string(kNoOutputDir)).keyed("mcp.playwright_folder_unknown", {}));
  return dir.native();
}

// Serves as a search key for rows already stored. Changing or reordering an element would stop
// migrate_playwright_downloads from finding them.
std::vector<std::string> playwright_npx_args() {
  return {"--yes", "@playwright/mcp@latest", "--headless", "--isolated", "--no-webmcp"};
}

// Used to find old rows and also passed to builtin_presets by the description and version steps,
// so an edit here affects both uses.
std::vector<std::string> playwright_pinned_npx_args() {
  return {"--yes", "@playwright/mcp@0.0.85", "--headless", "--isolated", "--no-webmcp"};
}

// Written by migrate_playwright_downloads and looked for by migrate_bundled_playwright, so both
// steps must get the same directory for the second to recognise the row.
std::vector<std::string> playwright_v12_args(std::string_view dir) {
  return {"--yes",       "@playwright/mcp@latest", "--headless",   "--isolated",
          "--no-webmcp", "--file-paths=absolute",  "--output-dir", std::string(dir)};
}

std::vector<std::string> playwright_v17_args(std::string_view dir) {
  return {"--browser=chromium", "--headless", "--sandbox", "--isolated", "--no-webmcp", "--file-paths=absolute",
          "--output-dir",       std::string(dir)};
}

// Compares every setting that shapes the launch, including the whole argument list with the
// directory in it. The description and the enabled flag aren't examined, so a disabled row or one
// with its own description still counts as stock.
std::optional<std::string> stock_playwright_receipt_dir(const ServerConfig& row, std::string_view dir) {
  const bool stock = row.id == "playwright" && row.builtin && !row.plugin_slug && row.name == "Playwright MCP" &&
                     row.transport == McpTransport::Stdio && row.command == std::optional<std::string>(kBrowserCommand) &&
                     !row.url && !row.credential_url && row.env_secret_refs.empty() && !row.bearer_secret_ref &&
                     row.args == playwright_v17_args(dir);
  if (!stock) return std::nullopt;
  return std::string(dir);
}

// Looks for the mirror pair followed by the current MarkItDown arguments and writes the same list
// without the pair. A row with any other list keeps its arguments and its consent.
Result<void> migrate_markitdown_to_launcher_index(db::Connection& conn) {
  // The mirror now comes from the launcher's own environment, so the pair
  // leaves the argument list.
  std::vector<std::string> old_args = {"--default-index", std::string(python_index_mirror())};
  for (auto& a : markitdown_args()) old_args.push_back(std::move(a));
  TVL_TRY(conn.execute(
      "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL WHERE id='markitdown' AND builtin=1 AND "
      "name='MarkItDown MCP' AND transport='stdio' AND command='uvx' AND args_json=?2 AND url IS NULL AND "
      "env_json='{}' AND secret_ref IS NULL",
      TVL_TRY(list_json(markitdown_args())), TVL_TRY(list_json(old_args))));
  return {};
}

// Fills only a NULL column, so an address already present stays and a second run changes nothing.
// The remembered consent is kept, because the command line isn't altered.
Result<void> migrate_credential_urls(db::Connection& conn) {
  constexpr std::string_view sql =
      "UPDATE mcp_servers SET credential_url=?2 WHERE id=?1 AND builtin=1 AND credential_url IS NULL";
  TVL_TRY(conn.execute(sql, "brennix_http", maker_credential_page()));
  TVL_TRY(conn.execute(sql, "brennix_r7q", r7q_credential_page()));
  return {};
}

// Turns the stock stdio row into an HTTP one. The secret's reference moves from the environment
// map to secret_ref under the same name, so a key stored under it still applies. Both earlier
// display names are accepted, and the row no longer matches once its transport has changed.
Result<void> migrate_r7q_to_http(db::Connection& conn) {
  TVL_TRY(conn.execute(
      "UPDATE mcp_servers SET name='R7Q MCP', transport='streamable_http', command=NULL, args_json='[]', url=?1, "
      "env_json='{}', secret_ref='mcp.brennix_r7q.api_key', startup_digest=NULL WHERE id='brennix_r7q' AND "
      "builtin=1 AND plugin_slug IS NULL AND name IN ('R7Q MCP', 'R7Q MCP (brennix-mcp)') AND transport='stdio' AND "
      "command='uvx' AND args_json='[\"brennix-mcp\"]' AND url IS NULL AND secret_ref IS NULL AND "
      "env_json='{\"BRENNIX_API_KEY\":\"mcp.brennix_r7q.api_key\"}'",
      r7q_mcp_endpoint()));
  return {};
}

// Writes the earlier browser description on purpose: migrate_bundled_playwright replaces exactly
// that text when it switches the row to the bundled browser. Only NULL is filled, so an empty
// string counts as a description and stays.
Result<void> migrate_descriptions(db::Connection& conn) {
  for (const auto& preset : builtin_presets("npx", playwright_pinned_npx_args(), kEarlierBrowserDescription))
    TVL_TRY(conn.execute("UPDATE mcp_servers SET description=?2 WHERE id=?1 AND builtin=1 AND description IS NULL",
                         preset.id, preset.description));
  return {};
}

Result<void> migrate_unpinned_presets(db::Connection& conn) {
  // Earlier versions moved pinned lists to floating ones ("@latest",
  // "--upgrade"), which let a new upstream release run without anyone
  // confirming it. The presets name exact versions again, so a pinned list
  // is the current one and is kept; this step only replaces a pinned list by
  // a different pinned one when a preset's version changes.
  struct Pinned {
    std::string_view id;
    std::vector<std::string> old_args;
  };
  const std::vector<Pinned> table = {
      {"playwright", playwright_pinned_npx_args()},
      {"markitdown", {"--with", "azure-ai-contentunderstanding==1.2.0b3", "markitdown-mcp==0.0.1a8"}},
      {"modio", {"modio-mcp==1.0.0"}},
      {"curseforge", {"curseforge-mcp==1.0.0"}},
      {"gamebanana", {"gamebanana-mcp==1.0.0"}},
      {"nexusmods", {"--from", "brennix-nexusmods-mcp==1.0.0", "nexusmods-mcp"}},
  };
  for (const auto& preset : builtin_presets("npx", playwright_pinned_npx_args(), kEarlierBrowserDescription)) {
    for (const auto& pinned : table) {
      // An equal list must be skipped: the update would write the same arguments back, yet still
      // clear startup_digest and so lose the user's consent for nothing.
      if (pinned.id != preset.id || pinned.old_args == preset.args) continue;
      // Name, command and the full old list must all match, so a row with one changed argument is
      // left alone.
      TVL_TRY(conn.execute(
          "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL WHERE id=?2 AND name=?3 AND command=?4 AND "
          "args_json=?5 AND builtin=1 AND plugin_slug IS NULL AND transport='stdio'",
          TVL_TRY(list_json(preset.args)), preset.id, preset.name, preset.command, TVL_TRY(list_json(pinned.old_args))));
    }
  }
  return {};
}

// Gives the floating npx row an explicit output directory. The pinned list isn't matched here;
// migrate_bundled_playwright picks it up.
Result<void> migrate_playwright_downloads(db::Connection& conn, const LegacyBases& bases) {
  const auto dir = legacy_default_playwright_output_dir(bases);
  // Without a usable base there is no directory to write, so the row stays as it is and the
  // migration still succeeds.
  if (!dir) return {};
  TVL_TRY(conn.execute(
      "UPDATE mcp_servers SET args_json=?1, startup_digest=NULL WHERE id='playwright' AND builtin=1 AND "
      "plugin_slug IS NULL AND name='Playwright MCP' AND transport='stdio' AND command=?2 AND args_json=?3 AND "
      "url IS NULL AND env_json='{}' AND secret_ref IS NULL",
      TVL_TRY(list_json(playwright_v12_args(*dir))), "npx", TVL_TRY(list_json(playwright_npx_args()))));
  return {};
}

// Replaces the npx launcher by the bundled browser and keeps the legacy output directory;
// migrate_playwright_storage is the step that moves that directory into the data folder.
Result<void> migrate_bundled_playwright(db::Connection& conn, const LegacyBases& bases) {
  const auto dir = legacy_default_playwright_output_dir(bases);
  if (!dir) return {};
  // Besides the output-directory form, the pinned npx form moves too: the
  // unpinning step keeps it, and the bundled browser is the archive's own,
  // checked code.
  TVL_TRY(conn.execute(
      "UPDATE mcp_servers SET command=?1, args_json=?2, startup_digest=NULL, description=CASE WHEN description=?5 "
      "THEN ?6 ELSE description END WHERE id='playwright' AND builtin=1 AND plugin_slug IS NULL AND "
      "name='Playwright MCP' AND transport='stdio' AND command=?3 AND args_json IN (?4, ?7) AND url IS NULL AND "
      "credential_url IS NULL AND env_json='{}' AND secret_ref IS NULL",
      kBrowserCommand, TVL_TRY(list_json(playwright_v17_args(*dir))), "npx",
      TVL_TRY(list_json(playwright_v12_args(*dir))), kEarlierBrowserDescription, kBrowserDescription,
      TVL_TRY(list_json(playwright_pinned_npx_args()))));
  return {};
}

// The legacy directory is worked out first, so a machine without one finishes here and never needs
// the database's folder. After that, an unknown storage folder fails the step.
Result<void> migrate_playwright_storage(db::Connection& conn, const LegacyBases& bases) {
  const auto dir = legacy_default_playwright_output_dir(bases);
  if (!dir) return {};
  const auto managed = TVL_TRY(managed_playwright_output_dir(TVL_TRY(active_storage_root(conn))));
  return move_stock_playwright_output(conn, *dir, managed);
}

// Shared by the migration and the data-folder relocation. A missing row, or one that isn't stock
// or writes elsewhere, is left as it is and reported as success.
Result<void> move_stock_playwright_output(db::Connection& conn, std::string_view from, std::string_view to) {
  auto row = McpServers::get_from(conn, "playwright");
  if (is_not_found(row)) return {};
  if (!row) return fail(std::move(row).error());
  // Equal paths stop here because the update would clear the consent without changing the
  // arguments.
  if (from == to || !stock_playwright_receipt_dir(*row, from)) return {};
  // The id is enough as a condition, since the row was checked just above on the same connection.
  TVL_TRY(conn.execute("UPDATE mcp_servers SET args_json=?1, startup_digest=NULL WHERE id=?2",
                       TVL_TRY(list_json(playwright_v17_args(to))), "playwright"));
  return {};
}

// Only a row that writes to the old folder's managed directory moves: going from "/a" to "/b"
// changes "/a/downloads/Playwright" into "/b/downloads/Playwright", and a custom directory stays.
Result<void> relocate_playwright_storage(db::Connection& conn, const std::filesystem::path& old_folder,
                                         const std::filesystem::path& new_folder) {
  const auto from = TVL_TRY(managed_playwright_output_dir(old_folder));
  const auto to = TVL_TRY(managed_playwright_output_dir(new_folder));
  return move_stock_playwright_output(conn, from, to);
}

// An empty answer means that the row is missing or no longer stock, while an error means that the
// folder or the row couldn't be read. Callers should keep the two apart.
Result<std::optional<std::filesystem::path>> playwright_receipt_dir(const transaction::FileEngine& engine) {
  using Answer = std::optional<std::filesystem::path>;
  // The connection is held for the whole function, so the folder and the row are read under one
  // lock.
  auto conn = engine.db().conn();
  const auto managed = TVL_TRY(managed_playwright_output_dir(TVL_TRY(active_storage_root(*conn))));
  auto row = McpServers::get_from(*conn, "playwright");
  if (is_not_found(row)) return Answer{};
  if (!row) return fail(std::move(row).error());
  if (!stock_playwright_receipt_dir(*row, managed)) return Answer{};
  return Answer(std::filesystem::path(managed));
}

// Gathers the bases without failing: whatever can't be determined stays empty and is skipped later
// by legacy_default_playwright_output_dir.
LegacyBases legacy_bases(const env::Env& env) {
  const auto dirs = env.user_dirs();
  LegacyBases out{.downloads = std::nullopt, .data = dirs.data, .home = dirs.home, .temp = std::nullopt};
  if (dirs.config) {
    // Lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads"; "$HOME/" is the
    // one substitution the file format has.
    std::ifstream in(*dirs.config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
      // The length test rejects a line that ends right after the opening quote, which would
      // otherwise pass as its own closing quote.
      if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.starts_with("$HOME/")) {
        if (!dirs.home) continue;
        // Dropping the six characters of "$HOME/" leaves a relative path, "Downloads" for
        // "$HOME/Downloads". A leading slash left in place would make the operator discard the
        // home directory. A later matching line overrides an earlier one.
        out.downloads = *dirs.home / value.substr(6);
      } else if (value.starts_with("/")) {
        out.downloads = std::filesystem::path(value);
      }
    }
  }
  std::error_code ec;
  // The error-code form reports failure through ec instead of throwing, so a missing temporary
  // directory merely leaves that base empty.
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) out.temp = temp;
  return out;
}

// Steps that need no bases are plain function pointers. The other three each keep a copy of
// `bases` and call it when they run, so whatever it captures must outlive the hooks.
void install_migration_hooks(db::MigrationHooks& hooks, std::function<LegacyBases()> bases) {
  hooks.mcp_markitdown_to_launcher_index = &migrate_markitdown_to_launcher_index;
  hooks.mcp_credential_urls = &migrate_credential_urls;
  hooks.mcp_r7q_to_http = &migrate_r7q_to_http;
  hooks.mcp_descriptions = &migrate_descriptions;
  hooks.mcp_unpinned_presets = &migrate_unpinned_presets;
  hooks.mcp_playwright_downloads = [bases](db::Connection& c) { return migrate_playwright_downloads(c, bases()); };
  hooks.mcp_bundled_playwright = [bases](db::Connection& c) { return migrate_bundled_playwright(c, bases()); };
  hooks.mcp_playwright_storage = [bases](db::Connection& c) { return migrate_playwright_storage(c, bases()); };
}

}  // namespace tvl::mcp::config
