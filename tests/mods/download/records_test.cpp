/*
 * Checks the building blocks of a download: which file names are accepted, how the ETag and
 * Content-Range headers are read, whether a cached file is still the one examined earlier, and the
 * JSON forms of the records. The header and name tests are tables whose rows sit on either side of
 * a rule. The file test runs in sequence on one file, each step relying on the state left by the
 * step before. The JSON tests read and write the partial-download, artifact and progress records,
 * including an artifact whose fields lie flat inside another record.
 */
#include "mods/download/records.h"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include "result_matchers.h"
#include "test_support.h"

namespace tvl::download {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

constexpr std::string_view kNotPlain = "下载文件名必须是单个普通文件名";

// Counts pieces, not bytes, which matters for the multi-byte names below.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SafeFilename, Table) {
  struct Case {
    std::string name;
    Kind kind;  // Kind::Presented stands for "accepted"
    std::string message;
  };
  // The limit is 180 bytes, not characters: "模" takes three bytes in UTF-8, so 60 of them make 180
  // and pass, while 61 make 183 and are refused. Length, separators and a leading dot give
  // Invalid, which is also how ".." is caught. Device names, forbidden characters, a trailing dot
  // and the empty name are reported as UnsafeArchive, with wording that speaks of archive entries.
  const Case cases[] = {
      {std::string(180, 'a'), Kind::Presented, ""},
      {std::string(181, 'a'), Kind::Invalid, std::string(kNotPlain)},
      {repeat("模", 60), Kind::Presented, ""},
      {repeat("模", 61), Kind::Invalid, std::string(kNotPlain)},
      {"a\\b.zip", Kind::Invalid, std::string(kNotPlain)},
      {"a/b.zip", Kind::Invalid, std::string(kNotPlain)},
      {".hidden.zip", Kind::Invalid, std::string(kNotPlain)},
      {"..", Kind::Invalid, std::string(kNotPlain)},
      {"CON.zip", Kind::UnsafeArchive, "设备名称条目: CON.zip"},
      {"what?.zip", Kind::UnsafeArchive, "不安全的条目名: what?.zip"},
      {"mod.zip.", Kind::UnsafeArchive, "不安全的条目名: mod.zip."},
      {"", Kind::UnsafeArchive, "空的归档条目名"},
      {"My Mod 1.2 (final).zip", Kind::Presented, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = safe_filename(c.name);
    if (c.kind == Kind::Presented) {
      TVL_EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, IsError(c.kind, c.message));
    }
  }
}

TEST(SuspiciousName, Table) {
  struct Case {
    const char* name;
    bool suspicious;
  };
  // Only the text after the last dot counts, in any letter case, so "a.tar.gz" is judged by "gz".
  // A name without a dot is judged whole: "zip" passes and "README" does not. "a." and the empty
  // name leave nothing to match and are suspicious.
  for (const Case c : {Case{"a.ZIP", false}, Case{"a.tar.gz", false}, Case{"a.7z", false}, Case{"a.BZ2", false},
                       Case{"a.xz", false}, Case{"a.rar", false}, Case{"a.jar", true}, Case{"a.tgz", true},
                       Case{"a.exe", true}, Case{"zip", false}, Case{"README", true}, Case{"a.", true},
                       Case{"", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suspicious_name(c.name), c.suspicious);
  }
}

TEST(StrongEtag, Table) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> tag;
  };
  // An accepted tag is returned with its quotes. The empty tag, two quotes, is valid, but a lone
  // quote is not. Weak tags are refused, and so are a space, a tab, a further quote or non-ASCII
  // bytes between the quotes.
  const Case cases[] = {
      {"\"abc\"", "\"abc\""}, {"W/\"abc\"", std::nullopt}, {"\"a c\"", std::nullopt}, {"\"", std::nullopt},
      {"\"\"", "\"\""},       {std::nullopt, std::nullopt}, {"", std::nullopt},        {"abc", std::nullopt},
      {"\"a\"b\"", std::nullopt}, {"\"a\tb\"", std::nullopt}, {"\"\xc3\xa9\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(strong_etag(c.header), c.tag);
  }
}

TEST(ContentRangeHeader, Table) {
  EXPECT_EQ(content_range("bytes 0-99/100").value_or(ContentRange{}), (ContentRange{0, 99, 100}));
  // A plus sign before a number is tolerated: "+5" reads as 5.
  EXPECT_EQ(content_range("bytes +5-9/10").value_or(ContentRange{}), (ContentRange{5, 9, 10}));
  struct Case {
    std::optional<std::string_view> header;
    const char* message;
  };
  // The four messages mark successive stages. A header with a control byte is treated like a
  // missing one. Next the shape is checked: lower-case "bytes", a dash and a slash. Then the
  // numbers, where "*", an empty start and a total too large for the integer type fail. Last comes
  // the range: the start may not pass the end, and the end must lie below the total, so 100 of 100
  // fails because the last byte is 99.
  const Case cases[] = {
      {std::nullopt, "206 缺少 Content-Range"},
      {"bytes 0-1/2\x01", "206 缺少 Content-Range"},
      {"", "Content-Range 格式无效"},
      {"Bytes 0-99/100", "Content-Range 格式无效"},
      {"bytes 0-99", "Content-Range 格式无效"},
      {"bytes 099/100", "Content-Range 格式无效"},
      {"bytes 0-99/*", "Content-Range 数值无效"},
      {"bytes -5-9/10", "Content-Range 数值无效"},
      {"bytes 0-99/99999999999999999999999", "Content-Range 数值无效"},
      {"bytes 100-99/200", "Content-Range 范围无效"},
      {"bytes 0-100/100", "Content-Range 范围无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_THAT(content_range(c.header), IsError(Kind::Invalid, c.message));
  }
}

TEST(FileChecks, LinksAndReplacement) {
  test::TempDir dir;
  const auto file = dir / "a.part";
  test::write_file(file, "0123");
  // meta remembers the file as examined now; same_file later compares the path against it.
  TVL_ASSIGN_OR_FAIL(auto meta, check_regular(file));
  EXPECT_EQ(meta.size, 4u);
  TVL_EXPECT_OK(same_file(file, meta));

  std::filesystem::create_symlink(file, dir / "link");
  EXPECT_THAT(check_regular(dir / "link"), IsError(Kind::Denied, "下载缓存不得是链接或特殊文件"));
  EXPECT_THAT(check_regular(dir.path()), IsError(Kind::Denied, "下载缓存不得是链接或特殊文件"));
  EXPECT_THAT(check_regular(dir / "missing"), IsErrorKind(Kind::Io));

  // A second hard link makes the file refusable under its original name too. The link is removed
  // again so that the later checks of this file can succeed.
  std::filesystem::create_hard_link(file, dir / "second");
  EXPECT_THAT(check_regular(file), IsError(Kind::Denied, "下载缓存不得是硬链接"));
  std::filesystem::remove(dir / "second");

  // The replacement has the same bytes and size as the original. It is created while the original
  // still exists, so the two are distinct files, and only a comparison of file identity can tell
  // them apart.
  test::write_file(dir / "copy", "0123");
  std::filesystem::rename(dir / "copy", file);
  EXPECT_THAT(same_file(file, meta), IsError(Kind::Denied, "下载文件已被替换"));

  // The old meta describes the replaced file, so a new one is taken before testing the next kind
  // of change.
  TVL_ASSIGN_OR_FAIL(auto fresh, check_regular(file));
  test::write_file(dir / "extra", "");
  {
    // Appending keeps the same file but grows it from 4 to 6 bytes, which is reported as changed,
    // not as replaced.
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("45", f);
    std::fclose(f);
  }
  EXPECT_THAT(same_file(file, fresh), IsError(Kind::Denied, "下载文件已变化"));
}

TEST(PartialMetaRecord, Forms) {
  const PartialMeta expected{"6f1c9a7e-1111-4222-8333-444455556666", "dl", "\"e\"", 10};
  // Members of the object form may come in any order; the array form below must follow id,
  // fingerprint, etag, total.
  TVL_ASSIGN_OR_FAIL(auto object, json::from_text<PartialMeta>(
                                      R"({"total":10,"etag":"\"e\"","fingerprint":"dl","id":"6f1c9a7e-1111-4222-8333-444455556666"})"));
  EXPECT_EQ(object, expected);
  TVL_ASSIGN_OR_FAIL(auto array, json::from_text<PartialMeta>(R"(["6f1c9a7e-1111-4222-8333-444455556666","dl","\"e\"",10])"));
  EXPECT_EQ(array, expected);
  // The total may be missing, as when a server gave no length. The id "x" is also accepted, so
  // reading does not check that it is a UUID.
  TVL_ASSIGN_OR_FAIL(auto no_total, json::from_text<PartialMeta>(R"({"id":"x","fingerprint":"dl","etag":""})"));
  EXPECT_FALSE(no_total.total.has_value());
  EXPECT_THAT(json::from_text<PartialMeta>(R"({"id":"x","fingerprint":"dl","etag":"","extra":1})"),
              IsError(Kind::Json, testing::HasSubstr("unknown field `extra`")));
  // Leaving out the total works only in the object form; an array needs all four elements.
  EXPECT_THAT(json::from_text<PartialMeta>(R"(["x","dl",""])"), IsErrorKind(Kind::Json));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(expected));
  EXPECT_EQ(text, R"({"id":"6f1c9a7e-1111-4222-8333-444455556666","fingerprint":"dl","etag":"\"e\"","total":10})");
}

// Stands for a record that carries the artifact's fields next to its own instead of nested under a
// key.
struct Receipt {
  std::string task;
  DownloadArtifact artifact;
};
// Both parts read from the same reader, so each one's members are known to it when finish() runs.
// Errors from either part reach the caller through that final result, which is why it must come
// last.
Result<void> json_read(json::Node in, Receipt& out) {
  json::ObjectReader r(in, "Receipt");
  r.required("task", out.task);
  read_fields(r, out.artifact);
  return r.finish();
}

TEST(Artifact, ObjectAndFlattenedForms) {
  DownloadArtifact a{"p1", "/data/downloads/d/p1-mod.zip", "mod.zip", 4, std::string(64, 'a'), std::string(128, 'b'),
                     true, true, false, {"警告"}};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(a));
  // Kept without braces so that the same text serves as the whole artifact and, after "task", as
  // part of a receipt.
  const std::string fields = fmt::format(
      R"("id":"p1","path":"/data/downloads/d/p1-mod.zip","filename":"mod.zip","size":4,"sha256":"{}","sha512":"{}",)"
      R"("integrity_verified":true,"requires_review":true,"auto_install_allowed":false,"warnings":["警告"])",
      std::string(64, 'a'), std::string(128, 'b'));
  EXPECT_EQ(text, "{" + fields + "}");

  TVL_ASSIGN_OR_FAIL(auto receipt, json::from_text<Receipt>(R"({"task":"t",)" + fields + "}"));
  EXPECT_EQ(receipt.artifact, a);
  // Cuts one member out of the flat form. The error names it, which shows that the artifact's own
  // fields stay required inside another record.
  std::string missing = R"({"task":"t",)" + fields + "}";
  missing.replace(missing.find(R"(,"auto_install_allowed":false)"), std::string_view(R"(,"auto_install_allowed":false)").size(), "");
  EXPECT_THAT(json::from_text<Receipt>(missing), IsError(Kind::Json, testing::HasSubstr("missing field `auto_install_allowed`")));
  EXPECT_EQ(DownloadArtifact(a).into_user_paths(), a);
}

TEST(Progress, Writer) {
  // An unknown total is written as null, so the key is present either way.
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(DownloadProgress{"dl-1", DownloadPhase::Verifying, 5, std::nullopt, 2}));
  EXPECT_EQ(text, R"({"id":"dl-1","phase":"verifying","downloaded":5,"total":null,"attempt":2})");
}

}  // namespace
}  // namespace tvl::download
