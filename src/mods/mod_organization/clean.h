#pragma once
// tvl::mod_organization clean — the text rule every organization text
// passes: tag names, suggested names and tags, and the evidence texts.
// Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::mod_organization {

// The text without Unicode white space at either end; none when that is
// empty, longer than `limit` characters (Unicode scalar values) or holds a
// character below U+0020 or in U+007F..U+009F (invalid UTF-8 counts as
// such a character).
std::optional<std::string> clean(std::string_view text, std::size_t limit);

// The full Unicode lower-case form: the key under which names compare.
std::string lower(std::string_view text);

}  // namespace tvl::mod_organization
