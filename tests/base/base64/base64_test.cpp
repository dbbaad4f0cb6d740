// The strict decoder: what it accepts decodes exactly, and every
// non-canonical spelling of the same bytes is refused.

#include "base/base64/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tvl::base64 {
namespace {

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  if (!decode(text, [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); }))
    return std::nullopt;
  return out;
}

TEST(Base64, CanonicalFormsDecode) {
  const struct {
    std::string_view text;
    std::string_view bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(decoded(c.text), std::string(c.bytes));
  }
}

TEST(Base64, NonCanonicalFormsAreRefused) {
  const std::string_view cases[] = {
      "Zg=",       // length not a multiple of four
      "Zh==",      // trailing bits set
      "Zm9=",      // trailing bits set
      "Zg==Zg==",  // padding before the end
      "Z===",      // too much padding
      "Zm=v",      // padding in the middle of the last quad
      "Zm9v\n",    // white space
      "Zm9 v",
      "-_-_",      // URL-safe letters
      "Zm9v====",
  };
  for (auto text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(decoded(text), std::nullopt);
  }
}

TEST(Base64, LongInputArrivesInBlocksAndWhole) {
  std::string bytes;
  for (int i = 0; i < 10'000; ++i) bytes.push_back(static_cast<char>(i * 7));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    if (n > 1) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    text += n > 2 ? kAlphabet[v & 63] : '=';
  }
  std::size_t calls = 0;
  std::string out;
  ASSERT_TRUE(decode(text, [&](const std::uint8_t* p, std::size_t n) {
    ++calls;
    out.append(reinterpret_cast<const char*>(p), n);
  }));
  EXPECT_EQ(out, bytes);
  EXPECT_LT(calls, 10u);
  EXPECT_EQ(announced_length(text), bytes.size());
  // One bad letter far in is still found.
  text[5000] = '*';
  EXPECT_FALSE(decode(text, [](const std::uint8_t*, std::size_t) {}));
}

}  // namespace
}  // namespace tvl::base64
