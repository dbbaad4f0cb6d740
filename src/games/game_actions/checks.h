#pragma once
// tvl::game_actions checks — what every game action runs before it trusts a
// stored path, how a game is launched, and which folder the open-location
// command shows.
//
// A registered root must still be the same real directory it was stored as
// (no link, no "..", nothing swapped in), inside the data folder's path
// guard; a launch program must be an executable regular file inside that
// root; a display name must be usable. Nothing is stored: committing steps
// call these again instead of trusting an earlier answer.
//
// `spawn_program` starts a game as a child with its folder as working
// directory, no arguments, the standard streams on the null device and no
// other descriptor of ours (the process layer closes everything above 2 in
// the child); one thread per launch reaps it when it ends. Nothing stops a
// launched game when the application exits.
//
// Locks: none of their own. The open-location command holds the file
// engine's write lock around `resolve_location`; `resolve_location` takes
// the database mutex for its reads. Blocking; call from the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/game_roots/game_roots.h"
#include "games/game_actions/records.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "store/storage/storage.h"

namespace tvl::game_actions {

namespace fs = std::filesystem;

// The canonical root when `root` is still the real directory it names, the
// guard accepting it. NotFound "已登记的游戏根目录不存在"; Other
// "无法读取已登记的游戏根目录: {os}" / "无法解析已登记的游戏根目录: {os}"; Denied
// "已登记的游戏根目录已被替换，请核对原登记目录" (a link, not a directory, not in
// canonical form, or changed by the guard); the guard's own errors.
// Also games::unreadable_folder (keyed, naming the folder) when this user
// may not list, enter or reach it.
Result<fs::path> checked_game_root(const storage::AppPaths& paths, const fs::path& root);
// The same, with the folder's stamp from the check's own first reading in
// `stamp` when it passes (the games list tells a folder made again by it).
Result<fs::path> checked_game_root(const storage::AppPaths& paths, const fs::path& root,
                                   std::optional<games::FolderStamp>& stamp);

// The name without outer Unicode white space; Invalid
// "游戏名称去除首尾空白后不能为空，且不能含有控制字符" when that is empty or holds a
// control character.
Result<std::string> validate_name(std::string_view name);

struct ValidatedProgram {
  fs::path path;
  std::string text;
};

// The canonical program path when `launch_path` names an executable regular
// file inside the checked root. Invalid "启动程序必须使用绝对路径"; the root's
// errors; NotFound "启动程序不存在，请在“编辑”中重新选择"; Other "无法读取启动程序: {os}";
// PathEscape "启动程序必须位于该游戏的已登记根目录内"; guard errors; Denied
// "启动程序路径在校验期间已变化"; Invalid "启动程序须为常规文件" / "启动程序没有可执行权限".
Result<ValidatedProgram> validate_launch_path(const storage::AppPaths& paths, const fs::path& root,
                                              const fs::path& launch_path);

// The stored launch program when one is set (it wins), else the Steam URL.
// Invalid "已保存的启动程序路径无效，请在“编辑”中重新选择" for a stored value that
// is not a text; Other "尚未设置启动方式，请在“编辑”中选择游戏可执行文件" with
// neither; Invalid "Steam App ID 必须为纯数字".
Result<LaunchTarget> decide_launch(const storage::AppPaths& paths, const games::Game& game);

// Starts the program (absolute path, argv [path]) and returns once it runs
// or has failed to start (the OS error). The caller has checked it with
// validate_launch_path; Invalid "无法确定启动程序所在目录" without a parent.
Result<void> spawn_program(const fs::path& program);

// The folder the open-location command shows: target "root" (the checked
// game root) or "mods" (the adapter's first resolvable mod directory).
// Invalid "打开目录的目标只能是 root 或 mods" before anything is read; the
// game's, adapter's and platform's errors; Invalid "请先为游戏确认适配包".
Result<fs::path> resolve_location(const transaction::FileEngine& engine, std::string_view game_id,
                                  std::string_view target);

// The first mod type's install root that resolves to an existing directory
// inside the game root and its user roots. NotFound "该游戏的适配包未声明模组目录"
// when no mod type is declared; Other "无法定位 Mod 目录：{errors}" with one
// error per tried root id, in id order, joined by "；".
Result<fs::path> resolve_mods_directory(const storage::AppPaths& paths, const fs::path& root,
                                        const plugins::GameAdapter& adapter, plugins::Platform platform,
                                        const game_roots::UserRoots& user_roots);

}  // namespace tvl::game_actions
