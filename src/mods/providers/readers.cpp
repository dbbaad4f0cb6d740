// Reading fields out of the sites' JSON answers.
#include "mods/providers/readers.h"

#include <fmt/format.h>

#include "mods/sources_http/download_url.h"

namespace tvl::sources::providers {

// Turns members of a site's JSON answer into typed C++ values, on top of one lookup that yields a
// null value for an absent member. The readers therefore test just the type: some fail with a
// keyed error, the optional ones return none. The references given out point into the caller's
// JSON, which must outlive them.
const json::Value& field(const json::Value& value, std::string_view name) {
  // Shared null with static lifetime, so returning a reference to it is valid and chained lookups
  // such as field(field(x, "a"), "b") need no null checks.
  static const json::Value kAbsent;
  const json::Value* v = value.is_object() ? value.find(name) : nullptr;
  return v ? *v : kAbsent;
}

Result<std::string> s(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  if (!v.is_string())
    return fail(AppError::other(fmt::format("来源缺少字段 {}", name))
        .keyed("source.field_missing", {{"field", std::string(name)}}));
  return v.as_string();
}

Result<std::string> num(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  // Negative numbers, fractions and digits inside a string have another type and fail here; 42
  // gives "42", with no leading zeros.
  if (v.type() != json::Type::Unsigned)
    return fail(AppError::other(fmt::format("来源缺少数字字段 {}", name))
        .keyed("source.number_missing", {{"field", std::string(name)}}));
  return fmt::format("{}", v.as_unsigned());
}

std::optional<std::string> opt(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  if (!v.is_string() || v.as_string().empty()) return std::nullopt;
  return v.as_string();
}

Result<std::reference_wrapper<const std::vector<json::Value>>> array(const json::Value& value) {
  if (!value.is_array()) return fail(AppError::other("来源列表格式无效").keyed("source.list_malformed", {}));
  return std::cref(value.items());
}

std::optional<std::string> opt_url(const json::Value& value, std::string_view name) {
  auto text = opt(value, name);
  // A rejected URL becomes none, so a bad homepage link does not fail the whole answer.
  if (!text || !http::validate_download_url(*text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> opt_unsigned(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  if (v.type() != json::Type::Unsigned) return std::nullopt;
  return v.as_unsigned();
}

}  // namespace tvl::sources::providers
