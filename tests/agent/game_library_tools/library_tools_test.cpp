// The game-library tools and set_game_adapter over a real database: paging
// and ordering of list_games, the workspace rule, argument records, the
// reviewed actions, and their definitions against the golden file.

#include "agent/game_library_tools/game_library_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "adapter_fixture.h"
#include "agent/game_adapter_tool/game_adapter_tool.h"
#include "agent/tools/schema.h"
#include "engine_fixture.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "json_text.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::agent::game_library_tools {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;
using Tool = LibraryTool::Kind;

// Every target refusal in these tests uses this one text, whether the game is missing, ambiguous
// or outside the workspace.
constexpr std::string_view kTarget = "请明确提供当前工作区中的目标游戏 ID";

using test::json_of;

// The engine fixture already holds one game, "game_1" named "G". The counts below rest on it:
// adding one game makes two, and removing it leaves none.
class LibraryToolsTest : public test::EngineFixture {
 protected:
  // The scope is the only thing the three context helpers vary. It stands for who is asking, and
  // the tools decide from it what may be seen or changed.
  tools::ToolContext context(ResolutionScope scope) const { return {.scope = std::move(scope), .engine = engine()}; }
  tools::ToolContext mcp() const { return context(ResolutionScope::mcp_session("s1")); }
  tools::ToolContext conversation(std::string id) const { return context(ResolutionScope::conversation(std::move(id))); }

  // The list is stored as raw JSON text, so callers pass a whole array such as ["game_2"] and "[]"
  // for an empty workspace.
  void workspace(std::string id, std::string list) {
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = std::move(id), .workspace_game_ids_json = std::move(list)}));
  }
  void game(std::string id, std::string name) {
    // The root is built from id before id is moved into the row below; swapping the two would use
    // a moved-from string.
    const fs::path root = base_ / id;
    fs::create_directories(root);
    TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = std::move(id), .name = std::move(name), .root_path = root}));
  }

  // Stops after the first of the two steps, so nothing is executed. Tests use it to look at the
  // preview, or to change the database before executing.
  Result<tools::PreparedTool> prepare(const tools::AgentTool& tool, const tools::ToolContext& c, std::string_view args) {
    return tool.prepare(c, json_of(args));
  }
  // Runs both steps with nothing in between, as if approval came at once. A refusal by prepare
  // returns early, so the caller sees one Result and can't tell which step refused. The arguments
  // are parsed once for each step.
  Result<json::Value> call(const tools::AgentTool& tool, const tools::ToolContext& c, std::string_view args) {
    auto prepared = TVL_TRY(tool.prepare(c, json_of(args)));
    return tool.execute(c, json_of(args), std::move(prepared));
  }
  // Builds a new tool for the call, so nothing kept in a tool object can carry over from one call
  // to the next.
  Result<json::Value> call(Tool kind, const tools::ToolContext& c, std::string_view args) {
    return call(LibraryTool(kind), c, args);
  }
  // Keeps the order of the listing, which the ordering tests compare. It dereferences "games" and
  // "id" without a check, so it may only be given a listing that succeeded.
  std::vector<std::string> listed_ids(const json::Value& listing) {
    std::vector<std::string> out;
    for (const auto& g : listing.find("games")->items()) out.push_back(g.find("id")->as_string());
    return out;
  }
};

// Two refusals are told apart. 0 and 101 are read as numbers and fail the range rule, while -1,
// 1.5, an unknown key, a repeated key and an array fail earlier, as arguments that can't be read.
// A null limit is accepted.
TEST_F(LibraryToolsTest, ListLimits) {
  struct Case {
    std::string args;
    bool ok;
    std::string text;
  } cases[] = {{"{}", true, ""},
               {R"({"limit":100})", true, ""},
               {R"({"limit":null})", true, ""},
               {R"({"limit":101})", false, "limit 必须在 1 到 100 之间"},
               {R"({"limit":0})", false, "limit 必须在 1 到 100 之间"},
               {R"({"limit":-1})", false, "游戏库工具参数无效："},
               {R"({"limit":1.5})", false, "游戏库工具参数无效："},
               {R"({"page":{}})", false, "游戏库工具参数无效："},
               {R"({"offset":1,"offset":2})", false, "游戏库工具参数无效："},
               {R"([0])", false, "游戏库工具参数无效："}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call(Tool::ListGames, mcp(), c.args);
    if (c.ok) {
      TVL_EXPECT_OK(r);
    } else {
      // Only the start is compared, since the text for unreadable arguments ends in a colon and
      // may go on with details.
      EXPECT_THAT(r, IsError(Kind::Invalid, testing::StartsWith(c.text)));
    }
  }
}

// With no limit given a page holds 50 games. Of 120, offset 50 gives 50 more and points to 100,
// and offset 100 gives the last 20 and no next page. An offset past the end gives an empty page
// rather than an error, and the total stays 120.
TEST_F(LibraryToolsTest, PagesOfOneHundredTwentyGames) {
  // The fixture's own game would make the total 121 and the last page 21.
  run("DELETE FROM games");
  for (int i = 0; i < 120; ++i)
    TVL_ASSERT_OK(test::rows::insert_game(
        db(), {.id = fmt::format("game_{:03}", i), .name = fmt::format("N{:03}", i), .root_path = base_ / fmt::format("r{}", i)}));
  struct Case {
    int offset;
    std::size_t count;
    // Empty means that next_offset must be present and null, not left out.
    std::optional<std::uint64_t> next;
  } cases[] = {{0, 50, 50}, {50, 50, 100}, {100, 20, std::nullopt}, {500, 0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    TVL_ASSIGN_OR_FAIL(auto page, call(Tool::ListGames, mcp(), fmt::format(R"({{"offset":{}}})", c.offset)));
    EXPECT_EQ(page.find("games")->items().size(), c.count);
    EXPECT_EQ(page.find("total")->as_unsigned(), 120u);
    if (c.next) {
      EXPECT_EQ(page.find("next_offset")->as_unsigned(), *c.next);
    } else {
      EXPECT_TRUE(page.find("next_offset")->is_null());
    }
  }
}

// "Alpha" and "alpha" are equal when case is ignored, so the id puts game_a before game_b, and
// "beta" comes last. Plain byte order would put "Alpha" first. The rows go in backwards, so
// insertion order can't pass by chance.
TEST_F(LibraryToolsTest, OrderIgnoresAsciiCaseThenById) {
  run("DELETE FROM games");
  game("game_c", "beta");
  game("game_b", "Alpha");
  game("game_a", "alpha");
  TVL_ASSIGN_OR_FAIL(auto page, call(Tool::ListGames, mcp(), "{}"));
  EXPECT_EQ(listed_ids(page), (std::vector<std::string>{"game_a", "game_b", "game_c"}));
  const auto& first = page.find("games")->items()[0];
  // Comparing the whole record as text also pins its set of keys, their order, and the nulls for a
  // game with no adapter bound.
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(first));
  EXPECT_EQ(text, fmt::format(R"({{"adapterSlug":null,"adapterVersion":null,"id":"game_a","name":"alpha","rootPath":"{}"}})",
                              (base_ / "game_a").string()));
}

// A conversation lists just the games its workspace names, and an empty workspace lists none
// rather than all. An MCP session has no workspace and sees both games.
TEST_F(LibraryToolsTest, WorkspaceDecidesWhatIsListed) {
  game("game_2", "Second");
  workspace("conv_empty", "[]");
  workspace("conv_two", R"(["game_2"])");
  TVL_ASSIGN_OR_FAIL(auto none, call(Tool::ListGames, conversation("conv_empty"), "{}"));
  EXPECT_EQ(none.find("total")->as_unsigned(), 0u);
  TVL_ASSIGN_OR_FAIL(auto one, call(Tool::ListGames, conversation("conv_two"), "{}"));
  EXPECT_EQ(listed_ids(one), std::vector<std::string>{"game_2"});
  TVL_ASSIGN_OR_FAIL(auto all, call(Tool::ListGames, mcp(), "{}"));
  EXPECT_EQ(all.find("total")->as_unsigned(), 2u);
  // The desktop scope is refused outright; it does not get an empty or a full list.
  EXPECT_THAT(call(Tool::ListGames, context(ResolutionScope::desktop()), "{}"),
              IsError(Kind::Denied, "游戏库工具需要 Agent 或 MCP 会话"));
}

// A tool that changes or launches a game needs exactly one target: the game_id argument, or else
// the only game in the conversation's workspace.
TEST_F(LibraryToolsTest, TargetsOfTheChangingTools) {
  game("game_2", "Second");
  workspace("conv_two", R"(["game_1","game_2"])");
  workspace("conv_one", R"(["game_2"])");
  // Three ways to have no valid target: two workspace games with none named, an MCP session that
  // names none, and a named game that exists but is not in the workspace of conv_one.
  for (auto kind : {Tool::RemoveGame, Tool::LaunchGame}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_THAT(prepare(LibraryTool(kind), conversation("conv_two"), "{}"), IsError(Kind::Invalid, std::string(kTarget)));
    EXPECT_THAT(prepare(LibraryTool(kind), mcp(), "{}"), IsError(Kind::Invalid, std::string(kTarget)));
    EXPECT_THAT(prepare(LibraryTool(kind), conversation("conv_one"), R"({"game_id":"game_1"})"),
                IsError(Kind::Invalid, std::string(kTarget)));
  }
  // Empty arguments are enough here, because conv_one holds a single game. The preview must name
  // that game, so whoever approves sees the resolved target.
  TVL_ASSIGN_OR_FAIL(auto removal, prepare(LibraryTool(Tool::RemoveGame), conversation("conv_one"), "{}"));
  EXPECT_EQ(removal.effect, tools::Effect::Change);
  EXPECT_EQ(removal.preview.find("gameId")->as_string(), "game_2");
  // The edit needs something to change before the workspace is asked.
  EXPECT_THAT(prepare(LibraryTool(Tool::UpdateGame), context(ResolutionScope::desktop()), R"({"game_id":"game_1"})"),
              IsError(Kind::Invalid, "编辑游戏至少需要 name 或 launch_path"));
}

// A null launch_path and an absent one mean different things: null asks for the path to be
// cleared, and counts as a change by itself, while a missing key asks for nothing.
TEST_F(LibraryToolsTest, UpdateReadsNullLaunchPathAsClear) {
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare(LibraryTool(Tool::UpdateGame), mcp(), R"({"game_id":"game_1","launch_path":null})"));
  EXPECT_EQ(prepared.preview.find("launchPathEdit")->find("kind")->as_string(), "clear");
  // The clear above was only prepared, so this call is the first that changes the game, and it
  // changes the name alone.
  TVL_ASSIGN_OR_FAIL(auto renamed, call(Tool::UpdateGame, mcp(), R"({"game_id":"game_1","name":"Renamed"})"));
  EXPECT_EQ(renamed.find("status")->as_string(), "updated");
  EXPECT_EQ(renamed.find("gameName")->as_string(), "Renamed");
  EXPECT_TRUE(renamed.find("launchPath")->is_null());
}

// Execution checks that the game is still as it was when prepared. Otherwise an approval given for
// one game could remove a game that has since changed.
TEST_F(LibraryToolsTest, RemovalAfterARenameIsRefusedAndTheGameStays) {
  const LibraryTool tool(Tool::RemoveGame);
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare(tool, mcp(), R"({"game_id":"game_1"})"));
  // The change goes straight to the row, behind the tool's back, in the gap where the user would
  // be approving.
  run("UPDATE games SET name='Changed' WHERE id='game_1'");
  // The arguments are an empty object on purpose: the target comes from what was prepared, not
  // from the arguments given at execution.
  EXPECT_THAT(tool.execute(mcp(), json::Value::object(), prepared),
              IsError(Kind::Conflict, "游戏或操作目标在审批期间已变化，请重新确认"));
  EXPECT_EQ(count("games"), 1);
  // Preparing again takes in the new name, so the same removal now goes through and reports
  // "Changed".
  TVL_ASSIGN_OR_FAIL(auto again, prepare(tool, mcp(), R"({"game_id":"game_1"})"));
  TVL_ASSIGN_OR_FAIL(auto removed, tool.execute(mcp(), json::Value::object(), again));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(removed));
  EXPECT_EQ(text, R"({"gameId":"game_1","gameName":"Changed","status":"removed"})");
  EXPECT_EQ(count("games"), 0);
}

// Registering works from the desktop scope, which list_games refuses.
TEST_F(LibraryToolsTest, RegisterFromTheDesktopToo) {
  const fs::path folder = base_ / "newgame";
  fs::create_directories(folder);
  test::write_file(folder / "game.bin", "x");
  TVL_ASSIGN_OR_FAIL(auto registered, call(Tool::RegisterGame, context(ResolutionScope::desktop()),
                                           fmt::format(R"({{"directory":"{}"}})", folder.string())));
  EXPECT_EQ(registered.find("status")->as_string(), "registered");
  EXPECT_EQ(registered.find("rootPath")->as_string(), folder.string());
  // The fixture's game and the new one.
  EXPECT_EQ(count("games"), 2);
  // The directory is required, so null is refused as an unreadable argument, unlike the null limit
  // of list_games.
  EXPECT_THAT(call(Tool::RegisterGame, mcp(), R"({"directory":null})"),
              IsError(Kind::Invalid, testing::StartsWith("游戏库工具参数无效：")));
}

// One call adds all six tools, and names() gives them sorted. A second call on the same registry
// fails on launch_game, the first name already taken.
TEST_F(LibraryToolsTest, RegistrationIsOneBatch) {
  tools::ToolRegistry registry;
  TVL_ASSERT_OK(register_tools(registry));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"launch_game", "list_games", "register_game", "remove_game",
                                                         "set_game_adapter", "update_game"}));
  EXPECT_THAT(register_tools(registry), IsError(Kind::Conflict, "工具名冲突: launch_game"));

  // The definitions are read in two forms, the plain ones and those for inbound callers with a
  // filter that lets every name through. Both go into one golden file, so a change to either form
  // shows up there.
  auto desktop = json::Value::array();
  for (auto& d : registry.definitions()) desktop.push_back(std::move(d));
  auto inbound = json::Value::array();
  for (auto& d : registry.definitions_for([](std::string_view) { return true; }, true)) inbound.push_back(std::move(d));
  auto both = tools::object({{"desktop", desktop}, {"inbound", inbound}});
  std::string text;
  json::Writer w(text, json::Style::Pretty);
  // The canonical form fixes the order of keys, which makes a byte-for-byte comparison possible.
  // The text is complete only once finish() has succeeded.
  w.canonical(both);
  TVL_ASSERT_OK(w.finish());
  text += "\n";
  const fs::path golden = test::source_dir() / "tests/fixtures/agent_tools/game_library.json";
  // Only the presence of the variable is checked, so even a value of 0 rewrites the file. The
  // comparison below then passes against the text just written, and the changed golden file has to
  // be read by eye.
  if (std::getenv("TVL_UPDATE_GOLDEN") != nullptr) test::write_file(golden, text);
  EXPECT_EQ(text, test::read_file(golden));
}

// Adds what a binding needs: a validated plugin "alpha" 1.0.0, and one workspace with a single
// game beside one with two.
class BindingToolTest : public LibraryToolsTest {
 protected:
  void SetUp() override {
    // Must come first, since the database and folders used below are set up by the base.
    LibraryToolsTest::SetUp();
    auto alpha = test::manifest_adapter("alpha", "1.0.0", "Alpha Game");
    TVL_ASSERT_OK(test::rows::insert_plugin(db(), {.slug = alpha.slug,
                                                   .name = alpha.name,
                                                   .game_name = alpha.game_name.value_or(alpha.name),
                                                   .version = alpha.version,
                                                   .validated = true,
                                                   .adapter_json = TVL_MUST(plugins::manifest_text(alpha))}));
    test::write_file(game_ / "alpha.exe", "x");
    game("game_2", "Second");
    workspace("conv_one", R"(["game_1"])");
    workspace("conv_two", R"(["game_1","game_2"])");
  }
  // The callback given to the tool succeeds without touching the file engine, so these tests cover
  // the binding rules and the database, not whatever work a real callback would do.
  game_adapter_tool::SetGameAdapter tool_{[](const transaction::FileEngine&) -> Result<void> { return {}; }};
};

// Arguments are checked before the target. A missing slug, a slug of the wrong type, an unknown
// key and an array all give the same text, even in a workspace where the target would be clear.
TEST_F(BindingToolTest, ArgumentsAndTargets) {
  const std::string refused = "绑定适配包需要 slug，可选 game_id、game_name";
  for (std::string_view args : {R"({})", R"({"game_id":"game_1"})", R"({"slug":1})", R"({"slug":"a","x":1})",
                                R"(["alpha"])"}) {
    SCOPED_TRACE(args);
    EXPECT_THAT(prepare(tool_, conversation("conv_one"), args), IsError(Kind::Invalid, refused));
  }
  // From here the slug is good, so the target rule decides, with the same text as for the library
  // tools.
  EXPECT_THAT(prepare(tool_, conversation("conv_two"), R"({"slug":"alpha"})"), IsError(Kind::Invalid, std::string(kTarget)));
  EXPECT_THAT(prepare(tool_, mcp(), R"({"slug":"alpha"})"), IsError(Kind::Invalid, std::string(kTarget)));
  // Naming both slug and game doesn't help the desktop scope; it is refused as denied, not as
  // invalid.
  EXPECT_THAT(prepare(tool_, context(ResolutionScope::desktop()), R"({"slug":"alpha","game_id":"game_1"})"),
              IsError(Kind::Denied, "游戏库工具需要 Agent 或 MCP 会话"));
}

// A null game_name is accepted, and the game comes from the workspace because it holds only
// game_1.
TEST_F(BindingToolTest, BindsTheOneWorkspaceGame) {
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare(tool_, conversation("conv_one"), R"({"slug":"alpha","game_name":null})"));
  EXPECT_EQ(prepared.effect, tools::Effect::Change);
  EXPECT_EQ(prepared.preview.find("targetAdapterSlug")->as_string(), "alpha");
  // As with removal, the empty arguments show that slug and game are taken from the prepared
  // value.
  TVL_ASSIGN_OR_FAIL(auto bound, tool_.execute(conversation("conv_one"), json::Value::object(), prepared));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(bound));
  EXPECT_EQ(text, R"({"adapterSlug":"alpha","adapterVersion":"1.0.0","gameId":"game_1","gameName":"G","status":"bound"})");
}

// The approval covers the game as previewed. After a rename the old preview no longer holds, and
// the user has to see a new one.
TEST_F(BindingToolTest, ARenameBetweenPreviewAndApprovalIsRefused) {
  TVL_ASSIGN_OR_FAIL(auto prepared, prepare(tool_, mcp(), R"({"slug":"alpha","game_id":"game_1"})"));
  run("UPDATE games SET name='Other' WHERE id='game_1'");
  EXPECT_THAT(tool_.execute(mcp(), json::Value::object(), prepared),
              IsError(Kind::Conflict, "游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定"));
  // Reads the game back to show that the refused binding wrote nothing.
  TVL_ASSIGN_OR_FAIL(auto game, games::get_game(db(), "game_1"));
  EXPECT_EQ(game.adapter_slug, std::nullopt);
}

}  // namespace
}  // namespace tvl::agent::game_library_tools
