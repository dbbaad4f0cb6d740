// The publication copy of the package files: the in-place edit of
// adapter.json, the rewrite (against Python's json module as an
// independent writer), the source checks and the limits.

#include "publishing/publication_copy/copy.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "platform/process/process.h"
#include "platform/util/util.h"
#include "publishing/publication_copy/display.h"
#include "result_matchers.h"

namespace tvl::publication_copy {
namespace {

using error::Kind;
using tvl::test::IsError;

// Checks how a parsed package and its two source files become the pair of texts published under a
// listing. render_files compares the files with the package and the listing with the manifest,
// then sets name, version and game name in adapter.json and the description in SKILL.md, and
// returns both with new size and digest. Normally the manifest is edited in place and keeps its
// layout; an empty server list or a text that is no object leads to a full rewrite. Later tests go
// through the refusals, the size limits, the errors of render_adapter and the digest of a
// manifest.
constexpr std::string_view kSourceChanged = "发布来源和解析时的适配包不一致";
// Shared by the cases in which manifest and listing disagree about the cover, including a listing
// that carries pixels instead of only an address.
constexpr std::string_view kCoverMismatch = "新发布的封面必须与来源适配清单的 coverUrl 完全一致";

// Replaces the first occurrence only and fails the test when there is none. Otherwise a changed
// fixture could leave the expected text unedited without anyone noticing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The source of a copy as two texts. Package and files are derived from them on each call, so they
// agree until a test changes one of them.
struct Source {
  std::string adapter;
  std::string skill = std::string(test::kSkill);

  // The package as the source was parsed.
  plugins::GamePackage package() const { return TVL_MUST(plugins::parse_package(test::kSlug, adapter, skill)); }
  // The order is part of the contract: the manifest is at index 0 and the skill at index 1, and
  // swapped files are refused.
  plugin_publish::FilePair files() const { return {file("adapter.json", adapter), file("SKILL.md", skill)}; }
};

TEST(RenderFiles, EditsTheTextInPlace) {
  const Source s{test::manifest_text()};
  const auto listing = test::listing();
  TVL_ASSIGN_OR_FAIL(auto copy, render_files(s.package(), s.files(), listing, "2.0.0"));
  // Building the expectation from the source text by two replacements shows that everything else,
  // white space included, is carried over unchanged.
  const std::string expected =
      replaced(replaced(s.adapter, R"("name": "Skyrim adapter")", R"("name": "Skyrim Special Edition Adapter")"),
               R"("version": "1.0.0")", R"("version": "2.0.0")");
  EXPECT_EQ(copy[0].text, expected);
  // The mod type's own "name" is not the manifest's.
  EXPECT_NE(copy[0].text.find(R"("name": "Plugin")"), std::string::npos);
  EXPECT_EQ(copy[0].name, "adapter.json");
  // Size and digest must describe the edited text; values carried over from the source file would
  // be wrong here.
  EXPECT_EQ(copy[0].size, copy[0].text.size());
  EXPECT_EQ(copy[0].sha256, util::sha256_bytes(copy[0].text));
  EXPECT_EQ(copy[1].name, "SKILL.md");
  EXPECT_EQ(copy[1].size, copy[1].text.size());
  // Reads the description back out of the copied skill, which checks the writing and the reading
  // of the display text against each other.
  EXPECT_EQ(read_display(copy[1].text), listing.description);
  // The source is as it was.
  EXPECT_EQ(s.files()[0].text, test::manifest_text());
}

TEST(RenderFiles, KeepsIndentationAndKeyOrderAndInsertsTheGameName) {
  // The text is awkward on purpose: keys out of alphabetical order, blanks around a colon, a
  // nested "name", a string that itself contains {"name": 1}, and empty lines after the object.
  const Source s{R"({
    "slug": "skyrim-se",
    "version": "1.0.0",
    "schemaVersion": 1,
    "platforms": ["windows", "linux"],
    "name"   :   "Skyrim adapter",
    "markers": [{"path": "SkyrimSE.exe", "kind": "file", "required": true, "platforms": ["linux"]}],
    "steamAppId": null,
    "installRoots": [{"id": "game", "kind": "game", "relativePath": ".", "platforms": ["linux"], "discoveryHints": [], "notes": ""}],
    "modTypes": [{"id": "plugin", "name": "Plugin", "root": "game", "extensions": ["esp"], "notes": "{\"name\": 1}"}],
    "archiveRules": [{"modType": "plugin", "layout": "mod_directory", "requiredFiles": [], "notes": ""}],
    "loadOrder": {"kind": "none", "paths": [], "notes": ""},
    "savePaths": [], "logPaths": [], "uninstallNotes": ["x"],
    "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}]
}

)"};
  const auto listing = test::listing("Skyrim adapter");
  TVL_ASSIGN_OR_FAIL(auto copy, render_files(s.package(), s.files(), listing, "1.1.0"));
  // A missing gameName becomes the first member and takes over the four blanks of indentation used
  // by the key that was first before.
  std::string expected = replaced(s.adapter, "{\n    \"slug\"", "{\n    \"gameName\": \"Skyrim adapter\",\n    \"slug\"");
  expected = replaced(expected, R"("version": "1.0.0")", R"("version": "1.1.0")");
  // Only the value is exchanged; the three blanks on either side of the colon stay.
  expected = replaced(expected, R"("name"   :   "Skyrim adapter")", R"("name"   :   "Skyrim Special Edition Adapter")");
  EXPECT_EQ(copy[0].text, expected);
}

TEST(RenderFiles, ANullGameNameTakesTheTag) {
  const Source s{test::manifest_text("null")};
  // The key exists here, so its null is replaced where it stands and no second gameName is
  // inserted at the top.
  TVL_ASSIGN_OR_FAIL(auto copy, render_files(s.package(), s.files(), test::listing("Skyrim adapter"), "2.0.0"));
  std::string expected =
      replaced(replaced(s.adapter, R"("name": "Skyrim adapter")", R"("name": "Skyrim Special Edition Adapter")"),
               R"("version": "1.0.0")", R"("version": "2.0.0")");
  expected = replaced(expected, R"("gameName": null)", R"("gameName": "Skyrim adapter")");
  EXPECT_EQ(copy[0].text, expected);
}

TEST(RenderFiles, AnEmptyServerListIsRewrittenAsPythonWritesIt) {
  // Adds a server list that declares nothing. Unlike a list with entries, it can be dropped
  // without losing a declaration.
  const Source s{replaced(test::manifest_text(), "\"steamAppId\": null,", "\"steamAppId\": null,\n  \"mcpServers\": [],")};
  TVL_ASSIGN_OR_FAIL(auto copy, render_files(s.package(), s.files(), test::listing(), "2.0.0"));
  // Builds the same result independently: the script removes the empty list, sets the three
  // values, and writes sorted keys with an indentation of two. Non-ASCII characters stay as they
  // are, and no line break follows the last brace.
  const std::string script =
      "import json, sys\n"
      "obj = json.loads(sys.stdin.read())\n"
      "if obj.get('mcpServers') == []: del obj['mcpServers']\n"
      "obj['gameName'] = 'Skyrim Special Edition'\n"
      "obj['name'] = 'Skyrim Special Edition Adapter'\n"
      "obj['version'] = '2.0.0'\n"
      "sys.stdout.write(json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False))\n";
  // Needs a python3 that can be found on the search path; without one this test fails and is not
  // skipped.
  process::Command python("python3");
  python.search_path(true).arg("-c").arg(script);
  TVL_ASSIGN_OR_FAIL(auto out, process::run(python, s.adapter));
  ASSERT_TRUE(out.status.success()) << out.err;
  EXPECT_EQ(copy[0].text, out.out);
  EXPECT_EQ(copy[0].text.find("mcpServers"), std::string::npos);
}

TEST(RenderFiles, RefusalsBeforeTheCopy) {
  const Source s{test::manifest_text("\"Skyrim Special Edition\"", "https://img.example.com/cover.png")};
  auto covered = test::listing();
  covered.cover_url = "https://img.example.com/cover.png";
  // The unchanged inputs have to pass first. Otherwise a refusal in the table could stem from the
  // starting point and not from the change under test.
  TVL_EXPECT_OK(render_files(s.package(), s.files(), covered, "2.0.0"));

  struct Case {
    const char* name;
    // Receives the four arguments of render_files by reference, so a case can alter whichever it
    // needs and ignore the rest.
    std::function<void(plugins::GamePackage&, plugin_publish::FilePair&, PublicationListing&, std::string&)>
        change;
    Kind kind;
    std::string message;
  };
  // Two groups of file cases differ. Size and digest cases make an entry contradict its own text;
  // flipping the lowest bit turns a leading '0' into '1', for instance. The cases edited since
  // parsing replace the whole entry with one that is consistent in itself, so only the comparison
  // with the parsed package can find them.
  const Case cases[] = {
      {"declared MCP servers",
       [](auto& p, auto&, auto&, auto&) { p.adapter.mcp_servers.push_back({}); }, Kind::Invalid,
       "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明"},
      {"version outside SemVer", [](auto&, auto&, auto&, auto& v) { v = "2.0"; }, Kind::Invalid,
       "适配包版本必须符合 SemVer: 2.0"},
      {"listing text", [](auto&, auto&, auto& l, auto&) { l.description = "a\u202eb"; }, Kind::Invalid,
       "发布介绍不能为空，也不能包含保留的发布标记或不可见控制字符"},
      {"game tag differs in case",
       [](auto&, auto&, auto& l, auto&) { l.tags[0] = "Skyrim special edition"; }, Kind::Conflict,
       "此预览缺少游戏名称标签，请重新预览后发布"},
      {"a pixel cover even with the right address",
       [](auto&, auto&, auto& l, auto&) { l.cover_png = test::base64(test::png({})); }, Kind::Invalid,
       std::string(kCoverMismatch)},
      {"manifest cover address refused",
       [](auto& p, auto&, auto&, auto&) { p.adapter.cover_url = "http://img.example.com/c.png"; }, Kind::Invalid,
       "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址"},
      {"listing without the cover address", [](auto&, auto&, auto& l, auto&) { l.cover_url.reset(); },
       Kind::Invalid, std::string(kCoverMismatch)},
      {"another cover address",
       [](auto&, auto&, auto& l, auto&) { l.cover_url = "https://img.example.com/other.png"; }, Kind::Invalid,
       std::string(kCoverMismatch)},
      {"size differs from the text", [](auto&, auto& f, auto&, auto&) { f[0].size += 1; }, Kind::Conflict,
       std::string(kSourceChanged)},
      {"digest differs from the text", [](auto&, auto& f, auto&, auto&) { f[1].sha256[0] ^= 1; }, Kind::Conflict,
       std::string(kSourceChanged)},
      {"files in the wrong order", [](auto&, auto& f, auto&, auto&) { std::swap(f[0], f[1]); }, Kind::Conflict,
       std::string(kSourceChanged)},
      {"SKILL.md edited since parsing",
       [](auto&, auto& f, auto&, auto&) { f[1] = file("SKILL.md", f[1].text + "more\n"); }, Kind::Conflict,
       std::string(kSourceChanged)},
      {"adapter.json edited since parsing",
       [](auto&, auto& f, auto&, auto&) { f[0] = file("adapter.json", replaced(f[0].text, "1.0.0", "1.0.1")); },
       Kind::Conflict, std::string(kSourceChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Package, files, listing and version are made anew for each case, so no change reaches the
    // next one.
    auto package = s.package();
    auto files = s.files();
    auto listing = covered;
    std::string version = "2.0.0";
    c.change(package, files, listing, version);
    EXPECT_THAT(render_files(package, files, listing, version), IsError(c.kind, c.message));
  }

  // A manifest without an address takes no listing with one.
  const Source plain{test::manifest_text()};
  EXPECT_THAT(render_files(plain.package(), plain.files(), covered, "2.0.0"),
              IsError(Kind::Invalid, std::string(kCoverMismatch)));
  // A layout change alone is no change of the manifest.
  auto files = plain.files();
  // Drops one blank, so the bytes and the digest change while the parsed manifest stays equal. The
  // comparison with the package therefore goes by content and not by text.
  files[0] = file("adapter.json", replaced(files[0].text, "\"schemaVersion\": 1,", "\"schemaVersion\":1,"));
  TVL_EXPECT_OK(render_files(plain.package(), files, test::listing(), "2.0.0"));
  // A text that cannot be parsed is reported as a JSON error, not as a changed source.
  files[0] = file("adapter.json", "{");
  EXPECT_THAT(render_files(plain.package(), files, test::listing(), "2.0.0"), IsError(Kind::Json, testing::_));
}

TEST(RenderFiles, SizeLimitsAreInclusive) {
  const Source base{test::manifest_text()};
  TVL_ASSIGN_OR_FAIL(auto first, render_files(base.package(), base.files(), test::listing(), "2.0.0"));
  // The edit lengthens the text by a fixed amount, here by 16 bytes: the name grows from 14 to 30
  // characters and the version keeps its 5.
  const std::size_t growth = first[0].text.size() - base.adapter.size();
  // Trailing white space after the object is carried into the copy.
  Source at_limit{base.adapter + std::string(kMaxAdapterCopyBytes - growth - base.adapter.size(), ' ')};
  // The source is shorter than the limit by that growth, so the copy lands on it exactly. With the
  // 256 KiB named in the refusal, 262144 bytes, the source has 262128.
  TVL_ASSIGN_OR_FAIL(auto copy, render_files(at_limit.package(), at_limit.files(), test::listing(), "2.0.0"));
  EXPECT_EQ(copy[0].size, kMaxAdapterCopyBytes);
  // One more blank makes the copy one byte too long, although the source itself is still below the
  // limit: the copy is what gets measured.
  Source over{at_limit.adapter + " "};
  EXPECT_THAT(render_files(over.package(), over.files(), test::listing(), "2.0.0"),
              IsError(Kind::Invalid,
                      "发布副本超过当前云目录可读取的大小（适配清单 256 KiB、Skill 128 KiB），请精简来源后重试"));

  // The skill grows by its own amount, as the display text is written into it, so it is measured
  // separately from the same first rendering.
  const std::size_t skill_growth = first[1].text.size() - base.skill.size();
  // The padding goes to the end of the body, where it is ordinary text and leaves the head of the
  // file alone.
  Source skill_at_limit{base.adapter, base.skill + std::string(kMaxSkillCopyBytes - skill_growth - base.skill.size(), 'x')};
  TVL_ASSIGN_OR_FAIL(auto skill_copy,
                     render_files(skill_at_limit.package(), skill_at_limit.files(), test::listing(), "2.0.0"));
  EXPECT_EQ(skill_copy[1].size, kMaxSkillCopyBytes);
  Source skill_over{base.adapter, skill_at_limit.skill + "x"};
  EXPECT_THAT(render_files(skill_over.package(), skill_over.files(), test::listing(), "2.0.0"),
              IsError(Kind::Invalid, testing::HasSubstr("发布副本超过")));
}

TEST(RenderFiles, AGameNameWithBlanksIsNotTheTag) {
  // Such a manifest passes nowhere but here, built by hand: its copy keeps
  // the value text and is then refused on reading back.
  Source s{test::manifest_text(R"("  Skyrim Special Edition  ")")};
  plugins::GamePackage package;
  package.adapter = TVL_MUST(plugins::read_manifest(s.adapter));
  package.skill_markdown = s.skill;
  EXPECT_THAT(render_files(package, s.files(), test::listing(), "2.0.0"), IsError(Kind::Invalid, testing::_));
}

TEST(RenderAdapter, RefusalsOfTheWalk) {
  const Source s{test::manifest_text()};
  // The package is valid throughout; only the text handed to render_adapter is broken. Calling it
  // directly goes past the source comparison of render_files, which would refuse such texts
  // earlier.
  const auto package = s.package();
  // Faults in the structure between members have messages of their own and the kind Invalid. A key
  // or value that is not proper JSON, such as tru or the escape \x, gives the kind Json; its
  // message stays empty here because only the kind is compared.
  const struct {
    std::string text;
    Kind kind;
    std::string message;
  } cases[] = {
      {"{", Kind::Invalid, "适配包键缺失"},
      {"{\"a\": 1,   ", Kind::Invalid, "适配包键缺失"},
      {"{\"a\" 1}", Kind::Invalid, "适配包键值无效"},
      {"{\"a\"", Kind::Invalid, "适配包键值无效"},
      {"{\"a\":}", Kind::Invalid, "适配包值缺失"},
      {"{\"a\": ", Kind::Invalid, "适配包值缺失"},
      {"{\"a\": 1 \"b\": 2}", Kind::Invalid, "适配包字段分隔无效"},
      {"{\"a\": [1, 2}", Kind::Json, ""},
      {"{\"a\": tru}", Kind::Json, ""},
      {"{1: 2}", Kind::Json, ""},
      {"{\"a\\x\": 2}", Kind::Json, ""},
      {"{\"a\": \"unterminated}", Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = render_adapter(c.text, package, test::listing(), "2.0.0", "Skyrim Special Edition");
    if (c.kind == Kind::Json) { EXPECT_THAT(r, IsError(Kind::Json, testing::_)); }
    else EXPECT_THAT(r, IsError(c.kind, c.message));
  }
  // Errors keep their place in the whole text.
  auto placed = render_adapter("{\n  \"a\": 1,\n  \"b\": [1,,2]\n}", package, test::listing(), "2.0.0", "x");
  ASSERT_FALSE(placed);
  // The position exists only on JSON errors, so the pointer is checked before it is used.
  ASSERT_NE(placed.error().json_error(), nullptr);
  EXPECT_EQ(placed.error().json_error()->line, 3u);
  EXPECT_EQ(placed.error().json_error()->column, 11u);
  // Not an object: written afresh rather than edited.
  TVL_ASSIGN_OR_FAIL(auto fresh, render_adapter("[]", package, test::listing(), "2.0.0", "Skyrim Special Edition"));
  // An array offers no members to edit, so the manifest is written from the package with sorted
  // keys, which puts archiveRules first.
  EXPECT_TRUE(fresh.starts_with("{\n  \"archiveRules\": [")) << fresh;
}

TEST(AdapterDigest, LayoutAloneLeavesItEqual) {
  const auto a = TVL_MUST(plugins::read_manifest(test::manifest_text()));
  // Writing the manifest out and reading it back gives the same content from a differently laid
  // out text.
  auto compact = TVL_MUST(plugins::manifest_text(a));
  const auto b = TVL_MUST(plugins::read_manifest(compact));
  EXPECT_EQ(TVL_MUST(adapter_digest(a)), TVL_MUST(adapter_digest(b)));
  auto c = a;
  // A note deep inside a list is enough to change the digest, so it covers nested members and not
  // just the top level.
  c.mod_types[0].notes = "changed";
  EXPECT_NE(TVL_MUST(adapter_digest(a)), TVL_MUST(adapter_digest(c)));
}

}  // namespace
}  // namespace tvl::publication_copy
