#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json/json.h"
#include "base/json/text_impl.h"
#include "base/utf8/utf8.h"

namespace tvl::json {

namespace {

// As the parser counts: the 128th nested array or object is refused.
constexpr int kMostOpen = kMaxNesting;

bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

bool WrittenForm::take(std::string_view bytes) {
  if (text_.substr(pos_, bytes.size()) != bytes) return false;
  pos_ += bytes.size();
  return true;
}

bool WrittenForm::string(std::string_view* content) {
  const std::size_t n = text_.size();
  if (pos_ >= n || text_[pos_] != '"') return false;
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  while (true) {
    // Eight bytes at a time while none is a control character, a quote, a
    // backslash or the start of a multi-byte sequence, as most text is.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text_.data() + i, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      if ((((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes)) | w) & kHigh) break;
      i += 8;
    }
    if (i >= n) return false;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const auto d = utf8::decode(text_, i);
      if (!d.valid) return false;
      i += d.length;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;
    switch (text_[i + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r': i += 2; continue;
      case 'u': break;
      default: return false;  // "\/" and the like read well, but are written otherwise
    }
    // \u00xx only for the bytes below 0x20 that have no short escape.
    if (i + 6 > n || text_[i + 2] != '0' || text_[i + 3] != '0') return false;
    const char hi = text_[i + 4];
    const char lo = text_[i + 5];
    const int low = lo >= '0' && lo <= '9' ? lo - '0' : lo >= 'a' && lo <= 'f' ? lo - 'a' + 10 : -1;
    if ((hi != '0' && hi != '1') || low < 0) return false;
    const int byte = (hi - '0') * 16 + low;
    if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return false;
    i += 6;
  }
  if (content) *content = text_.substr(start, i - start);
  pos_ = i + 1;
  return true;
}

bool WrittenForm::unsigned_integer() {
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + text_.size();
  std::uint64_t v = 0;
  const auto r = std::from_chars(first, last, v);
  if (r.ec != std::errc() || (*first == '0' && r.ptr - first > 1)) return false;
  pos_ += static_cast<std::size_t>(r.ptr - first);
  return true;
}

// A number token is in the written form when writing what it reads as
// gives it back: integers (unsigned when not negative, as the parser keeps
// them) by their digits, other numbers in shortest round-trip form. The
// conversions are the parser's own, so what is accepted reads the same.
bool WrittenForm::number() {
  std::size_t end = pos_;
  bool fraction = false;
  while (end < text_.size() && number_byte(text_[end])) {
    fraction |= text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E';
    ++end;
  }
  const std::string_view token = text_.substr(pos_, end - pos_);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  char back[32];
  std::string_view written;
  std::string shortest;
  if (fraction) {
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return false;
    detail::append_double(shortest, d);
    written = shortest;
  } else if (token.starts_with('-')) {
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || v == 0) return false;  // "-0" reads as a double
    written = std::string_view(back, static_cast<std::size_t>(std::to_chars(back, back + sizeof back, v).ptr - back));
  } else {
    std::uint64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last) return false;
    written = std::string_view(back, static_cast<std::size_t>(std::to_chars(back, back + sizeof back, v).ptr - back));
  }
  if (written != token) return false;
  pos_ = end;
  return true;
}

bool WrittenForm::value(int open) {
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case 'n': return take("null");
    case 't': return take("true");
    case 'f': return take("false");
    case '"': return string();
    case '[':
      if (open >= kMostOpen) return false;
      ++pos_;
      if (take("]")) return true;
      do {
        if (!value(open + 1)) return false;
      } while (take(","));
      return take("]");
    case '{':
      if (open >= kMostOpen) return false;
      ++pos_;
      if (take("}")) return true;
      do {
        if (!string() || !take(":") || !value(open + 1)) return false;
      } while (take(","));
      return take("}");
    default: return number();
  }
}

bool is_written_form(std::string_view text) {
  WrittenForm s(text);
  return s.value() && s.at_end();
}

}  // namespace tvl::json
