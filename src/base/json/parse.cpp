// The parser. Its error texts, the byte each error is reported at and the
// order in which problems are found are part of the contract (json.h): the
// records read elsewhere have always reported them this way, and tests and
// users compare the texts. Two position rules appear below: an error "here"
// is reported at the last byte consumed, an error at the "peek" at the byte
// that was looked at but not consumed.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "base/json/text_impl.h"

namespace tvl::json {

namespace {

// Counts down from one past the deepest nesting taken.
constexpr int kNestingLimit = kMaxNesting + 1;
constexpr const char* kTooDeep = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::uint32_t clamp32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token that the conversion reported out of range is too
// large (rather than too small, which reads as zero). Only extreme
// magnitudes get here, so the decimal exponent of the first significant
// digit settles it.
bool too_large(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long magnitude = 0;
  bool significant = false;
  while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) {
    if (token[i] != '0') significant = true;
    if (significant) ++magnitude;
    ++i;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) {
      if (!significant) {
        if (token[i] != '0') significant = true;
        else --magnitude;
      }
      ++i;
    }
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    long long exp = 0;
    while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) {
      if (exp < 100000000) exp = exp * 10 + (token[i] - '0');
      ++i;
    }
    magnitude += negative ? -exp : exp;
  }
  return magnitude > 0;
}

}  // namespace

class Parser {
 public:
  // `head`: what lies inside the top level's members is checked but not
  // kept (parse_head).
  explicit Parser(std::string_view text, bool head = false)
      : b_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), head_(head) {}

  Document run() {
    Document d;
    if (!value(d.root)) {
      d.error = *err_;
      return d;
    }
    skip_ws();
    if (i_ < n_) {
      fail_peek("trailing characters");
      d.error = *err_;
    }
    return d;
  }

 private:
  // Position of the byte just before index `i` (the last consumed byte when
  // `i` is the read index), for indices on the current line.
  Position here(std::size_t i) const { return {clamp32(line_), clamp32(i - line_start_)}; }

  // Error positions are computed from the text itself: a control character
  // inside a string may be a line feed the line tracking never saw.
  bool fail_at(std::size_t index, const char* message) {
    std::string_view text(reinterpret_cast<const char*>(b_), n_);
    const auto head = text.substr(0, index);
    const auto nl = head.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
    err_ = std::make_shared<error::JsonError>(error::JsonError{message, line, index - line_start});
    return false;
  }
  bool fail_here(const char* message) { return fail_at(i_, message); }
  bool fail_peek(const char* message) { return fail_at(std::min(n_, i_ + 1), message); }

  bool broken(Value& out, unsigned char first) {
    out.data_ = Value::Broken{static_cast<char>(first)};
    out.cut_ = err_;
    return false;
  }
  bool cut(Value& out) {
    out.cut_ = err_;
    return false;
  }

  void skip_ws() {
    while (i_ < n_) {
      const unsigned char c = b_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  bool value(Value& out) {
    skip_ws();
    if (i_ == n_) {
      fail_peek("EOF while parsing a value");
      return broken(out, 0);
    }
    const unsigned char c = b_[i_];
    out.start_ = here(i_ + 1);
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return broken(out, c);
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return broken(out, c);
        out.data_ = true;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return broken(out, c);
        out.data_ = false;
        break;
      case '"': {
        ++i_;
        auto& s = out.data_.emplace<std::string>();
        if (!(kept() ? string(s) : skip_string())) return broken(out, c);
        break;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (c == '-' || is_digit(c)) {
          if (!number(out)) return broken(out, c);
          break;
        }
        fail_peek("expected value");
        return broken(out, c);
    }
    out.end_ = here(i_);
    return true;
  }

  bool ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ == n_) return fail_here("EOF while parsing a value");
      if (b_[i_++] != static_cast<unsigned char>(*p)) return fail_here("expected ident");
    }
    return true;
  }

  bool array(Value& out) {
    if (--remaining_ == 0) {
      fail_peek(kTooDeep);
      out.data_ = std::vector<Value>{};
      return cut(out);
    }
    ++i_;
    auto& items = out.data_.emplace<std::vector<Value>>();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) {
        fail_peek("EOF while parsing a list");
        return cut(out);
      }
      if (b_[i_] == ']') {
        ++i_;
        out.end_ = here(i_);
        ++remaining_;
        return true;
      }
      if (!first) {
        if (b_[i_] != ',') {
          fail_peek("expected `,` or `]`");
          return cut(out);
        }
        ++i_;
        skip_ws();
        if (i_ == n_) {
          fail_peek("EOF while parsing a value");
          return cut(out);
        }
        if (b_[i_] == ']') {
          fail_peek("trailing comma");
          return cut(out);
        }
      }
      const bool keep = !hollow();
      Nested nested(*this);
      Value dropped;
      if (keep) items.emplace_back();
      if (!value(keep ? items.back() : dropped)) return cut(out);
    }
  }

  bool object(Value& out) {
    if (--remaining_ == 0) {
      fail_peek(kTooDeep);
      out.data_ = std::vector<Member>{};
      return cut(out);
    }
    ++i_;
    auto& members = out.data_.emplace<std::vector<Member>>();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) {
        fail_peek("EOF while parsing an object");
        return cut(out);
      }
      unsigned char c = b_[i_];
      if (c == '}') {
        ++i_;
        out.end_ = here(i_);
        ++remaining_;
        return true;
      }
      if (!first) {
        if (c != ',') {
          fail_peek("expected `,` or `}`");
          return cut(out);
        }
        ++i_;
        skip_ws();
        if (i_ == n_) {
          fail_peek("EOF while parsing a value");
          return cut(out);
        }
        c = b_[i_];
        if (c == '}') {
          fail_peek("trailing comma");
          return cut(out);
        }
      }
      if (c != '"') {
        fail_peek("key must be a string");
        return cut(out);
      }
      ++i_;
      if (hollow()) {
        if (!skip_member()) return cut(out);
        continue;
      }
      Member& m = members.emplace_back();
      if (!string(m.key)) {
        members.pop_back();
        return cut(out);
      }
      m.key_end = here(i_);
      skip_ws();
      m.before_colon = here(i_);
      // A member whose key was read but whose value never started still
      // counts: its key is checked before the syntax error is reported.
      if (i_ == n_) {
        fail_peek("EOF while parsing an object");
        broken(m.value, 0);
        return cut(out);
      }
      if (b_[i_] != ':') {
        fail_peek("expected `:`");
        broken(m.value, 0);
        return cut(out);
      }
      ++i_;
      Nested nested(*this);
      if (!value(m.value)) return cut(out);
      skip_ws();
      m.before_separator = here(i_);
    }
  }

  // A member of a hollow object, its key's opening quote consumed: the same
  // checks in the same order as a kept member's, nothing stored.
  bool skip_member() {
    if (!skip_string()) return false;
    skip_ws();
    if (i_ == n_) return fail_peek("EOF while parsing an object");
    if (b_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    Nested nested(*this);
    Value dropped;
    return value(dropped);
  }

  bool number(Value& out) {
    const std::size_t begin = i_;
    bool positive = true;
    if (b_[i_] == '-') {
      ++i_;
      positive = false;
    }
    if (i_ == n_) return fail_here("EOF while parsing a value");
    unsigned char c = b_[i_++];
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t significand = 0;
    bool is_float = false;  // also: the integer left the 64-bit range
    bool nonzero = false;
    if (c == '0') {
      if (i_ < n_ && is_digit(b_[i_])) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      significand = c - '0';
      nonzero = true;
      while (i_ < n_ && is_digit(b_[i_])) {
        const unsigned d = b_[i_] - '0';
        if (!is_float) {
          if (significand > kMax / 10 || (significand == kMax / 10 && d > kMax % 10)) is_float = true;
          else significand = significand * 10 + d;
        }
        ++i_;
      }
    } else {
      return fail_here("invalid number");
    }
    if (i_ < n_ && b_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (i_ < n_ && is_digit(b_[i_])) {
        if (b_[i_] != '0') nonzero = true;
        ++i_;
        ++digits;
      }
      if (digits == 0) return fail_peek(i_ < n_ ? "invalid number" : "EOF while parsing a value");
      is_float = true;
    }
    if (i_ < n_ && (b_[i_] == 'e' || b_[i_] == 'E')) {
      ++i_;
      bool exp_positive = true;
      if (i_ < n_ && b_[i_] == '+') {
        ++i_;
      } else if (i_ < n_ && b_[i_] == '-') {
        ++i_;
        exp_positive = false;
      }
      if (i_ == n_) return fail_here("EOF while parsing a value");
      c = b_[i_++];
      if (!is_digit(c)) return fail_here("invalid number");
      constexpr std::int32_t kExpMax = std::numeric_limits<std::int32_t>::max();
      std::int32_t exp = c - '0';
      while (i_ < n_ && is_digit(b_[i_])) {
        const int d = b_[i_++] - '0';
        if (exp > kExpMax / 10 || (exp == kExpMax / 10 && d > kExpMax % 10)) {
          // An exponent beyond 32 bits: infinity is refused at the digit
          // that overflowed; everything else is a zero.
          if (nonzero && exp_positive) return fail_here("number out of range");
          while (i_ < n_ && is_digit(b_[i_])) ++i_;
          out.data_ = positive ? 0.0 : -0.0;
          return true;
        }
        exp = exp * 10 + d;
      }
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        out.data_ = significand;
      } else if (significand == 0) {
        out.data_ = -0.0;
      } else if (significand <= (std::uint64_t{1} << 63)) {
        out.data_ = static_cast<std::int64_t>(~significand + 1);
      } else {
        out.data_ = -static_cast<double>(significand);
      }
      return true;
    }
    const char* first = reinterpret_cast<const char*>(b_ + begin);
    const char* last = reinterpret_cast<const char*>(b_ + i_);
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (too_large(std::string_view(first, static_cast<std::size_t>(last - first))))
        return fail_here("number out of range");
      d = positive ? 0.0 : -0.0;
    }
    out.data_ = d;
    return true;
  }

  // A string whose opening quote was consumed, checked as `string` checks
  // it without being copied: one without escapes is validated where it
  // lies, any other takes the storing path, which says what is wrong.
  bool skip_string() {
    const std::size_t start = i_;
    bool high = false;
    while (i_ < n_) {
      const unsigned char c = b_[i_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    if (i_ < n_ && b_[i_] == '"') {
      const std::string_view raw(reinterpret_cast<const char*>(b_ + start), i_ - start);
      ++i_;
      if (high && !detail::valid_utf8(raw)) return fail_here("invalid unicode code point");
      return true;
    }
    i_ = start;
    std::string stored;
    return string(stored);
  }

  bool string(std::string& out) {
    std::size_t start = i_;
    bool high = false;
    for (;;) {
      while (i_ < n_) {
        const unsigned char c = b_[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c >= 0x80;
        ++i_;
      }
      if (i_ == n_) return fail_at(n_, "EOF while parsing a string");
      const unsigned char c = b_[i_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(b_ + start), i_ - start);
        ++i_;
        if (high && !detail::valid_utf8(out)) return fail_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(b_ + start), i_ - start);
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool escape(std::string& out) {
    if (i_ == n_) return fail_at(n_, "EOF while parsing a string");
    switch (b_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return unicode_escape(out);
      default: return fail_here("invalid escape");
    }
  }

  bool hex4(std::uint32_t& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail_at(n_, "EOF while parsing a string");
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(b_[i_ + k]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail_here("invalid escape");
    out = v;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    // A trailing surrogate first is refused with the same words.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      utf8::append(out, n1);
      return true;
    }
    for (const unsigned char expected : {'\\', 'u'}) {
      if (i_ == n_) return fail_at(n_, "EOF while parsing a string");
      if (b_[i_++] != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  const unsigned char* b_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  int remaining_ = kNestingLimit;
  std::shared_ptr<const error::JsonError> err_;
  bool head_ = false;
  // Containers around the value being read.
  int level_ = 0;

  // One level deeper for the value read while it lives.
  struct Nested {
    explicit Nested(Parser& p) : p(p) { ++p.level_; }
    ~Nested() { --p.level_; }
    Parser& p;
  };
  // Whether the value being read is kept: in a head parse, the top level
  // and its members' own values.
  bool kept() const { return !head_ || level_ <= 1; }
  // Whether the container being read keeps its items.
  bool hollow() const { return head_ && level_ >= 1; }
};

Document parse_document(std::string_view text) { return Parser(text).run(); }

bool nested_too_deeply(const error::AppError& e) {
  const auto* j = e.json_error();
  return j != nullptr && j->message == kTooDeep;
}

Result<Value> parse(std::string_view text) {
  Document d = parse_document(text);
  if (d.error) return std::unexpected(AppError::json(*d.error));
  return std::move(d.root);
}

Result<Value> parse_head(std::string_view text) {
  Document d = Parser(text, true).run();
  if (d.error) return std::unexpected(AppError::json(*d.error));
  return std::move(d.root);
}

}  // namespace tvl::json
