/*
 * Tests what callers see of skills: the listing, the lookup by name and the enable switch. System
 * skills come from a built-in table, while standalone and plugin skills come from database rows
 * that are checked against files on disk each time they are read. A test therefore installs a
 * matching pair of row and file, then alters one side and looks at the verdict. The switch relies
 * on the same verdict, and it has to keep the registry and the deployment records in step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapter_fixture.h"
#include "games/plugins/plugins.h"
#include "games/skills/enabling.h"
#include "games/skills/listing.h"
#include "games/skills/system.h"
#include "skill_world.h"

namespace {

namespace fs = std::filesystem;
namespace skills = tvl::skills;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;
using tvl::test::skill_text;

// Adds to SkillWorld an adapter package on disk with matching rows, and two shortcuts for reading
// the listing without a plugin reconciliation.
class SkillListing : public tvl::test::SkillWorld {
 protected:
  // An installed adapter package "<slug>" with its registry rows.
  void add_plugin(const std::string& slug, bool enabled = true, const std::string& source = "external") {
    const fs::path package = layout().plugins() / "games" / slug;
    // The same text goes into adapter.json and into the registry row below, so the package starts
    // out consistent and a test can make either side drift.
    const std::string manifest = TVL_MUST(tvl::plugins::manifest_text(tvl::test::manifest_adapter(slug)));
    tvl::test::write_file(package / "adapter.json", manifest);
    tvl::test::write_file(package / "SKILL.md", skill_text(slug, "From the package."));
    TVL_ASSERT_OK(tvl::test::rows::insert_plugin(
        db(), {.slug = slug, .name = slug, .source = source, .enabled = enabled, .install_path = package.string(),
               .adapter_json = manifest}));
    // The skill row gets no enabled flag even when the plugin is off; the listing must take that
    // state from the plugin.
    insert_skill_row(slug, package / "SKILL.md", source);
  }

  std::vector<skills::SkillInfo> list() {
    // A failed listing is recorded with EXPECT because ASSERT macros need a function returning
    // void. The caller then gets an empty list, so tests check the size before they index into it.
    auto listed = skills::list_skills(engine(), {});
    TVL_EXPECT_OK(listed);
    return listed ? *listed : std::vector<skills::SkillInfo>{};
  }
  // Returns a copy, since the list lives no longer than the loop. A missing name is recorded as a
  // failure, and the default value lets the test go on.
  skills::SkillInfo listed(std::string_view name) {
    for (auto& info : list())
      if (info.name == name) return info;
    ADD_FAILURE() << "not listed: " << name;
    return {};
  }
};

TEST_F(SkillListing, AnEmptyDatabaseListsTheSevenSystemSkills) {
  const auto all = list();
  const auto table = skills::system_skills();
  ASSERT_EQ(all.size(), table.size());
  // The literal count is checked besides the table size, so adding or removing a system skill must
  // be reflected here.
  ASSERT_EQ(all.size(), 7u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(all[i].name, table[i].name);
    EXPECT_EQ(all[i].created_at, "");
    EXPECT_TRUE(all[i].valid);
    EXPECT_EQ(all[i].source, "system");
    EXPECT_EQ(all[i].kind, skills::SkillKind::System);
    EXPECT_TRUE(all[i].enabled);
  }
}

TEST_F(SkillListing, SystemSkillsComeFirstThenRowsByName) {
  // Installed in reverse order, so that the order by name cannot come from the order of insertion.
  install("zulu", skill_text("zulu"));
  install("alpha", skill_text("alpha", "Alpha from the file."));
  // Makes the row differ from the file. The listing must show the text of the file, which proves
  // that the description is not read from the row.
  run("UPDATE skills SET description='stale' WHERE name='alpha'");
  // A row that takes the name of a system skill must not show up or replace it. The total is 7
  // system skills + 2 installed ones = 9, and the lookup still returns the built-in markdown.
  insert_skill_row("system-web-search", skill_file("system-web-search"), "external");
  const auto all = list();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[7].name, "alpha");
  EXPECT_EQ(all[8].name, "zulu");
  EXPECT_EQ(all[7].kind, skills::SkillKind::Standalone);
  EXPECT_TRUE(all[7].valid);
  EXPECT_EQ(all[7].description, "Alpha from the file.");
  EXPECT_EQ(all[7].source, "external");
  EXPECT_FALSE(all[7].created_at.empty());

  TVL_ASSIGN_OR_FAIL(auto detail, skills::get_skill(engine(), "system-web-search", {}));
  EXPECT_EQ(detail.skill.kind, skills::SkillKind::System);
  EXPECT_EQ(detail.markdown, skills::system_skill("system-web-search")->markdown);
}

TEST_F(SkillListing, BrokenStandaloneSkillsCarryTheirIssue) {
  install("stray", skill_text("stray"));
  tvl::test::write_file(skill_file("stray").parent_path() / "extra.txt", "x");
  install("exec", skill_text("exec"));
  chmod(skill_file("exec"), 0744);
  install("edited", skill_text("edited"));
  // Rewriting the file after the install leaves no committed deployment that matches its content,
  // so a change made outside the install counts as a conflict.
  tvl::test::write_file(skill_file("edited"), skill_text("edited", "Changed."));

  struct Case {
    const char* name;
    std::string issue;
  };
  const Case cases[] = {
      {"stray", "权限被拒绝: Skill 目录含未声明资产；仅接受规定的声明文件"},
      {"exec", "权限被拒绝: 不接受带执行权限的 Skill 资产"},
      {"edited", "冲突: 独立 Skill 缺少匹配的已提交部署"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto info = listed(k.name);
    EXPECT_EQ(info.kind, skills::SkillKind::Standalone);
    EXPECT_FALSE(info.valid);
    // A skill that fails its check is reported as off, although its row was not switched.
    EXPECT_FALSE(info.enabled);
    EXPECT_EQ(info.issues, std::vector<std::string>{k.issue});
    auto detail = skills::get_skill(engine(), k.name, {});
    ASSERT_FALSE(detail.has_value());
    // The lookup turns the issue into a Denied error of its own, so for the first two rows the
    // permission prefix appears twice in the text.
    EXPECT_EQ(detail.error().display(), "权限被拒绝: " + k.issue);
  }
}

TEST_F(SkillListing, PluginSkillsAreCheckedAgainstTheirPackage) {
  add_plugin("plain");
  add_plugin("switched", false);
  add_plugin("legacy", true, "builtin");
  add_plugin("drifted");
  // Version 2.0.0 goes to disk while the registry keeps the text from add_plugin, so package and
  // registration no longer agree.
  auto drifted = tvl::test::manifest_adapter("drifted", "2.0.0");
  tvl::test::write_file(layout().plugins() / "games" / "drifted" / "adapter.json",
                        TVL_MUST(tvl::plugins::manifest_text(drifted)));

  auto plain = listed("plain");
  EXPECT_TRUE(plain.valid);
  EXPECT_EQ(plain.kind, skills::SkillKind::Plugin);
  EXPECT_EQ(plain.description, "From the package.");
  TVL_ASSIGN_OR_FAIL(auto detail, skills::get_skill(engine(), "plain", {}));
  EXPECT_EQ(detail.markdown, skill_text("plain", "From the package."));

  // A disabled plugin leaves its skill valid but off: validity and the enabled state are separate
  // answers.
  auto switched = listed("switched");
  EXPECT_TRUE(switched.valid);
  EXPECT_FALSE(switched.enabled);

  auto legacy = listed("legacy");
  EXPECT_FALSE(legacy.valid);
  EXPECT_EQ(legacy.kind, skills::SkillKind::Unknown);
  EXPECT_EQ(legacy.issues, std::vector<std::string>{"权限被拒绝: 未知插件 Skill 来源"});

  EXPECT_EQ(listed("drifted").issues, std::vector<std::string>{"冲突: 插件 Skill 对应适配包与登记内容不一致"});

  // The package was valid a few lines above; one undeclared file is enough to change the verdict
  // on the next listing.
  tvl::test::write_file(layout().plugins() / "games" / "plain" / "notes.txt", "x");
  EXPECT_EQ(listed("plain").issues,
            std::vector<std::string>{"权限被拒绝: 声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件"});
}

TEST_F(SkillListing, LookupChecksTheNameFirstAndAnswersDisabledSkills) {
  // The name rule runs before the search: "Demo" gives Invalid, while a well-formed unknown name
  // gives NotFound.
  EXPECT_THAT(skills::get_skill(engine(), "Demo", {}), IsError(Kind::Invalid, "无效或保留的适配包 slug: Demo"));
  EXPECT_THAT(skills::get_skill(engine(), "nothing", {}), IsError(Kind::NotFound, "nothing"));
  install("demo", skill_text("demo"));
  TVL_ASSERT_OK(skills::set_enabled(engine(), "demo", false, {}));
  TVL_ASSIGN_OR_FAIL(auto detail, skills::get_skill(engine(), "demo", {}));
  EXPECT_FALSE(detail.skill.enabled);
  EXPECT_TRUE(detail.skill.valid);
  EXPECT_EQ(detail.markdown, skill_text("demo"));
}

TEST_F(SkillListing, ThePluginReconciliationRunsFirstAndItsErrorStopsTheListing) {
  int calls = 0;
  skills::PluginReconcile counting = [&](const tvl::transaction::FileEngine&) -> tvl::Result<void> {
    ++calls;
    return {};
  };
  TVL_ASSERT_OK(skills::list_skills(engine(), counting));
  // The listing runs the reconciliation once. The count stays at 1 after the lookup below because
  // a system skill does not depend on plugins.
  EXPECT_EQ(calls, 1);
  // No plugin reconciliation for a system skill.
  TVL_ASSERT_OK(skills::get_skill(engine(), "system-mod-install", counting));
  EXPECT_EQ(calls, 1);
  skills::PluginReconcile failing = [](const tvl::transaction::FileEngine&) -> tvl::Result<void> {
    return tvl::fail(tvl::AppError::conflict("plugins"));
  };
  EXPECT_THAT(skills::list_skills(engine(), failing), IsError(Kind::Conflict, "plugins"));
  // No skill named demo exists here, yet the conflict is returned and not NotFound, so the
  // reconciliation comes before the search for the name.
  EXPECT_THAT(skills::set_enabled(engine(), "demo", true, failing), IsError(Kind::Conflict, "plugins"));
}

TEST_F(SkillListing, SwitchingASystemSkillWritesItsPreference) {
  TVL_ASSIGN_OR_FAIL(auto off, skills::set_enabled(engine(), "system-web-search", false, {}));
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.kind, skills::SkillKind::System);
  EXPECT_TRUE(off.valid);
  EXPECT_EQ(query<std::int64_t>("SELECT enabled FROM system_skill_preferences WHERE name='system-web-search'"), 0);
  EXPECT_FALSE(listed("system-web-search").enabled);
  TVL_ASSERT_OK(skills::set_enabled(engine(), "system-web-search", true, {}));
  EXPECT_EQ(query<std::int64_t>("SELECT enabled FROM system_skill_preferences WHERE name='system-web-search'"), 1);
  // Switching off and on again updates one preference row instead of adding a second.
  EXPECT_EQ(count("system_skill_preferences"), 1);
}

TEST_F(SkillListing, SwitchingRefusesWhatItCannotProve) {
  EXPECT_THAT(skills::set_enabled(engine(), "Demo", true, {}), IsError(Kind::Invalid, "无效或保留的适配包 slug: Demo"));
  EXPECT_THAT(skills::set_enabled(engine(), "nothing", true, {}), IsError(Kind::NotFound, "nothing"));

  install("demo", skill_text("demo"));
  install("other", skill_text("other"));
  // The edited file no longer matches its deployment. Enabling needs a verified document and is
  // refused; disabling is still allowed, so a damaged skill can be turned off.
  tvl::test::write_file(skill_file("demo"), skill_text("demo", "Changed."));
  EXPECT_THAT(skills::set_enabled(engine(), "demo", true, {}),
              IsError(Kind::Denied, "不能切换来源未知的 Skill 或启用未验证文档"));
  TVL_ASSIGN_OR_FAIL(auto off, skills::set_enabled(engine(), "demo", false, {}));
  EXPECT_FALSE(off.enabled);
  // The switch also clears desired_enabled on the deployments of that skill, and the next check
  // shows that those of other skills are untouched.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM skills_deployments WHERE name='demo' AND desired_enabled=1"), 0);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM skills_deployments WHERE name='other' AND desired_enabled=1"), 1);

  // A skill cannot be on while its plugin is off, but switching it off is accepted and reaches the
  // registry row.
  add_plugin("switched", false);
  EXPECT_THAT(skills::set_enabled(engine(), "switched", true, {}),
              IsError(Kind::Denied, "插件未启用或未验证，不能启用关联 Skill"));
  TVL_ASSERT_OK(skills::set_enabled(engine(), "switched", false, {}));
  EXPECT_EQ(registry_enabled("switched"), false);

  // An unknown source blocks both directions: unlike the edited skill above, this one cannot even
  // be switched off.
  add_plugin("legacy", true, "builtin");
  EXPECT_THAT(skills::set_enabled(engine(), "legacy", false, {}),
              IsError(Kind::Denied, "不能切换来源未知的 Skill 或启用未验证文档"));

  // The same state again is a change of one row.
  TVL_ASSIGN_OR_FAIL(auto same, skills::set_enabled(engine(), "other", true, {}));
  EXPECT_TRUE(same.enabled);
}

TEST_F(SkillListing, AStandaloneSwitchSurvivesAReinstall) {
  const std::string text = skill_text("demo");
  install("demo", text);
  TVL_ASSERT_OK(skills::set_enabled(engine(), "demo", false, {}));
  EXPECT_EQ(registry_enabled("demo"), false);
  install("demo", skill_text("demo", "Second version."));
  EXPECT_EQ(registry_enabled("demo"), false);
  // Neither the first deployment nor the one made by the reinstall may ask for the enabled state;
  // otherwise the new version would undo the user's choice.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM skills_deployments WHERE desired_enabled=1"), 0);
  const auto info = listed("demo");
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.description, "Second version.");
  TVL_ASSIGN_OR_FAIL(auto on, skills::set_enabled(engine(), "demo", true, {}));
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(registry_enabled("demo"), true);
}

TEST_F(SkillListing, AFailedSwitchChangesNothing) {
  install("demo", skill_text("demo"));
  // The trigger makes the update of the skills table fail. No deployment may then have
  // desired_enabled=0, or the two tables would disagree about the state.
  run("CREATE TRIGGER refuse_switch BEFORE UPDATE ON skills BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_THAT(skills::set_enabled(engine(), "demo", false, {}), IsErrorKind(Kind::Db));
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM skills_deployments WHERE desired_enabled=0"), 0);
}

}  // namespace
