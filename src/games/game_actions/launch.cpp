// Carrying out a decided launch.

#include "games/game_actions/launch.h"

#include "games/game_actions/checks.h"

namespace tvl::game_actions::review {
namespace {

AppError launch_failed(const AppError& e) {
  return AppError::presented(error::NativeMessage::make("game.launch_failed", {{"detail", e.display()}}));
}

}  // namespace

Result<void> dispatch_launch(const LaunchTarget& target, const UrlOpener& opener) {
  Result<void> done;
  if (const auto* steam = std::get_if<LaunchTarget::Steam>(&target.value)) {
    done = opener ? opener(steam->url) : Result<void>(std::unexpected(AppError::unsupported("系统打开方式尚未接入")));
  } else {
    done = spawn_program(std::get<LaunchTarget::Program>(target.value).program_path);
  }
  if (!done) return std::unexpected(launch_failed(done.error()));
  return {};
}

}  // namespace tvl::game_actions::review
