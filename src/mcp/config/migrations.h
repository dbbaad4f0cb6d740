#pragma once
// tvl::mcp::config migrations — the data migrations that bring preset rows
// written by earlier versions forward, and the rules of the directory the
// browser server ("playwright" preset) writes its files into.
//
// A migration rewrites a built-in row only while it still holds exactly an
// earlier stock configuration (or, for the column fills, while the column is
// empty); a row the user edited is never touched. A rewritten command line
// loses its remembered consent. Pinned package versions are kept: nothing
// here turns a pinned list into a floating one.
//
// The migration functions run on the connection of the running database
// migration, inside its transaction, and take no lock; `playwright_receipt_dir`
// locks the database itself. `install_migration_hooks` plugs them into the
// database's versioned steps.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mcp/config/server_config.h"
#include "store/db/db.h"

namespace tvl::env {
class Env;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mcp::config {

// The bases the browser's output directory of earlier versions was chosen
// from, first usable one wins: the desktop's download directory, the
// per-user data directory, the home directory, the temporary directory.
struct LegacyBases {
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> temp;
};

// base/"Tolvane"/"Playwright" of the first base that is absolute and UTF-8.
std::optional<std::string> legacy_default_playwright_output_dir(const LegacyBases& bases);

// The directory of the open main database file; Invalid "无法确定当前存储目录"
// for a database without one (in memory) or a relative one.
Result<std::filesystem::path> active_storage_root(db::Connection& conn);
// folder/"downloads"/"Playwright" as text; Invalid "无法确定 Playwright MCP
// 下载目录的绝对路径" when it is not absolute or not UTF-8. Not created.
Result<std::string> managed_playwright_output_dir(const std::filesystem::path& folder);

// The browser argument lists: through the "npx" launcher with an output
// directory (earlier versions), and for the bundled browser (today).
std::vector<std::string> playwright_v12_args(std::string_view dir);
std::vector<std::string> playwright_v17_args(std::string_view dir);
// The npx lists of earlier versions, floating and pinned.
std::vector<std::string> playwright_npx_args();
std::vector<std::string> playwright_pinned_npx_args();

// `dir` when `row` is the stock bundled-browser row writing into `dir`.
std::optional<std::string> stock_playwright_receipt_dir(const ServerConfig& row, std::string_view dir);

Result<void> migrate_markitdown_to_launcher_index(db::Connection& conn);
Result<void> migrate_credential_urls(db::Connection& conn);
Result<void> migrate_r7q_to_http(db::Connection& conn);
Result<void> migrate_descriptions(db::Connection& conn);
Result<void> migrate_unpinned_presets(db::Connection& conn);
Result<void> migrate_playwright_downloads(db::Connection& conn, const LegacyBases& bases);
Result<void> migrate_bundled_playwright(db::Connection& conn, const LegacyBases& bases);
Result<void> migrate_playwright_storage(db::Connection& conn, const LegacyBases& bases);

// Moves the stock browser row's output directory from `from` to `to`.
Result<void> move_stock_playwright_output(db::Connection& conn, std::string_view from, std::string_view to);
// The data-folder relocation's step, on the copied database.
Result<void> relocate_playwright_storage(db::Connection& conn, const std::filesystem::path& old_folder,
                                         const std::filesystem::path& new_folder);
// "downloads/Playwright" of the data folder while the browser row is the
// stock one writing there, else none (mod_library::PlaywrightDirectory).
Result<std::optional<std::filesystem::path>> playwright_receipt_dir(const transaction::FileEngine& engine);

// The bases as this machine's environment gives them: the download
// directory from the desktop's "user-dirs.dirs" in the configuration
// directory (XDG_DOWNLOAD_DIR; none when it is not set there), the data and
// home directories, and the system temporary directory.
LegacyBases legacy_bases(const env::Env& env);

// Fills the MCP slots of the database migration. `bases` is asked when a
// step that needs it runs.
void install_migration_hooks(db::MigrationHooks& hooks, std::function<LegacyBases()> bases);

}  // namespace tvl::mcp::config
