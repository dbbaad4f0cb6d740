// Application commands: interface language, the mod-organisation language
// override, storage relocation and the updater status.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"
#include "store/app_locale/app_locale.h"
#include "store/settings/settings.h"
#include "store/storage_location/storage_location.h"

namespace tvl::commands {

void register_mod_organization_locale_commands(Dispatcher& d) {
  d.add_sync("set_mod_organization_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto locale = TVL_ARG(c, c.optional_text("locale"));
    answer(c, settings::set_mod_organization_locale_override(
                  *state->db, locale ? std::optional<std::string_view>(*locale) : std::nullopt));
  });
}

void register_app_commands(Dispatcher& d) {
  d.add_async("migrate_storage", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto storage = TVL_ARG(c, c.state<storage_location::StorageLocation>("storage"));
    auto parent = TVL_ARG(c, c.text("parent"));
    answer(c, blocking(c, state, [storage, parent](std::shared_ptr<AppServices> s) -> Result<void> {
             return storage->schedule(*s->db, *s->paths, parent);
           }));
  });
  d.add_sync("check_app_update", [](Call& c) {
    auto updates = TVL_ARG(c, c.state<Updater>("state"));
    c.resolve_json(updates->start_check_json());
  });
  d.add_sync("get_app_update_status", [](Call& c) {
    auto updates = TVL_ARG(c, c.state<Updater>("state"));
    c.resolve_json(updates->status_json());
  });
  d.add_sync("set_app_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto locale = TVL_ARG(c, c.optional_text("locale"));
    answer(c, app_locale::set(*state->env, *state->db,
                              locale ? std::optional<std::string_view>(*locale) : std::nullopt));
  });
  d.add_sync("get_app_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, app_locale::get(*state->env, *state->db));
  });
}

}  // namespace tvl::commands
