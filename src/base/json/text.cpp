#include "base/json/text_impl.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8/utf8.h"

namespace tvl::json::detail {

namespace {

// One UTF-8 sequence at s[i]: its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto d = utf8::decode(s, i);
  if (!d.valid) return 0;
  cp = d.cp;
  return d.length;
}

// Characters a debugging literal shows as \u{…}: controls, format
// characters, separators other than the plain space, private use,
// non-characters, and the common combining marks (which would otherwise
// attach to the quote). The combining and format ranges cover the scripts
// this system's users write; rarer ones are shown as they are.
bool escaped_in_debug(std::uint32_t c) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
      {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0605},
      {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD},
      {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0E31, 0x0E31},
      {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x20D0, 0x20F0}, {0x3000, 0x3000}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xE000, 0xF8FF},
      {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  if ((c & 0xFFFE) == 0xFFFE) return true;  // non-characters of every plane
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none is a control character, a quote or a
    // backslash: most text has none to escape.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // A byte below 0x20, or equal to either: the bytes' high bits are
      // ignored where the byte itself is 0x80 or above.
      const std::uint64_t hit = ((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) & ~w & kHigh;
      if (hit) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Lays out shortest round-trip digits: integer form up to `max_int` digits
// before the point, plain decimals down to `min_kk`, exponent form outside.
template <typename F>
void append_shortest(std::string& out, F d, int max_int, int min_kk) {
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // The value is d1.d2...dn x 10^(kk-1).
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  {
    auto ex = text.substr(e + 1);
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= max_int) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_int) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

}  // namespace

void append_double(std::string& out, double d) { append_shortest(out, d, 16, -5); }

void append_float(std::string& out, float f) { append_shortest(out, f, 13, -6); }

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {  // not reachable for parsed strings; show the byte
      cp = static_cast<unsigned char>(s[i]);
      len = 1;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        if (escaped_in_debug(cp)) {
          out.append("\\u{");
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const auto nibble = (cp >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
              out.push_back(kHex[nibble]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tvl::json::detail
