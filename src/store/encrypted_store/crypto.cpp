// AES-256-GCM envelopes through OpenSSL's EVP interface.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "store/encrypted_store/crypto_impl.h"
#include "store/encrypted_store/encrypted_store.h"

namespace tvl::encrypted_store {

namespace {

// Seals a named credential into a JSON envelope and opens it again, with AES-256-GCM binding the
// text to its name. encrypt draws a fresh nonce, authenticates the name, encrypts, appends the tag
// and writes the binary parts as hex. decrypt runs that path backwards: it checks fields and
// lengths before decoding, and hands out text only after the tag and the UTF-8 check pass. Both
// sides must agree on the constants, the associated data and the ciphertext-then-tag layout, or
// stored envelopes stop opening. The functions share no mutable state; the key is passed in by the
// caller.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kAlgorithm = "AES-256-GCM";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A byte buffer wiped when released.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  explicit Buffer(std::size_t n = 0) : bytes(n) {}
  // With copying deleted and no move declared, the bytes have one owner, so the destructor's wipe
  // leaves no second Buffer holding them.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Used by both encrypt and decrypt: the name "api" gives "tvl-credentials-v1:api". Changing a
// single byte of this makes existing envelopes fail their tag check.
std::string aad_for(std::string_view name) { return std::string(kAadPrefix) + std::string(name); }

struct EnvelopeFields {
  std::uint8_t version = 0;
  std::string algorithm;
  std::string nonce;
  std::string ciphertext;
};

// Reads the fields without judging their values; decrypt checks version, algorithm and lengths
// afterwards.
Result<void> read_envelope(json::Node in, EnvelopeFields& out) {
  json::ObjectReader r(in, "Envelope");
  r.required("version", out.version)
      .required("algorithm", out.algorithm)
      .required("nonce", out.nonce)
      .required("ciphertext", out.ciphertext);
  return r.finish();
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory about to die.
// Each copy of a Key wipes its own array.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

AppError failure(std::string text) { return AppError::other(std::move(text)); }

std::string detail::to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// On false, `out` may already hold the bytes decoded before the bad digit, so callers must discard
// it.
bool detail::from_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

bool detail::valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length; 0 marks a stray continuation byte or a lead of 0xF8
    // and above.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and catches overlong forms: C0 80 decodes to 0, below the two-byte
    // minimum of 0x80.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<void> detail::random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail(failure("无法取得系统安全随机数"));
  return {};
}

Result<json::Value> encrypt(const Key& key, std::string_view name, std::string_view plaintext) {
  TVL_TRY(settings::validate_secret_key(name));
  if (plaintext.size() > kMaxPlaintextBytes) return fail(failure("凭据超过 16 KiB 上限"));
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // GCM loses its protection if a nonce repeats under one key, so every envelope gets a new random
  // one, even for the same name.
  TVL_TRY(detail::random_bytes(nonce));

  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: cipher first, then nonce length, and only then key and nonce, which are
  // read according to that length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
    return fail(failure("加密密钥格式无效"));

  const std::string aad = aad_for(name);
  // Ciphertext first, tag last: 5 bytes of plaintext make 21 bytes here and 42 hex digits in the
  // envelope.
  Buffer out(plaintext.size() + kTagBytes);
  int len = 0;
  int total = 0;
  static const std::uint8_t kNothing[1] = {0};
  // An empty view may carry a null pointer, which EVP can treat as something other than zero bytes
  // of data.
  const auto* in = plaintext.empty() ? kNothing : reinterpret_cast<const std::uint8_t*>(plaintext.data());
  // A null output pointer marks the input as associated data, which must go in before any
  // plaintext.
  bool ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.bytes.data(), &len, in, static_cast<int>(plaintext.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.bytes.data() + total, &len) == 1;
  total += len;
  ok = ok && static_cast<std::size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           out.bytes.data() + total) == 1;
  if (!ok) return fail(failure("凭据加密失败"));

  return json::Value::object({
      {"version", json::Value(1)},
      {"algorithm", json::Value(kAlgorithm)},
      {"nonce", json::Value(detail::to_hex(nonce))},
      {"ciphertext", json::Value(detail::to_hex(out.bytes))},
  });
}

Result<settings::SecretText> decrypt(const Key& key, std::string_view name, const json::Value& envelope) {
  TVL_TRY(settings::validate_secret_key(name));
  EnvelopeFields f;
  if (!read_envelope(json::Node(envelope), f)) return fail(failure("凭据密文格式无效，未覆盖原文件"));
  // The upper bound is checked before anything is allocated from the stored length. The lower
  // bound of 32 digits keeps the subtraction of kTagBytes below from wrapping around.
  if (f.version != 1 || f.algorithm != kAlgorithm || f.nonce.size() != kNonceBytes * 2 ||
      f.ciphertext.size() < kTagBytes * 2 || f.ciphertext.size() > (kMaxPlaintextBytes + kTagBytes) * 2)
    return fail(failure("凭据密文版本或长度无效"));
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!detail::from_hex(f.nonce, nonce)) return fail(failure("凭据 nonce 格式无效"));
  if (f.ciphertext.size() % 2 != 0) return fail(failure("凭据密文格式无效"));
  Buffer sealed(f.ciphertext.size() / 2);
  if (!detail::from_hex(f.ciphertext, sealed.bytes)) return fail(failure("凭据密文格式无效"));

  const std::size_t body = sealed.bytes.size() - kTagBytes;
  const std::string aad = aad_for(name);
  Buffer plain(body + 1);  // never empty, so the output pointer is valid
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
    return fail(failure("加密密钥格式无效"));
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &len, sealed.bytes.data(), static_cast<int>(body)) == 1;
  total = len;
  // The tag must be set before EVP_DecryptFinal_ex, which does the comparison. Until that returns
  // 1, the bytes in `plain` are unauthenticated and must not be used.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                 sealed.bytes.data() + body) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + total, &len) == 1;
  total += len;
  if (!ok || static_cast<std::size_t>(total) != body)
    return fail(failure("凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件"));
  // The length is `body`, not the buffer's size, which leaves out the spare byte.
  std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), body);
  if (!detail::valid_utf8(text)) return fail(failure("凭据解密内容不是 UTF-8"));
  return settings::SecretText(text);
}

}  // namespace tvl::encrypted_store
