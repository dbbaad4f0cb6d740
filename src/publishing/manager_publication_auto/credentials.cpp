#include "publishing/manager_publication_auto/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <array>

#include "base/utf8/utf8.h"

namespace tvl::manager_publication::automatic {
namespace {

AppError changed() {
  return AppError::conflict("Brennix发布凭据已更改，请重新预览").keyed("publication.credentials_changed", {});
}

bool usable(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  for (std::size_t i = 0; i < key.size();) {
    const auto d = utf8::decode(key, i);
    const char32_t cp = d.cp;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += d.length;
  }
  return true;
}

bool found(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

Result<std::optional<settings::SecretText>> configured_key(const settings::Settings& settings) {
  auto read = settings.read_secret(kApiKeySecret);
  if (!read)
    return std::unexpected(AppError::other("无法读取 Brennix凭据").keyed("publication.credentials_unreadable", {}));
  if (!*read || !usable((*read)->view())) return std::optional<settings::SecretText>{};
  return std::move(*read);
}

Result<settings::SecretText> CredentialBinding::installation_secret(const settings::Settings& settings) {
  return settings.derive_secret(kSecretLabel);
}

std::string CredentialBinding::from_key(const settings::SecretText& secret, std::string_view key) {
  // The message holds the key: built in a buffer that is wiped after use.
  std::string message;
  message.reserve(kDomainTag.size() + 1 + key.size());
  message.append(kDomainTag);
  message.push_back('\0');
  message.append(key);
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  const auto secret_bytes = secret.view();
  HMAC(EVP_sha256(), secret_bytes.data(), static_cast<int>(secret_bytes.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  settings::wipe(message);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : mac) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

Result<std::string> CredentialBinding::from_key(const settings::Settings& settings, std::string_view key) {
  const auto secret = TVL_TRY(installation_secret(settings));
  return from_key(secret, key);
}

Result<settings::SecretText> CredentialBinding::check(std::string_view binding, const settings::Settings& settings) {
  auto key = TVL_TRY(configured_key(settings));
  if (!key) return std::unexpected(changed());
  const auto bound = TVL_TRY(from_key(settings, key->view()));
  if (!same_secret_text(bound, binding)) return std::unexpected(changed());
  return std::move(*key);
}

AppError CredentialBinding::outdated_preview() {
  return AppError::conflict("请使用最新流程重新预览此插件发布").keyed("publication.preview_outdated", {});
}

bool same_secret_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::optional<settings::SecretText>> PinnedKey::read(std::string_view key) const {
  if (key != kApiKeySecret) return std::optional<settings::SecretText>{};
  return std::optional<settings::SecretText>(key_->copy());
}

Result<void> PinnedKey::write(std::string_view, std::string_view) const {
  // fault: a publication never writes a secret
  return std::unexpected(AppError::denied("发布连接使用只读凭据"));
}

bool contains_key(const json::Value& value, std::string_view key) {
  if (key.empty()) return false;
  switch (value.type()) {
    case json::Type::String:
      return found(value.as_string(), key);
    case json::Type::Array:
      for (const auto& item : value.items()) {
        if (contains_key(item, key)) return true;
      }
      return false;
    case json::Type::Object:
      for (const auto& m : value.members()) {
        if (found(m.key, key) || contains_key(m.value, key)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace tvl::manager_publication::automatic
