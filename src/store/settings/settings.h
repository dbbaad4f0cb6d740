#pragma once
// tvl::settings — the application's preferences and its way to secrets.
//
// Owns:
//  * `Settings`, the handle over the `settings` table of manager.db (one row
//    per key, each value a compact JSON text) and over the secret store;
//  * `AppSettings` (model connection, model profiles, default permission
//    mode, API-key reference, onboarding flag) with its strict JSON reader,
//    its defaults and `validate_settings`;
//  * the setting-key rules (`validate_setting_key`), the permission-mode and
//    model-id rules, `parse_model_base_url`;
//  * `ReasoningEffort` and the model profiles (stored form read, live form
//    used and written);
//  * the onboarding flags and the chat composer's preferences;
//  * the `SecretStore` interface, the secret reference-key rule, the
//    `secrets_ref` registration and `SecretText`, a string wiped from memory
//    when released.
//
// Secret texts never enter the settings table, a log line or an error text.
// Registration times are the wall clock of the Env the handle was given.
//
// Thread safety and locks: `Settings` is a cheap handle (copies share the
// database and the store) usable from any thread. Each operation takes the
// Db lock once, for one statement or one short transaction, and never holds
// it while the secret store runs: read_secret asks the database first and
// the store afterwards, write_secret calls the store first and the database
// afterwards. SecretStore implementations serialize themselves and must not
// be called with the Db lock held.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "base/json/json.h"
#include "base/url/url.h"

namespace tvl::env {
class Env;
}

#ifndef TVL_MODEL_GATEWAY_URL
#define TVL_MODEL_GATEWAY_URL "https://gateway.tolvane.invalid/v1"
#endif

namespace tvl::settings {

// The application's own model gateway, the default `base_url`. A build-time
// setting (define TVL_MODEL_GATEWAY_URL to change it).
inline constexpr std::string_view kModelGatewayUrl = TVL_MODEL_GATEWAY_URL;

// ---- secrets -----------------------------------------------------------------

// A secret value. The bytes are wiped when the object is destroyed, assigned
// over or moved from. Not copyable by accident: copy() makes the intent
// visible.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  SecretText copy() const { return SecretText(text_); }
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

// Overwrites the bytes of a buffer in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
// Wipes the whole capacity of a string and empties it.
void wipe(std::string& s);

// A store of secrets by reference key. Implementations are shared between
// threads and serialize their own work. Operations in this order.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret under `key`, or none when the store holds nothing for it.
  virtual Result<std::optional<SecretText>> read(std::string_view key) const = 0;
  // Stores or replaces the secret under `key`.
  virtual Result<void> write(std::string_view key, std::string_view value) const = 0;
  // A 32-byte secret of this installation for `label`, derived from the
  // store's own key and never stored as an entry: the same label gives the
  // same bytes for as long as the store keeps its key, another store's key
  // gives others. A store without a key of its own refuses (Other
  // "凭据存储无法派生本机密钥"), which is what the default does.
  virtual Result<SecretText> derive(std::string_view label) const;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_", "-"; else Invalid
// "无效的密钥引用".
Result<void> validate_secret_key(std::string_view key);

// The `service` of every registration row written here.
inline constexpr std::string_view kSecretService = "credentials:aes-256-gcm:v1";

// ---- reasoning effort and model profiles --------------------------------------

// Ordered: none < minimal < ... < ultra.
enum class ReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, XHigh, Max, Ultra };
std::span<const std::string_view> json_variants(ReasoningEffort);
std::string_view to_string(ReasoningEffort effort);

// The live model profile, written with members in this order.
struct AgentModelSettings {
  std::string display_name;
  std::string id;
  std::vector<ReasoningEffort> reasoning_levels;
  bool operator==(const AgentModelSettings&) const = default;
};
// Reads the stored form ({display_name?, id, context_budget?,
// reasoning_levels?, reasoning_effort?}) and turns it into the live form: a
// blank or missing display name becomes the id; the levels are the stored
// list, else the one stored effort, else none; context_budget is dropped.
Result<void> json_read(json::Node in, AgentModelSettings& out);
void json_write(json::Writer& w, const AgentModelSettings& value);

// The stored form of a profile, as read.
struct StoredAgentModelSettings {
  std::optional<std::string> display_name;
  std::string id;
  std::optional<std::vector<ReasoningEffort>> reasoning_levels;
  std::optional<ReasoningEffort> reasoning_effort;
  AgentModelSettings live() const;
};
Result<void> json_read(json::Node in, StoredAgentModelSettings& out);

// ---- application settings -------------------------------------------------------

inline constexpr std::string_view kPermissionModes[] = {"request_approval", "auto_approve", "full_trust"};

struct AppSettings {
  std::string base_url{kModelGatewayUrl};
  std::string model;
  std::vector<AgentModelSettings> models;
  std::string permission_mode{"request_approval"};
  std::optional<std::string> api_key_ref;
  bool onboarding_completed = false;
  bool operator==(const AppSettings&) const = default;
};
// Every member optional (default when missing); unknown and repeated members
// refused; null refused except for api_key_ref.
Result<void> json_read(json::Node in, AppSettings& out);
// All six members in order; api_key_ref as null when absent.
void json_write(json::Writer& w, const AppSettings& value);

// The six keys of AppSettings, in member order.
inline constexpr std::string_view kAppSettingsKeys[] = {"base_url",        "model",       "models",
                                                        "permission_mode", "api_key_ref", "onboarding_completed"};

// In order, first failure returned, all Invalid: base_url, model (at most
// 256 bytes, no control character: "无效的模型名称"), the profiles (ids and
// display names valid and ids unique: "模型列表含有重复 ID 或无效配置"; then no
// level twice in a profile: "模型配置含有重复的思考等级"), permission_mode,
// api_key_ref.
Result<void> validate_settings(const AppSettings& settings);

// An absolute http(s) URL with a host and without user name, password, query
// or fragment. Invalid "无效的模型 base_url" when it does not parse, "base_url
// 仅支持无认证信息的 HTTP(S) 地址" otherwise, keyed "settings.invalid_model_url"
// and "settings.model_url_plain" for the window.
Result<url::Url> parse_model_base_url(std::string_view text);

// 1 to 256 bytes of UTF-8, no leading or trailing Unicode white space, no
// code point below U+0020 or in U+007F..U+009F.
bool valid_model_id(std::string_view text);

// The six AppSettings keys, or "conversation." + id (1 to 128 ASCII letters,
// digits, "-", "_") + ".permission_mode". Else Invalid "不支持的设置键".
Result<void> validate_setting_key(std::string_view key);

// "request_approval", "auto_approve" or "full_trust"; else Invalid "无效的
// permission_mode".
Result<void> validate_permission_mode(std::string_view mode);

// The conversation key of a conversation's own permission mode.
std::string conversation_permission_key(std::string_view conversation_id);

// ---- onboarding and composer ------------------------------------------------------

struct OnboardingState {
  bool completed = false;
  bool first_run = false;
  bool resume_onboarding = false;
  bool operator==(const OnboardingState&) const = default;
};

struct ComposerPreferences {
  std::optional<std::string> model;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::string> permission_mode;
  bool operator==(const ComposerPreferences&) const = default;
};
// Members optional, null is absent, unknown or repeated members refused.
Result<void> json_read(json::Node in, ComposerPreferences& out);
// All three members, absent as null.
void json_write(json::Writer& w, const ComposerPreferences& value);

// ---- the handle -----------------------------------------------------------------

class Settings {
 public:
  // `env` must outlive the handle and its copies.
  Settings(db::Db db, std::shared_ptr<const SecretStore> secrets, const env::Env& env)
      : db_(std::move(db)), secrets_(std::move(secrets)), env_(&env) {}

  const db::Db& db() const { return db_; }
  // A copy over the same database and environment that asks `secrets`
  // instead of this handle's store.
  Settings with_secrets(std::shared_ptr<const SecretStore> secrets) const { return Settings(db_, std::move(secrets), *env_); }

  // The stored AppSettings over the defaults. A stored value that is not
  // JSON or has the wrong type fails (Json); so does a record that breaks
  // validate_settings (Invalid). An api_key_ref that is not registered is
  // reported absent (the row stays). Never writes.
  Result<AppSettings> load() const;
  // Validates, then writes the six rows in one transaction.
  Result<void> save(const AppSettings& settings) const;
  // The parsed value of an accepted key's row, or none.
  Result<std::optional<json::Value>> get(std::string_view key) const;
  // Writes one accepted key. A conversation key needs a JSON string holding
  // a permission mode (Invalid "permission_mode 必须为字符串" otherwise) and
  // an existing conversation (NotFound "会话"). An AppSettings key is checked
  // as if every other setting had its default.
  Result<void> set(std::string_view key, const json::Value& value) const;

  Result<OnboardingState> onboarding_state() const;
  // Records that onboarding was started (once; an existing row stays).
  Result<void> start_onboarding() const;
  // Never fails on bad stored content: unreadable JSON gives every member
  // absent; an invalid model or permission mode becomes absent.
  Result<ComposerPreferences> load_composer_preferences() const;
  Result<void> save_composer_preferences(const ComposerPreferences& preferences) const;

  // None when the key is not registered (the store is not asked), else what
  // the store answers.
  Result<std::optional<SecretText>> read_secret(std::string_view key) const;
  // Store first, then the registration. A store failure registers nothing;
  // a registration failure leaves the value in the store unregistered.
  Result<void> write_secret(std::string_view key, std::string_view value) const;
  // The secret store's derivation for `label` (SecretStore::derive); the
  // database is not asked.
  Result<SecretText> derive_secret(std::string_view label) const { return secrets_->derive(label); }

 private:
  db::Db db_;
  std::shared_ptr<const SecretStore> secrets_;
  const env::Env* env_;
};

// Stores the locale as the interface language (app_locale::store_choice).
Result<void> set_mod_organization_locale_override(const db::Db& db, std::optional<std::string_view> locale);

// Whether `key` has a registration row of this store (service tag and
// account = key). The caller holds the lock.
Result<bool> secret_registered(db::Connection& conn, std::string_view key);

}  // namespace tvl::settings
