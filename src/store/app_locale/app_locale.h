#pragma once
// tvl::app_locale — the interface language: the user's stored choice and the
// language in effect.
//
// Owns the "app_locale" row of the settings table (a JSON string holding a
// supported code, or "null" when the user cleared the choice; anything else
// counts as no choice) and the rule that picks the effective language: the
// stored choice, else the first operating-system locale whose language part
// matches a supported code, else "en". The system locales are those of the
// Env the caller hands in (`Env::system_locales`).
//
// Thread safety and locks: every function may run on any thread. Database
// access takes the Db lock for one statement or the short migration
// transaction; get() and set() release it before they consult the system
// locales.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "base/json/json.h"

namespace tvl::env {
class Env;
}

namespace tvl::app_locale {

struct Locale {
  std::string_view code;
  std::string_view native_name;
};

// The supported interface languages, in their fixed order.
inline constexpr Locale kSupported[] = {
    {"zh-CN", "简体中文"}, {"en", "English"},   {"ja", "日本語"},   {"ko", "한국어"},
    {"de", "Deutsch"},     {"fr", "Français"},  {"es", "Español"},  {"pt-BR", "Português (Brasil)"},
    {"ru", "Русский"},     {"it", "Italiano"},
};

inline constexpr std::string_view kSettingKey = "app_locale";
inline constexpr std::string_view kFallback = "en";

// The IPC answer: {"locale": <code or null>, "effective_locale": <code>}.
struct AppLocale {
  std::optional<std::string> locale;
  std::string effective_locale;
  bool operator==(const AppLocale&) const = default;
};
void json_write(json::Writer& w, const AppLocale& value);

// True when `code` equals one of the supported codes exactly.
bool supported(std::string_view code);

// The value text of a settings row; none when there is no row. The caller
// holds the lock.
Result<std::optional<std::string>> read_setting(db::Connection& conn, std::string_view key);

// The stored choice, the effective language from it and the system locales
// of `env`.
Result<AppLocale> get(const env::Env& env, const db::Db& db);
// Stores `code` as a JSON string, or "null" when none. An unsupported code is
// refused (Invalid "不支持此应用语言，请从语言列表中选择", before the database
// is touched).
Result<void> store_choice(const db::Db& db, std::optional<std::string_view> code);
// store_choice, then the answer as get gives it.
Result<AppLocale> set(const env::Env& env, const db::Db& db, std::optional<std::string_view> code);
// The effective code; a database failure counts as no choice. Never fails.
std::string effective(const env::Env& env, const db::Db& db);
std::string effective_conn(const env::Env& env, db::Connection& conn);
// Moves the older "mod_organization_locale" row into "app_locale" (an
// existing choice wins) and deletes it. Run by Db::migrate on every start.
Result<void> migrate(const db::Db& db);

// ---- system locales -----------------------------------------------------------

// The first supported code matching one of `locales` by language part
// (ASCII case-insensitive), else none.
std::optional<std::string_view> match_locale(std::span<const std::string> locales);

}  // namespace tvl::app_locale
