/*
 * Checks the built-in skill table, its lookup by name, and the on/off preference kept for each
 * skill. Every test gets a fresh database in its own temporary folder, opened with only the skills
 * migration, so the preference table exists before a test writes to it. Tests write a preference
 * row directly and read it back through the skill functions, so the database alone carries the
 * switch between the two.
 */
#include <gtest/gtest.h>

#include <string>

#include "games/plugins/plugins.h"
#include "games/skills/system.h"
#include "games/skills/tables.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "test_support.h"

namespace {

namespace skills = tvl::skills;
using tvl::db::Db;

class SystemSkills : public ::testing::Test {
 protected:
  // A constructor cannot use gtest's fatal assertions, so a failed open is only recorded, and
  // `db_` is filled only when there is a database to move in.
  SystemSkills() {
    auto opened = Db::open(dir_ / "manager.db", tvl::db::MigrationHooks{.skills = skills::migrate});
    EXPECT_TRUE(opened.has_value());
    if (opened) db_.emplace(std::move(*opened));
  }
  // REPLACE lets a test flip the same name again, as the organizer test does with 0 and then 1.
  void set_preference(std::string_view name, bool enabled) {
    auto conn = db_->conn();
    TVL_ASSERT_OK(conn->exec(std::string("INSERT OR REPLACE INTO system_skill_preferences(name,enabled) VALUES('") +
                             std::string(name) + "'," + (enabled ? "1" : "0") + ")"));
  }
  // Declared before `db_`, so it is destroyed after it: the database object is gone before its
  // folder's.
  tvl::test::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(SystemSkills, TableHoldsTheSevenInOrderAndEveryTextParses) {
  const char* names[] = {"system-adapter-authoring", "system-web-search",  "system-mod-download",
                         "system-mod-commission",    "system-mod-install", "system-mod-organize",
                         "system-mod-uninstall"};
  auto table = skills::system_skills();
  ASSERT_EQ(table.size(), 7u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(table[i].name, names[i]);
    EXPECT_EQ(table[i].location, "plugins/skills/" + std::string(names[i]) + "/SKILL.md");
    TVL_ASSIGN_OR_FAIL(auto meta, tvl::plugins::parse_skill(table[i].markdown, table[i].name));
    EXPECT_EQ(meta.name, names[i]);
    EXPECT_EQ(table[i].markdown.find('\r'), std::string_view::npos);
    EXPECT_TRUE(table[i].markdown.starts_with("---\nname: " + std::string(names[i]) + "\ndescription: \""));
  }
  // Compares addresses: the lookup must return the table's own entry, here the sixth name, and not
  // a copy.
  EXPECT_EQ(skills::system_skill("system-mod-organize"), &table[5]);
}

TEST_F(SystemSkills, LookupIsExact) {
  for (const char* name : {"System-web-search", "system-web-search ", "system-web", "demo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(skills::system_skill(name), nullptr);
  }
}

TEST_F(SystemSkills, InfoIsTheSystemRowWhateverThePreference) {
  set_preference("system-web-search", false);
  for (const auto& entry : skills::system_skills()) {
    SCOPED_TRACE(entry.name);
    TVL_ASSIGN_OR_FAIL(bool enabled, skills::SystemSkill::enabled(entry.name, *db_));
    // Only the name set above is off; that write must leave the other six enabled.
    EXPECT_EQ(enabled, entry.name != "system-web-search");
    TVL_ASSIGN_OR_FAIL(auto info, skills::SystemSkill::info(entry, enabled));
    EXPECT_EQ(info.name, entry.name);
    EXPECT_EQ(info.location, std::string(entry.location));
    EXPECT_EQ(info.source, "system");
    EXPECT_EQ(info.created_at, "");
    EXPECT_EQ(info.kind, skills::SkillKind::System);
    EXPECT_TRUE(info.valid);
    EXPECT_TRUE(info.issues.empty());
    EXPECT_EQ(info.enabled, enabled);
    EXPECT_FALSE(info.description.empty());
  }
  // `info` takes the switch as an argument and reads no database, so `true` works here although
  // the stored preference is off.
  TVL_ASSIGN_OR_FAIL(auto search, skills::SystemSkill::info(*skills::system_skill("system-web-search"), true));
  EXPECT_EQ(search.description, "用公开关键词查找游戏、模组和加载器资料，核对搜索证据与适用版本。");
}

TEST_F(SystemSkills, OrganizerBodyFollowsTheSwitch) {
  TVL_ASSIGN_OR_FAIL(auto body, skills::enabled_mod_organizer(*db_));
  ASSERT_TRUE(body.has_value());
  // The body comes without the front matter that the table's markdown opens with, and without a
  // final line feed.
  EXPECT_TRUE(body->starts_with("# 整理已安装的 Mod\n"));
  EXPECT_NE(body->find(R"({"insufficientEvidence":true})"), std::string::npos);
  EXPECT_FALSE(body->ends_with("\n"));

  set_preference("system-mod-organize", false);
  TVL_ASSIGN_OR_FAIL(auto off, skills::enabled_mod_organizer(*db_));
  EXPECT_FALSE(off.has_value());

  set_preference("system-mod-organize", true);
  TVL_ASSIGN_OR_FAIL(auto again, skills::enabled_mod_organizer(*db_));
  EXPECT_EQ(again, body);
}

TEST_F(SystemSkills, MigrateTwiceChangesNothing) {
  auto schema = [this] {
    auto conn = db_->conn();
    // IFNULL keeps a row without SQL text from turning the whole joined string into NULL.
    return conn->query_all<std::string>(
        "SELECT type||' '||name||' '||IFNULL(sql,'') FROM sqlite_schema WHERE name IN "
        "('skills_deployments','idx_skills_deployments_name','system_skill_preferences') ORDER BY name");
  };
  TVL_ASSIGN_OR_FAIL(auto before, schema());
  // Without this count, two empty lists would compare equal below.
  ASSERT_EQ(before.size(), 3u);
  // A choice stored before the repeats shows that they keep rows as well as the schema.
  set_preference("system-mod-install", false);
  TVL_ASSERT_OK(skills::migrate(*db_));
  TVL_ASSERT_OK(skills::migrate(*db_));
  TVL_ASSIGN_OR_FAIL(auto after, schema());
  EXPECT_EQ(after, before);
  TVL_ASSIGN_OR_FAIL(bool install, skills::SystemSkill::enabled("system-mod-install", *db_));
  EXPECT_FALSE(install);
}

}  // namespace
