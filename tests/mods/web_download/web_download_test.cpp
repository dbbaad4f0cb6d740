#include "mods/web_download/web_download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "result_matchers.h"

namespace tvl::sources::web_download {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

TEST(WebDownloadParse, Table) {
  struct Case {
    std::string link;
    Kind kind;  // Kind::Presented stands for "accepted"
    std::string message;
  };
  const std::string base = "https://cdn.example.org/files/";
  // 2,048 bytes, the file name itself short.
  const std::string long_ok = base + std::string(2048 - base.size() - 8, 'a') + "/mod.zip";
  const Case cases[] = {
      {" " + base + "a.zip", Kind::Invalid, "网页归档直链格式无效或过长"},
      {base + "a.zip ", Kind::Invalid, "网页归档直链格式无效或过长"},
      {base + "a\t.zip", Kind::Invalid, "网页归档直链格式无效或过长"},
      {base + "a\\b.zip", Kind::Invalid, "网页归档直链格式无效或过长"},
      {long_ok, Kind::Presented, ""},
      {long_ok + "x", Kind::Invalid, "网页归档直链格式无效或过长"},
      {"https://cdn.example.org:443/files/a.zip", Kind::Presented, ""},
      {"https://cdn.example.org:8443/files/a.zip", Kind::Denied, "网页归档只允许标准 HTTPS 端口"},
      {base + "a.zip?", Kind::Denied, "只接受不含参数或签名的公开归档直链"},
      {base + "a.zip?sig=1", Kind::Denied, "只接受不含参数或签名的公开归档直链"},
      {base + "a.zip#x", Kind::Denied, "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment"},
      {"http://cdn.example.org/a.zip", Kind::Denied, "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment"},
      {"https://127.0.0.1/a.zip", Kind::Denied, "拒绝非公网下载地址"},
      {base + "%FF.zip", Kind::Invalid, "网页归档文件名必须是 UTF-8"},
      {base + "a%2Fb.zip", Kind::Invalid, "网页归档文件名不是安全的单个文件名"},
      {base + ".hidden.zip", Kind::Invalid, "网页归档文件名不是安全的单个文件名"},
      {base, Kind::Invalid, "网页归档文件名不是安全的单个文件名"},
      {base + "a%E2%80%AE.zip", Kind::Invalid, "网页归档文件名包含方向控制字符"},
      {base + "mod.gz", Kind::Unsupported, "网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"},
      {base + "mod.tar", Kind::Unsupported, "网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"},
      {base + "mod.exe", Kind::Unsupported, "网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 80));
    auto r = WebDownload::parse(c.link);
    if (c.kind == Kind::Presented) TVL_EXPECT_OK(r);
    else EXPECT_THAT(r, IsError(c.kind, c.message));
  }
}

TEST(WebDownloadParse, NamesAndKinds) {
  struct Case {
    const char* segment;
    const char* filename;
    ArchiveKind::Value kind;
  };
  for (const Case c : {Case{"My%20Mod.ZIP", "My Mod.ZIP", ArchiveKind::Zip}, Case{"pack.JAR", "pack.JAR", ArchiveKind::Zip},
                       Case{"mod.tar.gz", "mod.tar.gz", ArchiveKind::TarGz}, Case{"mod.TGZ", "mod.TGZ", ArchiveKind::TarGz},
                       Case{"m.7z", "m.7z", ArchiveKind::SevenZip}, Case{"m.rar", "m.rar", ArchiveKind::Rar}}) {
    SCOPED_TRACE(c.segment);
    TVL_ASSIGN_OR_FAIL(auto d, WebDownload::parse(fmt::format("https://cdn.example.org/f/{}", c.segment)));
    EXPECT_EQ(d.filename, c.filename);
    EXPECT_EQ(static_cast<ArchiveKind::Value>(d.kind), c.kind);
  }
  EXPECT_THAT(archive_for_filename("7z"), IsErrorKind(Kind::Unsupported));
}

TEST(ValidatedEndpoint, Limits) {
  const std::string base = "https://cdn.example.org/";
  TVL_EXPECT_OK(validated_endpoint(base + std::string(8192 - base.size(), 'a')));
  EXPECT_THAT(validated_endpoint(base + std::string(8193 - base.size(), 'a')),
              IsError(Kind::Invalid, "网页下载地址格式无效或过长"));
  // Under the text limit, but longer once the space is percent-encoded.
  EXPECT_THAT(validated_endpoint(base + "a" + std::string(8000, ' ') + "b"), IsError(Kind::Invalid, "网页下载地址过长"));
}

TEST(ArchiveKindMatches, Signatures) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_FALSE(ArchiveKind(ArchiveKind::Zip).matches(Bytes{0x50, 0x4B, 0x03}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::Zip).matches(Bytes{0x50, 0x4B, 0x05, 0x06}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::Zip).matches(Bytes{0x50, 0x4B, 0x03, 0x04, 0x14}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::Rar).matches(Bytes{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}));
  EXPECT_FALSE(ArchiveKind(ArchiveKind::Rar).matches(Bytes{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::Rar).matches(Bytes{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::SevenZip).matches(Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}));
  EXPECT_FALSE(ArchiveKind(ArchiveKind::SevenZip).matches(Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27}));
  EXPECT_TRUE(ArchiveKind(ArchiveKind::TarGz).matches(Bytes{0x1F, 0x8B, 0x08}));
  EXPECT_FALSE(ArchiveKind(ArchiveKind::TarGz).matches(Bytes{0x1F, 0x8B, 0x07}));
}

}  // namespace
}  // namespace tvl::sources::web_download
