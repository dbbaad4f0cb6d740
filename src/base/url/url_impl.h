#pragma once
// Private to the url module: host parsing, IDN conversion and the encode-set
// tables shared by the parser and the public helpers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"

namespace tvl::url::detail {

struct Host {
  HostKind kind = HostKind::None;
  std::string text;                         // serialised
  std::array<std::uint16_t, 8> address{};  // as in Url::address_
};

// The host parser: `input` is the text between the authority's "@" (or "//")
// and its port or end. `special` selects domain rules over opaque-host rules.
Result<Host> parse_host(std::string_view input, bool special);

std::optional<Ipv6Address> parse_ipv6(std::string_view input);

// A non-ASCII (or otherwise IDNA-bound) domain to its ASCII form; fails when
// the conversion is unavailable or refuses the name.
Result<std::string> domain_to_ascii_idna(std::string_view utf8);

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends `text` to `out` with the bytes of `set` percent-encoded.
void append_encoded(std::string& out, std::string_view text, EncodeSet set);

bool valid_utf8(std::string_view text);

inline AppError invalid_url(std::string_view why) {
  return AppError::invalid("invalid URL: " + std::string(why)).keyed("url.invalid", {});
}

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace tvl::url::detail
