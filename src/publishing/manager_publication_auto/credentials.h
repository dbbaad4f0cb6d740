#pragma once
// tvl::manager_publication::automatic credentials — what ties a prepared
// publication to the API key it was prepared with, without the key itself
// ever entering a preview, a record or a log line.
//
// The binding is an HMAC-SHA256 under a secret of this installation, which
// the credential store derives from its own key (settings::SecretStore::
// derive, never stored as an entry). A plain hash of the key would let
// anyone who reads the unencrypted database, or the preview shown to the
// model service, test guesses of the key; the keyed form tells nothing
// without the store's key. Bindings are compared in constant time.
//
// Keys are held in settings::SecretText, wiped when released.
//
// Threads: any. `configured_key` and `check` read the credential store
// (one database statement and one store read; no lock held here).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication::automatic {

inline constexpr std::string_view kApiKeySecret = "mcp.brennix_http.api_key";
// The longest key taken from the store.
inline constexpr std::size_t kMaxKeyBytes = 8192;

// The configured maker-site key: none when no key is stored, or when it is
// empty, over kMaxKeyBytes or holds a control character (U+0000..U+001F,
// U+007F..U+009F; such a key is wiped and ignored). A failed read is Other
// "无法读取 Brennix凭据", the store's own text dropped.
Result<std::optional<settings::SecretText>> configured_key(const settings::Settings& settings);

class CredentialBinding {
 public:
  // The fixed message start of every binding: names the scheme and its
  // version 1.
  static constexpr std::string_view kDomainTag = "tvl.manager-publication.credential-binding.1";
  static_assert(kDomainTag.size() == 44);
  // What the credential store derives the installation secret for.
  static constexpr std::string_view kSecretLabel = "manager-publication.credential-binding";

  // The installation's binding secret, through the settings' store.
  static Result<settings::SecretText> installation_secret(const settings::Settings& settings);
  // 64 lower-case hexadecimal digits: HMAC-SHA256 under `secret` of
  // kDomainTag, one zero byte and the key as stored.
  static std::string from_key(const settings::SecretText& secret, std::string_view key);
  // The binding of `key` under the installation secret of `settings`.
  static Result<std::string> from_key(const settings::Settings& settings, std::string_view key);
  // The key now configured, when its binding equals `binding` (compared in
  // constant time); no key or another binding: Conflict
  // "Brennix发布凭据已更改，请重新预览". configured_key's error passes through.
  // The caller opens a connection with the key or lets it go at once.
  static Result<settings::SecretText> check(std::string_view binding, const settings::Settings& settings);
  // The binding a preview recorded (its snapshot's), not yet proven; a
  // preview without snapshot: Conflict "请使用最新流程重新预览此插件发布".
  template <typename Preview>
  static Result<std::string> for_preview(const Preview& preview) {
    if (!preview.snapshot) return std::unexpected(outdated_preview());
    return preview.snapshot->credential_binding;
  }
  static AppError outdated_preview();
};

// Whether two texts are equal, in time that depends only on their lengths.
bool same_secret_text(std::string_view a, std::string_view b);

// A read-only store holding one key, the one a connection is opened with:
// `read` gives a copy of it for kApiKeySecret and none for any other name;
// `write` is Denied "发布连接使用只读凭据". The key is shared by reference
// count with whoever built the store.
class PinnedKey final : public settings::SecretStore {
 public:
  explicit PinnedKey(std::shared_ptr<const settings::SecretText> key) : key_(std::move(key)) {}
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override;
  Result<void> write(std::string_view key, std::string_view value) const override;

 private:
  std::shared_ptr<const settings::SecretText> key_;
};

// Whether a non-empty `key` occurs inside any string or object member name
// at any depth (a substring search); numbers, booleans and null never
// match.
bool contains_key(const json::Value& value, std::string_view key);

}  // namespace tvl::manager_publication::automatic
