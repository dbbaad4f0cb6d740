// Character properties and case mapping through ICU's C interface.

#include "base/unicode/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/utf8/utf8.h"

namespace tvl::unicode {

namespace {

// Opened once: the mapper is immutable after opening and ICU allows
// concurrent use of a const one.
const UCaseMap* root_case_map() {
  static const UCaseMap* const kMap = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    // Only an exhausted allocator fails here; nothing could be lowered then.
    if (U_FAILURE(status) || map == nullptr) std::abort();
    return map;
  }();
  return kMap;
}

}  // namespace

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The simple mapping: of every character whose full lower-case mapping has
// more than one character (only U+0130 unconditionally), the simple mapping
// is that first character; the unit test checks this over all code points.
char32_t lower_first(char32_t cp) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))); }

namespace {

// Lower-cases one piece that ICU's 32-bit lengths can hold.
void append_lower(std::string& out, std::string_view piece) {
  // Lower-casing grows a text by at most half (U+0130, two bytes, becomes
  // three); start with room for that and retry once with the exact size.
  const std::size_t at = out.size();
  std::size_t room = piece.size() + piece.size() / 2 + 4;
  for (;;) {
    out.resize(at + room);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + at, static_cast<int32_t>(room),
                                           piece.data(), static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(n) > room) {
      room = static_cast<std::size_t>(n);
      continue;
    }
    // Valid UTF-8 within the length limit leaves ICU nothing to refuse.
    if (U_FAILURE(status)) std::abort();
    out.resize(at + static_cast<std::size_t>(n));
    return;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string valid;
  if (!utf8::is_valid(text)) {
    valid = utf8::lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  // Pieces well inside ICU's 32-bit lengths, cut before a lead byte; only a
  // final sigma right at a cut of a text of hundreds of MiB could differ.
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    append_lower(out, text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace tvl::unicode
