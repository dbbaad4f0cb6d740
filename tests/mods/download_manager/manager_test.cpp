/*
 * Exercises the download manager's rules around a transfer: option limits, the directory guard,
 * markers, discarding, locking, retry reports and the choice of a partial to continue. The tests
 * build a manager over a temporary data folder, call it, then compare the returned error or
 * artifact with the files left on disk and the requests the local server saw. Progress reports
 * collected by a Recorder show which phase and attempt a transfer had reached. The Scan tests
 * write a part and its JSON sidecar first, so the next transfer must choose between a range
 * request and a fresh start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "download_fixture.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::download {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;
using test_fixture::DownloadTest;
using test_fixture::Recorder;
using P = DownloadPhase;

using test_fixture::kTag;

using Manager = DownloadTest;

// The attempt count may run from 1 to 10, both ends included: 0 and 11 are refused, 1 and 10
// accepted. A size limit of zero is refused with the same message.
TEST_F(Manager, OptionsAreChecked) {
  for (std::uint32_t attempts : {0u, 11u}) {
    SCOPED_TRACE(attempts);
    EXPECT_THAT(manager({.max_attempts = attempts}), IsError(Kind::Invalid, "下载重试次数或大小限制无效"));
  }
  EXPECT_THAT(manager({.max_bytes = 0}), IsError(Kind::Invalid, "下载重试次数或大小限制无效"));
  TVL_ASSERT_OK(manager({.max_attempts = 1}));
  TVL_ASSIGN_OR_FAIL(auto m, manager({.max_attempts = 10}));
  EXPECT_EQ(m.root(), downloads());
}

TEST_F(Manager, GuardAcceptsOnlyDirectChildren) {
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  std::filesystem::create_directories(downloads() / "a" / "b");
  std::filesystem::create_directory(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", downloads() / "link");
  TVL_ASSERT_OK(m.guard_dir(downloads() / "a"));
  // The root is not a child of itself, and a/b lies one level too deep, so both count as out of
  // bounds although they are real directories under the data folder.
  EXPECT_THAT(m.guard_dir(downloads()), IsError(Kind::Denied, "下载缓存越界"));
  EXPECT_THAT(m.guard_dir(downloads() / "a" / "b"), IsError(Kind::Denied, "下载缓存越界"));
  EXPECT_THAT(m.guard_dir(downloads() / "link"), IsError(Kind::Denied, "下载目录不得是符号链接"));
  EXPECT_THAT(m.guard_dir(downloads() / "missing"), IsErrorKind(Kind::Io));

  // A parent of the root replaced by a link elsewhere.
  std::filesystem::rename(dir / "data", dir / "data-real");
  // The old path still leads to the same directories, now through a link, so a check that "a"
  // exists would pass. The guard has to notice that the root no longer resolves as it did when the
  // manager was made.
  std::filesystem::create_directory_symlink(dir / "data-real", dir / "data");
  EXPECT_THAT(m.guard_dir(downloads() / "a"), IsError(Kind::Denied, "下载根目录已变化"));
}

TEST_F(Manager, SecondRejectKeepsTheFirstMarker) {
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  std::filesystem::create_directory(downloads() / "d");
  TVL_ASSERT_OK(m.reject(downloads() / "d", "p", "第一次"));
  // The marker is created, not overwritten: a second reason for the same stem fails with an I/O
  // error, and the first reason stays readable.
  EXPECT_THAT(m.reject(downloads() / "d", "p", "第二次"), IsErrorKind(Kind::Io));
  EXPECT_EQ(test::read_file(downloads() / "d" / "p.rejected"), "第一次");
}

TEST_F(Manager, DiscardDeletesOnlyThePartialsOwnFile) {
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  const auto d = downloads() / "d";
  std::filesystem::create_directory(d);
  // Builds a partial as a running transfer holds it: a part file, its sidecar and the open
  // descriptor. While the descriptor is open, the inode cannot be reused, so a new file under the
  // same name is certain to be a different one.
  auto make = [&](const std::string& stem) -> Partial {
    auto fd = safe_fs::platform::open_transfer(d / (stem + ".part"), safe_fs::platform::Transfer::Start);
    EXPECT_TRUE(fd.has_value());
    test::write_file(d / (stem + ".json"), "{}");
    return Partial{PartialMeta{stem, "x", "", std::nullopt}, d / (stem + ".part"), std::move(*fd), 0};
  };

  m.discard_partial(d, make("own"));
  EXPECT_FALSE(std::filesystem::exists(d / "own.part"));
  EXPECT_TRUE(std::filesystem::exists(d / "own.json"));  // the sidecar stays

  // With the name already gone there is nothing to delete. The call has to cope with that and
  // leave no helper file behind, which the loop at the end checks.
  auto gone = make("gone");
  std::filesystem::remove(d / "gone.part");
  m.discard_partial(d, std::move(gone));

  // The name now belongs to another file while the Partial still holds the old one. Deleting by
  // name alone would destroy a file that the transfer did not create.
  auto swapped = make("swapped");
  std::filesystem::remove(d / "swapped.part");
  test::write_file(d / "swapped.part", "someone else's");
  m.discard_partial(d, std::move(swapped));
  EXPECT_EQ(test::read_file(d / "swapped.part"), "someone else's");
  for (const auto& e : std::filesystem::directory_iterator(d))
    EXPECT_EQ(e.path().filename().string().find("discard-"), std::string::npos) << e.path();
}

TEST_F(Manager, ReceiptNeedsAnArchiveName) {
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  // The refusal comes from the file name. The fixture's resolver knows kHost alone, so an attempt
  // to look this host up would have ended in a different error.
  EXPECT_THAT(m.download_mcp_archive(10, "https://downloads.example.com/receipt.txt", "receipt.txt", {}, token),
              IsError(Kind::Unsupported, "网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"));
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(Manager, ResolvedModIsDownloadedWithItsWarnings) {
  files.route("/m.zip", HttpServer::text(200, "PK\x03\x04"));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  sources::ResolvedMod mod;
  mod.file_name = "m.zip";
  mod.download_url = url_of("/m.zip");
  mod.size = 4;
  // Has the 32 characters of an MD5 but does not belong to the body, so the comparison fails, not
  // the format.
  mod.hashes.md5 = util::sha256_bytes("").substr(0, 32);
  mod.warnings = {"站点未提供强 hash"};
  EXPECT_THAT(m.download_mod(mod, {}, token), IsError(Kind::Invalid, "下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  // Cleared so that the SHA-1 alone can cause the next refusal.
  mod.hashes.md5.reset();
  mod.hashes.sha1 = "b0f3bdbb5ff9a0d6f4d1bf1da3f9fa5cbc8a54d8";
  EXPECT_THAT(m.download_mod(mod, {}, token), IsErrorKind(Kind::Invalid));
  // Without a digest the download succeeds but is not called verified. The mod's own warning comes
  // first, followed by the two that the manager adds.
  mod.hashes = {};
  TVL_ASSIGN_OR_FAIL(auto artifact, m.download_mod(mod, {}, token));
  EXPECT_FALSE(artifact.integrity_verified);
  EXPECT_EQ(artifact.warnings, (std::vector<std::string>{"站点未提供强 hash", "没有来源 SHA-256/SHA-512；本地计算的 hash 不证明来源真实性",
                                                         "下载完成后必须审查归档路径、内容和安装计划"}));
}

TEST_F(Manager, CancelWhileAnotherTransferHoldsTheLock) {
  // Sends 4 of 100 announced bytes and then stalls, so the first transfer stays in its body,
  // holding the lock, until its token is cancelled.
  files.route("/hold.zip", [](HttpExchange& ex) {
    ex.head(200, {{"ETag", std::string(kTag)}}, test::Framing::ContentLength, 100);
    ex.write("PK\x03\x04");
    ex.stall();
  });
  TVL_ASSIGN_OR_FAIL(auto first, manager());
  TVL_ASSIGN_OR_FAIL(auto second, manager());
  runtime::CancellationToken first_token;
  std::atomic<bool> streaming{false};
  std::thread holder([&] {
    auto r = first.transfer(request_for("/hold.zip"), [&](const DownloadProgress& p) {
      if (p.phase == P::Downloading && p.downloaded > 0) streaming = true;
    }, first_token);
    EXPECT_THAT(r, IsErrorKind(Kind::Cancelled));
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!streaming && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(streaming);

  Recorder rec;
  runtime::CancellationToken second_token;
  std::thread canceller([&] {
    // Cancels once the second transfer is waiting for the global lock.
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(downloads() / download_id(request_for("/other.zip"))))
      std::this_thread::yield();
    second_token.cancel();
  });
  EXPECT_THAT(second.transfer(request_for("/other.zip"), rec.fn(), second_token), IsErrorKind(Kind::Cancelled));
  canceller.join();
  // The wait for the lock comes before the first progress report, so a transfer cancelled there
  // has not even reported Connecting.
  EXPECT_TRUE(rec.all.empty());
  // Must follow the second transfer's return: ending the first one earlier would free the lock,
  // and the second could go on. The join needs it too, since the server has stalled.
  first_token.cancel();
  holder.join();
}

TEST_F(Manager, CancelDuringBackOffNamesTheFailedAttempt) {
  files.route("/busy.zip", HttpServer::text(503, ""));
  // With an hour of back-off, the test can end soon only if cancelling interrupts the wait.
  TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 3600s}));
  Recorder rec;
  ProgressFn fn = [&](const DownloadProgress& p) {
    // Each call to fn() makes a new closure, but all of them append to the same Recorder.
    rec.fn()(p);
    if (p.phase == P::Retrying) token.cancel();
  };
  EXPECT_THAT(m.transfer(request_for("/busy.zip"), fn, token), IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(rec.phases(), (std::vector<std::pair<P, std::uint32_t>>{{P::Connecting, 1}, {P::Retrying, 1}, {P::Cancelled, 1}}));
}

TEST_F(Manager, LastTransientFailureNamesItsAttempt) {
  files.route("/busy.zip", HttpServer::text(429, ""));
  // Of two attempts the first 429 leads to Retrying and the second, with no attempt left, to
  // Failed with attempt 2. The zero delay keeps the test from waiting.
  TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 0ms, .max_attempts = 2}));
  Recorder rec;
  EXPECT_THAT(m.transfer(request_for("/busy.zip"), rec.fn(), token), IsError(Kind::Other, "下载返回 HTTP 429"));
  EXPECT_EQ(rec.phases(), (std::vector<std::pair<P, std::uint32_t>>{
                              {P::Connecting, 1}, {P::Retrying, 1}, {P::Connecting, 2}, {P::Failed, 2}}));
}

TEST_F(Manager, ExpectedSizeAboveTheLimitFailsBeforeAnything) {
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  auto req = request_for("/x.zip");
  // 11 expected bytes against a limit of 10 can be refused from the request alone, before a report
  // is made or a directory created.
  req.expected_size = 11;
  req.max_bytes = 10;
  Recorder rec;
  EXPECT_THAT(m.transfer(req, rec.fn(), token), IsError(Kind::Invalid, "文件超过下载大小限制"));
  EXPECT_TRUE(rec.all.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads() / download_id(req)));
}

// Partial files placed by hand, the way an earlier transfer leaves them.
class Scan : public DownloadTest {
 public:
  Scan() {
    files.route("/file.zip", [this](HttpExchange& ex) {
      auto range = ex.request().header("Range");
      if (!range) return (void)ex.reply(200, body, {{"ETag", std::string(kTag)}});
      // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=20-" gives 20,
      // answered with "bytes 20-39/40".
      const auto from = std::stoull(range->substr(6));
      ex.reply(206, std::string_view(body).substr(from),
               {{"ETag", std::string(kTag)},
                {"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}});
    });
    req = request_for("/file.zip");
    d = downloads() / download_id(req);
    std::filesystem::create_directories(d);
  }

  // Writes the first `length` bytes of body and a matching sidecar. The defaults describe a
  // partial that may be continued; a test spoils one argument at a time. An empty fingerprint
  // stands for the id of req, so req must be set before.
  void place(const std::string& stem, std::size_t length, std::string etag = std::string(kTag),
             std::optional<std::uint64_t> total = 40, std::string fingerprint = {}) {
    test::write_file(d / (stem + ".part"), body.substr(0, length));
    PartialMeta meta{stem, fingerprint.empty() ? download_id(req) : fingerprint, std::move(etag), total};
    test::write_file(d / (stem + ".json"), *json::to_text(meta));
  }

  // Looks at the latest request. No request at all and a request without a range both give
  // nullopt, so callers also check the artifact.
  std::optional<std::string> range_asked() {
    auto seen = files.requests();
    return seen.empty() ? std::nullopt : seen.back().header("Range");
  }

  // Four bytes of ZIP signature and 36 letters make 40, the total that place() records by default.
  const std::string body = "PK\x03\x04" + std::string(36, 'z');
  TransferRequest req;
  std::filesystem::path d;
};

TEST_F(Scan, LongestValidPartialIsContinued) {
  place("11111111-1111-4111-8111-111111111111", 10);
  place("22222222-2222-4222-8222-222222222222", 20);
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
  // Both parts are valid, so the longer one wins, and the artifact takes over its stem as id.
  EXPECT_EQ(range_asked(), "bytes=20-");
  EXPECT_EQ(artifact.id, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(test::read_file(artifact.path), body);
}

TEST_F(Scan, PartialsThatProveNothingAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(Scan&)> setup;
  };
  const std::string stem = "33333333-3333-4333-8333-333333333333";
  const std::vector<Case> cases = {
      {"complete", [&](Scan& s) { s.place(stem, 40); }},
      {"weak tag", [&](Scan& s) { s.place(stem, 10, "W/\"v1-strong\""); }},
      {"empty tag", [&](Scan& s) { s.place(stem, 10, ""); }},
      {"other request", [&](Scan& s) { s.place(stem, 10, std::string(kTag), 40, "another-download"); }},
      {"quarantined", [&](Scan& s) {
         s.place(stem, 10);
         // A directory under the marker's name is enough: what counts is that the name exists, not
         // what it holds.
         std::filesystem::create_directory(s.d / (stem + ".rejected"));
       }},
      {"stem differs", [&](Scan& s) {
         s.place(stem, 10);
         // Both files move together and still form a pair, but the stem recorded inside the
         // sidecar no longer agrees with their name.
         std::filesystem::rename(s.d / (stem + ".json"), s.d / "44444444-4444-4444-8444-444444444444.json");
         std::filesystem::rename(s.d / (stem + ".part"), s.d / "44444444-4444-4444-8444-444444444444.part");
       }},
      {"oversized sidecar", [&](Scan& s) {
         s.place(stem, 10);
         auto text = test::read_file(s.d / (stem + ".json"));
         // Trailing spaces leave the JSON valid, so the length of 4097 bytes is the sole reason to
         // skip it. The next test shows that 4096 is still read.
         test::write_file(s.d / (stem + ".json"), text + std::string(4097 - text.size(), ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that its files cannot be picked up here.
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    c.setup(*this);
    TVL_ASSIGN_OR_FAIL(auto m, manager());
    TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
    EXPECT_EQ(range_asked(), std::nullopt);
    EXPECT_NE(artifact.id, stem);
    EXPECT_EQ(test::read_file(artifact.path), body);
  }
}

TEST_F(Scan, SidecarOfExactlyTheLimitIsRead) {
  const std::string stem = "55555555-5555-4555-8555-555555555555";
  place(stem, 10);
  auto text = test::read_file(d / (stem + ".json"));
  test::write_file(d / (stem + ".json"), text + std::string(4096 - text.size(), ' '));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
  EXPECT_EQ(range_asked(), "bytes=10-");
  EXPECT_EQ(artifact.id, stem);
}

TEST_F(Scan, AlreadyCommittedNameIsAConflictAndKeepsThePartial) {
  const std::string stem = "66666666-6666-4666-8666-666666666666";
  place(stem, 10);
  // Occupies the name "<id>-mod.zip" under which the continued partial would be committed.
  test::write_file(d / (stem + "-mod.zip"), "earlier");
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  EXPECT_THAT(m.transfer(req, {}, token), IsErrorKind(Kind::Conflict));
  // The missing 30 bytes were fetched and appended to the 10 before the commit failed, so the part
  // is complete and the earlier file untouched.
  EXPECT_EQ(test::read_file(d / (stem + ".part")), body);
  EXPECT_EQ(test::read_file(d / (stem + "-mod.zip")), "earlier");
}

}  // namespace
}  // namespace tvl::download
