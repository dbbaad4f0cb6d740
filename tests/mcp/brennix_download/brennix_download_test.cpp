// The maker-site attachment download tool: the maker's endpoint is an SDK
// server on 127.0.0.1 whose signed address points at a loopback TLS file
// server reached through the download network's resolver seam.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "http_server.h"
#include "mcp/brennix_download/brennix_download.h"
#include "mcp/mcp_connections/connections.h"
#include "mcp_fixture.h"
#include "mcp_peer.h"
#include "mods/artifacts/catalog.h"
#include "result_matchers.h"

namespace tvl::mcp::brennix_download {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;
namespace tools = agent::tools;
// Runs the download tool from its registration to the filed record. SetUp starts the file server
// and fills the services, then start_maker brings up the maker's peer with a canned answer and
// connects to it, which puts the tool in the registry. A test calls prepare() to get the approval
// and passes that to execute(), which asks the maker for the signed address and fetches the
// archive. Each test picks the canned answer, and so decides how far execute() gets. The last test
// checks the parsing of that answer alone.
constexpr std::string_view kHost = "files.maker.tvltest";

std::string zip_bytes() {
  const std::string hex =
      "504b03041400000000008972905dac2a93d8020000000200000005000000612e7478746869504b010214031400000000008972905dac2a"
      "93d80200000002000000050000000000000000000000800100000000612e747874504b0506000000000100010033000000250000000000";
  std::string out;
  // Two hex digits make one byte, so the text must have an even length. The cast matters for
  // values above 127: "ff" parses to 255, which a signed char holds as -1.
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class BrennixTest : public tvl::test::EngineFixture {
 protected:
  void SetUp() override {
    // The base comes first because the services below point into env_.
    EngineFixture::SetUp();
    // The download rules allow only the standard HTTPS port: the file server
    // listens on 443 of a loopback address of its own (root only).
    try {
      files.emplace(tvl::test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}, .address = 0x7f00004d, .port = 443});
    } catch (const std::exception& e) {
      // Skipping here leaves services and connections unset. The test body is not run, but
      // TearDown still is.
      GTEST_SKIP() << "no loopback HTTPS server on port 443: " << e.what();
    }
    files->route("/a.zip", tvl::test::HttpServer::text(200, zip_bytes()));
    services.env = &env_;
    services.network.runtime = &env_.runtime();
    services.network.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      // The shift leaves the first octet: 0x7f00004d >> 24 is 127. An IPv6 address gives a null
      // pointer and is not admitted.
      return v4 && (v4->value >> 24) == 127;
    };
    services.network.system_resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      if (host == kHost) return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f00004d})};
      // Any other host fails with the download DNS error, which the test of an unresolvable
      // address relies on.
      return std::unexpected(AppError::download_dns("no such host"));
    };
    // Lets the client verify the file server's certificate against the CA that server provides.
    services.network.test_ca_file = files->ca_file();
    services.workspace = [](const db::Db&, std::string_view) -> Result<std::optional<std::vector<std::string>>> {
      // A success holding no list, which differs from an error and from an empty list.
      return std::optional<std::vector<std::string>>();
    };
  }

  // The maker's server answering get_work_file_download with `result`.
  void start_maker(const std::string& result) {
    // The result is pasted in as raw JSON, so callers must pass a complete object; the closing
    // brace added after it ends the page.
    const std::string page =
        R"({"pages":[{"tools":[{"name":"get_work_file_download","inputSchema":{"type":"object"}},{"name":"list_work_files","inputSchema":{"type":"object"}}]}],"result":)" +
        result + "}";
    maker.emplace("tools", page);
    world.table->maker_endpoint = maker->url();
    client::ServerConfig c;
    c.id = "brennix_http";
    c.name = "Brennix";
    c.transport = client::McpTransport::StreamableHttp;
    c.enabled = true;
    c.url = maker->url();
    world.table->put(c);
    // The factory is built from services, so SetUp must have filled them before this runs.
    connections.emplace(world.table, mcp_connections::RegistryOptions{{}, factory(services)});
    auto started = connections->start(*world.settings, registry, c, mcp_connections::StartOrigin::user_confirmed(false));
    // A fatal assertion in a helper returns from the helper only. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on with an empty tool.
    ASSERT_TRUE(started) << started.error().debug();
    auto t = registry.get(client::namespaced_tool_name("brennix_http", "get_work_file_download"));
    ASSERT_TRUE(t);
    tool = *t;
  }
  // The query value is a marker that the first test searches for in the result and in the stored
  // record.
  std::string signed_url() const { return fmt::format("https://{}/a.zip?sig=s3cr3t", kHost); }
  // The default is a conversation scope, the one the tests prepare with successfully; desktop and
  // MCP session scopes are refused.
  tools::ToolContext context(sources::resolutions::ResolutionScope scope = sources::resolutions::ResolutionScope::conversation("conv_1")) {
    return tools::ToolContext{std::move(scope), engine(), {}, {}};
  }
  void TearDown() override {
    // Disconnects while the engine of the base fixture is still up. The check covers tests that
    // were skipped or failed before connecting.
    if (connections) (void)connections->disconnect(registry, "brennix_http");
    EngineFixture::TearDown();
  }

  std::optional<tvl::test::HttpServer> files;
  tvl::test::McpWorld world;
  Services services;
  std::optional<tvl::test::McpHttpPeer> maker;
  agent::tools::ToolRegistry registry;
  std::optional<mcp_connections::McpConnections> connections;
  tools::SharedTool tool;
};

TEST_F(BrennixTest, AnApprovedAttachmentIsSignedDownloadedAndFiled) {
  ASSERT_NO_FATAL_FAILURE(start_maker(R"({"content":[],"structuredContent":{"url":")" + signed_url() + R"(","name":"a.zip"}})"));
  // The other tool of the site stays an ordinary remote tool; the
  // publication tools would never have been registered.
  EXPECT_TRUE(registry.get(client::namespaced_tool_name("brennix_http", "list_work_files")));
  // The registry holds the host's own tool under the remote name, not a plain proxy for it.
  EXPECT_EQ(tool->host_tool_kind(), "brennix_attachment_download");
  auto d = tool->definition();
  EXPECT_EQ(d.effect, tools::Effect::Download);
  EXPECT_TRUE(d.description.starts_with("[Brennix MCP: brennix_http] get_work_file_download — 下载"));
  EXPECT_EQ(*d.parameters.find("required"), *json::parse(R"(["work_id","file_id"])"));

  auto args = *json::parse(R"({"work_id":7,"file_id":9,"gameId":"game_1"})");
  // The returned value stands for the approval: execute() takes it back and compares the arguments
  // with it.
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), args));
  EXPECT_EQ(prepared.effect, tools::Effect::Download);
  EXPECT_EQ(*prepared.preview.find("tool"), json::Value("get_work_file_download"));
  EXPECT_EQ(*prepared.preview.find("endpoint"), json::Value(maker->url()));
  TVL_ASSIGN_OR_FAIL(auto result, tool->execute(context(), args, prepared));
  EXPECT_EQ(*result.find("cataloged"), json::Value(true));
  EXPECT_EQ(*result.find("work_id"), json::Value(7));
  // Searching the whole serialised result catches the marker in any field, including ones added
  // later.
  const auto text = *json::to_text(result);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  TVL_ASSIGN_OR_FAIL(auto records, artifacts::list(engine()));
  ASSERT_EQ(records.size(), 1u);
  const auto stored = *json::to_text(records[0]);
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos) << stored;

  // The approval covers this attachment only.
  auto other = *json::parse(R"({"work_id":7,"file_id":10,"gameId":"game_1"})");
  // Only file_id differs, 10 against the approved 9, and that is enough for a denial.
  EXPECT_THAT(tool->execute(context(), other, prepared), IsError(Kind::Denied, "下载的作品或附件与审批不一致"));
}

TEST_F(BrennixTest, CallersArgumentsAndAnswersAreChecked) {
  // The answer has a string url and name, so the isError flag alone has to cause the refusal.
  ASSERT_NO_FATAL_FAILURE(start_maker(R"({"content":[],"isError":true,"structuredContent":{"url":"x","name":"a.zip"}})"));
  auto args = *json::parse(R"({"work_id":7,"file_id":9,"gameId":"game_1"})");
  // The arguments are valid here, which leaves the scope as the reason for the denial.
  for (auto scope : {sources::resolutions::ResolutionScope::desktop(), sources::resolutions::ResolutionScope::mcp_session("s1")})
    EXPECT_THAT(tool->prepare(context(scope), args), IsError(Kind::Denied, "此附件下载只供桌面 Agent 审批"));
  // One flaw per row: an extra field, a zero id, a number written as 7.0 and an id in quotes.
  // Equal value is not enough; the id must be written as an integer.
  for (auto bad : {R"({"work_id":7,"file_id":9,"gameId":"game_1","url":"https://x"})", R"({"work_id":0,"file_id":9,"gameId":"game_1"})",
                   R"({"work_id":7.0,"file_id":9,"gameId":"game_1"})", R"({"work_id":"7","file_id":9,"gameId":"game_1"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(tool->prepare(context(), *json::parse(bad)), IsError(Kind::Invalid, "下载参数无效；只接受该工具所列字段及公开项目页"));
  }
  // Preparing succeeds although the maker's answer is a failure, which comes to light only in
  // execute().
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), args));
  EXPECT_THAT(tool->execute(context(), args, prepared), IsError(Kind::Other, "Brennix未签发所选附件，请核对文件状态和账号权限"));
  // The output has a fixed key order whatever the input order. Text that does not parse or ids out
  // of range give an empty object instead of an error.
  EXPECT_EQ(tool->history_arguments(R"({"file_id":9,"work_id":7})"), R"({"work_id":7,"file_id":9})");
  EXPECT_EQ(tool->history_arguments("not json"), "{}");
  EXPECT_EQ(tool->history_arguments(R"({"work_id":0,"file_id":9})"), "{}");
}

TEST_F(BrennixTest, ADnsFailureOfTheSignedAddressNamesBothIds) {
  ASSERT_NO_FATAL_FAILURE(
      start_maker(R"({"content":[],"structuredContent":{"url":"https://nowhere.maker.tvltest/a.zip?sig=1","name":"a.zip"}})"));
  auto args = *json::parse(R"({"work_id":7,"file_id":9,"gameId":"game_1"})");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), args));
  auto r = tool->execute(context(), args, prepared);
  // The error keeps its DNS kind while the message is rewritten to name both ids. Only the start
  // is compared, leaving the rest of the wording free.
  EXPECT_THAT(r, IsError(Kind::DownloadDns, ::testing::StartsWith("Brennix已签发所选附件（work_id=7，file_id=9），但本机 DNS 解析失败")));
  TVL_ASSIGN_OR_FAIL(auto records, artifacts::list(engine()));
  // A download that fails must leave no record behind.
  EXPECT_TRUE(records.empty());
}

// Uses plain TEST, so it runs even where port 443 cannot be bound and the fixture's tests are
// skipped.
TEST(SignedArchive, NeedsAStringUrlAndName) {
  EXPECT_THAT(signed_archive(*json::parse(R"({"structuredContent":{"url":1,"name":"a"}})")),
              IsError(Kind::Invalid, "Brennix未返回可下载的附件信息"));
  EXPECT_THAT(signed_archive(*json::parse(R"({"structuredContent":{"url":"u"}})")),
              IsError(Kind::Invalid, "Brennix未返回可下载的附件信息"));
  // The url is not checked for form at this step: "u" is accepted, as any string would be by the
  // rule tested here.
  TVL_ASSIGN_OR_FAIL(auto ok, signed_archive(*json::parse(R"({"structuredContent":{"url":"u","name":"n"}})")));
  EXPECT_EQ(ok.url, "u");
}

}  // namespace
}  // namespace tvl::mcp::brennix_download
