/*
 * Runs whole downloads against a test HTTP server. A test routes a body on `files`, adds a
 * resolution that points at it, and calls download(), which takes the resolution, fetches the
 * bytes, catalogs the artifact and files it in the library while progress events reach `sink`. A
 * task id stays registered for as long as its run lasts, which is what cancel() and the refusal of
 * duplicates depend on. The tests also fix the order of the argument checks, because that order
 * decides whether a resolution is still usable after a refusal.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tasks_fixture.h"

namespace tvl::download_tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;
using test_fixture::TasksTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using DownloadRun = TasksTest;

// Begins with the signature of a ZIP local file header. The space after \x04 matters: a hex digit
// there would be read as part of the escape.
constexpr std::string_view kBody = "PK\x03\x04 a mod archive's bytes";

// Waits, with a deadline, until `done` holds.
template <typename F>
bool eventually(F done) {
  // steady_clock is not moved by changes to the wall clock, so the limit is a true 20 seconds.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the deadline, so one that already holds returns at once without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(DownloadRun, DownloadFormFilesTheFileAndReportsItsProgress) {
  files.route("/mod.zip", HttpServer::text(200, std::string(kBody)));
  const auto id = resolutions.add(resolved("/mod.zip"));
  TVL_ASSIGN_OR_FAIL(auto receipt, download(download_args("task-1", id)));

  EXPECT_EQ(receipt.artifact.filename, "mod.zip");
  EXPECT_EQ(receipt.artifact.size, kBody.size());
  EXPECT_EQ(receipt.artifact.sha256, util::sha256_bytes(kBody));
  // The receipt points into the library folder and no longer at the downloads folder.
  EXPECT_TRUE(paths::starts_with(receipt.artifact.path, layout().mods())) << receipt.artifact.path;
  EXPECT_EQ(test::read_file(receipt.artifact.path), kBody);
  EXPECT_EQ(receipt.game_id, "game_1");
  EXPECT_EQ(receipt.game_name, "G");
  TVL_ASSIGN_OR_FAIL(auto record, artifacts::for_id(engine(), receipt.artifact.id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->artifact.path, receipt.artifact.path);  // filed: the catalog names the library copy

  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  // The payload starts with the report and ends with the task id, for each event of the run.
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "download://progress");
    EXPECT_THAT(payload, StartsWith("{\"progress\":{\"id\":\""));
    EXPECT_THAT(payload, ::testing::EndsWith(",\"taskId\":\"task-1\"}"));
  }
  EXPECT_THAT(events.back().second, HasSubstr("\"phase\":\"completed\""));
  // The run has ended: nothing is registered under its id any more.
  EXPECT_THAT(tasks->cancel("task-1"), IsError(Kind::NotFound, "下载任务"));
  // A successful run uses up its resolution.
  EXPECT_FALSE(resolutions.holds(id));
}

// A download whose filing fails stays catalogued; the retry form files it
// by the id the message names, without the network and without events.
TEST_F(DownloadRun, FilingFailureNamesTheArtifactAndTheRetryFilesIt) {
  files.route("/mod.zip", HttpServer::text(200, std::string(kBody)));
  const auto id = resolutions.add(resolved("/mod.zip"));
  // With the library folder moved away the transfer can still finish, and just the filing step
  // fails.
  fs::rename(layout().mods(), base_ / "Mods-away");

  // Kept unchecked for now, since the expected message holds an artifact id that has to be read
  // from the catalog first.
  const auto failed = download(download_args("task-1", id));
  TVL_ASSIGN_OR_FAIL(auto catalogued, artifacts::list(engine()));
  ASSERT_EQ(catalogued.size(), 1u);
  const auto artifact_id = catalogued.front().artifact.id;
  EXPECT_THAT(failed, IsError(Kind::Other, StartsWith(fmt::format(
                                               "下载文件已保存，但尚未入库（artifactId={}）。请重试该回执（桌面 Agent: "
                                               "retry_mod_library_download），不要重新下载。",
                                               artifact_id))));
  EXPECT_TRUE(fs::exists(catalogued.front().artifact.path));

  fs::rename(base_ / "Mods-away", layout().mods());
  // Both counts are taken after the failed run, so equal values later show that the retry added no
  // request and no event.
  const auto requests = files.request_count();
  const auto events = sink->events().size();
  DownloadModArgs retry;
  // A fresh download would refuse this id. The retry form neither checks nor registers it, which
  // the cancel() at the end confirms.
  retry.task_id = "not a valid task id!";
  retry.artifact_id = artifact_id;
  retry.classification = for_game("game_1");
  TVL_ASSIGN_OR_FAIL(auto receipt, download(retry));
  EXPECT_EQ(receipt.artifact.id, artifact_id);
  EXPECT_TRUE(paths::starts_with(receipt.artifact.path, layout().mods()));
  EXPECT_EQ(test::read_file(receipt.artifact.path), kBody);
  EXPECT_EQ(files.request_count(), requests);
  EXPECT_EQ(sink->events().size(), events);
  EXPECT_THAT(tasks->cancel("not a valid task id!"), IsError(Kind::NotFound, "下载任务"));
}

TEST_F(DownloadRun, ArgumentsAreCheckedInOrder) {
  const auto id = resolutions.add(resolved("/never.zip"));
  DownloadModArgs both = download_args("", id);
  both.artifact_id = util::random_uuid();
  DownloadModArgs neither = download_args("", id);
  neither.resolution_id.reset();
  // The empty task id is invalid too, so getting this error shows that the choice between the two
  // ids is checked first.
  for (const auto& args : {both, neither}) {
    SCOPED_TRACE(args.artifact_id.value_or("neither"));
    EXPECT_THAT(download(args), IsError(Kind::Invalid, "请提供下载解析 ID 或已保存的下载回执 ID，不能同时提供"));
  }

  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  // Just the lower-case form with hyphens is accepted; other spellings of the same UUID are
  // refused, not normalized.
  for (const auto& bad : {upper, bare, std::string("")}) {
    SCOPED_TRACE(bad);
    // Checked before the task id, which is invalid here too.
    EXPECT_THAT(download(download_args("", bad)), IsError(Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"));
  }

  // 129 letters are one over the limit, and the last entry ends in the two UTF-8 bytes of an
  // accented letter, which are outside the permitted characters.
  for (const std::string& task : {std::string(""), std::string(129, 'a'), std::string("a b"), std::string("a.b"),
                                 std::string("t\xC3\xA9")}) {
    SCOPED_TRACE(task);
    EXPECT_THAT(download(download_args(task, id)), IsError(Kind::Invalid, "下载任务ID无效"));
  }

  // A good task id gets as far as the classification, which refuses a call
  // without one; the resolution stays usable.
  const std::string longest = std::string(126, 'a') + "-_";
  // 126 letters plus "-_" make 128 bytes, the longest id accepted, and show that both of those
  // marks are allowed.
  EXPECT_THAT(download(download_args(longest, id, std::nullopt)),
              IsError(Kind::Invalid, "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）"));
  EXPECT_TRUE(resolutions.holds(id));
  // No refusal above got as far as the network.
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(DownloadRun, ATakenResolutionIsGoneEvenWhenTheRunFailsAfterwards) {
  // No route is set up, as both calls fail before fetching anything.
  const auto id = resolutions.add(resolved("/mod.zip"));
  fs::rename(layout().downloads(), base_ / "downloads-real");
  // The link leads to the real folder, and the download is refused all the same.
  fs::create_directory_symlink(base_ / "downloads-real", layout().downloads());
  EXPECT_THAT(download(download_args("t", id)), IsError(Kind::Denied, "下载目录不得是符号链接"));
  // The link is still in place, yet the error is now about the resolution: it is looked up and
  // taken before the folder is checked, and a failure there does not put it back.
  EXPECT_THAT(download(download_args("t", id)), IsError(Kind::Denied, "下载解析 ID 不可用，请从来源重新解析版本"));
}

TEST_F(DownloadRun, ARunningTaskIdIsRefusedUntilCancelledAndEnded) {
  // Shared with the handler, which may outlive the test body until the
  // server stops.
  auto release = std::make_shared<std::atomic<bool>>(false);
  files.route("/hold.zip", [release](HttpExchange& ex) {
    // Announces 1000 bytes but sends 7, so the client keeps waiting and the run stays registered.
    ex.head(200, {}, test::Framing::ContentLength, 1000);
    ex.write("partial");
    // Also ends when pause() returns false, so the handler does not depend on `release` alone.
    while (!release->load() && ex.pause(5ms)) {
    }
  });
  files.route("/mod.zip", HttpServer::text(200, std::string(kBody)));
  const auto held = resolutions.add(resolved("/hold.zip"));
  // std::launch::async is required: a deferred call would not start until get(), and the wait
  // below would time out.
  auto first = std::async(std::launch::async, [&] { return download(download_args("same", held)); });
  // Once a request has arrived, the first run has registered its id, so the next call is sure to
  // meet it.
  ASSERT_TRUE(eventually([&] { return files.request_count() > 0; }));

  const auto second = resolutions.add(resolved("/mod.zip"));
  EXPECT_THAT(download(download_args("same", second)), IsError(Kind::Conflict, "下载任务已运行"));
  EXPECT_TRUE(resolutions.holds(second));  // refused before anything was taken

  // Has to come before first.get(), which would otherwise wait for a body that is never completed.
  TVL_ASSERT_OK(tasks->cancel("same"));
  EXPECT_THAT(first.get(), IsErrorKind(Kind::Cancelled));
  *release = true;
  // get() has returned, so the run is over and its id is free again; the next download reuses it.
  EXPECT_THAT(tasks->cancel("same"), IsError(Kind::NotFound, "下载任务"));

  TVL_ASSIGN_OR_FAIL(auto receipt, download(download_args("same", second)));
  EXPECT_EQ(test::read_file(receipt.artifact.path), kBody);
}

TEST_F(DownloadRun, ProgressEventsCarryTheReportAndTheTaskId) {
  const auto progress = progress_events(emitter, "t-7");
  download::DownloadProgress p;
  p.id = "abc";
  p.phase = download::DownloadPhase::Downloading;
  p.downloaded = 5;
  p.attempt = 2;
  progress(p);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "download://progress");
  // `total` was never set and is written as null instead of being left out.
  EXPECT_EQ(events[0].second,
            R"({"progress":{"id":"abc","phase":"downloading","downloaded":5,"total":null,"attempt":2},"taskId":"t-7"})");
  // Without a sink the report is dropped quietly.
  progress_events(events::Emitter{}, "t")(p);
}

TEST_F(DownloadRun, ArgumentsReadFromCamelCaseJson) {
  // The classification is a nested object here, while in agent arguments the game keys sit beside
  // the transfer's own.
  TVL_ASSIGN_OR_FAIL(auto args, json::from_text<DownloadModArgs>(
                                    R"({"taskId":"t","resolutionId":"r","classification":{"gameName":"Skyrim"}})"));
  EXPECT_EQ(args.task_id, "t");
  EXPECT_EQ(args.resolution_id, "r");
  EXPECT_FALSE(args.artifact_id);
  ASSERT_TRUE(args.classification);
  EXPECT_EQ(args.classification->game_name, "Skyrim");
  // taskId is required even when a resolution is given.
  EXPECT_THAT(json::from_text<DownloadModArgs>(R"({"resolutionId":"r"})"), IsErrorKind(Kind::Json));
}

}  // namespace
}  // namespace tvl::download_tasks
