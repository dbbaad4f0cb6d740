// Game action commands of the game details page: launch, open a folder,
// remove. They take effect at once (the user's click is the decision), each
// checking under the process-wide write lock that the game is still what
// the page showed. Launches and folders go out through the application
// handle's opener, the same one the agent's launches use.
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/launch.h"
#include "games/game_actions/removal.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"

namespace tvl::commands {
namespace {

// The registered handle's opener; an empty one when the process has no
// handle, which the launch refuses for a Steam target.
game_actions::UrlOpener opener_of(const Call& c) {
  auto app = c.state<AppHandle>("app");
  if (!app) return {};
  return [handle = *app](std::string_view target) { return handle->open(target); };
}

}  // namespace

void register_game_action_commands(Dispatcher& d) {
  d.add_async("launch_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    const auto opener = opener_of(c);
    auto launched = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
      return game_actions::review::launch_from_desktop(TVL_TRY(file_engine(*s)), id, opener);
    });
    if (launched)
      if (auto analytics = c.state<Analytics>("analytics")) (*analytics)->track("game_launch_requested");
    answer(c, std::move(launched));
  });
  d.add_async("open_game_location", [](Call& c) {
    auto app = TVL_ARG(c, c.state<AppHandle>("app"));
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    auto target = TVL_ARG(c, c.text("target"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             const auto engine = TVL_TRY(file_engine(*s));
             // Held until the desktop has the path, so that no plan moves the
             // folder between resolving and opening it.
             auto write = transaction::write_lock();
             const auto directory = TVL_TRY(game_actions::resolve_location(engine, id, target));
             const std::string text = directory.native();
             if (!utf8::is_valid(text)) return std::unexpected(AppError::invalid("目录路径包含无法表示的字符"));
             auto opened = app->open(text);
             if (!opened)
               return std::unexpected(AppError::presented(
                   error::NativeMessage::make("game.open_folder_failed", {{"detail", opened.error().display()}})));
             return {};
           }));
  });
  d.add_async("remove_game", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return game_actions::review::commit_removal(TVL_TRY(file_engine(*s)).db(), id, std::nullopt);
           }));
  });
}

}  // namespace tvl::commands
