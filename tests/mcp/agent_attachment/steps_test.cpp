// The checks of one upload: the id and name headers, the name and size,
// text files, the temporary file's suffix, staging and the converter's
// result.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/agent_attachment/conversion.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::agent_attachment {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// Takes the steps of an upload one at a time, each with plain inputs and no server. Headers give
// an id and a decoded name, the name and size are validated, and a text file may be used directly,
// while other bodies are staged in a temporary file whose suffix comes from the name. The
// converter's JSON answer is finally reduced to text. Most tests are tables in which an empty
// optional or a false flag marks a refusal, and the exact message is compared as well.
constexpr std::string_view kBadName = "附件文件名编码无效，请重新选择文件（文件名需使用 encodeURIComponent 编码）。";
constexpr std::string_view kInvalidName = "附件名称无效。请选择单个普通文件，或重命名后重试（文件名最多 255 个字符）。";
constexpr std::string_view kNoText = "附件未提取到文本，请选择含可读取文字的文件后重试。";

// A view without a copy: the string behind it must outlive the span. A temporary argument lasts
// until the end of the full expression, which covers the calls below.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HeadersTest, TheConversionIdHeaderIsOptionalButStrict) {
  TVL_ASSIGN_OR_FAIL(auto none, conversion_id_header({}));
  // A missing header is a success holding no id, unlike the empty header below, which is refused.
  EXPECT_FALSE(none);
  TVL_ASSIGN_OR_FAIL(auto id, conversion_id_header({{"x-attachment-conversion-id", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}}));
  // The id comes back in lower case, so both spellings lead to the same key.
  EXPECT_EQ(id, std::optional<std::string>("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  for (std::string_view bad : {"", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4\xC3"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(conversion_id_header({{"x-attachment-conversion-id", std::string(bad)}}),
                IsError(Kind::Invalid, "附件转换标识无效。"));
  }
}

TEST(HeadersTest, TheNameHeaderIsDecodedOnlyWhenWellFormed) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> name;  // none: refused
  };
  // Escapes may use either case of hex digit, and "+" stays a plus sign instead of becoming a
  // space. At the length limit, 3060 characters pass and 3061 do not.
  const Case cases[] = {
      {"%E6%96%87%E6%A1%A3.pdf", "文档.pdf"},
      {"a+b%2fc.txt", "a+b/c.txt"},  // decoded; the name check refuses it later
      {"%e2%82%ac.md", "€.md"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"100%.txt", std::nullopt},
      {"%G1.txt", std::nullopt},
      {"%4", std::nullopt},
      {"%FF.txt", std::nullopt},    // not UTF-8 once decoded
      {"a\x7f.txt", std::nullopt},  // not visible ASCII
      {"文档.pdf", std::nullopt},    // raw UTF-8, not encoded
      {repeat("a", 3060), repeat("a", 3060)},
      {repeat("a", 3061), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<missing>").substr(0, 40));
    Headers h;
    // An absent entry and an empty value differ: the first is refused, the second decodes to an
    // empty name, which validate_upload then rejects.
    if (c.header) h["x-attachment-name"] = *c.header;
    auto r = decode_name(h);
    if (c.name) {
      EXPECT_EQ(r.value_or("<refused>"), *c.name);
    }
    else
      EXPECT_THAT(r, IsError(Kind::Invalid, std::string(kBadName)));
  }
}

TEST(UploadTest, OnlyASinglePlainNameOfAtMost255CharactersPasses) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Length counts characters, not bytes: 255 of "文" take 765 bytes in UTF-8 and still pass. Names
  // that Windows reserves or cannot store, such as "CON.txt", "a:b.pdf" and "name.", are refused
  // on every platform the test runs on.
  const Case cases[] = {
      {"report.pdf", true},
      {repeat("文", 255), true},
      {repeat("文", 256), false},
      {"   ", false},
      {"", false},
      {"a/b.pdf", false},
      {"a\\b.pdf", false},
      {"..", false},
      {"CON.txt", false},
      {"a:b.pdf", false},
      {"name.", false},
      {"tab\there.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    // A size of 1 keeps the empty-file check out of the way, so a refusal here is due to the name.
    auto r = validate_upload(c.name, 1);
    if (c.ok)
      TVL_EXPECT_OK(r);
    else
      EXPECT_THAT(r, IsError(Kind::Invalid, std::string(kInvalidName)));
  }
  EXPECT_THAT(validate_upload("a.pdf", 0), IsError(Kind::Invalid, "附件为空，请选择包含内容的文件。"));
}

TEST(UploadTest, TextFilesAreTakenAsTheyAreOnlyWhenCleanUtf8) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> text;
  };
  // The leading byte order mark is dropped from the text. The string with a NUL needs its explicit
  // length of 8, since construction from the bare literal would stop after "nul".
  const Case cases[] = {
      {"NOTES.MD", "\xEF\xBB\xBF# 标题\n", "# 标题\n"},
      {"a.markdown", "x", "x"},
      {"a.Txt", "plain", "plain"},
      {"a.txt", std::string("nul\0byte", 8), std::nullopt},
      {"a.txt", "caf\xE9", std::nullopt},  // a legacy encoding
      {".md", "x", std::nullopt},          // no extension
      {"a.md.pdf", "x", std::nullopt},
      {"a.pdf", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = utf8_text_attachment(c.name, bytes(c.body));
    // A wrong extension and unusable bytes both give no value, not an error.
    EXPECT_EQ(r ? std::optional<std::string>(*r) : std::nullopt, c.text);
  }
  // The ideographic space U+3000 counts as white space too.
  EXPECT_THAT(require_text(" \n\t\u3000"), IsError(Kind::Invalid, std::string(kNoText)));
  TVL_EXPECT_OK(require_text(" x "));
}

TEST(UploadTest, TheSuffixKeepsAShortPlainExtensionInItsCase) {
  // Only the part after the last dot counts, so "a.tar.gz" gives ".gz". Sixteen characters after
  // the dot are kept, while seventeen, a hyphen or a non-ASCII letter give an empty suffix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.PDF", ".PDF"},         {"a.tar.gz", ".gz"},      {".bashrc", ""},
      {"noext", ""},             {"a.d-x", ""},            {"a.文档", ""},
      {"a.abcdefghij012345", ".abcdefghij012345"}, {"a.abcdefghij0123456", ""},
  };
  for (const auto& [name, suffix] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(temporary_suffix(name), suffix);
  }
}

class StageTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  test::TempDir dir;
};

TEST_F(StageTest, TheFileIsPrivateNewAndHoldsTheBody) {
  std::string body(300000, 'x');
  // One odd byte deep in the body makes a shifted or misplaced stretch visible, which a run of
  // equal letters would hide.
  body[131072] = 'y';
  TVL_ASSIGN_OR_FAIL(auto path, stage_upload(bytes(body), "Scan.PDF", dir.path(), {}));
  const auto name = path.filename().string();
  EXPECT_TRUE(name.starts_with("tvl-attachment-")) << name;
  EXPECT_TRUE(name.ends_with(".PDF")) << name;
  // 15 characters of prefix, 6 in between and 4 for ".PDF" make 25.
  EXPECT_EQ(name.size(), std::string("tvl-attachment-").size() + 6 + 4);
  struct stat st {};
  // lstat does not follow links, so a symbolic link would show its own mode here.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits, so this demands read and write for the owner and
  // nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::read_file(path), body);
}

TEST_F(StageTest, ACancelledOrFailedStageLeavesNothing) {
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_THAT(stage_upload(bytes("abc"), "a.pdf", dir.path(), cancelled), IsErrorKind(Kind::Cancelled));
  EXPECT_TRUE(entries().empty());
  // The missing directory must not be created on the way: it would show up in entries() below.
  EXPECT_THAT(stage_upload(bytes("abc"), "a.pdf", dir.path() / "missing", {}),
              IsError(Kind::Other, "无法写入附件临时文件。请检查系统临时目录的权限和剩余空间后重试。"));
  EXPECT_TRUE(entries().empty());
}

TEST(ExtractTest, TextItemsAreJoinedAndFlaggedResultsRefused) {
  struct Case {
    std::string_view name;
    std::string_view result;
    std::optional<std::string> markdown;  // none: the no-text refusal
  };
  // Text items are joined by a blank line and not trimmed, so the space after "b" survives. An
  // item whose "text" is the number 7 is skipped, not treated as an error.
  const Case cases[] = {
      {"two texts", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b "}]})", "a\n\nb "},
      {"others skipped",
       R"({"content":[{"type":"image","data":"x"},{"type":"text","text":7},{"type":"text","text":"only"}]})", "only"},
      {"white space only", R"({"content":[{"type":"text","text":" "},{"type":"text","text":"\n"}]})", std::nullopt},
      {"no content", R"({})", std::nullopt},
      {"isError false", R"({"isError":false,"content":[{"type":"text","text":"ok"}]})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVL_ASSIGN_OR_FAIL(auto value, json::parse(c.result));
    auto r = extract_markdown(value);
    if (c.markdown) {
      EXPECT_EQ(r.value_or("<refused>"), *c.markdown);
    }
    else
      EXPECT_THAT(r, IsError(Kind::Invalid, std::string(kNoText)));
  }
  // The flag wins over the content: usable text is present, yet the result is refused with its own
  // message.
  TVL_ASSIGN_OR_FAIL(auto flagged, json::parse(R"({"isError":true,"content":[{"type":"text","text":"has text"}]})"));
  EXPECT_THAT(extract_markdown(flagged),
              IsError(Kind::Invalid, "MarkItDown 未能转换此文件。请检查文件格式、是否损坏或加密，再重新选择附件。"));
}

}  // namespace
}  // namespace tvl::agent_attachment
