// Catalog previews, install, import and the start-up update against a
// loopback HTTPS catalog, with the real file engine and plugin workflow over
// a temporary data folder.

#include "publishing/manager_catalog/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../plugin_workflow/workflow_world.h"
#include "catalog_fixture.h"
#include "catalog_server.h"
#include "http_server.h"
#include "publishing/plugin_workflow/catalog_updates/release_update.h"
#include "publishing/plugin_workflow/catalog_updates/updates.h"
#include "publishing/plugin_workflow/records.h"
#include "result_matchers.h"

namespace tvl::manager_catalog {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;
using test::IsErrorKind;

using test::Catalog;
// The SQL and the expected messages below spell this slug out as demo-game, so it cannot change
// alone.
constexpr std::string_view kSlug = test::Catalog::kSlug;

// The base class supplies the engine, the data folder and the deploy steps. The catalog has to be
// declared before the client, which takes its options from it.
class CatalogOperations : public test::WorkflowWorld {
 protected:
  Catalog catalog;
  CatalogClient client{catalog.options()};

  // The query has to yield one row with one integer.
  std::int64_t count(std::string_view sql) {
    return TVL_MUST(engine().db().conn()->query_row<std::int64_t>(sql));
  }
  // Downloads are expected to leave no "release-" entry behind, whether the operation succeeded or
  // was refused. The existence check comes first because directory_iterator throws on a folder
  // that is missing, and a missing folder means nothing was left. Entries with other names are
  // ignored.
  bool scratch_left() const {
    fs::path dir = layout().staging() / "plugin-catalog";
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("release-")) return true;
    }
    return false;
  }
  // Runs a full preview and keeps just the hashes, which install later compares with the files it
  // downloads itself. A test that needs a mismatch changes the catalog between the two calls.
  plugin_workflow::PackageHashes previewed(std::string_view plugin_id, std::string_view release_id) {
    return TVL_MUST(preview(client, engine(), plugin_id, release_id)).hashes;
  }
};

TEST_F(CatalogOperations, InstallRegistersOnceAndRefusesASecondInstall) {
  catalog.release("10", "100", "1.0.0");
  auto hashes = previewed("10", "100");
  int successes = 0;
  // The callback has to run once for a finished install and not at all for a refused one, so the
  // count stays at 1 through the second attempt.
  auto counted = [&] { ++successes; };
  TVL_EXPECT_OK(manager_catalog::install(client, engine(), "10", "100", hashes, counted));
  EXPECT_EQ(successes, 1);
  EXPECT_FALSE(scratch_left());
  EXPECT_TRUE(fs::exists(installed(kSlug) / "SKILL.md"));
  EXPECT_EQ(TVL_MUST(engine().db().conn()->query_row<std::string>("SELECT version FROM plugins WHERE slug='demo-game'")),
            "1.0.0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_transactions WHERE kind='catalog_plugin_install' AND status='committed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_plugin_origins WHERE plugin_id='10'"), 1);
  // Once the package is registered, a preview of the same release reports the installed version,
  // which is empty before an install.
  EXPECT_EQ(TVL_MUST(preview(client, engine(), "10", "100")).installedVersion, "1.0.0");

  // The hashes still match the catalog, so the refusal comes from the installed copy alone. Even
  // the identical version is not installed over itself.
  EXPECT_THAT(manager_catalog::install(client, engine(), "10", "100", hashes, counted),
              IsError(Kind::Conflict, "demo-game 已安装 1.0.0，不会覆盖现有版本；如需安装其他版本，请先移除适配包"));
  EXPECT_EQ(successes, 1);
  EXPECT_FALSE(scratch_left());
}

TEST_F(CatalogOperations, AnInstallRefusesFilesChangedSinceThePreviewAndAnOccupiedFolder) {
  catalog.release("10", "100", "1.0.0");
  auto hashes = previewed("10", "100");
  // The release id and version stay the same and only the skill text differs, so nothing but the
  // hashes can reveal the change.
  catalog.set(Catalog::file_path("100", "SKILL.md"), test::package_skill(kSlug, "Changed after the preview."));
  int successes = 0;
  EXPECT_THAT(manager_catalog::install(client, engine(), "10", "100", hashes, [&] { ++successes; }),
              IsError(Kind::Conflict, "云插件文件与预览不一致，请重新预览后安装"));
  EXPECT_EQ(successes, 0);
  // The refusal comes before any file transaction is recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_transactions"), 0);
  EXPECT_FALSE(scratch_left());

  // The folder exists on disk while no plugin is registered for it. The preview is taken anew in
  // the call below, so the hashes match the changed skill and only the stray file stands in the
  // way.
  fs::create_directories(installed(kSlug));
  test::write_file(installed(kSlug) / "stray.txt", "x");
  EXPECT_THAT(manager_catalog::install(client, engine(), "10", "100", previewed("10", "100"), [&] { ++successes; }),
              IsError(Kind::Conflict, "安装位置已有未登记文件，不会覆盖"));
  EXPECT_EQ(successes, 0);
  EXPECT_FALSE(scratch_left());
}

TEST_F(CatalogOperations, PreviewChecksIdsTheListingAndTheEntry) {
  // Each id is checked: first a plugin id of zero, then a release id with a leading zero. Both
  // fail before the catalog is contacted.
  EXPECT_THAT(preview(client, engine(), "0", "1"), IsError(Kind::Invalid, "云插件 ID 与版本 ID 必须是正整数"));
  EXPECT_THAT(preview(client, engine(), "1", "01"), IsError(Kind::Invalid, "云插件 ID 与版本 ID 必须是正整数"));
  EXPECT_EQ(catalog.requests(), 0u);

  catalog.release("10", "100", "1.0.0");
  // Plugin 10 is listed, but with release 100. A release id that the listing does not carry is not
  // found, even though its plugin is there.
  EXPECT_THAT(preview(client, engine(), "10", "101"),
              IsError(Kind::NotFound, "所选云插件版本已更新、已下架或不存在，请刷新目录"));

  auto seen = TVL_MUST(preview(client, engine(), "10", "100"));
  EXPECT_EQ(seen.gameName, "demo-game Game");
  EXPECT_EQ(seen.source, catalog.options().origin + "/manager-plugins");
  // Nothing is installed and the manifest carries no display data, so both optional fields stay
  // empty.
  EXPECT_FALSE(seen.installedVersion.has_value());
  EXPECT_FALSE(seen.display.has_value());

  // Without a game name of its own the manifest takes the catalog game's.
  catalog.set(Catalog::file_path("100", "adapter.json"),
              TVL_MUST(plugins::manifest_text(test::manifest_adapter(std::string(kSlug), "1.0.0"))));
  EXPECT_EQ(TVL_MUST(preview(client, engine(), "10", "100")).gameName, "Demo Game");

  // A listing that skipped entries names their count when the release is
  // not among the rest.
  json::Value broken = Catalog::entry("20", "200", "1.0.0");
  // This version makes the listing drop entry 20, so asking for its release gives the message with
  // a count of 1 instead of the plain one expected earlier.
  broken.set("version", "1");
  catalog.set(std::string(kGamesPath),
              test::catalog_listing({test::catalog_game("1", {Catalog::entry("10", "100", "1.0.0"), broken}, "Demo Game", "")}));
  EXPECT_THAT(preview(client, engine(), "20", "200"),
              IsError(Kind::NotFound, "未找到可用的所选版本，目录有 1 项数据无效或不兼容，请刷新目录"));

  // The manifest lists its platforms in another order than its entry.
  auto adapter = test::manifest_adapter(std::string(kSlug), "1.0.0", "demo-game Game");
  // The same two platforms in another order already count as a disagreement, so the lists are
  // compared as sequences and not as sets.
  adapter.platforms = {plugins::Platform::Linux, plugins::Platform::Windows};
  catalog.set(Catalog::file_path("100", "adapter.json"), TVL_MUST(plugins::manifest_text(adapter)));
  EXPECT_THAT(preview(client, engine(), "10", "100"),
              IsError(Kind::Conflict, "云端目录与指定版本的适配包或 Skill 声明不一致"));
}

TEST_F(CatalogOperations, AnImportRecordsItsOriginAndItsDeploymentBecomesACandidate) {
  catalog.release("10", "100", "1.0.0");
  auto imported = TVL_MUST(prepare_import(client, engine(), "10", "100"));
  // The origin row is there before the plan is applied, and it carries the plan's id as its
  // transaction.
  EXPECT_EQ(count(("SELECT COUNT(*) FROM catalog_plugin_origins WHERE plugin_id='10' AND transaction_id='" +
                   imported.plan.id + "'").c_str()),
            1);
  // A draft takes one origin. Recording it a second time ends in a database error, even with the
  // same plugin id and hashes.
  EXPECT_THAT(plugin_workflow::catalog_updates::record_catalog_draft_origin(engine(), imported.draftId, "10",
                                                                            imported.preview.hashes),
              IsErrorKind(Kind::Db));

  // The draft becomes an update candidate only through this order: apply the import plan, then
  // deploy the draft. The candidate then names the deployment's transaction and not the import's.
  TVL_EXPECT_OK(apply(imported.plan.id));
  std::string deployment = deploy(imported.draftId);
  auto candidates = TVL_MUST(plugin_workflow::catalog_updates::catalog_update_candidates(engine().db()));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].transaction_id, deployment);
  EXPECT_EQ(candidates[0].plugin_id, "10");
}

TEST_F(CatalogOperations, StartupUpdatesAStrictlyNewerReleaseOnce) {
  int requests_before = 0;
  std::vector<std::string> updated;
  auto record = [&](const std::string& slug) { updated.push_back(slug); };
  // With nothing installed there is nothing to compare, so the run succeeds without a single
  // request.
  TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
  EXPECT_EQ(catalog.requests(), static_cast<std::size_t>(requests_before));

  catalog.release("10", "100", "1.0.0");
  TVL_EXPECT_OK(manager_catalog::install(client, engine(), "10", "100", previewed("10", "100"), {}));
  // The listing offers 1.0.0 and 1.0.0 is installed. An equal version is no update, so the
  // callback does not run.
  TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
  EXPECT_TRUE(updated.empty());  // the catalog is not newer

  catalog.release("10", "101", "1.1.0");
  // Two entries with one plugin id would be duplicates: the listing keeps
  // only the newer one.
  catalog.set(std::string(kGamesPath),
              test::catalog_listing({test::catalog_game("1", {Catalog::entry("10", "101", "1.1.0")}, "Demo Game", "")}));
  // Now 1.1.0 is offered against the installed 1.0.0. The run reports the slug once, commits one
  // update transaction and moves the registered version.
  TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
  EXPECT_EQ(updated, std::vector<std::string>{std::string(kSlug)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_transactions WHERE kind='catalog_plugin_update' AND status='committed'"), 1);
  EXPECT_EQ(TVL_MUST(engine().db().conn()->query_row<std::string>("SELECT version FROM plugins WHERE slug='demo-game'")),
            "1.1.0");
  EXPECT_FALSE(scratch_left());
}

TEST_F(CatalogOperations, AnUpdateTheUserRolledBackStaysRolledBackUntilALaterRelease) {
  std::vector<std::string> updated;
  auto record = [&](const std::string& slug) { updated.push_back(slug); };
  const auto version = [this] {
    return TVL_MUST(engine().db().conn()->query_row<std::string>("SELECT version FROM plugins WHERE slug='demo-game'"));
  };
  // The release call has to come first: it publishes the files and an entry of its own, and the
  // set after it replaces the listing so that plugin 10 appears once.
  const auto only_release = [this](std::string_view release, std::string_view v) {
    catalog.release("10", std::string(release), std::string(v));
    catalog.set(std::string(kGamesPath), test::catalog_listing({test::catalog_game(
                                             "1", {Catalog::entry("10", std::string(release), std::string(v))},
                                             "Demo Game", "")}));
  };
  catalog.release("10", "100", "1.0.0");
  TVL_EXPECT_OK(manager_catalog::install(client, engine(), "10", "100", previewed("10", "100"), {}));
  only_release("101", "1.1.0");
  TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
  ASSERT_EQ(updated.size(), 1u);
  // The id is read while the row still counts as committed, since the query filters on that
  // status.
  const auto update = TVL_MUST(engine().db().conn()->query_row<std::string>(
      "SELECT id FROM file_transactions WHERE kind='catalog_plugin_update' AND status='committed'"));
  // The assertion stops the test on failure, because everything below depends on the rollback
  // having happened.
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(update));
  EXPECT_EQ(version(), "1.0.0");

  // Two more starts: the release the user rolled back is not applied again.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Reopening the engine stands for a new start of the program, so the rollback has to be known
    // from stored data. The listing still offers 1.1.0 over the installed 1.0.0; by version alone
    // it would be applied again.
    open_engine();
    TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
    EXPECT_EQ(updated.size(), 1u);
    EXPECT_EQ(version(), "1.0.0");
  }
  // The query has no status filter, so the rolled-back transaction still counts. A second attempt
  // would make it 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_transactions WHERE kind='catalog_plugin_update'"), 1);

  // A later release updates as usual.
  only_release("102", "1.2.0");
  open_engine();
  TVL_EXPECT_OK(update_installed_at_startup(client, engine(), record));
  EXPECT_EQ(updated.size(), 2u);
  EXPECT_EQ(version(), "1.2.0");
}

TEST_F(CatalogOperations, AnUpdateOfAHandEditedPackageIsRefusedAndWritesNothing) {
  catalog.release("10", "100", "1.0.0");
  TVL_EXPECT_OK(manager_catalog::install(client, engine(), "10", "100", previewed("10", "100"), {}));
  // The candidate is taken while the installed files are still as deployed. It is passed to the
  // update by hand below, without the start-up run.
  auto candidates = TVL_MUST(plugin_workflow::catalog_updates::catalog_update_candidates(engine().db()));
  ASSERT_EQ(candidates.size(), 1u);

  catalog.set(std::string(kGamesPath),
              test::catalog_listing({test::catalog_game("1", {Catalog::entry("10", "101", "2.0.0")}, "Demo Game", "")}));
  catalog.set(Catalog::file_path("101", "adapter.json"), test::package_manifest(std::string(kSlug), "2.0.0"));
  catalog.set(Catalog::file_path("101", "SKILL.md"), test::package_skill(kSlug));
  // Previewing checks the files of 101 and yields the release value that the update takes.
  auto release = TVL_MUST(preview(client, engine(), "10", "101")).release();

  // The edit changes only the file on disk, so the installed skill no longer matches what the
  // deployment recorded.
  test::write_file(installed(kSlug) / "SKILL.md", test::package_skill(kSlug, "Edited by hand."));
  // The install has already left transactions, so the check compares with this count and not with
  // zero.
  auto before = count("SELECT COUNT(*) FROM file_transactions");
  EXPECT_THAT(plugin_workflow::catalog_updates::update_catalog_release(engine(), candidates[0], release),
              IsError(Kind::Conflict, "本地适配包与原部署不一致，跳过本次自动更新"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_transactions"), before);
  EXPECT_FALSE(scratch_left());

  auto older = release;
  // 1.0.0 equals the installed version, so it is not newer. The hand edit is still in place, yet
  // the message differs from the one above, so this check comes before the comparison of files.
  older.version = "1.0.0";
  EXPECT_THAT(plugin_workflow::catalog_updates::update_catalog_release(engine(), candidates[0], older),
              IsError(Kind::Conflict, "适配包或来源已改变，跳过本次自动更新"));
  auto other = release;
  // The candidate belongs to plugin 10. A release of another plugin is refused although its
  // version is newer.
  other.plugin_id = "11";
  EXPECT_THAT(plugin_workflow::catalog_updates::update_catalog_release(engine(), candidates[0], other),
              IsError(Kind::Conflict, "适配包或来源已改变，跳过本次自动更新"));
}

TEST_F(CatalogOperations, AnUnreachableCatalogEndsTheStartupRunWithItsError) {
  catalog.release("10", "100", "1.0.0");
  // An installed catalog package is needed here: without one the start-up run succeeds without
  // contacting the catalog, and the unreachable address would go unnoticed.
  TVL_EXPECT_OK(manager_catalog::install(client, engine(), "10", "100", previewed("10", "100"), {}));
  // The loopback address is used with a port that nothing is expected to listen on. The CA file is
  // the right one, so trust is not what fails.
  CatalogClient nowhere{CatalogOptions{"https://127.0.0.1:1", catalog.options().test_ca_file}};
  std::vector<std::string> updated;
  EXPECT_THAT(update_installed_at_startup(nowhere, engine(), [&](const std::string& s) { updated.push_back(s); }),
              IsErrorKind(Kind::Net));
  EXPECT_TRUE(updated.empty());
}

}  // namespace
}  // namespace tvl::manager_catalog

namespace tvl::manager_catalog {
namespace {

// No engine is needed: release_display takes the catalog options and a release id and touches no
// installed data.
class CatalogDisplay : public ::testing::Test {
 protected:
  Catalog catalog;
};

TEST_F(CatalogDisplay, TheDisplayIsNullObjectOrRefusedWithItsPackage) {
  catalog.release("10", "100", "1.0.0");
  // A package without display data is a success that holds no value, which is distinct from the
  // failures below.
  EXPECT_EQ(TVL_MUST(release_display(catalog.options(), "100")), std::nullopt);

  auto adapter = test::manifest_adapter(std::string(kSlug), "1.0.0");
  adapter.cover_url = "https://img.example.test/cover.png";
  catalog.set(Catalog::file_path("100", "adapter.json"), TVL_MUST(plugins::manifest_text(adapter)));
  auto display = TVL_MUST(release_display(catalog.options(), "100"));
  ASSERT_TRUE(display.has_value());
  // The manifest sets a cover but no description, and the description still appears as an empty
  // string.
  EXPECT_EQ(TVL_MUST(json::to_text(*display)),
            R"({"description":"","coverUrl":"https://img.example.test/cover.png"})");

  // The manifest and its cover are unchanged, but the skill now names another slug. The whole call
  // fails, so display data is not handed out for a package whose two files disagree.
  catalog.set(Catalog::file_path("100", "SKILL.md"), test::package_skill("another-slug"));
  EXPECT_FALSE(release_display(catalog.options(), "100").has_value());
  EXPECT_THAT(release_display(catalog.options(), "01"), IsError(Kind::Invalid, "云插件版本 ID 必须是正整数"));
}

}  // namespace
}  // namespace tvl::manager_catalog
