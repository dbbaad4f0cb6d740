#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/paths/paths.h"
#include "engine_fixture.h"
#include "mods/imports/import_points.h"
#include "mods/imports/imports.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "real_tar.h"
#include "result_matchers.h"
#include "rows.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::imports {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;
using test::IsErrorKind;

class Imports : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    picks = base_ / "picks";
    fs::create_directories(picks);
  }

  // A real zip archive made by 7-Zip from one file of `content`.
  fs::path real_zip(const std::string& name, std::string_view content) {
    const auto seven = test::find_real_7zz();
    if (!seven) return {};
    const auto work = base_ / ("work-" + name);
    fs::create_directories(work);
    test::write_file(work / "readme.txt", content);
    const auto out = picks / name;
    const auto command = fmt::format("cd '{}' && '{}' a -tzip -bso0 -bsp0 '{}' readme.txt", work.string(),
                                     seven->string(), out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  // A real tar of one file of `size` bytes that do not compress, made by
  // tar with `flags` ("-czf" for gzip, "-cjf" for bzip2).
  fs::path real_tar(const std::string& name, const char* flags, std::size_t size = 200000) {
    return testing::real_tar(base_, picks, name, flags, size);
  }
  // A copy of `whole` cut to its first half, named `name`.
  fs::path cut(const std::string& name, const fs::path& whole) {
    const std::string bytes = test::read_file(whole);
    return plain(name, bytes.substr(0, bytes.size() / 2));
  }
  fs::path plain(const std::string& name, std::string_view content) {
    const auto path = picks / name;
    test::write_file(path, content);
    return path;
  }
  // Every file (not folder) below "staging".
  std::vector<fs::path> files_below_staging() const {
    std::vector<fs::path> out;
    if (!fs::exists(layout().staging())) return out;
    for (const auto& e : fs::recursive_directory_iterator(layout().staging()))
      if (!e.is_directory()) out.push_back(e.path());
    return out;
  }
  std::vector<fs::path> scratch_entries() const {
    std::vector<fs::path> out;
    const auto dir = layout().staging() / "import-scratch";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  fs::path picks;
};

TEST_F(Imports, APlannedImportIsAppliedAndFiledIntoTheLibrary) {
  const auto source = real_zip("Cool Mod.ZIP", "hello from a real archive");
  if (source.empty()) GTEST_SKIP() << "no 7zz";
  const auto bytes = test::read_file(source);
  // The caller's path, as given, even though it is not canonical.
  const auto given = picks / "." / "Cool Mod.ZIP";
  TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), given));

  EXPECT_EQ(preview.filename, "Cool Mod.ZIP");
  EXPECT_EQ(preview.source_path, given);
  EXPECT_EQ(preview.size, bytes.size());
  EXPECT_EQ(preview.sha256, util::sha256_bytes(bytes));
  ASSERT_EQ(preview.warnings.size(), 2u);
  EXPECT_TRUE(preview.plan.requires_review);
  ASSERT_EQ(preview.plan.entries.size(), 1u);
  const auto& entry = preview.plan.entries.front();
  EXPECT_EQ(entry.impact, "add");
  EXPECT_EQ(entry.operation.dst, preview.artifact_path);
  const auto id = preview.artifact_path.parent_path().filename().string();
  EXPECT_EQ(preview.artifact_path, layout().staging() / "imports" / id / "Cool Mod.ZIP");
  const auto scratch = layout().staging() / "import-scratch" / id / "Cool Mod.ZIP";
  EXPECT_EQ(entry.operation.src, scratch);
  EXPECT_EQ(test::read_file(scratch), bytes);
  EXPECT_EQ(status_of(preview.plan.id), "planned");
  EXPECT_EQ(query<std::string>("SELECT artifact_id FROM desktop_archive_imports WHERE transaction_id=?1",
                               preview.plan.id),
            id);

  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(preview));
  EXPECT_TRUE(text.starts_with(R"({"filename":"Cool Mod.ZIP","sourcePath":")")) << text;

  // Not yet applied: not filed.
  EXPECT_THAT(register_imported_mod(engine(), "game_1", preview.plan.id),
              IsError(Kind::Denied, "仅能归类由桌面文件选择器导入且已提交的归档"));
  TVL_ASSERT_OK(apply(preview.plan.id));
  EXPECT_THAT(register_imported_mod(engine(), "game_9", preview.plan.id), IsError(Kind::NotFound, "游戏: game_9"));
  TVL_ASSIGN_OR_FAIL(auto filed, register_imported_mod(engine(), "game_1", preview.plan.id));
  EXPECT_EQ(filed.id, id);
  EXPECT_EQ(filed.source_id, "local");
  EXPECT_EQ(filed.game_id, "game_1");
  EXPECT_EQ(test::read_file(layout().root() / filed.archive_relative_path), bytes);
  // The library keeps its own copy; the import's staging files are gone.
  EXPECT_FALSE(fs::exists(scratch.parent_path()));
  EXPECT_FALSE(fs::exists(preview.artifact_path.parent_path()));
  EXPECT_EQ(test::read_file(source), bytes);  // the picked file is untouched

  TVL_ASSIGN_OR_FAIL(auto again, register_imported_mod(engine(), "game_1", preview.plan.id));
  EXPECT_EQ(again, filed);
}

// A staging folder the import proved swapped before the step that acts on
// it: the scratch folder (or the one above it) before the apply copies from
// it, the staged copy's folder (or the one above it) before the filing reads
// and removes it; moved out of the data folder with a link or a same-name
// copy put in its place. A link is never read or removed through; a copy in
// the data folder may serve only with the picked bytes. Nothing outside is
// changed.
TEST_F(Imports, AStagingFolderSwappedBetweenItsProofAndItsUseIsNeverActedThrough) {
  const auto source = real_zip("mod.zip", "swapped staging");
  if (source.empty()) GTEST_SKIP() << "no 7zz";
  const auto bytes = test::read_file(source);
  const fs::path outside = base_ / "outside", moved = outside / "moved";
  for (const bool at_filing : {false, true}) {
    for (const bool above : {false, true}) {
      for (const bool link : {true, false}) {
        SCOPED_TRACE(fmt::format("{} for the {}{}", link ? "a link" : "a same-name copy",
                                 at_filing ? "staged copy's folder" : "scratch folder", above ? "'s parent" : ""));
        TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), source));
        if (at_filing) TVL_ASSERT_OK(apply(preview.plan.id));
        const fs::path file = at_filing ? preview.artifact_path : preview.plan.entries.front().operation.src;
        const fs::path folder = above ? file.parent_path().parent_path() : file.parent_path();
        test::swap_folder(folder, moved, link);
        const auto outside_before = test::tree_of(outside);
        bool acted = false;
        if (at_filing) {
          const auto filed = register_imported_mod(engine(), "game_1", preview.plan.id);
          acted = filed.has_value();
          if (filed) { EXPECT_EQ(test::read_file(layout().root() / filed->archive_relative_path), bytes); }
        } else {
          const auto applied = apply(preview.plan.id);
          acted = applied.has_value();
          if (applied) { EXPECT_EQ(test::read_file(preview.artifact_path), bytes); }
        }
        EXPECT_EQ(test::tree_of(outside), outside_before);
        if (link) { EXPECT_FALSE(acted) << "acted through a link out of the data folder"; }
        fs::remove_all(folder);
        fs::rename(moved, folder);
      }
    }
  }
}

TEST_F(Imports, NamesAreCheckedFirst) {
  const struct {
    std::string name;
    Kind kind;
    std::string text;
  } cases[] = {
      {"mod.zip.txt", Kind::Unsupported, "Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported"},
      {".hidden.zip", Kind::Invalid, "Import requires a single portable filename"},
      {"a\\b.zip", Kind::Invalid, "Import requires a single portable filename"},
      {std::string(177, 'a') + ".zip", Kind::Invalid, "Import requires a single portable filename"},
      {"bad\xff.zip", Kind::Invalid, "Import filename must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Relative and missing, too: the name is checked before the path.
    EXPECT_THAT(plan_import_archive(engine(), fs::path("nowhere") / c.name), IsError(c.kind, c.text));
  }
  EXPECT_THAT(plan_import_archive(engine(), picks / "x" / ""), IsError(Kind::Invalid, "Import filename must be valid UTF-8"));
  // The adapter packages' path rule refuses a reserved device name.
  EXPECT_THAT(plan_import_archive(engine(), picks / "CON.zip"), IsError(Kind::PathEscape, "路径含不安全组件: CON.zip"));
  for (const auto* name : {"a.jar", "a.mrpack", "a.7z", "a.RAR", "a.tar.gz", "a.TGZ"}) {
    SCOPED_TRACE(name);
    plain(name, "content");
    TVL_EXPECT_OK(plan_import_archive(engine(), picks / name));
  }
  EXPECT_TRUE(scratch_entries().size() > 0);
}

TEST_F(Imports, PathsAreCheckedBeforeAnythingIsCopied) {
  plain("real.zip", "bytes");
  fs::create_directories(base_ / "linked-target");
  test::write_file(base_ / "linked-target" / "in.zip", "bytes");
  fs::create_directory_symlink(base_ / "linked-target", picks / "linked");
  fs::create_symlink(picks / "real.zip", picks / "link.zip");
  plain("twice.zip", "bytes");
  fs::create_hard_link(picks / "twice.zip", picks / "twice-again.zip");
  fs::create_directories(picks / "folder.zip");
  plain("file", "x");
  test::write_file(layout().downloads() / "inside.zip", "bytes");
  ASSERT_EQ(::mkfifo((picks / "pipe.zip").c_str(), 0600), 0);

  const struct {
    const char* name;
    fs::path path;
    Kind kind;
    std::string text;
    const char* key;
  } cases[] = {
      {"relative", "picks/real.zip", Kind::Denied, "Import requires an absolute, non-traversing selected path",
       "import.not_absolute"},
      {"dot-dot", picks / ".." / "picks" / "real.zip", Kind::Denied,
       "Import requires an absolute, non-traversing selected path", "import.not_absolute"},
      {"linked directory", picks / "linked" / "in.zip", Kind::Denied, "Import paths cannot contain symbolic links",
       "import.link_in_path"},
      {"link", picks / "link.zip", Kind::Denied, "Import paths cannot contain symbolic links", "import.link_in_path"},
      {"file as ancestor", picks / "file" / "x.zip", Kind::Denied, "Import path ancestors must be ordinary directories",
       "import.ancestor_not_folder"},
      {"hard link", picks / "twice.zip", Kind::Denied, "Hard-linked archives are not accepted for import",
       "import.hard_linked"},
      {"directory", picks / "folder.zip", Kind::Denied,
       "Import source must be an ordinary archive file, never a directory or special file", "import.folder"},
      {"fifo", picks / "pipe.zip", Kind::Denied,
       "Import source must be an ordinary archive file, never a directory or special file", "import.not_regular"},
      {"inside the data folder", layout().downloads() / "inside.zip", Kind::Denied,
       "Manager database, secrets and internal files cannot be imported", "import.internal_file"},
  };
  // The display stays the log's and the agent's; the window reads each
  // refusal under its own key, in its language.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = plan_import_archive(engine(), c.path);
    EXPECT_THAT(refused, IsError(c.kind, c.text));
    if (!refused) { EXPECT_EQ(refused.error().presentation().key, c.key); }
  }
  // Nothing there: told by its name, keyed, not as the system's error.
  const auto gone = plan_import_archive(engine(), picks / "missing.zip");
  ASSERT_THAT(gone, IsErrorKind(Kind::NotFound));
  EXPECT_EQ(gone.error().presentation().key, "import.missing");
  EXPECT_EQ(gone.error().presentation().args, (std::map<std::string, std::string>{{"path", (picks / "missing.zip").string()}}));
  EXPECT_TRUE(scratch_entries().empty());
  EXPECT_EQ(count("file_transactions"), 0);
}

TEST_F(Imports, AnArchiveOverFourGibibytesIsRefusedBeforeAnyCopy) {
  const auto path = picks / "huge.zip";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportBytes + 1)), 0);  // sparse
    ::close(fd);
  }
  EXPECT_THAT(plan_import_archive(engine(), path), IsError(Kind::Invalid, "Import archive exceeds the 4 GiB limit"));
  EXPECT_TRUE(scratch_entries().empty());
  EXPECT_EQ(count("file_transactions"), 0);
}

TEST_F(Imports, ASourceThatGrowsWhileCopiedLeavesNoScratchAndIsNotPlanned) {
  const std::string content(200 * 1024, 'm');
  const auto path = plain("growing.zip", content);
  int chunks = 0;
  import_points::ScopedHook hook([&](std::string_view point) {
    if (point != import_points::kAfterCopyChunk || ++chunks != 1) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  });
  EXPECT_THAT(plan_import_archive(engine(), path),
              IsError(Kind::Conflict, "Import source changed while reading; retained scratch is not approved"));
  // A copy that fails before its plan is stored takes its scratch with it.
  EXPECT_EQ(scratch_entries(), std::vector<fs::path>{});
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(count("desktop_archive_imports"), 0);
}

TEST_F(Imports, APlanStoredByAFailedImportIsMarkedFailed) {
  const auto path = plain("edited.zip", "original bytes");
  {
    // The scratch file edited after it was verified: the stored plan no
    // longer describes the staged copy.
    import_points::ScopedHook hook([&](std::string_view point) {
      if (point != import_points::kBeforePlan) return;
      for (const auto& p : scratch_entries())
        if (fs::is_regular_file(p)) test::write_file(p, "edited bytes!!");
    });
    EXPECT_THAT(plan_import_archive(engine(), path),
                IsError(Kind::Conflict, "Import scratch or destination changed before planning"));
  }
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions"), "failed");
  EXPECT_EQ(scratch_entries(), std::vector<fs::path>{}) << "a plan that can never apply keeps no scratch";

  // The import's row cannot be stored.
  run("DELETE FROM file_transactions");
  run("CREATE TRIGGER refuse BEFORE INSERT ON desktop_archive_imports BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(plan_import_archive(engine(), path), IsErrorKind(Kind::Db));
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions"), "failed");
  EXPECT_THAT(register_imported_mod(engine(), "game_1", query<std::string>("SELECT id FROM file_transactions")),
              IsError(Kind::Denied, "仅能归类由桌面文件选择器导入且已提交的归档"));
}


// The application's quit, seen between chunks of the copy (its first chunk,
// and its last, where only the check after the loop can see it): the
// import ends as cancelled, nothing is planned and nothing stays staged.
TEST_F(Imports, AQuitDuringTheCopyEndsItAndLeavesNothingStaged) {
  const auto path = plain("large.zip", std::string(8 * 64 * 1024, 'q'));
  for (const int at : {1, 8}) {
    SCOPED_TRACE(fmt::format("quit after chunk {}", at));
    runtime::CancellationToken quit;
    int chunks = 0;
    import_points::ScopedHook hook([&](std::string_view point) {
      if (point == import_points::kAfterCopyChunk && ++chunks == at) quit.cancel();
    });
    EXPECT_THAT(plan_import_archive(engine(), path, quit), IsErrorKind(Kind::Cancelled));
    EXPECT_EQ(chunks, at) << "the copy went on after the quit";
    EXPECT_EQ(scratch_entries(), std::vector<fs::path>{});
    EXPECT_EQ(count("file_transactions"), 0);
  }
}

// The scratch copy and the plan's copy of it must both fit what the staging
// volume may use beyond its reserve; short of that the import is refused
// before a byte is written, under its own key with the file's name and the
// numbers, and nothing is staged. What fits is imported.
TEST_F(Imports, AnImportThatWouldEatIntoTheReserveIsRefusedBeforeWriting) {
  const std::string bytes(100 * 1024, 'r');
  const auto path = plain("room.zip", bytes);
  const std::uint64_t needed = 2 * bytes.size() + 4096;
  const struct {
    const char* name;
    std::uint64_t free;
    bool fits;
    std::uint64_t available;  // what the refusal says can be used
  } cases[] = {
      {"a full volume", 0, false, 0},
      {"less than the reserve", std::uint64_t{60} << 20, false, 0},
      {"room for the scratch copy alone", (std::uint64_t{64} << 20) + needed - 5000, false, needed - 5000},
      {"room for both copies", (std::uint64_t{64} << 20) + needed, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_free_space(c.free);
    auto planned = plan_import_archive(engine(), path);
    if (c.fits) {
      TVL_EXPECT_OK(planned);
      continue;
    }
    ASSERT_THAT(planned, IsError(Kind::Invalid, fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, c.available)));
    EXPECT_EQ(planned.error().presentation().key, "import.no_space");
    EXPECT_EQ(planned.error().presentation().args,
              (std::map<std::string, std::string>{
                  {"available", std::to_string(c.available)}, {"name", "room.zip"}, {"needed", std::to_string(needed)}}));
    EXPECT_EQ(scratch_entries(), std::vector<fs::path>{});
    EXPECT_EQ(count("file_transactions"), 0);
  }
}

// A folder picked for import is told as a folder, whatever its name says;
// the refusal it got before stays its display text.
TEST_F(Imports, AFolderIsToldThatAnArchiveFileIsNeeded) {
  fs::create_directories(picks / "Mods");
  fs::create_directories(picks / "folder.zip");
  const struct {
    fs::path path;
    Kind kind;
    std::string text;
  } cases[] = {
      {picks / "Mods", Kind::Unsupported, "Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported"},
      {picks / "Mods" / "", Kind::Invalid, "Import filename must be valid UTF-8"},
      {picks / "folder.zip", Kind::Denied,
       "Import source must be an ordinary archive file, never a directory or special file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto refused = plan_import_archive(engine(), c.path);
    ASSERT_THAT(refused, IsError(c.kind, c.text));
    EXPECT_EQ(refused.error().presentation().key, "import.folder");
    EXPECT_EQ(refused.error().presentation().args,
              (std::map<std::string, std::string>{{"path", c.path.string()}}));
  }
  EXPECT_EQ(count("file_transactions"), 0);
}

// A file that is no archive the app can read is still copied, hashed and
// planned as before, and its preview carries the refusal an install would
// give it: a text named as a zip, random bytes named as a 7z and a text
// named as a tgz are no archives, a zip cut short is damaged (read from its
// heads alone), and so are a tar.gz and a bzip2 tar cut to half (read whole,
// in the read that hashes them). Real archives of every reader carry none.
// Discarding the review leaves nothing of either kind.
TEST_F(Imports, APreviewSaysWhenTheFileIsNoArchiveTheAppCanRead) {
  const auto zip = real_zip("whole.zip", std::string(20000, 'z'));
  if (zip.empty()) GTEST_SKIP() << "no 7zz";
  const auto seven = test::find_real_7zz();
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  ASSERT_EQ(std::system(fmt::format("cd {} && {} a -t7z -bso0 -bsp0 {} readme.txt", q(base_ / "work-whole.zip"),
                                    q(*seven), q(picks / "whole.7z"))
                            .c_str()),
            0);
  ASSERT_EQ(std::system(fmt::format("tar -czf {} -C {} readme.txt", q(picks / "whole.tgz"), q(base_ / "work-whole.zip"))
                            .c_str()),
            0);
  cut("cut.zip", zip);
  cut("cut.tar.gz", real_tar("big.tar.gz", "-czf"));
  cut("cut-bzip2.tgz", real_tar("big-bzip2.tgz", "-cjf"));
  plain("text.zip", "this is not an archive");
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  plain("noise.7z", noise);
  plain("text.tgz", std::string(2000, 't'));
  plain("signed.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + "rest");
  const struct {
    const char* name;
    std::string problem;  // the key, or empty for none
  } cases[] = {
      {"whole.zip", ""},
      {"whole.7z", ""},
      {"whole.tgz", ""},
      {"big.tar.gz", ""},
      {"big-bzip2.tgz", ""},
      {"signed.rar", ""},
      {"text.zip", "archive.not_archive"},
      {"noise.7z", "archive.not_archive"},
      {"text.tgz", "archive.not_archive"},
      {"cut.zip", "archive.damaged"},
      {"cut.tar.gz", "archive.damaged"},
      {"cut-bzip2.tgz", "archive.damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), picks / c.name));
    EXPECT_EQ(status_of(preview.plan.id), "planned");
    EXPECT_EQ(preview.sha256, util::sha256_bytes(test::read_file(picks / c.name)));
    EXPECT_EQ(preview.archive_problem ? preview.archive_problem->key : "", c.problem);
    TVL_ASSIGN_OR_FAIL(auto text, json::to_text(preview));
    EXPECT_EQ(text.find(R"("archiveProblem":{"key":")" + c.problem) != std::string::npos, !c.problem.empty()) << text;
    TVL_ASSERT_OK(discard_import(engine(), preview.plan.id));
    EXPECT_EQ(files_below_staging(), std::vector<fs::path>{});
  }
}

// At start-up the scratch of imports whose plans can never apply is removed
// (failed, rolled back, or never stored: a copy that a crash or an older
// version left behind), and so is a destination folder such a plan left in
// "imports"; a waiting or committed plan keeps both, and what the import
// did not make is not touched.
TEST_F(Imports, StartUpRemovesTheScratchNoPlanCanApply) {
  const auto path = plain("sweep.zip", "sweep me");
  std::map<std::string, std::pair<fs::path, fs::path>> made;
  for (const char* status : {"planned", "approved", "committed", "failed", "rolled_back"}) {
    TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), path));
    run("UPDATE file_transactions SET status=?2 WHERE id=?1", preview.plan.id, std::string(status));
    fs::create_directories(preview.artifact_path.parent_path());
    made[status] = {preview.plan.entries.front().operation.src.parent_path(), preview.artifact_path.parent_path()};
  }
  const auto root = layout().staging() / "import-scratch";
  const auto none = "0f0e0d0c-0b0a-4908-8706-050403020100";
  made["none"] = {root / none, layout().staging() / "imports" / none};
  test::write_file(root / none / "left.zip", "left by a crash");
  test::write_file(layout().staging() / "imports" / none / "left.zip", "left by a crash");
  test::write_file(root / "notes" / "kept.txt", "not an import's");
  TVL_ASSERT_OK(sweep_scratch(engine()));
  for (const auto& [status, dirs] : made) {
    SCOPED_TRACE(status);
    const bool kept = status == "planned" || status == "approved" || status == "committed";
    EXPECT_EQ(fs::exists(dirs.first), kept);
    EXPECT_EQ(fs::exists(dirs.second), kept);
  }
  EXPECT_TRUE(fs::exists(root / "notes" / "kept.txt"));
}

// The review's Discard retires the plan as failed, as a cancelled plan is,
// and removes its copy at once: nothing is left below staging, and the
// start-up sweep finds nothing. A second Discard is harmless, and a
// refused file's review is discarded the same way; a plan that was
// applied is History's to roll back, and one no import made is not found.
TEST_F(Imports, ADiscardedReviewLeavesNothingBehind) {
  const auto tgz = real_tar("kept.tar.gz", "-czf", 5000);
  TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), tgz));
  ASSERT_FALSE(scratch_entries().empty());
  for (int twice = 0; twice < 2; ++twice) {
    SCOPED_TRACE(twice);
    TVL_ASSERT_OK(discard_import(engine(), preview.plan.id));
    EXPECT_EQ(status_of(preview.plan.id), "failed");
    EXPECT_EQ(query<std::string>("SELECT error FROM file_transactions WHERE id=?1", preview.plan.id),
              "用户放弃未执行的导入计划");
    EXPECT_EQ(files_below_staging(), std::vector<fs::path>{});
  }
  TVL_ASSERT_OK(sweep_scratch(engine()));
  EXPECT_EQ(files_below_staging(), std::vector<fs::path>{});
  EXPECT_THAT(register_imported_mod(engine(), "game_1", preview.plan.id),
              IsError(Kind::Denied, "仅能归类由桌面文件选择器导入且已提交的归档"));

  TVL_ASSIGN_OR_FAIL(auto refused, plan_import_archive(engine(), plain("refused.zip", "no archive")));
  ASSERT_TRUE(refused.archive_problem);
  TVL_ASSERT_OK(discard_import(engine(), refused.plan.id));
  EXPECT_EQ(status_of(refused.plan.id), "failed");
  EXPECT_EQ(files_below_staging(), std::vector<fs::path>{});

  TVL_ASSIGN_OR_FAIL(auto applied, plan_import_archive(engine(), tgz));
  TVL_ASSERT_OK(apply(applied.plan.id));
  const auto ran = discard_import(engine(), applied.plan.id);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().presentation().key, "import.discard_ran");
  EXPECT_EQ(status_of(applied.plan.id), "committed");
  EXPECT_TRUE(fs::exists(applied.artifact_path));
  const auto missing = discard_import(engine(), "txn_00000000000000000000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().presentation().key, "import.discard_missing");
}

// A refusal of the system while staging (here a read-only scratch volume)
// is told with the path it concerns and the system's reason in words,
// keyed, never as a bare "(os error N)"; nothing is planned.
TEST_F(Imports, ASystemRefusalIsToldWithThePathAndTheReason) {
  const auto path = plain("ro.zip", "bytes");
  const auto root = layout().staging() / "import-scratch";
  fs::create_directories(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  const auto refused = plan_import_archive(engine(), path);
  ASSERT_FALSE(refused);
  const auto shown = refused.error().presentation();
  EXPECT_EQ(shown.key, "import.io_failed") << refused.error().debug();
  EXPECT_EQ(shown.args.at("reason"), std::generic_category().message(EROFS));
  EXPECT_TRUE(shown.args.at("path").starts_with(root.string())) << shown.args.at("path");
  EXPECT_EQ(refused.error().display().find("os error"), std::string::npos) << refused.error().display();
  EXPECT_EQ(count("file_transactions"), 0);
}

}  // namespace
}  // namespace tvl::imports
