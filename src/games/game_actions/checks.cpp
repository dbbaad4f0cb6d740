// Checks of stored roots, names and launch programs; the launch decision,
// the start of a game program and the open-location folder.

#include "games/game_actions/checks.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <map>
#include <thread>

#include "base/paths/paths.h"
#include "games/game_actions/text_impl.h"
#include "platform/process/process.h"

namespace tvl::game_actions {
namespace {

// The operating system's text for an error number, as Io errors show it.
std::string os_text(int err) { return AppError::io_errno(err, error::op("stat", "")).detail(); }
std::string os_text(const std::error_code& ec) { return AppError::io(ec).detail(); }

constexpr std::string_view kRootReplaced = "已登记的游戏根目录已被替换，请核对原登记目录";

AppError root_replaced() { return AppError::denied(std::string(kRootReplaced)); }

}  // namespace

// For callers that need the path but not the folder's stamp.
Result<fs::path> checked_game_root(const storage::AppPaths& paths, const fs::path& root) {
  std::optional<games::FolderStamp> unused;
  return checked_game_root(paths, root, unused);
}

// Looks at the stored path itself, then at its canonical form, and accepts the root only if both
// agree and the path guard returns the same folder. `stamp` is filled only on success, and only
// when statx supplied the data.
Result<fs::path> checked_game_root(const storage::AppPaths& paths, const fs::path& root,
                                   std::optional<games::FolderStamp>& stamp) {
  // Cleared first, so that a failure cannot leave the stamp of an earlier call behind.
  stamp.reset();
  // One statx (no link followed) for the type and the folder's stamp; lstat
  // where the system has no statx.
  struct statx sx {};
  struct stat st {};
  int rc = ::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW,
                   STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx);
  // Only the mode is carried over; `st` exists so that the type test below serves both routes.
  if (rc == 0) {
    st.st_mode = sx.stx_mode;
  } else if (errno == ENOSYS) {
    // `rc` now tells the outcome of lstat, while `sx` stays zeroed.
    rc = ::lstat(root.c_str(), &st);
  }
  if (rc != 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return std::unexpected(AppError::not_found("已登记的游戏根目录不存在"));
    if (err == EACCES) return std::unexpected(games::unreadable_folder(root));
    return std::unexpected(AppError::other(fmt::format("无法读取已登记的游戏根目录: {}", os_text(err)))
                              .keyed("game.root_unreadable", {{"detail", os_text(err)}}));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec == std::errc::permission_denied) return std::unexpected(games::unreadable_folder(root));
  if (ec)
    return std::unexpected(AppError::other(fmt::format("无法解析已登记的游戏根目录: {}", os_text(ec)))
                               .keyed("game.root_unresolvable", {{"detail", os_text(ec)}}));
  // Links were not followed when the type was read, so a root that is itself a symbolic link fails
  // the directory test even if it points to a folder. Links higher up show in the canonical path
  // instead.
  if (!S_ISDIR(st.st_mode) || !root.is_absolute() || !paths::same_path(canonical, root)) {
    return std::unexpected(root_replaced());
  }
  TVL_TRY(games::require_readable_folder(canonical));
  const fs::path allowed[] = {canonical};
  // The folder is its own and only allowed root, so the guard cannot accept it on the strength of
  // some wider directory.
  auto guarded = TVL_TRY(paths.guard_file_path(canonical, allowed, false));
  if (!paths::same_path(guarded, canonical)) return std::unexpected(root_replaced());
  // After the lstat fallback `rc` is 0 as well, but the zeroed mask has no STATX_TYPE bit, so no
  // stamp is made from empty data.
  if (rc == 0 && sx.stx_mask & STATX_TYPE) stamp = games::folder_stamp_of(sx);
  return guarded;
}

// Only the ends are trimmed. Commit sends an approved name through here a second time, so a
// trimmed name must come out unchanged or the previews would differ.
Result<std::string> validate_name(std::string_view name) {
  const auto trimmed = detail::trim(name);
  if (trimmed.empty() || detail::has_control(trimmed)) {
    return std::unexpected(AppError::invalid("游戏名称去除首尾空白后不能为空，且不能含有控制字符"));
  }
  return std::string(trimmed);
}

// Checks the root first, since the program is then measured against the checked root and not the
// stored text. The result holds the guarded canonical path, which may be spelled differently from
// `launch_path`.
Result<ValidatedProgram> validate_launch_path(const storage::AppPaths& paths, const fs::path& root,
                                              const fs::path& launch_path) {
  if (!launch_path.is_absolute()) return std::unexpected(AppError::invalid("启动程序必须使用绝对路径"));
  const fs::path checked_root = TVL_TRY(checked_game_root(paths, root));
  std::error_code ec;
  const fs::path canonical = fs::canonical(launch_path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(AppError::not_found("启动程序不存在，请在“编辑”中重新选择"));
    }
    return std::unexpected(AppError::other(fmt::format("无法读取启动程序: {}", os_text(ec)))
                               .keyed("game.executable_unreadable", {{"detail", os_text(ec)}}));
  }
  // Judged on the resolved path: a link inside the game folder that leads to a program elsewhere
  // is refused.
  if (!paths::starts_with(canonical, checked_root)) {
    return std::unexpected(AppError::path_escape("启动程序必须位于该游戏的已登记根目录内").keyed("game.executable_outside", {}));
  }
  const fs::path allowed[] = {checked_root};
  auto guarded = TVL_TRY(paths.guard_file_path(canonical, allowed, false));
  if (!paths::same_path(guarded, canonical)) {
    return std::unexpected(AppError::denied("启动程序路径在校验期间已变化"));
  }
  struct stat st {};
  // lstat does not follow links, so a link put in place of the resolved file since then fails the
  // regular-file test below.
  if (::lstat(guarded.c_str(), &st) != 0) {
    const std::string detail = os_text(errno);
    return std::unexpected(AppError::other(fmt::format("无法读取启动程序: {}", detail))
                               .keyed("game.executable_unreadable", {{"detail", detail}}));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::invalid("启动程序须为常规文件"));
  // Any one of the three bits is enough: mode 0744 passes, 0644 does not.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return std::unexpected(AppError::invalid("启动程序没有可执行权限"));
  }
  return ValidatedProgram{guarded, guarded.string()};
}

// A saved program takes precedence over Steam, and its failure is returned as it is, with no fall
// back to the Steam App ID. A missing, null or blank launchPath counts as not set.
Result<LaunchTarget> decide_launch(const storage::AppPaths& paths, const games::Game& game) {
  const json::Value* stored = game.metadata.is_object() ? game.metadata.find("launchPath") : nullptr;
  if (stored && stored->is_string() && !detail::trim(stored->as_string()).empty()) {
    auto program = TVL_TRY(validate_launch_path(paths, game.root_path, fs::path(stored->as_string())));
    return LaunchTarget{LaunchTarget::Program{std::move(program.text)}};
  }
  // A string that gets this far is blank and falls through to Steam; a number, object or other
  // value is refused.
  if (stored && !stored->is_null() && !stored->is_string()) {
    return std::unexpected(AppError::invalid("已保存的启动程序路径无效，请在“编辑”中重新选择"));
  }
  if (!game.steam_app_id) {
    return std::unexpected(AppError::other("尚未设置启动方式，请在“编辑”中选择游戏可执行文件"));
  }
  const std::string& app_id = *game.steam_app_id;
  if (app_id.empty() || app_id.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(AppError::invalid("Steam App ID 必须为纯数字"));
  }
  return LaunchTarget{LaunchTarget::Steam{"steam://rungameid/" + app_id}};
}

// Returns once the start has succeeded or failed, not when the game ends.
Result<void> spawn_program(const fs::path& program) {
  const fs::path folder = program.parent_path();
  // A bare file name has an empty parent, and "/" is its own parent; neither gives a folder to
  // start in.
  if (!program.has_parent_path() || folder.empty() || folder == program) {
    return std::unexpected(AppError::invalid("无法确定启动程序所在目录"));
  }
  process::Command command(program);
  command.current_dir(folder)
      .set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Null)
      .set_stderr(process::Stdio::Null);
  // The game outlives this call: one thread per launch owns the child until
  // it ends, so that it is reaped; the start result comes back first.
  std::promise<Result<void>> started;
  // The future must be taken before the promise moves into the thread.
  auto result = started.get_future();
  try {
    // Command and promise are moved in, so the detached thread uses nothing of this stack frame
    // after the function returns. The result is set before the wait; the other way round, the
    // caller would block for the whole game session.
    std::thread([command = std::move(command), started = std::move(started)]() mutable {
      auto child = process::spawn(command);
      if (!child) {
        started.set_value(std::unexpected(std::move(child).error()));
        return;
      }
      started.set_value({});
      (void)child->wait();  // the game's exit status is of no interest
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::io(e.code(), "无法创建启动线程"));
  }
  try {
    // Blocks until the thread reports. A promise destroyed without a value would surface here as a
    // future_error.
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(AppError::other("游戏进程启动结果丢失"));  // fault: the launch thread always sets its result
  }
}

Result<fs::path> resolve_location(const transaction::FileEngine& engine, std::string_view game_id,
                                  std::string_view target) {
  if (target != "root" && target != "mods") {
    return std::unexpected(AppError::invalid("打开目录的目标只能是 root 或 mods").keyed("game.open_target_invalid", {}));
  }
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  // Opening the root works without an adapter; only "mods" needs one.
  if (target == "root") return checked_game_root(engine.paths(), game.root_path);
  if (!game.adapter_slug) return std::unexpected(AppError::invalid("请先为游戏确认适配包"));
  const auto adapter = TVL_TRY(plugins::adapter_for(engine.db(), *game.adapter_slug));
  const auto platform = TVL_TRY(game_roots::platform(game));
  const auto user_roots = TVL_TRY(game_roots::registered_user_roots(engine.db(), game.id));
  return resolve_mods_directory(engine.paths(), game.root_path, adapter, platform, user_roots);
}

// Goes through the mod types in the adapter's order and returns the first root that resolves,
// passes the guard and is a directory. Failures of earlier roots are then dropped; they are
// reported only when no root works.
Result<fs::path> resolve_mods_directory(const storage::AppPaths& paths, const fs::path& root,
                                        const plugins::GameAdapter& adapter, plugins::Platform platform,
                                        const game_roots::UserRoots& user_roots) {
  // The game root and the registered user folders bound both the resolving and the guard below.
  std::vector<fs::path> allowed = {root};
  for (const auto& [id, path] : user_roots) allowed.push_back(path);
  std::map<std::string, AppError> failures;  // by root id, so reported in id order
  for (const auto& mod_type : adapter.mod_types) {
    const std::string& id = mod_type.root;
    // Several mod types may share a root; one that has failed is not tried again, so each id keeps
    // its first reason.
    if (failures.contains(id)) continue;
    const plugins::InstallRoot* declared = nullptr;
    for (const auto& r : adapter.install_roots) {
      if (r.id == id) declared = &r;
    }
    if (!declared) {
      failures.emplace(id, AppError::not_found(fmt::format("适配包未声明安装根 {}", id))
                               .keyed("game.install_root_undeclared", {{"root", id}}));
      continue;
    }
    const bool on_platform =
        std::find(declared->platforms.begin(), declared->platforms.end(), platform) != declared->platforms.end();
    // Asks for the user folder only when the root is meant for this platform. For another platform
    // the call below decides, and its error is the one kept.
    if (on_platform && declared->kind == plugins::RootKind::RegisteredUser && !user_roots.contains(id)) {
      failures.emplace(id, AppError::denied(fmt::format("请先添加用户管理目录 {}", id))
                               .keyed("game.add_user_root_first", {{"root", id}}));
      continue;
    }
    auto resolved = adapter.resolve_root(id, platform, root, user_roots, allowed);
    if (!resolved) {
      const auto* io = resolved.error().io_error();
      // Only a path that does not exist gets its own message; other errors keep their text and
      // key.
      if (io && io->code == std::errc::no_such_file_or_directory) {
        failures.emplace(id, AppError::not_found(fmt::format("已登记的 Mod 管理根 {} 不存在", id))
                                 .keyed("game.mod_root_missing", {{"root", id}}));
      } else {
        failures.emplace(id, std::move(resolved).error());
      }
      continue;
    }
    auto guarded = paths.guard_file_path(*resolved, allowed, false);
    if (!guarded) {
      failures.emplace(id, std::move(guarded).error());
      continue;
    }
    if (!paths::same_path(*guarded, *resolved)) {
      failures.emplace(id, AppError::denied(fmt::format("Mod 目录 {} 在校验期间已变化", id))
                               .keyed("game.mod_folder_changed", {{"root", id}}));
      continue;
    }
    std::error_code ec;
    // With an error code is_directory does not throw but returns false, so a folder whose status
    // cannot be read is reported here too.
    if (!fs::is_directory(*guarded, ec)) {
      failures.emplace(id, AppError::not_found(
                               fmt::format("Mod 目录不存在或不是目录: {}", paths::display_path(*guarded)))
                               .keyed("game.mod_folder_missing", {{"path", paths::display_path(*guarded)}}));
      continue;
    }
    return *guarded;
  }
  // Each pass returns, records a failure or skips an id already recorded, so an empty map means
  // that the adapter lists no mod types.
  if (failures.empty()) return std::unexpected(AppError::not_found("该游戏的适配包未声明模组目录"));
  std::string joined;
  for (const auto& [id, e] : failures) {
    if (!joined.empty()) joined += "；";
    joined += e.display();
  }
  // The window shows the first root's reason in its own words; the text
  // keeps every root's.
  auto shown = failures.begin()->second.presentation();
  // "error.raw" gives no key of its own, so its message becomes the detail of a general one. The
  // first entry is the lowest id, not the first mod type: "data" comes before "mods" whatever the
  // adapter's order.
  if (shown.key == "error.raw")
    shown = error::NativeMessage::make("game.mods_folder_unresolved", {{"detail", shown.message}});
  return std::unexpected(AppError::other(fmt::format("无法定位 Mod 目录：{}", joined))
                             .keyed(shown.key, {shown.args.begin(), shown.args.end()}));
}

}  // namespace tvl::game_actions
