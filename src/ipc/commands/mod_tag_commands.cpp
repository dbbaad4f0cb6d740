// Mod tag commands: a game's tags and the tags of one install, each one tag
// operation on the blocking pool over the stored engine's database. Only a
// successful replacement of an install's tags is reported to analytics.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"
#include "mods/mod_organization/tags.h"

namespace tvl::commands {

// Each handler reads its arguments first, then runs one closure through blocking, which opens the
// file engine from the shared services and hands its database to a single tag operation. A failure
// to get the engine leaves the closure early, so it reaches the page as the command's error and
// the tag operation does not run.
void register_mod_tag_commands(Dispatcher& d) {
  d.add_async("set_mod_tags", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto install_id = TVL_ARG(c, c.text("installId"));
    auto tag_ids = TVL_ARG(c, c.text_list("tagIds"));
    // Kept in a variable instead of being answered directly, because its success also decides
    // whether the event below is sent.
    auto done = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
      return mod_organization::set_mod_tags(TVL_TRY(file_engine(*s)).db(), game_id, install_id, tag_ids);
    });
    // Must come before the answer, which moves the result away. When the analytics service is not
    // found, the event is skipped and the answer stays the same.
    if (done)
      if (auto analytics = c.state<Analytics>("analytics")) (*analytics)->track("mod_tags_updated");
    answer(c, std::move(done));
  });
  d.add_async("delete_mod_tag", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return mod_organization::delete_mod_tag(TVL_TRY(file_engine(*s)).db(), game_id, id);
           }));
  });
  d.add_async("save_mod_tag", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto id = TVL_ARG(c, c.optional_text("id"));
    auto name = TVL_ARG(c, c.text("name"));
    auto color = TVL_ARG(c, c.text("color"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<mod_organization::ModTag> {
             // Stays empty when the page sent no id. Otherwise it is a view into the handler's own
             // id string, which must therefore outlive the save call.
             std::optional<std::string_view> existing;
             if (id) existing = *id;
             return mod_organization::save_mod_tag(TVL_TRY(file_engine(*s)).db(), game_id, existing, name, color);
           }));
  });
  d.add_async("list_mod_tags", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<mod_organization::ModTag>> {
             return mod_organization::list_mod_tags(TVL_TRY(file_engine(*s)).db(), game_id);
           }));
  });
}

}  // namespace tvl::commands
