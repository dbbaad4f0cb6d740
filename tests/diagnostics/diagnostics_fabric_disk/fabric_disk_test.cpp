// The mods-folder scan over a real folder of JARs written by Python's
// zipfile, with install records in a real "manager.db".

#include "diagnostics/diagnostics_fabric_disk/fabric_disk.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "../diagnostics_pages/diag_fixture.h"
#include "diagnostics/diagnostics_fabric/fabric.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"

namespace tvl::diagnostics::fabric_disk {
namespace {

namespace fs = std::filesystem;

// Fixture with a game whose adapter has a "mods" install root, and helpers to write JARs and to
// run the scan without a diagnosis around it.
class FabricDiskTest : public test::DiagFixture {
 protected:
  void SetUp() override {
    DiagFixture::SetUp();
    auto a = adapter_with({}, "minecraft-java");
    a.install_roots.push_back({"mods", plugins::RootKind::Game, "mods", {plugins::Platform::Linux}, {}, ""});
    // Kept so that a test can change a copy, such as its roots or log paths, and bind the game
    // again.
    adapter_ = a;
    bind(a);
    write("minecraft-java.exe", "");
    fs::create_directories(game_ / "mods");
  }

  // Writes mods/<name>: a JAR declaring `id` and `version`, or one without a
  // manifest when `id` is empty.
  void jar(const std::string& name, const std::string& id = "", const std::string& version = "1.0.0") {
    // The JAR is made by a Python script started through the shell, so python3 must be on the
    // path. The arguments are put in single quotes and must not contain any themselves.
    const auto script = test::source_dir() / "tests/diagnostics/diagnostics_fabric_manifest/make_jars.py";
    std::string command = fmt::format("python3 '{}' jar '{}'", script.string(), (game_ / "mods" / name).string());
    // With an empty id the version is not passed on either, and the script writes a JAR without a
    // manifest.
    if (!id.empty()) command += fmt::format(" '{}' '{}'", id, version);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // What one scan hands over: `pages` are the full pages given to the sink on the way, and `last`
  // is the remainder that stream returns. `last` is empty when the game is not a Fabric instance.
  struct Scan {
    std::vector<FabricDiskEvidence> pages;
    std::optional<FabricDiskEvidence> last;
  };
  // `log` is the mod list to compare the JARs with, and null means that there is none. An error
  // from the context or from the stream is passed to the caller, and the pages collected until
  // then are lost.
  Result<Scan> scan(const fabric::FabricEvidence* log = nullptr,
                    const runtime::CancellationToken& cancel = runtime::CancellationToken()) {
    const Context context = TVL_TRY(diagnostics::context(engine(), "game_1"));
    Scan out;
    const PageSink sink = [&](FabricDiskEvidence page) -> Result<void> {
      out.pages.push_back(std::move(page));
      return {};
    };
    out.last = TVL_TRY(stream(db(), context, log, cancel, sink));
    return out;
  }
  // Makes log evidence with a complete selection. An `omitted` above zero says that the log listed
  // more mods than `mods` holds.
  static fabric::FabricEvidence listed(std::vector<fabric::FabricMod> mods, std::uint64_t omitted = 0) {
    fabric::FabricEvidence e;
    e.status = fabric::FabricStatus::SelectionReported;
    e.mods = std::move(mods);
    e.omitted_count = omitted;
    return e;
  }

  plugins::GameAdapter adapter_;
};

// An empty folder is a result of its own: it comes back as `last` with the status "scanned", and
// no page goes to the sink.
TEST_F(FabricDiskTest, AnEmptyFolderIsScanned) {
  TVL_ASSIGN_OR_FAIL(auto s, scan());
  ASSERT_TRUE(s.last);
  EXPECT_EQ(s.last->status, ScanStatus::Scanned);
  EXPECT_TRUE(s.last->jars.empty());
  EXPECT_TRUE(s.pages.empty());
  std::string text;
  json::Writer w(text);
  s.last->write(w);
  TVL_ASSERT_OK(w.finish());
  EXPECT_EQ(text, R"({"directory":"mods/","status":"scanned","jars":[]})");
}

TEST_F(FabricDiskTest, NotAFabricInstanceGivesNothing) {
  auto a = adapter_;
  // Takes off the "mods" root, which SetUp added last. The folder stays on disk, so the answer
  // must come from the adapter and not from the folder.
  a.install_roots.pop_back();
  bind(a);
  TVL_ASSIGN_OR_FAIL(auto s, scan());
  EXPECT_FALSE(s.last);
}

TEST_F(FabricDiskTest, JarsInNameOrderWithTheirMetadataAndRelations) {
  // b.jar is written before a.jar, so the expected order cannot come from the order of creation.
  jar("b.jar", "beta", "2.0.0");
  jar("a.jar", "alpha", "1.0.0");
  jar("c.jar", "gamma", "3.0.0");
  jar("d.jar", "fabricloader", "0.15.11");
  jar("e.jar");
  jar("f.jar", "nested", "1.0.0");
  // From here to the folder x.jar, nothing may count as a JAR: an upper-case extension, a hidden
  // name, a bare ".jar", a name without extension and a directory. They must not turn the status
  // into Partial either.
  write("mods/README.JAR", "x");
  write("mods/.hidden.jar", "x");
  write("mods/.jar", "x");
  write("mods/abc", "x");
  fs::create_directories(game_ / "mods" / "x.jar");
  // Every entry leads to a different relation: alpha matches, beta has another version,
  // fabricloader is the loader, and nested is listed only inside another mod. gamma is left out on
  // purpose.
  const auto log = listed({{"alpha", "1.0.0", 10, false},
                           {"beta", "2.5.0", 11, false},
                           {"fabricloader", "0.15.11", 12, false},
                           {"nested", "1.0.0", 13, true}});
  TVL_ASSIGN_OR_FAIL(auto s, scan(&log));
  ASSERT_TRUE(s.last);
  EXPECT_EQ(s.last->status, ScanStatus::Scanned);
  const auto& jars = s.last->jars;
  ASSERT_EQ(jars.size(), 6u);
  EXPECT_EQ(jars[0], (JarEvidence{"a.jar", MetadataStatus::Present, "alpha", "1.0.0", Ownership::Unrecorded,
                                  {RelationStatus::Exact, 10, "1.0.0"}}));
  // The relation reports the version from the log, 2.5.0, and not the 2.0.0 in the JAR.
  EXPECT_EQ(jars[1].log_relation, (LogRelation{RelationStatus::VersionDiffers, 11, "2.5.0"}));
  EXPECT_EQ(jars[2].log_relation.status, RelationStatus::NotListed);
  EXPECT_EQ(jars[3].log_relation.status, RelationStatus::Unverified);  // the loader itself
  EXPECT_EQ(jars[4].metadata_status, MetadataStatus::Absent);
  EXPECT_EQ(jars[4].id, std::nullopt);
  EXPECT_EQ(jars[4].log_relation.status, RelationStatus::Unverified);
  EXPECT_EQ(jars[5].log_relation.status, RelationStatus::Unverified);  // listed only as nested

  // One omitted mod could be gamma, so its absence from the list proves nothing and NotListed
  // becomes Unverified.
  const auto omitted = listed({}, 1);
  TVL_ASSIGN_OR_FAIL(auto again, scan(&omitted));
  EXPECT_EQ(again.last->jars[2].log_relation.status, RelationStatus::Unverified);
  auto partial_log = listed({{"alpha", "1.0.0", 10, false}});
  // A partial list is not relied on at all: even alpha, which matches in id and version, is no
  // longer Exact.
  partial_log.status = fabric::FabricStatus::PartialSelection;
  TVL_ASSIGN_OR_FAIL(auto third, scan(&partial_log));
  EXPECT_EQ(third.last->jars[0].log_relation.status, RelationStatus::Unverified);
}

// The id is shared, so the log entry cannot be tied to one file, although a.jar has the very
// version that was logged. c.jar and d.jar both lack an id, and that must not be taken for a
// shared one.
TEST_F(FabricDiskTest, TwoJarsWithOneIdAreAmbiguous) {
  jar("a.jar", "same", "1.0.0");
  jar("b.jar", "same", "1.0.1");
  jar("c.jar");
  jar("d.jar");
  const auto log = listed({{"same", "1.0.0", 10, false}});
  TVL_ASSIGN_OR_FAIL(auto s, scan(&log));
  const auto& jars = s.last->jars;
  ASSERT_EQ(jars.size(), 4u);
  EXPECT_EQ(jars[0].log_relation.status, RelationStatus::Ambiguous);
  EXPECT_EQ(jars[1].log_relation.status, RelationStatus::Ambiguous);
  EXPECT_EQ(jars[2].log_relation.status, RelationStatus::Unverified);
}

TEST_F(FabricDiskTest, SixtyFiveJarsMakeOnePageAndARest) {
  // The two-digit numbers keep name order equal to number order, so m00 to m63 fill the page and
  // m64 remains. The content is no archive, which is enough to be listed as Invalid.
  for (int i = 0; i < 65; ++i) write(fmt::format("mods/m{:02}.jar", i), "not a zip");
  TVL_ASSIGN_OR_FAIL(auto s, scan());
  ASSERT_EQ(s.pages.size(), 1u);
  EXPECT_EQ(s.pages[0].jars.size(), 64u);
  EXPECT_EQ(s.pages[0].jars.front().file, "m00.jar");
  // An unreadable or invalid JAR makes the scan Partial but does not end it; the file keeps its
  // place in the list.
  EXPECT_EQ(s.pages[0].status, ScanStatus::Partial);  // invalid JARs
  ASSERT_EQ(s.last->jars.size(), 1u);
  EXPECT_EQ(s.last->jars[0].file, "m64.jar");
  EXPECT_EQ(s.last->jars[0].metadata_status, MetadataStatus::Invalid);
}

TEST_F(FabricDiskTest, ALinkNamedLikeAJarIsUnreadable) {
  jar("real.jar", "real", "1.0.0");
  // The link leads to a good JAR, so Unreadable shows that the scan does not follow links. The
  // name link.jar sorts before real.jar.
  fs::create_symlink(game_ / "mods" / "real.jar", game_ / "mods" / "link.jar");
  TVL_ASSIGN_OR_FAIL(auto s, scan());
  EXPECT_EQ(s.last->status, ScanStatus::Partial);
  ASSERT_EQ(s.last->jars.size(), 2u);
  EXPECT_EQ(s.last->jars[0].file, "link.jar");
  EXPECT_EQ(s.last->jars[0].metadata_status, MetadataStatus::Unreadable);
  EXPECT_EQ(s.last->jars[1].metadata_status, MetadataStatus::Present);
}

// Ownership counts the installs that name a path, not the number of times it is named: none gives
// Unrecorded, one Recorded, two or more Ambiguous.
TEST_F(FabricDiskTest, OwnershipFromEnabledInstallRecords) {
  jar("a.jar", "alpha");
  jar("b.jar", "beta");
  jar("c.jar", "gamma");
  const auto path = [&](const char* name) { return (game_ / "mods" / name).string(); };
  // i1 names a.jar twice, once as a string and once as an object with a "path", and b.jar once.
  // Both forms of entry must be understood.
  TVL_ASSERT_OK(test::rows::insert_install(
      db(), {.id = "i1", .files_json = fmt::format(R"(["{}",{{"path":"{}"}},"{}"])", path("a.jar"), path("a.jar"),
                                                   path("b.jar"))}));
  TVL_ASSERT_OK(test::rows::insert_install(db(), {.id = "i2", .files_json = fmt::format(R"(["{}"])", path("b.jar"))}));
  TVL_ASSERT_OK(test::rows::insert_install(db(), {.id = "i3", .files_json = fmt::format(R"(["{}"])", path("c.jar"))}));
  // c.jar is named by i3 alone. Once that install is marked as uninstalled, its record no longer
  // counts and the JAR has no owner.
  run("UPDATE installs SET status='uninstalled' WHERE id='i3'");
  TVL_ASSIGN_OR_FAIL(auto s, scan());
  const auto& jars = s.last->jars;
  ASSERT_EQ(jars.size(), 3u);
  EXPECT_EQ(jars[0].ownership, Ownership::Recorded);  // one install, the path twice
  EXPECT_EQ(jars[1].ownership, Ownership::Ambiguous);
  EXPECT_EQ(jars[2].ownership, Ownership::Unrecorded);

  // A files list over 64 KiB leaves the data incomplete.
  std::string big = "[";
  // 7000 entries of 23 bytes make about 161,000 bytes, well over the limit. None of them names a
  // JAR in the folder, so the change below comes from the size alone.
  for (int i = 0; i < 7000; ++i) big += fmt::format("\"/elsewhere/{:05}.jar\",", i);
  big += "\"/x\"]";
  TVL_ASSERT_OK(test::rows::insert_install(db(), {.id = "i4", .files_json = big}));
  TVL_ASSIGN_OR_FAIL(auto t, scan());
  // The list that was not read could name a.jar too, so one known owner is no longer enough and a
  // missing one proves nothing. b.jar stays Ambiguous, since two owners are known already and more
  // would change nothing.
  EXPECT_EQ(t.last->jars[0].ownership, Ownership::Unverified);
  EXPECT_EQ(t.last->jars[1].ownership, Ownership::Ambiguous);
  EXPECT_EQ(t.last->jars[2].ownership, Ownership::Unverified);
}

TEST_F(FabricDiskTest, AMissingOrLinkedFolder) {
  fs::remove_all(game_ / "mods");
  TVL_ASSIGN_OR_FAIL(auto missing, scan());
  EXPECT_EQ(missing.last->status, ScanStatus::Missing);
  test::TempDir elsewhere;
  // The link leads to an existing empty folder, so Unavailable is due to the link itself and
  // differs from the Missing reported above.
  fs::create_directory_symlink(elsewhere.path(), game_ / "mods");
  TVL_ASSIGN_OR_FAIL(auto linked, scan());
  EXPECT_EQ(linked.last->status, ScanStatus::Unavailable);
  EXPECT_TRUE(linked.last->jars.empty());
}

// Counts the entries in the system's temporary folder that have the scan's name prefix. Other
// processes may use that folder as well, so the caller compares two counts and does not expect
// zero.
std::size_t scan_folders() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with("tvl-fabric-")) ++n;
  return n;
}

TEST_F(FabricDiskTest, CancellingEndsTheScanAndLeavesNoTemporaryFolder) {
  jar("a.jar", "alpha");
  const std::size_t before = scan_folders();
  runtime::CancellationToken cancel;
  // Cancelled before the scan starts, so the result does not depend on timing.
  cancel.cancel();
  auto s = scan(nullptr, cancel);
  EXPECT_THAT(s, test::IsError(error::Kind::Cancelled, ::testing::_));
  EXPECT_EQ(scan_folders(), before);
}

TEST_F(FabricDiskTest, TheDiagnosisCarriesTheFolderPagesAfterTheHeldPage) {
  auto a = adapter_;
  a.log_paths = {test::declared("game", "logs/latest.log")};
  bind(a);
  // The list is complete, with one mod declared and one entry, so the log needs one page and all
  // further pages come from the folder.
  write("logs/latest.log",
        "[12:00:00] [main/INFO] (FabricLoader/GameProvider) Loading Minecraft 1.20.1 with Fabric Loader 0.15.11\n"
        "[12:00:00] [main/INFO] (FabricLoader) Loading 1 mod:\n"
        "\t- m00 1.0.0\n"
        "[12:00:01] [main/INFO]: done\n");
  for (int i = 0; i < 65; ++i) write(fmt::format("mods/m{:02}.jar", i), "not a zip");
  AnalyzerHooks hooks;
  // The log analyzer and the folder scan share one set of hooks; the unqualified call below
  // registers the scan of this namespace.
  fabric::register_analyzer(hooks);
  register_analyzer(hooks);
  paging::DiagnosisServices services;
  services.analyzers = hooked_analyzers(hooks, "status");
  // Declared outside the loop, because the cursor of one page is resumed from these sessions on
  // the next call.
  paging::DiagnosisPageSessions sessions;
  ReadOptions options;
  std::vector<Diagnosis> pages;
  for (;;) {
    TVL_ASSIGN_OR_FAIL(auto page, paging::diagnose_game_page(sessions, engine(), "game_1", options, "desktop",
                                                             runtime::CancellationToken(), services));
    pages.push_back(std::move(page));
    if (!pages.back().logs.next_cursor) break;
    options.page.cursor = pages.back().logs.next_cursor;
  }
  // 65 JARs need two pages, and the log page takes the first 64 with it, so no third page arises.
  ASSERT_EQ(pages.size(), 2u);
  // The held page (the log page) goes out with the first 64 JARs.
  ASSERT_TRUE(pages[0].fabric_disk);
  EXPECT_FALSE(pages[0].logs.files.empty());
  EXPECT_TRUE(pages[0].fabric_startup);
  // A static_cast checks nothing at run time; it relies on `fabric_disk` holding this type, and on
  // the assertion above that it is set.
  EXPECT_EQ(static_cast<const FabricDiskEvidence&>(*pages[0].fabric_disk).jars.size(), 64u);
  ASSERT_TRUE(pages[1].fabric_disk);
  const auto& last = static_cast<const FabricDiskEvidence&>(*pages[1].fabric_disk);
  ASSERT_EQ(last.jars.size(), 1u);
  EXPECT_EQ(last.status, ScanStatus::Partial);
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(pages[1]));
  // The file is no archive, so its id and version are null. Without an id it cannot be compared
  // with the log, which makes the relation "unverified".
  EXPECT_NE(text.find(R"("fabricDisk":{"directory":"mods/","status":"partial","jars":[{"file":"m64.jar",)"
                      R"("metadataStatus":"invalid","id":null,"version":null,"ownership":"unrecorded",)"
                      R"("logRelation":{"status":"unverified","line":null,"version":null}}]})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tvl::diagnostics::fabric_disk
