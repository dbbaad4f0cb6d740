// The maker-site connection against real peers: the SDK's server in the
// peer's "maker" mode, and a hand-written endpoint on the loopback HTTP
// server for what the SDK will not send.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http_server.h"
#include "mcp_peer.h"
#include "memory_secret_store.h"
#include "publish_world.h"
#include "publishing/plugin_publish/recovery.h"
#include "publishing/plugin_publish_remote/reconcile.h"
#include "publishing/plugin_publish_remote/wire.h"
#include "test_env.h"

namespace tvl::plugin_publish_remote {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

// The one message for calls that failed or may have failed. It says that the outcome is uncertain,
// that the record should be checked, and that nothing is sent again automatically. The tests
// compare it whole, so no detail from the peer may be added to it.
constexpr auto kFailed = "Brennix请求失败或结果不确定，请核对发布记录后继续；不会自动重发";
constexpr std::string_view kKey = "test-key-0123456789";

// A log file that does not exist counts as having no lines. A last line without a newline is still
// returned.
std::vector<std::string> lines_starting(const std::filesystem::path& file, std::string_view prefix) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(file)) return out;
  const auto text = test::read_file(file);
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class Remote : public test::PublishWorld {
 protected:
  // All settings made here share `store_`, so a key written by one call is seen through the others
  // and replaces the key before it. Passing nullopt writes nothing and leaves the store as it is.
  settings::Settings settings_with(std::optional<std::string_view> key) {
    settings::Settings s(engine().db(), store_, env_);
    if (key) TVL_EXPECT_OK(s.write_secret(kApiKeySecret, *key));
    return s;
  }
  static plugin_publish::MakerSite site_at(int port) {
    return {"http://127.0.0.1:" + std::to_string(port) + "/api/v1/mcp"};
  }
  // A record as the old flow left it, its preview naming `site`.
  std::string stored(const plugin_publish::MakerSite& site, std::string_view state, std::string_view phase,
                     std::optional<std::string> step, std::optional<std::int64_t> file) {
    // Digests are unique: each record gets a description of its own.
    auto meta = test::listing();
    // The counter makes the descriptions "#1", "#2" and so on, which gives every record a
    // different digest.
    meta.description += " #" + std::to_string(++records_);
    auto built = plugin_publish::build_preview(test::draft_source(), "demo", test::package_files("demo"), meta, site);
    TVL_EXPECT_OK(built);
    // Remembered because `ready_status` and `works_with` build the peer's answers from it; both
    // describe the record stored last.
    preview_ = built->preview;
    const auto id = store(preview_, state, phase, step, file);
    run("UPDATE plugin_publications SET preview_json=?2 WHERE id=?1", id, TVL_MUST(json::to_text(preview_)));
    return id;
  }
  // An upload that is finished in every respect: the uploaded bytes equal the archive size, the
  // file is "ready" and both scans are complete. Name, size and hash come from the remembered
  // preview, so `stored` must have been called first. The doubled braces are literal braces to
  // fmt.
  json::Value ready_status(std::int64_t file_id) const {
    const auto& p = preview_.package;
    return TVL_MUST(json::parse(fmt::format(
        R"({{"file":{{"id":{},"original_name":"{}","content_type":"application/zip","size_bytes":{},"sha256":"{}","status":"ready"}},)"
        R"("part_size":1048576,"uploaded_bytes":{},"next_part_number":0,"next_part_bytes":0,"upload_method":"multipart",)"
        R"("safety":{{"blocked":false,"manually_reviewed":false,"scan_state":"complete","verdict":"clean","vt_state":"complete","vt_verdict":"clean"}}}})",
        file_id, p.archive_name, p.archive_size, p.archive_sha256, p.archive_size)));
  }
  // A published work whose title, summary, version and attachment agree with the remembered
  // preview. The file ID in the attachment is what links the work to the upload, so it must be the
  // one the record holds.
  json::Value works_with(std::int64_t work_id, std::int64_t file_id) const {
    const auto& p = preview_.package;
    json::Value attachment = json::Value::object();
    attachment.add("file_id", file_id);
    attachment.add("name", p.archive_name);
    attachment.add("size_bytes", p.archive_size);
    attachment.add("visibility", "public");
    attachment.add("version_type", "latest");
    json::Value work = json::Value::object();
    work.add("id", work_id);
    work.add("status", "published");
    work.add("title", p.title);
    work.add("summary", p.summary);
    work.add("mod_version", p.version);
    work.add("files", json::Value::array({attachment}));
    json::Value works = json::Value::object();
    works.add("items", json::Value::array({work}));
    return works;
  }

  test::TestEnv env_;
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  plugin_publish::PublicationPreview preview_;
  int records_ = 0;
  test::TempDir dir_;
};

TEST_F(Remote, RecordsInNoReconcilablePositionAnswerUnconfirmedWithoutKeyOrNetwork) {
  // With no key stored and no peer running, an attempt to use either would end in an error.
  // Getting Unconfirmed therefore shows that the position alone decided.
  const auto site = site_at(9);  // nothing listens there
  const auto settings = settings_with(std::nullopt);
  const auto completed = stored(site, "completed", "completed", "publishWork", 4);
  // `stored` takes no work ID, and a completed record without one does not load, so the ID is
  // added afterwards.
  run("UPDATE plugin_publications SET work_id=8 WHERE id=?1", completed);
  const std::string ids[] = {completed, stored(site, "intended", "uploadReady", "completeUpload", 5),
                             stored(site, "unknown", "partPutPending", "putPart", 6)};
  for (const auto& id : ids) {
    EXPECT_EQ(TVL_MUST(reconcile_plugin_publication(engine(), settings, id, site)), ReconciliationOutcome::Unconfirmed);
  }
  EXPECT_EQ(count("plugin_publication_events"), 0);
  // A reconcilable one does need the key.
  const auto open = stored(site, "unknown", "publishWorkPending", "publishWork", 7);
  EXPECT_THAT(reconcile_plugin_publication(engine(), settings, open, site),
              IsError(Kind::Denied, "请先在设置中配置 Brennix API Key"));
  // An unusable stored key counts as none.
  for (const auto& bad : {std::string("tab\tkey"), std::string(8193, 'k'), std::string()}) {
    EXPECT_THAT(reconcile_plugin_publication(engine(), settings_with(bad), open, site),
                IsError(Kind::Denied, "请先在设置中配置 Brennix API Key"));
  }
  // A store that cannot be read is reported as such and not as a missing key, which would wrongly
  // send the user to the settings.
  store_->fail = true;
  EXPECT_THAT(reconcile_plugin_publication(engine(), settings, open, site), IsError(Kind::Other, "无法读取 Brennix凭据"));
}

TEST_F(Remote, APublishedWorkCarryingTheUploadVerifiesTheRecordThroughTwoReadOnlyCalls) {
  const auto log = dir_ / "peer.log";
  // The record's preview is made first: the peer answers from it.
  stored({"placeholder"}, "intended", "prepared", std::nullopt, std::nullopt);
  json::Value options = json::Value::object();
  options.add("log", log.string());
  options.add("uploadStatus", ready_status(41));
  options.add("works", works_with(77, 41));
  test::McpHttpPeer peer("maker", TVL_MUST(json::to_text(options)));
  const auto site = site_at(peer.port());
  const auto id = stored(site, "unknown", "publishWorkPending", "publishWork", 41);
  const auto settings = settings_with(kKey);

  TVL_ASSIGN_OR_FAIL(auto outcome, reconcile_plugin_publication(engine(), settings, id, site));
  // File 41 is in the record, the upload status and the work's attachment alike, which is what
  // lets work 77 be taken as this record's publication.
  EXPECT_EQ(outcome, ReconciliationOutcome::Verified);
  EXPECT_EQ(TVL_MUST(json::to_text(outcome)), "\"verified\"");
  TVL_ASSIGN_OR_FAIL(auto record, plugin_publish::get_publication(engine().db(), id, site));
  EXPECT_EQ(record.state, plugin_publish::PublicationState::Completed);
  EXPECT_EQ(record.work_id, 77);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM plugin_publication_events WHERE publication_id=?1", id), 1);
  // Fixes the number, order and arguments of the calls: first the upload is looked up by the file
  // ID, then the works are searched by title, limited to the user's own published ones.
  EXPECT_THAT(lines_starting(log, "call "),
              ::testing::ElementsAre(R"(call get_upload_status {"file_id":41})",
                                     R"(call list_works {"keyword":"Demo adapter","limit":20,"scope":"mine","status":"published"})"));
}

TEST_F(Remote, ToolsOutsideTheListAreRefusedBeforeAnythingIsSentAndEchoesFail) {
  const auto log = dir_ / "peer.log";
  json::Value options = json::Value::object();
  options.add("log", log.string());
  options.add("echoAuth", true);
  test::McpHttpPeer peer("maker", TVL_MUST(json::to_text(options)));
  const auto site = site_at(peer.port());
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto mcp, PublicationMcp::connect(settings_with(kKey), token, kLegacyResponseLimit, site));
  const Transport transport(std::move(mcp), TVL_MUST(upload_client()));
  // The tool name is checked on this side. The empty log below shows that the request did not
  // reach the peer.
  EXPECT_THAT(transport.call("delete_work", json::Value::object(), token),
              IsError(Kind::Denied, "发布流程不能调用其它远程工具"));
  EXPECT_TRUE(lines_starting(log, "call ").empty());
  // The peer puts the Authorization header into its answer.
  EXPECT_THAT(transport.call("get_upload_status", json::Value::object(), token), IsError(Kind::Other, kFailed));
  EXPECT_EQ(lines_starting(log, "call ").size(), 1u);
}

TEST_F(Remote, TooLongArgumentsAndResultsGiveTheUncertainError) {
  json::Value options = json::Value::object();
  options.add("bytes", 2000);
  test::McpHttpPeer peer("maker", TVL_MUST(json::to_text(options)));
  runtime::CancellationToken token;
  // The limit of 1500 bytes on responses lies below the 2000 the peer is told to send, yet
  // connecting still succeeds: only the large tool result runs into it.
  TVL_ASSIGN_OR_FAIL(auto mcp, PublicationMcp::connect(settings_with(kKey), token, 1500, site_at(peer.port())));
  EXPECT_THAT(mcp.call_tool("list_works", json::Value::object(), token, std::nullopt), IsError(Kind::Other, kFailed));
  json::Value big = json::Value::object();
  big.add("pad", std::string(300, 'x'));
  // Here the arguments are at fault: 300 characters of padding against a limit of 100. The empty
  // array after it is far below that limit and is refused because arguments must be an object.
  EXPECT_THAT(mcp.call_tool("list_works", big, token, 100), IsError(Kind::Other, kFailed));
  EXPECT_THAT(mcp.call_tool("list_works", json::Value::array(), token, 100), IsError(Kind::Other, kFailed));
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  const auto settings = settings_with(kKey);
  store_->fail = true;  // the store is not even read
  // Had the store been read first, the error would be the one for unreadable credentials.
  // Cancelled shows that the token is looked at before the key.
  EXPECT_THAT(PublicationMcp::connect(settings, cancelled, 1500, site_at(peer.port())), IsError(Kind::Cancelled, ""));
}

TEST_F(Remote, AnUploadStillBeingScannedLeavesTheRecordAsItWas) {
  const auto log = dir_ / "peer.log";
  stored({"placeholder"}, "intended", "prepared", std::nullopt, std::nullopt);
  auto scanning = ready_status(41);
  // Everything else in the status still says the upload is finished. The missing safety result
  // alone must keep the record from being settled.
  scanning.set("safety", json::Value());
  json::Value options = json::Value::object();
  options.add("log", log.string());
  options.add("json", true);
  options.add("form", "text");
  options.add("uploadStatus", scanning);
  test::McpHttpPeer peer("maker", TVL_MUST(json::to_text(options)));
  const auto site = site_at(peer.port());
  // Unlike most intended records, one that waits for the scan can be reconciled, so the peer is
  // really asked here.
  const auto id = stored(site, "intended", "awaitingScan", "completeUpload", 41);
  TVL_ASSIGN_OR_FAIL(auto outcome, reconcile_plugin_publication(engine(), settings_with(kKey), id, site));
  EXPECT_EQ(outcome, ReconciliationOutcome::Unconfirmed);
  // Phase and time are as stored, so an unconfirmed outcome does not even touch the row. One
  // logged call means that the lookup ended with the upload status.
  EXPECT_EQ(query<std::string>("SELECT phase||updated_at FROM plugin_publications WHERE id=?1", id),
            "awaitingScan2024-01-02T00:00:00.000Z");
  EXPECT_EQ(lines_starting(log, "call ").size(), 1u);
}

// A hand-written MCP endpoint: the handshake in JSON, and tool calls whose
// answer head comes after `head_delay` and body after `body_delay`.
struct HandEndpoint {
  explicit HandEndpoint(std::chrono::milliseconds head_delay, std::chrono::milliseconds body_delay) {
    // The delays are captured by value because the handler is called long after the constructor
    // has returned.
    server.route("/api/v1/mcp", [head_delay, body_delay](test::HttpExchange& ex) {
      const auto& req = ex.request();
      // Only POST is served. Another method, such as a GET that asks for an event stream, is told
      // that it is not available.
      if (req.method != "POST") {
        ex.reply(405, "");
        return;
      }
      auto message = json::parse(req.body);
      // A message without an ID is a notification and gets no JSON-RPC answer, only an empty 202.
      if (!message || !message->find("id")) {
        ex.reply(202, "");
        return;
      }
      const auto method = message->find("method")->as_string();
      // The ID is echoed as its JSON text, so a number stays a number and a string keeps its
      // quotes.
      const auto id = TVL_MUST(json::to_text(*message->find("id")));
      // The handshake is answered without delay, so `connect` succeeds in both timing cases and
      // only the tool call is slow.
      if (method == "initialize") {
        ex.reply(200,
                 R"({"jsonrpc":"2.0","id":)" + id +
                     R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"hand","version":"1"}}})",
                 {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}});
        return;
      }
      const std::string body = R"({"jsonrpc":"2.0","id":)" + id +
                               R"(,"result":{"content":[{"type":"text","text":"{}"}],"structuredContent":{"ok":true}}})";
      if (!ex.pause(head_delay)) return;
      // The length is announced before the body exists on the wire, which lets the head go out at
      // once while the body waits.
      ex.head(200, {{"Content-Type", "application/json"}}, test::Framing::ContentLength, body.size());
      if (!ex.pause(body_delay)) return;
      ex.write(body);
    });
  }
  test::HttpServer server;
};

TEST_F(Remote, TheTwoSecondLimitAppliesToTheHeadOfTheAnswerOnly) {
  runtime::CancellationToken token;
  {
    // Both halves of the test wait 2.5 seconds, longer than the limit. Only the place of the wait
    // differs: after the head it is tolerated, before the head the call fails.
    HandEndpoint slow_body(0ms, 2500ms);
    TVL_ASSIGN_OR_FAIL(auto mcp, PublicationMcp::connect(settings_with(kKey), token, kLegacyResponseLimit,
                                                         site_at(slow_body.server.port())));
    TVL_ASSIGN_OR_FAIL(auto result, mcp.call_tool("list_works", json::Value::object(), token, std::nullopt));
    // The hand-written answer carries "{}" as text and {"ok":true} as structured content. The
    // parsed result is the structured one.
    EXPECT_EQ(TVL_MUST(parse_result(result, kKey)), TVL_MUST(json::parse(R"({"ok":true})")));
  }
  {
    HandEndpoint slow_head(2500ms, 0ms);
    TVL_ASSIGN_OR_FAIL(auto mcp, PublicationMcp::connect(settings_with(kKey), token, kLegacyResponseLimit,
                                                         site_at(slow_head.server.port())));
    EXPECT_THAT(mcp.call_tool("list_works", json::Value::object(), token, std::nullopt), IsError(Kind::Other, kFailed));
  }
}

TEST_F(Remote, APartUploadSucceedsOnlyWithATwoHundredStatus) {
  HandEndpoint endpoint(0ms, 0ms);
  // Atomic because the handler can read it on a server thread while the test sets the next status.
  std::atomic<int> status{204};
  endpoint.server.route("/api/v1/uploads/12/multipart/3", [&status](test::HttpExchange& ex) {
    // Every answer names another location, so the 308 below is a complete redirect. The upload
    // must fail instead of following it with the part and the key.
    ex.reply(status.load(), "", {{"Location", "http://127.0.0.1:9/elsewhere"}});
  });
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto mcp, PublicationMcp::connect(settings_with(kKey), token, kLegacyResponseLimit,
                                                       site_at(endpoint.server.port())));
  const Transport transport(std::move(mcp), TVL_MUST(upload_client()));
  TVL_EXPECT_OK(transport.put("/api/v1/uploads/12/multipart/3", "part bytes", token));
  status = 308;
  EXPECT_THAT(transport.put("/api/v1/uploads/12/multipart/3", "part bytes", token), IsError(Kind::Other, kFailed));
  status = 409;
  EXPECT_THAT(transport.put("/api/v1/uploads/12/multipart/3", "part bytes", token), IsError(Kind::Other, kFailed));
  // The leading zero makes the path differ from the accepted form, and it is refused before a
  // request is made.
  EXPECT_THAT(transport.put("/api/v1/uploads/012/multipart/3", "x", token),
              IsError(Kind::Denied, "拒绝非同源、安全 API 路径的上传地址"));
  std::size_t puts = 0;
  for (const auto& r : endpoint.server.requests()) {
    // The endpoint also records the POST requests of the handshake, which are not uploads.
    if (r.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body, "part bytes");
  }
  // One request each for 204, 308 and 409: no failed part was sent again, and the refused path
  // added none.
  EXPECT_EQ(puts, 3u);
}

}  // namespace
}  // namespace tvl::plugin_publish_remote
