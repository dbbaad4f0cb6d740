// Host parsing: domains, the numeric IPv4 spellings, IPv6 literals and
// opaque hosts, with the serialisations that go with them.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "base/url/url_impl.h"

namespace tvl::url {

// ---- Address values ------------------------------------------------------------

std::array<std::uint8_t, 4> Ipv4Address::octets() const {
  // The octets come out in network order, most significant first: 0xC0A80001 gives 192, 168, 0, 1.
  // The narrowing casts drop the higher bits, so no masks are needed.
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::string Ipv4Address::to_string() const {
  const auto o = octets();
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::array<std::uint8_t, 16> Ipv6Address::bytes() const {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    // A piece is a 16-bit number in host order, so its high byte goes first to give network order
    // whatever the machine's endianness.
    out[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return out;
}

std::optional<Ipv4Address> Ipv6Address::mapped_ipv4() const {
  for (std::size_t i = 0; i < 5; ++i)
    if (pieces[i] != 0) return std::nullopt;
  if (pieces[5] != 0xFFFF) return std::nullopt;
  return Ipv4Address{(std::uint32_t{pieces[6]} << 16) | pieces[7]};
}

std::string Ipv6Address::to_string() const {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means that a lone zero piece is not compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Continues after the run just measured. j is at least i + 1 here, so the loop advances.
    i = j;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    // The piece before the run has already written its own ":", so one more completes "::"; only a
    // run at the very start has to write both. 2001:db8:0:0:0:0:0:1 becomes "2001:", "db8:", ":",
    // "1", that is 2001:db8::1.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string to_string(const IpAddress& address) {
  return std::visit([](const auto& a) { return a.to_string(); }, address);
}

namespace detail {

namespace {

// The set for opaque hosts. "%" is not in it, so percent escapes in such a host pass through as
// written.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  // A domain is tested after percent-decoding, so a "%" still present would be a literal one:
  // "%2541" decodes once to "%41" and is refused here.
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, and keeps empty ones: "" gives one empty part and "a." gives "a" and
// "". Callers rely on this when they call back() without a check. The parts are views into the
// caller's string.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal.
// Values are capped just above 2^32 so that a long run of digits cannot
// overflow; anything that large is refused by the caller anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The length test keeps a plain "0" decimal, so it is not stripped down to an empty octal
  // number.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char ch : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex(ch))
      digit = static_cast<unsigned>(hex_value(ch));
    else if (radix == 10 && is_ascii_digit(ch))
      digit = static_cast<unsigned>(ch - '0');
    else if (radix == 8 && ch >= '0' && ch <= '7')
      digit = static_cast<unsigned>(ch - '0');
    else
      return std::nullopt;
    // With value at most 2^32 + 1 before the step, multiplying by 16 and adding a digit stays far
    // inside 64 bits.
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether the host's last label is numeric, in which case the whole host must
// be an IPv4 address ("foo.0x1" is refused rather than taken as a name).
bool ends_in_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric. The empty host has a
  // single empty part and is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A last label of digits alone counts even when it is no valid number: "a.09" fails as octal,
  // yet must be refused as an address and not accepted as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one fills all the bytes the others leave. "1.2.772"
// has three parts, so 772 (0x0304) covers two bytes and the result is 1.2.3.4.
std::optional<Ipv4Address> parse_ipv4_host(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With k parts the last has 5 - k bytes: four parts give a limit of 256, one part gives 2^32.
  // The list cannot be empty here, because split_dots returns at least one part and the last is
  // only dropped when others remain.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<std::uint32_t>(ipv4)};
}

Host make_ipv4(Ipv4Address a) {
  Host h;
  h.kind = HostKind::Ipv4;
  h.text = a.to_string();
  // The address is kept as two 16-bit halves in the array shared with IPv6, high half first.
  // Url::ip() joins them in the same order, so the two places must change together.
  h.address[0] = static_cast<std::uint16_t>(a.value >> 16);
  h.address[1] = static_cast<std::uint16_t>(a.value);
  return h;
}

}  // namespace

// Takes the literal without brackets. piece_index counts the pieces filled so far, and compress
// remembers where "::" stood; the pieces after it are moved to the end once their number is known.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Reads past the end give -1, so the lookahead below needs no bounds checks. The cast to
  // unsigned char keeps a byte of 0x80 or more from being negative and passing for the end.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    // A literal may begin with a colon only as part of "::". The piece index moves on by one,
    // which leaves piece 0 zero.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // A colon where a piece should start is the second half of "::". It may occur once, since two
    // gaps would make the lengths ambiguous.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither ":" nor the end and is refused below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so go back and read them again as decimal.
      p -= length;
      // The IPv4 form needs two free pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;  // leading zero
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        // The index therefore moves on only after the second and the fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is refused ("1:"), while in "1::" the next character is another
      // colon and the loop handles it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, and so leaves zeros in the
    // gap. For "2001:db8::1" compress is 3 and piece_index 4, so one swap exchanges pieces 3 and
    // 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must have been written.
    return std::nullopt;
  }
  return Ipv6Address{address};
}

// Bracketed input is IPv6 for both kinds of scheme. Otherwise a non-special scheme gets an opaque
// host, which may be empty, and a special one gets a domain or an IPv4 address, which may not.
Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(invalid_url("invalid IPv6 address"));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(invalid_url("invalid IPv6 address"));
    Host h;
    h.kind = HostKind::Ipv6;
    // The text is rebuilt from the parsed pieces, so different spellings of one address compare
    // equal: "[::0001]" becomes "[::1]".
    h.text = "[" + v6->to_string() + "]";
    h.address = v6->pieces;
    return h;
  }

  if (!special) {
    for (char c : input)
      if (forbidden_host_code_point(static_cast<unsigned char>(c)))
        return fail(invalid_url("forbidden character in host"));
    Host h;
    h.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    append_encoded(h.text, input, EncodeSet::C0Control);
    return h;
  }

  // Decoding comes first so that the checks below see the real characters: "ex%61mple" is the same
  // host as "example", and an encoded separator such as "%2F" is refused.
  const std::string domain = percent_decode(input);
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string ascii_domain;
  if (ascii) {
    // Labels already in "xn--" form are lower-cased like any other: checking
    // that they decode to a valid name would take a full IDNA implementation,
    // and a name that does not decode simply fails to resolve.
    ascii_domain = domain;
    for (char& c : ascii_domain) c = ascii_lower(c);
  } else {
    // The URL text was valid UTF-8, but decoding can produce bytes that are not, as "%FF" does.
    if (!valid_utf8(domain)) return fail(invalid_url("host is not valid UTF-8"));
    // Forbidden code points are refused before the conversion too, so that
    // the converter never sees separators or controls.
    for (char c : domain)
      if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
        return fail(invalid_url("forbidden character in host"));
    // Only labels with non-ASCII characters go through the conversion: it
    // refuses some ASCII punctuation that is fine in a label of its own.
    // The ideographic and full-width full stops separate labels just as "."
    // does (the conversion would map them to it); splitting at them first
    // keeps ASCII labels beside them out of the conversion.
    std::string dotted;
    for (std::size_t i = 0; i < domain.size(); ++i) {
      const std::string_view rest = std::string_view(domain).substr(i);
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
        dotted.push_back('.');
        // Skips two of the three bytes; the loop's own increment takes the third.
        i += 2;
      } else {
        dotted.push_back(domain[i]);
      }
    }
    bool first = true;
    for (auto label : split_dots(dotted)) {
      // Dots go back between all labels, empty ones included, so a trailing dot survives the
      // split.
      if (!first) ascii_domain.push_back('.');
      first = false;
      const bool plain = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      ascii_domain += plain ? std::string(label) : TVL_TRY(domain_to_ascii_idna(label));
    }
    for (char& c : ascii_domain) c = ascii_lower(c);
  }
  if (ascii_domain.empty()) return fail(invalid_url("empty host"));
  // For a converted host this is a second check, since mapping can turn a non-ASCII character into
  // a forbidden ASCII one. For an ASCII host it is the first.
  for (char c : ascii_domain)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(invalid_url("forbidden character in host"));

  if (ends_in_number(ascii_domain)) {
    auto v4 = parse_ipv4_host(ascii_domain);
    if (!v4) return fail(invalid_url("invalid IPv4 address"));
    return make_ipv4(*v4);
  }
  Host h;
  h.kind = HostKind::Domain;
  h.text = std::move(ascii_domain);
  return h;
}

}  // namespace detail

// Stricter than the host parser: IPv4 must be four plain decimal parts without leading zeros, so
// "127.1" and "0x7f.0.0.1" give nothing. A colon selects IPv6, which is expected without brackets.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto v6 = detail::parse_ipv6(text);
    if (!v6) return std::nullopt;
    return IpAddress{*v6};
  }
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned part = 0;
    // At most three digits are taken, which bounds part at 999. A fourth digit then fails the test
    // for a dot or the final length check.
    while (i < text.size() && detail::is_ascii_digit(text[i]) && i - start < 3) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || part > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
  }
  if (i != text.size()) return std::nullopt;
  return IpAddress{Ipv4Address{value}};
}

}  // namespace tvl::url
