// Building, spawning and reaping stdio MCP servers.

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "mcp/client/credentials.h"
#include "mcp/client/launch.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::mcp::client {

namespace {

// Builds the command for a stdio MCP server, starts it and reaps it. prepare_child picks one of
// four forms (browser server, Nexus package, bundled launcher, plain program), then adds
// arguments, environment and secrets in a fixed order; spawn_child starts the result. For a
// browser server that uses the managed Chromium, ensure_chromium first runs an installer to its
// end, so preparing can take minutes and honours the cancellation token. Variables are read
// through lookup, which lets a caller replace the real environment.
constexpr std::string_view kPlaywrightCli = "bin/node_modules/playwright-core/cli.js";
constexpr std::string_view kNexusWheel = "nexus/brennix_nexusmods_mcp-1.0.0+tvl.1-py3-none-any.whl";
// The names copied from the application's environment into each server; PATH is handled apart. The
// proxy names below go to the Chromium installer only, so a server sees no proxy setting unless
// its own configuration supplies one.
constexpr std::string_view kInherited[] = {"HOME", "USERPROFILE", "SYSTEMROOT", "WINDIR", "TMPDIR", "TEMP", "TMP"};
constexpr std::string_view kProxies[] = {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY",
                                         "https_proxy", "http_proxy", "no_proxy", "all_proxy"};

std::optional<std::string> lookup(const EnvLookup& env, std::string_view name) {
  return env ? env(name) : process_env(name);
}

// Stops the installer: its group, itself, then a bounded reap whose
// failure wins over the installation error.
AppError stop_installer(process::Child& child, AppError why) {
  // A negative pid signals the whole group, which exists because the installer was started with
  // new_process_group. The guard matters: a pid of 0 would make this call hit the application's
  // own group.
  if (child.pid() > 0) ::kill(-child.pid(), SIGKILL);
  (void)child.kill(SIGKILL);
  if (auto r = reap_child(child); !r) return r.error();
  return why;
}

// Runs the Playwright installer and blocks until it exits, 600 seconds pass or the token is
// cancelled. Once the child is spawned, each path that leaves without an exit status goes through
// stop_installer, so no download keeps running behind a failed start.
Result<void> ensure_chromium(const LaunchRuntime& rt, const std::filesystem::path& root, const EnvLookup& env,
                             const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto command = TVL_TRY(rt.browser_node(root, kPlaywrightCli));
  command.args({"install", "--no-shell", "--no-remove", "--no-progress", "chromium"});
  command.env("PLAYWRIGHT_DOWNLOAD_CONNECTION_TIMEOUT", "120000");
  for (auto name : kProxies)
    if (auto v = lookup(env, name)) command.env(std::string(name), *v);
  command.set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Null).set_stderr(process::Stdio::Null);
  command.new_process_group(true);
  auto child = process::spawn(command);
  if (!child) return std::unexpected(AppError::other("无法启动内置 Chromium 安装程序，请检查应用运行时。"));
  // Three outcomes: an error (cancelled or unreadable), an empty optional when the deadline
  // passed, or an exit status. The checks below take them in that order, since each dereference
  // relies on the one before.
  auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(600), token);
  if (!status) {
    if (status.error().kind() == error::Kind::Cancelled) return std::unexpected(stop_installer(*child, AppError::cancelled()));
    return std::unexpected(stop_installer(*child, AppError::other("无法读取 Chromium 安装结果。")));
  }
  if (!*status)
    return std::unexpected(
        stop_installer(*child, AppError::other("Playwright 自动安装 Chromium 超时，请检查网络后重新启动该工具。")));
  if (!(*status)->success())
    return std::unexpected(
        AppError::other(fmt::format("Playwright 自动安装 Chromium 失败（{}）。请检查网络、磁盘空间和浏览器缓存的写入"
                                    "权限，然后重新启动该工具。",
                                    (*status)->text()))
            .keyed("mcp.chromium_install_failed", {{"status", (*status)->text()}}));
  return {};
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied because a string_view need not end in NUL, as getenv requires. A variable
  // set to nothing gives an empty string, not none.
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

StartupBudget StartupBudget::stdio(const std::filesystem::path& command) {
  // Only the last path component counts here, so "/opt/uv/uvx" gets the 600 second budget.
  // prepare_child compares the whole command instead and would start that same path as a plain
  // program.
  std::string name = command.filename().string();
  StartupBudget b;
  b.timeout = std::chrono::seconds(120);
  const auto launcher = launcher_from_command(name);
  if (launcher == Launcher::Uvx) {
    b.timeout = std::chrono::seconds(600);
    b.env = {{"UV_HTTP_TIMEOUT", "120"}, {"UV_CONCURRENT_DOWNLOADS", "4"}};
    b.hint = "uvx 首次启动可能需要下载 Python 和依赖包，请检查网络和 uv 缓存。";
  } else if (launcher == Launcher::Npx) {
    b.hint = "npx 首次启动可能需要下载 npm 包，请检查网络和 npm 缓存。";
  } else {
    b.hint = "请确认命令和参数正确，且服务使用 stdio 传输。";
  }
  return b;
}

StartupBudget StartupBudget::http() {
  StartupBudget b;
  b.hint = "请检查服务地址和网络连接。";
  b.timeout = std::chrono::seconds(20);
  return b;
}

std::optional<Launcher> launcher_from_command(std::string_view c) {
  using utf8::ascii_iequals;
  if (ascii_iequals(c, "npx") || ascii_iequals(c, "npx.exe") || ascii_iequals(c, "npx.cmd")) return Launcher::Npx;
  if (ascii_iequals(c, "uvx") || ascii_iequals(c, "uvx.exe")) return Launcher::Uvx;
  return std::nullopt;
}

// Scans all arguments before answering. Without a --browser option the answer is false, and the
// last one wins when it is repeated.
bool uses_managed_chromium(const std::vector<std::string>& args) {
  std::optional<std::string> browser;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    // Splits "--browser=chromium" into name and value, so both spellings meet the same
    // comparisons. "--browser=" yields an empty value and does not take the next argument.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    // Any of these rules out the managed browser wherever it stands: "--browser chromium
    // --cdp-endpoint X" gives false.
    if (name == "--endpoint" || name == "--extension" || name == "--cdp-endpoint" || name == "--executable-path")
      return false;
    if (name == "--browser") {
      if (inline_value) {
        browser = std::string(*inline_value);
      } else {
        if (i + 1 >= args.size()) return false;
        // Advancing the index consumes the value, so it is not examined as an option itself.
        browser = args[++i];
      }
    }
  }
  return browser && *browser == "chromium";
}

// Sends no signal itself; the caller must have killed the child first. The wait is bounded so that
// a child that will not die cannot block shutdown.
Result<void> reap_child(process::Child& child) {
  auto status = child.wait_for(std::chrono::seconds(3));
  if (!status) return std::unexpected(AppError::other("Cannot reap MCP child").keyed("mcp.process_not_stopped", {}));
  if (!*status)
    return std::unexpected(AppError::other("MCP child shutdown timed out").keyed("mcp.process_not_stopped", {}));
  return {};
}

Result<void> configure_source_download_dir(process::Command& command, const ServerConfig& config,
                                           const ServerTable& servers) {
  auto variable = servers.source_download_dir_env(config);
  if (!variable) return {};
  auto root = TVL_TRY(servers.active_storage_root());
  auto dir = root / "downloads" / "incoming";
  // The directory is created before the variable is set, so the server is never pointed at a path
  // that could not be made.
  TVL_TRY(safe_fs::platform::directory(dir, safe_fs::OnMissing::Create));
  command.env(*variable, dir.string());
  return {};
}

// Any failure returns before a server process exists; only the Chromium installer may have run by
// then. Needs servers and settings in the context, while runtime may be null.
Result<PreparedChild> prepare_child(const ServerConfig& config, const StartupBudget& budget,
                                    const LaunchContext& ctx) {
  PreparedChild out;
  const std::string configured = config.command.value_or("");
  const auto app_path = lookup(ctx.env, "PATH");
  const bool browser = configured == "tvl-playwright";
  const bool nexus = !browser && config.id == "nexusmods" && ctx.servers->source_download_dir_env(config).has_value();
  const auto launcher = launcher_from_command(configured);
  // Starts from an empty environment, so the application's PATH must be put back for the program
  // to find its own tools.
  auto plain = [&] {
    process::Command c{std::filesystem::path(configured)};
    c.env_clear();
    c.search_path(true);
    if (app_path) c.env("PATH", *app_path);
    return c;
  };
  // Without a runtime even "npx" and "uvx" fall through to the plain form and are looked up on
  // PATH.
  if ((browser || nexus || launcher) && ctx.runtime) {
    auto root = TVL_TRY(ctx.runtime->prepare_root(ctx.token));
    if (browser) {
      if (uses_managed_chromium(config.args)) TVL_TRY(ensure_chromium(*ctx.runtime, root, ctx.env, ctx.token));
      out.command = TVL_TRY(ctx.runtime->browser_node(root, kPlaywrightCli));
      out.command.arg("mcp");
    } else if (nexus) {
      // The wheel is verified before uvx is pointed at its directory, so a failed check stops the
      // launch.
      TVL_TRY(ctx.runtime->verify_files({root / kNexusWheel}));
      out.command = TVL_TRY(ctx.runtime->bundled_command(root, Launcher::Uvx, app_path));
      out.command.args({"--isolated", "--find-links", (root / "nexus").string()});
    } else {
      out.command = TVL_TRY(ctx.runtime->bundled_command(root, *launcher, app_path));
    }
  } else {
    out.command = plain();
  }
  // Configured arguments come after the fixed ones. uvx passes on what follows the package name,
  // so --isolated and --find-links must stand before it.
  out.command.args(config.args);
  for (const auto& [k, v] : budget.env) out.command.env(k, v);
  out.command.set_stdin(process::Stdio::Pipe).set_stdout(process::Stdio::Pipe).set_stderr(process::Stdio::Null);
  for (auto name : kInherited)
    if (auto v = lookup(ctx.env, name)) out.command.env(std::string(name), *v);
  TVL_TRY(configure_source_download_dir(out.command, config, *ctx.servers));
  for (const auto& [variable, reference] : config.env_secret_refs) {
    auto value = TVL_TRY(stdio_secret(*ctx.settings, config, variable, reference));
    if (!value) continue;
    out.command.env(variable, *value);
    // Moved only after the environment has been set from it. The kept copy lets the connection
    // filter this value out of what it shows.
    out.secrets.push_back(std::move(*value));
  }
  // Every server leads a process group of its own: one started through
  // npx, uvx or a shell wrapper is the launcher's child, and only a signal
  // to the whole group reaches it (and what it starts in turn) when the
  // connection stops or the application quits.
  out.kill_process_group = true;
  out.command.new_process_group(true);
  return out;
}

Result<process::Child> spawn_child(const process::Command& command) {
  auto child = process::spawn(command);
  if (child) return child;
  const auto* io = child.error().io_error();
  // Only "no such file" gets the advice about PATH; any other failure, such as a missing execute
  // permission, gets the general text.
  if (io && io->code == std::errc::no_such_file_or_directory)
    return std::unexpected(
        AppError::other("找不到 MCP 启动程序。请确认已安装，并在应用的 PATH 中，或将命令设置为绝对路径。"));
  return std::unexpected(AppError::other("无法启动 MCP 进程，请检查启动程序及其执行权限。"));
}

}  // namespace tvl::mcp::client
