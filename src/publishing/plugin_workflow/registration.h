#pragma once
// tvl::plugin_workflow registration: the writers of an installed package's
// registration (its `plugins` row, its `skills` row named after the slug,
// its MCP server rows and the names of games bound to it) and the checks of
// one registered package against the disk and its committed deployment.
//
// Only workflow-owned registrations are written: source 'external' at the
// slug's install folder (callers prove ownership first). Times are RFC 3339
// UTC with milliseconds and "Z".
//
// Locks: `register_in` runs inside the caller's transaction on its locked
// connection; `disable` opens its own transaction under the database mutex;
// the plugin MCP change handler is called only once the database mutex is
// released. The reads hold the database mutex for single statements.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"
#include "publishing/plugin_workflow/content.h"
#include "store/db/db.h"

namespace tvl::env {
class Env;
}

namespace tvl::plugin_workflow {

// Writes the registration of a proven package in the caller's transaction:
// the `plugins` row (a new one with source 'external'; an existing one gets
// every column but slug, source and created_at, so `validated` becomes 1 and
// a missing time clears `package_updated_at`), the `skills` row (an existing
// one only its description, location and switch), the bound games' names,
// and the MCP server rows mirrored from the manifest. True when those rows
// changed; the caller commits and then calls the change handler.
Result<bool> register_in(const env::Env& env, db::Connection& conn, std::string_view slug,
                         const std::filesystem::path& install_path, const Content& content, bool plugin_enabled,
                         bool skill_enabled, const std::optional<std::string>& registered_at);

// Switches the slug's registration off (plugin disabled and not validated,
// skill disabled, plugin MCP servers removed) in one transaction, after the
// ownership check of the rows; calls the change handler when servers went.
// True when the `plugins` row matched, also when it was already off.
Result<bool> disable(const transaction::FileEngine& engine, std::string_view slug,
                     const std::filesystem::path& install_path);

// The registry entry of the slug; NotFound "适配包: <slug>".
Result<plugins::PluginInfo> registered_plugin(const transaction::FileEngine& engine, std::string_view slug);

// The package on disk when it is what its validated row registered and a
// committed deployment recorded: Denied "适配包未通过完整性校验" (not
// validated, before any read), "适配包内容与已校验登记不一致" (another
// manifest or version), "适配包缺少匹配的已提交部署" (no committed record).
Result<Content> verified_installed_content(const transaction::FileEngine& engine, const plugins::PluginInfo& plugin,
                                           const std::filesystem::path& install_path);

}  // namespace tvl::plugin_workflow
