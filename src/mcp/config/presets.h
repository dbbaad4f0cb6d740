#pragma once
// tvl::mcp::config presets — the eight MCP servers the application comes
// with: the maker's two mod-site endpoints, the headless browser, the
// document converter and four mod-source servers started through the
// runtime's "uvx" launcher; and the start-up step that inserts the missing
// ones into the server table.
//
// Code a preset downloads is never taken unasked: every package is named
// by an exact version (no "@latest", "--upgrade" or "--prerelease"), so a
// new release only runs after an application update names it and the user
// confirms the changed command line.
//
// The maker's endpoints and credential pages, the public sites' credential
// pages and the package-index mirrors are build settings; the defaults name
// no real host. Each is one constant used by every reader.
//
// Thread safety: constants and pure builders; `McpServers::seed_presets`
// locks the database per statement (servers.h).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/config/server_config.h"

namespace tvl::mcp::config {

// The maker's mod-site MCP endpoint (HTTPS, "/api/v1/mcp") and the second
// mod site's ("/mcp"), as `ServerConfig::matches_http_endpoint` takes them.
std::string_view maker_mcp_endpoint();
std::string_view r7q_mcp_endpoint();
// Where the user obtains the two sites' keys ("/creator/ai", "/Workshop/Api").
std::string_view maker_credential_page();
std::string_view r7q_credential_page();
// The npm registry the "npx" launcher is pointed at, and the "/simple" index
// of the Python package index mirror the "uvx" launcher is pointed at.
std::string_view npm_registry_mirror();
std::string_view python_index_mirror();

// The command with which the MCP client starts the browser server on the
// runtime archive's Node.
inline constexpr std::string_view kBrowserCommand = "tvl-playwright";
// The browser preset's description before and since the bundled browser.
inline constexpr std::string_view kEarlierBrowserDescription = "在独立的浏览器会话中打开、浏览和操作网页。";
inline constexpr std::string_view kBrowserDescription =
    "在独立的浏览器会话中打开、浏览和操作网页。首次连接时自动下载 Chromium（若尚未安装），后续复用。";

struct ModSourcePreset {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::vector<std::string> arguments;  // the "uvx" arguments
  std::string_view download_dir_env;
  std::vector<std::pair<std::string_view, std::string_view>> secret_bindings;  // variable, key suffix
  std::optional<std::string_view> credential_page;

  // ServerConfig::stdio(id, name, "uvx", arguments) with the description,
  // the credential page and "mcp.<id>.<suffix>" bindings; disabled, not
  // built in.
  ServerConfig config() const;
};

// modio, curseforge, gamebanana, nexusmods, in this order.
std::span<const ModSourcePreset> mod_source_presets();

// The eight presets in order: brennix_http, brennix_r7q, playwright (with
// the given command, arguments and description), markitdown, then the four
// mod sources.
std::vector<ServerConfig> builtin_presets(std::string_view browser_command, std::vector<std::string> browser_args,
                                          std::string_view browser_description);

// The document converter's arguments: the converter and its one extra
// dependency, both at exact versions.
std::vector<std::string> markitdown_args();

}  // namespace tvl::mcp::config
