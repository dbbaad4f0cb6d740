#pragma once
// tvl::mcp::client launch — how a stdio MCP server is started: its command
// line (the application's own Node/npm/uv runtime for the npx and uvx
// launchers, the browser-automation server, the maker's Nexus Mods server
// package, or a plain program), a cleared environment with a short
// allow-list and only its configured secrets, discarded standard error, the
// process group, the start-up budget of its handshake, the Chromium
// installation of the browser server, and reaping after a kill.
//
// Thread safety: plain functions; the runtime seam serializes its own work.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mcp/client/server_table.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::mcp::client {

// The time and help text of one handshake.
struct StartupBudget {
  std::string hint;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::seconds timeout{120};

  // 600 s and the uv variables for "uvx"/"uvx.exe", 120 s with the npx hint
  // for "npx"/"npx.cmd"/"npx.exe", else 120 s with the plain hint; chosen
  // from the last component of the command, ASCII case ignored.
  static StartupBudget stdio(const std::filesystem::path& command);
  // 20 s, "请检查服务地址和网络连接。".
  static StartupBudget http();
};

// The environment of this process, read by name. Empty: the real one.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// One variable of the real environment (none when unset).
std::optional<std::string> process_env(std::string_view name);

enum class Launcher : std::uint8_t { Npx, Uvx };
// "npx", "npx.exe", "npx.cmd" / "uvx", "uvx.exe", the whole text, ASCII case
// ignored; anything else is no launcher.
std::optional<Launcher> launcher_from_command(std::string_view command);

// The Node/npm/uv runtime of the runtime archive (`mcp::runtime::
// launch_runtime`) implements this; connections without one start launcher
// commands as plain programs.
class LaunchRuntime {
 public:
  virtual ~LaunchRuntime() = default;
  // Unpacks and checks the runtime when needed; Cancelled when `token` is.
  virtual Result<std::filesystem::path> prepare_root(const tvl::runtime::CancellationToken& token) const = 0;
  // The runtime's npx or uvx with a cleared environment whose PATH is the
  // runtime's "bin" followed by `app_path`.
  virtual Result<process::Command> bundled_command(const std::filesystem::path& root, Launcher launcher,
                                                   const std::optional<std::string>& app_path) const = 0;
  // The runtime's Node running `script` (relative to the root).
  virtual Result<process::Command> browser_node(const std::filesystem::path& root, std::string_view script) const = 0;
  virtual Result<void> verify_files(const std::vector<std::filesystem::path>& paths) const = 0;
};

// Whether the browser server uses the Chromium the application installs.
bool uses_managed_chromium(const std::vector<std::string>& args);

// Waits at most 3 s for a killed child: Other "MCP child shutdown timed out"
// or "Cannot reap MCP child".
Result<void> reap_child(process::Child& child);

struct LaunchContext {
  const settings::Settings* settings = nullptr;
  const ServerTable* servers = nullptr;
  const LaunchRuntime* runtime = nullptr;  // optional
  EnvLookup env;
  tvl::runtime::CancellationToken token;
};

struct PreparedChild {
  process::Command command{std::filesystem::path()};
  bool kill_process_group = false;
  std::vector<std::string> secrets;  // injected values, for the credential filter
};

// Builds the child's command line and environment and reads its secrets.
Result<PreparedChild> prepare_child(const ServerConfig& config, const StartupBudget& budget,
                                    const LaunchContext& context);
// Sets the download-directory variable of a built-in mod-source server.
Result<void> configure_source_download_dir(process::Command& command, const ServerConfig& config,
                                           const ServerTable& servers);
// Spawns with the fixed failure texts.
Result<process::Child> spawn_child(const process::Command& command);

}  // namespace tvl::mcp::client
