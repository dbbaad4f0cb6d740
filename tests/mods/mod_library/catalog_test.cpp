/*
 * Files finished downloads into the mod library and checks that the bytes on disk, the library
 * rows and the catalog records agree afterwards. downloaded() writes a file and its catalog
 * record, ingest_catalog() files one record, and file_interrupted_downloads() does so at start-up
 * for records that are still due. Crashes are made in child processes that end at a hook, after
 * which the parent looks at the database and folders they left. Other tests replace or change the
 * file between the record and the filing.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "library_world.h"
#include "mods/artifacts/catalog.h"
#include "mods/mod_library/catalog_ingest.h"
#include "mods/mod_library/install_archives.h"
#include "mods/mod_library/listing.h"
#include "mods/mod_library/verify.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::mod_library {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

class CatalogIngest : public test::LibraryFixture {
 protected:
  // A finished download in "downloads", recorded in the catalog.
  artifacts::ArtifactRecord downloaded(const std::string& content, const std::string& source_id = "modrinth",
                                       std::optional<NativeDownloadIntent> intent = std::nullopt,
                                       const fs::path& dir = {}) {
    download::DownloadArtifact a;
    a.id = util::random_uuid();
    a.filename = "mod.zip";
    // The random id in the name keeps downloads apart, since they all share the filename mod.zip.
    a.path = (dir.empty() ? layout().downloads() : dir) / (a.id + "-mod.zip");
    test::write_file(a.path, content);
    // Size and digest describe the bytes as first written, so a test that alters the file
    // afterwards gets a record that no longer fits it.
    a.size = content.size();
    a.sha256 = util::sha256_bytes(content);
    a.integrity_verified = true;
    artifacts::CatalogMetadata m;
    m.source_id = source_id;
    // A web download has no project or version, so these stay unset for it.
    if (source_id != "web") {
      m.project_id = "proj";
      m.version_id = "ver";
    }
    m.name = "Cool Mod";
    m.version = "1.0";
    m.project_page = "https://example.com/cool";
    // The intent is what makes a record due for the start-up filing; without one it is left where
    // it is.
    m.native_library_intent = std::move(intent);
    auto recorded = artifacts::record_with_metadata(engine(), a, m);
    EXPECT_TRUE(recorded.has_value()) << recorded.error().debug();
    // Read back from the catalog, so that tests file the stored record and not the values put
    // together here.
    auto r = artifacts::for_id(engine(), a.id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
};

TEST_F(CatalogIngest, AFreshDownloadIsMovedAndItsCatalogEntryRelocated) {
  auto record = downloaded("download bytes");
  // record is a copy and keeps naming this path after the catalog has moved on, which is what lets
  // the second filing below use the old form.
  const auto original = record.artifact.path;
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_catalog(engine(), record, "G", std::nullopt,
                                                CatalogIngestMode::fresh({std::nullopt, "  Author "})));
  EXPECT_EQ(entry.source_id, "modrinth");
  EXPECT_EQ(entry.project_id, "proj");
  EXPECT_EQ(entry.version_id, "ver");
  EXPECT_EQ(entry.project_page, "https://example.com/cool");
  EXPECT_EQ(entry.author_hint, "Author");
  EXPECT_TRUE(entry.integrity_verified);
  EXPECT_FALSE(fs::exists(original));
  const auto archive = data() / entry.archive_relative_path;
  EXPECT_EQ(test::read_file(archive), "download bytes");
  TVL_ASSIGN_OR_FAIL(auto moved, artifacts::for_id(engine(), record.artifact.id));
  ASSERT_TRUE(moved);
  // The catalog now points into the library, while transport_path keeps the place the download
  // came from.
  EXPECT_EQ(moved->artifact.path, archive);
  EXPECT_EQ(moved->transport_path, original);

  // Filing the old form again confirms the entry and moves nothing.
  TVL_ASSIGN_OR_FAIL(auto again, ingest_catalog(engine(), record, "G", std::nullopt, CatalogIngestMode::fresh({})));
  // The second call gives no author hint, yet the entry is equal, so the hint from the first call
  // is not wiped.
  EXPECT_EQ(again, entry);
  TVL_ASSIGN_OR_FAIL(auto still, artifacts::for_id(engine(), record.artifact.id));
  EXPECT_EQ(*still, *moved);
}

// The start-up filing of downloads a stop interrupted: one killed once its
// archive was whole in the library, one killed right after its entry was
// recorded, and one recorded but never filed, are filed, each once, the
// catalog then naming the library; one filed already and one without an
// intent are left as they were. One whose archive was damaged meanwhile,
// one cut to half in "downloads" and one whose file is gone are not filed:
// their bytes go (a pending entry with its directory and row), and the
// downloads list says each must be downloaded again.
TEST_F(CatalogIngest, DownloadsAStopInterruptedAreFiledAtTheNextStart) {
  const auto intent = TVL_MUST(NativeDownloadIntent::make("G", std::nullopt, {}));
  // Files the record in a child process that ends inside the hook, so the call never returns there
  // and its result is dropped. Exit status 42 tells the parent that the hook was reached; any
  // other ending would leave a different state than the test is about.
  const auto killed_while_filing = [&](const artifacts::ArtifactRecord& record,
                                       crash_points::Hook at = &test::exit_after_published) {
    auto exit = in_killed_child(1 << 30, [&](transaction::FileEngine& child) {
      crash_points::ScopedHook hook(at);
      (void)ingest_catalog(child, record, "G", std::nullopt, CatalogIngestMode::fresh({}));
    });
    EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 42) << exit.status;
  };
  // Looks the path up in the library row, so it works only while that row exists.
  const auto archive_of = [&](const std::string& id) {
    return data() / query<std::string>("SELECT archive_relative_path FROM mod_library_entries WHERE id=?1", id);
  };

  const auto killed = downloaded("killed as it was filed", "modrinth", intent);
  // Stopped after publishing: the archive is whole in the library and gone from "downloads", but
  // the row still says pending.
  killed_while_filing(killed);
  ASSERT_EQ(state_of(killed.artifact.id), "pending");
  EXPECT_FALSE(fs::exists(killed.artifact.path));
  EXPECT_EQ(test::read_file(archive_of(killed.artifact.id)), "killed as it was filed");
  const auto early = downloaded("killed after its entry was recorded", "modrinth", intent);
  // Stopped one step earlier: the row is pending and the bytes are still in "downloads", so the
  // filing has yet to move them.
  killed_while_filing(early, &test::exit_after_pending);
  ASSERT_EQ(state_of(early.artifact.id), "pending");
  EXPECT_TRUE(fs::exists(early.artifact.path));
  // There is no library row at all here; only the catalog record says that it is due.
  const auto never = downloaded("recorded, never filed", "modrinth", intent);
  const auto filed = downloaded("filed already", "modrinth", intent);
  TVL_ASSIGN_OR_FAIL(auto filed_entry,
                     ingest_catalog(engine(), filed, "G", std::nullopt, CatalogIngestMode::fresh({})));
  const auto plain = downloaded("no intent");
  const auto damaged = downloaded("damaged afterwards", "modrinth", intent);
  killed_while_filing(damaged);
  // Taken now because the start-up filing deletes this row, after which archive_of() has nothing
  // to read.
  const auto damaged_archive = archive_of(damaged.artifact.id);
  // The new text is as long as the old one, so the size still fits and only the digest gives it
  // away. That is why this one ends as "changed" and the shortened one as "incomplete".
  test::write_file(damaged_archive, "DAMAGED AFTERWARDS");
  const auto cut = downloaded("cut to half before the next start", "modrinth", intent);
  fs::resize_file(cut.artifact.path, cut.artifact.size / 2);
  const auto gone = downloaded("gone before the next start", "modrinth", intent);
  fs::remove(gone.artifact.path);

  TVL_ASSIGN_OR_FAIL(auto done, file_interrupted_downloads(engine(), runtime::CancellationToken{}));
  // The ids are random and the order of filing is not part of the rule, so both lists are sorted
  // before they are compared.
  std::sort(done.begin(), done.end());
  std::vector<std::string> expected{killed.artifact.id, early.artifact.id, never.artifact.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(done, expected);
  for (const auto* record : {&killed, &early, &never}) {
    SCOPED_TRACE(record->name + " " + record->artifact.id);
    EXPECT_EQ(state_of(record->artifact.id), "ready");
    TVL_ASSIGN_OR_FAIL(auto now, artifacts::for_id(engine(), record->artifact.id));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->artifact.path, archive_of(record->artifact.id));
    EXPECT_EQ(now->transport_path, record->artifact.path);
    EXPECT_FALSE(fs::exists(record->artifact.path));
    // The digest is checked against the record because the bytes took different routes: some were
    // already in the library, others were moved only now.
    EXPECT_EQ(util::sha256_bytes(test::read_file(now->artifact.path)), record->artifact.sha256);
  }
  // The pending row was finished and not joined by a second one.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM mod_library_entries WHERE id=?1", killed.artifact.id), 1);
  // The state may be NULL, which is what a filed download has, so it is read as an optional.
  const auto filing_state = [&](const std::string& id) {
    return query<std::optional<std::string>>("SELECT filing_state FROM download_artifacts WHERE id=?1", id);
  };
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM mod_library_entries WHERE id=?1", damaged.artifact.id), 0);
  // The archive lies two levels below the entry's own directory, and removing just the file would
  // leave that directory behind.
  EXPECT_FALSE(fs::exists(damaged_archive.parent_path().parent_path())) << "the pending entry's directory";
  EXPECT_FALSE(fs::exists(cut.artifact.path));
  EXPECT_FALSE(fs::exists(gone.artifact.path));
  TVL_ASSIGN_OR_FAIL(auto listed, list_finished_downloads(engine()));
  // A missing file counts as "incomplete" like a shortened one; "changed" is for bytes of the
  // right length with another digest.
  for (const auto& [record, state] : {std::pair{&damaged, "changed"}, {&cut, "incomplete"}, {&gone, "incomplete"}}) {
    SCOPED_TRACE(record->name + " " + record->artifact.id);
    EXPECT_EQ(filing_state(record->artifact.id), state);
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const auto& d) { return d.record.artifact.id == record->artifact.id; });
    ASSERT_NE(it, listed.end());
    EXPECT_FALSE(it->library_entry_id);
    ASSERT_TRUE(it->problem);
    EXPECT_EQ(it->problem->key, std::string("download.file_") + (state == std::string("changed") ? "changed" : "incomplete"));
    EXPECT_EQ(it->problem->args.at("filename"), "mod.zip");
  }
  // Downloads that are in the library, and the one that was never meant to be filed, must not ask
  // to be downloaded again.
  for (const auto& d : listed)
    if (d.library_entry_id || d.record.artifact.id == plain.artifact.id) EXPECT_FALSE(d.problem);
  EXPECT_EQ(filing_state(killed.artifact.id), std::nullopt);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM mod_library_entries WHERE id=?1", plain.artifact.id), 0);
  EXPECT_TRUE(fs::exists(plain.artifact.path));
  EXPECT_EQ(state_of(filed.artifact.id), "ready");
  EXPECT_EQ(test::read_file(data() / filed_entry.archive_relative_path), "filed already");

  // A second start finds nothing more to file.
  TVL_ASSIGN_OR_FAIL(auto again, file_interrupted_downloads(engine(), runtime::CancellationToken{}));
  EXPECT_TRUE(again.empty());
  // A stop asked for before it begins files nothing.
  const auto later = downloaded("recorded before a quit", "modrinth", intent);
  // A cancelled token gives an empty list and not an error. The record stays "due" with its file
  // in place, so a later start can still file it.
  runtime::CancellationToken quit;
  quit.cancel();
  TVL_ASSIGN_OR_FAIL(auto none, file_interrupted_downloads(engine(), quit));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(fs::exists(later.artifact.path));
  EXPECT_EQ(filing_state(later.artifact.id), "due");
  // Recording the same file of the same source again (a new download)
  // replaced the records whose bytes were not what was downloaded.
  for (const auto* record : {&damaged, &cut, &gone})
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM download_artifacts WHERE id=?1", record->artifact.id), 0);
}

// A due download whose file was replaced before the next start by a link to
// a file elsewhere, a FIFO or a folder: never followed, opened or waited
// on, marked changed (so no longer due, and listed as to be downloaded
// again), and not filed again at the start after.
TEST_F(CatalogIngest, ADownloadWhosePlaceHoldsNoPlainFileIsMarkedChangedOnce) {
  const auto intent = TVL_MUST(NativeDownloadIntent::make("G", std::nullopt, {}));
  // Outside the data folder, so that a change to it could come only from following the link.
  const fs::path elsewhere = data().parent_path() / "elsewhere.zip";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> replace;
    bool name_left;  // what stands there is left (a folder)
  };
  const std::vector<Case> cases = {
      {"link to a file elsewhere",
       [&](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink(elsewhere, at);
       },
       false},
      {"FIFO",
       [](const fs::path& at) {
         fs::remove(at);
         // Opening a FIFO for reading normally blocks until a writer comes, so code that opened it
         // plainly would hang here instead of failing.
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       },
       false},
      {"folder",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_directory(at);
         // A file inside shows that the folder is left with its contents and not emptied.
         test::write_file(at / "note.txt", "the user's");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link's target holds exactly the recorded bytes, so size and digest would both fit if the
    // link were followed; only the kind of file can refuse it.
    test::write_file(elsewhere, "the same bytes");
    const auto record = downloaded("the same bytes", "modrinth", intent);
    c.replace(record.artifact.path);
    TVL_ASSIGN_OR_FAIL(auto done, file_interrupted_downloads(engine(), runtime::CancellationToken{}));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(query<std::optional<std::string>>("SELECT filing_state FROM download_artifacts WHERE id=?1",
                                                record.artifact.id),
              std::optional<std::string>("changed"));
    EXPECT_EQ(test::read_file(elsewhere), "the same bytes") << "a link is never followed";
    // symlink_status() looks at the name itself. A plain exists() would follow a leftover link to
    // elsewhere.zip, which is there, and could not tell the link from a file.
    EXPECT_EQ(fs::exists(fs::symlink_status(record.artifact.path)), c.name_left);
    if (c.name_left) EXPECT_EQ(test::read_file(record.artifact.path / "note.txt"), "the user's");
    TVL_ASSIGN_OR_FAIL(auto listed, list_finished_downloads(engine()));
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const auto& d) { return d.record.artifact.id == record.artifact.id; });
    ASSERT_NE(it, listed.end());
    ASSERT_TRUE(it->problem);
    EXPECT_EQ(it->problem->key, "download.file_changed");
    // Not due any more: the next start leaves it alone.
    TVL_ASSIGN_OR_FAIL(auto again, file_interrupted_downloads(engine(), runtime::CancellationToken{}));
    EXPECT_TRUE(again.empty());
    if (c.name_left) fs::remove_all(record.artifact.path);
  }
}

// What the start-up filing read before the write lock stands for the file
// under the lock, across its move into the library, so that nothing is read
// there again (a token cancelled before the filing does not stop it); a
// file changed after that read (one byte flipped, its modification time put
// back) is read again and refused.
TEST_F(CatalogIngest, AReadBeforeTheLockStandsOnlyForTheVeryBytesItRead) {
  const auto intent = TVL_MUST(NativeDownloadIntent::make("G", std::nullopt, {}));
  // Waits until the clock has passed the file's last change. File times move in ticks, so a write
  // in the same tick could leave the same change time and go unnoticed. The coarse clock is used
  // because it moves in such ticks too. Gives false if the file cannot be looked at or the wait
  // runs out.
  const auto past_last_change = [](const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    return test::wait_until([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // Seconds decide first and nanoseconds only break a tie: 10 s and 5 ns is later than 9 s and
      // 900 ns. Equal times do not count as past.
      return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
  };
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  const runtime::CancellationToken running;

  const auto same = downloaded("proven and filed", "modrinth", intent);
  ASSERT_TRUE(past_last_change(same.artifact.path));
  // Filled by the check and handed to the filing by pointer, so it has to outlive both calls. The
  // second half of the test fills it anew for another file.
  HeldArchive held;
  TVL_ASSIGN_OR_FAIL(auto checked, check_recorded_archive(same.artifact.path, same.artifact.size, same.artifact.sha256,
                                                          std::nullopt, running, held));
  EXPECT_EQ(checked, ArchiveCheck::Same);
  ASSERT_TRUE(held.file);
  // The cancelled token works as a probe: reading the bytes again under the lock would be stopped
  // by it, so success means that the earlier read was relied on.
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_catalog(engine(), same, "G", std::nullopt, CatalogIngestMode::retry(), &held,
                                                &cancelled));
  EXPECT_EQ(state_of(entry.id), "ready");
  EXPECT_EQ(test::read_file(data() / entry.archive_relative_path), "proven and filed");

  const auto changed = downloaded("proven, then changed", "modrinth", intent);
  ASSERT_TRUE(past_last_change(changed.artifact.path));
  TVL_ASSIGN_OR_FAIL(auto first, check_recorded_archive(changed.artifact.path, changed.artifact.size,
                                                        changed.artifact.sha256, std::nullopt, running, held));
  EXPECT_EQ(first, ArchiveCheck::Same);
  std::string bytes = test::read_file(changed.artifact.path);
  const auto when = fs::last_write_time(changed.artifact.path);
  // Flipping the lowest bit of the middle byte keeps the length. With the modification time put
  // back as well, size and that time tell nothing; the change time still moves, since setting file
  // times is itself a change to the file.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  test::write_file(changed.artifact.path, bytes);
  fs::last_write_time(changed.artifact.path, when);
  // This call needs a token that is not cancelled, because the file has to be read again;
  // otherwise the cancellation could end the call before the digest is found wrong.
  EXPECT_THAT(ingest_catalog(engine(), changed, "G", std::nullopt, CatalogIngestMode::retry(), &held, &running),
              IsError(Kind::Conflict, "归档大小、摘要或文件身份与记录不符"));
  EXPECT_NE(state_of(changed.artifact.id), "ready");
}

TEST_F(CatalogIngest, TheStoredIntentDecides) {
  auto intent = TVL_MUST(NativeDownloadIntent::make("Skyrim", std::string_view("game_1"), {}));
  auto record = downloaded("with intent", "modrinth", intent);
  // The name fits the intent, but the id does not, and with a stored id only the id counts.
  EXPECT_THAT(ingest_catalog(engine(), record, "Skyrim", std::string_view("g2"), CatalogIngestMode::retry()),
              IsError(Kind::Conflict, "重试必须使用原下载归类的游戏"));
  // Here the name is wrong and the id right, so the retry passes.
  TVL_ASSIGN_OR_FAIL(auto entry,
                     ingest_catalog(engine(), record, "whatever", std::string_view("game_1"), CatalogIngestMode::retry()));
  EXPECT_EQ(entry.game_id, "game_1");
  auto plain = downloaded("no intent");
  // A retry takes its target from the stored intent, so a record without one is denied rather than
  // filed under the game given in the call.
  EXPECT_THAT(ingest_catalog(engine(), plain, "G", std::nullopt, CatalogIngestMode::retry()),
              IsError(Kind::Denied, "该完成下载没有可重试的本机归类记录"));
}

TEST_F(CatalogIngest, AFreshCallOnARecordWithAnIntentUsesTheIntent) {
  auto intent = TVL_MUST(NativeDownloadIntent::make("G", std::nullopt, {std::nullopt, "Intent Author"}));
  auto record = downloaded("intent wins", "modrinth", intent);
  // "g" passes because names are compared by key. The entry then takes its spelling and its author
  // from the intent, not from the call.
  TVL_ASSIGN_OR_FAIL(auto entry, ingest_catalog(engine(), record, "g", std::nullopt,
                                                CatalogIngestMode::fresh({std::nullopt, "Given Author"})));
  EXPECT_EQ(entry.author_hint, "Intent Author");
  EXPECT_EQ(entry.game_name, "G");
}

TEST_F(CatalogIngest, OriginFieldsByKind) {
  auto web = downloaded("web bytes", "web");
  TVL_ASSIGN_OR_FAIL(auto w, ingest_catalog(engine(), web, "G", std::nullopt, CatalogIngestMode::fresh({})));
  EXPECT_EQ(w.source_id, "web");
  EXPECT_FALSE(w.project_id);
  // A source id with spaces and "!" is not accepted as an origin. The file is still filed, but as
  // "local", and the version that downloaded() recorded is dropped along with the source.
  auto odd = downloaded("odd bytes", "bad source id!");
  TVL_ASSIGN_OR_FAIL(auto o, ingest_catalog(engine(), odd, "G", std::nullopt, CatalogIngestMode::fresh({})));
  EXPECT_EQ(o.source_id, "local");
  EXPECT_FALSE(o.version_id);
}

TEST_F(CatalogIngest, OnlyTheDownloadEnginesPlacesAreAccepted) {
  struct Case {
    std::string dir;
    bool accepted;
  };
  // Each name is one folder below "downloads". Names of 64 and 32 characters pass, in small or
  // capital letters, while 16 characters or a single one are refused, so a file is not accepted
  // merely for lying somewhere under "downloads".
  const Case cases[] = {{std::string(64, 'a'), true}, {std::string(32, 'B'), true}, {std::string(16, 'a'), false},
                        {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto record = downloaded("nested " + c.dir, "modrinth", std::nullopt, layout().downloads() / c.dir);
    auto r = ingest_catalog(engine(), record, "G", std::nullopt, CatalogIngestMode::fresh({}));
    if (c.accepted) TVL_EXPECT_OK(r);
    else EXPECT_THAT(r, IsError(Kind::Denied, "模组库只接收明确验证的管理器归档来源"));
  }
}

// The downloads folder on a file system of its own (a tmpfs mounted in a
// private mount namespace of a child): the download cannot be renamed into
// the library, so it is copied and stays where it was.
TEST_F(CatalogIngest, ADownloadOnAnotherFileSystemIsCopied) {
  // Closed before the fork so that no open database handle is carried into the child. Child and
  // parent each open their own, one after the other.
  engine_.reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: first a mount namespace of its own, then private propagation so that the
    // new mount does not spread to the parent's, and only then the tmpfs. Each step may lack the
    // rights it needs, and 77 reports that as a reason to skip and not as a failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tvl-downloads", (base_ / "data" / "downloads").c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(77);
    // Opened only after the mount, so that the engine works with the tmpfs as its downloads folder
    // from the start.
    open_engine();
    // The child leaves through _exit(), so that it does not run the fixture's teardown or the
    // remaining tests as a second copy of the parent. Each step has its own code, which tells the
    // parent where it stopped.
    if (!engine_) ::_exit(3);
    auto record = downloaded("across devices");
    auto entry = ingest_catalog(engine(), record, "G", std::nullopt, CatalogIngestMode::fresh({}));
    if (!entry) ::_exit(4);
    if (!fs::exists(record.artifact.path)) ::_exit(5);
    if (test::read_file(data() / entry->archive_relative_path) != "across devices") ::_exit(6);
    auto moved = artifacts::for_id(engine(), record.artifact.id);
    // Although the old file stays, the catalog has to name the copy in the library.
    if (!moved || !*moved || (*moved)->artifact.path != data() / entry->archive_relative_path) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reopened once the child has ended and before the checks, so the fixture has its engine back
  // even when the test is skipped or fails.
  open_engine();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no second file system can be mounted here (needs a mount namespace)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Only the downloads folder was on the tmpfs, which went away with the child; the row the child
  // wrote is in the database the parent opens.
  EXPECT_EQ(query<std::string>("SELECT state FROM mod_library_entries"), "ready");
}

}  // namespace
}  // namespace tvl::mod_library
