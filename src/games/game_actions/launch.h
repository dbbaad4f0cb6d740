#pragma once
// tvl::game_actions::review launch dispatch — carrying out a decided launch:
// a Steam target goes to the desktop's URL opener, a program target is
// started by `spawn_program` (checks.h).
//
// The opener is the shell's: it hands a URL to the desktop's handler for its
// scheme and does not wait for it. Start-up passes the shell's opener
// service; nothing below the shell can open a URL on its own.
//
// No locks; blocking until the program runs or the opener returned.

#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "games/game_actions/records.h"

namespace tvl::game_actions {

// Opens a URL with the desktop's default handler; filled by the shell.
using UrlOpener = std::function<Result<void>(std::string_view url)>;

namespace review {

// Launches the target. A failure is the presented message
// "game.launch_failed" with the error's text as `detail`; without an opener
// a Steam target fails the same way (Unsupported "系统打开方式尚未接入").
Result<void> dispatch_launch(const LaunchTarget& target, const UrlOpener& opener);

}  // namespace review
}  // namespace tvl::game_actions
