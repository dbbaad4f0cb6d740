/*
 * Checks the path helpers against tables of inputs and expected results, first with text alone and
 * then on a real directory tree. The lexical tests use made-up paths: they fix which archive entry
 * names are accepted, how dots and separators collapse, and when one path lies under another. The
 * last two tests build folders and a directory symlink in a temporary directory and compare
 * results with its canonical path. Refusals are checked by error kind, by exact text or by both,
 * so rewording a message in the library fails a row here. The loops set a trace, so a failure
 * names its row.
 */
#include "base/paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;

namespace {

// Exactly one of joined and message is set in a row. The loop picks its branch by joined, so a row
// with both null would reach the refusal checks with no text to compare.
struct JoinCase {
  const char* name;
  std::string relative;
  const char* joined;   // expected relative part under the root; null when refused
  const char* message;  // expected error text when refused
};

// The tilde rule looks at the start of the entry as given, not at the first component kept:
// "~user/a" is refused as absolute, while "./~user/a" passes and comes out as "~user/a". The one
// tilde folder let through at the start is "~mods", in any case, and it must be the whole
// component, so "~modsx/a" is refused.
TEST(SafeJoin, AcceptsAndRefusesByTheRules) {
  // A device name is recognised from the part before the first dot, with trailing spaces dropped
  // and case ignored: "NUL .tar.gz" gives "NUL" and is refused, while "console.log" gives
  // "console" and passes. Numbers run from 1 to 9, so COM9 is refused but COM0 and COM10 pass, and
  // superscript digits count as digits.
  const JoinCase cases[] = {
      {"backslashes become separators", "a\\b\\c.txt", "a/b/c.txt", nullptr},
      {"doubled, dot and trailing separators skipped", "a//b/./c/", "a/b/c", nullptr},
      {"tilde mods folder", "~mods/pak/a.pak", "~mods/pak/a.pak", nullptr},
      {"tilde mods any case", "~MODS", "~MODS", nullptr},
      {"tilde mods with backslash", "~Mods\\x.pak", "~Mods/x.pak", nullptr},
      {"lone drive letter name", "C", "C", nullptr},
      {"dot inside a name", "a/.b", "a/.b", nullptr},
      {"COM10 is not a device", "COM10", "COM10", nullptr},
      {"COM0 is not a device", "COM0", "COM0", nullptr},
      {"LPT0 is not a device", "LPT0", "LPT0", nullptr},
      {"CONX is not a device", "CONX", "CONX", nullptr},
      {"CONSOLE is not a device", "CONSOLE", "CONSOLE", nullptr},
      {"console.log is not a device", "console.log", "console.log", nullptr},
      {"non-ASCII names", "模组/Ünïcode.esp", "模组/Ünïcode.esp", nullptr},
      {"long name starting like a device", "Conout$x.txt", "Conout$x.txt", nullptr},
      {"non-ASCII first letter", "ßon/ﬁle", "ßon/ﬁle", nullptr},
      {"tilde after a dot component", "./~user/a", "~user/a", nullptr},

      {"empty", "", nullptr, "空的归档条目名"},
      {"absolute", "/etc/passwd", nullptr, "绝对路径条目: /etc/passwd"},
      {"absolute through backslash", "\\etc", nullptr, "绝对路径条目: \\etc"},
      {"lone tilde", "~", nullptr, "绝对路径条目: ~"},
      {"home tilde", "~/x", nullptr, "绝对路径条目: ~/x"},
      {"user tilde", "~user/a", nullptr, "绝对路径条目: ~user/a"},
      {"tilde modsx", "~modsx/a", nullptr, "绝对路径条目: ~modsx/a"},
      {"drive letter", "C:", nullptr, "盘符路径条目: C:"},
      {"drive letter relative", "C:x", nullptr, "盘符路径条目: C:x"},
      {"drive letter with backslash", "c:\\x", nullptr, "盘符路径条目: c:\\x"},
      {"dot dot", "a/../b", nullptr, "路径穿越条目: a/../b"},
      {"dot dot with backslash quoted as given", "..\\x", nullptr, "路径穿越条目: ..\\x"},
      {"trailing dot", "a/b.", nullptr, "不安全的条目名: a/b."},
      {"trailing space", "a/b ", nullptr, "不安全的条目名: a/b "},
      {"bell character", "a\ab", nullptr, "不安全的条目名: a\ab"},
      {"C1 control", "a\xC2\x85" "b", nullptr, "不安全的条目名: a\xC2\x85" "b"},
      {"DEL", "a\x7F", nullptr, "不安全的条目名: a\x7F"},
      {"colon later", "a/b:c", nullptr, "不安全的条目名: a/b:c"},
      {"question mark", "a?", nullptr, "不安全的条目名: a?"},
      {"asterisk", "*.esp", nullptr, "不安全的条目名: *.esp"},
      {"pipe", "a|b", nullptr, "不安全的条目名: a|b"},
      {"angle", "a<b", nullptr, "不安全的条目名: a<b"},
      {"quote", "a\"b", nullptr, "不安全的条目名: a\"b"},
      {"invalid UTF-8", "a\xFF", nullptr, "不安全的条目名: a\xFF"},
      {"CON", "CON", nullptr, "设备名称条目: CON"},
      {"con lower case", "con", nullptr, "设备名称条目: con"},
      {"Con.txt", "Con.txt", nullptr, "设备名称条目: Con.txt"},
      {"aux.txt", "dir/aux.txt", nullptr, "设备名称条目: dir/aux.txt"},
      {"NUL two spaces .x", "NUL  .x", nullptr, "设备名称条目: NUL  .x"},
      {"NUL space .tar.gz", "NUL .tar.gz", nullptr, "设备名称条目: NUL .tar.gz"},
      {"COM9", "COM9", nullptr, "设备名称条目: COM9"},
      {"LPT superscript three", "LPT³", nullptr, "设备名称条目: LPT³"},
      {"lpt superscript two", "lpt²", nullptr, "设备名称条目: lpt²"},
      {"com superscript one", "com¹.log", nullptr, "设备名称条目: com¹.log"},
      {"CONIN$ through dotless i", "conın$", nullptr, "设备名称条目: conın$"},
      {"CLOCK$", "clock$", nullptr, "设备名称条目: clock$"},
      {"CONOUT$ with an extension", "a\\ConOut$.x", nullptr, "设备名称条目: a\\ConOut$.x"},
      {"LPT1 lower case", "lpt1.txt", nullptr, "设备名称条目: lpt1.txt"},
      {"lone dot", ".", nullptr, "无效条目: ."},
      {"dot slash", "./", nullptr, "无效条目: ./"},
      {"dot slash dot", "./.", nullptr, "无效条目: ./."},
      {"only slashes after backslash conversion", "a", "a", nullptr},
  };
  // The test never creates this folder, so joining must not depend on the root being there.
  const fs::path root = "/games/root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = paths::safe_join(root, c.relative);
    // The same rules without a root: the joined text, or the same refusal.
    auto text = paths::safe_relative(c.relative);
    if (c.joined) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, root / c.joined);
      TVL_ASSERT_OK(text);
      EXPECT_EQ(*text, c.joined);
      // An empty root adds nothing in front: "a\\b\\c.txt" comes back as the relative path
      // "a/b/c.txt", with no leading separator.
      EXPECT_EQ(TVL_MUST(paths::safe_join("", c.relative)), fs::path(c.joined));
    } else {
      // ASSERT returns from the whole test, so rows after a wrongly accepted entry are not run;
      // without it the next line would read an error that is not there.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive);
      // The message quotes the entry exactly as given, so "..\\x" keeps its backslash even though
      // backslashes count as separators when the rules are applied.
      EXPECT_EQ(r.error().detail(), c.message);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().detail(), c.message);
    }
  }
}

TEST(Lexical, NormalizeAndPrefixes) {
  // A ".." at the root is dropped ("/../x" becomes "/x"), but one that climbs out of a relative
  // path is kept. In "a/../../b" the first ".." cancels "a" and the second stays, giving "../b".
  // Unlike std::filesystem's lexically_normal, "a/.." becomes an empty path rather than "." and a
  // trailing separator is removed.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/./b/../c", "a/c"}, {"/../x", "/x"}, {"../../x", "../../x"}, {"/a/b/", "/a/b"},
      {"a/..", ""},          {"/", "/"},      {"a/../../b", "../b"},   {"//a//b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Path equality goes by component, and a trailing separator adds an empty last component, so a
    // result of "/a/b/" would not pass for "/a/b".
    EXPECT_EQ(paths::lexical_normalize(c.in), fs::path(c.out));
  }

  EXPECT_TRUE(paths::overlaps("/a/b", "/a"));
  EXPECT_TRUE(paths::overlaps("/a", "/a/b"));
  // Whole names are compared, not text: "/a/bc" begins with the characters "/a/b", but "bc" and
  // "b" are different components.
  EXPECT_FALSE(paths::overlaps("/a/b", "/a/bc"));
  EXPECT_TRUE(paths::starts_with("/a/b/c", "/a/b/"));
  EXPECT_TRUE(paths::starts_with("/a/b/c", "/a/b"));
  EXPECT_FALSE(paths::starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(paths::starts_with("a/b", "/a"));
  EXPECT_TRUE(paths::same_path("/a/b/", "/a//b"));

  // Component by component: "." and empty pieces do not count, ".." does,
  // and an absolute path never matches a relative one.
  const struct {
    const char* path;
    const char* prefix;
    // An empty prefix has no component that could differ, so "a/b" starts with "" without being
    // the same path.
    bool starts;
    bool same;
  } compared[] = {
      {"/a/./b", "/a/b", true, true}, {"/a/b", "/", true, false},   {"/", "/", true, true},
      {"a/b", "a", true, false},      {"a", "/a", false, false},     {"/a/../b", "/b", false, false},
      {"/a/b", "/a/b/c", false, false}, {"", "", true, true},        {"./", "", true, true},
      {"/ab", "/a", false, false},    {"/a/b/", "/a/b/.", true, true}, {"a/b", "", true, false},
  };
  for (const auto& c : compared) {
    SCOPED_TRACE(::testing::Message() << c.path << " / " << c.prefix);
    EXPECT_EQ(paths::starts_with(c.path, c.prefix), c.starts);
    EXPECT_EQ(paths::same_path(c.path, c.prefix), c.same);
    // Sameness must hold both ways round. The prefix test is not swapped, because "/a/b" starts
    // with "/" but not the reverse.
    EXPECT_EQ(paths::same_path(c.prefix, c.path), c.same);
  }
}

// A plain absolute path is one that lexically_normal leaves exactly as it
// is; callers then take its parent as the text before the last separator.
TEST(Lexical, PlainAbsolutePaths) {
  // Dots matter only when they form a whole component: "/a/..b" and "/a/b." are plain, "/a/.."
  // style steps and "/a/." are not.
  const struct {
    const char* path;
    bool plain;
  } cases[] = {
      {"/a", true},     {"/a/b", true},     {"/.hidden/b", true}, {"/a/..b", true}, {"/a/b.", true},
      {"", false},      {"/", false},       {"a/b", false},       {"/a/", false},   {"//a", false},
      {"/a//b", false}, {"/a/./b", false},  {"/a/../b", false},   {"/a/.", false},  {"/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::is_plain_absolute(c.path), c.plain);
    // The check runs one way only, since being unchanged by lexically_normal is not enough to be
    // plain: "/" and "/a/" survive it too and are still refused.
    if (c.plain) {
      // Compares the stored text, because path equality would treat "/a//b" and "/a/b" as equal.
      EXPECT_EQ(fs::path(c.path).lexically_normal().native(), c.path);
    }
  }
}

TEST(StripSingleRoot, FindsTheSharedTopFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    // Holds the one top folder that all counted entries share. Entries under __MACOSX, empty names
    // and "./" are not counted; a file at the top or a second folder, even one differing just by
    // case, means there is none.
    std::optional<std::string> root;
  } cases[] = {
      {"folder with mac metadata", {"mod/", "mod/a.esp", "__MACOSX/mod/._a.esp"}, "mod"},
      {"file at top", {"mod/a", "readme.txt"}, std::nullopt},
      {"case differs", {"Mod/a", "mod/b"}, std::nullopt},
      {"empty list", {}, std::nullopt},
      {"only ignored", {"__MACOSX/x", "", "./"}, std::nullopt},
      {"backslashes and dots", {".\\mod\\a", "mod/b/c"}, "mod"},
      {"lone directory entry", {"mod/"}, "mod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the folder's name, or nullopt, and not a list of shortened names.
    EXPECT_EQ(paths::strip_single_root(c.names), c.root);
  }
}

TEST(DisplayPath, ReplacesInvalidUtf8) {
  // The literal is split after \xFF because "b" is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(paths::display_path(fs::path("/a/\xFF" "b")), "/a/\xEF\xBF\xBD" "b");
  EXPECT_EQ(paths::lossy_utf8("\xE6\x97"), "\xEF\xBF\xBD");  // truncated 3-byte char: one replacement
  // A cut-off but otherwise valid start is replaced as one unit, while bytes that can never begin
  // a valid sequence together are replaced one by one. \xED may not be followed by \xA0, so these
  // three bytes give three replacements.
  EXPECT_EQ(paths::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(paths::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(paths::lossy_utf8("ok 中文"), "ok 中文");
  EXPECT_TRUE(paths::is_utf8("中文"));
  EXPECT_FALSE(paths::is_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(CanonicalizeLenient, ResolvesTheExistingPrefix) {
  test::TempDir tmp;
  // The temporary directory may itself be reached through a symlink. The function resolves links,
  // so the expected paths must start from the resolved form too.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "data/Mods");
  test::write_file(base / "data/file.txt", "x");
  fs::create_directory_symlink(base / "data", base / "link");

  struct Case {
    const char* name;
    fs::path in;
    // For "data/none/../Mods/z" the missing "none" is cancelled by the ".." as text, "Mods" is
    // then found on disk, and "z" is appended unresolved.
    fs::path out;
  } cases[] = {
      {"existing", base / "data/Mods", base / "data/Mods"},
      {"missing tail stays lexical", base / "data/Mods/../Mods/x/y", base / "data/Mods/x/y"},
      {"link in prefix resolved", base / "link/Mods/new", base / "data/Mods/new"},
      {"dot dot over missing", base / "data/none/../Mods/z", base / "data/Mods/z"},
      {"dots dropped", base / "./data/./new", base / "data/new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must succeed although some inputs end in names that do not exist, where fs::canonical would
    // report an error.
    auto r = paths::canonicalize_lenient(c.in);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(*r, c.out);
  }

  // A missing tail is fine, but nothing can lie below a regular file. The error names that file,
  // not the full input.
  auto file_dir = paths::canonicalize_lenient(base / "data/file.txt/more");
  ASSERT_FALSE(file_dir);
  EXPECT_EQ(file_dir.error().kind(), error::Kind::Io);
  EXPECT_EQ(file_dir.error().detail(), (base / "data/file.txt").string() + " 不是目录");

  // "missing/.." cancels out, which leaves file.txt followed by "..". Stepping up from a file is
  // refused as well; cancelling it as text would have given data/x.
  auto file_up = paths::canonicalize_lenient(base / "data/missing/../file.txt/../x");
  ASSERT_FALSE(file_up);
  EXPECT_EQ(file_up.error().detail(), (base / "data/file.txt").string() + " 不是目录");

  // A relative path is taken from the current directory.
  auto cwd = fs::current_path();
  fs::current_path(base);
  auto rel = paths::canonicalize_lenient("data/new");
  // The current directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could return early and leave later tests running in this folder.
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, base / "data/new");
}

TEST(EnsureWithin, ComparesCanonicalForms) {
  test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "data/Mods");
  fs::create_directories(base / "outside");
  // Gives a path that lies under data by its text but leads to outside once the link is resolved;
  // data/escape/f must therefore be refused.
  fs::create_directory_symlink(base / "outside", base / "data/escape");

  const std::vector<fs::path> roots = {base / "data"};
  // On success the canonical path is returned, not the input, and "x" need not exist.
  auto inside = paths::ensure_within(base / "data/Mods/../Mods/x", roots);
  TVL_ASSERT_OK(inside);
  EXPECT_EQ(*inside, base / "data/Mods/x");

  auto through_link = paths::ensure_within(base / "data/escape/f", roots);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), error::Kind::PathEscape);

  // Roots that do not exist can still be compared, and the message lists them in the order given,
  // joined by a comma and a space.
  const std::vector<fs::path> two = {"/tvl-no-such/data", "/tvl-no-such/tmp"};
  auto outside = paths::ensure_within("/etc/x", two);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().detail(), "/etc/x 不在允许的目录内 (/tvl-no-such/data, /tvl-no-such/tmp)");

  // An empty list of roots allows nothing; it does not mean that there is no restriction.
  auto none = paths::ensure_within(base / "data", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), error::Kind::PathEscape);
}

}  // namespace
