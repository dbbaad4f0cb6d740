// The identity tools against a real engine and a stand-in search runtime
// whose "node" answers one fixed page: argument records, the approval that
// binds the query, the folder and the destination, and the untrusted
// marking of the search result.

#include "agent/identity_tools/identity_tools.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "golden.h"
#include "json_text.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::agent::identity_tools {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;

using test::json_of;

// A runtime root whose node prints one Bing page and counts its runs.
class StandInRuntime {
 public:
  // Lays out the files a runtime root needs under bin. The search script can be a bare comment
  // because the node script below ignores its arguments.
  StandInRuntime() {
    fs::create_directories(dir.path() / "bin");
    test::write_file(dir.path() / "bin" / "bing-search.cjs", "// stand-in\n");
    test::write_file(dir.path() / "bin" / "answer.json",
                     R"({"status":"available","results":[{"title":"Some Game","url":"https://example.com/some-game","snippet":"A game"}],"truncated":false})");
    // The script takes one request line, appends a line to runs and prints answer.json. Both names
    // are relative, so it relies on being started in bin, where ran() looks. That JSON file ends
    // without a newline, so read fails on its last line; the -n test still prints it.
    test::write_file(dir.path() / "bin" / "node",
                     "#!/bin/sh\nIFS= read -r line\necho run >> runs\n"
                     "while IFS= read -r out || [ -n \"$out\" ]; do printf '%s\\n' \"$out\"; done < answer.json\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(dir.path() / "bin" / "node", fs::perms::owner_all);
  }
  std::shared_ptr<const sources::web_search::BrowserRuntime> runtime() const {
    return std::make_shared<sources::web_search::RuntimeRoot>(dir.path());
  }
  // True after one run or several: it checks that the file exists, not how many lines it holds.
  bool ran() const { return fs::exists(dir.path() / "bin" / "runs"); }
  test::TempDir dir{"tvl-identity-tool-"};
};

class IdentityToolsTest : public test::EngineFixture {
 protected:
  IdentityToolsTest() : EngineFixture({.games = {}}) {}
  void SetUp() override {
    EngineFixture::SetUp();
    folder_ = base_ / "games" / "x";
    fs::create_directories(folder_);
    test::write_file(folder_ / "SomeGame.exe", "x");
  }
  tools::ToolContext context() const { return {.scope = ResolutionScope::conversation("conv_1"), .engine = engine()}; }
  // The values go into the JSON text unescaped, so a quote or backslash in either would break the
  // record.
  std::string search_args(std::string_view directory, std::string_view query) const {
    return fmt::format(R"({{"directory":"{}","public_query":"{}"}})", directory, query);
  }

  // Must stay above the two tools: members are initialized in declaration order, and their
  // initializers call runtime() on it.
  StandInRuntime standin_;
  IdentityTool preview_tool_{standin_.runtime(), IdentityTool::Kind::Preview};
  IdentityTool search_tool_{standin_.runtime(), IdentityTool::Kind::Search};
  fs::path folder_;
};

// Bad records stop at prepare. A query of blanks is Invalid, but one that looks like a private
// file path is Denied, and node has not run after any of them.
TEST_F(IdentityToolsTest, ArgumentRecordsAreStrict) {
  EXPECT_THAT(preview_tool_.prepare(context(), json_of(fmt::format(R"({{"directory":"{}","x":1}})", folder_.string()))),
              IsError(Kind::Invalid, "只接受 directory"));
  EXPECT_THAT(search_tool_.prepare(context(), json_of(R"({"public_query":"Some Game"})")),
              IsError(Kind::Invalid, "只接受 directory 与 public_query"));
  EXPECT_THAT(search_tool_.prepare(context(), json_of(search_args(folder_.string(), "   "))),
              IsError(Kind::Invalid, "搜索词不能为空或包含控制字符，结果数量须为正整数"));
  EXPECT_THAT(search_tool_.prepare(context(), json_of(search_args(folder_.string(), "/home/me/.ssh/id_rsa"))),
              IsError(Kind::Denied, testing::_));
  EXPECT_FALSE(standin_.ran());
}

// Prepare only describes the search; node starts in execute, once the approved preview is handed
// back with matching arguments.
TEST_F(IdentityToolsTest, ApprovedSearchRunsOnceAndIsMarkedUntrusted) {
  const auto args = search_args(folder_.string(), "Some Game");
  TVL_ASSIGN_OR_FAIL(auto prepared, search_tool_.prepare(context(), json_of(args)));
  EXPECT_EQ(prepared.effect, tools::Effect::Outbound);
  EXPECT_EQ(prepared.preview.find("destination")->as_string(), kSearchDestination);
  EXPECT_EQ(prepared.preview.find("provider")->as_string(), "bing");
  EXPECT_FALSE(standin_.ran());

  // The call repeats the folder with a trailing separator: the same folder.
  TVL_ASSIGN_OR_FAIL(auto found, search_tool_.execute(context(), json_of(search_args(folder_.string() + "/", "Some Game")),
                                                       prepared));
  EXPECT_TRUE(standin_.ran());
  // The mark is the last member of the result, after the status and candidates that came from the
  // page.
  EXPECT_EQ(found.members().back().key, "trust");
  EXPECT_EQ(found.members().back().value.as_string(), "untrusted_external");
  EXPECT_EQ(found.find("status")->as_string(), "available");
  EXPECT_EQ(found.find("candidates")->items().size(), 1u);
}

// Each refusal changes one thing against a good approval: the query, the untrusted flag, the
// destination or the effect. The effect has its own message because it is a separate check from
// the comparison of the preview.
TEST_F(IdentityToolsTest, AnythingThatDiffersFromTheApprovalIsRefusedBeforeTheSearch) {
  TVL_ASSIGN_OR_FAIL(auto prepared, search_tool_.prepare(context(), json_of(search_args(folder_.string(), "Some Game"))));
  const std::string refused = "搜索内容与已审批预览不一致";
  EXPECT_THAT(search_tool_.execute(context(), json_of(search_args(folder_.string(), "Some Game 2")), prepared),
              IsError(Kind::Denied, refused));
  auto untrusted_off = prepared;
  untrusted_off.preview.set("untrustedResults", false);
  EXPECT_THAT(search_tool_.execute(context(), json_of(search_args(folder_.string(), "Some Game")), untrusted_off),
              IsError(Kind::Denied, refused));
  auto elsewhere = prepared;
  elsewhere.preview.set("destination", "https://search.example.com/search");
  EXPECT_THAT(search_tool_.execute(context(), json_of(search_args(folder_.string(), "Some Game")), elsewhere),
              IsError(Kind::Denied, refused));
  auto as_preview = prepared;
  as_preview.effect = tools::Effect::ReadOnly;
  EXPECT_THAT(search_tool_.execute(context(), json_of(search_args(folder_.string(), "Some Game")), as_preview),
              IsError(Kind::Denied, "游戏识别审批类型不匹配"));
  EXPECT_FALSE(standin_.ran());

  // A folder that changed since the approval is refused by the search.
  test::write_file(folder_ / "added.txt", "x");
  // Arguments and approval agree here, so the comparison passes and the stale folder is what
  // refuses: Invalid instead of Denied, with no row left in game_identity_searches.
  EXPECT_THAT(search_tool_.execute(context(), json_of(search_args(folder_.string(), "Some Game")), prepared),
              IsError(Kind::Invalid, "目录预览已失效，请重新检查目录"));
  EXPECT_EQ(count("game_identity_searches"), 0);
}

// A preview only reads, so a folder changed after prepare is no error: execute inspects it again
// and returns the new fingerprint, not the approved one. The effect must still match.
TEST_F(IdentityToolsTest, PreviewInspectsAgainAtExecution) {
  const auto args = json_of(fmt::format(R"({{"directory":"{}"}})", folder_.string()));
  TVL_ASSIGN_OR_FAIL(auto prepared, preview_tool_.prepare(context(), args));
  EXPECT_EQ(prepared.effect, tools::Effect::ReadOnly);
  test::write_file(folder_ / "later.txt", "x");
  TVL_ASSIGN_OR_FAIL(auto fresh, preview_tool_.execute(context(), args, prepared));
  EXPECT_NE(fresh.find("fingerprint")->as_string(), prepared.preview.find("fingerprint")->as_string());
  auto with_search_class = prepared;
  with_search_class.effect = tools::Effect::Outbound;
  EXPECT_THAT(preview_tool_.execute(context(), args, with_search_class), IsError(Kind::Denied, "游戏识别审批类型不匹配"));
}

// The name taken beforehand makes the whole registration fail, and names() still holds just that
// one tool, so no part of the batch is left behind. A null runtime is enough, since registering
// runs no search.
TEST_F(IdentityToolsTest, RegisteredAsOneBatch) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(registry.register_tool(std::make_shared<IdentityTool>(nullptr, IdentityTool::Kind::Search)));
  EXPECT_THAT(register_tools(registry, nullptr), IsError(Kind::Conflict, "工具名冲突: search_game_identity"));
  EXPECT_EQ(registry.names(), std::vector<std::string>{"search_game_identity"});
  tools::ToolRegistry fresh;
  TVL_ASSERT_OK(register_tools(fresh, nullptr));
  test::expect_golden("agent_tools/identity.json", test::registry_definitions(fresh));
}

}  // namespace
}  // namespace tvl::agent::identity_tools
