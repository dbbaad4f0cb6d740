#pragma once
// A secret store held in memory, for tests whose settings must not reach the
// desktop keyring.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "store/settings/settings.h"

namespace tvl::test {

class MemorySecretStore : public settings::SecretStore {
 public:
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override {
    std::lock_guard lock(mu_);
    if (fail) return std::unexpected(AppError::other("store broken"));
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<settings::SecretText>();
    return std::optional<settings::SecretText>(settings::SecretText(it->second));
  }
  Result<void> write(std::string_view key, std::string_view value) const override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  // HMAC-SHA256 of the label under this store's own random key: stable for
  // the store's life, different for every other store.
  Result<settings::SecretText> derive(std::string_view label) const override {
    std::lock_guard lock(mu_);
    if (fail) return std::unexpected(AppError::other("store broken"));
    unsigned char out[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(label.data()), label.size(), out,
         &length);
    return settings::SecretText(std::string_view(reinterpret_cast<const char*>(out), length));
  }
  // Every read (and derivation) fails while set.
  bool fail = false;

 private:
  static const unsigned char* random_key(unsigned char* key) {
    RAND_bytes(key, 32);
    return key;
  }
  unsigned char key_[32] = {};
  const unsigned char* seeded_ = random_key(key_);
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

}  // namespace tvl::test
