// The desktop catalog deployment: what it records and applies, the scratch
// folder it always removes, and registering a game folder with a catalog
// release.

#include "publishing/plugin_workflow/desktop/catalog_deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "publishing/plugin_workflow/desktop/deployments.h"
#include "publishing/plugin_workflow/records.h"
#include "workflow_world.h"

namespace tvl::plugin_workflow::desktop {
namespace {

namespace fs = std::filesystem;
using error::Kind;

// Each test starts without demo installed and works on real folders and a real database, so the
// assertions compare what lies on disk with what was recorded.
class CatalogDeploy : public test::WorkflowWorld {
 protected:
  // The version goes into both the release and the manifest inside its content, so the two agree
  // unless a test changes one of them afterwards.
  static CatalogRelease release(const std::string& version = "1.0.0") {
    return {"10", "demo", version, Content::make(test::package_manifest("demo", version), test::package_skill("demo"))};
  }
  bool scratch_left() const {
    // The parent folder may remain as long as it is empty. The existence check comes first because
    // is_empty throws for a missing path.
    const fs::path dir = layout().staging() / "plugin-catalog";
    return fs::exists(dir) && !fs::is_empty(dir);
  }
};

TEST_F(CatalogDeploy, AnInstallRecordsItsPlanAndOriginAndRemovesItsScratchFolder) {
  TVL_ASSERT_OK(install_catalog_release(engine(), release()));
  EXPECT_FALSE(scratch_left());
  const auto id = query<std::string>("SELECT id FROM file_transactions WHERE kind='catalog_plugin_install'");
  EXPECT_EQ(status_of(id), "committed");
  TVL_ASSIGN_OR_FAIL(auto plan, engine().get_plan(id));
  EXPECT_EQ(plan.summary, "安装云插件 demo 1.0.0");
  EXPECT_EQ(plan.summary_message, tvl::error::NativeMessage::make("plan.cloud_install", {{"slug", "demo"}, {"version", "1.0.0"}}));
  ASSERT_EQ(plan.entries.size(), 2u);
  EXPECT_EQ(plan.entries[0].operation.dst, installed("demo") / "adapter.json");
  EXPECT_EQ(plan.entries[1].operation.dst, installed("demo") / "SKILL.md");
  // The folder is gone by now, so its path is recovered from the stored plan. Both entries must
  // share it, and is_catalog_scratch must still recognise it by that recorded path.
  const fs::path scratch = plan.entries[0].operation.src.parent_path();
  EXPECT_EQ(plan.entries[1].operation.src.parent_path(), scratch);
  EXPECT_EQ(scratch.filename().string().size(), 24u);
  EXPECT_TRUE(is_catalog_scratch(engine(), scratch));

  TVL_ASSIGN_OR_FAIL(auto record, json::from_text<DeploymentRecord>(
                                      query<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1", id)));
  EXPECT_TRUE(record.plugin_enabled);
  EXPECT_TRUE(record.skill_enabled);
  // A first install replaces nothing, so the record has no previous package to return to.
  EXPECT_FALSE(record.previous.has_value());
  EXPECT_EQ(record.content, release().content);
  EXPECT_EQ(query<std::string>("SELECT plugin_id FROM catalog_plugin_origins WHERE transaction_id=?1", id), "10");
}

TEST_F(CatalogDeploy, RefusalsLeaveNoScratchFolderAndNoTransaction) {
  auto wrong = release();
  // Only the release's version changes; the manifest in its content still says 1.0.0, and that
  // disagreement is refused.
  wrong.version = "2.0.0";
  EXPECT_THAT(install_catalog_release(engine(), wrong), test::IsError(Kind::Conflict, "适配包版本与所选云端发布不一致"));

  fs::create_directories(installed("demo"));
  // Even a lone symbolic link counts as an unregistered file. Removing it later deletes the link
  // and not its target, leaving the empty folder that the next install fills.
  fs::create_directory_symlink(layout().root(), installed("demo") / "link");
  EXPECT_THAT(install_catalog_release(engine(), release()), test::IsError(Kind::Conflict, "安装位置已有未登记文件，不会覆盖"));
  fs::remove(installed("demo") / "link");

  // The zero covers both refusals above: neither may leave a transaction behind.
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_FALSE(scratch_left());
  // An empty install folder is filled.
  TVL_ASSERT_OK(install_catalog_release(engine(), release()));
  // Installing the very same version again is refused too, and the count of 1 below belongs to the
  // earlier success.
  EXPECT_THAT(install_catalog_release(engine(), release()),
              test::IsError(Kind::Conflict, "demo 已安装 1.0.0，不会覆盖现有版本；如需安装其他版本，请先移除适配包"));
  EXPECT_EQ(count("file_transactions"), 1);
  EXPECT_FALSE(scratch_left());
}

TEST_F(CatalogDeploy, AGameFolderIsRegisteredByTheInstallOrAtOnceOnTheSamePackage) {
  const fs::path first = base_ / "FirstGame";
  const fs::path second = base_ / "SecondGame";
  fs::create_directories(first);
  fs::create_directories(second);
  // The adapter's marker, which the registration confirms the folder by.
  test::write_file(first / "demo.exe", "");
  test::write_file(second / "demo.exe", "");
  TVL_ASSIGN_OR_FAIL(auto one, games::CatalogGameRegistration::create(layout(), first, std::string("First")));
  // Nothing is installed yet, so this call installs the package and registers the folder; the
  // single transaction is that install.
  TVL_ASSIGN_OR_FAIL(auto game, register_catalog_game(engine(), release(), one));
  EXPECT_EQ(game.root_path, first);
  EXPECT_EQ(game.adapter_slug, "demo");
  EXPECT_EQ(count("file_transactions"), 1);

  TVL_ASSIGN_OR_FAIL(auto two, games::CatalogGameRegistration::create(layout(), second, std::string("Second")));
  // The installed package has the same content, so only the game is added and the transaction
  // count stays at 1.
  TVL_ASSIGN_OR_FAIL(auto again, register_catalog_game(engine(), release(), two));
  EXPECT_EQ(again.root_path, second);
  EXPECT_EQ(again.adapter_slug, "demo");
  EXPECT_EQ(count("file_transactions"), 1) << "the identical package is reused";

  // With 1.0.0 installed, a 1.1.0 release is refused: registering a game never doubles as an
  // update.
  EXPECT_THAT(register_catalog_game(engine(), release("1.1.0"), two),
              test::IsError(Kind::Conflict, "已安装的适配包已停用、无效或与云端版本不同，不会覆盖"));
}

}  // namespace
}  // namespace tvl::plugin_workflow::desktop
