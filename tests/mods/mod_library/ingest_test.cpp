/*
 * Tests how archives enter the mod library: an ingest commits a pending row, copies the archive
 * under a temporary name into its entry directory, and ends with a ready entry that a repeat with
 * the same id returns unchanged. Staged imports go in through ingest_import, hand-built requests
 * through ingest_locked with the write lock held, and files that come with a receipt through
 * ingest_received_checked. Results are read back from both the database and the disk, since a
 * refusal has to leave the two in agreement. StaleCopy builds on an ingest stopped halfway,
 * Received on a file whose descriptor stays open.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library_world.h"
#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/ingest.h"
#include "mods/mod_library/publish.h"
#include "mods/mod_library/received.h"
#include "mods/mod_library/verify.h"
#include "base/utf8/utf8.h"
#include "files/transaction/write_lock.h"
#include "platform/safe_fs/safe_fs.h"
#include "store/db/db.h"

namespace tvl::mod_library {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

class Ingest : public test::LibraryFixture {
 protected:
  // Every file below the entry directories of "Mods".
  std::vector<std::string> library_files() {
    std::vector<std::string> out;
    // Paths are taken relative to the Mods directory. Directories are left out, so an entry with
    // an empty payload directory counts as one file, its archive.
    for (auto it = fs::recursive_directory_iterator(layout().mods()); it != fs::recursive_directory_iterator(); ++it)
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), layout().mods()).string());
    // Directory iteration has no defined order; without the sort, comparing a listing from before
    // a call with one from after it could fail by chance.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Ingest, RepeatingAnImportReturnsTheSameEntryAndWritesNothingNew) {
  auto d = staged_import("archive bytes");
  // The outer blanks of the game name are trimmed before it becomes the category directory, so "
  // The Witcher 3 " is stored under "Mods/The Witcher 3".
  TVL_ASSIGN_OR_FAIL(auto first, ingest_import(engine(), d, "  The Witcher 3 ", std::nullopt));
  EXPECT_EQ(first.game_name, "The Witcher 3");
  EXPECT_EQ(first.name, "mod.zip");
  EXPECT_EQ(first.source_id, "local");
  EXPECT_EQ(first.version, "");
  EXPECT_FALSE(first.integrity_verified);
  EXPECT_EQ(first.archive_relative_path, "Mods/The Witcher 3/mod.zip--" + d.id + "/archive/mod.zip");
  EXPECT_EQ(state_of(d.id), "ready");
  EXPECT_EQ(test::read_file(data() / first.archive_relative_path), "archive bytes");
  EXPECT_TRUE(fs::is_directory(data() / first.payload_relative_path));
  // The import's own copy stays: imports are copied, never moved.
  EXPECT_TRUE(fs::exists(d.source));

  // Moving the clock makes a rewritten time visible: created_at is part of the entry, so the
  // equality below would fail if the repeat recorded a new one.
  env_.advance(std::chrono::hours(1));
  // The repeat spells the game with a lower-case "t" and "w" and two inner blanks. It must still
  // match the stored category instead of being refused as another game.
  TVL_ASSIGN_OR_FAIL(auto second, ingest_import(engine(), d, "the  witcher 3", std::nullopt));
  EXPECT_EQ(second, first);
  EXPECT_EQ(rows_of("mod_library_entries"), 1);
  EXPECT_EQ(library_files().size(), 1u);
}

TEST_F(Ingest, RequestRules) {
  // The base request is valid, and each block below changes one thing in its own copy or in the
  // game name, so the expected error can come from that change alone.
  auto d = staged_import("x");
  IngestRequest base;
  base.id = d.id;
  base.source = d.source;
  base.filename = d.filename;
  base.sha256 = d.sha256;
  base.size = d.size;
  base.name = "n";
  base.source_id = "local";
  // ingest_locked does not go through ingest_import, so the test takes the write lock itself and
  // holds it to the end of the test.
  auto lock = transaction::write_lock();
  {
    auto r = base;
    r.id = "Mod-1";
    EXPECT_THAT(ingest_locked(engine(), r, "G", std::nullopt), IsError(Kind::Invalid, "归档标识、大小或摘要无效"));
  }
  {
    // Dropping the first character leaves a digest one character short, which gets the same
    // refusal as a bad id.
    auto sha = d.sha256.substr(1);
    auto r = base;
    r.sha256 = sha;
    EXPECT_THAT(ingest_locked(engine(), r, "G", std::nullopt), IsError(Kind::Invalid, "归档标识、大小或摘要无效"));
  }
  {
    auto r = base;
    EXPECT_THAT(ingest_locked(engine(), r, "  ", std::nullopt), IsError(Kind::Invalid, "游戏名称为空或含控制字符"));
  }
  // All three refusals come before anything is recorded, so the valid request that follows still
  // starts from an empty table.
  EXPECT_EQ(rows_of("mod_library_entries"), 0);
  // Upper-case digests are accepted and stored lower-cased; a clean name is
  // the display name.
  auto upper = utf8::ascii_lower(d.sha256);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = base;
  r.sha256 = upper;
  r.name = "  My Mod ";
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_locked(engine(), r, "G", std::nullopt));
  EXPECT_EQ(entry.sha256, d.sha256);
  EXPECT_EQ(entry.name, "My Mod");
}

TEST_F(Ingest, DisplayNameFallsBackToTheFileName) {
  // Three names that cannot be shown: one too long at 513 characters, one that is blank once
  // trimmed, and one with a control character. None is an error; the entry takes the file name
  // "mod.zip" instead.
  const std::string names[] = {std::string(513, 'n'), "   ", "a\tb"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    auto d = staged_import("x" + name);
    IngestRequest r;
    r.id = d.id;
    r.source = d.source;
    r.filename = d.filename;
    r.sha256 = d.sha256;
    r.size = d.size;
    r.name = name;
    r.source_id = "local";
    // The lock lives for one pass of the loop, so the next staged_import runs after it has been
    // released.
    auto lock = transaction::write_lock();
    TVL_ASSIGN_OR_FAIL(auto entry, ingest_locked(engine(), r, "G", std::nullopt));
    EXPECT_EQ(entry.name, "mod.zip");
  }
}

TEST_F(Ingest, ConflictingRepeatsLeaveTheLibraryAlone) {
  add_game("game_sky", "skyrim");
  auto d = staged_import("content");
  TVL_ASSERT_OK(ingest_import(engine(), d, "Skyrim", std::nullopt));
  // Snapshot for the comparison after the three refusals; it would show a file added, removed or
  // renamed by any of them.
  const auto files = library_files();
  // An explicit game id is refused once the archive is registered, even though the category
  // "Skyrim" is the one it already has.
  EXPECT_THAT(ingest_import(engine(), d, "Skyrim", std::string_view("game_sky")),
              IsError(Kind::Conflict, "请明确绑定未登记的模组归档"));
  EXPECT_THAT(ingest_import(engine(), d, "Fallout 4", std::nullopt), IsError(Kind::Conflict, "归档已归属其他游戏"));
  // Same id, source and size but another digest: the id alone must not be enough to count as a
  // repeat.
  auto other = d;
  other.sha256 = util::sha256_bytes("other");
  EXPECT_THAT(ingest_import(engine(), other, "Skyrim", std::nullopt),
              IsError(Kind::Conflict, "归档标识已有不同的来源或内容"));
  EXPECT_EQ(library_files(), files);
  EXPECT_EQ(rows_of("mod_library_entries"), 1);
}

TEST_F(Ingest, AnExistingEntryDirectoryIsNeitherUsedNorChanged) {
  // The category "G" is chosen by a first archive.
  TVL_ASSERT_OK(ingest_import(engine(), staged_import("first"), "G", std::nullopt));
  auto d = staged_import("content");
  // Builds the very directory the ingest would choose, file name, two hyphens and id, so that the
  // target is taken before the call.
  const auto taken = layout().mods() / "G" / ("mod.zip--" + d.id);
  fs::create_directories(taken);
  test::write_file(taken / "theirs", "keep");
  EXPECT_THAT(ingest_import(engine(), d, "G", std::nullopt),
              IsError(Kind::Conflict, "模组库目标已存在，未接管现有文件"));
  // The one row belongs to the first archive. The refused ingest must leave no pending row behind,
  // or a repeat could treat the foreign directory as its own.
  EXPECT_EQ(rows_of("mod_library_entries"), 1);
  EXPECT_EQ(rows_of("mod_library_categories"), 1);
  EXPECT_EQ(test::read_file(taken / "theirs"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(taken), fs::directory_iterator()), 1);
}

TEST_F(Ingest, AnImportOutsideItsStagingPlaceIsRefused) {
  auto d = staged_import("content");
  auto upper = d;
  const auto dir = d.source.parent_path().filename().string();
  std::string up = dir;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(data() / "staging" / "imports" / up);
  upper.source = data() / "staging" / "imports" / up / "mod.zip";
  // The file really exists at the altered place with the same bytes, so the refusal is about the
  // path and not about a missing or different file. The deeper case below does the same.
  fs::copy_file(d.source, upper.source);
  auto deeper = d;
  fs::create_directories(d.source.parent_path() / "x");
  deeper.source = d.source.parent_path() / "x" / "mod.zip";
  fs::copy_file(d.source, deeper.source);
  auto cased = d;
  // Here the source path is right, but the stated file name differs in case from its last
  // component "mod.zip". The match has to be exact.
  cased.filename = "MOD.zip";
  for (const auto* c : {&upper, &deeper, &cased}) {
    EXPECT_THAT(ingest_import(engine(), *c, "G", std::nullopt),
                IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  }
}

TEST_F(Ingest, AFullDiskRefusesTheCopyBeforeItStarts) {
  auto d = staged_import(std::string(4096, 'z'));
  set_free_space(0);
  EXPECT_THAT(ingest_import(engine(), d, "G", std::nullopt), IsError(Kind::Invalid, testing::HasSubstr("磁盘空间不足")));
  // The pending row is committed before the free space is checked, so it outlives the refusal. No
  // temporary copy may exist at this point.
  EXPECT_EQ(state_of(d.id), "pending");
  for (const auto& f : library_files()) EXPECT_EQ(f.find(".archive-incoming-"), std::string::npos) << f;
  set_free_space(std::uint64_t{1} << 40);
  // With 2^40 bytes free the same call picks up the pending row and completes it; a full disk does
  // not block the id for good.
  TVL_ASSERT_OK(ingest_import(engine(), d, "G", std::nullopt));
  EXPECT_EQ(state_of(d.id), "ready");
}

// Builds a valid request from a staged archive, leaving version and project page at their
// defaults, so a test sets just the fields it is about.
IngestRequest request_of(const ArchiveDescription& d) {
  IngestRequest r;
  r.id = d.id;
  r.source = d.source;
  r.filename = d.filename;
  r.sha256 = d.sha256;
  r.size = d.size;
  r.name = "Name";
  r.source_id = "local";
  return r;
}

TEST_F(Ingest, ARepeatKeepsTheStoredNameVersionAndPage) {
  auto d = staged_import("keep");
  auto lock = transaction::write_lock();
  auto first = request_of(d);
  first.version = "1";
  first.project_page = "https://example.com/a";
  TVL_ASSIGN_OR_FAIL(auto stored, ingest_locked(engine(), first, "G", std::nullopt));
  // Same id, source, digest and size, but a different name, version and page. The stored values
  // win: a repeat reads the entry and does not update it.
  auto second = request_of(d);
  second.name = "Other";
  second.version = "2";
  second.project_page = "https://example.com/b";
  TVL_ASSIGN_OR_FAIL(auto again, ingest_locked(engine(), second, "G", std::nullopt));
  EXPECT_EQ(again, stored);
  EXPECT_EQ(again.name, "Name");
  EXPECT_EQ(again.version, "1");
  auto other_source = request_of(d);
  // Unlike name, version and page, the source id is part of what identifies an archive, so a
  // change here is a conflict and not a repeat.
  other_source.source_id = "web";
  EXPECT_THAT(ingest_locked(engine(), other_source, "G", std::nullopt),
              IsError(Kind::Conflict, "归档标识已有不同的来源或内容"));
}

TEST_F(Ingest, ASourceOutsideTheDataFolderOrThroughALinkIsRefused) {
  auto d = staged_import("real");
  fs::create_symlink(d.source, data() / "staging" / "link.zip");
  // The outside file has the same bytes as the staged one, and the link leads to that one. Digest
  // and size therefore match in both cases, which leaves the location as the ground for refusal.
  test::write_file(base_ / "outside.zip", "real");
  auto lock = transaction::write_lock();
  for (const auto& source : {data() / "staging" / "link.zip", base_ / "outside.zip"}) {
    SCOPED_TRACE(source.string());
    auto r = request_of(d);
    // A fresh id keeps these requests from being judged as repeats of an earlier one.
    r.id = "x" + std::to_string(source.native().size());
    r.source = source;
    EXPECT_THAT(ingest_locked(engine(), r, "G", std::nullopt),
                IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  }
}

TEST_F(Ingest, AnEmptyArchiveAndThePayloadChecks) {
  auto d = staged_import("");
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_import(engine(), d, "G", std::nullopt));
  EXPECT_EQ(entry.size, 0u);
  TVL_ASSERT_OK(verified_locations(layout(), entry, std::nullopt));
  const auto payload = data() / entry.payload_relative_path;
  // fs::remove deletes a directory only when it is empty, so this line also relies on the ingest
  // having put nothing into the payload directory. A missing payload is accepted by the check
  // below; a regular file in its place is not.
  fs::remove(payload);
  TVL_ASSERT_OK(verified_locations(layout(), entry, std::nullopt));
  test::write_file(payload, "not a directory");
  EXPECT_THAT(verified_locations(layout(), entry, std::nullopt), IsError(Kind::Denied, testing::HasSubstr("管理器目录")));
}

// ---- interrupted ingests --------------------------------------------------------


TEST_F(Ingest, AKillAtEitherCrashPointIsCompletedByTheRepeat) {
  struct Case {
    const char* name;
    crash_points::Hook hook;
    // Whether the temporary copy must be on disk once the child has exited; it tells the two crash
    // points apart.
    bool temporary_left;
  };
  const Case cases[] = {{"after the pending commit", &test::exit_after_pending, false},
                        {"after the temporary copy", &test::exit_after_copy, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = staged_import(std::string("payload of ") + c.name);
    // The hook is set inside the child's callback, so the parent's later ingest of the same
    // archive runs without it.
    auto exit = in_killed_child(1 << 30, [&](transaction::FileEngine& child) {
      crash_points::ScopedHook hook(c.hook);
      (void)ingest_import(child, d, "G", std::nullopt);
    });
    // Exit code 42 shows that the child stopped at the hook. If the ingest had run to its end, the
    // checks below would say nothing about recovery. WEXITSTATUS has a meaning only after
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 42) << exit.status;
    ASSERT_EQ(state_of(d.id), "pending");
    const auto created = query<std::string>("SELECT created_at FROM mod_library_entries WHERE id=?1", d.id);
    const auto archive_rel =
        query<std::string>("SELECT archive_relative_path FROM mod_library_entries WHERE id=?1", d.id);
    // Two steps up from ".../mod.zip--<id>/archive/mod.zip" lead past "archive" to the entry
    // directory.
    const auto entry_dir = (data() / archive_rel).parent_path().parent_path();
    EXPECT_EQ(fs::exists(entry_dir / ".archive-incoming-mod.zip"), c.temporary_left);
    // The row already names the final path while no file is there yet; a reader must look at the
    // state and not just at the path.
    EXPECT_FALSE(fs::exists(data() / archive_rel));

    // After five minutes a repeat that replaced the pending row would carry a later created_at
    // than the one read above.
    env_.advance(std::chrono::minutes(5));
    TVL_ASSIGN_OR_FAIL(auto entry, ingest_import(engine(), d, "G", std::nullopt));
    EXPECT_EQ(entry.created_at, created);
    EXPECT_EQ(state_of(d.id), "ready");
    EXPECT_EQ(test::read_file(data() / archive_rel), std::string("payload of ") + c.name);
    // The complete copy was adopted: nothing set aside, nothing left over.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(entry_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"archive", "payload"}));
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM mod_library_entries WHERE id=?1", d.id), 1);
  }
}

// ---- stale temporary copies -------------------------------------------------------

class StaleCopy : public Ingest {
 protected:
  // An import whose ingest stopped after its pending row: the entry
  // directory exists, its temporary copy is what the case plants.
  void interrupted(const mod_library::ArchiveDescription& d) {
    auto exit = in_killed_child(1 << 30, [&](transaction::FileEngine& child) {
      crash_points::ScopedHook hook(&test::exit_after_pending);
      (void)ingest_import(child, d, "G", std::nullopt);
    });
    // A failed ASSERT returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, as otherwise they would go on with an unset or outdated entry_dir_.
    ASSERT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 42);
    const auto rel = query<std::string>("SELECT payload_relative_path FROM mod_library_entries WHERE id=?1", d.id);
    entry_dir_ = (data() / rel).parent_path();
  }
  // Names of the rejected temporary copies in the current entry directory, in no particular order.
  // Needs a prior call of interrupted.
  std::vector<std::string> set_aside() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(entry_dir_))
      if (e.path().filename().string().starts_with(".archive-incomplete_")) out.push_back(e.path().filename().string());
    return out;
  }
  // Set by interrupted and replaced on each call, so set_aside counts for the latest import alone.
  fs::path entry_dir_;
};

TEST_F(StaleCopy, ATruncatedCopyIsSetAsideAndCopiedAfresh) {
  auto d = staged_import("the complete archive");
  ASSERT_NO_FATAL_FAILURE(interrupted(d));
  // The first 8 of 20 bytes, as if the process had died in the middle of the copy. The final size
  // or digest cannot match.
  test::write_file(entry_dir_ / ".archive-incoming-mod.zip", "the comp");
  TVL_ASSERT_OK(ingest_import(engine(), d, "G", std::nullopt));
  const auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  // The name is the 20-character prefix plus a 32-character suffix, 52 in all.
  EXPECT_EQ(aside[0].size(), std::string(".archive-incomplete_").size() + 32);
  EXPECT_EQ(test::read_file(entry_dir_ / aside[0]), "the comp");
  EXPECT_EQ(state_of(d.id), "ready");
}

// A link or a directory at the temporary name is no copy either: it is set
// aside like a truncated one, instead of failing every later attempt and
// leaving the entry pending for ever.
TEST_F(StaleCopy, ALinkOrDirectoryAtTheTemporaryNameIsSetAside) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "directory");
    auto d = staged_import(link ? "linked case" : "directory case");
    ASSERT_NO_FATAL_FAILURE(interrupted(d));
    fs::create_directories(entry_dir_);
    const auto temporary = entry_dir_ / ".archive-incoming-mod.zip";
    // The link leads to the complete archive, so a check that followed it would find the right
    // size and digest and wrongly adopt it. The directory case is not empty, so it could not be
    // removed by a plain rmdir either.
    if (link) fs::create_symlink(d.source, temporary);
    else fs::create_directories(temporary / "inner");
    TVL_ASSERT_OK(ingest_import(engine(), d, "G", std::nullopt));
    EXPECT_EQ(state_of(d.id), "ready");
    EXPECT_EQ(set_aside().size(), 1u);
    // What the link pointed at is untouched.
    EXPECT_EQ(test::read_file(d.source), link ? "linked case" : "directory case");
  }
}

// ---- received files ---------------------------------------------------------------

class Received : public Ingest {
 protected:
  // A received file together with its receipt. receipt.file borrows the descriptor that fd owns,
  // so a Held must stay alive until the ingest call has returned.
  struct Held {
    ArchiveDescription archive;
    safe_fs::Fd fd;
    Receipt receipt;
  };
  Held receive(const fs::path& dir, const std::string& content) {
    Held h;
    fs::create_directories(dir);
    h.archive.id = util::random_uuid();
    h.archive.filename = "mod.zip";
    h.archive.source = dir / "mod.zip";
    test::write_file(h.archive.source, content);
    h.archive.sha256 = util::sha256_bytes(content);
    h.archive.size = static_cast<std::int64_t>(content.size());
    // Descriptor and identity are taken right after the file is written. Tests may then replace
    // the file at the path, while the receipt still describes the one first accepted.
    h.fd = TVL_MUST(safe_fs::platform::open_regular(h.archive.source));
    h.receipt.file = h.fd.get();
    h.receipt.identity = *TVL_MUST(safe_fs::platform::identity(h.archive.source));
    h.receipt.display_name = "Received Mod";
    h.receipt.project_page = "https://example.com/mod?ref=chat";
    return h;
  }
};

TEST_F(Received, AFileInIncomingIsAcceptedWithItsPageWithoutQuery) {
  auto h = receive(layout().incoming(), test::stored_zip("a.txt", "hello"));
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_received_checked(engine(), h.archive, "G", std::nullopt, h.receipt, {}));
  EXPECT_EQ(entry.name, "Received Mod");
  EXPECT_EQ(entry.project_page, "https://example.com/mod");
  EXPECT_EQ(entry.source_id, "local");
  EXPECT_EQ(state_of(h.archive.id), "ready");
}

TEST_F(Received, PlacesOutsideTheReceiptDirectoriesAreRefused) {
  // The file must lie directly in the incoming directory; one level below is already refused.
  auto nested = receive(layout().incoming() / "sub", test::stored_zip("a.txt", "x"));
  EXPECT_THAT(ingest_received_checked(engine(), nested.archive, "G", std::nullopt, nested.receipt, {}),
              IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  // The same browser archive is tried three times: with no callback for the directory, with one
  // that names another place, and with one that names the file's own directory. Only the last is
  // accepted, so the callback's answer decides.
  auto browser = receive(layout().playwright(), test::stored_zip("a.txt", "y"));
  EXPECT_THAT(ingest_received_checked(engine(), browser.archive, "G", std::nullopt, browser.receipt, {}),
              IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  const auto elsewhere = [](const transaction::FileEngine&) -> Result<std::optional<fs::path>> {
    return std::optional<fs::path>("/somewhere/else");
  };
  EXPECT_THAT(ingest_received_checked(engine(), browser.archive, "G", std::nullopt, browser.receipt, elsewhere),
              IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  const auto configured = [this](const transaction::FileEngine&) -> Result<std::optional<fs::path>> {
    return std::optional<fs::path>(layout().playwright());
  };
  TVL_ASSERT_OK(ingest_received_checked(engine(), browser.archive, "G", std::nullopt, browser.receipt, configured));
  // The single row is the browser archive's; the refused nested file left none.
  EXPECT_EQ(rows_of("mod_library_entries"), 1);
}

TEST_F(Received, ALinkedBrowserDirectoryIsNoReceiptDirectory) {
  // Puts a link to an outside directory where the browser directory was. The callback still
  // returns the same path that the test above had accepted.
  fs::remove(layout().playwright());
  fs::create_directories(base_ / "browser");
  fs::create_directory_symlink(base_ / "browser", layout().playwright());
  const auto configured = [this](const transaction::FileEngine&) -> Result<std::optional<fs::path>> {
    return std::optional<fs::path>(layout().playwright());
  };
  TVL_ASSIGN_OR_FAIL(auto dir, playwright_receipt_dir(engine(), configured));
  // A linked directory gives an empty result and not an error, which the ingest then treats like
  // having no browser directory.
  EXPECT_FALSE(dir);
  auto h = receive(base_ / "browser", test::stored_zip("a.txt", "z"));
  // The file is now named through the link. Descriptor and identity still belong to that same
  // file, so the refusal comes from the path.
  h.archive.source = layout().playwright() / "mod.zip";
  EXPECT_THAT(ingest_received_checked(engine(), h.archive, "G", std::nullopt, h.receipt, configured),
              IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
}

TEST_F(Received, AFileOverwrittenAfterItWasAcceptedIsNotStored) {
  auto h = receive(layout().incoming(), test::stored_zip("a.txt", "first"));
  // The browser writes a new file under the same name.
  fs::remove(h.archive.source);
  // "first" and "other" are both five bytes long, so size is a poor witness here. While h.fd is
  // open, the removed file's inode stays in use and the new file cannot be given the same number.
  test::write_file(h.archive.source, test::stored_zip("a.txt", "other"));
  EXPECT_THAT(ingest_received_checked(engine(), h.archive, "G", std::nullopt, h.receipt, {}),
              IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
  EXPECT_EQ(rows_of("mod_library_entries"), 0);
}

TEST_F(Received, ANonArchiveFailsTheListingAndPlacesNothing) {
  auto h = receive(layout().incoming(), "not an archive at all");
  EXPECT_FALSE(ingest_received_checked(engine(), h.archive, "G", std::nullopt, h.receipt, {}).has_value());
  // Digest, size and identity all fit, so the request gets as far as its pending row before the
  // listing fails. Nothing may have reached the final archive directory by then.
  EXPECT_EQ(state_of(h.archive.id), "pending");
  for (const auto& f : library_files()) EXPECT_EQ(f.find("/archive/"), std::string::npos) << f;
}

// ---- re-verification ----------------------------------------------------------------

TEST_F(Ingest, HashFileSeesEveryChange) {
  auto d = staged_import("0123456789");
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_import(engine(), d, "G", std::nullopt));
  const auto archive = data() / entry.archive_relative_path;
  TVL_ASSERT_OK(verified_locations(layout(), entry, std::nullopt));
  // The file is unchanged here; an expected digest passed by the caller that does not match is
  // enough to fail the check.
  EXPECT_THAT(verified_locations(layout(), entry, std::string(128, '0')),
              IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
  // Still ten bytes, with the last one changed from 9 to 0, so the size matches and the digest has
  // to catch it. The next write has eleven bytes and differs in size too.
  test::write_file(archive, "0123456780");
  EXPECT_THAT(verified_locations(layout(), entry, std::nullopt),
              IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
  test::write_file(archive, "01234567890");
  EXPECT_THAT(verified_locations(layout(), entry, std::nullopt),
              IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
}

TEST_F(Ingest, ACancelledCopyWritesNothing) {
  auto d = staged_import("bytes");
  auto src = TVL_MUST(safe_fs::platform::open_regular(d.source));
  LibraryEntry e;
  // Size and digest are the true ones for "bytes", so the cancellation is the only thing that can
  // stop the copy.
  e.size = 5;
  e.sha256 = d.sha256;
  runtime::CancellationToken token;
  // Cancelled before the call, so the token must be looked at before the first write; a check made
  // after a block would leave the five bytes in the target.
  token.cancel();
  const auto target = base_ / "copy";
  auto out = TVL_MUST(safe_fs::platform::create_new(target));
  EXPECT_THAT(hash_file(src.get(), d.source, e, std::nullopt, out.get(), &token), IsError(Kind::Cancelled, testing::_));
  EXPECT_EQ(fs::file_size(target), 0u);
}

}  // namespace
}  // namespace tvl::mod_library
