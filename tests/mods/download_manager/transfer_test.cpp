/*
 * Runs whole transfers against a local TLS server whose handlers cut, stall, redirect or falsify
 * their answers. A test sets a route, makes a manager, calls transfer and then checks the result,
 * the order of progress phases, the headers the server received and the names left in the
 * download's directory. Those names tell the outcomes apart: a part with its sidecar can be
 * continued, a rejected marker means quarantine, and a lone sidecar means the part was deleted.
 * Routes, clock and free space must be set up before the transfer that depends on them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "download_fixture.h"

namespace tvl::download {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using test::Framing;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;
using test_fixture::DownloadTest;
using test_fixture::Recorder;
using P = DownloadPhase;

using test_fixture::kTag;

// The start of a "bytes=N-" range header.
std::optional<std::size_t> range_start(const HttpExchange& ex) {
  // Seven characters are not digits, six of "bytes=" and the final dash: "bytes=409600-" has 13,
  // so the 6 from position 6 are parsed. A missing header or a range with an end gives nullopt,
  // which callers treat as a request for the whole file.
  auto range = ex.request().header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  return std::stoull(range->substr(6, range->size() - 7));
}

// Answers a range request with the rest of `body`.
void answer_range(HttpExchange& ex, const std::string& body, std::size_t from) {
  // The end of a Content-Range is inclusive, hence size - 1. For a body of 1048576 bytes continued
  // at 409600 the header reads "bytes 409600-1048575/1048576".
  ex.reply(206, std::string_view(body).substr(from),
           {{"ETag", std::string(kTag)},
            {"Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size())}});
}

// The whole of `body` announced with a strong tag but cut after `cut`
// bytes; range requests get the rest.
test::Handler cut_then_ranges(std::string body, std::size_t cut) {
  // The handler keeps its own copy of the body because it outlives this call. Announcing the full
  // length and closing early is what lets the client see that bytes are missing.
  return [body = std::move(body), cut](HttpExchange& ex) {
    if (auto from = range_start(ex)) return answer_range(ex, body, *from);
    ex.head(200, {{"ETag", std::string(kTag)}}, Framing::ContentLength, body.size());
    ex.write(std::string_view(body).substr(0, cut));
    ex.close();
  };
}

using Transfer = DownloadTest;

// The lower-case hexadecimal digest `name` ("SHA512", "SHA1", "MD5") of `bytes`.
std::string digest_of(const char* name, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_get_digestbyname(name), nullptr);
  std::string hex;
  // Two digits per byte with a leading zero, so an MD5 gives 32 characters and a SHA-512 gives
  // 128. The loop ends at len, since the buffer has room for the longest digest.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

TEST_F(Transfer, TransientStatusesAreRetriedWithDoublingDelays) {
  const std::string body = body_of(64 * 1024);
  std::atomic<int> calls{0};
  files.route("/mod.zip", [&calls, body](HttpExchange& ex) {
    // The first two requests are told to come back, and the third gets the file.
    if (++calls <= 2) ex.reply(503, "busy");
    else ex.reply(200, body, {{"ETag", std::string(kTag)}});
  });
  TVL_ASSIGN_OR_FAIL(auto m, manager());

  // A frozen clock that only this test moves: a back-off ends when the
  // clock has been moved far enough, never by sleeping.
  base.freeze();
  std::atomic<bool> backing_off{false};
  std::mutex mu;
  std::vector<env::SteadyClock::time_point> retried, reconnected;
  Recorder rec;
  ProgressFn fn = [&](const DownloadProgress& p) {
    rec.fn()(p);
    std::lock_guard lock(mu);
    if (p.phase == P::Retrying) {
      // Read from base, not from env: a read through env would raise the counter that the loop
      // below takes as a sign that the transfer has looked at the clock.
      retried.push_back(base.steady_now());
      // Set after the time is stored, so the clock cannot move before the start of the back-off is
      // on record.
      backing_off = true;
    } else if (p.phase == P::Connecting && p.attempt > 1) {
      reconnected.push_back(base.steady_now());
      backing_off = false;
    }
  };
  std::atomic<bool> done{false};
  std::optional<Result<DownloadArtifact>> outcome;
  std::thread runner([&] {
    outcome = m.transfer(request_for("/mod.zip"), fn, token);
    done = true;
  });
  // The deadlines use the real clock. The frozen one would not bring them closer, and a hanging
  // transfer would hang the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Outside a back-off the clock stands still, so the time measured between Retrying and
    // Connecting is the delay alone.
    if (!backing_off) {
      std::this_thread::yield();
      continue;
    }
    // The count is taken before the clock moves, so a read made after the step is certain to
    // change it. Waiting for that read keeps the steps from running far past the end of the
    // back-off.
    const auto seen = env.reads.load();
    base.advance(10ms);
    while (env.reads.load() == seen && !done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // The outcome and both time lists are written by the runner thread, so they are read after the
  // join.
  runner.join();
  ASSERT_TRUE(outcome.has_value());
  TVL_ASSERT_OK(*outcome);

  EXPECT_EQ(rec.phases(), (std::vector<std::pair<P, std::uint32_t>>{{P::Connecting, 1},
                                                                     {P::Retrying, 1},
                                                                     {P::Connecting, 2},
                                                                     {P::Retrying, 2},
                                                                     {P::Connecting, 3},
                                                                     {P::Downloading, 3},
                                                                     {P::Verifying, 3},
                                                                     {P::Completed, 3}}));
  ASSERT_EQ(retried.size(), 2u);
  ASSERT_EQ(reconnected.size(), 2u);
  const auto first = reconnected[0] - retried[0], second = reconnected[1] - retried[1];
  // Default options wait 500 ms and then twice that. The clock moves in steps of 10 ms and may go
  // a few steps too far before the transfer reacts, hence the 60 ms of slack.
  EXPECT_GE(first, 500ms);
  EXPECT_LT(first, 560ms);
  EXPECT_GE(second, 1000ms);
  EXPECT_LT(second, 1060ms);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(Transfer, NotFoundFailsAtOnce) {
  files.route("/gone.zip", HttpServer::text(404, "no"));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  Recorder rec;
  auto r = m.transfer(request_for("/gone.zip"), rec.fn(), token);
  EXPECT_THAT(r, IsError(Kind::Invalid, "下载返回 HTTP 404"));
  // The failed report names the attempt that failed.
  EXPECT_EQ(rec.phases(), (std::vector<std::pair<P, std::uint32_t>>{{P::Connecting, 1}, {P::Failed, 1}}));
  // The default options leave attempts over, as the test before this one shows, but a 404 is final
  // and is not asked for again.
  EXPECT_EQ(files.request_count(), 1u);
}

TEST_F(Transfer, CutTransferResumesWithIfRangeAndVerifies) {
  const std::string body = body_of(1024 * 1024);
  // 400 KiB are 409600 bytes, so the second request has to start at that offset.
  files.route("/big.zip", cut_then_ranges(body, 400 * 1024));
  TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 0ms}));
  auto req = request_for("/big.zip");
  const auto source_sha256 = util::sha256_bytes(body);
  req.hashes.sha256 = source_sha256;
  Recorder rec;
  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, rec.fn(), token));

  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("Range").has_value());
  EXPECT_EQ(seen[1].header("Range"), "bytes=409600-");
  // If-Range makes the server send the rest only while the tag still matches; otherwise a whole
  // new file comes back. The identity encoding keeps offsets in the range equal to offsets in the
  // part file.
  EXPECT_EQ(seen[1].header("If-Range"), std::string(kTag));
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "identity");
  EXPECT_EQ(util::sha256_bytes(test::read_file(artifact.path)), source_sha256);
  EXPECT_EQ(artifact.sha256, source_sha256);
  EXPECT_EQ(artifact.size, body.size());
  EXPECT_TRUE(artifact.integrity_verified);
  EXPECT_EQ(artifact.path.filename(), artifact.id + "-mod.zip");
  // The second attempt's first report starts where the partial ended.
  std::lock_guard lock(rec.mu);
  auto resumed = std::find_if(rec.all.begin(), rec.all.end(),
                              [](const DownloadProgress& p) { return p.phase == P::Downloading && p.attempt == 2; });
  ASSERT_NE(resumed, rec.all.end());
  EXPECT_EQ(resumed->downloaded, 400u * 1024);
  EXPECT_EQ(resumed->total, body.size());
}

TEST_F(Transfer, BusyAnswerToARangeRequestKeepsThePartial) {
  const std::string body = body_of(300 * 1024);
  // Shared with the handler, which stays registered in the server after this variable is gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  files.route("/big.zip", [body, calls](HttpExchange& ex) {
    const int n = ++*calls;
    // Tested before the range, because the second request carries one too and would otherwise be
    // answered with the rest.
    if (n == 2) return (void)ex.reply(503, "busy");
    if (auto from = range_start(ex)) return answer_range(ex, body, *from);
    ex.head(200, {{"ETag", std::string(kTag)}}, Framing::ContentLength, body.size());
    ex.write(std::string_view(body).substr(0, 100 * 1024));
    ex.close();
  });
  TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 0ms}));
  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(request_for("/big.zip"), {}, token));
  EXPECT_EQ(test::read_file(artifact.path), body);
  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=102400-");
  // The 503 says nothing about the bytes on disk, so the third request continues from the same
  // 102400 and no marker is written.
  EXPECT_EQ(seen[2].header("Range"), "bytes=102400-");
  for (const auto& name : names_in(download_id(request_for("/big.zip")))) EXPECT_FALSE(name.ends_with(".rejected"));
}

TEST_F(Transfer, RangeAnswersThatDoNotProveTheBytesQuarantineThePartial) {
  const std::string body = body_of(200 * 1024);
  const std::size_t cut = 50 * 1024, n = body.size();
  struct Case {
    std::string name;
    int status;
    test::HeaderList headers;
    std::string body;
  };
  // The part ends at 51200 of 204800 bytes. Each answer breaks one condition for appending to it:
  // the status, the same strong tag, a range that reaches the last byte, or the same total. The
  // short range stops at 204798 and the other total claims 204801, both with bodies that fit their
  // own headers.
  const std::vector<Case> cases = {
      {"whole file", 200, {{"ETag", "\"v2\""}}, body},
      {"other tag", 206, {{"ETag", "\"v2\""}, {"Content-Range", fmt::format("bytes {}-{}/{}", cut, n - 1, n)}}, body.substr(cut)},
      {"weak tag", 206, {{"ETag", "W/" + std::string(kTag)}, {"Content-Range", fmt::format("bytes {}-{}/{}", cut, n - 1, n)}}, body.substr(cut)},
      {"short range", 206, {{"ETag", std::string(kTag)}, {"Content-Range", fmt::format("bytes {}-{}/{}", cut, n - 2, n)}}, body.substr(cut, n - cut - 1)},
      {"other total", 206, {{"ETag", std::string(kTag)}, {"Content-Range", fmt::format("bytes {}-{}/{}", cut, n, n + 1)}}, body.substr(cut) + "x"},
      {"unsatisfiable", 416, {{"Content-Range", fmt::format("bytes */{}", n)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status and index give every case its own path, such as "/20000.zip" and "/20601.zip". With
    // it comes a separate download directory, so one case's marker is not counted in another.
    const auto path = fmt::format("/{}.zip", c.status * 100 + static_cast<int>(&c - cases.data()));
    auto calls = std::make_shared<std::atomic<int>>(0);
    files.route(path, [body, cut, c, calls](HttpExchange& ex) {
      const int k = ++*calls;
      if (k == 1) {
        ex.head(200, {{"ETag", std::string(kTag)}}, Framing::ContentLength, body.size());
        ex.write(std::string_view(body).substr(0, cut));
        return ex.close();
      }
      if (k == 2) return (void)ex.reply(c.status, c.body, c.headers);
      // By now the part has been set aside, and the file is fetched whole under its new tag.
      ex.reply(200, body, {{"ETag", "\"v2\""}});
    });
    TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 0ms}));
    auto req = request_for(path);
    TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
    EXPECT_EQ(test::read_file(artifact.path), body);
    EXPECT_EQ(calls->load(), 3);  // the cut one, the range, the fresh one in the same attempt
    const auto id = download_id(req);
    int markers = 0;
    for (const auto& name : names_in(id)) {
      if (!name.ends_with(".rejected")) continue;
      ++markers;
      EXPECT_EQ(test::read_file(downloads() / id / name), "续传验证失败，片段已保留");
      // ".rejected" has nine characters; without them the name is the stem shared with the part.
      const auto stem = name.substr(0, name.size() - 9);
      // The size is still that of the cut, so nothing from the refused answer was appended.
      EXPECT_EQ(std::filesystem::file_size(downloads() / id / (stem + ".part")), cut);
    }
    EXPECT_EQ(markers, 1);
  }
}

TEST_F(Transfer, WrongSha256QuarantinesAndCommitsNothing) {
  files.route("/mod.zip", HttpServer::text(200, "PK\x03\x04 not what was promised"));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  auto req = request_for("/mod.zip");
  // The right length for a SHA-256 but not the digest of the body.
  req.hashes.sha256 = std::string(64, 'a');
  Recorder rec;
  EXPECT_THAT(m.transfer(req, rec.fn(), token),
              IsError(Kind::Invalid, "下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  auto names = names_in(download_id(req));
  ASSERT_EQ(names.size(), 3u);  // <id>.json, <id>.part, <id>.rejected
  // The three names share a stem and sort by extension, so the first is the sidecar and loses the
  // five characters of ".json". A committed file would have been a fourth name.
  const auto stem = names[0].substr(0, names[0].size() - 5);
  EXPECT_EQ(names, (std::vector<std::string>{stem + ".json", stem + ".part", stem + ".rejected"}));
  EXPECT_EQ(test::read_file(downloads() / download_id(req) / (stem + ".rejected")), "来源 hash 校验失败");
  // A failed digest ends the transfer in attempt 1 instead of starting another.
  EXPECT_EQ(rec.phases().back(), std::make_pair(P::Failed, 1u));
}

TEST_F(Transfer, VerifiedArtifactCarriesItsWarnings) {
  const std::string body = "PK\x03\x04 a small archive";
  files.route("/tool.exe", HttpServer::text(200, body));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  auto req = request_for("/tool.exe", "tool.exe");
  req.warnings = {"来自调用方"};
  req.hashes.md5 = "00000000000000000000000000000000";
  EXPECT_THAT(m.transfer(req, {}, token), IsErrorKind(Kind::Invalid));  // a wrong MD5 is refused too

  // Removed so that the SHA-256 alone decides the second transfer.
  req.hashes.md5.reset();
  req.hashes.sha256 = util::sha256_bytes(body);
  // Upper case must be accepted, as sources may write digests either way. The cast to unsigned
  // char is needed because toupper is undefined for negative values other than EOF.
  for (auto& c : *req.hashes.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
  EXPECT_TRUE(artifact.integrity_verified);
  // A matching digest proves the bytes, not that they are harmless, so review is still required
  // and automatic installation stays off.
  EXPECT_TRUE(artifact.requires_review);
  EXPECT_FALSE(artifact.auto_install_allowed);
  EXPECT_EQ(artifact.warnings, (std::vector<std::string>{"来自调用方", "此文件类型可能包含可执行代码，需要人工审查",
                                                         "下载完成后必须审查归档路径、内容和安装计划"}));
  // The SHA-512 is computed although the request gave none.
  EXPECT_EQ(artifact.sha512.size(), 128u);
}

TEST_F(Transfer, RefusedAnswersGiveTheirMessages) {
  // A chain from /r0 to /r6: starting at /r0 takes six redirects, starting at /r1 takes five.
  for (int i = 0; i < 6; ++i) files.route(fmt::format("/r{}", i), HttpServer::text(302, "", {{"Location", fmt::format("/r{}", i + 1)}}));
  files.route("/r6", HttpServer::text(200, "PK\x03\x04"));
  files.route("/plain", HttpServer::text(302, "", {{"Location", fmt::format("http://{}:{}/r6", test_fixture::kHost, files.port())}}));
  files.route("/gzip", HttpServer::text(200, "PK\x03\x04", {{"Content-Encoding", "gzip"}}));
  // Even the encoding that changes nothing is refused, whatever its case: the header's presence is
  // enough.
  files.route("/Identity", HttpServer::text(200, "PK\x03\x04", {{"Content-Encoding", "Identity"}}));
  files.route("/no-location", HttpServer::text(302, ""));
  // Carries no entity tag, so the four bytes received cannot be continued later and are removed.
  files.route("/short", [](HttpExchange& ex) {
    ex.head(200, {}, Framing::ContentLength, 100);
    ex.write("PK\x03\x04");
    ex.close();
  });
  // A single attempt lets the cut body of /short surface with its own message instead of being
  // tried again.
  TVL_ASSIGN_OR_FAIL(auto m, manager({.retry_delay = 0ms, .max_attempts = 1}));
  struct Case {
    std::string path;
    std::optional<std::uint64_t> expected_size;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/r0", {}, Kind::Invalid, "下载重定向次数过多"},
      {"/plain", {}, Kind::Denied, "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment"},
      {"/gzip", {}, Kind::Invalid, "下载响应不得使用 Content-Encoding，无法安全验证 Range/大小"},
      {"/Identity", {}, Kind::Invalid, "下载响应不得使用 Content-Encoding，无法安全验证 Range/大小"},
      {"/no-location", {}, Kind::Invalid, "下载重定向没有有效 Location"},
      {"/r6", 5, Kind::Invalid, "响应大小与来源文件大小不符"},
      {"/short", {}, Kind::Other, "下载流中断；无安全续传标识，已尝试清理未完成片段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = request_for(c.path);
    req.expected_size = c.expected_size;
    EXPECT_THAT(m.transfer(req, {}, token), IsError(c.kind, c.message));
    // Nothing unverified is ever committed, and only a cut body left files.
    for (const auto& name : names_in(download_id(req))) EXPECT_TRUE(name.ends_with(".json")) << name;
  }
  // Five redirects are followed; the sixth is refused before it is sent.
  auto five = m.transfer(request_for("/r1"), {}, token);
  TVL_ASSERT_OK(five);
}

TEST_F(Transfer, UnannouncedBodyBeyondTheAllowanceIsDeleted) {
  const std::string body = body_of(300 * 1024);
  // Sent until close, so no length is known in advance and the limit has to act while bytes
  // arrive. The pieces come to 300 KiB against an allowance of 200 KiB. The strong tag does not
  // save the part from being deleted.
  files.route("/stream.zip", HttpServer::pieces(200, {body.substr(0, 100 * 1024), body.substr(100 * 1024)}, 0ms,
                                                Framing::UntilClose, {{"ETag", std::string(kTag)}}));
  // 64 MiB of reserve and 400 KiB usable: half of it may be added.
  base.set_free_space(dir.path(), (64ull << 20) + 400 * 1024);
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  auto req = request_for("/stream.zip");
  EXPECT_THAT(m.transfer(req, {}, token), IsError(Kind::Invalid, "无声明大小的响应超过可用空间预算"));
  for (const auto& name : names_in(download_id(req))) EXPECT_TRUE(name.ends_with(".json")) << name;
}

TEST_F(Transfer, MoreBytesThanAnnouncedAreQuarantined) {
  files.route("/long.zip", HttpServer::pieces(200, {"PK\x03\x04", "0123456789"}, 0ms, Framing::UntilClose));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  auto req = request_for("/long.zip");
  // The first piece of four bytes fits into six; with the second the total would be 14.
  req.expected_size = 6;
  EXPECT_THAT(m.transfer(req, {}, token), IsError(Kind::Invalid, "下载超过预期大小，文件已隔离"));
  auto names = names_in(download_id(req));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(test::read_file(downloads() / download_id(req) / names[2]), "下载超过预期大小");
  // Nothing of the chunk that went past the size was written.
  EXPECT_LE(std::filesystem::file_size(downloads() / download_id(req) / names[1]), 4u);
}

TEST_F(Transfer, DownloadsReplacedByALinkIsRefused) {
  files.route("/mod.zip", HttpServer::text(200, "PK\x03\x04"));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  std::filesystem::create_directory(dir / "elsewhere");
  // The swap happens after the manager was made, so the check at construction is not enough and
  // the transfer has to look again.
  std::filesystem::rename(downloads(), dir / "moved");
  std::filesystem::create_directory_symlink(dir / "elsewhere", downloads());
  EXPECT_THAT(m.transfer(request_for("/mod.zip"), {}, token), IsError(Kind::Denied, "下载目录不得是符号链接"));
  // Nothing was written through the link, and the refusal came before a request was sent. A new
  // manager is refused for the same reason.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_EQ(files.request_count(), 0u);
  EXPECT_THAT(manager(), IsError(Kind::Denied, "下载目录不得是符号链接"));
}

TEST_F(Transfer, CancelledBodyKeepsAResumablePartial) {
  const std::string body = body_of(256 * 1024);
  files.route("/slow.zip", [body](HttpExchange& ex) {
    ex.head(200, {{"ETag", std::string(kTag)}}, Framing::ContentLength, body.size());
    ex.write(std::string_view(body).substr(0, 1000));
    ex.stall();
  });
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  Recorder rec;
  ProgressFn fn = [&](const DownloadProgress& p) {
    rec.fn()(p);
    // Waits for a report with bytes in it, since a cancel at zero would leave nothing to continue.
    // The server stalls after 1000 bytes, so the body cannot finish first.
    if (p.phase == P::Downloading && p.downloaded > 0) token.cancel();
  };
  auto req = request_for("/slow.zip");
  EXPECT_THAT(m.transfer(req, fn, token), IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(rec.phases().back(), std::make_pair(P::Cancelled, 1u));
  auto names = names_in(download_id(req));
  // The sidecar and the part remain without a marker, which is what a later transfer needs to
  // continue.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1].ends_with(".part"));
  EXPECT_GT(std::filesystem::file_size(downloads() / download_id(req) / names[1]), 0u);
}

TEST_F(Transfer, RequestIdsSeparateKinds) {
  auto source = request_for("/mod.zip");
  auto web = source;
  web.kind = TransferKind::WebLink;
  auto receipt = source;
  receipt.kind = TransferKind::McpReceipt;
  // Equal requests must give equal ids, because the id names the directory in which a later
  // transfer looks for its partial. The kind enters the id, so a web link to the same URL gets
  // another one.
  EXPECT_EQ(download_id(source), download_id(source));
  EXPECT_EQ(download_id(source).size(), 64u);
  EXPECT_NE(download_id(source), download_id(web));
  // A receipt gets a new id on every call, even for the same request, so two receipts do not share
  // a directory.
  EXPECT_NE(download_id(receipt), download_id(receipt));
  EXPECT_EQ(download_id(receipt).size(), 32u);
}

}  // namespace
}  // namespace tvl::download

namespace tvl::download {
namespace {

TEST_F(Transfer, CancelWhileVerifyingDeletesEvenAResumablePartial) {
  files.route("/mod.zip", HttpServer::text(200, "PK\x03\x04 verified later", {{"ETag", std::string(kTag)}}));
  TVL_ASSIGN_OR_FAIL(auto m, manager());
  Recorder rec;
  ProgressFn fn = [&](const DownloadProgress& p) {
    rec.fn()(p);
    // Verifying is reported once the body is complete. Unlike a cancel in the middle of the body,
    // one at this point deletes the part despite its strong tag.
    if (p.phase == P::Verifying) token.cancel();
  };
  auto req = request_for("/mod.zip");
  EXPECT_THAT(m.transfer(req, fn, token), IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(rec.phases().back(), std::make_pair(P::Cancelled, 1u));
  auto names = names_in(download_id(req));
  ASSERT_EQ(names.size(), 1u);  // the sidecar alone
  EXPECT_TRUE(names[0].ends_with(".json"));
}

// A transfer that continues a partial left by an earlier one hashes the
// bytes on disk and then the rest as it streams: every digest comes out as
// that of the whole file.
TEST_F(Transfer, ResumedDownloadHashesThePartOnDiskThenTheRest) {
  const std::string body = body_of(700 * 1024);
  const std::size_t cut = 300 * 1024;
  files.route("/cut.zip", cut_then_ranges(body, cut));
  // With one attempt the first transfer ends at the cut and leaves its part behind, so the second
  // call has to find it on disk.
  TVL_ASSIGN_OR_FAIL(auto m, manager({.max_attempts = 1}));
  auto req = request_for("/cut.zip");
  // Four digests are given so that a mistake in continuing any of them would fail the transfer.
  req.hashes.sha256 = util::sha256_bytes(body);
  req.hashes.sha512 = digest_of("SHA512", body);
  req.hashes.sha1 = digest_of("SHA1", body);
  req.hashes.md5 = digest_of("MD5", body);
  EXPECT_THAT(m.transfer(req, {}, token), IsError(Kind::Other, "下载流中断，可安全续传的片段已保留"));

  TVL_ASSIGN_OR_FAIL(auto artifact, m.transfer(req, {}, token));
  auto seen = files.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The offset is 307200, the length of the part. Two requests in total show that the bytes
  // already on disk were not fetched again.
  EXPECT_EQ(seen[1].header("Range"), fmt::format("bytes={}-", cut));
  EXPECT_EQ(artifact.sha256, *req.hashes.sha256);
  EXPECT_EQ(artifact.sha512, *req.hashes.sha512);
  EXPECT_TRUE(artifact.integrity_verified);
  EXPECT_EQ(test::read_file(artifact.path), body);
}

// The part on disk is hashed from the disk, not taken on trust: bytes
// changed there between two transfers fail the digest check, and the
// partial is quarantined.
TEST_F(Transfer, PartChangedOnDiskBeforeTheResumeFailsTheDigests) {
  const std::string body = body_of(200 * 1024);
  const std::size_t cut = 80 * 1024;
  files.route("/big.zip", cut_then_ranges(body, cut));
  TVL_ASSIGN_OR_FAIL(auto m, manager({.max_attempts = 1}));
  auto req = request_for("/big.zip");
  req.hashes.sha512 = digest_of("SHA512", body);
  EXPECT_THAT(m.transfer(req, {}, token), IsErrorKind(Kind::Other));
  // Hides the fixture's dir for the rest of this test: from here the name means the directory of
  // this download.
  const auto dir = downloads() / download_id(req);
  std::string part_name;
  for (const auto& name : names_in(download_id(req)))
    if (name.ends_with(".part")) part_name = name;
  ASSERT_FALSE(part_name.empty());
  {
    // Opening for both reading and writing changes the file in place; writing alone would truncate
    // it. The block closes the stream, which puts the byte on disk before the next transfer reads
    // it.
    std::fstream part(dir / part_name, std::ios::in | std::ios::out | std::ios::binary);
    part.seekp(1000);
    // Flipping one bit is sure to give a different byte and leaves the length at 81920, so the
    // part still looks fit to continue.
    part.put(static_cast<char>(body[1000] ^ 1));
  }
  EXPECT_THAT(m.transfer(req, {}, token),
              IsError(Kind::Invalid, "下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  const auto stem = part_name.substr(0, part_name.size() - 5);
  EXPECT_EQ(test::read_file(dir / (stem + ".rejected")), "来源 hash 校验失败");
  // One request for the cut body and one for the rest: the digest failure does not lead to a
  // third.
  EXPECT_EQ(files.requests().size(), 2u);
}

}  // namespace
}  // namespace tvl::download
