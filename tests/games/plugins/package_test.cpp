/*
 * Covers the path from package text to a parsed package. parse_skill reads the front matter of a
 * SKILL.md, a small single-line subset of YAML, and compares its name with the slug it is given.
 * parse_package combines that with the manifest, whose own validation runs before its slug is
 * compared with the directory's. read_local_text is the file side: it returns text within an
 * optional size limit and refuses links, directories and invalid encoding. Exact messages are
 * compared, so rewording an error or reordering the checks shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "games/plugins/plugins.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::plugins;

namespace {

// The front text must end with a line feed, because the closing "---" is appended directly and
// would otherwise join the last key line.
std::string skill(std::string_view front, std::string_view body = "Body line.\n") {
  return "---\n" + std::string(front) + "---\n" + std::string(body);
}

// Runs parse_skill over a table in which a refused row usually breaks one rule, so the message
// tells which check fired.
TEST(SkillFrontMatter, Table) {
  const char* kNameDesc = "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号";
  const char* kKey = "frontmatter 含未知或重复键";
  const char* kScalar = "frontmatter 不支持此 YAML 标量语法";
  const char* kUnclosed = "SKILL.md frontmatter 未闭合或正文为空";
  const char* kMissing = "SKILL.md 缺少 YAML frontmatter";
  // A null message means the text must be accepted. A null description on an accepted row skips
  // the comparison, which the two 1024-character rows use; refused rows keep the default, which is
  // not read.
  struct Case {
    const char* name;
    std::string text;
    const char* message;            // null: accepted
    const char* description = "";   // expected value when accepted
  };
  const std::string d1024(1024, 'd');
  // This character takes three bytes in UTF-8, so the text is 3072 bytes long but 1024 characters.
  // Accepting it shows that the limit counts characters, not bytes.
  std::string cjk1024;
  for (int i = 0; i < 1024; ++i) cjk1024 += "模";
  // The three bytes of a UTF-8 byte-order mark stand before the opening "---", so the first line
  // no longer equals the delimiter.
  const std::string with_bom = std::string("\xef\xbb\xbf").append(skill("name: my-game\ndescription: x\n"));
  const std::string blank_first = std::string("\n").append(skill("name: my-game\ndescription: x\n"));
  // The length 19 is given explicitly because a plain C string would end at the NUL: 4 bytes for
  // the delimiter line, 13 for "name: my-game", then the NUL and the line feed.
  const std::string with_nul = std::string("---\nname: my-game\0\n", 19).append("description: x\n---\nB\n");
  // Some rows come in pairs that mark a border. "a:b" and "x#y" are plain values, while "a: b" and
  // "a #b" are refused, as a blank beside the sign gives it a meaning in YAML. A doubled single
  // quote yields one quote, but a lone one inside the quotes is an error. The escaped line feed is
  // refused after decoding, with the same message as a raw control character. "--- " with a
  // trailing blank does not close the block and is read as a key line without a colon.
  const std::vector<Case> cases = {
      {"plain", skill("name: my-game\ndescription: Installs mods for My Game.\n"), nullptr, "Installs mods for My Game."},
      {"keys in other order", skill("description: D x\nname: my-game\n"), nullptr, "D x"},
      {"no blank after colon", skill("name:my-game\ndescription: x\n"), nullptr, "x"},
      {"blank lines inside", skill("\nname: my-game\n  \ndescription: x\n"), nullptr, "x"},
      {"CRLF lines", "---\r\nname: my-game\r\ndescription: x y\r\n---\r\nBody\r\n", nullptr, "x y"},
      {"single quotes", skill("name: my-game\ndescription: 'It''s fine'\n"), nullptr, "It's fine"},
      {"double quotes", skill("name: my-game\ndescription: \"A \\u00e9 \\\"q\\\"\"\n"), nullptr, "A é \"q\""},
      {"colon without blank", skill("name: my-game\ndescription: a:b\n"), nullptr, "a:b"},
      {"hash without blank", skill("name: my-game\ndescription: x#y\n"), nullptr, "x#y"},
      {"Chinese first", skill("name: my-game\ndescription: 安装模组\n"), nullptr, "安装模组"},
      {"1024 characters", skill(std::string("name: my-game\ndescription: ").append(d1024).append("\n")), nullptr, nullptr},
      {"1024 CJK characters", skill(std::string("name: my-game\ndescription: ").append(cjk1024).append("\n")), nullptr, nullptr},
      {"body without final newline", "---\nname: my-game\ndescription: x\n---\nBody", nullptr, "x"},
      {"other slug", skill("name: other-game\ndescription: x\n"), kNameDesc},
      {"1025 characters", skill(std::string("name: my-game\ndescription: ").append(d1024).append("d\n")), kNameDesc},
      {"angle bracket", skill("name: my-game\ndescription: a<b\n"), kNameDesc},
      {"blank double-quoted", skill("name: my-game\ndescription: \" \"\n"), kNameDesc},
      {"leading blank on key", skill(" name: my-game\ndescription: x\n"), kKey},
      {"blank before colon", skill("name : my-game\ndescription: x\n"), kKey},
      {"capital key", skill("Name: my-game\ndescription: x\n"), kKey},
      {"second description", skill("name: my-game\ndescription: x\ndescription: y\n"), kKey},
      {"unknown key", skill("name: my-game\ntitle: x\n"), kKey},
      {"line without colon", skill("name: my-game\ndescription x\n"), "frontmatter 必须使用单行键值"},
      {"bad single quote", skill("name: my-game\ndescription: 'It's fine'\n"), "frontmatter 单引号转义无效"},
      {"unclosed single quote", skill("name: my-game\ndescription: 'It's\n"), kScalar},
      {"escaped line feed", skill("name: my-game\ndescription: \"a\\nb\"\n"), "frontmatter 不能包含控制字符"},
      {"text after double quote", skill("name: my-game\ndescription: \"a\" b\n"), "frontmatter 双引号字符串无效"},
      {"empty value", skill("name: my-game\ndescription:   \n"), kScalar},
      {"digit first", skill("name: my-game\ndescription: 1 thing\n"), kScalar},
      {"hyphen first", skill("name: my-game\ndescription: - x\n"), kScalar},
      {"bracket first", skill("name: my-game\ndescription: [x]\n"), kScalar},
      {"asterisk first", skill("name: my-game\ndescription: *x\n"), kScalar},
      {"hash first", skill("name: my-game\ndescription: #x\n"), kScalar},
      {"Yes", skill("name: my-game\ndescription: Yes\n"), kScalar},
      {"null", skill("name: my-game\ndescription: null\n"), kScalar},
      {"colon and blank", skill("name: my-game\ndescription: a: b\n"), kScalar},
      {"blank and hash", skill("name: my-game\ndescription: a #b\n"), kScalar},
      {"control character", skill("name: my-game\ndescription: a\x01" "b\n"), "frontmatter 不能包含控制字符"},
      {"no closing delimiter", "---\nname: my-game\ndescription: x\n", kUnclosed},
      {"only blank lines after", "---\nname: my-game\ndescription: x\n---\n\n  \n", kUnclosed},
      {"closing line with trailing blank", "---\nname: my-game\ndescription: x\n--- \nBody\n", "frontmatter 必须使用单行键值"},
      {"four hyphens", "----\nname: my-game\n---\nBody\n", kMissing},
      {"byte-order mark", with_bom, kMissing},
      {"blank line first", blank_first, kMissing},
      {"empty text", "", kMissing},
      {"missing name", skill("description: x\n"), "SKILL.md 缺少 name"},
      {"missing description", skill("name: my-game\n"), "SKILL.md 缺少 description"},
      {"NUL byte", with_nul, "SKILL.md 包含空字节"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure output, since the assertions below share the same source
    // lines for the whole table.
    SCOPED_TRACE(c.name);
    auto r = parse_skill(c.text, "my-game");
    // Checks both directions at once: an accepted row that fails and a refused row that parses.
    // The error text is read only when there is an error.
    ASSERT_EQ(r.has_value(), c.message == nullptr) << (r ? "" : r.error().detail());
    if (r) {
      EXPECT_EQ(r->name, "my-game");
      if (c.description) {
        EXPECT_EQ(r->description, c.description);
      }
    } else {
      EXPECT_TRUE(r.error().is(error::Kind::Invalid));
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
  // The name "x" does not match "Bad" either, so getting the slug message shows that the slug
  // argument is checked before the names are compared.
  EXPECT_EQ(parse_skill(skill("name: x\ndescription: y\n"), "Bad").error().detail(), "无效或保留的适配包 slug: Bad");
}

TEST(PackageParsing, ChecksInOrder) {
  auto package = TVL_MUST(parse_package("demo-game", fixture::kManifest, fixture::kSkill));
  EXPECT_EQ(package.adapter.slug, "demo-game");
  EXPECT_EQ(package.skill.description, "Installs mods for Demo Game.");
  // The markdown is kept whole, front matter included, beside the values parsed from it.
  EXPECT_EQ(package.skill_markdown, fixture::kSkill);
  const auto text = TVL_MUST(json::to_text(package));
  // The serialized field order is part of what is checked: the adapter comes first and starts with
  // its schema version.
  EXPECT_TRUE(text.starts_with("{\"adapter\":{\"schemaVersion\":1,")) << text;
  EXPECT_NE(text.find("},\"skill\":{\"name\":\"demo-game\",\"description\":\"Installs mods for Demo Game.\"},"
                      "\"skillMarkdown\":\"---\\nname: demo-game\\n"),
            std::string::npos);

  // A manifest for another slug fails on the slug comparison, after validation.
  auto other = parse_package("other-game", fixture::kManifest, fixture::kSkill);
  EXPECT_EQ(other.error().detail(), "adapter slug 与目录不一致");
  std::string invalid(fixture::kManifest);
  // The 7 bytes replaced include both quotes, so the match is a complete JSON string. The manifest
  // now has a bad version as well as the wrong slug, and the version is what gets reported.
  invalid.replace(invalid.find("\"1.0.0\""), 7, "\"1.0\"");
  EXPECT_EQ(parse_package("other-game", invalid, fixture::kSkill).error().detail(), "适配包版本必须符合 SemVer: 1.0");
  // A SKILL.md naming another slug.
  auto skill_other = parse_package("demo-game", fixture::kManifest, skill("name: other\ndescription: x\n"));
  // The manifest matches the directory here, so the mismatch comes from the skill's name.
  EXPECT_EQ(skill_other.error().detail(), "SKILL.md 名称须与目录相同，描述须为 1..=1024 字符且不含尖括号");
  // Manifest shape errors stay JSON errors.
  auto broken = parse_package("demo-game", "{\"slug\": 1}", fixture::kSkill);
  // A number where the slug text belongs fails while the JSON is being read, so the kind is Json
  // rather than Invalid.
  EXPECT_TRUE(broken.error().is(error::Kind::Json));
  // The slug argument is checked in its own right: "Demo" would also differ from the manifest's
  // slug, but the message is about the form of the slug.
  EXPECT_EQ(parse_package("Demo", fixture::kManifest, fixture::kSkill).error().detail(), "无效或保留的适配包 slug: Demo");
}

TEST(LocalText, LimitsLinksAndEncoding) {
  tvl::test::TempDir dir;
  const auto file = dir / "a.txt";
  // The limit is inclusive: 100 bytes pass a limit of 100 and 101 bytes do not. Passing nullopt
  // sets no limit in the call.
  tvl::test::write_file(file, std::string(100, 'x'));
  EXPECT_EQ(TVL_MUST(read_local_text(file, 100)).size(), 100u);
  EXPECT_EQ(TVL_MUST(read_local_text(file, std::nullopt)).size(), 100u);
  tvl::test::write_file(file, std::string(101, 'x'));
  EXPECT_EQ(read_local_text(file, 100).error().detail(), "文本文件超过读取上限");

  // The link points at a regular file and no limit is given, so being a link is the sole reason
  // for the refusal. A directory gets the same message.
  fs::create_symlink(file, dir / "link.txt");
  EXPECT_EQ(read_local_text(dir / "link.txt", std::nullopt).error().detail(), "只允许打开普通文件");
  EXPECT_EQ(read_local_text(dir.path(), std::nullopt).error().detail(), "只允许打开普通文件");

  // A hard link cannot be told from the original name, so the file is refused even when opened by
  // its first name, as a Conflict rather than as an invalid path.
  fs::create_hard_link(file, dir / "hard.txt");
  auto hard = read_local_text(file, std::nullopt);
  ASSERT_FALSE(hard);
  EXPECT_TRUE(hard.error().is(error::Kind::Conflict)) << hard.error().debug();
  fs::remove(dir / "hard.txt");

  // The byte 0xff does not occur in valid UTF-8. Bad encoding is reported as an Io error, unlike
  // the checks on the file type.
  tvl::test::write_file(dir / "bad.txt", "ok\xff");
  EXPECT_TRUE(read_local_text(dir / "bad.txt", std::nullopt).error().is(error::Kind::Io));

  // Reaching the file through a linked directory is refused too.
  fs::create_directory(dir / "real");
  tvl::test::write_file(dir / "real" / "b.txt", "b");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  EXPECT_FALSE(read_local_text(dir / "alias" / "b.txt", std::nullopt));
  // The same file reads normally by its real path, so the linked directory was what caused the
  // refusal.
  EXPECT_EQ(TVL_MUST(read_local_text(dir / "real" / "b.txt", std::nullopt)), "b");
}

}  // namespace
