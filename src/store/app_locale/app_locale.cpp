/*
 * Stores the user's language choice as JSON text in the settings table and works out the language
 * in effect. Reads and writes both end in effective_for, which takes a valid stored choice first,
 * then a match among the system locales, then the fallback. The source of those locales is a
 * replaceable process-wide function behind its own mutex, apart from the database.
 */
#include "store/app_locale/app_locale.h"

#include "platform/env/env.h"

#include <cstdlib>
#include <mutex>

namespace tvl::app_locale {

namespace {

std::mutex g_source_mutex;
SystemLocales g_source = environment_locales;

std::vector<std::string> system_locales() {
  SystemLocales source;
  {
    // The source is copied under the mutex and called after its release, so it may take its time
    // or call set_system_locales itself without a deadlock.
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  return source ? source() : std::vector<std::string>{};
}

// Folds ASCII letters only and ignores the C locale, so a match does not depend on the process's
// locale settings.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// The stored text as a choice: a JSON string holding a supported code.
std::optional<std::string> preference(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto code = json::from_text<std::string>(*stored);
  // A code that is no longer in the supported list reads as no choice, and the row is left as it
  // is.
  if (!code || !supported(*code)) return std::nullopt;
  return *code;
}

std::string effective_for(const std::optional<std::string>& pref) {
  // With a choice present the system locales are not asked for at all.
  if (pref) return *pref;
  auto locales = system_locales();
  if (auto code = match_locale(locales)) return std::string(*code);
  return std::string(kFallback);
}

}  // namespace

void json_write(json::Writer& w, const AppLocale& value) {
  w.begin_object().field("locale", value.locale).field("effective_locale", value.effective_locale).end_object();
}

bool supported(std::string_view code) {
  for (const auto& l : kSupported)
    if (l.code == code) return true;
  return false;
}

Result<std::optional<std::string>> read_setting(db::Connection& conn, std::string_view key) {
  return conn.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
}

Result<AppLocale> get(const db::Db& db) {
  std::optional<std::string> stored;
  {
    auto conn = db.conn();
    stored = TVL_TRY(read_setting(*conn, kSettingKey));
  }
  auto pref = preference(stored);
  return AppLocale{pref, effective_for(pref)};
}

Result<AppLocale> set(const db::Db& db, std::optional<std::string_view> code) {
  if (code && !supported(*code)) return fail(AppError::invalid("不支持此应用语言，请从语言列表中选择"));
  // Clearing the choice writes "null" over the row instead of deleting it.
  std::string value = "null";
  if (code) value = TVL_TRY(json::to_text(*code));
  {
    auto conn = db.conn();
    TVL_TRY(conn->execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        kSettingKey, value));
  }
  std::optional<std::string> pref;
  if (code) pref = std::string(*code);
  return AppLocale{pref, effective_for(pref)};
}

std::string effective(const db::Db& db) {
  auto conn = db.conn();
  // The connection stays held while effective_conn consults the locale source, unlike in get() and
  // set().
  return effective_conn(*conn);
}

std::string effective_conn(db::Connection& conn) {
  auto stored = read_setting(conn, kSettingKey);
  return effective_for(stored ? preference(*stored) : std::nullopt);
}

Result<void> migrate(const db::Db& db) {
  auto conn = db.conn();
  return db::migrate_locale_setting(*conn);
}

std::vector<std::string> environment_locales() { return env::locales_from_process(); }

SystemLocales set_system_locales(SystemLocales source) {
  std::lock_guard lock(g_source_mutex);
  // Hands back the previous source, so a caller can put it back later.
  return std::exchange(g_source, std::move(source));
}

std::optional<std::string_view> match_locale(std::span<const std::string> locales) {
  // The order of the locales decides before the order of kSupported: "nl_NL", "fr_FR", "en_US"
  // gives "fr".
  for (const auto& raw : locales) {
    auto text = trim(raw);
    // Cuts region, encoding and modifier: "de_DE.UTF-8" becomes "de". The supported code is cut
    // the same way below, so "pt_PT" matches "pt-BR".
    auto language = text.substr(0, text.find_first_of("-_.@"));
    for (const auto& l : kSupported) {
      auto code_language = l.code.substr(0, l.code.find('-'));
      if (iequals(language, code_language)) return l.code;
    }
  }
  return std::nullopt;
}

}  // namespace tvl::app_locale
