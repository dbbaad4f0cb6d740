// The records, their readers and writers, and the validation rules.

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <array>
#include <set>

#include "store/settings/settings.h"
#include "store/settings/text_impl.h"

namespace tvl::settings {

// ---- secret text -----------------------------------------------------------------

void wipe(void* data, std::size_t size) {
  // A null pointer or a zero length is a no-op, so callers need no check of their own.
  if (data && size) OPENSSL_cleanse(data, size);
}

// Growing a string to its own capacity never reallocates, so the buffer that is overwritten is the
// one that held the text. The string ends empty and can be used again.
void wipe(std::string& s) {
  // Old bytes can sit past size() (a string that shrank, or the short-string
  // buffer after a move), so the whole capacity is overwritten.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

SecretText::SecretText(std::string_view text) : text_(text) {}

// Copies and then wipes the source instead of using std::move, because a moved-from short string
// may keep its characters in its inline buffer.
SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { wipe(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-assignment would wipe the text before copying it.
  if (this != &other) {
    // The old text is wiped before the assignment, which may free its buffer and would leave the
    // bytes behind in released memory.
    wipe(text_);
    text_ = other.text_;
    wipe(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(text_); }

Result<void> validate_secret_key(std::string_view key) {
  bool ok = !key.empty() && key.size() <= 128;
  for (char c : key) {
    // Explicit ranges keep the test independent of the locale and refuse every non-ASCII byte.
    // Once false, `ok` stays false: "a/b" fails at "/" and the "b" cannot restore it.
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-');
  }
  if (!ok) return fail(AppError::invalid("无效的密钥引用"));
  return {};
}

// ---- reasoning effort and profiles ------------------------------------------------

namespace {
// Must keep the order of the ReasoningEffort enumerators, because to_string uses the enumerator's
// value as the index: High is 4 and entry 4 is "high".
constexpr std::array<std::string_view, 8> kEffortNames = {"none", "minimal", "low", "medium",
                                                          "high", "xhigh",   "max", "ultra"};
}

std::span<const std::string_view> json_variants(ReasoningEffort) { return kEffortNames; }

// The index is not checked, so `effort` must be one of the eight enumerators.
std::string_view to_string(ReasoningEffort effort) { return kEffortNames[static_cast<std::size_t>(effort)]; }

AgentModelSettings StoredAgentModelSettings::live() const {
  AgentModelSettings out;
  out.id = id;
  out.display_name = (display_name && !detail::is_blank(*display_name)) ? *display_name : id;
  // A stored list wins even when it is empty: [] together with the effort "high" gives no levels,
  // while "high" without a list gives {high}.
  if (reasoning_levels) out.reasoning_levels = *reasoning_levels;
  else if (reasoning_effort) out.reasoning_levels = {*reasoning_effort};
  return out;
}

Result<void> json_read(json::Node in, StoredAgentModelSettings& out) {
  json::ObjectReader r(in, "StoredAgentModelSettings");
  // Only `id` is required. `context_budget` is accepted by name and its value dropped, so a stored
  // profile that carries it stays readable.
  r.optional("display_name", out.display_name)
      .required("id", out.id)
      .ignored("context_budget")
      .optional("reasoning_levels", out.reasoning_levels)
      .optional("reasoning_effort", out.reasoning_effort);
  return r.finish();
}

Result<void> json_read(json::Node in, AgentModelSettings& out) {
  StoredAgentModelSettings stored;
  TVL_TRY(json_read(in, stored));
  // Reached only when the stored form was read, so a failed read leaves `out` as it was.
  out = stored.live();
  return {};
}

void json_write(json::Writer& w, const AgentModelSettings& value) {
  // Only the live form is written: a profile read with a single `reasoning_effort` goes back as a
  // `reasoning_levels` list of one.
  w.begin_object()
      .field("display_name", value.display_name)
      .field("id", value.id)
      .field("reasoning_levels", value.reasoning_levels)
      .end_object();
}

// ---- application settings -------------------------------------------------------

Result<void> json_read(json::Node in, AppSettings& out) {
  json::ObjectReader r(in, "AppSettings");
  r.optional("base_url", out.base_url)
      .optional("model", out.model)
      .optional("models", out.models)
      .optional("permission_mode", out.permission_mode)
      .optional("api_key_ref", out.api_key_ref)
      .optional("onboarding_completed", out.onboarding_completed);
  return r.finish();
}

void json_write(json::Writer& w, const AppSettings& value) {
  // The member names must match kAppSettingsKeys, because Settings::save and Settings::set look up
  // each value to store by its key in this object.
  w.begin_object()
      .field("base_url", value.base_url)
      .field("model", value.model)
      .field("models", value.models)
      .field("permission_mode", value.permission_mode)
      .field("api_key_ref", value.api_key_ref)
      .field("onboarding_completed", value.onboarding_completed)
      .end_object();
}

Result<url::Url> parse_model_base_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  // Keyed: the stored text names the setting's field, the window says what to enter.
  if (!parsed) return fail(AppError::invalid("无效的模型 base_url").keyed("settings.invalid_model_url", {}));
  const auto& u = *parsed;
  bool ok = (u.scheme() == "http" || u.scheme() == "https") && u.has_host() && !u.host().empty() &&
            u.username().empty() && u.password().empty() && !u.query().has_value() && !u.fragment().has_value();
  if (!ok) {
    return fail(AppError::invalid("base_url 仅支持无认证信息的 HTTP(S) 地址").keyed("settings.model_url_plain", {}));
  }
  // `u` refers to the object moved from here, so it must not be used after this line.
  return std::move(*parsed);
}

bool valid_model_id(std::string_view text) {
  // The limit counts bytes, not characters: 85 three-byte characters (255 bytes) fit, 86 (258
  // bytes) do not. Profile display names and the composer's model go through the same rule.
  return !text.empty() && text.size() <= 256 && detail::free_of_controls(text) &&
         !detail::has_outer_white_space(text);
}

Result<void> validate_permission_mode(std::string_view mode) {
  for (auto m : kPermissionModes)
    if (m == mode) return {};
  return fail(AppError::invalid("无效的 permission_mode").keyed("settings.invalid_permission_mode", {}));
}

namespace {

constexpr std::string_view kConversationPrefix = "conversation.";
constexpr std::string_view kConversationSuffix = ".permission_mode";

// The conversation id of a conversation key, or none.
std::optional<std::string_view> conversation_of(std::string_view key) {
  if (!key.starts_with(kConversationPrefix) || !key.ends_with(kConversationSuffix)) return std::nullopt;
  // Prefix and suffix may share a dot. "conversation.permission_mode" has 28 bytes and passes both
  // tests above, but 13 + 16 is 29; without this line the unsigned subtraction below would wrap
  // and "permission_mode" would be taken as the id.
  if (key.size() < kConversationPrefix.size() + kConversationSuffix.size()) return std::nullopt;
  auto id = key.substr(kConversationPrefix.size(),
                       key.size() - kConversationPrefix.size() - kConversationSuffix.size());
  // "conversation..permission_mode" is exactly 29 bytes long and ends here with an empty id.
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return id;
}

using detail::is_app_settings_key;

}  // namespace

std::string conversation_permission_key(std::string_view conversation_id) {
  // The id is not checked here; Settings::get and Settings::set check the finished key through
  // validate_setting_key.
  return fmt::format("{}{}{}", kConversationPrefix, conversation_id, kConversationSuffix);
}

Result<void> validate_setting_key(std::string_view key) {
  // Other rows of the settings table, such as "composer_preferences" and "onboarding_in_progress",
  // are not accepted here; they are reached through their own Settings methods.
  if (is_app_settings_key(key) || conversation_of(key)) return {};
  return fail(AppError::invalid("不支持的设置键"));
}

Result<void> validate_settings(const AppSettings& s) {
  // The parsed URL is discarded: this only checks, and the text is kept as it was given.
  TVL_TRY(parse_model_base_url(s.base_url));
  // valid_model_id is not used because an empty model, which is the default, must pass.
  if (s.model.size() > 256 || !detail::free_of_controls(s.model)) return fail(AppError::invalid("无效的模型名称"));
  std::set<std::string_view> ids;
  for (const auto& m : s.models) {
    // insert() reports a duplicate by returning false in `second`. The set holds views into the
    // strings of `s`, which stay unchanged during the check.
    if (!valid_model_id(m.display_name) || !valid_model_id(m.id) || !ids.insert(m.id).second)
      return fail(AppError::invalid("模型列表含有重复 ID 或无效配置"));
  }
  // A second pass, so that a bad id in a later profile is reported before a repeated level in an
  // earlier one.
  for (const auto& m : s.models) {
    // A fresh set for each profile: two profiles may both offer High, one profile may not list it
    // twice.
    std::set<ReasoningEffort> levels;
    for (auto level : m.reasoning_levels) {
      if (!levels.insert(level).second) return fail(AppError::invalid("模型配置含有重复的思考等级"));
    }
  }
  TVL_TRY(validate_permission_mode(s.permission_mode));
  // Checks only the form of the reference; whether it is registered is decided in Settings::load.
  if (s.api_key_ref) TVL_TRY(validate_secret_key(*s.api_key_ref));
  return {};
}

// ---- composer ---------------------------------------------------------------------

Result<void> json_read(json::Node in, ComposerPreferences& out) {
  json::ObjectReader r(in, "ComposerPreferences");
  r.optional("model", out.model)
      .optional("reasoning_effort", out.reasoning_effort)
      .optional("permission_mode", out.permission_mode);
  return r.finish();
}

void json_write(json::Writer& w, const ComposerPreferences& value) {
  w.begin_object()
      .field("model", value.model)
      .field("reasoning_effort", value.reasoning_effort)
      .field("permission_mode", value.permission_mode)
      .end_object();
}

}  // namespace tvl::settings
