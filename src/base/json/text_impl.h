#pragma once
// Private to tvl::json: byte-level helpers shared by the parser, the readers
// and the writers.

#include <cstdint>
#include <string>
#include <string_view>

namespace tvl::json::detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends `s` as a JSON string literal with the fixed escape set.
void append_quoted(std::string& out, std::string_view s);

// Appends the shortest round-trip form of a finite double.
void append_double(std::string& out, double d);
// The same for a float, by its own shortest digits (0.1f is "0.1").
void append_float(std::string& out, float f);

// The string as a debugging literal, for "invalid type: string \"…\""
// messages: quoted, with \" \\ \t \r \n \0 and \u{…} (lower-case hex) for
// other control, format, separator and combining characters.
std::string debug_quoted(std::string_view s);

}  // namespace tvl::json::detail
