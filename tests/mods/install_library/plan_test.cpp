// Library installs end to end over a real database, real archives and the
// file engine: planning, applying, listing, and the apply check.

#include <gtest/gtest.h>

#include "files/transaction/apply_impl.h"
#include "library_world.h"
#include "mods/install/records.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/plan.h"
#include "mods/install_library/request.h"
#include "platform/runtime/cancellation.h"

namespace tvl::install::library {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Takes library installs along their whole path: an archive is filed as an entry, planned into a
// preview with its database rows, and applied by the file engine, which runs the library's own
// check before files are installed. Many tests change something between planning and applying,
// such as the adapter, the archive, a cache file or a folder, and expect a refusal that leaves the
// game folder without the mod's files. The preview's plan id joins the two halves, since apply
// gets nothing else. Tests that need a zip are skipped when 7zz is absent.
class LibraryPlan : public test_world::LibraryWorld {
 protected:
  // Plans for game_1 with the optional third argument left empty. The mode is taken by value and
  // moved on, so a caller's table of modes stays usable for a second call.
  Result<InstallPreview> plan(LibraryInstallMode mode, const std::string& entry_id) {
    return plan_library_install_with_organization(engine(), {"game_1", entry_id, std::move(mode)}, std::nullopt,
                                                  cancel_);
  }
  // The folder name stays empty because automatic FOMOD selection refuses one, as the refusal
  // table below shows.
  static LibraryInstallMode fomod_mode() { return AdapterMode{"fomod", std::nullopt, FomodSelection::Automatic}; }
  // Handed to each planning call; no test here cancels it.
  runtime::CancellationToken cancel_;
};

// The fixture's configuration installs Core into the root of Data and HD into Textures. So
// Pack/Core/Meshes/rock.nif becomes Data/Meshes/rock.nif, and Pack/HD/sky.dds becomes
// Data/Textures/sky.dds.
TEST_F(LibraryPlan, AFomodArchiveIsPlannedAppliedAndListed) {
  const auto archive = zip("mod.zip", fomod_files());
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto preview, plan(fomod_mode(), entry.id));
  EXPECT_EQ(preview.mod_type, "fomod");
  EXPECT_EQ(preview.install_root, (game_ / "Data").string());
  EXPECT_TRUE(preview.requires_review);
  // The whole list is compared, so the order counts too: the general notice, the notes of the
  // chosen type, the load order notes, then the FOMOD notice.
  EXPECT_EQ(preview.warnings,
            (std::vector<std::string>{"模组库 SHA-256 只证明载荷完整性；安装不证明代码安全、加载器或依赖已就绪",
                                      "fomod notes", "load order notes",
                                      "已从验证过的 FOMOD 配置生成确定性文件映射，仍需审核"}));
  EXPECT_EQ(preview.ignored_files, (std::vector<std::string>{"Pack/README.txt", "Pack/fomod/ModuleConfig.xml"}));
  // Five members went into the zip; the two ignored above leave rock.nif, plugin.esp and sky.dds.
  ASSERT_EQ(preview.plan.entries.size(), 3u);
  EXPECT_EQ(preview.plan.entries[0].operation.dst, game_ / "Data" / "Meshes" / "rock.nif");
  EXPECT_EQ(preview.plan.summary, "从模组库安装 " + entry.name + " 到 Game");
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", preview.plan.id), "library_install");
  EXPECT_EQ(query<std::string>("SELECT game_id FROM file_transactions WHERE id=?1", preview.plan.id), "game_1");
  const auto metadata = query<std::string>("SELECT metadata_json FROM installs WHERE id=?1", preview.install_id);
  TVL_ASSIGN_OR_FAIL(auto binding, json::from_text<InstallBinding>(metadata));
  // The binding records what the plan was made from: entry, digest, source kind, type, adapter
  // with version, and root. A change of the adapter or its version after planning makes the apply
  // check refuse, as the next test shows.
  EXPECT_EQ(binding, (InstallBinding{entry.id, entry.sha256, LibrarySourceKind::Archive, "fomod", "base", "1.0.0",
                                     "data"}));
  // A freshly planned install carries the same time in both columns.
  EXPECT_EQ(query<std::string>("SELECT installed_at FROM installs WHERE id=?1", preview.install_id),
            query<std::string>("SELECT updated_at FROM installs WHERE id=?1", preview.install_id));

  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_EQ(test::read_file(game_ / "Data" / "plugin.esp"), "esp");
  EXPECT_EQ(test::read_file(game_ / "Data" / "Textures" / "sky.dds"), "dds");
  TVL_ASSIGN_OR_FAIL(auto installs, install::read_installs(db(), "game_1", false));
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].id, preview.install_id);
  EXPECT_EQ(installs[0].status, "enabled");

  // The same entry again: the active install is named.
  EXPECT_THAT(plan(fomod_mode(), entry.id),
              IsError(Kind::Conflict, "该模组库归档已有活动安装记录（" + preview.install_id +
                                          "）。请用 inspect_install 检查现有文件和归属，再按检查结果处理。"));
}

TEST_F(LibraryPlan, ApplyingAfterTheAdapterVersionChangedIsRefused) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", "a"}, {"Data/b.esp", "b"}, {"readme.txt", "r"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
  // readme.txt lies outside the "Data" prefix the rule strips, so it is reported as ignored and
  // not installed.
  EXPECT_EQ(preview.ignored_files, std::vector<std::string>{"readme.txt"});
  // The package row and the game's row both move to 1.1.0, so the game still has a matching
  // adapter and only the version bound in the plan is out of date.
  put_adapter(test_world::library_adapter("1.1.0"));
  run("UPDATE games SET adapter_version='1.1.0' WHERE id='game_1'");
  EXPECT_THAT(apply(preview.plan.id), IsError(Kind::Conflict, "安装根或适配包版本已变化，请重新生成计划"));
  EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));
  // It can never apply: ended as failed with the refusal, its install off
  // the game's list.
  EXPECT_EQ(status_of(preview.plan.id), "failed");
  EXPECT_EQ(query<std::string>("SELECT error FROM file_transactions WHERE id=?1", preview.plan.id),
            "冲突: 安装根或适配包版本已变化，请重新生成计划");
  // The failed install is recorded as removed, which is what takes it off the list.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM removed_mod_items WHERE game_id='game_1' AND kind='install' "
                                "AND item_id=?1",
                                preview.install_id),
            1);
  // Re-bound to another package: the binding's own refusal.
  run("UPDATE games SET adapter_slug=NULL WHERE id='game_1'");
  // The transaction has already ended as failed, so the check is called directly on the stored
  // plan. The version differs here as well, yet the changed package is the refusal reported.
  EXPECT_THAT(validate_library_apply(engine(), TVL_MUST(engine().get_plan(preview.plan.id))),
              IsError(Kind::Conflict, "模组库来源或游戏适配包已变化，请重新生成计划"));
}

// The plan carries the fingerprints the cache's proof just took, under the
// same lock, instead of reading the cache again: they are the members'
// digests, and a cache file changed right after them (in place, same size,
// times put back) is refused by the apply before anything is copied.
TEST_F(LibraryPlan, ACacheFileChangedAfterItsProofIsRefusedByTheApply) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
  ASSERT_EQ(preview.plan.entries.size(), 2u);
  std::map<std::string, std::string> digests;
  for (const auto& e : preview.plan.entries) {
    // Each entry needs its source fingerprint; without one the digest below could not be read.
    ASSERT_TRUE(e.source);
    digests.emplace(e.operation.dst.filename().string(), e.source->sha256);
  }
  EXPECT_EQ(digests, (std::map<std::string, std::string>{{"a.esp", util::sha256_bytes("alpha")},
                                                         {"b.esp", util::sha256_bytes("beta")}}));
  const fs::path cached = preview.plan.entries[0].operation.src;
  const auto when = fs::last_write_time(cached);
  // "ALPHA" has five bytes like "alpha", and the modification time goes back on the next line, so
  // neither size nor modification time gives the change away.
  test::write_file(cached, "ALPHA");
  fs::last_write_time(cached, when);
  EXPECT_THAT(apply(preview.plan.id), IsError(Kind::Conflict, "预览之后源文件已变化，请重新生成计划"));
  EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));
  // b.esp was left alone and still must not arrive: one changed source stops the whole plan.
  EXPECT_FALSE(fs::exists(game_ / "Data" / "b.esp"));
}

// The apply reads each cache file once, by the copy its pre-flight makes,
// whose digest is its check of the file: a cache file rewritten (times put
// back) or replaced while it is copied is refused with nothing installed;
// changed once copied, what is installed is the reviewed bytes.
TEST_F(LibraryPlan, ACacheFileChangedWhileTheApplyCopiesItIsRefused) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  using transaction::detail::AheadCopyStage;
  // Written beside and renamed over the name, so the path leads to a new file while a copy that
  // already opened the old one keeps reading the old one.
  const auto replace = [](const fs::path& file) {
    const fs::path beside = file.parent_path() / "beside";
    test::write_file(beside, "ALPHA");
    fs::rename(beside, file);
  };
  const struct {
    const char* name;
    // Each case installs an entry of its own (the change spoils its cache).
    const char* filed_as;
    AheadCopyStage stage;
    std::function<void(const fs::path&)> change;
    bool refused;
  } cases[] = {
      {"rewritten while copied", "rewritten.zip", AheadCopyStage::SourceOpened,
       [](const fs::path& cached) { test::rewrite_keeping_times(cached, "ALPHA"); }, true},
      {"replaced while copied", "replaced.zip", AheadCopyStage::SourceOpened, replace, true},
      {"rewritten once copied", "late.zip", AheadCopyStage::PayloadClosed,
       [](const fs::path& cached) { test::rewrite_keeping_times(cached, "ALPHA"); }, false},
  };
  // The refused cases come first, as they expect no a.esp or b.esp in Data. The last case installs
  // both files, and a refused case placed after it would find them there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = file(archive, c.filed_as);
    TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
    ASSERT_EQ(preview.plan.entries.size(), 2u);
    const auto& copied = preview.plan.entries[0];
    // The probe changes this entry's source, and "ALPHA" matches the size of a.esp only, so the
    // entry must be that file.
    ASSERT_EQ(copied.operation.dst.filename(), "a.esp");
    int seen = 0;
    // The lambda limits the probe's life to this one apply; it is gone before the results are
    // checked.
    const auto applied = [&] {
      transaction::detail::AheadCopyProbe probe(
          [&](AheadCopyStage stage, const fs::path& source, const fs::path&) {
            // The probe is told of other stages and other files too, so only a.esp at the case's
            // own stage is let through.
            if (stage != c.stage || source != copied.operation.src) return;
            ++seen;
            c.change(source);
          });
      return apply(preview.plan.id);
    }();
    // Shows that the change really took place, and just once. With zero, the "rewritten once
    // copied" case would pass without testing anything.
    EXPECT_EQ(seen, 1);
    if (c.refused) {
      EXPECT_THAT(applied, IsError(Kind::Conflict, "预览之后源文件已变化，请重新生成计划"));
      EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));
      EXPECT_FALSE(fs::exists(game_ / "Data" / "b.esp"));
      continue;
    }
    TVL_ASSERT_OK(applied);
    // The cache file holds "ALPHA" by now; the installed bytes come from the copy finished before
    // that.
    EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), "alpha");
    EXPECT_EQ(test::read_file(game_ / "Data" / "b.esp"), "beta");
  }
}

// The apply's check of the entry stands on the archive its planning held
// and hashed while that is still the same, unchanged file: changed in place
// right after the planning (its modification time put back), the archive
// is hashed again and the apply refused; left alone, the plan applies.
TEST_F(LibraryPlan, AnArchiveChangedAfterPlanningIsRefusedByTheApply) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  // The unchanged round goes first and shows that the plan applies when nothing is touched, so the
  // refusal in the second round comes from the change.
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    const auto entry = file(archive, change ? "changed.zip" : "mod.zip");
    TVL_ASSIGN_OR_FAIL(auto loaded, load_entry(engine(), "game_1", entry.id));
    // The library holds a hashed file only once the clock has passed the tick of its last change.
    // Planning earlier would leave no held archive for the apply to stand on.
    ASSERT_TRUE(past_last_change(loaded.archive));
    TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
    if (!change) {
      TVL_ASSERT_OK(apply(preview.plan.id));
      EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), "alpha");
      // The first round is undone by hand, in the row and on disk. Otherwise its a.esp would still
      // be there when the second round checks that none was installed.
      run("UPDATE file_transactions SET status='rolled_back' WHERE id='" + preview.plan.id + "'");
      fs::remove_all(game_ / "Data");
      fs::create_directories(game_ / "Data");
      continue;
    }
    // Flips one bit in the library's own archive and leaves the cache files as they are, so the
    // refusal has to come from the check of the archive and not from copying.
    change_in_place(loaded.archive);
    EXPECT_THAT(apply(preview.plan.id), IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
    EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));
  }
}

TEST_F(LibraryPlan, ReviewedMappingsWithoutModTypeInstallRelativeToTheGameRoot) {
  // With no adapter bound, the mapping's target counts from the game root: "Data/a.esp" lands in
  // game_/Data/a.esp, with no second Data folder.
  run("UPDATE games SET adapter_slug=NULL WHERE id='game_1'");
  const auto archive = zip("mod.zip", {{"x/a.esp", "a"}, {"x/doc.txt", "d"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto preview,
                     plan(ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive, {{"x/a.esp", "Data/a.esp"}}},
                          entry.id));
  EXPECT_EQ(preview.mod_type, "manual");
  // Only the last warning is checked here; it takes the place of the adapter's notes.
  EXPECT_EQ(preview.warnings.back(), "未选择适配包安装规则；只按审核过的作者文件映射相对于已登记游戏根目录安装");
  EXPECT_EQ(preview.ignored_files, std::vector<std::string>{"x/doc.txt"});
  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), "a");
  // This entry is actively installed by now, yet the answer is about the type, so the type is
  // settled before active installs are looked for.
  EXPECT_THAT(plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id),
              IsError(Kind::Invalid, "此游戏没有适配包；不得指定适配包模组类型"));
}

// One archive serves every case, and none may leave a row behind. Any case that planned by mistake
// would show in the counts at the end.
TEST_F(LibraryPlan, RefusalsBeforeAnyLockIsTaken) {
  const auto archive = zip("mod.zip", fomod_files());
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  // Some targets fail only as a pair: "Data/a.esp" and "data/b.dds" name one folder in two
  // spellings, and "Data" cannot be a file while "Data/x.dds" needs it as a folder. For a single
  // file the source must be the entry's own filename, so "sub/mod.zip" is refused where "mod.zip"
  // would name it.
  struct Case {
    const char* name;
    LibraryInstallMode mode;
    Kind kind;
    std::string message;
  } cases[] = {
      {"FOMOD with a folder name", AdapterMode{"fomod", "Cool", FomodSelection::Automatic}, Kind::Invalid,
       "FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名"},
      {"FOMOD for another type", AdapterMode{"data", std::nullopt, FomodSelection::Automatic}, Kind::Invalid,
       "FOMOD 自动选择必须使用适配包声明的 FOMOD 类型，不接受目录名"},
      {"a FOMOD archive by rules", AdapterMode{"data", std::nullopt, std::nullopt}, Kind::Unsupported,
       "此 Mod 未匹配到唯一的适配包自动安装规则。请按作者说明使用 mode=approvedMappings 提交逐文件映射，或明确选择 "
       "FOMOD 安装选项"},
      {"undeclared type", AdapterMode{"nope", std::nullopt, std::nullopt}, Kind::Invalid, "适配包未声明该模组类型"},
      {"no mappings", ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive, {}}, Kind::Invalid,
       "必须提供至少一条审核过的文件映射"},
      {"a source not in the archive",
       ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive, {{"Pack/none.esp", "none.esp"}}}, Kind::Invalid,
       "归档无此文件: Pack/none.esp"},
      {"case clash", ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive,
                                          {{"Pack/Core/plugin.esp", "Data/a.esp"}, {"Pack/HD/sky.dds", "data/b.dds"}}},
       Kind::Invalid, "安装目标含大小写路径冲突"},
      {"containment", ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive,
                                           {{"Pack/Core/plugin.esp", "Data"}, {"Pack/HD/sky.dds", "Data/x.dds"}}},
       Kind::Invalid, "文件映射的目标相互包含"},
      {"a link on the way",
       ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive, {{"Pack/Core/plugin.esp", "Data/lnk/a.esp"}}},
       Kind::Denied, "安装目标不能经过符号链接"},
      {"retention folder",
       ApprovedMappingsMode{std::nullopt, LibrarySourceKind::Archive, {{"Pack/Core/plugin.esp", ".TVL-RETAINED/a"}}},
       Kind::Invalid, "安装目标不能使用事务保留目录"},
      {"single file under another name",
       ApprovedMappingsMode{std::nullopt, LibrarySourceKind::SingleFile, {{"sub/mod.zip", "mod.zip"}}}, Kind::Invalid,
       "单文件映射来源必须为模组库原始文件名"},
      {"an archive as a native program",
       ApprovedMappingsMode{std::nullopt, LibrarySourceKind::SingleFile, {{"mod.zip", "plugins/Mod.DLL"}}},
       Kind::Invalid,
       "不能把整个归档 mod.zip 当作原生程序文件 plugins/Mod.DLL 安装。请用 match_mod_install 查看成员，再用 "
       "sourceKind=archive 指定包内源文件。"},
  };
  fs::create_directories(game_ / "elsewhere");
  // Needed by the "a link on the way" case. The link stays inside the game folder, so passing
  // through any link is refused, not only leaving the game. No other case's target goes through
  // it.
  fs::create_directory_symlink(game_ / "elsewhere", game_ / "Data" / "lnk");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan(c.mode, entry.id), IsError(c.kind, c.message));
  }
  // The window is told to map the members, with no tool's name.
  const auto shown = plan(cases[std::size(cases) - 1].mode, entry.id).error().presentation();
  // This preview error comes from the last element of cases, so the native program case has to
  // stay at the end of the table.
  EXPECT_EQ(shown.key, "install.archive_as_program");
  EXPECT_EQ(shown.args.at("archive"), "mod.zip");
  EXPECT_EQ(count("installs"), 0);
  EXPECT_EQ(count("file_transactions"), 0);
}

// Three ways to fail: a fomod folder without ModuleConfig.xml, no fomod folder at all, and a valid
// configuration with a script beside it. Each has its own message, so a caller can tell them
// apart.
TEST_F(LibraryPlan, AFomodSelectionNeedsAReadableSafeConfiguration) {
  const auto info = zip("info.zip", {{"fomod/info.xml", "<fomod/>"}, {"a.esp", "a"}});
  if (info.empty()) GTEST_SKIP() << "no 7zz";
  EXPECT_THAT(plan(fomod_mode(), file(info, "info.zip").id),
              IsError(Kind::Invalid, "未找到: 归档没有 FOMOD/ModuleConfig.xml"));
  const auto plain = zip("plain.zip", {{"Data/a.esp", "a"}});
  EXPECT_THAT(plan(fomod_mode(), file(plain, "plain.zip").id), IsError(Kind::Invalid, "归档没有有效的 FOMOD 配置"));
  // The same files install without help in the first test; the added script.xml alone turns
  // automatic selection into a request for the user's choice.
  auto files = fomod_files();
  files["Pack/fomod/script.xml"] = "<script/>";
  const auto scripted = zip("scripted.zip", files);
  EXPECT_THAT(plan(fomod_mode(), file(scripted, "scripted.zip").id),
              IsError(Kind::Unsupported, "FOMOD 需要用户选择；请先审核配置与文件映射"));
  EXPECT_EQ(count("installs"), 0);
}

// Needs no 7zz, because the file is never unpacked. Its bytes are not a zip, and the "pak" type
// takes it whole into the game root.
TEST_F(LibraryPlan, ASingleFileIsCopiedFromTheLibraryWithoutACache) {
  const fs::path pak = base_ / "Mod.pak";
  test::write_file(pak, "not a zip");
  const auto entry = file(pak, "Mod.pak");
  TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"pak", std::nullopt, std::nullopt}, entry.id));
  ASSERT_EQ(preview.plan.entries.size(), 1u);
  EXPECT_EQ(preview.plan.entries[0].operation.dst, game_ / "Mod.pak");
  EXPECT_TRUE(preview.ignored_files.empty());
  // An unpacked archive would have its cache under the payload path and digest; for a single file
  // planning makes no such folder.
  EXPECT_FALSE(fs::exists(layout().root() / entry.payload_relative_path / entry.sha256));
  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_EQ(test::read_file(game_ / "Mod.pak"), "not a zip");
}

TEST_F(LibraryPlan, TheApplyCheckRefusesPlansOutsideTheirScope) {
  // This local hides the fixture's plan method, which is why the call further down is written
  // this->plan.
  transaction::FilePlan plan;
  plan.id = "txn_missing";
  EXPECT_THAT(validate_library_apply(engine(), plan), IsError(Kind::Denied, "模组库安装事务缺少对应安装清单"));
  const auto archive = zip("mod.zip", {{"Data/a.esp", "a"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto preview, this->plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
  // The untouched plan passes, so each refusal below comes from the one field changed in a fresh
  // copy of it.
  TVL_ASSERT_OK(validate_library_apply(engine(), preview.plan));
  auto changed = preview.plan;
  // The target lies within Data, so the kind of operation is the only thing wrong.
  changed.entries[0].operation = transaction::FileOp::mkdir(game_ / "Data" / "x");
  EXPECT_THAT(validate_library_apply(engine(), changed), IsError(Kind::Denied, "模组库安装只能复制已验证文件"));
  changed = preview.plan;
  // The install root itself is not a valid target; a file has to land below it.
  changed.entries[0].operation.dst = game_ / "Data";
  EXPECT_THAT(validate_library_apply(engine(), changed), IsError(Kind::Denied, "模组库安装的来源或目标超出已审核范围"));
  changed = preview.plan;
  // Two levels up, the source is a folder above the member and no longer the verified file.
  changed.entries[0].operation.src = changed.entries[0].operation.src.parent_path().parent_path();
  EXPECT_THAT(validate_library_apply(engine(), changed), IsError(Kind::Denied, "模组库安装的来源或目标超出已审核范围"));
}

// A folder of the library swapped between the planning that proved the
// entry's archive (and kept it held) and its cache files, and the apply that
// checks the archive and copies the files: moved out of the data folder with
// a link to it, or with a same-name copy, in its place; the cache file's
// folder, its parent, the payload folder, the entry's folder, and the held
// archive's own folder. A link is never read through: the apply is
// refused. A copy in the data folder may serve only with the reviewed
// bytes. Nothing outside is written.
TEST_F(LibraryPlan, ALibraryFolderSwappedAfterPlanningIsNeverReadThrough) {
  const std::map<std::string, std::string> members = {{"Data/a.esp", "alpha"}, {"Data/sub/b.esp", "beta"}};
  const auto archive = zip("mod.zip", members);
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const fs::path outside = base_ / "outside", moved = outside / "moved";
  for (const bool link : {true, false}) {
    // 0 to 3 folders above the cache file; 4: the archive's folder.
    for (int depth = 0; depth < 5; ++depth) {
      SCOPED_TRACE(fmt::format("{} {}", link ? "a link" : "a same-name copy",
                               depth < 4 ? fmt::format("{} above the cache file", depth) : "for the archive's folder"));
      // Filed and planned anew in each of the ten rounds, so a round does not reuse a plan that
      // was applied or refused before.
      const auto entry = file(archive, "mod.zip");
      TVL_ASSIGN_OR_FAIL(auto preview, plan(AdapterMode{"data", std::nullopt, std::nullopt}, entry.id));
      ASSERT_FALSE(preview.plan.entries.empty());
      fs::path folder = preview.plan.entries[0].operation.src.parent_path();
      // At depth 2 the folder climbs two parents from the one holding the cache file. The bound of
      // 3 only matters for depth 4, whose result the next line replaces with the archive's folder.
      for (int i = 0; i < depth && i < 3; ++i) folder = folder.parent_path();
      if (depth == 4) folder = (layout().root() / entry.archive_relative_path).parent_path();
      // Climbing must stay within the data folder, or the swap would move something else on disk.
      ASSERT_TRUE(folder.native().starts_with(layout().root().native())) << folder;
      test::swap_folder(folder, moved, link);
      // Taken after the swap, which itself puts the moved folder here, so any later difference
      // comes from the apply.
      const auto outside_before = test::tree_of(outside);
      const auto applied = apply(preview.plan.id);
      EXPECT_EQ(test::tree_of(outside), outside_before);
      if (link) { EXPECT_FALSE(applied.has_value()) << "read through a link out of the data folder"; }
      // With a copy both outcomes are allowed: installed with exactly the reviewed bytes, or
      // refused with nothing in place. With a link only the second is.
      if (applied) {
        EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), "alpha");
        EXPECT_EQ(test::read_file(game_ / "Data" / "sub" / "b.esp"), "beta");
        // Takes the files out again, since a later round that is refused expects no a.esp and no
        // sub folder.
        TVL_EXPECT_OK(engine().rollback_desktop_transaction(preview.plan.id));
      } else {
        EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));
        EXPECT_FALSE(fs::exists(game_ / "Data" / "sub"));
      }
      fs::remove_all(folder);
      fs::rename(moved, folder);
    }
  }
}

}  // namespace
}  // namespace tvl::install::library
