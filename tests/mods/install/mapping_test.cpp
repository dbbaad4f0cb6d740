// Where archive members go: logical paths, wrapper folders, the adapter's
// archive rules, documentation and plain names.
#include <gtest/gtest.h>

#include "mods/install/mapping.h"
#include "result_matchers.h"

namespace {

namespace install = tvl::install;
using tvl::plugins::ArchiveLayout;
using tvl::plugins::ArchiveRule;
using tvl::test::IsError;

// Each path p gets the made-up source "/x/" + p, so a test can tell where a file goes (the key)
// from where it is read (the value): once "Data/" is cut, the key "a.esp" still has the source
// "/x/Data/a.esp". Nothing is created on disk. emplace keeps the first of two equal paths.
install::LogicalFiles files(std::initializer_list<std::string> paths) {
  install::LogicalFiles out;
  for (const auto& p : paths) out.emplace(p, "/x/" + p);
  return out;
}

// The map hands its keys out in byte order, so expected lists must be sorted that way and not in
// the order of the input. Capitals come before small letters: "MyMod/a.esp" stands before "b.esp".
std::vector<std::string> keys(const std::map<std::string, std::filesystem::path>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

// The bool of each pair marks a directory; the other fields of an entry keep their defaults.
tvl::archive::ArchiveListing listing(std::vector<std::pair<std::string, bool>> entries) {
  tvl::archive::ArchiveListing l;
  for (auto& [p, dir] : entries) l.entries.push_back({.path = p, .is_dir = dir});
  return l;
}

TEST(LogicalFiles, NormalisesMembersUnderTheBaseAndKeepsTheLaterDuplicate) {
  // Four entries leave two files: the directory is dropped, backslashes turn into slashes, and
  // "./b.txt" and "b.txt" meet in one key.
  auto got = install::logical_files(
      listing({{"Data", true}, {"Data\\Textures\\a.dds", false}, {"./b.txt", false}, {"b.txt", false}}), "/s");
  TVL_ASSERT_OK(got);
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"Data/Textures/a.dds", "b.txt"}));
  EXPECT_EQ(got->at("Data/Textures/a.dds"), std::filesystem::path("/s/Data/Textures/a.dds"));
  // Paths compare element by element, so a source left as "/s/./b.txt" would not be equal here.
  EXPECT_EQ(got->at("b.txt"), std::filesystem::path("/s/b.txt"));
}

TEST(LogicalFiles, RefusesEmptyAndUnsafeListings) {
  // A listing that has entries but only directories counts as empty, and the caller gets an error
  // instead of an empty map.
  EXPECT_THAT(install::logical_files(listing({{"a", true}, {"a/b", true}}), "/s"),
              IsError(tvl::error::Kind::Invalid, "归档中没有可安装的文件"));
  // A member that climbs out of the base or is absolute fails the whole listing; these two lines
  // pin the refusal, not its text.
  EXPECT_FALSE(install::logical_files(listing({{"../evil", false}}), "/s"));
  EXPECT_FALSE(install::logical_files(listing({{"/etc/passwd", false}}), "/s"));
}

TEST(StripWrapper, CutsOnlyAWrapperAroundEverything) {
  // The wrapper goes only when every file lies below it. In the second payload "b.esp" lies
  // outside, so "MyMod/a.esp" keeps its folder too. The name is compared with its case, and
  // without a name nothing is cut.
  EXPECT_EQ(keys(install::strip_wrapper(files({"MyMod/a.esp", "MyMod/readme.txt"}), "MyMod")),
            (std::vector<std::string>{"a.esp", "readme.txt"}));
  EXPECT_EQ(keys(install::strip_wrapper(files({"MyMod/a.esp", "b.esp"}), "MyMod")),
            (std::vector<std::string>{"MyMod/a.esp", "b.esp"}));
  EXPECT_EQ(keys(install::strip_wrapper(files({"mymod/a.esp"}), "MyMod")), (std::vector<std::string>{"mymod/a.esp"}));
  EXPECT_EQ(keys(install::strip_wrapper(files({"MyMod/a.esp"}), std::nullopt)),
            (std::vector<std::string>{"MyMod/a.esp"}));
  EXPECT_TRUE(install::strip_wrapper({}, "MyMod").empty());
}

TEST(MapRule, ModDirectoryWithContentAtTheRootNeedsAFolderName) {
  // The rule names no required files, so nothing marks "a" as a mod folder of its own and its
  // content is taken to lie at the root. Without a folder name that is an error; with "Cool" the
  // whole tree moves below it.
  const ArchiveRule rule{.mod_type = "mods", .layout = ArchiveLayout::ModDirectory};
  EXPECT_THAT(install::map_rule(rule, files({"a/b.txt"}), std::nullopt),
              IsError(tvl::error::Kind::Invalid, "归档根部是模组内容，请指定 folderName 保留独立模组目录"));
  auto got = install::map_rule(rule, files({"a/b.txt"}), "Cool");
  TVL_ASSERT_OK(got);
  // map_rule answers in two layers: the Result fails when the request must be refused, while an
  // empty optional inside a good Result means that the rule does not fit the archive.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(keys((*got)->destinations), (std::vector<std::string>{"Cool/a/b.txt"}));
  EXPECT_TRUE((*got)->ignored.empty());
  // The given folder name must itself be a plain name, so one with a leading dot fails the Result.
  EXPECT_FALSE(install::map_rule(rule, files({"a/b.txt"}), ".hidden"));
}

TEST(MapRule, ModDirectoryKeepsEveryModFolderWhole) {
  const ArchiveRule rule{.mod_type = "mods", .layout = ArchiveLayout::ModDirectory, .required_files = {"mod.json"}};
  // A and B each hold mod.json and are kept whole, with their names. README.md belongs to neither,
  // but as root documentation it is reported as ignored and does not spoil the match.
  const auto base = files({"A/mod.json", "A/x.dat", "B/mod.json", "README.md"});
  auto got = install::map_rule(rule, base, std::nullopt);
  TVL_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(keys((*got)->destinations), (std::vector<std::string>{"A/mod.json", "A/x.dat", "B/mod.json"}));
  EXPECT_EQ((*got)->ignored, (std::vector<std::string>{"README.md"}));
  // One stray file is enough to make the rule not fit: "C/y.dat" lies in a folder without
  // mod.json, and "notes.txt" is a root file that does not count as documentation. Neither is
  // dropped silently.
  for (const auto* extra : {"C/y.dat", "notes.txt"}) {
    SCOPED_TRACE(extra);
    auto more = base;
    more.emplace(extra, "/x");
    auto none = install::map_rule(rule, more, std::nullopt);
    TVL_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(MapRule, StripPrefixIsCaseSensitiveAndNeedsItsRequiredFiles) {
  const ArchiveRule rule{
      .mod_type = "plugins", .layout = ArchiveLayout::StripPrefix, .source_prefix = "Data", .required_files = {"x.esp"}};
  auto got = install::map_rule(rule, files({"Data/a.esp", "Data/x.esp", "LICENSE"}), std::nullopt);
  TVL_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(keys((*got)->destinations), (std::vector<std::string>{"a.esp", "x.esp"}));
  // Only the destination loses the prefix; the source still names the member where it was
  // unpacked.
  EXPECT_EQ((*got)->destinations.at("a.esp"), std::filesystem::path("/x/Data/a.esp"));
  EXPECT_EQ((*got)->ignored, (std::vector<std::string>{"LICENSE"}));
  // Each payload breaks one condition: the prefix has another case, the required x.esp is absent,
  // or a file that is no documentation lies outside the prefix.
  for (const auto& payload : {files({"data/a.esp", "data/x.esp"}), files({"Data/a.esp"}),
                              files({"Data/x.esp", "other.txt"})}) {
    auto none = install::map_rule(rule, payload, std::nullopt);
    TVL_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(MapRule, SingleFileAndManualRulesGiveNothing) {
  // Even with a folder name given, these layouts yield a good Result with an empty optional, not
  // an error.
  for (auto layout : {ArchiveLayout::SingleFile, ArchiveLayout::Manual}) {
    auto none = install::map_rule({.mod_type = "m", .layout = layout}, files({"a"}), "F");
    TVL_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
}

TEST(Required, EmptyListIsAlwaysSatisfied) {
  // The prefix and each required name are joined and looked up exactly: "p/" and "a" find "p/a",
  // while "A" does not. With nothing required the answer is true even for an empty map.
  EXPECT_TRUE(install::required({}, "", {}));
  EXPECT_TRUE(install::required(files({"p/a"}), "p/", {"a"}));
  EXPECT_FALSE(install::required(files({"p/a"}), "p/", {"A"}));
}

TEST(Document, RecognisesRootDocumentationOnly) {
  // Case does not matter and anything may follow a dot, as in "changelog.txt.old". Text joined to
  // the word by "_" or "-" makes it an ordinary file, and so does a folder in front.
  const std::pair<const char*, bool> cases[] = {
      {"README.md", true},       {"License.txt", true},       {"changelog.txt.old", true}, {"Credits", true},
      {"CHANGES", true},         {"changes.md", true},        {"licence", true},           {"readme_en.txt", false},
      {"docs/readme.txt", false}, {"changes-old.md", false}, {"notes.txt", false}};
  for (auto [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(install::document(name), want);
  }
}

TEST(Basename, AcceptsOnlyPlainNamesUpTo180Bytes) {
  // The limit is inclusive: 180 bytes pass and 181 fail.
  EXPECT_TRUE(install::basename(std::string(180, 'a')));
  EXPECT_TRUE(install::basename("Cool"));
  for (const std::string& bad : std::vector<std::string>{".hidden", "a/b", std::string(181, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(install::basename(bad), IsError(tvl::error::Kind::Invalid, "必须使用单个普通文件名"));
  }
  EXPECT_FALSE(install::basename(""));
}

}  // namespace
