// The credential filter: literal matching of the connection's secrets.

#include <algorithm>
#include <map>

#include "mcp/redaction/redaction.h"

namespace tvl::mcp::redaction {

struct ConnectionSecrets::Matcher {
  std::vector<std::string> literals;  // longest first, then byte order

  // The first match at or after `from`: its position and length.
  std::pair<std::size_t, std::size_t> find(std::string_view text, std::size_t from) const {
    std::size_t best = std::string_view::npos, best_len = 0;
    for (const auto& lit : literals) {
      std::size_t at = text.find(lit, from);
      if (at < best || (at == best && lit.size() > best_len)) {
        best = at;
        best_len = lit.size();
      }
    }
    return {best, best_len};
  }
};

ConnectionSecrets::ConnectionSecrets() = default;

Result<ConnectionSecrets> ConnectionSecrets::create(const std::vector<std::string>& secrets) {
  std::vector<std::string> list;
  for (const auto& s : secrets)
    if (!s.empty()) list.push_back(s);
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  ConnectionSecrets filter;
  if (list.empty()) return filter;
  auto m = std::make_shared<Matcher>();
  m->literals = std::move(list);
  filter.matcher_ = std::move(m);
  return filter;
}

std::string ConnectionSecrets::redact_text(std::string_view text) const {
  if (!matcher_) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto [at, len] = matcher_->find(text, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(kRedacted);
    pos = at + len;
  }
  out.append(text.substr(pos));
  return out;
}

bool ConnectionSecrets::contains(std::string_view text) const {
  return matcher_ && matcher_->find(text, 0).first != std::string_view::npos;
}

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
  if (!text) return std::unexpected(AppError::other("Cannot serialize filtered MCP result"));
  if (contains(*text)) return std::unexpected(AppError::other("MCP result withheld by credential filter"));
  return value;
}

}  // namespace tvl::mcp::redaction
