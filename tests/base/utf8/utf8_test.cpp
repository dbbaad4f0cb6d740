// White space trimming by the Unicode White_Space property.

#include "base/utf8/utf8.h"

#include <gtest/gtest.h>

namespace tvl::utf8 {
namespace {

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

}  // namespace
}  // namespace tvl::utf8
