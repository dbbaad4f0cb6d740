#pragma once
// tvl::mod_language — the organization locale as the page sees it. Mods are
// organized in the interface language; there is no setting of its own, so
// this is the interface-locale choice plus the list of selectable
// languages. The IPC command `get_mod_organization_locale` answers it (the
// command layer registers it; `set_mod_organization_locale` already goes
// through settings::set_mod_organization_locale_override).
//
// Any thread; the database is locked only for the one settings read.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Db;
}
namespace tvl::env {
class Env;
}

namespace tvl::mod_language {

// JSON: {"locale": <code or null>, "effective_locale": <code>,
// "languages": [[code, name], ... the ten selectable ones in order]}.
struct ModOrganizationLocale {
  std::optional<std::string> locale;
  std::string effective_locale;
  std::vector<std::pair<std::string, std::string>> languages;
};
void json_write(json::Writer& w, const ModOrganizationLocale& value);

// The stored preference (none when absent or unsupported), the effective
// locale and the ten languages. A database failure is a Db error.
Result<ModOrganizationLocale> get_mod_organization_locale(const env::Env& env, const db::Db& db);

}  // namespace tvl::mod_language
