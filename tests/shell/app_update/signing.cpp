/*
 * Makes real minisign-format keys and signatures with OpenSSL, so tests can sign whatever they
 * serve. The constructor generates the key pair; the key file and the signatures are then built
 * from the same parts: a two-character tag, the 8-byte key id and the raw key or signature, joined
 * and put in Base64. A failure while generating, hashing or signing aborts the process, so a test
 * never goes on with a half-made key.
 */
#include "signing.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tvl::test {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which the resize drops
  // again. A 42-byte public key record takes 4 * 14 = 56 characters plus that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct MinisignKey::Impl {
  EVP_PKEY* pkey = nullptr;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

MinisignKey::MinisignKey(std::array<std::uint8_t, 8> key_id) : impl_(std::make_unique<Impl>()) {
  impl_->key_id = key_id;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->pkey) != 1) std::abort();
  EVP_PKEY_CTX_free(ctx);
  std::size_t len = impl_->public_key.size();
  if (EVP_PKEY_get_raw_public_key(impl_->pkey, impl_->public_key.data(), &len) != 1 || len != 32) std::abort();
}

MinisignKey::~MinisignKey() { EVP_PKEY_free(impl_->pkey); }

std::string MinisignKey::public_key_file() const {
  std::string record = "Ed";
  record.append(reinterpret_cast<const char*>(impl_->key_id.data()), 8);
  record.append(reinterpret_cast<const char*>(impl_->public_key.data()), 32);
  return "untrusted comment: minisign public key 0807060504030201\n" + base64(record) + "\n";
}

std::string MinisignKey::ed25519(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so OpenSSL wants a null digest and the whole message in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    std::abort();
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string MinisignKey::sign_file(std::string_view data, std::string_view trusted_comment, Options options) const {
  std::string signed_part(data);
  if (options.prehashed) {
    unsigned char hash[64];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), hash, &len, EVP_blake2b512(), nullptr) != 1) std::abort();
    signed_part.assign(reinterpret_cast<const char*>(hash), len);
  }
  const std::string sig = ed25519(signed_part);
  std::string record = options.algorithm.empty() ? (options.prehashed ? "ED" : "Ed") : options.algorithm;
  record.append(reinterpret_cast<const char*>(impl_->key_id.data()), 8);
  record += sig;
  // The second signature covers the first one followed by the trusted comment, so neither can be
  // exchanged alone.
  const std::string global = ed25519(sig + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" + base64(record) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string MinisignKey::manifest_signature(std::string_view data, std::string_view version) const {
  // The signature file has several lines; encoding it once more makes it fit a JSON string.
  return base64(sign_file(data, "timestamp:1760000000\tfile:Tolvane_" + std::string(version) + "_amd64.deb"));
}

}  // namespace tvl::test
