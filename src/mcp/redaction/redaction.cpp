// The credential filter: every spelling of every secret in one compiled
// alternation of literals.

#include <algorithm>
#include <map>

#include "base/regex/regex.h"
#include "mcp/redaction/redaction.h"

namespace tvl::mcp::redaction {

// Defined here rather than in the header, so that users of the filter do not need the regex
// header. A filter without a Matcher masks nothing.
struct ConnectionSecrets::Matcher {
  regex::Regex pattern;
};

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a character of several UTF-8 bytes gives one triple per byte. `hex` is a
// table of 16 digits and sets the case: the byte 0x2F becomes "%2F" or "%2f".
std::string percent(std::string_view s, const char* hex) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. A tail of one byte gives
// two characters, a tail of two gives three: "a" (0x61) is shifted to 0x610000, whose top indexes
// are 24 and 16, hence "YQ" or, padded, "YQ==".
std::string base64(std::string_view s, bool url_safe, bool padded) {
  const char* table = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended where char is signed, and the
    // index v >> 18 would run past the table.
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  if (std::size_t rest = s.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 63]);
    if (rest == 2) out.push_back(table[(v >> 6) & 63]);
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

ConnectionSecrets::ConnectionSecrets() = default;

Result<ConnectionSecrets> ConnectionSecrets::create(const std::vector<std::string>& secrets) {
  const AppError failed = AppError::other("Cannot initialize MCP credential filter").keyed("mcp.credential_filter_failed", {});
  std::vector<std::string> list;
  for (const auto& s : secrets) {
    // An empty alternative would match at every position of every text.
    if (s.empty()) continue;
    auto quoted = json::to_text(json::Value(s));
    if (!quoted || quoted->size() < 2) return std::unexpected(failed);
    // Cuts off the surrounding quotes and keeps the escaped inside, which is how a secret such as
    // a"b shows within JSON text: a\"b.
    list.push_back(quoted->substr(1, quoted->size() - 2));
    list.push_back(s);
    list.push_back(percent(s, "0123456789ABCDEF"));
    list.push_back(percent(s, "0123456789abcdef"));
    for (bool url_safe : {false, true})
      for (bool padded : {false, true}) list.push_back(base64(s, url_safe, padded));
  }
  // Longer spellings come first so that the alternation tries "YQ==" before "YQ" and leaves no
  // padding behind. Ordering equal lengths by text puts duplicates side by side, which std::unique
  // needs.
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  ConnectionSecrets filter;
  if (list.empty()) return filter;
  std::string pattern;
  for (const auto& text : list) {
    if (!pattern.empty()) pattern.push_back('|');
    // Quoted, since a secret may hold characters such as "." or "+" that would otherwise act as
    // regex syntax.
    pattern += regex::quote_meta(text);
  }
  // Bytes, not characters: a secret need not be valid UTF-8, and neither
  // need the text it hides in.
  regex::Options options;
  options.latin1 = true;
  auto compiled = regex::Regex::compile(pattern, options);
  if (!compiled) return std::unexpected(failed);
  filter.matcher_ = std::make_shared<Matcher>(Matcher{std::move(*compiled)});
  return filter;
}

std::string ConnectionSecrets::redact_text(std::string_view text) const {
  if (!matcher_) return std::string(text);
  return matcher_->pattern.replace_all_literal(text, kRedacted);
}

bool ConnectionSecrets::contains(std::string_view text) const { return matcher_ && matcher_->pattern.search(text); }

void ConnectionSecrets::visit(json::Value& v) const {
  if (!matcher_) return;
  switch (v.type()) {
    case json::Type::String:
      if (contains(v.as_string())) v = json::Value(redact_text(v.as_string()));
      return;
    case json::Type::Array:
      for (auto& item : v.items()) visit(item);
      return;
    case json::Type::Object: {
      // Rebuilt under the redacted keys, in their order; of two members
      // that end with one key the one whose key sorted later wins.
      std::vector<std::pair<std::string, std::pair<std::string, json::Value>>> members;
      for (auto& m : v.members()) {
        visit(m.value);
        // The original key travels along as the sort key. If the keys "s1" and "s2" are both
        // secrets, both become "[REDACTED]", and the value of "s2" is kept because it is assigned
        // last.
        members.push_back({m.key, {redact_text(m.key), std::move(m.value)}});
      }
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::map<std::string, json::Value> rebuilt;
      for (auto& [old, entry] : members) rebuilt.insert_or_assign(std::move(entry.first), std::move(entry.second));
      std::vector<json::Member> out;
      out.reserve(rebuilt.size());
      for (auto& [k, value] : rebuilt) out.push_back(json::Member{k, std::move(value)});
      v = json::Value::object(std::move(out));
      return;
    }
    case json::Type::Null:
    case json::Type::Bool:
    case json::Type::Unsigned:
    case json::Type::Signed:
    case json::Type::Double: {
      // A secret made of digits can come back as a number. A match changes the type to string:
      // with the secret 12345, the number 9123450 becomes "9[REDACTED]0".
      auto text = json::to_text(v);
      if (text && contains(*text)) v = json::Value(redact_text(*text));
      return;
    }
    default:
      return;
  }
}

Result<json::Value> ConnectionSecrets::redact_value(json::Value value) const {
  if (!matcher_) return value;
  visit(value);
  auto text = json::to_text(value);
  if (!text)
    return std::unexpected(AppError::other("Cannot serialize filtered MCP result").keyed("mcp.result_withheld", {}));
  // visit looks at each string, key and scalar alone, so a secret that spans several of them shows
  // only in the whole text: "1,2" in the array [1,2]. A secret that is part of the mask itself,
  // such as "RED", also ends here.
  if (contains(*text))
    return std::unexpected(AppError::other("MCP result withheld by credential filter").keyed("mcp.result_withheld", {}));
  return value;
}

}  // namespace tvl::mcp::redaction
