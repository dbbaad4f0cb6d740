// Install planning from a verified download, over a real database, the real
// 7zz and the real file engine: archives made by 7-Zip are planned into a
// fixture game root, applied, and listed.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>

#include <fmt/format.h>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "files/transaction/engine.h"
#include "mods/install/managed_installs.h"
#include "mods/install/records.h"
#include "mods/install/staging.h"
#include "mods/install_planning/planning.h"
#include "mods/mod_management/managed_list.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace install = tvl::install;
namespace rows = tvl::test::rows;
using tvl::error::Kind;
using tvl::test::IsError;
using tvl::test::IsErrorKind;

// A game whose adapter declares "plugin" files installed under "Data" by a
// strip_prefix rule, and "pak" single files and reviewed "manual" archives
// under the game folder.
tvl::plugins::GameAdapter planning_adapter() {
  using tvl::plugins::ArchiveLayout;
  // The slug must match the plugin row and the adapter_slug that SetUp writes, or game_1 would not
  // lead to these rules.
  auto a = tvl::test::manifest_adapter("alpha");
  // The third value is the root the type installs under, the fourth its file extensions, the last
  // a note. The plugin note comes back as the first preview warning, so its text is repeated in
  // the expectations below.
  a.mod_types = {
      {"plugin", "Plugin", "data", {"esp"}, "插件需要加载顺序"},
      {"pak", "Pak", "game", {"pak"}, "放入游戏目录"},
      {"loose", "Loose", "game", {}, ""},
      {"fomod", "FOMOD", "data", {}, ""},
  };
  // Only plugin and pak can be laid out without help. The two Manual rules need reviewed mappings
  // or a FOMOD selection in the request, which is why tests with odd layouts use loose or fomod.
  a.archive_rules = {
      {"plugin", ArchiveLayout::StripPrefix, "Data", {"x.esp"}, ""},
      {"pak", ArchiveLayout::SingleFile, std::nullopt, {}, ""},
      {"loose", ArchiveLayout::Manual, std::nullopt, {}, ""},
      {"fomod", ArchiveLayout::Manual, std::nullopt, {}, ""},
  };
  // Comes back as the second warning of a plugin preview.
  a.load_order.notes = "按顺序加载";
  return a;
}

// Gives every test a database with game_1 bound to the adapter above, an engine that knows about
// staging, and a real 7zz. Tests build an archive with zip(), turn it into a request, adjust the
// optional fields, and then plan it.
class Planning : public tvl::test::EngineFixture {
 protected:
  // The staging participant has to be registered when the engine is built. The tests below rely on
  // a finished plan taking its extraction with it, without a sweep.
  Planning()
      : EngineFixture({.setup = [] {
          tvl::test::EngineSetup setup;
          setup.participants.push_back(install::make_staging_participant());
          return setup;
        }}) {}

  void SetUp() override {
    // Leaves SetUp at once if the base failed, since the lines below already use the database and
    // the layout.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    seven_ = tvl::test::find_real_7zz();
    // Skipping here also skips the test body, so no test runs with seven_ empty.
    if (!seven_) GTEST_SKIP() << "no 7zz";
    auto& sz = tvl::test::SevenZipStandIn::instance();
    env_.set_resource_dir(sz.resource_dir());
    sz.use(tvl::test::SevenZipStandIn::Real);
    TVL_ASSERT_OK(rows::insert_plugin(db(), {.slug = "alpha", .name = "Alpha", .game_name = "Alpha",
                                             .adapter_json = TVL_MUST(tvl::plugins::manifest_text(planning_adapter()))}));
    // An UPDATE, because the base fixture has already stored game_1; on a missing row it would
    // change nothing. The plugin row goes in first, so the slug named here already exists.
    run("UPDATE games SET platform='linux', adapter_slug='alpha', adapter_version='1.0.0', name='Alpha' "
        "WHERE id='game_1'");
  }

  // A zip made by the real 7zz from `files` (relative path -> content),
  // placed in the data folder's "downloads".
  fs::path zip(const std::string& name, const std::map<std::string, std::string>& files) {
    const auto out = layout().downloads() / name;
    tvl::test::make_zip(base_, files, out);
    return out;
  }


  // Leaves the expected hash, the mappings and the FOMOD selection unset; a test that needs them
  // sets them on the returned value. The name is visible in the plan summary.
  install::InstallRequest request(const fs::path& payload, const std::string& mod_type) {
    install::InstallRequest r;
    r.game_id = "game_1";
    r.artifact_path = payload.string();
    r.filename = payload.filename().string();
    r.name = "Cool Mod";
    r.mod_type = mod_type;
    return r;
  }

  // Counts only extractions, recognised by their install_ prefix, so another folder under staging
  // doesn't disturb the checks. A staging folder that was never created counts as empty. The order
  // is whatever the directory gives, so comparing two results is reliable only for a single entry.
  std::vector<fs::path> staging_dirs() {
    std::vector<fs::path> out;
    if (!fs::exists(layout().staging())) return out;
    for (const auto& e : fs::directory_iterator(layout().staging()))
      if (e.path().filename().string().starts_with("install_")) out.push_back(e.path());
    return out;
  }

  // Nothing stored and nothing staged.
  void expect_nothing_left() {
    // Counts whole tables, so this fits only tests in which no plan has succeeded yet. After a
    // success, take the counts beforehand and compare with those, as the conflict test does.
    EXPECT_EQ(count("installs"), 0);
    EXPECT_EQ(count("install_transactions"), 0);
    EXPECT_EQ(count("file_transactions"), 0);
    EXPECT_TRUE(staging_dirs().empty());
  }

  std::optional<fs::path> seven_;
};

TEST_F(Planning, AZipByTheReal7zzIsPlannedAppliedAndListedEnabled) {
  const std::map<std::string, std::string> members = {
      {"Cool/Data/x.esp", "plugin bytes"},
      {"Cool/Data/textures/a.dds", std::string(70000, 'd')},
      {"Cool/readme.txt", "read me"},
  };
  const auto payload = zip("cool.zip", members);
  // The hash is put into upper case on purpose: a source may publish it either way, and the
  // comparison must not depend on case.
  auto r = request(payload, "plugin");
  r.expected_sha256 = tvl::util::sha256_bytes(tvl::test::read_file(payload));
  for (auto& c : *r.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), r));

  EXPECT_TRUE(preview.requires_review);
  // The wrapping folder and the rule's prefix both go: Cool/Data/textures/a.dds loses Cool, then
  // Data, and textures/a.dds lands under the game's Data folder. The readme is outside Data, so it
  // is ignored, and it is reported without the Cool wrapper.
  EXPECT_EQ(preview.install_root, (game_ / "Data").string());
  EXPECT_EQ(preview.ignored_files, std::vector<std::string>{"readme.txt"});
  // The whole list is compared, so it also shows that no warning about a missing source hash
  // appears when the request carries one.
  EXPECT_EQ(preview.warnings, (std::vector<std::string>{"插件需要加载顺序", "按顺序加载",
                                                        "安装文件不等于加载器已启用；代码、游戏版本和依赖仍需审查"}));
  EXPECT_EQ(preview.plan.summary, "安装 Cool Mod 到 Alpha");
  // Fatal, because the lines below index the entries. They come sorted by destination, textures
  // before x.esp.
  ASSERT_EQ(preview.plan.entries.size(), 2u);
  EXPECT_EQ(preview.plan.entries[0].operation.dst, game_ / "Data" / "textures" / "a.dds");
  EXPECT_EQ(preview.plan.entries[1].operation.dst, game_ / "Data" / "x.esp");
  EXPECT_EQ(status_of(preview.plan.id), "planned");
  EXPECT_EQ(query<std::string>("SELECT game_id FROM file_transactions WHERE id=?1", preview.plan.id), "game_1");
  ASSERT_EQ(staging_dirs().size(), 1u);

  // The install row exists from planning on, so a plan still under review can be found by its
  // install id. Applying moves it from planned to enabled.
  TVL_ASSIGN_OR_FAIL(auto before, install::get_install(db(), preview.install_id));
  EXPECT_EQ(before.status, "planned");

  TVL_ASSERT_OK(apply(preview.plan.id));
  TVL_ASSIGN_OR_FAIL(auto listed, install::read_installs(db(), "game_1", false));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, preview.install_id);
  EXPECT_EQ(listed[0].status, "enabled");
  // Maps each installed path back to its archive member, so the hashes below are computed from the
  // bytes that went into the zip and not from the copies being checked.
  const std::map<std::string, std::string> installed = {
      {(game_ / "Data" / "textures" / "a.dds").string(), "Cool/Data/textures/a.dds"},
      {(game_ / "Data" / "x.esp").string(), "Cool/Data/x.esp"},
  };
  ASSERT_EQ(listed[0].files.size(), installed.size());
  for (const auto& file : listed[0].files) {
    SCOPED_TRACE(file.path);
    // Three things must agree: the recorded hash, the bytes on disk and the original member. An
    // unexpected path makes at() throw instead of passing unnoticed.
    const std::string member_sha = tvl::util::sha256_bytes(members.at(installed.at(file.path)));
    EXPECT_EQ(file.sha256, member_sha);
    EXPECT_EQ(tvl::util::sha256_bytes(tvl::test::read_file(file.path)), member_sha);
    // Nothing was at the destination earlier, so there is no previous file to record.
    EXPECT_FALSE(file.before);
  }
  // The copies are in place, so their sources go.
  EXPECT_TRUE(staging_dirs().empty());

  // Metadata keys in ascending order, organization staged.
  const auto text = query<std::string>("SELECT metadata_json FROM installs WHERE id=?1", preview.install_id);
  TVL_ASSIGN_OR_FAIL(auto metadata, tvl::json::parse(text));
  std::vector<std::string> keys;
  for (const auto& m : metadata.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"adapterSlug", "adapterVersion", "artifactPath", "artifactSha256",
                                            "downloadOrigin", "ignoredFiles", "modType", "organization",
                                            "replacesInstallId", "rootId", "sourceModId", "transactionId",
                                            "warnings"}));
}

// A folder of the staged extraction swapped between the planning that
// recorded its files and the apply that copies them: moved out of the data
// folder with a link or a same-name copy put in its place; the staged file's
// folder, its parent and the staging directory itself. A link is never read
// through: the apply is refused. A copy may serve only with the reviewed
// bytes. Nothing outside is written, nor removed when the finished plan's
// staging directory goes.
TEST_F(Planning, AStagingFolderSwappedAfterPlanningIsNeverReadOrRemovedThrough) {
  const std::map<std::string, std::string> members = {{"Cool/Data/x.esp", "plugin bytes"},
                                                      {"Cool/Data/sub/y.esp", "more bytes"}};
  const auto payload = zip("cool.zip", members);
  // The original folder is moved to a place inside outside, so comparing that tree catches damage
  // to the moved files as well as stray new ones.
  const fs::path outside = base_ / "outside", moved = outside / "moved";
  for (const bool link : {true, false}) {
    // For Cool/Data/x.esp, depth 0 swaps Data, depth 1 swaps Cool and depth 2 swaps the install_
    // directory. Each round plans afresh, because the apply finishes the plan.
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(fmt::format("{} {} above the staged file", link ? "a link" : "a same-name copy", depth));
      TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), request(payload, "plugin")));
      // The staged path is taken from the plan entry, found by its destination, so the test
      // doesn't assume how an extraction is laid out on disk.
      fs::path staged;
      for (const auto& e : preview.plan.entries)
        if (e.operation.dst == game_ / "Data" / "x.esp") staged = e.operation.src;
      ASSERT_FALSE(staged.empty());
      fs::path folder = staged.parent_path();
      for (int i = 0; i < depth; ++i) folder = folder.parent_path();
      // Guards the test itself: climbing too far would swap a folder outside staging and prove
      // nothing.
      ASSERT_TRUE(folder.native().starts_with(layout().staging().native())) << folder;
      tvl::test::swap_folder(folder, moved, link);
      // Taken after the swap, so the moved files belong to the expected state and only what apply
      // or the sweep does can make a difference.
      const auto outside_before = tvl::test::tree_of(outside);
      const auto applied = apply(preview.plan.id);
      EXPECT_EQ(tvl::test::tree_of(outside), outside_before);
      // Only the link has a fixed outcome. With a copy, either result is accepted, but a
      // successful apply must have installed the reviewed bytes.
      if (link) { EXPECT_FALSE(applied.has_value()) << "read through a link out of the data folder"; }
      if (applied) {
        EXPECT_EQ(tvl::test::read_file(game_ / "Data" / "x.esp"), "plugin bytes");
        EXPECT_EQ(tvl::test::read_file(game_ / "Data" / "sub" / "y.esp"), "more bytes");
        // Without the rollback the next round would plan onto files that an install already holds,
        // and would be refused as a conflict.
        TVL_EXPECT_OK(engine().rollback_desktop_transaction(preview.plan.id));
      } else {
        EXPECT_FALSE(fs::exists(game_ / "Data" / "x.esp"));
      }
      // The plan is finished, its staging directory let go, and start-up's
      // sweep has run.
      TVL_EXPECT_OK(install::sweep_staging(engine()));
      EXPECT_EQ(tvl::test::tree_of(outside), outside_before);
      // Restores the disk for the next round. A link is removed as a link; a copy may already be
      // gone with the finished plan, hence the error code. Removing moved frees its name for the
      // next swap.
      std::error_code ec;
      if (fs::is_symlink(folder)) fs::remove(folder);
      else fs::remove_all(folder, ec);
      fs::remove_all(moved);
      for (const auto& dir : staging_dirs()) fs::remove_all(dir);
    }
  }
}

TEST_F(Planning, ASecondInstallOfTheSameFilesIsRefusedAndLeavesNothing) {
  const auto first = zip("one.zip", {{"Data/x.esp", "one"}});
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), request(first, "plugin")));
  TVL_ASSERT_OK(apply(preview.plan.id));
  // Taken once the first install is in place, since the tables are no longer empty and only growth
  // would show a leftover.
  const auto installs = count("installs");
  const auto plans = count("file_transactions");

  // Different bytes, same destination: Data/x.esp is already held by the first install, so the
  // clash is about the path and not the content.
  const auto second = zip("two.zip", {{"Data/x.esp", "two"}});
  EXPECT_THAT(install::plan_install(engine(), request(second, "plugin")), IsErrorKind(Kind::Conflict));
  EXPECT_EQ(count("installs"), installs);
  EXPECT_EQ(count("file_transactions"), plans);
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(Planning, RefusalsStoreNothingAndRemoveTheExtraction) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string mod_type;
    std::vector<install::ManualMapping> mappings;
    Kind kind;
    std::string message;
  };
  // The collision case has two destinations that differ only by case, Dir/A.txt and dir/a.txt,
  // which Linux would keep apart but the plan refuses. The reserved directory is refused below
  // another folder too. In the duplicate case the source repeats while the destinations differ.
  const Case cases[] = {
      {"no rule fits", {{"Other/x.esp", "x"}}, "plugin", {}, Kind::Unsupported,
       "归档布局无法唯一安全匹配；请提供审查后的 mappings 文件映射"},
      {"fomod without selection", {{"fomod/ModuleConfig.xml", "<config/>"}, {"Data/x.esp", "x"}}, "plugin", {},
       Kind::Unsupported,
       "检测到 FOMOD 配置；请选择适配包的 fomod 类型并指定 fomodSelection=automatic，或在人工确认后提交 mappings"},
      {"installer configuration outside a fomod folder", {{"ModuleConfig.xml", "<config/>"}, {"Data/x.esp", "x"}},
       "plugin", {}, Kind::Unsupported,
       "检测到 FOMOD 配置；请选择适配包的 fomod 类型并指定 fomodSelection=automatic，或在人工确认后提交 mappings"},
      {"case collision", {{"a.txt", "a"}, {"b.txt", "b"}}, "loose", {{"a.txt", "Dir/A.txt"}, {"b.txt", "dir/a.txt"}},
       Kind::Invalid, "载荷含保留目录或大小写冲突"},
      {"retention directory", {{"a.txt", "a"}}, "loose", {{"a.txt", "x/.TVL-RETAINED/a.txt"}}, Kind::Invalid,
       "载荷含保留目录或大小写冲突"},
      {"mapping of a missing member", {{"a.txt", "a"}}, "loose", {{"b.txt", "b.txt"}}, Kind::Invalid,
       "归档无此文件: b.txt"},
      {"duplicate mapping", {{"a.txt", "a"}}, "loose", {{"a.txt", "one.txt"}, {"a.txt", "two.txt"}}, Kind::Invalid,
       "文件映射含重复源或目标"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an archive name of its own, case0.zip, case1.zip and so on, so none is built
    // on top of an earlier one.
    auto r = request(zip(fmt::format("case{}.zip", n++), c.files), c.mod_type);
    r.mappings = c.mappings;
    EXPECT_THAT(install::plan_install(engine(), r), IsError(c.kind, c.message));
    // Checked after every case, so the trace names the first one that left something behind.
    expect_nothing_left();
  }
}

TEST_F(Planning, TooLittleSpaceStoresNothing) {
  // The single member unpacks to 4096 bytes against 1024 reported free.
  set_free_space(1024);
  auto r = request(zip("big.zip", {{"Data/x.esp", std::string(4096, 'x')}}), "plugin");
  EXPECT_THAT(install::plan_install(engine(), r), IsErrorKind(Kind::Invalid));
  expect_nothing_left();
}

// A mod folder on a read-only drive takes nothing even from root: the
// install is refused when planned, naming the folder, before the plan's
// space check could call the drive full, and nothing is stored or staged.
TEST_F(Planning, AModFolderOnAReadOnlyDriveIsRefusedWhenPlanned) {
  const fs::path data = game_ / "Data";
  fs::create_directories(data);
  // Mounting needs privileges, so the test is skipped where they are missing. A read-only mount is
  // used because permission bits alone would not stop root.
  if (::mount("tmpfs", data.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Unmounts on every way out, including a failed ASSERT, which returns early. The lazy detach
  // works even while something still holds the folder open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  auto planned = install::plan_install(engine(), request(zip("ro.zip", {{"Data/x.esp", "x"}}), "plugin"));
  // Must be fatal: error() may only be read when the result holds one.
  ASSERT_FALSE(planned.has_value());
  EXPECT_THAT(planned, IsError(Kind::Denied, "无法写入文件夹: " + data.string() + "，当前用户没有写入权限或它所在的磁盘只读"));
  // Besides the message text, the error carries a key and named arguments, so the folder is
  // available to a caller without parsing the sentence.
  const auto shown = planned.error().presentation();
  EXPECT_EQ(shown.key, "install.folder_not_writable");
  EXPECT_EQ(shown.args, (std::map<std::string, std::string>{{"path", data.string()}}));
  expect_nothing_left();
}

TEST_F(Planning, ReviewedMappingsInstallOnlyTheMappedFiles) {
  auto r = request(zip("fomod.zip", {{"fomod/ModuleConfig.xml", "<config/>"}, {"core/a.txt", "a"}, {"opt/b.txt", "b"}}),
                   "loose");
  // An explicit mapping settles the layout, so the FOMOD configuration in this archive no longer
  // causes a refusal as it does in the table above. It is listed as ignored like any other
  // unmapped member.
  r.mappings = {{"core/a.txt", "Mods/a.txt"}};
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), r));
  EXPECT_EQ(preview.ignored_files, (std::vector<std::string>{"fomod/ModuleConfig.xml", "opt/b.txt"}));
  EXPECT_EQ(preview.warnings.back(), "手动文件映射：必须逐项核对安装选项、加载顺序和依赖");
  // request() sets no expected hash, so the plan warns that a locally computed one proves nothing
  // about the origin.
  EXPECT_EQ(preview.warnings[3], "没有来源 SHA-256；计算出的本地 hash 不证明来源真实性");
  ASSERT_EQ(preview.plan.entries.size(), 1u);
  EXPECT_EQ(preview.plan.entries[0].operation.dst, game_ / "Mods" / "a.txt");
}

// The installer's own choice when it leaves none to the user: required files
// and a group that takes all its options.
constexpr std::string_view kSafeConfig = R"(<config>
  <requiredInstallFiles><folder source="Core" destination=""/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Always" type="SelectAll"><plugins order="Explicit">
      <plugin name="Extra"><files><file source="Extra/extra.esp" destination="extra.esp"/></files>
        <typeDescriptor><type name="Required"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// SelectAny with an Optional plugin leaves the choice open: installing Extra or leaving it out
// would both be valid, so there is no single mapping to derive.
constexpr std::string_view kChoiceConfig = R"(<config>
  <requiredInstallFiles><file source="Core/a.esp" destination="a.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Extras" type="SelectAny"><plugins order="Explicit">
      <plugin name="Extra"><files><file source="Extra/extra.esp"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

TEST_F(Planning, AnAutomaticFomodSelectionBecomesTheReviewedMappings) {
  // Sources resolve from the folder that holds fomod, here Wrap. The Core folder has an empty
  // destination, so Wrap/Core/Meshes/m.nif becomes Data/Meshes/m.nif, and Extra/extra.esp follows
  // from the SelectAll group. No option names Unused, so it is ignored, with its full archive
  // path.
  auto r = request(zip("safe.zip", {{"Wrap/fomod/ModuleConfig.xml", std::string(kSafeConfig)},
                                    {"Wrap/Core/a.esp", "a"},
                                    {"Wrap/Core/Meshes/m.nif", "m"},
                                    {"Wrap/Extra/extra.esp", "e"},
                                    {"Wrap/Unused/u.txt", "u"}}),
                   "fomod");
  r.fomod_selection = install::FomodSelection::Automatic;
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), r));
  EXPECT_EQ(preview.warnings.back(), "已从校验后的 FOMOD 归档选定确定性映射，请核对完整计划");
  EXPECT_EQ(preview.ignored_files, (std::vector<std::string>{"Wrap/Unused/u.txt", "Wrap/fomod/ModuleConfig.xml"}));
  std::vector<fs::path> targets;
  for (const auto& e : preview.plan.entries) targets.push_back(e.operation.dst);
  // The order is by bytes, not alphabetical without case: the capital M of Meshes comes before the
  // small a of a.esp.
  EXPECT_EQ(targets, (std::vector<fs::path>{game_ / "Data" / "Meshes" / "m.nif", game_ / "Data" / "a.esp",
                                            game_ / "Data" / "extra.esp"}));
  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_EQ(tvl::test::read_file(game_ / "Data" / "extra.esp"), "e");

  // A configuration that leaves a choice to the user is not guessed.
  auto choice = request(zip("choice.zip", {{"Wrap/fomod/ModuleConfig.xml", std::string(kChoiceConfig)},
                                           {"Wrap/Core/a.esp", "a2"},
                                           {"Wrap/Extra/extra.esp", "e2"}}),
                        "fomod");
  choice.fomod_selection = install::FomodSelection::Automatic;
  const auto installs = count("installs");
  // This archive also targets Data/a.esp, which the install above already holds. Getting
  // Unsupported and not Conflict shows that the open choice is refused first.
  EXPECT_THAT(install::plan_install(engine(), choice),
              IsError(Kind::Unsupported, "FOMOD 需要用户选择。请先预览配置，确认选项与文件映射后再安装"));
  EXPECT_EQ(count("installs"), installs);
  EXPECT_EQ(staging_dirs().size(), 0u);
}

TEST_F(Planning, ASingleFileIsCopiedUnderItsOwnName) {
  const auto payload = layout().downloads() / "x.PAK";
  fs::create_directories(payload.parent_path());
  tvl::test::write_file(payload, "pak bytes");
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), request(payload, "pak")));
  ASSERT_EQ(preview.plan.entries.size(), 1u);
  // A single file isn't extracted, so the plan reads straight from the download and makes no
  // staging directory. The extension matches pak despite its capitals, and the destination keeps
  // the original spelling.
  EXPECT_EQ(preview.plan.entries[0].operation.src, payload);
  EXPECT_EQ(preview.plan.entries[0].operation.dst, game_ / "x.PAK");
  EXPECT_TRUE(preview.ignored_files.empty());
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(Planning, ALinkInsideTheInstallRootIsRefused) {
  // A link that stays inside the game folder would pass the containment
  // check and silently redirect the copy.
  fs::create_directories(game_ / "Real");
  fs::create_directory_symlink(game_ / "Real", game_ / "Mods");
  auto r = request(zip("link.zip", {{"a.txt", "a"}}), "loose");
  r.mappings = {{"a.txt", "Mods/a.txt"}};
  // Mods is itself a link, so the copy would really land in Real/a.txt. The plan must refuse it
  // instead of resolving it.
  EXPECT_THAT(install::plan_install(engine(), r), IsError(Kind::Denied, "安装目标不能经过符号链接"));
  expect_nothing_left();
}

TEST_F(Planning, RequestLimitsComeBeforeTheGameIsRead) {
  // Neither the archive nor game_missing exists, so looking up either one first would give a
  // different error from those expected below.
  auto r = request(layout().downloads() / "none.zip", "loose");
  r.game_id = "game_missing";
  r.fomod_selection = install::FomodSelection::Automatic;
  r.mappings = {{"a", "b"}};
  EXPECT_THAT(install::plan_install(engine(), r), IsError(Kind::Invalid, "FOMOD 自动选择与手动文件映射不能同时使用"));
  // Clears the earlier fault, so that the name is the only thing left to refuse. It fails when too
  // long, at 513 characters, and when it holds nothing but spaces.
  r.mappings.clear();
  r.fomod_selection.reset();
  r.name = std::string(513, 'n');
  EXPECT_THAT(install::plan_install(engine(), r), IsError(Kind::Invalid, "模组元数据为空或超过限制"));
  r.name = "   ";
  EXPECT_THAT(install::plan_install(engine(), r), IsError(Kind::Invalid, "模组元数据为空或超过限制"));
  const tvl::runtime::CancellationToken token;
  // Cancelled before the call, so the outcome doesn't depend on timing. The request is otherwise
  // well formed but its archive was never written; Cancelled therefore has to win over a missing
  // file.
  token.cancel();
  EXPECT_THAT(install::plan_install_with_organization(engine(), request(layout().downloads() / "x.zip", "loose"),
                                                      std::nullopt, token),
              IsErrorKind(Kind::Cancelled));
}

TEST_F(Planning, StartUpSweepKeepsOnlyWhatUnfinishedPlansReadFrom) {
  auto r = request(zip("keep.zip", {{"a.txt", "a"}}), "loose");
  r.mappings = {{"a.txt", "a.txt"}};
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), r));
  const auto kept = staging_dirs();
  ASSERT_EQ(kept.size(), 1u);
  // No plan refers to this folder. Its name has to begin with install_, or staging_dirs would not
  // see it and the comparison below would hold even if it were never swept.
  const auto orphan = layout().staging() / tvl::util::new_id("install");
  tvl::test::write_file(orphan / "left.txt", "left");
  // Lies under staging but is no install extraction, so the sweep must leave it alone.
  const auto other = layout().staging() / "fomod-previews";
  fs::create_directories(other);

  TVL_ASSERT_OK(install::sweep_staging(engine()));
  EXPECT_EQ(staging_dirs(), kept);
  EXPECT_TRUE(fs::exists(other));

  // An abandoned plan (marked failed by the managed list) no longer keeps it.
  run("UPDATE file_transactions SET status='failed' WHERE id=?1", preview.plan.id);
  // Only the stored status has changed, yet the same directory now goes: the sweep decides from
  // the database and not from the folder's age or content.
  TVL_ASSERT_OK(install::sweep_staging(engine()));
  EXPECT_TRUE(staging_dirs().empty());
}

// A review the user discards (the plan cancelled from the managed list) is
// retired and hidden, and what it extracted goes at once, not at the next
// start; a second discard finds the plan failed and changes nothing.
TEST_F(Planning, ADiscardedPlanTakesItsStagingWithItAtOnce) {
  auto r = request(zip("discard.zip", {{"a.txt", "a"}}), "loose");
  r.mappings = {{"a.txt", "a.txt"}};
  TVL_ASSIGN_OR_FAIL(auto preview, install::plan_install(engine(), r));
  ASSERT_EQ(staging_dirs().size(), 1u);
  const install::ManagedInstalls installs;
  // A plan target carries the install id, not the plan id; the plan's own status is then read
  // through preview.plan.id.
  const tvl::mod_management::Target plan{tvl::mod_management::Target::Kind::Plan, preview.install_id};
  for (int twice = 0; twice < 2; ++twice) {
    SCOPED_TRACE(twice);
    TVL_ASSERT_OK(tvl::mod_management::remove_inner(engine(), installs, preview.game_id, plan, std::nullopt));
    // Nothing in this test calls sweep_staging, so the removal has to come from the discard
    // itself.
    EXPECT_TRUE(staging_dirs().empty());
    EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", preview.plan.id), "failed");
  }
}

}  // namespace
