#pragma once
// tvl::game_actions::review removal — taking a game's registration out of
// the database: its `games` row (with what cascades from it), its user
// roots, and its place in conversation workspaces. No file is touched.
//
// A removal is refused while anything could still depend on the
// registration: an installed mod of the game, a file transaction of any game
// awaiting recovery, or a pending review of the game (conflicts.h). The
// agent's road reviews first (`prepare_removal`, a RemovalPreview with a
// state digest over the row and its user roots) and commits with the
// approved preview; the desktop's road commits without one.
//
// Locks: the file engine's write lock, then the database mutex, both held
// for every statement; the commit runs in one immediate transaction, so a
// refused or failed commit leaves every row as it was. Blocking; call from
// the blocking pool.

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/game_actions/records.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db

namespace tvl::game_actions::review {

// The checks and the preview, on the caller's connection (lock and
// transaction the caller's). NotFound "游戏: {id}"; Conflict
// "该游戏仍有 {n} 个已安装的 Mod，请先在游戏详情中卸载后再移除",
// "存在待恢复的文件事务，请先恢复后再移除游戏",
// "该游戏仍有待审批或待执行的计划，请先处理后再移除" and the pending-review
// test's own refusal.
Result<RemovalPreview> review_removal(db::Connection& conn, std::string_view game_id);

// The agent's prepare step.
Result<RemovalPreview> prepare_removal(const transaction::FileEngine& engine, std::string_view game_id);

// Removes the registration. With `expected`, the fresh preview must equal it
// (Conflict "游戏或操作目标在审批期间已变化，请重新确认").
Result<void> commit_removal(const db::Db& db, std::string_view game_id,
                            const std::optional<RemovalPreview>& expected);

}  // namespace tvl::game_actions::review
