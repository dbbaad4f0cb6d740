#pragma once
// tvl::game_actions::review update — renaming a game and setting or
// clearing its launch program (metadata "launchPath"), one reviewed action.
//
// The agent's road reviews first (`prepare_update`: an UpdatePreview whose
// state digest covers the row, the requested edit and, for a set edit, the
// root's identity with the program's identity and content hash) and commits
// with the approved preview; the desktop's road commits without one and
// without hashing the program. A rename drops "automaticName", so automatic
// renaming never overrides the user's name. Only the `games` row changes;
// no file is written.
//
// Locks: the file engine's write lock, then the database mutex; the commit
// holds both and one immediate transaction from the first read to the
// update, hashing the program inside. Blocking; call from the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/game_actions/records.h"
#include "games/games/games.h"
#include "store/storage/storage.h"

namespace tvl::db {
class Db;
}
namespace tvl::env {
class Env;
}

namespace tvl::game_actions::review {

// The preview and the updated record (name and metadata; `updatedAt` is the
// commit's). Errors in order: Invalid name (validate_name); for set, those of
// validate_launch_path, Invalid "启动程序路径包含无法表示的字符", and with
// `require_identity` those of the root identity and program evidence;
// Invalid "现有游戏 metadata 必须是 JSON 对象".
Result<std::pair<UpdatePreview, games::Game>> review_update(const storage::AppPaths& paths, games::Game game,
                                                            const std::optional<std::string>& name,
                                                            const LaunchPathEdit& edit, bool require_identity);

// The agent's prepare step (identity always required).
Result<UpdatePreview> prepare_update(const transaction::FileEngine& engine, std::string_view game_id,
                                     const std::optional<std::string>& name, const LaunchPathEdit& edit);

// Writes name, metadata and `updated_at` (the clock of `env`). With
// `expected` (identity then required), the fresh preview must equal it
// (Conflict "游戏或操作目标在审批期间已变化，请重新确认").
Result<games::Game> commit_update(const db::Db& db, const storage::AppPaths& paths, const env::Env& env,
                                  std::string_view game_id, const std::optional<std::string>& name,
                                  const LaunchPathEdit& edit, const std::optional<UpdatePreview>& expected);

}  // namespace tvl::game_actions::review
