// The name, format and plan-overlap rules of archive operations.

#include <gtest/gtest.h>

#include "test_support.h"
#include "files/transaction_archive/transaction_archive.h"
#include "result_matchers.h"
#include "files/transaction/archive_checks.h"

namespace tvl::transaction::archive_ops {
namespace {

// Checks the rules that decide from names and paths whether an archive operation is allowed, each
// called directly without an engine. Most tests are tables that pair an input with acceptance or
// with the exact refusal, and accepted near misses stand beside the refused names to fix where
// each rule ends. Only the destination test touches the disk; the overlap test builds its entries
// from paths that need not exist.
TEST(ArchiveRules, ProtectedComponents) {
  struct Case {
    const char* path;
    // Components are matched whole and without regard to case: "privates" and "x.env" pass,
    // ".ENV.local" does not. Trailing dots and spaces, and anything from a colon on, do not hide a
    // name, so ".env. ", "private..." and "private:alt" are refused.
    bool refused;
  } cases[] = {
      {"/home/a/Private/mods", true},   {"x/.ENV.local", true},      {"x/private:alt", true},
      {"x/.env", true},                 {"x/.env. ", true},          {"/g/.TVL-RETAINED/x", true},
      {"/g/private.../x", true},        {"x/.envrc", false},         {"x/privates", false},
      {"x/x.env", false},               {"/", false},                {"../private2/x", false},
      {"/g/./mods/../a.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = validate_names(c.path);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "归档操作不能访问受保护的路径");
    } else {
      TVL_EXPECT_OK(r);
    }
  }
}

TEST(ArchiveRules, MemberNames) {
  struct Case {
    const char* name;
    error::Kind kind;  // Other: accepted
    // Compared in full, so it also fixes which rule answers first. One letter before a colon reads
    // as a drive ("a:b"), while two make it merely an unsafe name ("ab:c").
    const char* text;
  } cases[] = {
      {"a.txt", error::Kind::Other, ""},
      {"~mods", error::Kind::Other, ""},
      {".envrc", error::Kind::Other, ""},
      {"a\\b", error::Kind::Denied, "归档条目名不能包含路径分隔符"},
      {"CON.txt", error::Kind::UnsafeArchive, "设备名称条目: CON.txt"},
      {"com1", error::Kind::UnsafeArchive, "设备名称条目: com1"},
      {"x.", error::Kind::UnsafeArchive, "不安全的条目名: x."},
      {"a:b", error::Kind::UnsafeArchive, "盘符路径条目: a:b"},
      {"ab:c", error::Kind::UnsafeArchive, "不安全的条目名: ab:c"},
      {"~x", error::Kind::UnsafeArchive, "绝对路径条目: ~x"},
      {"..", error::Kind::UnsafeArchive, "路径穿越条目: .."},
      {".", error::Kind::UnsafeArchive, "无效条目: ."},
      {"bad\xff", error::Kind::Invalid, "归档条目名必须是 UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = portable_member(c.name);
    if (c.kind == error::Kind::Other) {
      TVL_ASSERT_OK(r);
      // An accepted name comes back unchanged, with no cleaning up.
      EXPECT_EQ(*r, c.name);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.text);
  }
}

TEST(ArchiveRules, CompressionFormatAndSourceName) {
  struct Format {
    const char* dst;
    // The last ending decides, in any case: "pack.tar.7z" gives "7z" and "out.ZIP" gives "zip". A
    // bare ".7z" has no name before the ending and is refused, as is a path that ends in a slash.
    const char* format;  // null: refused
  } formats[] = {
      {"/g/out.ZIP", "zip"}, {"/g/pack.tar.7z", "7z"}, {"/g/a.7Z", "7z"}, {"/g/out", nullptr},
      {"/g/.7z", nullptr},   {"/g/out.rar", nullptr},  {"/g/out.zip/", nullptr},
  };
  for (const auto& c : formats) {
    SCOPED_TRACE(c.dst);
    auto r = compression_format(c.dst);
    if (c.format) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, c.format);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "压缩目标必须以 .zip 或 .7z 结尾");
    }
  }

  struct Name {
    const char* src;
    // Unlike a destination, a source may end in a slash: "/g/mods/pack/" still gives "pack". The
    // root and ".." offer no folder name and are refused.
    const char* name;  // null: refused
    const char* text;
  } names[] = {
      {"/g/mods/pack", "pack", ""},          {"/g/mods/pack/", "pack", ""},
      {"/", nullptr, "压缩源必须是普通文件夹"}, {"/g/mods/..", nullptr, "压缩源必须是普通文件夹"},
      {"/g/CON", nullptr, "设备名称条目: CON"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.src);
    auto r = directory_name(c.src);
    if (c.name) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), c.text);
    }
  }
}

TEST(ArchiveRules, NewDestinationRefusesAnythingThere) {
  test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  test::write_file(base / "file", "x");
  fs::create_directory(base / "dir");
  // The target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink(base / "missing", base / "dangling");
  for (const char* name : {"file", "dir", "dangling"}) {
    SCOPED_TRACE(name);
    auto r = require_new_destination(base / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "归档操作的目标必须不存在: " + (base / name).string());
  }
  EXPECT_TRUE(require_new_destination(base / "new.zip"));
  // Nothing lies there, so the refusal comes from the protected name: the check covers the path as
  // well as what is on disk.
  EXPECT_FALSE(require_new_destination(base / "private" / "new.zip"));
}

// Both optionals stay empty, so the overlap rule has just the operations and their paths to go by.
PlannedEntry entry(FileOp op) { return PlannedEntry{std::move(op), std::nullopt, std::nullopt, "add"}; }

TEST(ArchiveRules, PlanOverlaps) {
  struct Case {
    const char* name;
    std::vector<FileOp> ops;
    // Overlap counts in both directions, for a path inside the other as well as for one that holds
    // it, and a single entry can clash with itself. "/g/out-b" beside "/g/out" must pass, so paths
    // are compared by component and not as text. Two copies onto one destination pass here because
    // the rule concerns archive entries alone.
    bool refused;
  } cases[] = {
      {"compress alone", {FileOp::compress("/g/src", "/g/out.zip")}, false},
      {"archive inside its own source", {FileOp::compress("/g/src", "/g/src/out.zip")}, true},
      {"extract into a folder holding the archive", {FileOp::extract("/g/x/a.zip", "/g/x")}, true},
      {"another entry writes the archive destination",
       {FileOp::compress("/g/src", "/g/out.zip"), FileOp::copy("/g/f", "/g/out.zip")}, true},
      {"another entry writes inside the extraction",
       {FileOp::extract("/g/a.zip", "/g/out"), FileOp::copy("/g/f", "/g/out/f")}, true},
      {"another entry creates a parent of the destination",
       {FileOp::mkdir("/g/new"), FileOp::compress("/g/src", "/g/new/out.zip")}, true},
      {"another entry moves the archive source away",
       {FileOp::extract("/g/a.zip", "/g/out"), FileOp::move("/g/a.zip", "/g/b.zip")}, true},
      {"another entry writes inside the compression source",
       {FileOp::compress("/g/src", "/g/out.zip"), FileOp::copy("/g/f", "/g/src/f")}, true},
      {"unrelated entries", {FileOp::compress("/g/src", "/g/out.zip"), FileOp::copy("/g/f", "/g/h/f")}, false},
      {"sibling with a longer name", {FileOp::extract("/g/a.zip", "/g/out"), FileOp::copy("/g/f", "/g/out-b")}, false},
      {"no archive entries, overlapping others",
       {FileOp::copy("/g/f", "/g/d/x"), FileOp::copy("/g/f", "/g/d/x")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlannedEntry> entries;
    for (const auto& op : c.ops) entries.push_back(entry(op));
    auto r = validate_plan_overlaps(entries);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "归档的源或目标不能同时被本计划修改");
    } else {
      TVL_EXPECT_OK(r);
    }
  }
}

}  // namespace
}  // namespace tvl::transaction::archive_ops
