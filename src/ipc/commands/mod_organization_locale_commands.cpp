// The mod organizer's language as the settings page shows it. Mods are
// organized in the interface language, so both commands read and write the
// interface-language choice; the getter adds the selectable languages.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "mods/mod_language/mod_language.h"
#include "store/settings/settings.h"

namespace tvl::commands {

void register_mod_organization_locale_commands(Dispatcher& d) {
  d.add_sync("set_mod_organization_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto locale = TVL_ARG(c, c.optional_text("locale"));
    answer(c, settings::set_mod_organization_locale_override(
                  *state->db, locale ? std::optional<std::string_view>(*locale) : std::nullopt));
  });
  d.add_sync("get_mod_organization_locale", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, mod_language::get_mod_organization_locale(*state->env, *state->db));
  });
}

}  // namespace tvl::commands
