#pragma once
// tvl::mod_library text rules — the Unicode white-space and control-character
// tests that the library's names, keys and labels are built with, so that
// the game key, the entry labels and the download intents agree on what a
// blank or unsafe text is. Pure functions; any thread.

#include <string>
#include <string_view>

#include "base/utf8/control.h"
#include "platform/util/util.h"

namespace tvl::mod_library {

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
using utf8::is_control;
// The text without Unicode white space at either end (invalid UTF-8 bytes
// are not white space and stay).
std::string_view trim_unicode(std::string_view text);
// True when a decoded character is a control character; invalid UTF-8
// counts as one, so that such bytes never pass as a clean name.
bool has_control(std::string_view text);

}  // namespace tvl::mod_library

namespace tvl::mod_library {

// The canonical UUID rule, as the library's own.
using util::is_canonical_uuid;

}  // namespace tvl::mod_library
