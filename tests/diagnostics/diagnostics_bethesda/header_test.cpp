// The TES4 header reader over headers written byte by byte.

#include "diagnostics/diagnostics_bethesda/header.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../diagnostics_pages/diag_fixture.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "tes4.h"

namespace tvl::diagnostics::bethesda {
namespace {

using namespace test::tes4;
using Kind = HeaderIssueKind;

HeaderResult parse(std::string_view bytes, std::uint64_t file_size = 0) {
  // A file_size of 0 means that the bytes are the whole file; another value makes them a prefix of
  // a longer one.
  return parse_header(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      file_size ? file_size : bytes.size());
}

TEST(ParseHeader, Issues) {
  // One more than the 4096 allowed. An empty subrecord takes 6 bytes, so the area is 24582 bytes
  // and the count is exceeded, not the data size.
  std::string subrecords4097;
  for (int i = 0; i < 4097; ++i) subrecords4097 += sub("EDID", "");
  // The names differ, so the limit of 256 is reached before a duplicate could be found.
  std::string masters257;
  for (int i = 0; i < 257; ++i) masters257 += mast(fmt::format("m{}.esm", i));
  const std::string big = record(std::string(131073, '\0'));
  // Cases sit just past a rule where they can: 23 bytes is one short of the 24-byte record header,
  // and 131073 is one over the data limit. "prefix" and "cut" use the same 30 bytes of a 34-byte
  // record; in a file of 1000 bytes that is Limited, because the rest was merely not read, but as
  // a whole file it is Invalid.
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t file_size;
    Kind kind;
    std::string message;
  } cases[] = {
      {"short", std::string(23, '\0'), 0, Kind::Invalid, "文件短于 TES4 记录头"},
      {"tes3", record("", 0, "TES3"), 0, Kind::Invalid, "首个记录不是 TES4"},
      {"compressed", record(sub("HEDR", "x"), 0x40000), 0, Kind::Limited, "TES4 记录带压缩标记，未解压解析"},
      {"data size", big, 0, Kind::Limited, "TES4 数据区 131073 字节超过 131072 字节"},
      {"prefix", record(sub("HEDR", "abcd")).substr(0, 30), 1000, Kind::Limited, "TES4 数据区超过读取前缀"},
      {"cut", record(sub("HEDR", "abcd")).substr(0, 30), 0, Kind::Invalid, "TES4 数据区被截断"},
      {"stray bytes", record(sub("HEDR", "abcd") + "xyz"), 0, Kind::Invalid, "TES4 子记录头被截断"},
      {"xxxx size", record(sub("XXXX", "ab") + sub("HEDR", "")), 0, Kind::Invalid, "XXXX 子记录长度无效"},
      {"xxxx last", record(sub("XXXX", u32(1))), 0, Kind::Invalid, "XXXX 后缺少目标子记录"},
      {"beyond", record("HEDR" + u16(10) + "ab"), 0, Kind::Invalid, "TES4 子记录数据被截断"},
      {"subrecords", record(subrecords4097), 0, Kind::Limited, "TES4 子记录超过 4096 项"},
      {"masters", record(masters257), 0, Kind::Limited, "MAST 数量超过 256 项"},
      {"empty mast", record(sub("MAST", "")), 0, Kind::Invalid, "MAST 文件名长度无效"},
      {"no nul", record(sub("MAST", "Skyrim.esm")), 0, Kind::Invalid, "MAST 缺少结尾 NUL"},
      {"after nul", record(sub("MAST", std::string("Skyrim.esm\0\x01", 12))), 0, Kind::Invalid,
       "MAST NUL 后仍有非零数据"},
      {"lone nul", record(sub("MAST", std::string(1, '\0'))), 0, Kind::Invalid, "MAST NUL 后仍有非零数据"},
      {"duplicate", record(mast("Update.esm") + mast("UPDATE.ESM")), 0, Kind::Invalid, "MAST 主文件重复"},
      {"bsa", record(mast("Foo.bsa")), 0, Kind::Invalid, "MAST 不是安全的插件文件名"},
      {"slash", record(mast("sub/Foo.esp")), 0, Kind::Invalid, "MAST 不是安全的插件文件名"},
      {"backslash", record(mast("sub\\Foo.esp")), 0, Kind::Invalid, "MAST 不是安全的插件文件名"},
      {"utf16 bom", record(mast("\xFF\xFE" "a")), 0, Kind::Invalid, "MAST 文件名编码无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse(c.bytes, c.file_size);
    // An assertion, because error() may be called only on a result without a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (HeaderIssue{c.kind, c.message}));
  }
}

// The largest area is 10 bytes of XXXX, 6 of EDID header and 131056 of payload, 131072 in all. In
// "override", XXXX gives the next MAST its length of 11 in place of the 0 in its own size field,
// and the MAST after that uses its own size again. Extra zero bytes after the name are accepted,
// and the byte E9, which is not valid UTF-8 there, is read as é.
TEST(ParseHeader, Masters) {
  // 131072 bytes of data: an XXXX-sized subrecord fills the area exactly.
  const std::string full = record(sub("XXXX", u32(131072 - 16)) + "EDID" + u16(0) + std::string(131056, '\0'));
  // Exactly 256 masters are still accepted, and they come back in file order.
  std::string masters256;
  std::vector<std::string> names;
  for (int i = 0; i < 256; ++i) {
    names.push_back(fmt::format("m{}.esm", i));
    masters256 += mast(names.back());
  }
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> masters;
  } cases[] = {
      {"no data", record(""), {}},
      {"one other", record(sub("HEDR", "abcd")), {}},
      {"largest area", full, {}},
      {"override", record(sub("XXXX", u32(11)) + "MAST" + u16(0) + std::string("Skyrim.esm\0", 11) + mast("Update.esm")),
       {"Skyrim.esm", "Update.esm"}},
      {"zero padding", record(sub("MAST", std::string("Skyrim.esm\0\0\0", 13))), {"Skyrim.esm"}},
      {"windows-1252", record(mast("Caf\xE9.esm")), {"Café.esm"}},
      {"256 masters", record(masters256), names},
      {"plugin", plugin({"Skyrim.esm", "Update.esm"}), {"Skyrim.esm", "Update.esm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse(c.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().note();
    EXPECT_EQ(*r, c.masters);
  }
}

TEST(HeaderNotes, TextsAndBounds) {
  EXPECT_EQ((HeaderIssue{Kind::Missing, {}}).note(), "Plugins.txt 声明的插件文件不存在");
  EXPECT_EQ((HeaderIssue{Kind::Invalid, "MAST 主文件重复"}).note(), "插件 TES4 头无效: MAST 主文件重复");
  EXPECT_EQ((HeaderIssue{Kind::Limited, "x"}).note(), "插件 TES4 头超出有界解析范围: x");
  EXPECT_EQ((HeaderIssue{Kind::Unreadable, "y"}).note(), "无法安全读取插件头: y");
  const std::string exact(512, 'a');
  EXPECT_EQ(bounded_note(exact), exact);
  // Each é takes two bytes, so keeping 512 of the 600 shows that the limit counts characters and
  // not bytes. The ellipsis is added beyond the 512.
  std::string longer;
  for (int i = 0; i < 600; ++i) longer += "é";
  std::string kept;
  for (int i = 0; i < 512; ++i) kept += "é";
  EXPECT_EQ(bounded_note(longer), kept + "…");
}

// Runs read_header on files in the Data folder of a bound game.
class ReadHeaderTest : public test::DiagFixture {
 protected:
  void SetUp() override {
    DiagFixture::SetUp();
    auto a = adapter_with({}, "skyrim-se");
    bind(a);
    write("skyrim-se.exe", "");
    write("Data/.keep", "");
    // The context is made last, once the adapter is bound and the game files exist.
    context_ = TVL_MUST(diagnostics::context(engine(), "game_1"));
  }
  // The budget is passed by reference and reduced by the read, so a test can carry it from one
  // call to the next.
  HeaderResult header(const std::string& name, std::uint64_t& budget) {
    return read_header(context_, game_ / "Data" / name, budget);
  }
  Context context_;
};

// The file is longer than 262144 bytes, so just that prefix is read and charged, leaving 3932160
// of the budget. The small header lies wholly inside the prefix and parses although the file goes
// on.
TEST_F(ReadHeaderTest, ReadsABoundedPrefixAndTakesItFromTheBudget) {
  write("Data/Mod.esp", plugin({"Skyrim.esm"}) + std::string(300000, '\0'));
  std::uint64_t budget = 4194304;
  const auto r = header("Mod.esp", budget);
  ASSERT_TRUE(r.has_value()) << r.error().note();
  EXPECT_EQ(*r, std::vector<std::string>{"Skyrim.esm"});
  EXPECT_EQ(budget, 4194304u - 262144u);

  // An empty file gives the zero-budget message even though budget remains, the same issue as a
  // budget of 0 for a file with content.
  write("Data/Empty.esp", "");
  EXPECT_EQ(header("Empty.esp", budget).error(), (HeaderIssue{Kind::Limited, "读取预算为零"}));
  EXPECT_EQ(header("Absent.esp", budget).error().kind, Kind::Missing);
  std::uint64_t none = 0;
  EXPECT_EQ(header("Mod.esp", none).error(), (HeaderIssue{Kind::Limited, "读取预算为零"}));

  // The link leads to a plugin that was read successfully above, so the refusal is due to the link
  // itself.
  std::filesystem::create_symlink(game_ / "Data/Mod.esp", game_ / "Data/Link.esp");
  EXPECT_EQ(header("Link.esp", budget).error().kind, Kind::Unreadable);
}

}  // namespace
}  // namespace tvl::diagnostics::bethesda
