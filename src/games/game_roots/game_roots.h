#pragma once
// tvl::game_roots — user management roots: the directories outside a game
// folder that an adapter declares as install roots of kind
// "registered_user" and that only the user can point out, bound per game and
// root id in the `game_user_roots` table of "manager.db".
//
// A root id, once registered for a game, stays bound to that directory: the
// same directory again is accepted and changes nothing (the first
// `created_at` stays), another one is refused, because the recorded
// directory is the restore path of everything done under that root.
//
// Also owns the two small lookups wherever a game's adapter-dependent data is
// needed: `adapter` (the bound adapter) and `platform` (the confirmed
// platform).
//
// Thread safety and locks: `register_user_root` takes the file engine's
// process-wide write lock first and holds it to the end, so its duplicate
// check and insert cannot interleave with another registration, a file plan
// or a rollback; inside it the database mutex is taken separately (always
// innermost) for each read and the insert, never while the disk is probed.
// `registered_user_roots` locks the database for its query only; `adapter`
// locks it inside plugins::adapter_for; `platform` is pure. All are
// blocking: run them on the blocking pool.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "store/db/db.h"
#include "base/error/error.h"
#include "games/games/games.h"
#include "games/games/registration.h"
#include "games/plugins/plugins.h"
#include "files/transaction/engine.h"

namespace tvl::env {
class Env;
}

namespace tvl::game_roots {

// Root id → canonical directory, in root-id byte order.
using UserRoots = std::map<std::string, std::filesystem::path>;

// Binds `root_id` of game `game_id` to `directory` and returns its
// canonical path. Refusals, in the order they are checked: NotFound
// "游戏: {id}"; Invalid "请先为游戏确认适配包" (no binding); the adapter's
// loading error; Invalid "游戏平台尚未确认"; Invalid "不是适配包声明的用户管理根";
// Unsupported "此管理根不支持游戏的平台"; Denied "请选择实际存在且非符号链接的目录"
// (relative, a link, not a directory, or swapped before the insert);
// games::folder_missing when it is not there, games::unreadable_folder when
// this user may not reach, list or enter it; an Io error when the entry
// cannot be read or resolved otherwise; Invalid
// "用户管理根目录名无法无损表示为 UTF-8"; Denied
// "用户管理根不能包含管理器数据或整个文件系统"; Conflict
// "此管理根已登记到其他目录；保留历史恢复路径". Nothing is stored after an error.
// `created_at` is the Env's wall clock.
Result<std::filesystem::path> register_user_root(const env::Env& env, const transaction::FileEngine& engine,
                                                 std::string_view game_id, std::string_view root_id,
                                                 const std::filesystem::path& directory);

// The registered roots of a game (NotFound "游戏: {id}" without a row; an
// empty map for a game without roots).
Result<UserRoots> registered_user_roots(const db::Db& db, std::string_view game_id);

// The game's bound adapter through plugins::adapter_for; Invalid
// "请先为游戏确认适配包" when the game has none.
Result<plugins::GameAdapter> adapter(const db::Db& db, const games::Game& game);

// The platform named by the game's `platform` text ("windows", "macos",
// "linux" exactly); Invalid "游戏平台尚未确认" for anything else.
Result<plugins::Platform> platform(const games::Game& game);

}  // namespace tvl::game_roots
