#pragma once
// tvl::mod_library text rules — the Unicode white-space and control-character
// tests that the library's names, keys and labels are built with, so that
// the game key, the entry labels and the download intents agree on what a
// blank or unsafe text is. Pure functions; any thread.

#include <string>
#include <string_view>

namespace tvl::mod_library {

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// The text without Unicode white space at either end (invalid UTF-8 bytes
// are not white space and stay).
std::string_view trim_unicode(std::string_view text);
// True when a decoded character is a control character; invalid UTF-8
// counts as one, so that such bytes never pass as a clean name.
bool has_control(std::string_view text);

}  // namespace tvl::mod_library

namespace tvl::mod_library {

// True for exactly the canonical text of a UUID: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-". Ids the
// core handed out and gets back as text are accepted only in this form.
bool is_canonical_uuid(std::string_view text);

}  // namespace tvl::mod_library
