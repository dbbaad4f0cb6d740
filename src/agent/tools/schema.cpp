// Sorted JSON objects, parameter schemas and argument reading.

#include "agent/tools/schema.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/json/native_message.h"

namespace tvl::agent::tools {

// Builds JSON whose object keys are in byte order whatever order the caller wrote them in, by
// passing members through a std::map; a repeated key keeps its last value. `sorted` does the same
// for an existing value at every depth, `schema` wraps properties into a closed parameter object,
// and `text` reads a string argument back out of a call.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  std::map<std::string, json::Value, std::less<>> ordered;
  for (const auto& [key, value] : members) ordered.insert_or_assign(std::string(key), value);
  auto out = json::Value::object();
  for (auto& [key, value] : ordered) out.add(key, std::move(value));
  return out;
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

PreviewText preview_text(std::string_view key) {
  auto m = error::NativeMessage::make(key);
  // Must come before the message is moved out on the next line. If the conversion fails, the keyed
  // part becomes null.
  auto keyed = json::to_value(m).value_or(json::Value());
  return {json::Value(std::move(m.message)), sorted(keyed)};
}

// Arrays keep their element order, because it carries meaning, as in an enum list; only object
// keys are reordered. Scalars are returned unchanged.
json::Value sorted(const json::Value& value) {
  if (value.is_array()) {
    auto out = json::Value::array();
    for (const auto& item : value.items()) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::map<std::string, json::Value, std::less<>> ordered;
  for (const auto& m : value.members()) ordered.insert_or_assign(m.key, sorted(m.value));
  auto out = json::Value::object();
  for (auto& [key, v] : ordered) out.add(key, std::move(v));
  return out;
}

// `required` keeps the order given, and an empty list still yields an empty array.
json::Value schema(json::Value properties, std::initializer_list<std::string_view> required) {
  auto names = json::Value::array();
  for (auto name : required) names.push_back(json::Value(name));
  return object({{"type", "object"},
                 {"properties", std::move(properties)},
                 {"required", std::move(names)},
                 {"additionalProperties", false}});
}

// A missing key and a value of another type give the same Invalid error. An empty string is
// accepted, so callers that need content must check for it.
Result<std::string> text(const json::Value& arguments, std::string_view key) {
  const auto* value = arguments.find(key);
  if (value == nullptr || !value->is_string())
    return std::unexpected(AppError::invalid(fmt::format("缺少字符串参数: {}", key))
        .keyed("agent.string_argument_missing", {{"name", std::string(key)}}));
  return value->as_string();
}

}  // namespace tvl::agent::tools
