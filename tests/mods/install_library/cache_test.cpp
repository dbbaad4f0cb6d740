// The payload cache and the archive scan over real archives.

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "library_world.h"
#include "mods/install_library/cache.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/match.h"
#include "mods/install_library/scan.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"

namespace tvl::install::library {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

class LibraryCache : public test_world::LibraryWorld {
 protected:
  // The archive filed as `name` and loaded once past the clock tick of its
  // last change, so that the load leaves it held in `held`.
  Entry held_entry(const fs::path& archive, const std::string& name, mod_library::HeldArchive& held) {
    const auto filed = file(archive, name);
    const Entry plain = TVL_MUST(load_entry(engine(), "game_1", filed.id));
    EXPECT_TRUE(past_last_change(plain.archive));
    Entry entry = TVL_MUST(load_entry(engine(), "game_1", filed.id, &held));
    EXPECT_TRUE(held.file);
    return entry;
  }
  runtime::CancellationToken cancel_;
};

TEST_F(LibraryCache, ACacheThatGainedLostOrChangedAFileIsRefused) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", "alpha"}, {"Data/sub/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env()));
  TVL_ASSIGN_OR_FAIL(auto files, materialize(engine(), entry, scan, cancel_));
  EXPECT_EQ(files, (CacheFiles{{"Data/a.esp", util::sha256_bytes("alpha")}, {"Data/sub/b.esp", util::sha256_bytes("beta")}}));
  const fs::path cache = cache_directory(entry);
  // Nothing but the cache is left in the payload location.
  std::size_t items = 0;
  for (const auto& e : fs::directory_iterator(entry.payload)) items += e.path() == cache ? 0 : 1;
  EXPECT_EQ(items, 0u);
  // A second use only proves it.
  TVL_ASSIGN_OR_FAIL(auto again, materialize(engine(), entry, scan, cancel_));
  EXPECT_EQ(again, files);

  test::write_file(cache / "Data" / "extra.esp", "x");
  EXPECT_THAT(materialize(engine(), entry, scan, cancel_),
              IsError(Kind::Conflict, "模组库缓存载荷含未验证的文件、目录或链接"));
  fs::remove(cache / "Data" / "extra.esp");
  test::write_file(cache / "Data" / "a.esp", "alph");
  EXPECT_THAT(validate_cache(cache, scan, cancel_), IsError(Kind::Conflict, "模组库缓存文件大小已变化"));
  test::write_file(cache / "Data" / "a.esp", "alpha");
  fs::remove(cache / "Data" / "sub" / "b.esp");
  EXPECT_THAT(validate_cache(cache, scan, cancel_), IsError(Kind::Conflict, "模组库缓存载荷缺少已验证的文件或目录"));
  test::write_file(cache / "Data" / "sub" / "b.esp", "BETA");
  EXPECT_THAT(validate_cache(cache, scan, cancel_), IsError(Kind::Conflict, "模组库缓存载荷含未验证的文件、目录或链接"));
  test::write_file(cache / "Data" / "sub" / "b.esp", "beta");
  TVL_ASSERT_OK(validate_cache(cache, scan, cancel_));
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_THAT(validate_cache(cache, scan, cancelled), test::IsErrorKind(Kind::Cancelled));

  // A cache replaced by a link to a directory.
  fs::rename(cache, base_ / "moved");
  fs::create_directory_symlink(base_ / "moved", cache);
  EXPECT_THAT(materialize(engine(), entry, scan, cancel_), test::IsErrorKind(Kind::Denied));
}

// The files of a larger cache are hashed on several threads: each one is
// still proven, and a change to any of them is seen.
TEST_F(LibraryCache, EveryFileOfALargerCacheIsProven) {
  std::map<std::string, std::string> members;
  for (int i = 0; i < 24; ++i) members.emplace(fmt::format("Data/d{}/f{:02}.esp", i % 3, i), fmt::format("content {:02}", i));
  const auto archive = zip("many.zip", members);
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "many.zip");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env()));
  TVL_ASSIGN_OR_FAIL(auto files, materialize(engine(), entry, scan, cancel_));
  CacheFiles expected;
  for (const auto& [path, text] : members) expected.emplace(path, util::sha256_bytes(text));
  EXPECT_EQ(files, expected);

  const fs::path cache = cache_directory(entry);
  for (const int i : {0, 13, 23}) {
    SCOPED_TRACE(i);
    const auto& [path, text] = *std::next(members.begin(), i);
    std::string changed = text;
    changed.back() = 'x';
    test::write_file(cache / path, changed);
    EXPECT_THAT(validate_cache(cache, scan, cancel_), IsError(Kind::Conflict, "模组库缓存载荷含未验证的文件、目录或链接"));
    test::write_file(cache / path, text + "!");
    EXPECT_THAT(validate_cache(cache, scan, cancel_), IsError(Kind::Conflict, "模组库缓存文件大小已变化"));
    test::write_file(cache / path, text);
    TVL_ASSIGN_OR_FAIL(auto again, validate_cache(cache, scan, cancel_));
    EXPECT_EQ(again, expected);
  }
}

// A scan handed the archive its entry's load holds trusts it only while it
// is that file, unchanged: a byte changed in place, with the modification
// time put back, is still refused.
TEST_F(LibraryCache, AScanOverTheHeldArchiveStillSeesAChange) {
  const auto archive = zip("held.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "held.zip");
  TVL_ASSIGN_OR_FAIL(auto plain, load_entry(engine(), "game_1", filed.id));
  ASSERT_TRUE(past_last_change(plain.archive));
  mod_library::HeldArchive held;
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id, &held));
  ASSERT_TRUE(held.file);
  TVL_ASSIGN_OR_FAIL(auto expected, scan_archive(entry, false, false, cancel_, engine().env()));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env(), &held));
  EXPECT_EQ(scan.hashes, expected.hashes);
  EXPECT_EQ(scan.listing.entries, expected.listing.entries);

  std::string bytes = test::read_file(entry.archive);
  const auto when = fs::last_write_time(entry.archive);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  test::write_file(entry.archive, bytes);
  fs::last_write_time(entry.archive, when);
  EXPECT_THAT(scan_archive(entry, false, false, cancel_, engine().env(), &held),
              IsError(Kind::Conflict, "载荷 SHA-256 在归档验证期间已变化"));
}

// A capture pass read alongside the entry's hash (as the planning runs it)
// stands only on the archive that hash left held, unchanged: changed in
// place right after the pass read it (modification time put back), or
// replaced by a copy of the same bytes, the pass is not taken, and the
// proven scan that replaces it meets the file as it is now.
TEST_F(LibraryCache, AScanReadAlongsideTheHashStandsOnlyOnTheUnchangedHeldArchive) {
  const auto archive = zip("alongside.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto replace = [](const fs::path& p) {
    fs::copy_file(p, fs::path(p) += ".new");
    fs::rename(fs::path(p) += ".new", p);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool taken;
    std::optional<std::string> refused;  // by the proven scan
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, true, std::nullopt},
      {"changed in place", [](const fs::path& p) { change_in_place(p); }, false, "载荷 SHA-256 在归档验证期间已变化"},
      {"replaced by a copy", replace, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filed = file(archive, std::string(c.name) + ".zip");
    TVL_ASSIGN_OR_FAIL(auto plain, load_entry(engine(), "game_1", filed.id));
    TVL_ASSIGN_OR_FAIL(auto expected, scan_archive(plain, false, false, cancel_, engine().env()));
    ASSERT_TRUE(past_last_change(plain.archive));
    mod_library::HeldArchive held;
    std::optional<Result<UnprovenScan>> early;
    const EntryReading alongside = [&](const Entry& e) { early = scan_unproven(e, false, cancel_, engine().env()); };
    TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id, &held, &alongside));
    ASSERT_TRUE(held.file);
    ASSERT_TRUE(early && *early);
    c.change(entry.archive);
    const auto proven = proven_scan(**early, entry, held);
    ASSERT_EQ(proven.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(proven->hashes, expected.hashes);
      EXPECT_EQ(proven->listing.entries, expected.listing.entries);
      EXPECT_TRUE(proven->pass);
      continue;
    }
    auto again = scan_archive(entry, false, false, cancel_, engine().env(), &held);
    if (c.refused) {
      EXPECT_THAT(again, IsError(Kind::Conflict, *c.refused));
    } else {
      ASSERT_TRUE(again.has_value()) << again.error().debug();
      EXPECT_EQ(again->hashes, expected.hashes);
    }
  }
}

// The cache built from the held archive does not read the archive again
// while it is that unchanged file; changed in place right after the scan
// that the extraction relies on (its modification time put back), it is
// hashed again and refused, and no cache is left.
TEST_F(LibraryCache, AnExtractionOfTheHeldArchiveStillSeesAChangeAfterTheScan) {
  const auto archive = zip("held.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    mod_library::HeldArchive held;
    const Entry entry = held_entry(archive, change ? "changed.zip" : "held.zip", held);
    ASSERT_TRUE(held.file);
    TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env(), &held));
    ASSERT_TRUE(scan.pass);
    if (!change) {
      TVL_ASSIGN_OR_FAIL(auto files, materialize(engine(), entry, scan, cancel_, &held));
      EXPECT_EQ(files, (CacheFiles{{"Data/a.esp", util::sha256_bytes("alpha")}, {"Data/b.esp", util::sha256_bytes("beta")}}));
      continue;
    }
    change_in_place(entry.archive);
    EXPECT_THAT(materialize(engine(), entry, scan, cancel_, &held),
                IsError(Kind::Conflict, "载荷 SHA-256 在归档验证期间已变化"));
    EXPECT_FALSE(fs::exists(cache_directory(entry)));
  }
}

// The private copy handed to the cache's build is what 7-Zip decodes while
// the held archive stays unchanged (a copy of another archive shows it: its
// members differ from the scan's); changed in place right after the copy
// was made, the archive is hashed again and refused, and no cache is left.
TEST_F(LibraryCache, AnExtractionTakesTheCopyOnlyOfTheUnchangedHeldArchive) {
  const auto archive = zip("held.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto other = zip("other.zip", {{"Data/a.esp", "gamma"}, {"Data/b.esp", "beta"}});
  struct Case {
    const char* name;
    bool foreign_copy;
    bool change;
    std::optional<std::pair<Kind, std::string>> refused;
  } cases[] = {
      {"its own copy", false, false, std::nullopt},
      {"a copy of another archive", true, false,
       std::pair(Kind::UnsafeArchive, std::string("7-Zip 解压结果与预检的文件清单或 SHA-256 不符"))},
      {"changed after the copy", false, true,
       std::pair(Kind::Conflict, std::string("载荷 SHA-256 在归档验证期间已变化"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mod_library::HeldArchive held;
    const Entry entry = held_entry(archive, std::string(c.name) + ".zip", held);
    ASSERT_TRUE(held.file);
    TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env(), &held));
    TVL_ASSIGN_OR_FAIL(auto source, safe_fs::platform::open_regular(c.foreign_copy ? other : entry.archive));
    TVL_ASSIGN_OR_FAIL(auto copy, archive::archive_extract::Snapshot::create(source.get(), std::nullopt, cancel_,
                                                                            engine().env()));
    if (c.change) change_in_place(entry.archive);
    auto built = materialize(engine(), entry, scan, cancel_, &held, &copy);
    if (!c.refused) {
      ASSERT_TRUE(built.has_value()) << built.error().debug();
      EXPECT_EQ(*built, (CacheFiles{{"Data/a.esp", util::sha256_bytes("alpha")}, {"Data/b.esp", util::sha256_bytes("beta")}}));
      continue;
    }
    EXPECT_THAT(built, IsError(c.refused->first, c.refused->second));
    EXPECT_FALSE(fs::exists(cache_directory(entry)));
  }
}

// The files the extraction just wrote are taken at the digests they were
// written with only while each is the file its writer left: changed in
// place right after that write (same size, times put back), replaced, or
// recorded with a digest the scan does not hold, it is refused as before.
TEST_F(LibraryCache, AFileChangedRightAfterItsWriteIsStillRefused) {
  const auto archive = zip("written.zip", {{"Data/a.esp", "alpha"}, {"Data/b.esp", "beta"}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "written.zip");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, false, cancel_, engine().env()));
  TVL_ASSIGN_OR_FAIL(auto files, materialize(engine(), entry, scan, cancel_));
  const fs::path cache = cache_directory(entry);
  const fs::path a = cache / "Data" / "a.esp";

  enum class Change { None, InPlace, Replaced, WrongDigest };
  struct Case {
    const char* name;
    Change change;
    std::optional<std::string> refusal;
  } cases[] = {
      {"as written", Change::None, std::nullopt},
      {"changed in place, times put back", Change::InPlace, "模组库缓存载荷含未验证的文件、目录或链接"},
      {"replaced by another file", Change::Replaced, "模组库缓存载荷含未验证的文件、目录或链接"},
      {"recorded with another digest", Change::WrongDigest, "模组库缓存载荷含未验证的文件、目录或链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(a, "alpha");
    ASSERT_TRUE(past_last_change(a));
    // The files as a writer that has just finished would record them.
    WrittenFiles written;
    for (const auto& [relative, digest] : files) {
      struct stat st {};
      ASSERT_EQ(::stat((cache / relative).c_str(), &st), 0);
      written.emplace(relative, WrittenFile{digest, archive::WrittenStamp::of(st)});
    }
    if (c.change == Change::WrongDigest) written.at("Data/a.esp").sha256 = util::sha256_bytes("other");
    if (c.change == Change::InPlace) {
      const auto when = fs::last_write_time(a);
      test::write_file(a, "ALPHA");
      fs::last_write_time(a, when);
    }
    if (c.change == Change::Replaced) {
      test::write_file(cache / "new.tmp", "ALPHA");
      fs::rename(cache / "new.tmp", a);
    }
    auto r = validate_cache(cache, scan, cancel_, &written);
    if (c.refusal) {
      EXPECT_THAT(r, IsError(Kind::Conflict, *c.refusal));
    } else {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, files);
    }
  }
}

TEST_F(LibraryCache, TheScanChoosesTheReadmeAndReadsTheFomodConfiguration) {
  auto files = fomod_files();
  files["Pack/Docs/README.md"] = "deeper";
  const auto archive = zip("mod.zip", files);
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", filed.id));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, true, true, cancel_, engine().env()));
  ASSERT_TRUE(scan.readme);
  EXPECT_EQ(scan.readme->path, "Pack/README.txt");
  EXPECT_EQ(scan.readme->text, "Read me first.\nhidden");
  EXPECT_FALSE(scan.readme->truncated);
  ASSERT_TRUE(scan.fomod && *scan.fomod);
  EXPECT_EQ((*scan.fomod)->config_path, "Pack/fomod/ModuleConfig.xml");
  EXPECT_EQ((*scan.fomod)->automatic_selection.status, fomod::AutoStatus::Safe);
  EXPECT_EQ(scan.hashes.at("Pack/HD/sky.dds"), util::sha256_bytes("dds"));

  // An installer script turns the selection to the user, and the match
  // report shows it.
  files["Pack/fomod/Script.CS"] = "class X {}";
  const auto scripted = file(zip("scripted.zip", files), "scripted.zip");
  TVL_ASSIGN_OR_FAIL(auto report, match_library_install_cancellable(engine(), {"game_1", scripted.id}, cancel_));
  EXPECT_EQ(report.fomod_status, "requiresUser");
  ASSERT_TRUE(report.fomod);
  EXPECT_EQ(report.fomod->automatic_selection.warnings.back(), "FOMOD 含额外安装脚本；需要用户核对文件映射");
}

TEST_F(LibraryCache, TheMatchReportListsCandidatesAndTheFomodPreview) {
  const auto archive = zip("mod.zip", fomod_files());
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "mod.zip");
  TVL_ASSIGN_OR_FAIL(auto report, match_library_install_cancellable(engine(), {"game_1", filed.id}, cancel_));
  EXPECT_EQ(report.adapter_slug, "base");
  EXPECT_EQ(report.fomod_status, "automatic");
  EXPECT_EQ(report.archive_format, "zip");
  EXPECT_EQ(report.archive_file_count, 5u);
  EXPECT_FALSE(report.archive_entries_truncated);
  EXPECT_EQ(report.candidates, (std::vector<LibraryAdapterMatch>{{"fomod", "data", "manual", "matched"}}));
  ASSERT_TRUE(report.fomod);
  EXPECT_EQ(report.fomod->module_name, "Fixture");
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{"匹配结果与 README 都不证明作者身份或代码安全；部署必须审查完整文件计划"});
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(report));
  EXPECT_TRUE(text.starts_with(R"({"gameId":"game_1","artifactId":")")) << text;

  // A game without adapter: no candidates, both warnings.
  run("UPDATE games SET adapter_slug=NULL WHERE id='game_1'");
  TVL_ASSIGN_OR_FAIL(auto bare, match_library_install_cancellable(engine(), {"game_1", filed.id}, cancel_));
  EXPECT_FALSE(bare.adapter_slug);
  EXPECT_TRUE(bare.candidates.empty());
  EXPECT_EQ(bare.warnings.size(), 2u);
  // A slug that names no package.
  run("UPDATE games SET adapter_slug='gone' WHERE id='game_1'");
  EXPECT_THAT(match_library_install_cancellable(engine(), {"game_1", filed.id}, cancel_),
              IsError(Kind::NotFound, "适配包: gone"));
}

TEST_F(LibraryCache, ScanBoundsOfTheReadmeTheConfigurationAndTheListing) {
  std::map<std::string, std::string> files = {{"README.md", std::string(32'767, 'r') + "\xE6\xB1\x89" + std::string(7'000, 'r')},
                                              {"fomod/ModuleConfig.xml", "<config>" + std::string(262'145, ' ') + "</config>"}};
  for (int i = 0; i < 250; ++i) files[fmt::format("f/{:03}.esp", i)] = "x";
  const auto archive = zip("big.zip", files);
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto filed = file(archive, "big.zip");
  TVL_ASSIGN_OR_FAIL(auto report, match_library_install_cancellable(engine(), {"game_1", filed.id}, cancel_));
  ASSERT_TRUE(report.readme);
  EXPECT_TRUE(report.readme->truncated);
  // Cut back to the last whole character.
  EXPECT_EQ(report.readme->text, std::string(32'767, 'r'));
  EXPECT_EQ(report.fomod_status, "unavailable");
  EXPECT_EQ(report.warnings.back(), "无法安全预览 FOMOD：无效输入: FOMOD ModuleConfig.xml 超过 256 KiB");
  EXPECT_EQ(report.archive_file_count, 252u);
  EXPECT_EQ(report.archive_entries.size(), 200u);
  EXPECT_TRUE(report.archive_entries_truncated);
  // The manual FOMOD candidate of an unreadable configuration needs the user.
  EXPECT_EQ(report.candidates.back(), (LibraryAdapterMatch{"fomod", "data", "manual", "requiresUser"}));

  const auto info = file(zip("info.zip", {{"fomod/info.xml", "<fomod/>"}, {"a.esp", "a"}}), "info.zip");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", info.id));
  TVL_ASSIGN_OR_FAIL(auto scan, scan_archive(entry, false, true, cancel_, engine().env()));
  ASSERT_TRUE(scan.fomod && !*scan.fomod);
  EXPECT_THAT(scan.fomod->error(), IsError(Kind::NotFound, "归档没有 FOMOD/ModuleConfig.xml"));
}

TEST_F(LibraryCache, ASingleFileEntryIsNotScanned) {
  const fs::path pak = base_ / "x.PAK";
  test::write_file(pak, "PK\x03\x04 but short");
  const auto zipped = file(pak, "x.PAK");
  TVL_ASSIGN_OR_FAIL(auto entry, load_entry(engine(), "game_1", zipped.id));
  TVL_ASSIGN_OR_FAIL(auto is_archive, archive_intent(entry));
  EXPECT_TRUE(is_archive);
  const fs::path plain = base_ / "y.pak";
  test::write_file(plain, "plain pak");
  const auto single = file(plain, "y.pak");
  TVL_ASSIGN_OR_FAIL(auto report, match_library_install_cancellable(engine(), {"game_1", single.id}, cancel_));
  EXPECT_FALSE(report.archive_format);
  EXPECT_TRUE(report.archive_entries.empty());
  EXPECT_EQ(report.archive_file_count, 0u);
  EXPECT_FALSE(report.fomod_status);
  // The manual FOMOD type always offers reviewed mappings.
  EXPECT_EQ(report.candidates, (std::vector<LibraryAdapterMatch>{{"pak", "game", "single_file", "matched"},
                                                                 {"fomod", "data", "manual", "requiresUser"}}));
}

}  // namespace
}  // namespace tvl::install::library
