// Switching installed packages on and off, their verified read, and the
// reads behind the plugin list and a game's adapter.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>

#include "publishing/plugin_workflow/enabling.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow {
namespace {

using error::Kind;

// Switches an installed package off and on and reads it back through the checks that guard it. The
// fixture installs one package with one tool server, and the tests then change rows or files
// behind the engine's back to see which reads and switches refuse. Switching off revokes the
// package's server but leaves its skill row alone, and switching on does not give the server back.
// Packages that were edited, or whose source is not the workflow's own, are refused.
class Enabling : public test::WorkflowWorld {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the install below needs its engine and database.
    WorkflowWorld::SetUp();
    install("demo", test::package_manifest("demo", "1.0.0", "tools"), test::package_skill("demo"));
  }
};

TEST_F(Enabling, SwitchingOffRevokesTheServersAndLeavesTheSkill) {
  // The install is followed by a server switched on with a startup digest, set by hand; without it
  // there would be nothing for the switch to revoke.
  run("UPDATE mcp_servers SET enabled=1,startup_digest=x'01'");
  // A text that no clock produces, so a new time is noticed however quickly the switch follows the
  // install.
  run("UPDATE plugins SET updated_at='old'");
  std::atomic<int> calls = 0;
  engine().set_plugin_mcp_change_handler([&calls](const std::string&) { ++calls; });
  TVL_ASSIGN_OR_FAIL(auto info, set_enabled(engine(), "demo", false));
  EXPECT_FALSE(info.enabled);
  using Row = std::tuple<bool, std::string>;
  const auto row = query<Row>("SELECT enabled,updated_at FROM plugins WHERE slug='demo'");
  EXPECT_FALSE(std::get<0>(row));
  EXPECT_NE(std::get<1>(row), "old");
  using Server = std::tuple<bool, bool>;
  // Both have to go: the server is off and its startup digest is cleared, so a later start cannot
  // lean on the earlier one.
  EXPECT_EQ(query<Server>("SELECT enabled,startup_digest IS NULL FROM mcp_servers"), Server(false, true));
  EXPECT_TRUE(query<bool>("SELECT enabled FROM skills WHERE name='demo'"));
  // Counted before the package is switched on again, so the one call belongs to the switching off.
  EXPECT_EQ(calls.load(), 1);

  TVL_ASSIGN_OR_FAIL(auto on, set_enabled(engine(), "demo", true));
  EXPECT_TRUE(on.enabled);
  // Enabling the package does not enable its server, which has to be switched on for itself.
  EXPECT_FALSE(query<bool>("SELECT enabled FROM mcp_servers"));
}

TEST_F(Enabling, EnablingAnEditedOrForeignPackageIsRefused) {
  EXPECT_THAT(set_enabled(engine(), "nothing", true), test::IsError(Kind::NotFound, "适配包: nothing"));
  test::write_file(installed("demo") / "SKILL.md", test::package_skill("demo", "Edited."));
  EXPECT_THAT(set_enabled(engine(), "demo", true), test::IsError(Kind::Denied, "适配包未通过完整性校验"));
  // A row of another source is refused in the switching-off direction too, so the check on the
  // source does not depend on the wanted state.
  TVL_ASSERT_OK(test::rows::insert_plugin(db(), {.slug = "system", .source = "builtin"}));
  EXPECT_THAT(set_enabled(engine(), "system", false),
              test::IsError(Kind::Denied, "不能切换来源或安装位置未知的适配包"));
}

TEST_F(Enabling, TheVerifiedReadGivesTheTextsOfTheRegisteredPackage) {
  TVL_ASSIGN_OR_FAIL(auto baseline, read_plugin_package(engine(), "demo"));
  EXPECT_EQ(baseline.slug, "demo");
  EXPECT_EQ(baseline.version, "1.0.0");
  // Both texts come back byte for byte as they were installed.
  EXPECT_EQ(baseline.adapter_json, test::package_manifest("demo", "1.0.0", "tools"));
  EXPECT_EQ(baseline.skill_markdown, test::package_skill("demo"));
  EXPECT_TRUE(baseline.enabled);
  // The skill row no longer at the package (reconciliation leaves rows of
  // another place alone).
  run("UPDATE skills SET location='/elsewhere/SKILL.md' WHERE name='demo'");
  EXPECT_THAT(read_plugin_package(engine(), "demo"),
              test::IsError(Kind::Denied, "适配包的 Skill 位置或来源与登记不一致"));
}

TEST_F(Enabling, AGamesAdapterIsReadAfterAReconciliation) {
  TVL_ASSIGN_OR_FAIL(auto listed, reconciled_plugins(engine()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].slug, "demo");
  // The game exists but has no adapter bound; that is told as not found, with a message of its
  // own. The row is then bound by hand, and the same call gives the installed package.
  EXPECT_THAT(game_adapter(engine(), "game_1"), test::IsError(Kind::NotFound, "游戏尚未绑定适配包"));
  run("UPDATE games SET adapter_slug='demo' WHERE id='game_1'");
  TVL_ASSIGN_OR_FAIL(auto adapter, game_adapter(engine(), "game_1"));
  EXPECT_EQ(adapter.slug, "demo");
}

}  // namespace
}  // namespace tvl::plugin_workflow
