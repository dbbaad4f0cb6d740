// Workspace selection and target choice over real conversation rows.

#include "agent/workspace/workspace.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::agent::workspace {
namespace {

using error::Kind;
using sources::resolutions::ResolutionScope;
using test::IsError;

class WorkspaceTest : public test::EngineFixture {
 protected:
  // list is the raw JSON text of the column, so "[]" and nullopt are two different rows: an empty
  // list and no list.
  void conversation(std::string id, std::optional<std::string> game, std::optional<std::string> list) {
    TVL_ASSERT_OK(test::rows::insert_conversation(
        db(), {.id = std::move(id), .game_id = std::move(game), .workspace_game_ids_json = std::move(list)}));
  }
};

// The list wins over the single game: conv_list also names game_x, which does not appear in its
// selection. The single game counts only where there is no list.
TEST_F(WorkspaceTest, SelectionFromTheConversationRow) {
  conversation("conv_list", "game_x", R"(["game_a","game_b"])");
  conversation("conv_single", "game_x", std::nullopt);
  conversation("conv_all", std::nullopt, std::nullopt);
  conversation("conv_empty", std::nullopt, "[]");
  EXPECT_EQ(*selection(db(), "conv_list"), (Selection{{"game_a", "game_b"}}));
  EXPECT_EQ(*selection(db(), "conv_single"), (Selection{{"game_x"}}));
  // No list and no game means no restriction. The next row's empty list is the opposite, a
  // selection that holds no game, and is therefore written with an explicit empty vector.
  EXPECT_EQ(*selection(db(), "conv_all"), Selection{});
  EXPECT_EQ(*selection(db(), "conv_empty"), (Selection{std::vector<std::string>{}}));
  EXPECT_THAT(selection(db(), "conv_missing"), IsError(Kind::NotFound, "会话"));
}

// The desktop scope is refused, a conversation takes the selection of its row, and an MCP session,
// which needs no row here, is unrestricted.
TEST_F(WorkspaceTest, ToolSelectionByScope) {
  conversation("conv_1", "game_1", std::nullopt);
  EXPECT_THAT(tool_selection(ResolutionScope::desktop(), db()),
              IsError(Kind::Denied, "游戏库工具需要 Agent 或 MCP 会话"));
  EXPECT_EQ(*tool_selection(ResolutionScope::conversation("conv_1"), db()), (Selection{{"game_1"}}));
  EXPECT_EQ(*tool_selection(ResolutionScope::mcp_session("s"), db()), Selection{});
}

// A target may be left out only if the selection holds exactly one game, which is then taken. A
// given target must be in the selection: game_c is refused for the pair game_a and game_b.
TEST_F(WorkspaceTest, TargetChoice) {
  conversation("conv_two", std::nullopt, R"(["game_a","game_b"])");
  conversation("conv_one", std::nullopt, R"(["game_a"])");
  const auto two = ResolutionScope::conversation("conv_two");
  const auto one = ResolutionScope::conversation("conv_one");
  const auto mcp = ResolutionScope::mcp_session("s");
  const std::string refused = "请明确提供当前工作区中的目标游戏 ID";
  EXPECT_THAT(tool_target(two, db(), std::nullopt), IsError(Kind::Invalid, refused));
  EXPECT_EQ(*tool_target(two, db(), "game_b"), "game_b");
  EXPECT_THAT(tool_target(two, db(), "game_c"), IsError(Kind::Invalid, refused));
  EXPECT_EQ(*tool_target(one, db(), std::nullopt), "game_a");
  EXPECT_THAT(tool_target(mcp, db(), std::nullopt), IsError(Kind::Invalid, refused));
  // Without a selection there is no list to check against, so an id for which this test adds no
  // game passes unchanged.
  EXPECT_EQ(*tool_target(mcp, db(), "anything"), "anything");
}

// Turns a failure into its debug text, so a comparison prints the error where it expected entries.
// The canonical form keeps the order in which members were added out of the result.
std::string entries_text(const Result<std::vector<json::Value>>& entries) {
  if (!entries) return entries.error().debug();
  auto text = json::to_canonical_text(json::Value::array(*entries));
  return text ? *text : text.error().debug();
}

// The list is given as game_b, game_a and the entries must follow it; sorting by id or name would
// turn them round.
TEST_F(WorkspaceTest, PromptGamesOfAListInItsOrder) {
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_b", .name = "B", .slug = "s1", .root_path = "/g/b",
                                               .platform = "windows", .adapter_slug = "s1",
                                               .adapter_version = "1.2.0"}));
  // Has no platform, adapter or Steam id: the platform is told as "unknown", the others stay in
  // the entry as null.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_a", .name = "A", .slug = "unknown", .root_path = "/g/a"}));
  TVL_ASSERT_OK(db().conn()->exec("UPDATE games SET steam_app_id='489830' WHERE id='game_b'"));
  EXPECT_EQ(entries_text(prompt_games(db(), Selection{{"game_b", "game_a"}})),
            R"([{"adapterSlug":"s1","adapterVersion":"1.2.0","id":"game_b","name":"B","platform":"windows",)"
            R"("rootPath":"/g/b","slug":"s1","steamAppId":"489830"},)"
            R"({"adapterSlug":null,"adapterVersion":null,"id":"game_a","name":"A","platform":"unknown",)"
            R"("rootPath":"/g/a","slug":"unknown","steamAppId":null}])");
  EXPECT_EQ(entries_text(prompt_games(db(), Selection{std::vector<std::string>{}})), "[]");
  // One id without a game fails the whole call and is named in the error; game_a alone is not
  // returned.
  EXPECT_THAT(prompt_games(db(), Selection{{"game_a", "game_gone"}}), IsError(Kind::NotFound, "游戏: game_gone"));
}

TEST_F(WorkspaceTest, PromptGamesUnrestrictedByNameThenId) {
  // Beside the fixture's own game "G"; names compare by their bytes.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_w", .name = "a", .root_path = "/g/w"}));
  // Inserted before game_x, which has the same name, so only the tie-break by id puts game_x
  // first. In bytes "A", "B" and "G" come before "a", which leaves game_w last. These entries
  // carry only id and name.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_z", .name = "B", .root_path = "/g/z"}));
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_y", .name = "A", .root_path = "/g/y"}));
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_x", .name = "B", .root_path = "/g/x"}));
  EXPECT_EQ(entries_text(prompt_games(db(), std::nullopt)),
            R"([{"id":"game_y","name":"A"},{"id":"game_x","name":"B"},{"id":"game_z","name":"B"},)"
            R"({"id":"game_1","name":"G"},{"id":"game_w","name":"a"}])");
}

// Without a selection every slug passes, even one missing from the list. With one, the slug list
// alone decides, so an empty selection with no slugs hides skyrim too.
TEST(PluginVisible, OnlySelectedAdaptersWhenThereIsASelection) {
  const std::vector<std::string> slugs = {"skyrim"};
  EXPECT_TRUE(plugin_visible(std::nullopt, slugs, "other"));
  EXPECT_TRUE(plugin_visible(Selection{{"g"}}, slugs, "skyrim"));
  EXPECT_FALSE(plugin_visible(Selection{{"g"}}, slugs, "other"));
  EXPECT_FALSE(plugin_visible(Selection{std::vector<std::string>{}}, {}, "skyrim"));
}

}  // namespace
}  // namespace tvl::agent::workspace
