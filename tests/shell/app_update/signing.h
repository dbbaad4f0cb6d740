#pragma once
// Minisign keys and signatures made in the test with a fresh Ed25519 key.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tvl::test {

std::string base64(std::string_view bytes);

class MinisignKey {
 public:
  // A fresh key; `key_id` fixed so tests can make a second key with the same id.
  explicit MinisignKey(std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8});
  ~MinisignKey();
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // The two-line public-key file, and its Base64 (the configured form).
  std::string public_key_file() const;
  std::string configured_pubkey() const { return base64(public_key_file()); }

  struct Options {
    bool prehashed = true;
    // Overwrites the algorithm tag of the signature record when set.
    std::string algorithm;
  };
  // The signature file text for `data` with this trusted comment.
  std::string sign_file(std::string_view data, std::string_view trusted_comment, Options options) const;
  std::string sign_file(std::string_view data, std::string_view trusted_comment) const {
    return sign_file(data, trusted_comment, Options{});
  }
  // What a release manifest carries: Base64 of the signature file.
  std::string manifest_signature(std::string_view data, std::string_view version) const;

  // Raw Ed25519 signature of `message`.
  std::string ed25519(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::test
