#pragma once
// tvl::fomod archive paths: how a configuration's `source`, `destination`
// and `image` texts are normalised into "/"-separated archive-relative
// paths. The expansion of file and folder elements against the member list
// is private to the configuration reader. Pure functions; any thread.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tvl::fomod {

// "\" read as "/", joined below an empty base by paths::safe_join. Invalid
// "FOMOD {attribute} 路径无效: {refusal}", "FOMOD {attribute} 路径不是 UTF-8"
// or "FOMOD {attribute} 路径为空".
Result<std::string> relative(std::string_view path, std::string_view attribute);

// `name` alone under an empty directory, else "directory/name".
std::string join_relative(std::string_view directory, std::string_view name);

}  // namespace tvl::fomod
