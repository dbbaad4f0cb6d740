#pragma once
// tvl::sources::providers field readers — how a site's JSON answer is read.
// "Field" is the member of that name when the value is an object (the last
// one when a site repeats it); on any other value every field is absent.
// The errors name the field, never the site's own text. Pure functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::sources::providers {

// The field, or a null value when it is absent.
const json::Value& field(const json::Value& value, std::string_view name);
// A string field's text (possibly empty); Other "来源缺少字段 <name>".
Result<std::string> s(const json::Value& value, std::string_view name);
// An integer field from 0 to 2^64-1 as decimal text; Other "来源缺少数字字段
// <name>".
Result<std::string> num(const json::Value& value, std::string_view name);
// A non-empty string field's text, else none.
std::optional<std::string> opt(const json::Value& value, std::string_view name);
// The value's own elements; Other "来源列表格式无效" when it is no array.
Result<std::reference_wrapper<const std::vector<json::Value>>> array(const json::Value& value);
// A non-empty string field that passes the download-URL rule, unchanged;
// anything else (an http:// or private-address URL too) is silently none.
std::optional<std::string> opt_url(const json::Value& value, std::string_view name);
// An unsigned integer field, else none.
std::optional<std::uint64_t> opt_unsigned(const json::Value& value, std::string_view name);

}  // namespace tvl::sources::providers
