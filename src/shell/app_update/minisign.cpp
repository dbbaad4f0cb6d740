/*
 * Parses minisign public keys and signatures and decides whether a package is signed by the given
 * key. verify parses the signature text, compares key ids, checks the signature over the package,
 * then the global signature over the first signature and the trusted comment. Only after that is
 * the comment searched for the required version, since before then its text is unproven. The
 * parsers share a strict Base64 decoder and a line splitter that returns views into its input.
 */
#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstring>

#include "shell/app_update/facility_impl.h"

namespace tvl::app_update::facility {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

AppError bad_key(std::string_view why) {
  return AppError::invalid(fmt::format("invalid minisign public key: {}", why))
      .keyed("update.public_key_invalid", {{"detail", std::string(why)}});
}
AppError bad_sig(std::string_view why) {
  return AppError::invalid(fmt::format("invalid minisign signature: {}", why))
      .keyed("update.signature_invalid", {{"detail", std::string(why)}});
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits at "\n"; a "\r" before it and one final empty line are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// sig must point at 64 bytes. No digest is named because Ed25519 does its own hashing, which is
// also why the message is passed in one call. Any OpenSSL failure counts as a bad signature.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// A failure here has its own error key, so a digest that could not be computed is not reported as
// a wrong signature.
Result<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return fail(AppError::other("BLAKE2b-512 is not available").keyed("update.signature_not_checked", {}));
  return out;
}

bool is_boundary(char c) { return c == '_' || c == '-'; }

// Finds the version as a whole part of a file name. For 1.2.0, "app_1.2.0_amd64.deb" and
// "app-v1.2.0.deb" match, but "app-11.2.0.deb" does not, as a digit stands in front.
bool name_states(std::string_view name, std::string_view version) {
  for (std::size_t p = name.find(version); p != std::string_view::npos; p = name.find(version, p + 1)) {
    bool before = p == 0 || is_boundary(name[p - 1]);
    // When this runs, p is at least 1, and the p == 1 test keeps name[p - 2] from reading before
    // the start.
    if (!before && (name[p - 1] == 'v' || name[p - 1] == 'V')) before = p == 1 || is_boundary(name[p - 2]);
    const std::size_t end = p + version.size();
    const bool after = end == name.size() || name[end] == '_' ||
                       (name[end] == '.' && end + 1 < name.size() && !is_ascii_digit(name[end + 1]));
    if (before && after) return true;
  }
  return false;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(AppError::invalid("invalid Base64: length is not a multiple of 4").keyed("update.base64_invalid", {}));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is accepted only in the last two places of the final group. Elsewhere "=" has no
      // value and is refused, as is any other character after it.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = b64_value(c)) < 0)
        return fail(AppError::invalid("invalid Base64: bad character").keyed("update.base64_invalid", {}));
    }
    // Four 6-bit values form 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100 and the
    // output "Ma"; "TWF=" gives 0x4D6140, whose low byte is not zero, and is refused.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits beyond the last byte must be zero, so that every byte string has
    // exactly one encoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0))
      return fail(AppError::invalid("invalid Base64: non-canonical padding").keyed("update.base64_invalid", {}));
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// There are two layers of Base64: the configured value encodes the whole key file, and the key
// line inside it is Base64 again.
Result<PublicKey> parse_public_key(std::string_view configured) {
  auto file = base64_decode(configured);
  if (!file) return fail(bad_key("the configured value is not Base64"));
  return parse_public_key_file(*file);
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 3 && lines[2].empty()) lines.pop_back();
  if (lines.size() != 2) return fail(bad_key("expected a comment line and a key line"));
  if (!lines[0].starts_with(kUntrusted)) return fail(bad_key("missing untrusted comment"));
  auto record = base64_decode(lines[1]);
  if (!record) return fail(bad_key("the key line is not Base64"));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which fixes the offsets
  // 2 and 10 below.
  if (record->size() != 42) return fail(bad_key("the key record is not 42 bytes"));
  if (record->compare(0, 2, "Ed") != 0) return fail(bad_key("unsupported key algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  // Has to live as long as the function, because text and the lines split from it may point into
  // this string.
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    auto d = base64_decode(text);
    if (!d) return fail(bad_sig("neither a signature file nor Base64 of one"));
    decoded = std::move(*d);
    text = decoded;
    if (!text.starts_with(kUntrusted)) return fail(bad_sig("missing untrusted comment"));
  }
  auto lines = lines_of(text);
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  if (lines.size() != 4) return fail(bad_sig("expected four lines"));
  if (!lines[2].starts_with(kTrusted)) return fail(bad_sig("missing trusted comment"));

  auto record = base64_decode(lines[1]);
  if (!record || record->size() != 74) return fail(bad_sig("the signature record is not 74 bytes of Base64"));
  Signature s;
  // "Ed" means the signature covers the data itself, "ED" that it covers the BLAKE2b-512 hash of
  // the data; verify chooses by this flag.
  if (record->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else if (record->compare(0, 2, "ED") == 0) s.prehashed = true;
  else return fail(bad_sig("unsupported signature algorithm"));
  std::memcpy(s.key_id.data(), record->data() + 2, 8);
  std::memcpy(s.signature.data(), record->data() + 10, 64);

  // Stored without its prefix, because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(bad_sig("the global signature is not 64 bytes of Base64"));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

bool states_version(std::string_view comment, std::string_view version) {
  if (version.empty()) return false;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto stop = comment.find_first_of(" \t");
    const std::string_view token = comment.substr(0, stop);
    // Moves on before the token is tested. A file name with a space is split too, so only the
    // piece that starts with "file:" is searched.
    comment = stop == std::string_view::npos ? std::string_view{} : comment.substr(stop);
    if (token.starts_with("version:") && token.substr(8) == version) return true;
    if (token.starts_with("file:") && name_states(token.substr(5), version)) return true;
  }
  return false;
}

Result<void> verify(const PublicKey& key, std::string_view signature_text, std::string_view data,
                    std::optional<std::string_view> required_version) {
  const Signature s = TVL_TRY(parse_signature(signature_text));
  // Key ids are not secret and prove nothing; this comparison only gives a clearer error than a
  // failed signature check would.
  if (s.key_id != key.key_id) return fail(bad_sig("signed with another key"));

  bool ok = false;
  if (s.prehashed) {
    const auto hash = TVL_TRY(blake2b512(data));
    ok = ed25519_verify(key, s.signature.data(), hash.data(), hash.size());
  } else {
    ok = ed25519_verify(key, s.signature.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!ok) return fail(bad_sig("the signature does not match the package"));

  // Built with an explicit length, since the raw signature may contain zero bytes. With a 30-byte
  // comment the signed message is 94 bytes.
  std::string global(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  global += s.trusted_comment;
  if (!ed25519_verify(key, s.global_signature.data(), reinterpret_cast<const std::uint8_t*>(global.data()),
                      global.size()))
    return fail(bad_sig("the trusted comment is not signed"));

  // Without a required version this test is skipped, and a correctly signed package of any version
  // is accepted.
  if (required_version && !states_version(s.trusted_comment, *required_version))
    return fail(bad_sig(fmt::format("the signature does not state version {}", required_version->substr(0, 64))));
  return {};
}

}  // namespace tvl::app_update::facility
