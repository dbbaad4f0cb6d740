// Mod tags and the organization text rules, over a real database.
#include <gtest/gtest.h>

#include "mods/mod_organization/clean.h"
#include "mods/mod_organization/suggestion.h"
#include "mods/mod_organization/tags.h"
#include "mods/mod_organization_jobs/text_rules.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "test_support.h"

namespace {

namespace org = tvl::mod_organization;
namespace jobs = tvl::mod_organization_jobs;
using tvl::test::IsError;
using tvl::error::Kind;

// Two games share one fresh database, so a test can show that tag names are unique within a game
// and not across games.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = tvl::db::Db::open(dir_ / "manager.db");
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    TVL_ASSERT_OK(tvl::test::rows::insert_game(*db_, {.id = "g1", .root_path = dir_ / "g1"}));
    TVL_ASSERT_OK(tvl::test::rows::insert_game(*db_, {.id = "g2", .slug = "g2", .root_path = dir_ / "g2"}));
  }
  const tvl::db::Db& db() const { return *db_; }
  // Declared before db_ because members are destroyed in reverse order: the database closes first,
  // and its folder goes after it.
  tvl::test::TempDir dir_;
  std::optional<tvl::db::Db> db_;
};

TEST_F(Tags, NameRule) {
  // 48 characters of three bytes each make 144 bytes, so this name is accepted only if the limit
  // counts characters.
  const std::string chinese48 = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "标";
    return s;
  }();
  TVL_ASSIGN_OR_FAIL(auto tag, org::save_mod_tag(db(), "g1", std::nullopt, "  Visuals  ", "#6366f1"));
  EXPECT_EQ(tag.name, "Visuals");
  EXPECT_EQ(tag.color, "#6366F1");
  EXPECT_EQ(tag.id.rfind("tag_", 0), 0u);
  // "tag_" takes 4 places and leaves 32 for the generated part.
  EXPECT_EQ(tag.id.size(), 36u);
  TVL_ASSERT_OK(org::save_mod_tag(db(), "g1", std::nullopt, chinese48, "#000000"));
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, chinese48 + "标", "#000000"),
              IsError(Kind::Invalid, "标签名称须为 1–48 个字符"));
  // A tab inside the name is refused, while the tabs around "Tabbed" below are trimmed away, so
  // trimming happens before control characters are looked for.
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, "a\tb", "#000000"),
              IsError(Kind::Invalid, "标签名称须为 1–48 个字符"));
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, "   ", "#000000"),
              IsError(Kind::Invalid, "标签名称须为 1–48 个字符"));
  TVL_ASSIGN_OR_FAIL(auto tabbed, org::save_mod_tag(db(), "g1", std::nullopt, "\tTabbed\t", "#000000"));
  EXPECT_EQ(tabbed.name, "Tabbed");
}

TEST_F(Tags, ColourRule) {
  // A colour is not trimmed as a name is: "#ABCDEF " fails for its trailing space. The three-digit
  // short form is refused too.
  for (std::string_view bad : {"#ABCDEG", "ABCDEF", "#ABCDEF ", "#ABC", ""}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, "x", bad), IsError(Kind::Invalid, "标签颜色须为 #RRGGBB"));
  }
  TVL_ASSIGN_OR_FAIL(auto tag, org::save_mod_tag(db(), "g1", std::nullopt, "x", "#abcdef"));
  EXPECT_EQ(tag.color, "#ABCDEF");
}

TEST_F(Tags, CaseInsensitiveDuplicates) {
  TVL_ASSIGN_OR_FAIL(auto visuals, org::save_mod_tag(db(), "g1", std::nullopt, "Visuals", "#000000"));
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, "visuals", "#000000"),
              IsError(Kind::Conflict, "该游戏已有同名标签"));
  // Case folding has to reach beyond ASCII, or the two Cyrillic spellings would pass as different
  // names.
  TVL_ASSERT_OK(org::save_mod_tag(db(), "g1", std::nullopt, "ВИЗУАЛ", "#000000"));
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::nullopt, "визуал", "#000000"),
              IsError(Kind::Conflict, "该游戏已有同名标签"));
  // A tag does not clash with itself, so changing just the case of its own name is allowed and its
  // id stays the same.
  TVL_ASSIGN_OR_FAIL(auto renamed, org::save_mod_tag(db(), "g1", visuals.id, "VISUALS", "#111111"));
  EXPECT_EQ(renamed.id, visuals.id);
  TVL_ASSERT_OK(org::save_mod_tag(db(), "g2", std::nullopt, "visuals", "#000000"));
  EXPECT_THAT(org::save_mod_tag(db(), "g1", std::string("tag_missing"), "New", "#000000"),
              IsError(Kind::NotFound, "tag_missing"));
  // An unknown game is an error, not an empty list.
  EXPECT_THAT(org::list_mod_tags(db(), "nope"), IsError(Kind::NotFound, "nope"));
}

TEST_F(Tags, AutomaticColoursAndReuse) {
  // The colour depends on the name alone, so these values are fixed expectations. An empty name
  // still gets a colour.
  EXPECT_EQ(org::automatic_color("visuals"), "#BE185D");
  EXPECT_EQ(org::automatic_color("audio"), "#B91C1C");
  EXPECT_EQ(org::automatic_color("abc"), "#B45309");
  EXPECT_EQ(org::automatic_color(""), "#6366F1");
  TVL_ASSIGN_OR_FAIL(auto visuals, org::save_mod_tag(db(), "g1", std::nullopt, "Visuals", "#000000"));
  TVL_ASSERT_OK(tvl::test::rows::insert_install(db(), {.id = "i1", .game_id = "g1"}));
  {
    auto conn = db().conn();
    // The organization row for the install is put in place before any tag is attached to that
    // install.
    TVL_ASSERT_OK(conn->execute("INSERT INTO install_organizations(install_id) VALUES ('i1')"));
    // "visuals" matches the existing "Visuals" without regard to case and adds no tag, so the game
    // ends with two tags, not three.
    const std::vector<std::string> names = {"visuals", "Audio"};
    TVL_ASSERT_OK(org::insert_automatic_tags(*conn, "i1", "g1", names));
  }
  TVL_ASSIGN_OR_FAIL(auto tags, org::list_mod_tags(db(), "g1"));
  ASSERT_EQ(tags.size(), 2u);
  // The id is generated and therefore copied from the result. "Audio" has the colour given for
  // "audio" above, so the name is folded before a colour is picked; it is also listed ahead of the
  // older "Visuals".
  EXPECT_EQ(tags[0], (org::ModTag{tags[0].id, "Audio", "#B91C1C"}));
  EXPECT_EQ(tags[1], visuals);
}

TEST(Clean, CountsCharacters) {
  // The limit applies after trimming: seven characters come in, three remain, and inner spaces are
  // kept.
  EXPECT_EQ(org::clean("  a b  ", 3), "a b");
  EXPECT_EQ(org::clean("abcd", 3), std::nullopt);
  EXPECT_EQ(org::clean("标签", 2), "标签");
  EXPECT_EQ(org::clean("a\x7f", 5), std::nullopt);
  EXPECT_EQ(org::clean("a\xc2\x85", 5), "a");  // U+0085 is white space, trimmed
}

TEST(Suggestion, ObjectAndArrayForms) {
  // An unknown key such as "other" is ignored here, but both real fields are required, as the last
  // case shows.
  TVL_ASSIGN_OR_FAIL(auto s, tvl::json::from_text<org::OrganizationSuggestion>(
                                 R"({"displayName":"A","tags":["x"],"other":1})"));
  EXPECT_EQ(s, (org::OrganizationSuggestion{"A", {"x"}}));
  TVL_ASSIGN_OR_FAIL(auto a, tvl::json::from_text<org::OrganizationSuggestion>(R"(["B",["y","z"]])"));
  EXPECT_EQ(a, (org::OrganizationSuggestion{"B", {"y", "z"}}));
  EXPECT_THAT(tvl::json::from_text<org::OrganizationSuggestion>(R"({"displayName":"A"})"), tvl::test::IsErrorKind(Kind::Json));
}

TEST(TextRules, SafeText) {
  EXPECT_EQ(jobs::safe_text("  Better Trees ", 48), "Better Trees");
  // Covers characters typical of paths, addresses and assignments, a colon at the end, and
  // beginnings that look like credentials. "BEARER x" shows that case is ignored. The limit of 200
  // is far above these lengths, so it cannot be what refuses them.
  for (std::string_view bad : {"a=b", "why?", "me@x", "a/b", "a\\b", "Bearer abc", "BEARER x", "ends:",
                               "sk-abcdef", "ghp_abc", "github_pat_x", "AKIAABC", "xoxb-1", "password: x"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(jobs::safe_text(bad, 200), std::nullopt);
  }
  // A colon within the text is fine by itself; "password: x" above fails for its word.
  EXPECT_EQ(jobs::safe_text("Note: fine", 200), "Note: fine");
  // The limit is inclusive, and text that is too long is refused rather than cut to 48.
  EXPECT_EQ(jobs::safe_text(std::string(49, 'a'), 48), std::nullopt);
  EXPECT_EQ(jobs::safe_text(std::string(48, 'a'), 48), std::string(48, 'a'));
}

TEST(TextRules, Basename) {
  // A link gives no name even though it ends in one, and a path ending in a separator has no last
  // part. Backslashes separate as slashes do.
  EXPECT_EQ(jobs::basename("https://x.example/a.zip"), std::nullopt);
  EXPECT_EQ(jobs::basename("a/b/"), std::nullopt);
  EXPECT_EQ(jobs::basename("C:\\mods\\Better.zip"), "Better.zip");
  EXPECT_EQ(jobs::basename("  plain.zip "), "plain.zip");
}

TEST(TextRules, MeaningfulTitle) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Refused are names ending in an archive extension in any case, generic words, hashes, versions,
  // a generic word with a number, and ids. One real word is enough to pass: "Trees" followed by a
  // long hex run is accepted, and so is a title without Latin letters.
  const Case cases[] = {
      {"Better Trees", true},
      {"更好的树木", true},
      {"Better.zip", false},
      {"World.MCPACK", false},
      {"mod pack download", false},
      {"0123456789abcdef0123456789abcdef01234567", false},
      {"v1.2.3", false},
      {"mod123", false},
      {"file2", false},
      {"abc123def456ghi789jkl012", false},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {"Trees 0123456789abcdef0123", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(jobs::meaningful_title(c.text), c.expected);
  }
}

TEST(TextRules, SemanticName) {
  // The real name is found between the "zzz_" prefix and the "_P" suffix. "LogicMods" is two
  // joined words just like "BetterTrees" and still fails, so the words themselves decide and not
  // the shape.
  EXPECT_TRUE(jobs::semantic_name("zzz_BetterTrees_P"));
  EXPECT_FALSE(jobs::semantic_name("Content"));
  EXPECT_FALSE(jobs::semantic_name("Paks"));
  EXPECT_FALSE(jobs::semantic_name("LogicMods"));
}

}  // namespace
