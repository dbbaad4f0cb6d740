// The road of one mod through the built tolvane-headless: the site stand-in
// on 127.0.0.1 answers every built-in site, archives are made by the real
// 7zz, the file engine is the real one with its participants, and a
// capturing collector receives the usage events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "adapter_fixture.h"
#include "headless_sites.h"
#include "plan_driver.h"
#include "platform/util/util.h"
#include "seven_zip_fixture.h"
#include "site_server.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Takes a mod archive through resolving, downloading, filing in the library, installing and
// removal by sending commands to a separate headless process, then checks the answers, the
// database and the files on disk. The fixture prepares the database and the site routes, and each
// test starts the process itself, so routes can be set first and one test can start it several
// times. Crash tests let the process stop at a named point, kill it, and start it again over the
// same data folder. Recovery runs after the start, so those tests poll until its result shows.
constexpr std::string_view kPayloadPath = "/files/lantern-paths.zip";

// The installer script of the preview: required files, an optional group
// and a group whose option depends on a flag.
constexpr std::string_view kChoiceConfig = R"(<config>
  <requiredInstallFiles><file source="Core/a.esp" destination="a.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Extras" type="SelectAny"><plugins order="Explicit">
      <plugin name="Extra"><files><file source="Extra/extra.esp"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
    <group name="Patch" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Patched"><files><file source="Extra/patch.esp"/></files>
        <typeDescriptor><dependencyType><defaultType name="Optional"/><patterns><pattern>
          <dependencies><flagDependency flag="hd" value="On"/></dependencies><type name="Recommended"/>
        </pattern></patterns></dependencyType></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// "game_a" bound to an adapter whose "plugin" files go under "Data".
plugins::GameAdapter road_adapter() {
  // The slug must equal the plugin row's slug and the game's adapter_slug, both written in SetUp.
  // The archives that get installed or filed carry their plugin as Data/x.esp below a top folder,
  // which matches the names in this rule; change them together.
  auto a = test::manifest_adapter("alpha");
  a.mod_types = {{"plugin", "Plugin", "data", {"esp"}, ""}};
  a.archive_rules = {{"plugin", plugins::ArchiveLayout::StripPrefix, "Data", {"x.esp"}, ""}};
  return a;
}

class ModDriverTest : public PlanDriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlanDriverTest::SetUp());
    // A skip in SetUp also keeps the test body from running, so tests may use zip() without
    // checking for the tool themselves.
    if (!test::find_real_7zz()) GTEST_SKIP() << "no 7zz";
    // The adapter and the game's binding are written straight into the database file, before the
    // test starts the app that will read them.
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    auto manifest = plugins::manifest_text(road_adapter());
    ASSERT_TRUE(manifest);
    TVL_ASSERT_OK(test::rows::insert_plugin(
        *db, {.slug = "alpha", .name = "Alpha", .game_name = "game_a", .adapter_json = *manifest}));
    // The game row already exists and is only updated here. Its adapter_slug has to name the
    // plugin row inserted just above.
    ASSERT_NO_FATAL_FAILURE(
        run_sql("UPDATE games SET platform='linux', adapter_slug='alpha', adapter_version='1.0.0' WHERE id='game_a'"));
  }

  // Not part of SetUp, because a test first registers its routes and may need a start with other
  // options. Call it through ASSERT_NO_FATAL_FAILURE: a fatal failure in here returns only from
  // this function.
  void start_with_sites() {
    test::HeadlessClient::Options options{.analytics_collector = collector_.url("/")};
    options.env = test::headless_site_env(sites, {std::string(test::SiteServer::kModrinthWeb)});
    ASSERT_NO_FATAL_FAILURE(start(options));
  }

  // A zip made by the real 7zz outside the data folder.
  fs::path zip(const std::string& name, const std::map<std::string, std::string>& files) {
    // The path is returned even when zipping failed. That failure is recorded but not fatal, so a
    // later read of the file may fail as well.
    const auto out = driver.home() / "picked" / name;
    EXPECT_TRUE(test::make_zip(driver.home() / "zip-work", files, out));
    return out;
  }

  // Serves `payload` as the one file of the Modrinth version "Vv111111",
  // downloaded from the stand-in's web host.
  void serve_version(const std::string& payload, test::Handler file) {
    // The payload only supplies the size announced in the version, while the handler decides how
    // the bytes are sent. That lets the cancel test serve the same length slowly. The handler's
    // body must be as long as the payload, or it contradicts the announced size. The hashes object
    // is empty, so the version carries no checksum.
    sites.route(std::string(kPayloadPath), std::move(file));
    const auto version = fmt::format(
        R"({{"id":"Vv111111","project_id":"AbCd1234","name":"Lantern Paths 1.2.0","version_number":"1.2.0",)"
        R"("version_type":"release","date_published":"2024-05-01T10:00:00Z","game_versions":["1.20.1"],)"
        R"("loaders":["fabric"],"files":[{{"hashes":{{}},"url":{},"filename":"lantern-paths.zip","primary":true,)"
        R"("size":{}}}],"dependencies":[]}})",
        test::json_quote(sites.origin(test::SiteServer::kModrinthWeb) + std::string(kPayloadPath)), payload.size());
    sites.route("/v2/version/Vv111111", test::HttpServer::text(200, version, {{"Content-Type", "application/json"}}));
  }

  // resolve_mod of the served version: its resolution id.
  std::string resolve() {
    // Needs a started app and a version served before. Without a download object it records a
    // failure and returns an empty string, which is why callers assert that the id is not empty
    // before they use it. Tests that restart the app and download again resolve again too.
    auto resolved = ok("resolve_mod",
                       R"({"request":{"source_id":"modrinth","project_id":"AbCd1234","version_id":"Vv111111"}})");
    const auto* download = resolved.find("download");
    EXPECT_TRUE(download && download->is_object()) << json::to_canonical_text(resolved).value_or("?");
    return download && download->is_object() ? text_of(*download, "resolution_id") : std::string();
  }

  // The doubled braces are fmt's escapes for literal ones. Both ids are quoted as JSON here, so
  // pass them raw.
  std::string download_payload(std::string_view task, std::string_view resolution) {
    return fmt::format(R"({{"taskId":{},"resolutionId":{},"classification":{{"gameId":"game_a"}}}})",
                       test::json_quote(task), test::json_quote(resolution));
  }

  // Reads through its own connection beside the running app. The table name is pasted into the
  // SQL, so pass only a literal from the test. A query that fails also gives 0, so an expected 0
  // relies on the name being spelt correctly.
  std::size_t rows_of(const std::string& table) {
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    if (!db) return 0;
    auto conn = db->conn();
    auto n = conn->query_row<std::int64_t>("SELECT COUNT(*) FROM " + table);
    return n ? static_cast<std::size_t>(*n) : 0;
  }

  test::SiteServer sites;
};

TEST_F(ModDriverTest, OneModIsFoundDownloadedInstalledAndUninstalled) {
  // The readme lies outside the Data folder, so the archive holds more than the plugin file the
  // adapter's rule names.
  const auto archive = zip("lantern.zip", {{"Lantern/Data/x.esp", "plugin bytes"}, {"Lantern/readme.txt", "r"}});
  const std::string payload = test::read_file(archive);
  serve_version(payload, test::HttpServer::text(200, payload));
  ASSERT_NO_FATAL_FAILURE(start_with_sites());

  auto found = ok("search_mods", R"({"query":{"query":"lantern","source_ids":["modrinth"]}})");
  const auto* mods = found.find("mods");
  ASSERT_TRUE(mods && mods->is_array() && !mods->items().empty()) << member(found, "mods");
  EXPECT_EQ(text_of(mods->items().front(), "project_id"), "AbCd1234");

  const auto resolution = resolve();
  ASSERT_FALSE(resolution.empty());
  auto receipt = ok("download_mod", download_payload("t1", resolution));
  EXPECT_EQ(text_of(receipt, "gameId"), "game_a");

  // Every progress event carries the page's task id; the last one says done.
  const auto progress = driver.events("download://progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& event : progress) EXPECT_EQ(text_of(parsed(event.payload), "taskId"), "t1") << event.payload;
  const auto last = parsed(progress.back().payload);
  ASSERT_TRUE(last.find("progress"));
  EXPECT_EQ(text_of(*last.find("progress"), "phase"), "completed");

  auto listed = ok("list_downloads", "{}");
  ASSERT_TRUE(listed.is_array() && !listed.items().empty());
  const auto& artifact = *listed.items().front().find("artifact");
  const std::string artifact_path = text_of(artifact, "path");
  EXPECT_EQ(text_of(listed.items().front(), "versionId"), "Vv111111");
  // Ties the listing to the bytes the host sent, so a truncated or altered file would show here
  // even though the download reported that it was completed.
  EXPECT_EQ(text_of(artifact, "sha256"), util::sha256_bytes(payload));
  // Listed once, under the game it was filed for, as the library entry it became.
  EXPECT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(text_of(listed.items().front(), "gameId"), "game_a");
  EXPECT_FALSE(text_of(listed.items().front(), "gameName").empty());
  EXPECT_EQ(text_of(listed.items().front(), "libraryEntryId"), text_of(receipt, "artifactId"));

  // The extra text lands inside the request object right after "source", so it must be empty or
  // start with a comma and be valid JSON. With an expectedSha256 the request ends in
  // "source":"modrinth","expectedSha256":"..." and the closing braces follow.
  const auto request = [&](const fs::path& path, std::string_view extra) {
    return fmt::format(
        R"({{"request":{{"gameId":"game_a","artifactPath":{},"filename":"lantern-paths.zip","name":"Lantern Paths",)"
        R"("modType":"plugin","source":"modrinth"{}}}}})",
        test::json_quote(path.string()), extra);
  };
  // The download was filed into the game's library, whose archives install
  // through the library's own road; planning the same bytes from the data
  // folder's "downloads" is this command's.
  auto filed = driver.call("plan_install", request(artifact_path, ""));
  // The refusal depends on where the file lies: the same bytes, written to "downloads" a few lines
  // below, can be planned.
  EXPECT_FALSE(filed.ok);
  EXPECT_NE(filed.value.find("此归档已归入游戏 Mod 库"), std::string::npos) << filed.value;
  EXPECT_NE(filed.value.find(R"("key":"install.archive_in_library")"), std::string::npos) << filed.value;
  const auto payload_path = driver.data_dir() / "downloads" / "lantern-paths.zip";
  test::write_file(payload_path, payload);
  // A payload that is not the one expected is refused before anything is
  // stored.
  auto mismatched = driver.call(
      "plan_install",
      request(payload_path, R"(,"expectedSha256":"0000000000000000000000000000000000000000000000000000000000000000")"));
  EXPECT_FALSE(mismatched.ok);
  EXPECT_NE(mismatched.value.find("载荷 SHA-256 与预期不符，拒绝安装"), std::string::npos) << mismatched.value;
  // Unknown keys of the request are the frame's: nothing runs.
  auto unknown = driver.call("plan_install", request(payload_path, R"(,"game_id":"game_a")"));
  // The request already has a gameId, so the added game_id is an extra key in another spelling. It
  // is refused rather than ignored or taken as a second name for the field.
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.value.find("invalid args `request` for command `plan_install`"), std::string::npos)
      << unknown.value;
  // Checked after all three refusals, so none of them may leave an install row behind.
  EXPECT_EQ(rows_of("installs"), 0u);

  // The same path that was refused with a wrong hash is accepted with the right one, so the
  // earlier refusal left nothing that blocks a new plan.
  auto preview = ok("plan_install", request(payload_path, fmt::format(R"(,"expectedSha256":"{}")",
                                                                     util::sha256_bytes(payload))));
  const std::string install_id = text_of(preview, "installId");
  ASSERT_FALSE(install_id.empty());
  // The preview carries two ids: the plan's, which is applied once, and the install's, which names
  // the record in all later calls.
  apply(text_of(*preview.find("plan"), "id"));

  auto installs = ok("list_installs", R"({"gameId":"game_a"})");
  ASSERT_EQ(installs.items().size(), 1u);
  EXPECT_EQ(text_of(installs.items().front(), "id"), install_id);
  EXPECT_EQ(text_of(installs.items().front(), "status"), "enabled");

  // An enabled install is not the list's to drop.
  auto drop = driver.call("remove_managed_mod",
                          fmt::format(R"({{"gameId":"game_a","target":{{"kind":"record","id":{}}}}})",
                                      test::json_quote(install_id)));
  EXPECT_FALSE(drop.ok);
  EXPECT_EQ(drop.value, keyed_error("mod_management.record_still_in_use", "冲突: 请先完成卸载或回滚，再从管理列表删除"));

  auto inspection = ok("inspect_install", fmt::format(R"({{"installId":{}}})", test::json_quote(install_id)));
  // member() gives the value's JSON text, so the boolean is compared with the word "true".
  EXPECT_EQ(member(inspection, "canUninstall"), "true");
  const auto* files = inspection.find("files");
  ASSERT_TRUE(files && !files->items().empty());
  for (const auto& file : files->items()) EXPECT_EQ(text_of(file, "state"), "owned") << text_of(file, "path");

  auto uninstall = ok("plan_uninstall", fmt::format(R"({{"installId":{}}})", test::json_quote(install_id)));
  EXPECT_EQ(text_of(uninstall, "summary"), "卸载 Lantern Paths");
  apply(text_of(uninstall, "id"));
  installs = ok("list_installs", R"({"gameId":"game_a"})");
  // Uninstalling keeps the record and changes its status. The list therefore still has one row,
  // not none.
  ASSERT_EQ(installs.items().size(), 1u);
  EXPECT_EQ(text_of(installs.items().front(), "status"), "uninstalled");

  // Exactly one event for the whole run: neither the refused plans nor the uninstall may add
  // another.
  EXPECT_EQ(reported("mod_installed"), 1u);
}

// A running download stops on its task id; ids no download runs under are
// not found, and the stopped call says it was cancelled.
TEST_F(ModDriverTest, ADownloadIsCancelledByItsTaskId) {
  const std::string payload(4 << 20, 'z');
  // Integer division gives 4194304 / 40 = 104857 bytes a piece, and 40 of those make 4194280. The
  // last piece gets the remaining 24, so the body matches the announced length. At 250 ms between
  // pieces the transfer takes about ten seconds, which leaves time to cancel it.
  std::vector<std::string> pieces(40, std::string(payload.size() / 40, 'z'));
  pieces.back() += std::string(payload.size() - (payload.size() / 40) * 40, 'z');
  serve_version(payload, test::HttpServer::pieces(200, pieces, milliseconds(250), test::Framing::ContentLength));
  ASSERT_NO_FATAL_FAILURE(start_with_sites());

  // Sent before any download exists: an empty id gets the same answer as an unknown one and does
  // not mean "whatever is running".
  auto empty = driver.call("cancel_download", R"({"taskId":""})");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, R"({"key":"download.task_missing","args":{},"message":"未找到: 下载任务"})");

  const auto resolution = resolve();
  ASSERT_FALSE(resolution.empty());
  // send() returns without waiting for the answer. A blocking call would return only once the
  // download had ended, and there would be nothing left to cancel.
  const int running = driver.send("download_mod", download_payload("slow-1", resolution));
  // Cancelling right after send() could reach the app before the task is registered and be
  // answered as not found. The first "downloading" event proves that the task is running.
  ASSERT_TRUE(driver.wait_for_events([](const auto& seen) {
    for (const auto& e : seen)
      if (e.name == "download://progress" && e.payload.find(R"("phase":"downloading")") != std::string::npos)
        return true;
    return false;
  })) << "the download never reported progress";
  auto cancelled = driver.call("cancel_download", R"({"taskId":"slow-1"})");
  EXPECT_TRUE(cancelled.ok) << cancelled.value;
  EXPECT_EQ(cancelled.value, "null");
  // Two answers come back: the cancel call's own null, and the error of the download it stopped,
  // collected here by its request number.
  auto ended = driver.wait_for(running);
  EXPECT_FALSE(ended.ok);
  EXPECT_NE(ended.value.find("error.cancelled"), std::string::npos) << ended.value;
  // The id is released when the download ends, so cancelling it again finds no task.
  EXPECT_EQ(driver.call("cancel_download", R"({"taskId":"slow-1"})").value,
            R"({"key":"download.task_missing","args":{},"message":"未找到: 下载任务"})");
  // A cancelled transfer leaves no row in the list, not even an unfinished one.
  EXPECT_EQ(ok("list_downloads", "{}").items().size(), 0u);
}

// A download killed once its archive is whole in the library folder: after
// the next start it is in the library once, with its bytes, and listed as
// filed there; nothing of it is left in "downloads" and no second copy lies
// under "Mods".
TEST_F(ModDriverTest, ADownloadKilledAsItIsFiledIsInTheLibraryOnceAfterTheNextStart) {
  // Pseudo-random bytes hardly compress, so the archive stays near 2 MiB instead of shrinking to
  // almost nothing as repeated text would. The fixed seed makes the content the same in every run.
  std::string noise(std::size_t{2} << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& ch : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string payload = test::read_file(zip("lantern.zip", {{"Lantern/Data/x.esp", noise}}));
  serve_version(payload, test::HttpServer::text(200, payload));
  // The iterator's constructor throws on a folder that does not exist, so a missing root is
  // treated as an empty one.
  const auto files_below = [](const fs::path& root) {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  };

  test::HeadlessClient::Options stopping{.analytics_collector = collector_.url("/")};
  stopping.env = test::headless_site_env(sites, {std::string(test::SiteServer::kModrinthWeb)});
  // Names the point in the filing at which the app stops itself. The later start_with_sites()
  // leaves the variable out, so the second run can finish the work.
  stopping.env.emplace_back("TVL_TEST_FILING_STOP_AT", "after_archive_published");
  ASSERT_NO_FATAL_FAILURE(start(stopping));
  const auto resolution = resolve();
  ASSERT_FALSE(resolution.empty());
  // This call gets no answer because the app stops in the middle of it, so it has to be sent
  // without waiting.
  const int downloading = driver.send("download_mod", download_payload("t1", resolution));
  // The streamed text is evaluated only when the assertion fails, so the extra wait for the answer
  // costs nothing in a passing run.
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120)))
      << "the filing never stopped: " << driver.wait_for(downloading, std::chrono::seconds(1)).value;
  const auto placed = files_below(driver.data_dir() / "Mods");
  ASSERT_EQ(placed.size(), 1u) << "the archive is whole in the library when the app dies";
  EXPECT_EQ(util::sha256_bytes(test::read_file(placed.front())), util::sha256_bytes(payload));
  // SIGKILL also ends a stopped process and gives it no chance to clean up, so what lies on disk
  // now is what a crash would leave.
  ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  driver.finish();

  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  json::Value entries;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The list can still be empty just after the start, because the interrupted filing is finished
  // in the background. The loop gives up after 30 seconds and leaves the verdict to the assertions
  // below it.
  do {
    entries = ok("list_mod_library", R"({"gameId":"game_a"})");
    if (entries.is_array() && !entries.items().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.items().size(), 1u) << "the download is not in the library after the next start";
  const auto& entry = entries.items().front();
  const fs::path archive = driver.data_dir() / text_of(entry, "archiveRelativePath");
  EXPECT_EQ(test::read_file(archive), payload);

  const auto listed = ok("list_downloads", "{}");
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.items().size(), 1u);
  // The download row and the library entry must be joined again after the restart, and not just
  // exist side by side.
  EXPECT_EQ(text_of(listed.items().front(), "libraryEntryId"), text_of(entry, "artifactId"));
  EXPECT_EQ(text_of(*listed.items().front().find("artifact"), "path"), archive.string());
  // Only the transfer's sidecar stays where the download was made.
  for (const auto& left : files_below(driver.data_dir() / "downloads"))
    EXPECT_EQ(left.extension(), ".json") << left;
  // Comparing the whole list proves both that the archive lies at the recorded path and that
  // "Mods" holds no other regular file, neither a copy nor a leftover.
  EXPECT_EQ(files_below(driver.data_dir() / "Mods"), std::vector<fs::path>{archive});
}

// A recorded download whose filing a kill interrupted, its file then
// changed on disk before the next start: one byte flipped where the
// download left it, the archive already in the library cut to half, or the
// file replaced by a link to a copy elsewhere or by a FIFO (neither is
// followed or opened, and neither stays due).
enum class Change { Flip, Cut, Link, Fifo };
// One crash and one change to the file. The first three values depend on each other: at
// "after_pending_commit" the bytes still lie in "downloads", so in_library is false, and at
// "after_archive_published" they lie in "Mods", so it is true. A wrong pair would make the test
// look in the wrong folder and find no file. The key also selects the expected message.
struct ChangedDownload {
  const char* name;
  const char* killed_at;  // the filing's crash point
  bool in_library;        // the bytes lie below "Mods", else below "downloads"
  Change change;
  const char* key;
};

// Each parameter row runs as its own test with a fresh SetUp, including the skip when 7zz is
// missing.
class ChangedDownloadTest : public ModDriverTest, public testing::WithParamInterface<ChangedDownload> {};

// Counts regular files only. A link to a regular file is included, because the check follows
// links, but a FIFO is not. An empty result therefore does not prove that a FIFO is gone, and the
// test looks at that path separately.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// An xorshift generator with a fixed seed: equal sizes give equal bytes, and a shorter result is
// the beginning of a longer one. The seed must not be zero, since every later state would then be
// zero too and the output would compress away.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& ch : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return out;
}

// At the next start the download is listed as to be downloaded again, in
// words (keyed), with none of its bytes left and nothing in the library;
// downloading it again files one entry with the host's bytes, and the list
// then holds that one download.
TEST_P(ChangedDownloadTest, IsToldAndCleanedAtTheNextStartAndDownloadsAgain) {
  const auto& c = GetParam();
  const std::string payload =
      test::read_file(zip("lantern.zip", {{"Lantern/Data/x.esp", noise(std::size_t{2} << 20)}}));
  serve_version(payload, test::HttpServer::text(200, payload));

  test::HeadlessClient::Options stopping{.analytics_collector = collector_.url("/")};
  stopping.env = test::headless_site_env(sites, {std::string(test::SiteServer::kModrinthWeb)});
  // The row chooses the crash point, and with it the folder in which the archive is left.
  stopping.env.emplace_back("TVL_TEST_FILING_STOP_AT", c.killed_at);
  ASSERT_NO_FATAL_FAILURE(start(stopping));
  const auto first = resolve();
  ASSERT_FALSE(first.empty());
  const int downloading = driver.send("download_mod", download_payload("t1", first));
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120)))
      << "the filing never stopped: " << driver.wait_for(downloading, std::chrono::seconds(1)).value;
  std::vector<fs::path> bytes;
  // The transfer's .json sidecar may lie beside the archive, so it is left out before the count is
  // checked. Exactly one file must remain, because the change below is made to the first.
  for (const auto& file : files_below(driver.data_dir() / (c.in_library ? "Mods" : "downloads")))
    if (file.extension() != ".json") bytes.push_back(file);
  ASSERT_EQ(bytes.size(), 1u);
  // The bytes are still intact at the crash, so whatever the next start reports comes from the
  // change made below.
  ASSERT_EQ(test::read_file(bytes.front()), payload);
  ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  driver.finish();
  const fs::path elsewhere = driver.home() / "elsewhere.zip";
  // Made while no app is running, so the next start is the first to see the change. Cut halves the
  // length. Flip keeps the length and turns one bit of the middle byte, so comparing sizes alone
  // would not notice it.
  switch (c.change) {
    case Change::Cut: fs::resize_file(bytes.front(), payload.size() / 2); break;
    case Change::Flip: {
      std::string changed = payload;
      changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
      test::write_file(bytes.front(), changed);
      break;
    }
    // The link leads to the very same bytes, so a check that followed it would find a matching
    // hash. The file must be rejected for being a link.
    case Change::Link:
      test::write_file(elsewhere, payload);
      fs::remove(bytes.front());
      fs::create_symlink(elsewhere, bytes.front());
      break;
    // Opening a FIFO for reading blocks until a writer appears, and here none ever does. An app
    // that opened it in the usual way would hang instead of reporting the problem.
    case Change::Fifo:
      fs::remove(bytes.front());
      ASSERT_EQ(::mkfifo(bytes.front().c_str(), 0600), 0);
      break;
  }

  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  json::Value listed;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One row alone is not enough to stop the loop: it can be listed before the start-up check has
  // reached it, so the loop waits for a problem that is not null.
  do {
    listed = ok("list_downloads", "{}");
    if (listed.is_array() && listed.items().size() == 1 && listed.items().front().find("problem") &&
        !listed.items().front().find("problem")->is_null())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.items().size(), 1u);
  const auto& row = listed.items().front();
  EXPECT_EQ(member(row, "libraryEntryId"), "null");
  // The message depends on the key: file_changed says that the file was altered and deleted,
  // file_incomplete that it is partial or gone. The key is a plain character pointer, so it is
  // compared with a std::string to compare the text and not the addresses.
  EXPECT_EQ(member(row, "problem"),
            fmt::format(R"({{"args":{{"filename":"lantern-paths.zip"}},"key":"{}","message":{}}})", c.key,
                        test::json_quote(c.key == std::string("download.file_changed")
                                             ? "下载的文件 lantern-paths.zip 在下载后被改动，已删除。请重新下载。"
                                             : "下载的文件 lantern-paths.zip 不完整或已不存在，已清理。请重新下载。")));
  EXPECT_TRUE(ok("list_mod_library", R"({"gameId":"game_a"})").items().empty());
  // symlink_status looks at the path itself. A plain exists() follows links and would report a
  // dangling link as absent although it still lies there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bytes.front())));
  // Cleaning up may remove the link but must not touch the file it leads to.
  if (c.change == Change::Link) EXPECT_EQ(test::read_file(elsewhere), payload) << "the link is never followed";
  EXPECT_TRUE(files_below(driver.data_dir() / "Mods").empty());
  for (const auto& left : files_below(driver.data_dir() / "downloads"))
    EXPECT_EQ(left.extension(), ".json") << left;

  const auto second = resolve();
  ASSERT_FALSE(second.empty());
  // A new resolution and a new task id make this an ordinary download, served by the same route as
  // the first.
  auto receipt = ok("download_mod", download_payload("t2", second));
  auto library = ok("list_mod_library", R"({"gameId":"game_a"})");
  ASSERT_EQ(library.items().size(), 1u);
  const auto& entry = library.items().front();
  EXPECT_EQ(text_of(entry, "artifactId"), text_of(receipt, "artifactId"));
  const fs::path archive = driver.data_dir() / text_of(entry, "archiveRelativePath");
  EXPECT_EQ(util::sha256_bytes(test::read_file(archive)), util::sha256_bytes(payload));
  EXPECT_EQ(text_of(entry, "sha256"), util::sha256_bytes(payload));
  EXPECT_EQ(files_below(driver.data_dir() / "Mods"), std::vector<fs::path>{archive});
  listed = ok("list_downloads", "{}");
  // The count stays at one because the row with the problem is replaced. A second row would leave
  // the user with a warning for a mod that is now in the library.
  ASSERT_EQ(listed.items().size(), 1u) << "the new download replaces the one to download again";
  EXPECT_EQ(text_of(listed.items().front(), "libraryEntryId"), text_of(entry, "artifactId"));
  EXPECT_EQ(member(listed.items().front(), "problem"), "null");
}

// In the expected keys only a shortened file counts as incomplete; a flipped bit, a link and a
// FIFO all count as changed. The last argument turns each row's name into the test's name, so
// names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Downloads, ChangedDownloadTest,
    testing::Values(
        ChangedDownload{"flipped_in_downloads", "after_pending_commit", false, Change::Flip, "download.file_changed"},
        ChangedDownload{"cut_in_downloads", "after_pending_commit", false, Change::Cut, "download.file_incomplete"},
        ChangedDownload{"flipped_in_library", "after_archive_published", true, Change::Flip, "download.file_changed"},
        ChangedDownload{"cut_in_library", "after_archive_published", true, Change::Cut, "download.file_incomplete"},
        ChangedDownload{"linked_in_downloads", "after_pending_commit", false, Change::Link, "download.file_changed"},
        ChangedDownload{"fifo_in_library", "after_archive_published", true, Change::Fifo, "download.file_changed"}),
    [](const testing::TestParamInfo<ChangedDownload>& info) { return std::string(info.param.name); });

// A quit while the start-up filing hashes a recorded download: held there
// (the test stop) until the quit, the filing holds no write lock meanwhile
// (a user's change answers), the app ends within the bound, nothing was
// filed half, and the next start files it with the host's bytes.
TEST_F(ModDriverTest, AQuitWhileTheStartUpFilingHashesEndsTheAppAndTheNextStartFilesIt) {
  // Random content keeps the zip near 24 MiB, so hashing works on a large file and not on a few
  // compressed kilobytes.
  const std::string payload = test::read_file(zip("large.zip", {{"Lantern/Data/x.esp", noise(std::size_t{24} << 20)}}));
  serve_version(payload, test::HttpServer::text(200, payload));
  // Same options as start_with_sites() plus the stop point. This test needs two different points,
  // one for each of its first two starts.
  const auto with_stop = [&](const char* point) {
    test::HeadlessClient::Options options{.analytics_collector = collector_.url("/")};
    options.env = test::headless_site_env(sites, {std::string(test::SiteServer::kModrinthWeb)});
    options.env.emplace_back("TVL_TEST_FILING_STOP_AT", point);
    return options;
  };

  ASSERT_NO_FATAL_FAILURE(start(with_stop("after_pending_commit")));
  const auto resolution = resolve();
  ASSERT_FALSE(resolution.empty());
  (void)driver.send("download_mod", download_payload("t1", resolution));
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(120))) << "the filing never stopped";
  ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  driver.finish();
  // Joins the download with its library entry through the id they share and reads the database
  // file directly, so it also works while no app is running. The filing state is optional because
  // the column is NULL once nothing is left to file. If no row is found, a failure is recorded and
  // empty values are returned.
  const auto recorded = [&] {
    auto db = db::Db::open(driver.database());
    EXPECT_TRUE(db);
    auto conn = db->conn();
    auto row = conn->query_row<std::tuple<std::string, std::optional<std::string>, std::string>>(
        "SELECT a.id,a.filing_state,e.state FROM download_artifacts a JOIN mod_library_entries e ON e.id=a.id");
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row ? *row : std::tuple<std::string, std::optional<std::string>, std::string>{};
  };
  const auto [artifact_id, before_state, before_entry] = recorded();
  // The crash point comes after this commit: the download is marked as due and its library entry
  // as pending, and the next start picks up the work from these two values.
  ASSERT_EQ(before_state, "due");
  ASSERT_EQ(before_entry, "pending");

  // This start finds the due row and begins to hash the file, where the second stop point catches
  // it.
  ASSERT_NO_FATAL_FAILURE(start(with_stop("while_hashing")));
  ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(60))) << "the filing never hashed";
  // The whole process is stopped and could not answer a command, so it has to be resumed first.
  // The filing itself stays held at its point until the quit.
  ASSERT_EQ(::kill(driver.pid(), SIGCONT), 0);
  // A change that takes the write lock answers while the hash waits.
  auto bind = driver.call("bind_mod_library_entry",
                          fmt::format(R"({{"gameId":"game_a","artifactId":{}}})", test::json_quote(artifact_id)));
  // The refusal is expected, since a pending entry cannot be bound yet. What counts is that an
  // answer arrives at all: if the filing held the write lock, this call would be stuck behind it.
  EXPECT_FALSE(bind.ok);
  EXPECT_NE(bind.value.find("library.entry_missing"), std::string::npos) << bind.value;
  const auto quit_at = std::chrono::steady_clock::now();
  // An exit code of 0 means that the app ended by itself and was not killed. The clock is read
  // just before, so the bound of five seconds covers the whole shutdown.
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(5));
  // Reads the same row again: the interrupted hash must neither mark the filing as done nor drop
  // it.
  const auto [same_id, after_state, after_entry] = recorded();
  EXPECT_EQ(after_state, "due") << "the quit leaves the filing to the next start";
  EXPECT_EQ(after_entry, "pending");

  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  json::Value entries;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    entries = ok("list_mod_library", R"({"gameId":"game_a"})");
    if (entries.is_array() && !entries.items().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(entries.items().size(), 1u) << "the next start did not file it";
  const auto& entry = entries.items().front();
  // The id is the one recorded before the first kill, so the old download was filed and not
  // fetched anew under another id.
  EXPECT_EQ(text_of(entry, "artifactId"), artifact_id);
  EXPECT_EQ(util::sha256_bytes(test::read_file(driver.data_dir() / text_of(entry, "archiveRelativePath"))),
            util::sha256_bytes(payload));
  // A filing that is done clears its state to NULL, so later starts have nothing due for this row.
  EXPECT_EQ(std::get<1>(recorded()), std::nullopt);
}

// The dependency registry: an id is held while its command runs, refused to
// a second command meanwhile, cancelled through it, and free again after.
TEST_F(ModDriverTest, DependencyOperationsShareOneIdSpace) {
  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  const std::string id = "0b7e4a1c-52f3-4d5e-9a7b-3c2d1e0f9a8b";
  const std::string check = fmt::format(
      R"({{"request":{{"gameId":"game_a","dependencies":[]}},"operationId":{}}})", test::json_quote(id));
  // An empty dependency list is enough to run the command once under the id. The cancel further
  // down then finds the id free again.
  auto report = ok("check_modrinth_dependencies", check);
  EXPECT_EQ(text_of(report, "gameId"), "game_a");

  // Text that is not a UUID is refused while the arguments are read. A well-formed id that nobody
  // holds is no error: the next call answers false.
  auto not_uuid = driver.call("cancel_modrinth_dependency_graph", R"({"operationId":"not-a-uuid"})");
  EXPECT_FALSE(not_uuid.ok);
  EXPECT_NE(not_uuid.value.find("invalid args `operationId` for command `cancel_modrinth_dependency_graph`"),
            std::string::npos)
      << not_uuid.value;
  EXPECT_EQ(driver.call("cancel_modrinth_dependency_graph", fmt::format(R"({{"operationId":{}}})",
                                                                        test::json_quote(id)))
                .value,
            "false");

  // A graph walk held up by a slow site keeps the id.
  sites.route("/v2/version/GrRoot01", test::HttpServer::pieces(200, {"{", "}"}, milliseconds(5000)));
  const int walking = driver.send(
      "resolve_modrinth_dependency_graph",
      fmt::format(R"({{"request":{{"version_id":"GrRoot01","game_version":"1.20.1","loader":"fabric"}},)"
                  R"("operationId":{}}})",
                  test::json_quote(id)));
  // The second command may be sent only once the walk holds the id. The request seen at the site
  // shows that the walk is under way, and the five seconds between its two pieces keep it there.
  ASSERT_TRUE(sites.wait_for_requests(1)) << "the walk never asked the site";
  auto second = driver.call("check_modrinth_dependencies", check);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, R"({"key":"install.dependency_check_running","args":{},"message":"冲突: 依赖核对请求 ID 正在使用"})");
  // Checking, walking and reviewing are different commands, yet each is refused while another of
  // them holds the id.
  auto review = driver.call(
      "review_modrinth_dependency_graph",
      fmt::format(R"({{"request":{{"artifactId":"a1","gameId":"game_a","gameVersion":"1.20.1","loader":"fabric"}},)"
                  R"("operationId":{}}})",
                  test::json_quote(id)));
  EXPECT_EQ(review.value, R"({"key":"install.dependency_check_running","args":{},"message":"冲突: 依赖核对请求 ID 正在使用"})");
  // The cancel uses the same id as the walk it stops and is not refused as a second user of it. It
  // answers true because something was running.
  auto cancel = driver.call("cancel_modrinth_dependency_graph", fmt::format(R"({{"operationId":{}}})",
                                                                              test::json_quote(id)));
  EXPECT_EQ(cancel.value, "true");
  auto walked = driver.wait_for(walking);
  EXPECT_FALSE(walked.ok);
  EXPECT_NE(walked.value.find("error.cancelled"), std::string::npos) << walked.value;
  // Freed before the answer: the same id runs again.
  EXPECT_TRUE(driver.call("check_modrinth_dependencies", check).ok);
}

// A local archive enters the library only through a reviewed copy: plan,
// apply, register, then the library lists, binds and hides it.
TEST_F(ModDriverTest, ALocalArchiveIsImportedListedBoundAndHidden) {
  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  const auto picked = zip("picked.zip", {{"Mod/Data/x.esp", "bytes"}});
  // Kept to show at the end that planning, applying and registering only read the picked file.
  const std::string before = test::read_file(picked);
  // Archives the import refuses are refused before anything is staged or
  // planned, each under its key with the path as typed.
  const auto refused = [](std::string_view key, const std::string& path, std::string_view message) {
    // Builds the full expected error. The path appears in it exactly as it was sent, without being
    // resolved or shortened. In the loop below, a local variable of the same name holds the app's
    // answer and hides this helper.
    return fmt::format(R"({{"key":{},"args":{{"path":{}}},"message":{}}})", test::json_quote(key),
                       test::json_quote(path), test::json_quote(message));
  };
  const std::string not_absolute = "权限被拒绝: Import requires an absolute, non-traversing selected path";
  // The file has to exist, so that it is refused for its type and not for being missing.
  test::write_file(driver.home() / "picked" / "tool.exe", "MZ");
  // A relative path, an absolute path that climbs through ".." although it ends at a real archive,
  // and a file type that cannot be imported. The first two share one key and message.
  const struct {
    std::string path;
    std::string answer;
  } refusals[] = {
      {"picked/picked.zip", refused("import.not_absolute", "picked/picked.zip", not_absolute)},
      {(driver.home() / "picked" / ".." / "picked" / "picked.zip").string(),
       refused("import.not_absolute", (driver.home() / "picked" / ".." / "picked" / "picked.zip").string(),
               not_absolute)},
      {(driver.home() / "picked" / "tool.exe").string(),
       refused("import.not_archive_type", (driver.home() / "picked" / "tool.exe").string(),
               "不支持: Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported")},
  };
  for (const auto& refusal : refusals) {
    auto refused = driver.call("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(refusal.path)));
    EXPECT_FALSE(refused.ok) << refusal.path;
    EXPECT_EQ(refused.value, refusal.answer) << refusal.path;
  }
  // No transaction row may exist after the refusals, so each of them came before anything was
  // recorded.
  EXPECT_EQ(rows_of("file_transactions"), 0u);

  auto preview = ok("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(picked.string())));
  EXPECT_EQ(member(preview, "warnings"),
            R"(["Only a read-only snapshot was staged. The destination changes only after native approval and apply; )"
            R"(installation requires a separate reviewed plan.","SHA-256 proves snapshot integrity, not archive safety )"
            R"(or compatibility. Nothing was extracted or executed. Failed and cancelled scratch files are removed."])");
  EXPECT_EQ(text_of(preview, "sourcePath"), picked.string());
  const std::string plan_id = text_of(*preview.find("plan"), "id");

  // The plan's id also serves as the transaction id. Registering before the plan is applied is
  // refused, because the copy is not committed yet.
  auto early = driver.call("register_imported_mod",
                           fmt::format(R"({{"gameId":"game_a","transactionId":{}}})", test::json_quote(plan_id)));
  EXPECT_EQ(early.value, R"({"key":"import.register_not_committed","args":{},"message":"权限被拒绝: 仅能归类由桌面文件选择器导入且已提交的归档"})");

  apply(plan_id);
  auto entry = ok("register_imported_mod",
                  fmt::format(R"({{"gameId":"game_a","transactionId":{}}})", test::json_quote(plan_id)));
  const std::string artifact_id = text_of(entry, "artifactId");
  ASSERT_FALSE(artifact_id.empty());
  // The import copies: the archive the user picked stays where it was, with the same bytes.
  EXPECT_EQ(test::read_file(picked), before) << "the picked file is never changed";

  auto library = ok("list_mod_library", R"({"gameId":"game_a"})");
  ASSERT_EQ(library.items().size(), 1u);
  EXPECT_EQ(text_of(library.items().front(), "artifactId"), artifact_id);
  auto bound = ok("bind_mod_library_entry",
                  fmt::format(R"({{"gameId":"game_a","artifactId":{}}})", test::json_quote(artifact_id)));
  EXPECT_EQ(text_of(bound, "gameId"), "game_a");

  // Targets of another kind or shape are the frame's, and nothing runs.
  for (const char* target : {R"({"kind":"install","id":"x"})", R"({"kind":"archive"})",
                             R"({"kind":"archive","id":"x","extra":1})", R"(["archive"])"}) {
    // The four targets are an unknown kind, an object without an id, an object with an extra key,
    // and an array that is one element short. Each must fail while the arguments are read, so the
    // library still lists its entry afterwards.
    auto refused = driver.call("remove_managed_mod", fmt::format(R"({{"gameId":"game_a","target":{}}})", target));
    EXPECT_FALSE(refused.ok) << target;
    EXPECT_NE(refused.value.find("invalid args `target` for command `remove_managed_mod`"), std::string::npos)
        << target << ": " << refused.value;
  }
  EXPECT_EQ(ok("list_mod_library", R"({"gameId":"game_a"})").items().size(), 1u);

  // Hidden once; a repeat, in the array form, changes nothing.
  for (const auto& target : {fmt::format(R"({{"kind":"archive","id":{}}})", test::json_quote(artifact_id)),
                             fmt::format(R"(["archive",{}])", test::json_quote(artifact_id))}) {
    // The first pass hides the entry with the object form. The second sends the same id as an
    // array and must give the same null and the same empty list, so a repeated removal is not an
    // error.
    auto removed = driver.call("remove_managed_mod", fmt::format(R"({{"gameId":"game_a","target":{}}})", target));
    EXPECT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(removed.value, "null");
    EXPECT_EQ(ok("list_mod_library", R"({"gameId":"game_a"})").items().size(), 0u);
  }
  // Only the one committed import is reported; the three refused paths and the early registration
  // add nothing.
  EXPECT_EQ(reported("mod_archive_import_committed"), 1u);
}

// The installer-script preview reads archives of "downloads" and "staging"
// only; anything else is refused before it is read.
TEST_F(ModDriverTest, AnInstallerScriptIsPreviewedOnlyInsideItsFolders) {
  ASSERT_NO_FATAL_FAILURE(start_with_sites());
  // Holds each file that the script names as a source, so the preview works on a complete archive.
  const std::map<std::string, std::string> members = {{"fomod/ModuleConfig.xml", std::string(kChoiceConfig)},
                                                      {"Core/a.esp", "a"},
                                                      {"Extra/extra.esp", "e"},
                                                      {"Extra/patch.esp", "p"}};
  const auto inside = driver.data_dir() / "downloads" / "choice.zip";
  ASSERT_TRUE(test::make_zip(driver.home() / "zip-work", members, inside));
  auto preview = ok("preview_fomod", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(inside.string())));
  const auto* groups = preview.find("groups");
  ASSERT_TRUE(groups && groups->is_array());
  // Both groups are listed, in the order in which the script declares them.
  ASSERT_EQ(groups->items().size(), 2u);
  EXPECT_EQ(text_of(groups->items()[0], "name"), "Extras");
  EXPECT_EQ(text_of(groups->items()[1], "name"), "Patch");
  // The option is shown although no flag "hd" is set: the dependency in the script changes the
  // option's type and does not hide it.
  EXPECT_NE(member(groups->items()[1], "options").find("Patched"), std::string::npos);

  // The same members are zipped into a folder outside the data directory, so only the location can
  // be the reason for the refusal.
  const auto outside = zip("choice.zip", members);
  auto refused = driver.call("preview_fomod", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(outside.string())));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.find("path.outside_allowed"), std::string::npos) << refused.value;
}

}  // namespace
}  // namespace tvl::commands
