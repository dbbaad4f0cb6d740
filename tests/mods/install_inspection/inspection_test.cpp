// Inspection, uninstall planning and the engine's install checks, over
// installs planned from real 7-Zip archives and applied by the real engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "files/transaction/engine.h"
#include "files/trash/trash.h"
#include "mods/artifacts/catalog.h"
#include "mods/install/records.h"
#include "mods/install/staging.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_inspection/inspection.h"
#include "mods/install_inspection/uninstall.h"
#include "mods/install_planning/planning.h"
#include "mods/install_replacement/ownership.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace install = tvl::install;
namespace rep = tvl::install::replacement;
namespace rows = tvl::test::rows;
using tvl::error::Kind;
using tvl::test::IsError;

// Builds the engine with three participants, for replacements, the trash and staging, so that a
// plan or an apply in these tests runs their real checks.
tvl::test::EngineSetup install_setup() {
  tvl::test::EngineSetup setup;
  tvl::trash::OwnershipChecks checks;
  // The trash participant takes its ownership checks as function pointers. Both come from the
  // replacement namespace, so a restore from the trash is judged by the same ownership code as a
  // version replacement.
  checks.verify_unowned_paths = &rep::verify_unowned_paths;
  checks.validate_trash_restore_ownership = &rep::validate_trash_restore_ownership;
  setup.participants = {rep::make_participant(), tvl::trash::make_participant(checks),
                        install::make_staging_participant()};
  return setup;
}

// Binds `game_1` to an adapter with the single mod type "loose", whose manual layout leaves the
// file mappings to the request. The helpers then plan from real archives, and a test applies,
// inspects or undoes the result by the ids in the preview.
class Inspection : public tvl::test::EngineFixture {
 protected:
  Inspection() : EngineFixture({.setup = install_setup}) {}

  void SetUp() override {
    // A fatal failure inside the base set-up returns only from that function, so the macro is what
    // stops this one from going on with a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    seven_ = tvl::test::find_real_7zz();
    // Skipping here keeps the test body from running, which is why `downloaded` may dereference
    // `seven_` without a check of its own.
    if (!seven_) GTEST_SKIP() << "no 7zz";
    auto& sz = tvl::test::SevenZipStandIn::instance();
    env_.set_resource_dir(sz.resource_dir());
    sz.use(tvl::test::SevenZipStandIn::Real);
    auto adapter = tvl::test::manifest_adapter("alpha");
    adapter.mod_types = {{"loose", "Loose", "game", {}, ""}};
    adapter.archive_rules = {{"loose", tvl::plugins::ArchiveLayout::Manual, std::nullopt, {}, ""}};
    // The plugin row and the game row meet in the slug "alpha": the UPDATE below points `game_1`
    // at the adapter stored here, so the two must change together.
    TVL_ASSERT_OK(rows::insert_plugin(db(), {.slug = "alpha", .name = "Alpha", .game_name = "Alpha",
                                             .adapter_json = TVL_MUST(tvl::plugins::manifest_text(adapter))}));
    run("UPDATE games SET platform='linux', adapter_slug='alpha', adapter_version='1.0.0' WHERE id='game_1'");
  }

  // Plans (and with `apply` applies) an install of `files` (name ->
  // content), each mapped to the same name under the game folder.
  install::InstallPreview planned(const std::map<std::string, std::string>& files, const std::string& tag) {
    // The tag alone names the archive, so two calls in one test need different tags or the second
    // would write to the path of the first.
    const auto payload = layout().downloads() / (tag + ".zip");
    tvl::test::make_zip(base_, files, payload);
    install::InstallRequest r;
    r.game_id = "game_1";
    r.artifact_path = payload.string();
    r.filename = payload.filename().string();
    r.name = "Mod " + tag;
    r.mod_type = "loose";
    // Each file is mapped onto its own name, for example "b/b.txt" to "b/b.txt". The map iterates
    // in path order, so the mappings are sorted as well.
    for (const auto& [path, _] : files) r.mappings.push_back({path, path});
    auto preview = install::plan_install(engine(), r);
    TVL_EXPECT_OK(preview);
    // A function that returns a value cannot use the fatal assertions, so a failed plan is
    // recorded above and an empty preview goes back to the caller.
    return preview ? *preview : install::InstallPreview{};
  }
  // A download of `files` recorded in the catalog with a Modrinth origin.
  fs::path downloaded(const std::map<std::string, std::string>& files, const std::string& tag,
                      const std::string& version) {
    // Builds the tree under its own source folder, zips it with 7-Zip and files the result,
    // returning the path that `replace_request` expects. The project stays "PrX" from call to call
    // and just the version differs, which makes two downloads versions of one mod.
    const auto work = base_ / ("src-" + tag);
    for (const auto& [path, content] : files) tvl::test::write_file(work / path, content);
    tvl::download::DownloadArtifact a;
    a.id = tvl::util::random_uuid();
    a.filename = tag + ".zip";
    // The name on disk is the id, a dash and the file name. `replace_request` cuts that prefix off
    // again by its length, so the form cannot change here alone.
    a.path = layout().downloads() / (a.id + "-" + a.filename);
    fs::create_directories(a.path.parent_path());
    // Changing into the source folder and packing "." keeps the member names relative to it, so
    // "a.txt" is stored as "a.txt" and matches the mapping.
    const auto command = fmt::format("cd '{}' && '{}' a -tzip -bso0 -bsp0 -bd '{}' . >/dev/null", work.string(),
                                     seven_->string(), a.path.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Size and digest are taken from the finished archive, so both must follow the 7-Zip run and
    // come before the record is made.
    a.size = fs::file_size(a.path);
    a.sha256 = tvl::util::sha256_bytes(tvl::test::read_file(a.path));
    TVL_EXPECT_OK(tvl::artifacts::record_with_metadata(engine(), a, {"modrinth", "PrX", version, "X", version}));
    return a.path;
  }
  install::InstallRequest replace_request(const fs::path& payload, const std::map<std::string, std::string>& files) {
    install::InstallRequest r;
    r.game_id = "game_1";
    r.artifact_path = payload.string();
    // A textual UUID has 36 characters and the dash is one more, so dropping 37 leaves "x1.zip"
    // for the tag "x1". `substr` throws on a shorter name, so the payload has to come from
    // `downloaded`.
    r.filename = payload.filename().string().substr(37);
    r.name = "Mod X";
    r.mod_type = "loose";
    for (const auto& [path, _] : files) r.mappings.push_back({path, path});
    return r;
  }

  // Plans and applies in one step. The preview stays useful afterwards: its install id serves
  // inspection and uninstalling, and its plan id is the transaction to roll back.
  install::InstallPreview installed(const std::map<std::string, std::string>& files, const std::string& tag) {
    auto preview = planned(files, tag);
    TVL_EXPECT_OK(apply(preview.plan.id));
    return preview;
  }
  // Reads the status afresh from the database. An unknown install fails the test and gives an
  // empty string, which matches none of the expected states.
  std::string status(const std::string& install_id) {
    auto got = install::get_install(db(), install_id);
    TVL_EXPECT_OK(got);
    return got ? got->status : "";
  }

  // Path of the real 7-Zip program, set in `SetUp`; while it is empty the test is skipped.
  std::optional<fs::path> seven_;
};

// Follows one install from inspection through its uninstall plan to the trash, with a nested file
// among the three so that folders are covered too.
TEST_F(Inspection, AnOwnedInstallIsUninstalledIntoTheTrashOnce) {
  const auto preview = installed({{"a.txt", "a"}, {"b/b.txt", "b"}, {"c.txt", "c"}}, "one");
  TVL_ASSIGN_OR_FAIL(auto inspection, install::inspect_install(engine(), preview.install_id));
  EXPECT_TRUE(inspection.can_uninstall);
  EXPECT_EQ(inspection.status, "enabled");
  EXPECT_EQ(inspection.reconciliation.recommended_action, "safe_uninstall");
  EXPECT_TRUE(inspection.reconciliation.blocking_install_ids.empty());
  for (const auto& f : inspection.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.state, "owned");
    EXPECT_TRUE(f.reasons.empty());
  }
  const std::string json = TVL_MUST(tvl::json::to_text(inspection));
  // Pins the start of the JSON text: `installId` is the first key and its value is a string.
  EXPECT_TRUE(json.starts_with(R"({"installId":")")) << json;

  TVL_ASSIGN_OR_FAIL(auto plan, install::plan_uninstall(engine(), preview.install_id));
  EXPECT_EQ(plan.summary, "卸载 Mod one");
  ASSERT_EQ(plan.entries.size(), 3u);
  // A set drops duplicates, so three files yield three payloads only if no two of them share a
  // destination in the trash.
  std::set<fs::path> payloads;
  for (const auto& e : plan.entries) {
    EXPECT_EQ(e.operation.op, tvl::transaction::Op::Move);
    payloads.insert(e.operation.dst);
  }
  EXPECT_EQ(payloads.size(), 3u);
  // The trash rows exist as soon as the uninstall is planned; nothing has been applied at this
  // point.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM trash_items WHERE transaction_id=?1", plan.id), 3);
  EXPECT_EQ(query<std::string>("SELECT game_id FROM file_transactions WHERE id=?1", plan.id), "game_1");
  EXPECT_EQ(query<std::string>("SELECT action FROM install_transactions WHERE transaction_id=?1", plan.id),
            "uninstall");
  // A second plan beside the first: its apply is refused once the first is in.
  TVL_ASSIGN_OR_FAIL(auto second, install::plan_uninstall(engine(), preview.install_id));
  TVL_ASSERT_OK(apply(plan.id));
  EXPECT_EQ(status(preview.install_id), "uninstalled");
  EXPECT_FALSE(fs::exists(game_ / "a.txt"));
  // The second plan was valid when made. Its apply looks at the install's status again and finds
  // "uninstalled", and planning anew below meets the same refusal.
  EXPECT_THAT(apply(second.id), IsError(Kind::Conflict, "安装状态已变化或清单为空，不能直接卸载"));
  EXPECT_THAT(install::plan_uninstall(engine(), preview.install_id),
              IsError(Kind::Conflict, "安装状态已变化或清单为空，不能直接卸载"));
}

// A folder of an install swapped for a link to where it was moved, out of
// the allowed folders, before its uninstall is planned or applied: refused
// as a manifest path through a link, naming nothing outside, and nothing
// there moved.
TEST_F(Inspection, AnUninstallThroughAFolderSwappedForALinkIsRefused) {
  // Four rounds cover a swap before the plan or before the apply, of the files' own folder or the
  // one above it. Each round installs the same paths, so it must end with them uninstalled and the
  // real folder back in place.
  const fs::path outside = base_ / "outside";
  for (const bool planned_first : {false, true}) {
    for (const int depth : {0, 1}) {
      SCOPED_TRACE(fmt::format("{} above, swapped {}", depth, planned_first ? "before the apply" : "before the plan"));
      // Gives each round its own archive name, such as "swap 0 false" and "swap 1 true".
      const std::string tag = fmt::format("swap {} {}", depth, planned_first);
      const auto preview = installed({{"up/sub/u.txt", "u"}, {"up/sub/v.txt", "v"}}, tag);
      // Declared outside the block because the plan has to outlive it: it is made before the swap
      // and applied after it.
      std::optional<tvl::transaction::FilePlan> plan;
      if (planned_first) {
        TVL_ASSIGN_OR_FAIL(auto made, install::plan_uninstall(engine(), preview.install_id));
        plan = std::move(made);
      }
      const fs::path folder = depth == 0 ? game_ / "up" / "sub" : game_ / "up";
      const fs::path moved = outside / "moved";
      // `rename` does not create the parent of its target, so the folder must exist first. On
      // later rounds this call finds it there and does nothing.
      fs::create_directories(outside);
      fs::rename(folder, moved);
      // Through the link "up/sub/u.txt" still opens with the same bytes, so comparing content
      // alone would notice nothing; the path itself has to be checked.
      fs::create_directory_symlink(moved, folder);
      const auto there = tvl::test::tree_of(outside);
      // A default result counts as success. If planning wrongly goes through, nothing is assigned
      // and the assertion below fails, as it should.
      tvl::Result<void> refused;
      if (planned_first) {
        refused = apply(plan->id);
      } else if (auto made = install::plan_uninstall(engine(), preview.install_id); !made) {
        refused = std::unexpected(made.error());
      }
      ASSERT_FALSE(refused.has_value());
      // The exact text is pinned for planning only. A refused apply must fail without naming the
      // outside folder, but its wording is left open.
      if (!planned_first) { EXPECT_THAT(refused, IsError(Kind::Conflict, "安装清单含链接、重复路径或超出安装根的文件")); }
      EXPECT_EQ(refused.error().display().find(outside.string()), std::string::npos) << refused.error().display();
      EXPECT_EQ(tvl::test::tree_of(outside), there);
      // Removing a symbolic link leaves its target alone. The link has to go first, because the
      // folder cannot be renamed onto a name a link still holds.
      fs::remove(folder);
      fs::rename(moved, folder);
      // The refusal left the install enabled, so with the real folder back a fresh plan succeeds.
      // Applying it clears the paths for the next round.
      EXPECT_EQ(status(preview.install_id), "enabled");
      TVL_ASSIGN_OR_FAIL(auto after, install::plan_uninstall(engine(), preview.install_id));
      TVL_ASSERT_OK(apply(after.id));
    }
  }
}

TEST_F(Inspection, AnInstallThatOverwroteAFileIsRolledBackNotUninstalled) {
  // The file must be there before the install is planned, otherwise nothing would be overwritten
  // and a plain uninstall would be allowed.
  tvl::test::write_file(game_ / "a.txt", "original");
  const auto preview = installed({{"a.txt", "new"}}, "over");
  TVL_ASSIGN_OR_FAIL(auto inspection, install::inspect_install(engine(), preview.install_id));
  ASSERT_EQ(inspection.files.size(), 1u);
  // Ownership and replacement are separate facts: the file on disk is what the install wrote,
  // hence "owned", yet it took the place of another file, and that alone rules out uninstalling.
  EXPECT_EQ(inspection.files[0].state, "owned");
  EXPECT_TRUE(inspection.files[0].replaced);
  EXPECT_EQ(inspection.files[0].reasons,
            std::vector<std::string>{"安装时覆盖了既有文件，不能直接卸载；需要回滚安装事务"});
  EXPECT_FALSE(inspection.can_uninstall);
  EXPECT_EQ(inspection.reconciliation.recommended_action, "rollback_install");
  EXPECT_EQ(inspection.reconciliation.rollback_transaction_id, preview.plan.id);

  EXPECT_THAT(install::plan_uninstall(engine(), preview.install_id),
              IsError(Kind::Conflict, "此安装覆盖了既有文件，请使用安装事务回滚以恢复原文件"));
  // Planning an uninstall normally adds trash rows, so a count of zero shows that the refused plan
  // left none behind.
  EXPECT_EQ(count("trash_items"), 0);

  TVL_ASSERT_OK(engine().rollback_desktop_transaction(preview.plan.id));
  EXPECT_EQ(tvl::test::read_file(game_ / "a.txt"), "original");
  EXPECT_EQ(status(preview.install_id), "rolled_back");
}

TEST_F(Inspection, ChangedAndMissingFilesAreReportedNotFailed) {
  const auto changed = installed({{"m.txt", "m"}}, "changed");
  tvl::test::write_file(game_ / "m.txt", "edited");
  TVL_ASSIGN_OR_FAIL(auto inspection, install::inspect_install(engine(), changed.install_id));
  EXPECT_EQ(inspection.files[0].state, "modified");
  // An edited file can still be read, so its present fingerprint is reported; a path through a
  // link gets none.
  EXPECT_TRUE(inspection.files[0].current_fingerprint);
  EXPECT_EQ(inspection.reconciliation.reasons, std::vector<std::string>{"至少一个文件在安装后发生修改"});
  // The rollback check refuses what inspection does not recommend, naming
  // the file in the window's language.
  const auto refused = engine().rollback_desktop_transaction(changed.plan.id);
  EXPECT_THAT(refused, IsError(Kind::Conflict, "至少一个文件在安装后发生修改：" + (game_ / "m.txt").string()));
  // The matcher above does not stop the test, and `error()` may only be read when the result holds
  // no value.
  if (!refused) {
    EXPECT_EQ(refused.error().presentation().key, "install.rollback_file_modified");
    EXPECT_EQ(refused.error().presentation().args.at("path"), (game_ / "m.txt").string());
  }

  const auto gone = installed({{"g.txt", "g"}}, "gone");
  fs::remove(game_ / "g.txt");
  TVL_ASSIGN_OR_FAIL(auto missing, install::inspect_install(engine(), gone.install_id));
  EXPECT_EQ(missing.files[0].state, "missing");
  EXPECT_EQ(missing.files[0].reasons, std::vector<std::string>{"当前文件不存在"});
  EXPECT_EQ(missing.reconciliation.recommended_action, "forget_missing_files");
  // The verdict is asked for on its own here and must agree with the recommendation of the full
  // inspection.
  TVL_ASSIGN_OR_FAIL(auto verdict, install::inspection_verdict(engine(), gone.install_id));
  EXPECT_EQ(verdict.recommended_action, "forget_missing_files");

  // Nothing may be forgotten while a transaction is applying.
  TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "t_busy", .status = "applying"}));
  TVL_ASSIGN_OR_FAIL(auto busy, install::inspect_install(engine(), gone.install_id));
  // The proof's refusal goes in as its display text, kind and all.
  const auto proof = tvl::AppError::conflict("请先核对文件事务及回收站恢复记录").display();
  // The same missing file gave "forget_missing_files" a moment ago; with a transaction applying,
  // the reason instead carries why the record must stay.
  EXPECT_EQ(busy.reconciliation.reasons, std::vector<std::string>{"文件均已缺失，但不能安全移除记录：" + proof});

  EXPECT_THAT(install::inspect_install(engine(), "install_unknown"), IsError(Kind::NotFound, "install_unknown"));
}

// A recorded path reached through a link is unreadable with one reason,
// whether the link is the file itself or a folder above it, and wherever it
// leads: a folder moved out of the allowed folders is never named, and the
// rollback check that follows names only the recorded path.
TEST_F(Inspection, ALinkedManifestPathIsUnreadable) {
  const fs::path outside = base_ / "outside";
  // The cases run one after another without being put back. They do not disturb each other because
  // each uses a path of its own: l.txt, sub/l.txt, up/sub/l.txt and in/l.txt.
  const struct {
    const char* name;
    const char* file;  // below the game root
    std::function<void(const fs::path& file)> swap;
  } cases[] = {
      {"the file a link", "l.txt",
       [&](const fs::path& file) {
         fs::remove(file);
         // The file behind the link holds the same "l" that was installed, so the content matches
         // and the link is the only difference.
         tvl::test::write_file(game_ / "elsewhere.txt", "l");
         fs::create_symlink(game_ / "elsewhere.txt", file);
       }},
      {"its folder a link out of the allowed folders", "sub/l.txt",
       [&](const fs::path& file) {
         fs::create_directories(outside);
         fs::rename(file.parent_path(), outside / "moved");
         fs::create_directory_symlink(outside / "moved", file.parent_path());
       }},
      {"the folder above a link out of the allowed folders", "up/sub/l.txt",
       [&](const fs::path& file) {
         fs::create_directories(outside);
         // Two steps up from "up/sub/l.txt" is "up", so the link stands above the file's direct
         // folder and looking at that folder alone would miss it.
         fs::rename(file.parent_path().parent_path(), outside / "moved-up");
         fs::create_directory_symlink(outside / "moved-up", file.parent_path().parent_path());
       }},
      {"its folder a link inside the root", "in/l.txt",
       [&](const fs::path& file) {
         // The target stays under the game folder, so the refusal cannot come from leaving the
         // allowed folders; the link itself is enough.
         fs::rename(file.parent_path(), game_ / "in-moved");
         fs::create_directory_symlink(game_ / "in-moved", file.parent_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = installed({{c.file, "l"}}, c.name);
    const fs::path file = game_ / c.file;
    c.swap(file);
    TVL_ASSIGN_OR_FAIL(auto inspection, install::inspect_install(engine(), preview.install_id));
    ASSERT_EQ(inspection.files.size(), 1u);
    EXPECT_EQ(inspection.files[0].state, "unreadable");
    EXPECT_EQ(inspection.files[0].reasons,
              std::vector<std::string>{"当前文件路径经过链接解析后发生变化，不能安全读取"});
    EXPECT_FALSE(inspection.files[0].current_fingerprint);
    const auto refused = engine().rollback_desktop_transaction(preview.plan.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display().find(outside.string()), std::string::npos) << refused.error().display();
  }
}

// Both plans are made while nobody owns s.txt, so each is valid when planned. The first apply
// takes ownership, and the conflict can only be found when the second is applied.
TEST_F(Inspection, TheApplyCheckRefusesATargetAnotherInstallNowOwns) {
  const auto first = planned({{"s.txt", "one"}}, "first");
  const auto second = planned({{"s.txt", "two"}}, "second");
  TVL_ASSERT_OK(apply(first.plan.id));
  EXPECT_THAT(apply(second.plan.id),
              IsError(Kind::Conflict, fmt::format("涉及其他已安装或部分恢复 Mod「Mod first」的文件：{}。请用 "
                                                  "inspect_install 核对安装记录 {} 的文件归属。",
                                                  (game_ / "s.txt").string(), first.install_id)));
  EXPECT_EQ(tvl::test::read_file(game_ / "s.txt"), "one");
  // The install row is written when planning, so the refused install still exists and keeps its
  // status "planned".
  EXPECT_EQ(status(second.install_id), "planned");
}

TEST_F(Inspection, AnotherInstallSharesAPathOnlyWhileItIsActive) {
  const auto first = installed({{"a.txt", "a"}}, "first");
  const auto second = installed({{"b.txt", "b"}}, "second");
  // Keeps the second install's true list, b.txt alone. `claim_both` starts from this text each
  // time, so calling it twice does not add the entry twice.
  const auto own = query<std::string>("SELECT files_json FROM installs WHERE id=?1", second.install_id);
  // The second's list claims the first's file too, as a row an older
  // version wrote may.
  const auto claim_both = [&] {
    // The path `$[#]` appends to the end of the array, and `json()` passes the first install's
    // entry 0 on as JSON and not as quoted text. The list becomes b.txt followed by a.txt.
    run("UPDATE installs SET files_json=json_insert(?1,'$[#]',json(json_extract("
        "(SELECT files_json FROM installs WHERE id=?2),'$[0]'))) WHERE id=?3",
        own, first.install_id, second.install_id);
  };
  claim_both();
  TVL_ASSIGN_OR_FAIL(auto shared, install::inspect_install(engine(), first.install_id));
  ASSERT_EQ(shared.files.size(), 1u);
  EXPECT_EQ(shared.files[0].other_install_ids, std::vector<std::string>{second.install_id});
  EXPECT_EQ(shared.reconciliation.blocking_install_ids, std::vector<std::string>{second.install_id});
  EXPECT_FALSE(shared.can_uninstall);

  // The true list goes back before the rollback, so that the rollback deals with b.txt and not
  // with a file the second install never wrote.
  run("UPDATE installs SET files_json=?1 WHERE id=?2", own, second.install_id);
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(second.plan.id));
  ASSERT_EQ(status(second.install_id), "rolled_back");
  // Makes the very same claim again. The second install's status is now "rolled_back", and that
  // difference alone frees the first install for uninstalling.
  claim_both();
  TVL_ASSIGN_OR_FAIL(auto alone, install::inspect_install(engine(), first.install_id));
  ASSERT_EQ(alone.files.size(), 1u);
  EXPECT_TRUE(alone.files[0].other_install_ids.empty());
  EXPECT_TRUE(alone.can_uninstall);
  EXPECT_EQ(alone.reconciliation.recommended_action, "safe_uninstall");
}

TEST_F(Inspection, AVersionReplacementIsAppliedInspectedAndRolledBack) {
  // The two versions cover the three fates of a file: a.txt is in both and changes, old.txt goes
  // away and new.txt arrives. This gives the three plan entries checked below.
  const std::map<std::string, std::string> v1 = {{"a.txt", "1"}, {"old.txt", "o"}};
  const std::map<std::string, std::string> v2 = {{"a.txt", "2"}, {"new.txt", "n"}};
  TVL_ASSIGN_OR_FAIL(auto first, install::plan_install(engine(), replace_request(downloaded(v1, "x1", "Ve1"), v1)));
  TVL_ASSERT_OK(apply(first.plan.id));
  ASSERT_EQ(status(first.install_id), "enabled");

  auto r = replace_request(downloaded(v2, "x2", "Ve2"), v2);
  // Naming the install to replace is what turns an ordinary install request into a version
  // replacement.
  r.replace_install_id = first.install_id;
  TVL_ASSIGN_OR_FAIL(auto second, install::plan_install(engine(), r));
  EXPECT_EQ(second.plan.summary, "替换 Mod X（modrinth，项目 ID：PrX，版本 ID：Ve1 → Ve2） · G");
  EXPECT_EQ(second.warnings.back(), "这是明确选择的版本替换，不判断版本先后、加载器兼容性或依赖是否满足");
  ASSERT_EQ(second.plan.entries.size(), 3u);
  // The file that the new version drops is moved away in the first entry, ahead of the entries for
  // the new version's files.
  EXPECT_EQ(second.plan.entries[0].operation.op, tvl::transaction::Op::Move);
  EXPECT_EQ(second.plan.entries[0].operation.src, game_ / "old.txt");
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", second.plan.id), "internal");
  TVL_ASSIGN_OR_FAIL(auto planned_record, install::get_install(db(), second.install_id));
  // Even a.txt, which exists while the replacement is planned, has no earlier file recorded in the
  // new install's list.
  for (const auto& f : planned_record.files) EXPECT_FALSE(f.before);

  TVL_ASSERT_OK(apply(second.plan.id));
  EXPECT_EQ(status(first.install_id), "superseded");
  EXPECT_EQ(status(second.install_id), "enabled");
  EXPECT_EQ(tvl::test::read_file(game_ / "a.txt"), "2");
  EXPECT_FALSE(fs::exists(game_ / "old.txt"));

  // A newer replacement stands: the older one cannot be undone first.
  const std::map<std::string, std::string> v3 = {{"a.txt", "3"}, {"new.txt", "n3"}};
  auto r3 = replace_request(downloaded(v3, "x3", "Ve3"), v3);
  r3.replace_install_id = second.install_id;
  TVL_ASSIGN_OR_FAIL(auto third, install::plan_install(engine(), r3));
  TVL_ASSERT_OK(apply(third.plan.id));
  // The third version was built on the second, so undoing the second now would pull files from
  // under it. Replacements come off in reverse order, newest first.
  EXPECT_THAT(engine().rollback_desktop_transaction(second.plan.id),
              IsError(Kind::Conflict, "先回滚较新的版本替换，再回滚此事务"));
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(third.plan.id));
  EXPECT_EQ(status(second.install_id), "enabled");
  EXPECT_EQ(tvl::test::read_file(game_ / "a.txt"), "2");

  TVL_ASSIGN_OR_FAIL(auto inspection, install::inspect_install(engine(), second.install_id));
  EXPECT_EQ(inspection.reconciliation.recommended_action, "rollback_replacement");
  // The second install is current again after the third was rolled back, so its own transaction is
  // the one offered for going back to the first.
  EXPECT_EQ(inspection.reconciliation.rollback_transaction_id, second.plan.id);
  EXPECT_EQ(inspection.reconciliation.reasons,
            std::vector<std::string>{"这是替换事务中的新版本，优先回滚以恢复旧安装 " + first.install_id});

  // An edited new file blocks the rollback, naming it.
  tvl::test::write_file(game_ / "new.txt", "edited");
  EXPECT_THAT(engine().rollback_desktop_transaction(second.plan.id),
              IsError(Kind::Conflict, "替换后的文件已修改或丢失，不能回滚：" + (game_ / "new.txt").string()));
  // Writing the installed content "n" back is enough to unblock the rollback, so the check goes by
  // what the file holds and not by whether it was ever touched.
  tvl::test::write_file(game_ / "new.txt", "n");
  TVL_ASSERT_OK(engine().rollback_desktop_transaction(second.plan.id));
  EXPECT_EQ(status(first.install_id), "enabled");
  EXPECT_EQ(tvl::test::read_file(game_ / "a.txt"), "1");
  // The rollback also brings back old.txt, which the new version had moved away.
  EXPECT_EQ(tvl::test::read_file(game_ / "old.txt"), "o");
}

// Checks the comparison on plain values, without an install or files on disk. Entries, sources and
// moves must agree on the source path, its fingerprint and the trash destination.
TEST_F(Inspection, UninstallMovesMustMatchTheExclusiveManifest) {
  const fs::path a = "/g/a", b = "/g/b";
  const tvl::transaction::Fingerprint fa{"file", 1, "aa"}, fb{"file", 1, "bb"};
  const install::ExclusiveSources sources{{a, fa}, {b, fb}};
  const install::UninstallMoves moves{{a, "/t/1/payload"}, {b, "/t/2/payload"}};
  std::vector<tvl::transaction::PlannedEntry> entries{
      {tvl::transaction::FileOp::move(a, "/t/1/payload"), std::nullopt, fa, "move"},
      {tvl::transaction::FileOp::move(b, "/t/2/payload"), std::nullopt, fb, "move"},
  };
  TVL_EXPECT_OK(install::validate_uninstall_moves(entries, sources, moves));
  const std::string message = "卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配";
  auto changed = entries;
  // Differs from the recorded fingerprint in its last value alone, "cc" for "bb"; kind and size
  // still match.
  changed[1].source = tvl::transaction::Fingerprint{"file", 1, "cc"};
  EXPECT_THAT(install::validate_uninstall_moves(changed, sources, moves), IsError(Kind::Conflict, message));
  auto short_one = entries;
  // One entry for two sources: a partial uninstall is refused even though the remaining move is
  // correct.
  short_one.pop_back();
  EXPECT_THAT(install::validate_uninstall_moves(short_one, sources, moves), IsError(Kind::Conflict, message));
  // With nothing on any side there is nothing to disagree, so empty input passes this check.
  // Refusing an install with an empty list is left to the status check made when uninstalling.
  TVL_EXPECT_OK(install::validate_uninstall_moves({}, {}, {}));
}

}  // namespace

// A change that a later one already undid is not rolled back a second time:
// the refusal says so plainly, under its own key, nothing moves, and the
// change stays committed.
TEST_F(Inspection, ARollbackOfAChangeUndoneSinceSaysSoAndMovesNothing) {
  const struct {
    const char* name;
    // Makes a change and undoes it by another; the change's id.
    std::function<std::string()> undone;
    std::string key;
    std::string text;
  } cases[] = {
      {"an uninstall whose files the trash restored",
       [this] {
         const auto preview = installed({{"u/a.txt", "a"}, {"u/b.txt", "b"}}, "undone");
         auto uninstall = install::plan_uninstall(engine(), preview.install_id);
         TVL_EXPECT_OK(uninstall);
         TVL_EXPECT_OK(apply(uninstall->id));
         EXPECT_EQ(status(preview.install_id), "uninstalled");
         std::vector<std::string> items;
         {
           // The inner block ends the connection's lifetime before the restore is planned and
           // applied through the engine.
           auto conn = db().conn();
           items = TVL_MUST(conn->query_all<std::string>("SELECT id FROM trash_items WHERE transaction_id=?1",
                                                         uninstall->id));
         }
         EXPECT_EQ(items.size(), 2u);
         // The uninstall emptied the original places, so the restore succeeds even though it may
         // not overwrite anything.
         auto restore = tvl::trash::plan_restore(engine(), items, tvl::trash::Overwrite::Refuse);
         TVL_EXPECT_OK(restore);
         TVL_EXPECT_OK(apply(restore->id));
         EXPECT_EQ(status(preview.install_id), "enabled");
         // Returns the earlier change, not the restore that undid it, because the earlier one is
         // what the test tries to roll back.
         return uninstall->id;
       },
       "transaction.restored_from_trash", "此更改移入回收站的文件已从回收站还原，此更改已撤销，无需回滚"},
      {"a move moved back by another plan",
       [this] {
         tvl::test::write_file(game_ / "m" / "save.dat", "save");
         using tvl::transaction::FileOp;
         auto away = engine().plan_file_ops(std::vector{FileOp::move(game_ / "m" / "save.dat", game_ / "away.dat")}, "away");
         TVL_EXPECT_OK(away);
         TVL_EXPECT_OK(apply(away->id));
         // The same move with source and destination exchanged. It is a separate plan, so the
         // first transaction stays committed although its effect is gone.
         auto back = engine().plan_file_ops(std::vector{FileOp::move(game_ / "away.dat", game_ / "m" / "save.dat")}, "back");
         TVL_EXPECT_OK(back);
         TVL_EXPECT_OK(apply(back->id));
         return away->id;
       },
       "transaction.already_undone", "此更改已被之后的另一项更改撤销，无需回滚"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the case before the snapshots below, since it moves files itself; the trees must show
    // the state the refusal has to preserve.
    const std::string id = c.undone();
    const auto tree = tvl::test::tree_of(game_);
    const auto trash = tvl::test::tree_of(layout().trash());
    // The second attempt shows that the first refusal changed nothing: same error, same key, same
    // status and same trees.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = engine().rollback_desktop_transaction(id);
      ASSERT_FALSE(r);
      EXPECT_THAT(r, IsError(Kind::Conflict, c.text));
      EXPECT_EQ(r.error().presentation().key, c.key);
      EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", id), "committed");
      EXPECT_EQ(tvl::test::tree_of(game_), tree);
      EXPECT_EQ(tvl::test::tree_of(layout().trash()), trash);
    }
  }
}
