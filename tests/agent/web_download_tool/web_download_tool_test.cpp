// download_web_mod over a real engine, artifact catalog and mod library: the
// link rules, the approval preview, the history form, and the transfer from
// a loopback TLS server on port 443 reached through the download network's
// resolver seam.

#include "agent/web_download_tool/web_download_tool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "golden.h"
#include "http_server.h"
#include "json_text.h"
#include "mods/artifacts/catalog.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::agent::web_download_tool {
namespace {

using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;
using test::json_of;

// The resolver, the server's TLS names and the transfer tests' links all use this name; they have
// to agree for a download to connect.
constexpr std::string_view kHost = "files.web.tvltest";

// Turns each pair of hex digits into one byte, as "ff" would give 255, so the text must keep an
// even number of digits. The transfer test also compares the receipt's size with the length of
// this result.
std::string zip_bytes() {
  const std::string hex =
      "504b03041400000000008972905dac2a93d8020000000200000005000000612e7478746869504b010214031400000000008972905dac2a"
      "93d80200000002000000050000000000000000000000800100000000612e747874504b0506000000000100010033000000250000000000";
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives each test an engine with one conversation, a download network confined to loopback and a
// tool built on that network. Tests that transfer data call start_files() first, since it changes
// the network and replaces the tool.
class WebDownloadToolTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // This is the conversation that context() names by default.
    TVL_ASSERT_OK(test::rows::insert_conversation(engine().db(), {.id = "conv_1"}));
    network.runtime = &env_.runtime();
    network.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      return v4 && (v4->value >> 24) == 127;
    };
    // Only kHost resolves; any other name gets a DNS error, so a lookup through this hook never
    // leaves the test.
    network.system_resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      if (host == kHost) return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f00004e})};
      return std::unexpected(AppError::download_dns("no such host"));
    };
    tool = std::make_shared<WebDownloadTool>(network);
  }
  // A web archive link allows only the standard port: the file server
  // listens on 443 of a loopback address of its own (root only).
  bool start_files() {
    // A constructor that throws, for instance when the port cannot be bound, leaves files empty
    // and returns false, which the callers turn into a skipped test.
    try {
      files.emplace(test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}, .address = 0x7f00004e, .port = 443});
    } catch (const std::exception&) {
      return false;
    }
    // The server's CA file has to be in the network before the tool is made again from it, so that
    // the test certificate can be verified.
    network.test_ca_file = files->ca_file();
    tool = std::make_shared<WebDownloadTool>(network);
    return true;
  }
  // Takes the fixture's progress sink as it stands at the call, so a test that wants reports must
  // assign progress before asking for a context.
  tools::ToolContext context(ResolutionScope scope = ResolutionScope::conversation("conv_1")) const {
    return tools::ToolContext{std::move(scope), engine(), cancel, progress};
  }
  // The url is pasted into the JSON text unescaped, so callers write any JSON escapes themselves.
  // extra must be empty or start with a comma, because it follows the url field directly.
  static json::Value args(std::string_view url, std::string_view extra = R"(,"gameId":"game_1")") {
    return json_of(fmt::format(R"({{"url":"{}"{}}})", url, extra));
  }
  // Tells a filed download (1) from a refused one (0).
  std::int64_t entries() {
    return *engine().db().conn()->query_row<std::int64_t>("SELECT COUNT(*) FROM mod_library_entries");
  }

  sources::http::download_dns::Network network;
  std::shared_ptr<WebDownloadTool> tool;
  std::optional<test::HttpServer> files;
  runtime::CancellationToken cancel;
  // Stays empty unless a test assigns it, which gives the case without a sink.
  tools::ProgressFn progress;
};

TEST_F(WebDownloadToolTest, TheDefinitionAndTheHistoryForm) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry, network));
  test::expect_golden("agent_tools/web_download_tool.json", test::registry_definitions(registry));
  EXPECT_EQ(tool->definition().effect, tools::Effect::Download);
  // The tool's own method yields nothing even for an empty object; the rewriting tested below is
  // done by the free function of the same name.
  EXPECT_EQ(tool->history_arguments("{}"), std::nullopt);

  // Accepted arguments come back with a normalized link and a fixed key order. The host is
  // lower-cased, dot segments are resolved and port 443 is dropped, while the path keeps its case:
  // /files/./v2/../Pack.zip becomes /files/Pack.zip. One unacceptable part, such as an unknown
  // key, a query or a game name that is a link, reduces the whole to "{}" rather than losing just
  // that field.
  const struct {
    std::string arguments;
    std::string kept;
  } cases[] = {
      {R"({"gameName":"Example Game","url":"https://Mods.Example.COM/files/./v2/../Pack.zip"})",
       R"({"url":"https://mods.example.com/files/Pack.zip","gameName":"Example Game"})"},
      {R"({"projectPage":"https://example.com/p","author":"A","gameId":"game_1","url":"https://example.com:443/a.7z"})",
       R"({"url":"https://example.com/a.7z","gameId":"game_1","author":"A","projectPage":"https://example.com/p"})"},
      {R"({"gameName":"Example Game","url":"https://Mods.Example.COM/files/Pack.zip","note":"x"})", "{}"},
      {R"({"gameName":"Example Game","url":"https://example.com/Pack.zip?sig=1"})", "{}"},
      {R"({"gameName":"https://x","url":"https://example.com/Pack.zip"})", "{}"},
      {R"({"url":7})", "{}"},
      {"nonsense", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(history_arguments(c.arguments), c.kept);
  }
}

TEST_F(WebDownloadToolTest, LinksAndArgumentsAreCheckedBeforeAnythingIsFetched) {
  const struct {
    std::string url;
    Kind kind;
    std::string message;
  } cases[] = {
      {" https://example.com/a.zip", Kind::Invalid, "网页归档直链格式无效或过长"},
      {"https://example.com/a\\\\b.zip", Kind::Invalid, "网页归档直链格式无效或过长"},
      {"http://example.com/a.zip", Kind::Denied, "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment"},
      {"https://user:pw@example.com/a.zip", Kind::Denied, "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment"},
      {"https://127.0.0.1/a.zip", Kind::Denied, "拒绝非公网下载地址"},
      {"https://example.com:8443/a.zip", Kind::Denied, "网页归档只允许标准 HTTPS 端口"},
      {"https://example.com/a.tar.gz?x=1", Kind::Denied, "只接受不含参数或签名的公开归档直链"},
      {"https://example.com/mods/", Kind::Invalid, "网页归档文件名不是安全的单个文件名"},
      {"https://example.com/a.exe", Kind::Unsupported, "网页直链必须指向 ZIP、JAR、7z、RAR 或 tar.gz 归档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_THAT(tool->prepare(context(), args(c.url)), IsError(c.kind, c.message));
  }
  // One message covers both an unknown field and a missing url, as the next two checks show; a
  // missing game has a message of its own.
  const std::string bad_args = "下载参数无效；只接受该工具所列字段及公开项目页";
  EXPECT_THAT(tool->prepare(context(), args("https://example.com/a.zip", R"(,"gameId":"game_1","note":1)")),
              IsError(Kind::Invalid, bad_args));
  EXPECT_THAT(tool->prepare(context(), json_of(R"({"gameId":"game_1"})")), IsError(Kind::Invalid, bad_args));
  EXPECT_THAT(tool->prepare(context(), args("https://example.com/a.zip", "")),
              IsError(Kind::Invalid, "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）"));
  // The MCP session reuses the id "conv_1", so the refusal must come from the kind of scope and
  // not from an unknown id. execute repeats the check itself, and does so before it compares the
  // arguments with the approval: the blank PreparedTool still yields the scope message.
  for (auto scope : {ResolutionScope::desktop(), ResolutionScope::mcp_session("conv_1")}) {
    EXPECT_THAT(tool->prepare(context(scope), args("https://example.com/a.zip")),
                IsError(Kind::Denied, "网页归档下载只在桌面 Agent 对话内接受审批"));
    EXPECT_THAT(tool->execute(context(scope), args("https://example.com/a.zip"), tools::PreparedTool{}),
                IsError(Kind::Denied, "网页归档下载只在桌面 Agent 对话内接受审批"));
  }

  // The download link itself never passes as a project page.
  EXPECT_THAT(tool->prepare(context(), args("https://example.com/files/PACK.ZIP",
                                            R"(,"gameId":"game_1","projectPage":"https://example.com/files/PACK.ZIP?x#y")")),
              IsError(Kind::Invalid, bad_args));
  // An upper-case ending still selects ZIP; the explicit default port goes.
  TVL_ASSIGN_OR_FAIL(auto prepared,
                     tool->prepare(context(), args("https://example.com:443/files/PACK.ZIP",
                                                   R"(,"gameId":"game_1","projectPage":"https://example.com/files")")));
  EXPECT_EQ(prepared.effect, tools::Effect::Download);
  EXPECT_EQ(prepared.preview.find("url")->as_string(), "https://example.com/files/PACK.ZIP");
  EXPECT_EQ(prepared.preview.find("filename")->as_string(), "PACK.ZIP");
  // The arguments gave only the game's id; prepare added the name "G", so the approval records the
  // name as well.
  EXPECT_EQ(*prepared.preview.find("classification"),
            json_of(R"({"gameId":"game_1","gameName":"G","projectPage":"https://example.com/files"})"));
  EXPECT_EQ(prepared.preview.find("destination")->as_string(), "Mods/");
  // Each fixed text goes to the agent in zh-CN and, keyed beside it, to the
  // approval card in the window's language.
  const auto keyed = [](const json::Value& m) { return std::pair{m.find("key")->as_string(), m.find("message")->as_string()}; };
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(keyed(*prepared.preview.find("sizePolicyMessage")),
            (Pair{"preview.size_policy", prepared.preview.find("sizePolicy")->as_string()}));
  EXPECT_EQ(keyed(*prepared.preview.find("redirectsMessage")),
            (Pair{"preview.web_redirects", prepared.preview.find("redirects")->as_string()}));
  const auto& warnings = prepared.preview.find("warnings")->items();
  const auto& messages = prepared.preview.find("warningMessages")->items();
  const std::string warning_keys[] = {"preview.web_unbound", "preview.download_only"};
  // Both sizes are asserted first because the loop below indexes the keys and the messages by the
  // position of each warning.
  ASSERT_EQ(warnings.size(), std::size(warning_keys));
  ASSERT_EQ(messages.size(), warnings.size());
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    SCOPED_TRACE(warning_keys[i]);
    EXPECT_EQ(keyed(messages[i]), (Pair{warning_keys[i], warnings[i].as_string()}));
  }
}

TEST_F(WebDownloadToolTest, AnApprovedLinkIsDownloadedAndFiled) {
  if (!start_files()) GTEST_SKIP() << "no loopback HTTPS server on port 443";
  files->route("/mods/pack.zip", test::HttpServer::text(200, zip_bytes()));
  const auto a = args(fmt::format("https://{}/mods/pack.zip", kHost));
  // prepare's result is passed unchanged to execute, together with the same arguments, because
  // execute checks the two against each other.
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), a));
  // Without a progress sink.
  TVL_ASSIGN_OR_FAIL(auto receipt, tool->execute(context(), a, prepared));
  EXPECT_EQ(receipt.find("gameId")->as_string(), "game_1");
  EXPECT_EQ(receipt.find("filename")->as_string(), "pack.zip");
  EXPECT_EQ(receipt.find("size")->as_unsigned(), zip_bytes().size());
  const auto& warnings = receipt.find("warnings")->items();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      json::Value("网页直链下载，未绑定任何目录来源、项目或版本；仅检查归档头，内容和来源仍需审查")),
            warnings.end());
  EXPECT_EQ(entries(), 1);

  // With one, every report is {"download": progress}.
  std::vector<json::Value> reports;
  // Assigned only now, so the first transfer ran without a sink and the next context() picks this
  // one up.
  progress = [&reports](const json::Value& v) { reports.push_back(v); };
  // The same approval is used a second time and must lead to the same content, which the hash
  // comparison below confirms.
  TVL_ASSIGN_OR_FAIL(auto again, tool->execute(context(), a, prepared));
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    // Asserted before the first member is read, since an empty object would have none.
    ASSERT_EQ(r.members().size(), 1u);
    EXPECT_EQ(r.members()[0].key, "download");
  }
  EXPECT_EQ(again.find("sha256")->as_string(), receipt.find("sha256")->as_string());
}

TEST_F(WebDownloadToolTest, ASevenZipArchiveUnderAZipNameIsRefusedAndNothingIsFiled) {
  if (!start_files()) GTEST_SKIP() << "no loopback HTTPS server on port 443";
  // The body starts with the 7z signature while the link ends in .zip; the zero bytes only give it
  // some length after the header.
  files->route("/mods/fake.zip", test::HttpServer::text(200, std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(64, '\0')));
  const auto a = args(fmt::format("https://{}/mods/fake.zip", kHost));
  // Approval succeeds because prepare judges the link alone; the mismatch can show only once
  // execute has the bytes.
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), a));
  EXPECT_THAT(tool->execute(context(), a, prepared),
              IsError(Kind::Invalid, "网页下载的文件头与归档类型不匹配；片段已隔离"));
  EXPECT_EQ(entries(), 0);
  // The refusal must leave no trace in either place: no library entry above and no artifact record
  // here.
  TVL_ASSIGN_OR_FAIL(auto records, artifacts::list(engine()));
  EXPECT_TRUE(records.empty());
}

TEST_F(WebDownloadToolTest, AGameRenamedAfterApprovalStopsTheDownload) {
  if (!start_files()) GTEST_SKIP() << "no loopback HTTPS server on port 443";
  files->route("/mods/pack.zip", test::HttpServer::text(200, zip_bytes()));
  const auto a = args(fmt::format("https://{}/mods/pack.zip", kHost));
  TVL_ASSIGN_OR_FAIL(auto prepared, tool->prepare(context(), a));
  // The rename falls between approval and execution, so the name approved for game_1 no longer
  // matches the stored one.
  TVL_ASSERT_OK(engine().db().conn()->execute("UPDATE games SET name='Renamed' WHERE id='game_1'"));
  EXPECT_THAT(tool->execute(context(), a, prepared), IsError(Kind::Denied, "网页下载与审批的地址或文件名不一致"));
  // Works on a copy, so the approval used above stays as it was while the effect is changed.
  auto other = prepared;
  other.effect = tools::Effect::Change;
  EXPECT_THAT(tool->execute(context(), a, other), IsError(Kind::Denied, "网页下载与审批的地址或文件名不一致"));
  // The route would have served the file, so a count of zero shows that both refusals came before
  // any request was sent.
  EXPECT_EQ(files->request_count(), 0u);
}

}  // namespace
}  // namespace tvl::agent::web_download_tool
