#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/paths/paths.h"
#include "engine_fixture.h"
#include "mods/imports/import_points.h"
#include "mods/imports/imports.h"
#include "platform/util/util.h"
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
  fs::path plain(const std::string& name, std::string_view content) {
    const auto path = picks / name;
    test::write_file(path, content);
    return path;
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
  } cases[] = {
      {"relative", "picks/real.zip", Kind::Denied, "Import requires an absolute, non-traversing selected path"},
      {"dot-dot", picks / ".." / "picks" / "real.zip", Kind::Denied,
       "Import requires an absolute, non-traversing selected path"},
      {"linked directory", picks / "linked" / "in.zip", Kind::Denied, "Import paths cannot contain symbolic links"},
      {"link", picks / "link.zip", Kind::Denied, "Import paths cannot contain symbolic links"},
      {"file as ancestor", picks / "file" / "x.zip", Kind::Denied, "Import path ancestors must be ordinary directories"},
      {"hard link", picks / "twice.zip", Kind::Denied, "Hard-linked archives are not accepted for import"},
      {"directory", picks / "folder.zip", Kind::Denied,
       "Import source must be an ordinary archive file, never a directory or special file"},
      {"fifo", picks / "pipe.zip", Kind::Denied,
       "Import source must be an ordinary archive file, never a directory or special file"},
      {"inside the data folder", layout().downloads() / "inside.zip", Kind::Denied,
       "Manager database, secrets and internal files cannot be imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_import_archive(engine(), c.path), IsError(c.kind, c.text));
  }
  EXPECT_THAT(plan_import_archive(engine(), picks / "missing.zip"), IsErrorKind(Kind::Io));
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

TEST_F(Imports, ASourceThatGrowsWhileCopiedKeepsItsScratchAndIsNotPlanned) {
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
  const auto left = scratch_entries();
  ASSERT_EQ(left.size(), 2u);  // the artifact's directory and its file
  EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                          [](const fs::path& p) { return p.filename() == "growing.zip" && fs::is_regular_file(p); }));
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

  // The import's row cannot be stored.
  run("DELETE FROM file_transactions");
  run("CREATE TRIGGER refuse BEFORE INSERT ON desktop_archive_imports BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(plan_import_archive(engine(), path), IsErrorKind(Kind::Db));
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions"), "failed");
  EXPECT_THAT(register_imported_mod(engine(), "game_1", query<std::string>("SELECT id FROM file_transactions")),
              IsError(Kind::Denied, "仅能归类由桌面文件选择器导入且已提交的归档"));
}

}  // namespace
}  // namespace tvl::imports
