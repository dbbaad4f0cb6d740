#pragma once
// A secret store held in memory, for tests whose settings must not reach the
// desktop keyring.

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
  // Every read fails while set.
  bool fail = false;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> values_;
};

}  // namespace tvl::test
