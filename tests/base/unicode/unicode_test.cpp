// Character classes and lower-casing by the Unicode rules.

#include "base/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8/utf8.h"

namespace tvl::unicode {
namespace {

TEST(Unicode, Alphanumeric) {
  const struct {
    char32_t cp;
    bool alphanumeric;
  } cases[] = {
      {U'a', true},      {U'Z', true},     {U'7', true},      {U'天', true},     {U'ß', true},
      {U'Ⅻ', true},      // a letter number
      {U'½', true},      // an other number
      {U'٣', true},      // Arabic-Indic digit
      {U'ー', true},     // prolonged sound mark: Alphabetic though not a letter
      {U'_', false},     {U'.', false},    {U' ', false},     {U'\u3000', false}, {U'，', false},
      {U'\u0301', false},  // a combining mark
      {U'€', false},     {U'\u200b', false}, {U'\u202e', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphanumeric);
  }
}

TEST(Unicode, LowerFirstIsTheFirstCharacterOfTheFullMapping) {
  EXPECT_EQ(lower_first(U'A'), U'a');
  EXPECT_EQ(lower_first(U'a'), U'a');
  EXPECT_EQ(lower_first(U'\u0130'), U'i');
  EXPECT_EQ(lower_first(U'Σ'), U'σ');
  EXPECT_EQ(lower_first(U'Ａ'), U'ａ');
  EXPECT_EQ(lower_first(U'天'), U'天');
  // Every scalar value: the single-character rule agrees with the first
  // character of the full mapping of that character alone.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    utf8::append(one, cp);
    const std::string lowered = to_lower(one);
    ASSERT_FALSE(lowered.empty()) << static_cast<std::uint32_t>(cp);
    const auto first = utf8::decode(lowered, 0);
    ASSERT_EQ(lower_first(cp), first.cp) << static_cast<std::uint32_t>(cp);
  }
}

TEST(Unicode, ToLower) {
  const struct {
    std::string_view text;
    std::string_view lower;
  } cases[] = {
      {"", ""},
      {"Skyrim Special Edition", "skyrim special edition"},
      {"\u0130stanbul", "i\u0307stanbul"},  // the one unconditional expansion
      {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"ΣΑ", "\u03c3\u03b1"},
      {"ＡＢＣ《上古卷轴》", "ａｂｃ《上古卷轴》"},
      {"Straße", "straße"},
      {"a\xff" "B", "a\uFFFD" "b"},  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace tvl::unicode
