#pragma once
// tvl::game_actions::review launch — the reviewed launch of a registered
// game and the dispatch that carries out a decided launch: a Steam target
// goes to the desktop's URL opener, a program target is started by
// `spawn_program` (checks.h).
//
// The agent's road reviews first (`prepare_launch`: a LaunchPreview whose
// state digest covers the row, the stored "launchPath", the decided target
// and, for a program, the root's identity and the program's identity and
// content hash) and `apply_launch` launches only what a fresh review gives
// when it equals the approved preview. The desktop's road decides and
// launches at once, hashing nothing.
//
// The opener is the shell's: it hands a URL to the desktop's handler for its
// scheme and does not wait for it. Start-up passes the shell's opener
// service; nothing below the shell can open a URL on its own.
//
// Locks: every road holds the file engine's write lock until the dispatch
// returned (never while the game runs); the game is read with one locked
// statement. Blocking until the program runs or the opener returned.

#include <functional>
#include <string_view>
#include <utility>

#include "files/transaction/engine.h"

#include "base/error/error.h"
#include "games/game_actions/records.h"

namespace tvl::game_actions {

// Opens a URL with the desktop's default handler; filled by the shell.
using UrlOpener = std::function<Result<void>(std::string_view url)>;

namespace review {

// Launches the target. A Steam address the opener cannot hand over fails
// with Other "无法通过 Steam 启动游戏: " and the opener's error text (without
// an opener: Unsupported "系统打开方式尚未接入"); a program that cannot be
// started is the presented message "game.launch_failed" with the error's
// text as `detail`.
Result<void> dispatch_launch(const LaunchTarget& target, const UrlOpener& opener);

// The preview and the decided target of the game: NotFound "游戏: {id}"; the
// decision's errors (decide_launch); for a program, the root check, its
// identity and the program evidence (program_evidence.h).
Result<std::pair<LaunchPreview, LaunchTarget>> review_launch(const transaction::FileEngine& engine,
                                                             std::string_view game_id);

// The agent's prepare step.
Result<LaunchPreview> prepare_launch(const transaction::FileEngine& engine, std::string_view game_id);

// The agent's execute step: a fresh review that must equal `approved`
// (Conflict "游戏或操作目标在审批期间已变化，请重新确认"), then its own target is
// dispatched, never the approved preview's.
Result<void> apply_launch(const transaction::FileEngine& engine, const LaunchPreview& approved,
                          const UrlOpener& opener);

// The desktop's road: decide and dispatch.
Result<void> launch_from_desktop(const transaction::FileEngine& engine, std::string_view game_id,
                                 const UrlOpener& opener);

}  // namespace review
}  // namespace tvl::game_actions
