// Attachments: the strict reader, the acceptance rules over real image files
// of the four types (tests/fixtures/attachments), and the size reckoning.

#include "agent/attachments/attachment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "result_matchers.h"
#include "test_support.h"

namespace tvl::agent::attachments {
namespace {

using error::Kind;
using test::IsError;

// Encodes in the standard alphabet with padding, three bytes into one 24-bit group and that into
// four 6-bit symbols. Each char goes through uint8_t first, as a signed char of 0x80 or more would
// otherwise smear its sign bits over the group.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap around
  // for inputs shorter than two bytes. One or two bytes may be left for the branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                   std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // One leftover byte fills two symbols, the second with four zero bits at its end. For "RIFF" the
  // loop turns RIF into UklG, and the last F (0x46) gives R and g, hence UklGRg==.
  if (bytes.size() - i == 1) {
    const auto v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const auto v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
    out += '=';
  }
  return out;
}

std::string fixture(std::string_view name) {
  return test::read_file(test::source_dir() / "tests/fixtures/attachments" / name);
}

// Expected when the header of the data URL is not accepted. The attachment name is part of the
// message, so the image tests must pass "x" as the name.
const std::string kFormat = "图片「x」必须是 PNG、JPEG、WebP 或 GIF 的 Base64 数据，请转换并重新添加图片";
// Expected when the header is accepted but the payload is not: bad Base64, or bytes that do not
// fit the declared type.
const std::string kData = "图片「x」的数据无效或与格式不符，请重新导出并添加图片";

TEST(AttachmentJson, WrittenKindFirstAndReadStrictly) {
  TVL_ASSIGN_OR_FAIL(auto image, json::to_text(Attachment::image("a.png", "data:image/png;base64,AAAA")));
  EXPECT_EQ(image, R"({"kind":"image","name":"a.png","dataUrl":"data:image/png;base64,AAAA"})");
  TVL_ASSIGN_OR_FAIL(auto doc, json::to_text(Attachment::document("a.md", "# x")));
  EXPECT_EQ(doc, R"({"kind":"document","name":"a.md","markdown":"# x"})");
  // The reader takes the members in any order, here with kind last, although the writer puts kind
  // first.
  EXPECT_EQ(json::from_text<Attachment>(R"({"name":"a.md","markdown":"# x","kind":"document"})"),
            Attachment::document("a.md", "# x"));

  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"kind":"image","name":"a","dataUrl":"d","size":1})", "unknown field `size`"},
      {R"({"kind":"image","name":"a","markdown":"d"})", "unknown field `markdown`"},
      {R"({"kind":"video","name":"a","dataUrl":"d"})", "unknown variant `video`"},
      {R"({"kind":"document","name":"a"})", "missing field `markdown`"},
      {R"({"name":"a","dataUrl":"d"})", "missing field `kind`"},
  };
  // The fields allowed depend on kind, so markdown is unknown inside an image. A missing kind is
  // an error even where dataUrl would tell the two apart.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(json::from_text<Attachment>(c.text), IsError(Kind::Json, testing::HasSubstr(c.error)));
  }
}

TEST(UserInput, TextAndNameRules) {
  const auto doc = [](std::string name) { return Attachment::document(std::move(name), "# x"); };
  std::string cjk255, cjk256;
  // This character takes three bytes in UTF-8, so the 255-character name is 765 bytes long. Its
  // acceptance shows that the limit counts characters, not bytes.
  for (int i = 0; i < 255; ++i) cjk255 += "图";
  cjk256 = cjk255 + "图";
  const std::string kName = "附件名称必须为 1–255 个字符，且不能包含控制字符";
  struct Case {
    const char* what;
    std::string text;
    std::vector<Attachment> attachments;
    // No value means that the input must be accepted.
    std::optional<std::string> error;
  } cases[] = {
      {"blank text alone", "   ", {}, "消息为空"},
      {"empty text with a document", "", {doc("a.md")}, std::nullopt},
      {"255 CJK characters", "", {doc(cjk255)}, std::nullopt},
      {"256 characters", "", {doc(cjk256)}, kName},
      {"spaces only", "", {doc("   ")}, kName},
      {"spaces around", "", {doc("  a b  ")}, std::nullopt},
      {"tab", "", {doc("a\tb")}, kName},
      {"U+0085", "", {doc("a\u0085b")}, kName},
      {"U+007F", "", {doc("a\x7f")}, kName},
      {"blank Markdown", "x", {Attachment::document(" a.md", " \n ")}, "文档「 a.md」的 Markdown 为空"},
      {"first failure reported", "x", {doc("ok"), Attachment::image("x", "nope"), doc("")}, kFormat},
  };
  // Blank text is refused only when nothing is attached. Names may have spaces around them but not
  // consist of them, and the Markdown message quotes the name with its leading space. U+0085 is
  // two bytes in UTF-8, so the control check has to look at code points. In the last row both the
  // image and the empty name are bad; the image's message wins because it comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = validate_user_input(c.text, c.attachments);
    // The braces keep the else with this if, since the assertion macro expands to an if/else of
    // its own.
    if (c.error) { EXPECT_THAT(r, IsError(Kind::Invalid, *c.error)); }
    else TVL_EXPECT_OK(r);
  }
}

TEST(ImageCheck, RealFilesUnderTheirHeaders) {
  // The same word serves as MIME subtype and as file extension, so a new fixture must be named
  // after its subtype, jpeg and not jpg.
  for (const char* type : {"png", "jpeg", "gif", "webp"}) {
    SCOPED_TRACE(type);
    const auto url = fmt::format("data:image/{};base64,{}", type, base64(fixture(fmt::format("pixel.{}", type))));
    TVL_EXPECT_OK(validate_image("x", url));
    // Empty text is enough when an image is attached, and the same URL must pass by this route
    // too.
    TVL_EXPECT_OK(validate_user_input("", std::vector{Attachment::image("x", url)}));
  }
  const auto png = base64(fixture("pixel.png"));
  // The header is a valid one and the Base64 is intact, so the mismatch with the PNG bytes counts
  // as a data error, not a format error.
  EXPECT_THAT(validate_image("x", "data:image/jpeg;base64," + png), IsError(Kind::Invalid, kData));
  // The payload stays a good PNG, which leaves the header as the sole cause. It has to match
  // exactly: lower case, no alias such as jpg, no trailing space and no extra parameter.
  for (const char* header : {"data:image/jpg;base64", "data:image/PNG;base64", "data:image/bmp;base64",
                             "data:image/png;base64 ", "data:image/png;charset=x;base64", "data:image/png"}) {
    SCOPED_TRACE(header);
    EXPECT_THAT(validate_image("x", std::string(header) + "," + png), IsError(Kind::Invalid, kFormat));
  }
  EXPECT_THAT(validate_image("x", "data:image/png;base64" + png), IsError(Kind::Invalid, kFormat));
}

TEST(ImageCheck, PayloadFaults) {
  const auto jpeg = base64(fixture("pixel.jpeg"));
  const auto gif = base64(fixture("pixel.gif"));
  // One case below drops the last character. Without padding at the end it would drop data instead
  // and test something else.
  ASSERT_TRUE(gif.ends_with("="));
  std::string starred = jpeg;
  // The JPEG signature sits in the first four characters, so a fault at index 20 is found only if
  // the check goes on past the signature.
  starred[20] = '*';
  std::string broken_line = jpeg;
  // Index 16 is a boundary between groups of four, so the groups on both sides stay whole and the
  // line break itself is the fault.
  broken_line.insert(16, "\n");
  std::string url_safe = jpeg;
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"the four bytes RIFF", "data:image/webp;base64,UklGRg=="},
      {"asterisk after 16 good characters", "data:image/jpeg;base64," + starred},
      {"line break", "data:image/jpeg;base64," + broken_line},
      {"last padding character missing", "data:image/gif;base64," + gif.substr(0, gif.size() - 1)},
      {"non-zero trailing bits", "data:image/jpeg;base64,/9j/4R=="},
      {"padding inside", "data:image/jpeg;base64,/9j=" + jpeg.substr(4)},
      {"second comma in the payload", "data:image/jpeg;base64," + jpeg.substr(0, 8) + "," + jpeg.substr(8)},
      {"empty payload", "data:image/png;base64,"},
  };
  // These headers are all valid, so the data message is due each time. In 4R== the R is 17, binary
  // 010001, whose low four bits should be zero; 4Q== would be the canonical form. The header ends
  // at the first comma, which makes a second one an illegal payload character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(validate_image("x", c.url), IsError(Kind::Invalid, kData));
  }
  // A payload without + or / would come out of the replacement unchanged and still be valid, so
  // there would be nothing to refuse.
  if (url_safe != jpeg) {
    EXPECT_THAT(validate_image("x", "data:image/jpeg;base64," + url_safe), IsError(Kind::Invalid, kData));
  }
  // Exactly the four bytes RIFF under the WebP header: the issue's message.
  EXPECT_THAT(validate_image("x", "data:image/webp;base64,UklGRg=="),
              IsError(Kind::Invalid, "图片「x」的数据无效或与格式不符，请重新导出并添加图片"));
  // Only the first three JPEG bytes are needed.
  TVL_EXPECT_OK(validate_image("x", "data:image/jpeg;base64,/9j/"));
}

TEST(ImageBytes, FromLengthAndPadding) {
  // Builds a message part of the form {"type":"image_url","image_url":{"url":...}}, the shape that
  // image_bytes reads.
  const auto part = [](std::string url) {
    auto image = json::Value::object();
    image.add("url", std::move(url));
    auto p = json::Value::object();
    p.add("type", "image_url");
    p.add("image_url", std::move(image));
    return p;
  };
  // Four characters stand for three bytes, less one for each padding sign: abcd gives 3 and ab==
  // gives 4 * 3 / 4 - 2 = 1. A lone = must give 0 and not wrap below zero.
  EXPECT_EQ(image_bytes(part("data:image/png;base64,abcd")), 3u);
  EXPECT_EQ(image_bytes(part("data:image/png;base64,ab==")), 1u);
  EXPECT_EQ(image_bytes(part("x,=")), 0u);
  EXPECT_EQ(image_bytes(part("no comma")), std::nullopt);
  auto text = part("data:image/png;base64,abcd");
  // The image_url member is still there, so the type alone makes this part not an image.
  text.set("type", "text");
  EXPECT_EQ(image_bytes(text), std::nullopt);
  auto not_string = json::Value::object();
  not_string.add("type", "image_url");
  // The inner object has no url member at all, which must give no size instead of an error.
  not_string.add("image_url", json::Value::object());
  EXPECT_EQ(image_bytes(not_string), std::nullopt);
}

}  // namespace
}  // namespace tvl::agent::attachments
