#pragma once
// tvl::utf8::is_control — the control characters that every check of
// outside text refuses or drops: C0 (U+0000-U+001F), DEL (U+007F) and C1
// (U+0080-U+009F), the Unicode general category Cc. Checks that refuse more
// (bidirectional controls, invisible marks) add theirs to this one.

namespace tvl::utf8 {

constexpr bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace tvl::utf8
