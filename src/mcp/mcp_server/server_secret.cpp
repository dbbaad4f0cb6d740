/*
 * Makes a random token, stores it, and then checks requests against it and cuts it out of outgoing
 * text. `issue_secret` fills 32 bytes, spells them in hex and hands the token to a `ServerSecret`
 * only once the settings store has accepted it. The constructor hashes the expected header value
 * once, so `authorize` hashes just the value it receives. `value` is built on `text`: it
 * serialises, redacts the string and parses it again.
 */
#include "mcp/mcp_server/server_secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <iterator>
#include <optional>
#include <utility>

namespace tvl::mcp::mcp_server {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kScheme = "Bearer ";

// None when the library cannot allocate: a failed hash must never compare
// equal to another failed hash.
std::optional<std::array<std::uint8_t, 32>> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size())
    return std::nullopt;
  return out;
}

// OpenSSL's comparison takes the same time wherever the bytes differ, so
// the time says nothing about where a guess first went wrong.
bool equal_digests(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ServerSecret::ServerSecret(std::string token) : token_(std::move(token)) {
  std::string header;
  header.reserve(kScheme.size() + token_.size());
  header.append(kScheme).append(token_);
  header_digest_ = sha256(header);  // none: every request is refused
  // `header` is a second plain copy of the token; only the digest and `token_` outlive the
  // constructor.
  OPENSSL_cleanse(header.data(), header.size());
}

ServerSecret::~ServerSecret() { OPENSSL_cleanse(token_.data(), token_.size()); }

bool ServerSecret::authorize(const http::fields& headers) const {
  auto [first, last] = headers.equal_range(http::field::authorization);
  // A missing header gives an empty range, and a repeated one is refused even if one of its values
  // would match.
  if (first == last || std::next(first) != last) return false;
  auto value = first->value();
  // For an issued token the length is 7 + 64 = 71 bytes.
  if (value.size() != kScheme.size() + token_.size()) return false;
  auto digest = sha256(std::string_view(value.data(), value.size()));
  return digest && header_digest_ && equal_digests(*digest, *header_digest_);
}

std::string ServerSecret::text(std::string_view input) const {
  std::string out;
  if (token_.empty()) return std::string(input);
  std::size_t from = 0;
  // With token T, "aTbT" yields "a", the marker, "b", the marker, then an empty tail. The search
  // resumes after the match, so a replacement is never scanned again.
  for (auto at = input.find(token_); at != std::string_view::npos; at = input.find(token_, from)) {
    out.append(input.substr(from, at - from)).append(kRedacted);
    from = at + token_.size();
  }
  out.append(input.substr(from));
  return out;
}

Result<json::Value> ServerSecret::value(const json::Value& input) const {
  auto serialized = TVL_TRY(json::to_text(input));
  // The limit applies to the text before redaction.
  if (serialized.size() > kMaxResultBytes)
    return std::unexpected(
        AppError::invalid("MCP result exceeds 1 MiB; inspect state before retry").keyed("mcp.result_too_large", {}));
  return json::parse(text(serialized));
}

Result<void> os_random(std::span<std::uint8_t> out) {
  // `RAND_bytes` takes its length as an int, so a larger span is refused before the cast could
  // change it.
  if (out.size() > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected(AppError::other("secure random source failed").keyed("mcp.token_not_generated", {}));
  return {};
}

Result<std::shared_ptr<const ServerSecret>> issue_secret(const settings::Settings& settings,
                                                         const RandomFill& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random(bytes))
    return std::unexpected(
        AppError::other("Cannot generate MCP authentication token").keyed("mcp.token_not_generated", {}));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (auto b : bytes) {
    // High half first: byte 0x3F becomes "3f".
    token.push_back(kDigits[b >> 4U]);
    token.push_back(kDigits[b & 0x0FU]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!settings.write_secret(kTokenKey, token)) {
    OPENSSL_cleanse(token.data(), token.size());
    return std::unexpected(AppError::other("Cannot persist encrypted MCP token").keyed("mcp.token_not_saved", {}));
  }
  return std::make_shared<const ServerSecret>(std::move(token));
}

}  // namespace tvl::mcp::mcp_server
