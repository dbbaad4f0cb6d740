// Percent-encode sets and the form-urlencoded helpers.

#include <string>
#include <string_view>

#include "base/url/url.h"
#include "base/url/url_impl.h"

namespace tvl::url {
namespace detail {

namespace {

bool in_fragment_extra(unsigned char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_extra(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
// The sets build on each other: path extends query, userinfo extends path and component extends
// userinfo. A character added to one is also encoded by those above it. The fragment set stands
// apart.
bool in_path_extra(unsigned char c) { return in_query_extra(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_extra(unsigned char c) {
  return in_path_extra(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}
bool in_component_extra(unsigned char c) {
  // The range from "$" to "&" covers "$", "%" and "&".
  return in_userinfo_extra(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes are encoded under all sets; the cases below only add
  // printable characters and the space.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in_fragment_extra(c);
    case EncodeSet::Query:
      return in_query_extra(c);
    case EncodeSet::SpecialQuery:
      return in_query_extra(c) || c == '\'';
    case EncodeSet::Path:
      return in_path_extra(c);
    case EncodeSet::PathSegment:
      // Encoding "%" and both slashes keeps a segment in one piece and lets it decode to the same
      // text: "50%/a" becomes "50%25%2Fa".
      return in_path_extra(c) || c == '%' || c == '/' || c == '\\';
    case EncodeSet::Userinfo:
      return in_userinfo_extra(c);
    case EncodeSet::Component:
      return in_component_extra(c);
    case EncodeSet::Form:
      // Of the ASCII punctuation, this leaves only "*", "-", "." and "_" unencoded.
      return in_component_extra(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// Works on single bytes, so a caller may pass a text whole or byte by byte with the same result:
// "é" gives "%C3%A9" either way. Existing escapes stay as they are unless the set contains "%", in
// which case they are encoded again.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (set == EncodeSet::Form && c == ' ') {
      out.push_back('+');
    } else if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2 and
    // two-byte sequences need no check on the value.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace detail

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  detail::append_encoded(out, text, set);
  return out;
}

// Makes one pass, so "%2541" gives "%41". A "%" without two hex digits after it is copied as it
// stands, "+" is left alone, and the result need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && detail::is_ascii_hex(text[i + 1]) &&
        detail::is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An earlier pair has written at least its "=", so out is non-empty from the second pair on,
    // even if names and values are empty.
    if (!out.empty()) out.push_back('&');
    detail::append_encoded(out, name, EncodeSet::Form);
    out.push_back('=');
    detail::append_encoded(out, value, EncodeSet::Form);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view piece) {
    std::string plus(piece);
    // "+" must become a space before the escapes are decoded; the other way round, an encoded plus
    // ("%2B") would turn into a space as well.
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    // Empty pieces are skipped, so "a=1&&b=2&" gives two pairs. Only the first "=" splits: "a=b=c"
    // gives "a" and "b=c", and a piece without one gets an empty value.
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(piece), std::string());
      else
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace tvl::url
