// The workflow's path check, draft ids, package folders and texts, and the
// pure helpers beside them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/util/util.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/deployments.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Checks the small rules the workflow rests on: which paths it accepts, how draft ids look, what a
// package folder may hold, how texts are hashed and how times are read. Paths are built from ids
// and slugs and pass through checked_path, which wants them below the data folder and free of
// links. Package folders are then read under size limits into a Content, whose hashes are compared
// before its texts are parsed. The tests on Paths need the engine and its folders; the others are
// pure.
class Paths : public test::WorkflowWorld {};

TEST(DraftIds, OnlyTheLowerCaseFormPasses) {
  const std::string digits(32, 'a');
  EXPECT_TRUE(validate_draft_id("draft_" + digits));
  // Ids made by the program's own generator have to pass the check, or no new draft could be used.
  EXPECT_TRUE(validate_draft_id(util::new_id("draft")));
  // Each text breaks one rule: upper-case digits, 31 or 33 digits where 32 are due, a wrong
  // prefix, a wrong separator, and nothing at all.
  for (const std::string& bad : {"draft_" + std::string(32, 'A'), "draft_" + std::string(31, 'a'),
                                "draft_" + std::string(33, 'a'), "drafx_" + digits, "draft-" + digits, std::string()})
    EXPECT_THAT(validate_draft_id(bad), test::IsError(Kind::Invalid, "草稿 ID 格式无效")) << bad;
}

TEST_F(Paths, TheCheckRefusesEscapesLinksAndRedirections) {
  const fs::path root = layout().root();
  // Neither of the last two folders exists. The check accepts paths still to be created and
  // returns them unchanged.
  TVL_ASSIGN_OR_FAIL(auto fresh, checked_path(engine(), root / "staging" / "new" / "deeper"));
  EXPECT_EQ(fresh, root / "staging" / "new" / "deeper");
  fs::create_directories(root / "staging" / "real");
  // The link points to a folder inside the data folder, so the refusal is about the link itself
  // and not about where it leads.
  fs::create_directory_symlink(root / "staging" / "real", root / "staging" / "linked");
  struct Case {
    const char* name;
    fs::path path;
    Kind kind;
    std::string text;
  };
  // The climbing path would end at staging, inside the root, and is refused all the same because
  // of its "..". For a link, the message names the link and not the longer path that was asked
  // for.
  const Case cases[] = {
      {"outside", base_ / "elsewhere", Kind::PathEscape, (base_ / "elsewhere").string()},
      {"relative", "staging/x", Kind::PathEscape, "staging/x"},
      {"climbing back in", root / "staging" / ".." / "staging", Kind::PathEscape, (root / "staging/../staging").string()},
      {"a link back into the data folder", root / "staging" / "linked" / "x", Kind::Denied,
       "拒绝包路径符号链接: " + (root / "staging" / "linked").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(checked_path(engine(), c.path), test::IsError(c.kind, c.text));
  }
  // The id is checked while the path is built, so a malformed id never becomes part of a path.
  EXPECT_THAT(draft_path(engine(), "draft_x", "demo"), test::IsError(Kind::Invalid, "草稿 ID 格式无效"));
  TVL_ASSIGN_OR_FAIL(auto install, install_path(engine(), "demo"));
  EXPECT_EQ(install, root / "plugins" / "games" / "demo");
}

TEST_F(Paths, ADataFolderReachedThroughALinkRefusesEveryPath) {
  // A link where the data folder was.
  fs::rename(layout().root(), base_ / "data-real");
  // The old path still leads to the same files, but now through a link. Even a path that is
  // otherwise fine is refused then.
  fs::create_directory_symlink(base_ / "data-real", layout().root());
  EXPECT_THAT(checked_path(engine(), layout().root() / "staging"),
              test::IsError(Kind::Denied, ::testing::StartsWith("管理器目录已被链接或其他文件替换: ")));
  // Removes the link and not the folder behind it, then moves the real folder back so that the
  // fixture finds it in its place.
  fs::remove(layout().root());
  fs::rename(base_ / "data-real", layout().root());
}

TEST_F(Paths, APackageFolderHoldsExactlyTheTwoFiles) {
  const fs::path dir = layout().root() / "plugins" / "games" / "demo";
  test::write_file(dir / "adapter.json", "{}");
  EXPECT_THAT(validate_package_directory(engine(), dir), test::IsError(Kind::Invalid, "声明包必须恰好包含两个文件"));
  // With two files the count is right, so it is the lower-case name that is refused. File names
  // are compared exactly.
  test::write_file(dir / "skill.md", "x");
  EXPECT_THAT(validate_package_directory(engine(), dir),
              test::IsError(Kind::Denied, "声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"));
  fs::rename(dir / "skill.md", dir / "SKILL.md");
  TVL_EXPECT_OK(validate_package_directory(engine(), dir));
  EXPECT_THAT(validate_package_directory(engine(), dir / "SKILL.md"), test::IsError(Kind::Invalid, "包路径不是普通目录"));

  // The limits equal the lengths, 2 bytes for "{}" and 1 for "x", so they are inclusive. Lowering
  // the first to 1 below puts the adapter one byte over.
  TVL_ASSIGN_OR_FAIL(auto exact, read_content_with_limits(engine(), dir, 2, 1));
  EXPECT_EQ(exact.hashes, PackageHashes::of("{}", "x"));
  EXPECT_THAT(read_content_with_limits(engine(), dir, 1, 1), test::IsError(Kind::Invalid, "文本文件超过读取上限"));
}

TEST(Content, HashesAreOfTheExactBytesAndAreCheckedBeforeParsing) {
  const auto empty = PackageHashes::of("", "");
  EXPECT_EQ(empty.skill_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto content = Content::make(test::package_manifest("demo"), test::package_skill("demo"));
  TVL_EXPECT_OK(content.package("demo"));
  // The package is asked for under a slug, and a manifest for another slug does not pass.
  EXPECT_THAT(content.package("other"), test::IsError(Kind::Invalid, ::testing::_));
  // Changes the text and leaves the stored hashes as they were, as a damaged record would. The
  // answer is the conflict about the hashes and not a complaint about the text.
  content.skill_markdown += "edited";
  EXPECT_THAT(content.package("demo"), test::IsError(Kind::Conflict, "持久包记录的 SHA-256 与原文不一致"));

  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(Content::make("a", "b")));
  EXPECT_EQ(text, R"({"adapterJson":"a","skillMarkdown":"b","hashes":{"adapterSha256":")" + util::sha256_bytes("a") +
                      R"(","skillSha256":")" + util::sha256_bytes("b") + R"("}})");
  // Unknown and repeated fields are refused, so a stored record cannot carry something that the
  // reader would silently drop or overwrite.
  EXPECT_THAT(json::from_text<PackageHashes>(R"({"adapterSha256":"a","skillSha256":"b","x":1})"),
              test::IsError(Kind::Json, ::testing::HasSubstr("unknown field `x`")));
  EXPECT_THAT(json::from_text<PackageHashes>(R"({"adapterSha256":"a","adapterSha256":"a","skillSha256":"b"})"),
              test::IsError(Kind::Json, ::testing::HasSubstr("duplicate field")));
}

TEST(RecordedTime, OnlyRfc3339TextsAreTimes) {
  EXPECT_FALSE(recorded_time(std::nullopt));
  EXPECT_FALSE(recorded_time(std::string()));
  EXPECT_FALSE(recorded_time(std::string("2026/03/09 14:05:07")));
  // The form is right but the day does not exist, so the calendar is checked as well as the
  // pattern.
  EXPECT_FALSE(recorded_time(std::string("2026-02-30T00:00:00Z")));
  auto zulu = recorded_time(std::string("2026-03-09T14:05:07.042Z"));
  ASSERT_TRUE(zulu);
  EXPECT_EQ(util::format_timestamp(*zulu), "2026-03-09T14:05:07.042Z");
  // The offset is taken off: 16:05:07 at +02:00 is 14:05:07 in UTC. Missing milliseconds are
  // written as .000.
  auto offset = recorded_time(std::string("2026-03-09T16:05:07+02:00"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(util::format_timestamp(*offset), "2026-03-09T14:05:07.000Z");
}

TEST_F(Paths, CatalogScratchFoldersAreKnownByTheirNameAlone) {
  const fs::path catalog = layout().staging() / "plugin-catalog";
  // None of these folders is created, so the answer rests on parent and name. After "release-"
  // come 16 letters or digits, here 6 letters and 10 digits.
  EXPECT_TRUE(desktop::is_catalog_scratch(engine(), catalog / "release-ABCdef0123456789"));
  // In turn: 15 characters, 17 characters, 16 with an underscore among them, and a capital letter
  // in the prefix.
  for (const char* name : {"release-ABCdef012345678", "release-ABCdef0123456789x", "release-ABCdef012345678_",
                           "Release-ABCdef0123456789"})
    EXPECT_FALSE(desktop::is_catalog_scratch(engine(), catalog / name)) << name;
  // A good name directly under staging is not enough; the parent has to be the catalog folder.
  EXPECT_FALSE(desktop::is_catalog_scratch(engine(), layout().staging() / "release-ABCdef0123456789"));
}

}  // namespace
}  // namespace tvl::plugin_workflow
