#pragma once
// tvl::mcp::runtime — the Node/npm runtime the application carries as one
// zip archive ("mcp-runtime/runtime.zip" in the resource directory), unpacked
// on first use into "private/mcp-runtime/<sha256 of the archive>" of the
// per-user application data directory, and the process commands that run
// stdio MCP servers, the browser server and the web-search script on it.
//
// Nothing runs from an archive that is not the one this build made: its
// SHA-256 is compiled in, and the open archive is hashed and compared before
// anything is unpacked or an extraction directory is trusted. The archive is
// opened once: the descriptor that was hashed is the one extracted. Entries
// that are links or climb out of the destination refuse the whole archive;
// the staging directory (".stage-" + 6 letters/digits) becomes the digest
// directory by one rename or is removed. An existing digest directory is
// only verified, never repaired or extracted over, and a redirected one is
// refused. uv is not bundled on this platform: "bin/uv" and "bin/uvx" are
// stand-ins that exit 1 saying so.
//
// Child environments are cleared and rebuilt: launcher commands carry only
// "PATH" and their registry or index variable, other commands only "PATH",
// and the runtime's Node for the browser and search scripts only an
// allow-list of 18 desktop variables.
//
// Thread safety and locks: `McpRuntime` copies share one `Bundle`. The
// bundle's prepared-root mutex is held for the whole of `Bundle::root`, so
// concurrent first uses run one after another and the second returns the
// first one's root; after the first success a preparation costs that mutex
// and a path copy. The extra-file checks of `playwright_root`/`bing_root`
// run after it is released. File work runs on the blocking pool; a
// cancelled caller does not stop an extraction in progress.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "mcp/client/launch.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::mcp::runtime {

// The archive's place below the resource directory, and the extraction
// root's below the per-user application data directory.
inline constexpr std::string_view kArchivePath = "mcp-runtime/runtime.zip";
inline constexpr std::string_view kExtractionRoot = "private/mcp-runtime";
// The lower-case hex SHA-256 of the archive this build made (empty when the
// build had no Node to make one).
std::string_view bundled_archive_sha256();

// The environment is read as the client reads it: by name, defaulting to
// this process's own.
using client::EnvLookup;
using client::process_env;

class Bundle {
 public:
  // `expected_sha256`: the digest the archive must have.
  Bundle(std::filesystem::path archive, std::filesystem::path root, std::string expected_sha256);

  const std::filesystem::path& archive() const { return archive_; }
  const std::filesystem::path& extraction_root() const { return root_; }

  // The verified extraction directory, prepared on the first call. Blocking.
  Result<std::filesystem::path> root() const;
  // root(), then "bin/node" and "bin/node_modules/playwright-core/cli.js".
  Result<std::filesystem::path> playwright_root() const;
  // root(), then "bin/node", "bin/bing-search.cjs" and playwright-core's
  // "package.json" and "index.js".
  Result<std::filesystem::path> bing_root() const;

 private:
  std::filesystem::path archive_;
  std::filesystem::path root_;
  std::string expected_;
  mutable std::mutex mutex_;
  mutable std::optional<std::filesystem::path> prepared_;
};

// Which root a preparation asks for.
enum class Selector { Root, Playwright, Bing };

// The client's launchers and its rule for naming them.
using client::Launcher;
using client::launcher_from_command;

class McpRuntime {
 public:
  // No runtime: every preparation fails with NotFound "未配置应用内置的 MCP 启动程序".
  McpRuntime() = default;
  // Around a new bundle of the archive this build made. Touches no file.
  static McpRuntime bundled(std::filesystem::path archive, std::filesystem::path extraction_root);
  // The same with another expected digest (tests, tools).
  static McpRuntime with_digest(std::filesystem::path archive, std::filesystem::path extraction_root,
                                std::string expected_sha256);

  const std::shared_ptr<const Bundle>& bundle() const { return bundle_; }

  // Runs the selector on `rt`'s blocking pool and waits for it, unless the
  // token fires first (also when it already has): Cancelled, while the work
  // runs on and a success still fills the prepared root.
  Result<std::filesystem::path> prepare_root(tvl::runtime::Runtime& rt, const tvl::runtime::CancellationToken& token,
                                             Selector selector) const;
  // The process command of a configured stdio `command`, without the
  // server's own arguments: a launcher on the runtime, anything else as
  // configured with a cleared environment plus "PATH".
  Result<process::Command> command(tvl::runtime::Runtime& rt, std::string_view command,
                                   const tvl::runtime::CancellationToken& token,
                                   const EnvLookup& env = process_env) const;

 private:
  explicit McpRuntime(std::shared_ptr<const Bundle> bundle) : bundle_(std::move(bundle)) {}
  std::shared_ptr<const Bundle> bundle_;
};

// The five base files must be present (see verify_files).
Result<void> verify_layout(const std::filesystem::path& root);
// Each path a regular file whose canonical path is the path itself (no link
// anywhere on the way); else Other "内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。".
Result<void> verify_files(std::span<const std::filesystem::path> paths);
// Writes every entry of the zip open at `fd` under `destination`.
Result<void> extract(int fd, const std::filesystem::path& destination);

// The launcher on `root`: Npx runs "bin/node npm/bin/npx-cli.js" with the
// npm registry mirror, Uvx "bin/uvx" with the Python index mirror; "PATH" is
// the root's "bin" followed by `inherited_path`.
Result<process::Command> bundled_command(Launcher launcher, const std::filesystem::path& root,
                                         const std::optional<std::string>& inherited_path);
// The runtime's Node running `script` (relative to the root) with
// "--no-global-search-paths" and the 18 allow-listed variables of `env`.
process::Command browser_node(const std::filesystem::path& root, std::string_view script,
                              const EnvLookup& env = process_env);

}  // namespace tvl::mcp::runtime
