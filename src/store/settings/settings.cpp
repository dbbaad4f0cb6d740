// The Settings handle: the settings table and the secret registration.

#include "store/app_locale/app_locale.h"
#include "store/settings/settings.h"
#include "store/settings/text_impl.h"
#include "platform/util/util.h"

namespace tvl::settings {

namespace {

// ?1 is the key and ?2 its JSON text. The conflict clause relies on `key` being unique in the
// table.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

using detail::is_app_settings_key;

// Load and set both start from this object, so the member initializers of AppSettings are the one
// source of defaults.
Result<json::Value> defaults_object() { return json::to_value(AppSettings{}); }

// The record is read from a value assembled in memory, as the reader of an
// in-memory value does: errors carry no position (positions of one row's
// text would mislead next to members of another origin).
Result<AppSettings> read_assembled(const json::Value& object) {
  auto bare = TVL_TRY(json::to_value(object));
  return json::from_value<AppSettings>(bare);
}

}  // namespace

Result<bool> secret_registered(db::Connection& conn, std::string_view key) {
  // ?1 is bound once and compared with both `key` and `account`. A row for the same key under
  // another service does not count.
  auto row = TVL_TRY(conn.query_optional<std::int64_t>(
      "SELECT 1 FROM secrets_ref WHERE key = ?1 AND service = ?2 AND account = ?1", key, kSecretService));
  return row.has_value();
}

Result<AppSettings> Settings::load() const {
  // Held to the end of the function, because secret_registered below runs on the same connection
  // under the same lock.
  auto conn = db_.conn();
  auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>("SELECT key, value FROM settings")));
  auto object = TVL_TRY(defaults_object());
  for (const auto& [key, value] : rows) {
    // The table also holds conversation modes, composer preferences and the onboarding mark. They
    // must be skipped, since the strict AppSettings reader refuses unknown members.
    if (!is_app_settings_key(key)) continue;
    // A row replaces the default and a missing row leaves it: with only a `model` row stored,
    // `base_url` stays kModelGatewayUrl.
    object.set(key, TVL_TRY(json::parse(value)));
  }
  auto settings = TVL_TRY(read_assembled(object));
  TVL_TRY(validate_settings(settings));
  // Only the returned record changes here, but passing that record to save() then writes null into
  // the `api_key_ref` row.
  if (settings.api_key_ref && !TVL_TRY(secret_registered(*conn, *settings.api_key_ref))) settings.api_key_ref.reset();
  return settings;
}

Result<void> Settings::save(const AppSettings& settings) const {
  TVL_TRY(validate_settings(settings));
  auto object = TVL_TRY(json::to_value(settings));
  // All values become text before the lock is taken, so a conversion failure writes nothing and
  // the lock covers only the database work.
  std::vector<std::pair<std::string_view, std::string>> rows;
  for (auto key : kAppSettingsKeys) {
    const auto* member = object.find(key);
    rows.emplace_back(key, TVL_TRY(json::to_text(member ? *member : json::Value())));
  }
  auto conn = db_.conn();
  auto tx = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
  // The first failing statement returns before commit() is reached, so no partial set of settings
  // is committed.
  for (const auto& [key, text] : rows) TVL_TRY(conn->execute(kUpsert, key, text));
  return tx.commit();
}

Result<std::optional<json::Value>> Settings::get(std::string_view key) const {
  TVL_TRY(validate_setting_key(key));
  std::optional<std::string> text;
  {
    // The inner block releases the lock before the text is parsed.
    auto conn = db_.conn();
    text = TVL_TRY(conn->query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key));
  }
  // No row gives an empty optional, whereas a row holding the text null gives an optional that
  // contains a JSON null.
  if (!text) return std::optional<json::Value>{};
  return std::optional<json::Value>(TVL_TRY(json::parse(*text)));
}

Result<void> Settings::set(std::string_view key, const json::Value& value) const {
  TVL_TRY(validate_setting_key(key));
  // The key has passed validation, so one that is not an AppSettings key must be a conversation
  // key; the substr below relies on this.
  if (!is_app_settings_key(key)) {
    if (!value.is_string()) return fail(AppError::invalid("permission_mode 必须为字符串"));
    TVL_TRY(validate_permission_mode(value.as_string()));
    auto text = TVL_TRY(json::to_text(value));
    constexpr std::size_t kPrefix = std::string_view("conversation.").size();
    constexpr std::size_t kSuffix = std::string_view(".permission_mode").size();
    // For "conversation.abc.permission_mode" (32 bytes) this is substr(13, 32 - 13 - 16), which
    // gives "abc". The two lengths must stay equal to those of the prefix and suffix used by
    // validate_setting_key.
    auto id = key.substr(kPrefix, key.size() - kPrefix - kSuffix);
    auto conn = db_.conn();
    // The existence check and the write share one transaction, so the conversation cannot be
    // deleted between them and leave a mode without an owner.
    auto tx = TVL_TRY(conn->begin(db::TransactionMode::Deferred));
    auto exists = TVL_TRY(conn->query_optional<std::int64_t>("SELECT 1 FROM conversations WHERE id = ?1", id));
    if (!exists) return fail(AppError::not_found("会话").keyed("settings.conversation_gone", {}));
    TVL_TRY(conn->execute(kUpsert, key, text));
    return tx.commit();
  }
  // The value is checked on its own, as if every other setting had its
  // default; other rows are neither read nor changed.
  auto object = TVL_TRY(defaults_object());
  object.set(std::string(key), value);
  auto settings = TVL_TRY(read_assembled(object));
  TVL_TRY(validate_settings(settings));
  // The text stored comes from the record that was read, not from the caller's value, so it is in
  // normal form: a profile given with `reasoning_effort` "high" is stored with `reasoning_levels`
  // ["high"].
  auto written = TVL_TRY(json::to_value(settings));
  const auto* member = written.find(key);
  auto text = TVL_TRY(json::to_text(member ? *member : json::Value()));
  auto conn = db_.conn();
  TVL_TRY(conn->execute(kUpsert, key, text));
  return {};
}

Result<OnboardingState> Settings::onboarding_state() const {
  std::tuple<std::optional<std::string>, bool, bool> row;
  {
    auto conn = db_.conn();
    // One statement gives all three answers from the same state of the database. It yields a row
    // even when the tables are empty; a missing completion row arrives as NULL.
    row = TVL_TRY((conn->query_row<std::tuple<std::optional<std::string>, bool, bool>>(
        "SELECT (SELECT value FROM settings WHERE key = 'onboarding_completed'), "
        "EXISTS (SELECT 1 FROM settings WHERE key = 'onboarding_in_progress'), "
        "EXISTS (SELECT 1 FROM games)")));
  }
  const auto& [completed_text, in_progress, any_game] = row;
  bool completed = false;
  // Stored text that is not a JSON boolean is returned as an error rather than taken as "not
  // completed".
  if (completed_text) completed = TVL_TRY(json::from_text<bool>(*completed_text));
  // Completion overrides the in-progress mark, whose row may still exist.
  if (completed) return OnboardingState{true, false, false};
  // With one game and the in-progress row present, the result is first_run false and
  // resume_onboarding true.
  return OnboardingState{false, !any_game, in_progress};
}

Result<void> Settings::start_onboarding() const {
  auto conn = db_.conn();
  // onboarding_state tests only whether this row exists, so its value has no effect there.
  TVL_TRY(conn->execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('onboarding_in_progress', 'true')"));
  return {};
}

Result<ComposerPreferences> Settings::load_composer_preferences() const {
  std::optional<std::string> text;
  {
    auto conn = db_.conn();
    text = TVL_TRY(conn->query_optional<std::string>("SELECT value FROM settings WHERE key = 'composer_preferences'"));
  }
  if (!text) return ComposerPreferences{};
  auto read = json::from_text<ComposerPreferences>(*text);
  // Only a database error reaches the caller; text that cannot be read counts as having no
  // preferences.
  if (!read) return ComposerPreferences{};
  auto prefs = std::move(*read);
  if (prefs.model && !valid_model_id(*prefs.model)) prefs.model.reset();
  // A Result is true on success, so the negation selects the invalid mode. Each bad member is
  // dropped alone and the others are kept.
  if (prefs.permission_mode && !validate_permission_mode(*prefs.permission_mode)) prefs.permission_mode.reset();
  return prefs;
}

Result<void> Settings::save_composer_preferences(const ComposerPreferences& preferences) const {
  // Saving refuses what loading would silently drop. An empty model is refused too; having no
  // model is expressed by an absent member.
  if (preferences.model && !valid_model_id(*preferences.model)) return fail(AppError::invalid("无效的模型名称"));
  if (preferences.permission_mode) TVL_TRY(validate_permission_mode(*preferences.permission_mode));
  auto text = TVL_TRY(json::to_text(preferences));
  auto conn = db_.conn();
  TVL_TRY(conn->execute(kUpsert, "composer_preferences", text));
  return {};
}

Result<SecretText> SecretStore::derive(std::string_view) const {
  return std::unexpected(AppError::other("凭据存储无法派生本机密钥"));
}

Result<std::optional<SecretText>> Settings::read_secret(std::string_view key) const {
  TVL_TRY(validate_secret_key(key));
  bool registered = false;
  {
    // The block ends before the store is called, which releases the Db lock in time.
    auto conn = db_.conn();
    registered = TVL_TRY(secret_registered(*conn, key));
  }
  if (!registered) return std::optional<SecretText>{};
  return secrets_->read(key);
}

Result<void> Settings::write_secret(std::string_view key, std::string_view value) const {
  TVL_TRY(validate_secret_key(key));
  TVL_TRY(secrets_->write(key, value));
  auto conn = db_.conn();
  // ?1 fills both `key` and `account`, the pair that secret_registered looks for. Writing an
  // existing key again refreshes `updated_at`, and repeating a call whose registration failed
  // replaces the stored value and registers it.
  TVL_TRY(conn->execute(
      "INSERT INTO secrets_ref (key, service, account, updated_at) VALUES (?1, ?2, ?1, ?3) "
      "ON CONFLICT(key) DO UPDATE SET service = excluded.service, account = excluded.account, "
      "updated_at = excluded.updated_at",
      key, kSecretService, util::timestamp(*env_)));
  return {};
}

Result<void> set_mod_organization_locale_override(const db::Db& db, std::optional<std::string_view> locale) {
  return app_locale::store_choice(db, locale);
}

}  // namespace tvl::settings
