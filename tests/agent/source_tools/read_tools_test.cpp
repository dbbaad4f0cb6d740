// The mod-source tool frame and its four read-only tools against the fake
// sites: registration, the definitions, the retry history form, argument
// errors, the shared HTTP state, resolutions bound to their origin, and
// cancellation.

#include <gtest/gtest.h>

#include "golden.h"
#include "source_world.h"

namespace tvl::agent::source_tools {
namespace {

class ReadToolsTest : public SourceWorld {};

// A tool that only holds a name.
class NamedTool final : public tools::AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition definition() const override { return {name_, "", json::Value::object(), tools::Effect::ReadOnly}; }
  // prepare() and execute() return empty values; for the name conflict only the name in
  // definition() matters.
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value&) const override {
    return tools::PreparedTool{};
  }
  Result<json::Value> execute(const tools::ToolContext&, json::Value, tools::PreparedTool) const override {
    return json::Value();
  }

 private:
  std::string name_;
};

// Covers what registration leaves behind after a conflict, then what the full set of tools
// declares about itself.
TEST_F(ReadToolsTest, RegistrationStopsAtTheFirstTakenNameAndTheDefinitionsAreFixed) {
  tools::ToolRegistry taken;
  TVL_ASSERT_OK(taken.register_tool(std::make_shared<NamedTool>("resolve_modrinth_dependency_graph")));
  EXPECT_THAT(register_tools(taken, *settings, resolutions, services),
              IsError(Kind::Conflict, "工具名冲突: resolve_modrinth_dependency_graph"));
  // The tools registered before the conflict stay: three new names beside the one already taken.
  // The two download tools are absent, so registration stops at the conflict and doesn't undo its
  // earlier steps. A caller that sees the error holds a partly filled registry.
  EXPECT_EQ(taken.names(), (std::vector<std::string>{"list_mod_versions", "resolve_mod",
                                                     "resolve_modrinth_dependency_graph", "search_mods"}));

  // The full definitions are compared with a stored file, so any change to a name, description or
  // parameter also needs a change there.
  test::expect_golden("agent_tools/source_tools.json", test::registry_definitions(registry));
  for (auto name : kToolNames) {
    SCOPED_TRACE(name);
    const auto d = tool(name)->definition();
    const bool download = name == "download_mod" || name == "retry_mod_library_download";
    EXPECT_EQ(d.effect, download ? tools::Effect::Change : tools::Effect::ReadOnly);
    EXPECT_EQ(d.parameters.find("additionalProperties")->as_bool(), false);
    // download_mod alone shows outside clients a different definition; for every other tool the
    // inbound form equals the normal one.
    if (name != "download_mod") {
      EXPECT_EQ(tool(name)->inbound_definition().as_json(), d.as_json());
    }
    if (name != "retry_mod_library_download") {
      // No value means that the tool has no history form of its own. This differs from the "{}"
      // that the retry tool gives for arguments it won't keep.
      EXPECT_EQ(tool(name)->history_arguments("{}"), std::nullopt);
    }
  }
  const auto inbound = tool("download_mod")->inbound_definition();
  EXPECT_EQ(inbound.effect, tools::Effect::Change);
  // Outside clients don't see author, in line with prepare(), which refuses that field from them.
  EXPECT_EQ(inbound.parameters.find("properties")->find("author"), nullptr);
  // The schema forbids an object that has both gameId and gameName. Either one alone passes, and
  // so does neither, since an outside client may download without a game.
  EXPECT_EQ(*inbound.parameters.find("not"), json_of(R"({"required":["gameId","gameName"]})"));
}

// Accepted arguments are rewritten with sorted keys: gameName before artifactId comes out as
// artifactId, then gameName. One bad part discards the lot: with "extra":1 the result is "{}", not
// the remaining good fields. A link as the name or a space in the game id counts as bad too.
TEST_F(ReadToolsTest, RetryArgumentsKeepOnlyTheirCompactForm) {
  const std::string id = "0b7f3c2e-8d4a-4f1b-9c6e-2a5d7e9f1b3c";
  const struct {
    std::string arguments;
    std::string kept;
  } cases[] = {
      {R"({"gameName":"X","artifactId":")" + id + R"("})", R"({"artifactId":")" + id + R"(","gameName":"X"})"},
      {R"({"gameName":"X","gameId":"game_1","artifactId":")" + id + R"("})",
       R"({"artifactId":")" + id + R"(","gameId":"game_1","gameName":"X"})"},
      {R"({"artifactId":")" + id + R"(","gameName":"X","extra":1})", "{}"},
      {R"({"artifactId":"0B7F3C2E-8D4A-4F1B-9C6E-2A5D7E9F1B3C"})", "{}"},
      {R"({"artifactId":")" + id + R"(","gameName":"https://x"})", "{}"},
      {R"({"artifactId":")" + id + R"(","gameId":"bad id"})", "{}"},
      {"[1]", "{}"},
      {"not json", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The arguments go in as raw text, so an array or text that isn't JSON also yields "{}"
    // instead of an error.
    EXPECT_EQ(tool("retry_mod_library_download")->history_arguments(c.arguments), c.kept);
  }
}

// A read-only tool has nothing to approve, so prepare() accepts even an array, hands it back as
// the preview and makes no plan. The checks come when the tool runs.
TEST_F(ReadToolsTest, ReadToolsPrepareAnythingAndReportBadArgumentsWhenRun) {
  const auto args = json_of("[1,2]");
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("search_mods")->prepare(context(), args));
  EXPECT_EQ(prepared.preview, args);
  EXPECT_EQ(prepared.effect, tools::Effect::ReadOnly);
  EXPECT_FALSE(prepared.plan);

  // Kind::Json covers arguments that don't fit the expected fields: a missing or unknown key, or a
  // value of the wrong type. Kind::Invalid covers values outside their rules, such as limit 0
  // against 1..100 or limit 51 against 1..50. As Modrinth ids, a 33-character text, one with a
  // hyphen and a pin with a dot are all refused.
  const struct {
    std::string_view tool;
    std::string arguments;
    Kind kind;
    std::string message;  // empty: only the kind
  } cases[] = {
      {"search_mods", R"({"query":"x","limit":0})", Kind::Invalid, "搜索分页大小必须为 1..100"},
      {"search_mods", R"({"query":"x","page":2})", Kind::Json, ""},
      {"search_mods", R"({"query":7})", Kind::Json, ""},
      {"list_mod_versions", "[]", Kind::Invalid, "版本列表参数必须是对象"},
      {"list_mod_versions", R"({"source_id":"modrinth"})", Kind::Json, ""},
      {"list_mod_versions", R"({"source_id":"modrinth","project_id":"AbCd1234","limit":51})", Kind::Invalid,
       "版本列表分页大小必须为 1..50"},
      {"list_mod_versions", R"({"source_id":"modrinth","project_id":"AbCd1234","loader":"fa bric"})", Kind::Invalid,
       "游戏版本或加载器筛选格式无效"},
      {"list_mod_versions", R"({"source_id":"nosuch","project_id":"x"})", Kind::Unsupported, "未知 Mod 来源"},
      {"resolve_mod", R"({"source_id":"nosuch","project_id":"x"})", Kind::Unsupported, "未知 Mod 来源"},
      {"resolve_mod", R"({"source_id":"modrinth","url":"https://x"})", Kind::Json, ""},
      {"resolve_modrinth_dependency_graph", "[]", Kind::Invalid, "依赖图参数必须是对象"},
      {"resolve_modrinth_dependency_graph", R"({"version_id":"Vv444444","game_version":"1.20.1"})", Kind::Json, ""},
      {"resolve_modrinth_dependency_graph",
       R"({"project_id":5,"version_id":"Vv444444","game_version":"1.20.1","loader":"fabric"})", Kind::Json, ""},
      {"resolve_modrinth_dependency_graph",
       R"({"version_id":"abcdefghijklmnopqrstuvwxyzABCDEFG","game_version":"1.20.1","loader":"fabric"})",
       Kind::Invalid, "Modrinth 项目和版本须使用来源 ID"},
      {"resolve_modrinth_dependency_graph", R"({"version_id":"Vv-44444","game_version":"1.20.1","loader":"fabric"})",
       Kind::Invalid, "Modrinth 项目和版本须使用来源 ID"},
      {"resolve_modrinth_dependency_graph",
       R"({"version_id":"Vv444444","game_version":"1.20.1","loader":"fabric","project_pins":{"AbCd1234":"v1.0"}})",
       Kind::Invalid, "Modrinth 项目和版本须使用来源 ID"},
      {"resolve_modrinth_dependency_graph", R"({"version_id":"Vv444444","game_version":"1.20.1","loader":""})",
       Kind::Invalid, "依赖图需要明确的 Minecraft 版本和加载器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto out = run(c.tool, json_of(c.arguments));
    if (c.message.empty()) {
      EXPECT_THAT(out, IsError(c.kind, testing::_));
    }
    else
      EXPECT_THAT(out, IsError(c.kind, c.message));
  }
  // None of them reached a site or left a resolution.
  EXPECT_TRUE(sites.requests().empty());
  EXPECT_EQ(resolutions->size(), 0u);
}

// Both searches go through one HTTP cache, so two calls cause one request to Modrinth and give
// equal answers.
TEST_F(ReadToolsTest, SearchesShareTheOneHttpStateAndReportMissingKeys) {
  env_.freeze();  // the cached answer stays fresh between the two calls
  // max-age=60 lets the answer be reused for sixty seconds; together with the stopped clock this
  // keeps the second call from asking again.
  sites.route("/v2/search", test::HttpServer::text(200, test::SiteServer::fixture("modrinth/search.json"),
                                                   {{"Content-Type", "application/json"}, {"Cache-Control", "max-age=60"}}));
  const auto args = json_of(R"({"query":"lantern","source_ids":["modrinth","curseforge"]})");
  TVL_ASSIGN_OR_FAIL(auto first, run("search_mods", args));
  TVL_ASSIGN_OR_FAIL(auto second, run("search_mods", args));
  EXPECT_EQ(first, second);
  EXPECT_EQ(sites.requests_to(test::SiteServer::kModrinthApi).size(), 1u);
  // Without a key CurseForge isn't contacted at all. The search still succeeds and reports the gap
  // as that source's state.
  EXPECT_TRUE(sites.requests_to(test::SiteServer::kCurseforgeApi).empty());
  ASSERT_FALSE(first.find("mods")->items().empty());
  const auto& statuses = first.find("sources")->items();
  ASSERT_EQ(statuses.size(), 2u);
  // The states follow the order of source_ids, so curseforge, named second, is at index 1.
  EXPECT_EQ(statuses[1].find("source_id")->as_string(), "curseforge");
  EXPECT_EQ(statuses[1].find("state")->as_string(), "missing_key");
}

// A known source that can't list versions gives a normal answer with the state unsupported. An
// unknown source such as nosuch, by contrast, makes the call fail with Kind::Unsupported.
TEST_F(ReadToolsTest, VersionListsAnswerForKnownSourcesWithoutKeys) {
  TVL_ASSIGN_OR_FAIL(auto curseforge, run("list_mod_versions", json_of(R"({"source_id":"curseforge","project_id":"1"})")));
  EXPECT_EQ(curseforge.find("status")->find("state")->as_string(), "unsupported");
  TVL_ASSIGN_OR_FAIL(auto modrinth, run("list_mod_versions", json_of(R"({"source_id":"modrinth","project_id":"AbCd1234",
                                                                          "game_version":"1.20.1","loader":"fabric"})")));
  EXPECT_NE(modrinth.find("versions"), nullptr);
  EXPECT_NE(modrinth.find("has_more"), nullptr);
}

TEST_F(ReadToolsTest, AResolutionBelongsToTheOriginThatResolvedIt) {
  // The space after \x04 matters: a hex escape takes in every hex digit that follows, so an "a"
  // directly behind it would become part of the byte.
  publish_file("DlVers01", "pack.zip", "PK\x03\x04 a small archive");
  const std::string id = resolved("DlVers01");
  ASSERT_TRUE(util::is_canonical_uuid(id)) << id;
  // Resolving the same version from another conversation makes a second id instead of sharing the
  // first, so the store holds two.
  const std::string other = resolved("DlVers01", ResolutionScope::conversation("conv_2"));
  EXPECT_NE(id, other);
  EXPECT_EQ(resolutions->size(), 2u);

  // A game is named because an agent call without one is refused for that reason before the id is
  // looked at.
  const auto args = json_of(R"({"resolution_id":")" + id + R"(","gameId":"game_1"})");
  // One message serves for a wrong origin and for an expired id, so a caller can't learn from it
  // whether the id exists elsewhere.
  const auto denied = IsError(Kind::Denied, "下载解析 ID 不可用，请从来源重新解析版本");
  EXPECT_THAT(tool("download_mod")->prepare(context(ResolutionScope::conversation("conv_2")), args), denied);
  EXPECT_THAT(tool("download_mod")->prepare(context(ResolutionScope::desktop()), args), denied);
  EXPECT_THAT(tool("download_mod")->prepare(context(ResolutionScope::mcp_session("conv_1")),
                                            json_of(R"({"resolution_id":")" + id + R"("})")),
              denied);
  // The refused calls from other origins didn't use up the id; its own conversation can still
  // prepare with it.
  TVL_ASSIGN_OR_FAIL(auto prepared, tool("download_mod")->prepare(context(), args));
  EXPECT_EQ(prepared.preview.find("resolution_id")->as_string(), id);
  // Past its lifetime the id is gone for its own origin too.
  env_.advance(std::chrono::seconds(601));
  EXPECT_THAT(tool("download_mod")->prepare(context(), args), denied);
}

// resolve_mod can succeed without offering a file: download is null and the status gives the
// reason. There is then nothing to download, so no id is stored.
TEST_F(ReadToolsTest, AnAnswerWithoutAFileStoresNothing) {
  TVL_ASSIGN_OR_FAIL(auto out, run("resolve_mod", json_of(R"({"source_id":"modrinth","project_id":"AbCd1234","game_id":"skyrim"})")));
  EXPECT_TRUE(out.find("download")->is_null());
  EXPECT_EQ(out.find("status")->find("state")->as_string(), "unsupported");
  EXPECT_EQ(resolutions->size(), 0u);
}

// The arguments fit only search_mods, and the prepared value is empty. Every tool still answers
// Cancelled, so the token is checked before the arguments and before the approval.
TEST_F(ReadToolsTest, ACancelledCallDoesNothing) {
  cancel.cancel();
  for (auto name : kToolNames) {
    SCOPED_TRACE(name);
    EXPECT_THAT(tool(name)->execute(context(), json_of(R"({"query":"x"})"), tools::PreparedTool{}),
                IsError(Kind::Cancelled, testing::_));
  }
  EXPECT_TRUE(sites.requests().empty());
}

// The first run shows that a null project_id is accepted and that the walk completes. The second
// replaces the root version's route, so that cancellation comes in the middle of the same walk.
TEST_F(ReadToolsTest, TheDependencyGraphReadsModrinthAndStopsWhenCancelled) {
  const auto args = json_of(R"({"project_id":null,"version_id":"GrSole01","game_version":"1.20.1","loader":"fabric"})");
  TVL_ASSIGN_OR_FAIL(auto graph, run("resolve_modrinth_dependency_graph", args));
  EXPECT_EQ(graph.find("root_version_id")->as_string(), "GrSole01");
  EXPECT_TRUE(graph.find("complete")->as_bool());
  EXPECT_FALSE(graph.find("truncated")->as_bool());

  // The walk sees the token fire while the site answers: no partial graph.
  const std::string root = test::SiteServer::fixture("modrinth/versions/GrSole01.json");
  // The token fires before the reply is sent, and the reply itself is valid. Only the check of the
  // token after the answer can stop the walk. The fixture text is captured by value, so the
  // handler keeps its own copy.
  sites.route("/v2/version/GrSole01", [this, root](test::HttpExchange& ex) {
    cancel.cancel();
    ex.reply(200, root, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
  });
  EXPECT_THAT(run("resolve_modrinth_dependency_graph", args), IsError(Kind::Cancelled, testing::_));
}

// Checks the same rule for a good answer and for an error answer: once the token has fired, the
// outcome of the request no longer matters.
TEST_F(ReadToolsTest, CancellationWinsOverAnAnswerArrivingWithIt) {
  // The site answers, but only after the call was cancelled.
  const std::string answer = test::SiteServer::fixture("modrinth/search.json");
  sites.route("/v2/search", [this, answer](test::HttpExchange& ex) {
    cancel.cancel();
    ex.reply(200, answer, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
  });
  EXPECT_THAT(run("search_mods", json_of(R"({"query":"lantern","source_ids":["modrinth"]})")),
              IsError(Kind::Cancelled, testing::_));
  // Without a new token the next call would stop before it reached the site, and the 404 case
  // would not be tested.
  cancel = runtime::CancellationToken();
  publish_file("DlVers01", "pack.zip", "PK\x03\x04 a small archive");
  // Here the site answers with an error. The call must still report Cancelled, not the failed
  // lookup, so that a caller who cancelled doesn't see an unrelated error.
  sites.route("/v2/version/DlVers01", [this](test::HttpExchange& ex) {
    cancel.cancel();
    ex.reply(404, "{}", {{"Cache-Control", "no-store"}});
  });
  EXPECT_THAT(run("resolve_mod", json_of(R"({"source_id":"modrinth","version_id":"DlVers01"})")),
              IsError(Kind::Cancelled, testing::_));
  EXPECT_EQ(resolutions->size(), 0u);
}

}  // namespace
}  // namespace tvl::agent::source_tools
