// White space trimming by the Unicode White_Space property, and the
// control characters.

#include "base/utf8/utf8.h"
#include "base/utf8/control.h"

#include <gtest/gtest.h>

namespace tvl::utf8 {
namespace {

TEST(Utf8, TrimWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\r\v\fa", "a"},
      {"\u3000\u00a0x\u2028\u0085", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"x\xff ", "x\xff"},     // an invalid byte stops the trimming
      {"\xe3\x80", "\xe3\x80"},
      {"茶 ", "茶"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(Utf8, CountScalars) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("茶茶"), 2u);
  EXPECT_EQ(count_scalars("a\xff"), 2u);
}

TEST(TrimWhiteSpace, BothEndsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  *  Foo.esp  ", "*  Foo.esp"},
      {"\t\r\nx\x0b\x0c", "x"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},           // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},           // ZERO WIDTH SPACE is not white space
      {"\xFF a \xFF", "\xFF a \xFF"},                     // invalid bytes count as text
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(IsControl, CZeroDeleteAndCOne) {
  const struct {
    char32_t cp;
    bool control;
  } cases[] = {
      {0x00, true},   {0x09, true},  {0x1F, true},  {0x20, false}, {0x7E, false}, {0x7F, true},
      {0x80, true},   {0x9F, true},  {0xA0, false}, {0xAD, false},  // SOFT HYPHEN is a format character
      {0x202E, false},                                               // bidirectional controls are not Cc
      {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_control(c.cp), c.control) << std::hex << static_cast<unsigned>(c.cp);
}

}  // namespace
}  // namespace tvl::utf8
