/*
 * Builds the locale answer for the page by joining the stored and effective locale with the
 * supported languages, and writes it as JSON.
 */
#include "mods/mod_language/mod_language.h"

#include "store/app_locale/app_locale.h"

namespace tvl::mod_language {

void json_write(json::Writer& w, const ModOrganizationLocale& value) {
  w.begin_object().field("locale", value.locale).field("effective_locale", value.effective_locale).key("languages");
  w.begin_array();
  // Each pair becomes a two-element array rather than an object key, which keeps the list's order.
  for (const auto& [code, name] : value.languages) w.begin_array().value(code).value(name).end_array();
  w.end_array().end_object();
}

Result<ModOrganizationLocale> get_mod_organization_locale(const env::Env& env, const db::Db& db) {
  auto current = TVL_TRY(app_locale::get(env, db));
  ModOrganizationLocale out;
  out.locale = std::move(current.locale);
  out.effective_locale = std::move(current.effective_locale);
  // The code and native name are copied into strings the result owns.
  for (const auto& l : app_locale::kSupported) out.languages.emplace_back(std::string(l.code), std::string(l.native_name));
  return out;
}

}  // namespace tvl::mod_language
