/*
 * Checks how a ClassificationInput turns into a DownloadTarget. validate_metadata looks at the
 * form of the fields, resolve_target also wants exactly one of game id and game name and looks an
 * id up through the engine, and for_agent first fits the input to the workspace of the
 * conversation. The remaining tests cover the JSON forms and the schemas that describe the same
 * fields. The tests rely on two registered games: game_1, named "G", and game_2, which SetUp adds.
 */
#include <gtest/gtest.h>

#include "tasks_fixture.h"

namespace tvl::download_tasks {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;
using test_fixture::TasksTest;

constexpr std::string_view kMalformed = "登记游戏 ID 或游戏名称格式无效";
constexpr std::string_view kChoose = "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）";

class Classification : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    // Must follow the base SetUp, as the row goes into the database and under the base_ path that
    // TasksTest provides.
    TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_2", .name = "Other Game", .slug = "o", .root_path = base_ / "o"}));
  }
  // A tool call in a conversation limited to `workspace`.
  AgentCall in_conversation(std::optional<std::vector<std::string>> workspace) {
    AgentCall call;
    call.origin = AgentCall::Origin::Conversation;
    call.conversation_id = "conv_1";
    call.engine = &engine();
    // Captures the list by copy, because the lambda runs after this helper's parameter is gone. An
    // empty optional means the conversation has no workspace limit, and an id other than conv_1 is
    // reported as not found.
    call.workspace = [workspace](const db::Db&, std::string_view id) -> Result<std::optional<std::vector<std::string>>> {
      if (id != "conv_1") return fail(AppError::not_found("会话"));
      return workspace;
    };
    return call;
  }
  // std::nullopt leaves a field absent, while an empty string is a present value that validation
  // refuses.
  static ClassificationInput input(std::optional<std::string> id, std::optional<std::string> name) {
    ClassificationInput c;
    c.game_id = std::move(id);
    c.game_name = std::move(name);
    return c;
  }
};

TEST_F(Classification, GameFieldsAreChecked) {
  // The id limit is met exactly by 127 letters plus an underscore, 128 bytes; one more byte fails.
  // The C1 case holds the bytes C2 85, which are U+0085 in UTF-8, so a check for ASCII control
  // characters alone would miss it.
  const struct {
    const char* name;
    ClassificationInput input;
    bool ok;
  } cases[] = {
      {"id of 128 bytes", input(std::string(127, 'a') + "_", std::nullopt), true},
      {"id of 129 bytes", input(std::string(129, 'a'), std::nullopt), false},
      {"empty id", input("", std::nullopt), false},
      {"id with a dot", input("a.b", std::nullopt), false},
      {"id with a space", input("a b", std::nullopt), false},
      {"name with spaces around", input(std::nullopt, "  Skyrim  "), true},
      {"name of spaces", input(std::nullopt, "   "), false},
      {"name with a tab", input(std::nullopt, "Sky\trim"), false},
      {"name with a newline", input(std::nullopt, "Sky\nrim"), false},
      {"name with a C1 control", input(std::nullopt, "Sky\xC2\x85rim"), false},
      {"name with an address", input(std::nullopt, "https://x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      TVL_EXPECT_OK(c.input.validate_metadata());
    } else {
      EXPECT_THAT(c.input.validate_metadata(), IsError(Kind::Invalid, kMalformed));
    }
  }
  // The name is valid here, so the error can come from the page alone: its query ?x=1 is enough to
  // refuse it, with a message of its own.
  auto c = input(std::nullopt, "G");
  c.project_page = "https://example.com/p?x=1";
  EXPECT_THAT(c.validate_metadata(),
              IsError(Kind::Invalid, "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接"));
}

TEST_F(Classification, ExactlyOneGameIsNamed) {
  EXPECT_THAT(input(std::nullopt, std::nullopt).resolve_target(engine()), IsError(Kind::Invalid, kChoose));
  // Giving both is refused although game_1 exists.
  EXPECT_THAT(input("game_1", "G").resolve_target(engine()), IsError(Kind::Invalid, kChoose));
  // The id is well formed but not registered, so the error is NotFound and names the id.
  EXPECT_THAT(input("game_9", std::nullopt).resolve_target(engine()), IsError(Kind::NotFound, "游戏: game_9"));

  TVL_ASSIGN_OR_FAIL(auto registered, input("game_2", std::nullopt).resolve_target(engine()));
  // The name was not given; it comes from the registered row.
  EXPECT_EQ(registered, (DownloadTarget{"Other Game", "game_2", std::nullopt, std::nullopt}));
  auto named = input(std::nullopt, "  Skyrim ");
  named.author = " Someone ";
  named.project_page = "https://EXAMPLE.com/mods/x";
  TVL_ASSIGN_OR_FAIL(auto target, named.resolve_target(engine()));
  // Name and author are trimmed and the host is put in lower case, while the path is kept. A game
  // given by name leaves the id empty.
  EXPECT_EQ(target, (DownloadTarget{"Skyrim", std::nullopt, "Someone", "https://example.com/mods/x"}));
}

TEST_F(Classification, AgentCallsAreBoundToTheirWorkspace) {
  // Outside a conversation, or in one without a workspace: as given.
  AgentCall desktop;
  desktop.engine = &engine();
  EXPECT_THAT(input("game_1", "G").for_agent(desktop), IsError(Kind::Invalid, kChoose));
  TVL_ASSIGN_OR_FAIL(auto free, input(std::nullopt, "Skyrim").for_agent(in_conversation(std::nullopt)));
  EXPECT_EQ(free.game_name, "Skyrim");

  const auto one = in_conversation(std::vector<std::string>{"game_2"});
  // With a single game in the workspace, an empty input is filled in with that game.
  TVL_ASSIGN_OR_FAIL(auto bound, input(std::nullopt, std::nullopt).for_agent(one));
  EXPECT_EQ(bound.game_id, "game_2");
  // An id and a name together are accepted here, provided they agree: " Other Game " is trimmed
  // and then equals the registered name.
  TVL_ASSIGN_OR_FAIL(auto both, input("game_2", " Other Game ").for_agent(one));
  EXPECT_EQ(both, (DownloadTarget{"Other Game", "game_2", std::nullopt, std::nullopt}));
  // The name comparison is case-sensitive, so "other game" does not match "Other Game".
  EXPECT_THAT(input(std::nullopt, "other game").for_agent(one),
              IsError(Kind::Invalid, "下载游戏与对话关联的登记游戏不一致"));
  // game_1 is registered, but it lies outside this workspace.
  EXPECT_THAT(input("game_1", std::nullopt).for_agent(one),
              IsError(Kind::Invalid, "请明确提供当前工作区中的目标游戏 ID"));

  const auto two = in_conversation(std::vector<std::string>{"game_1", "game_2"});
  EXPECT_THAT(input(std::nullopt, std::nullopt).for_agent(two),
              IsError(Kind::Invalid, "请明确提供当前工作区中的目标游戏 ID"));
  // "G" is the exact name of game_1, yet with two candidates a name is not enough and the id is
  // required.
  EXPECT_THAT(input(std::nullopt, "G").for_agent(two), IsError(Kind::Invalid, "请明确提供当前工作区中的目标游戏 ID"));
  TVL_ASSIGN_OR_FAIL(auto chosen, input("game_1", std::nullopt).for_agent(two));
  EXPECT_EQ(chosen.game_name, "G");

  auto missing = in_conversation(std::nullopt);
  missing.conversation_id = "conv_gone";
  // The lookup's error is passed on; an unknown conversation is not treated as one without a
  // workspace.
  EXPECT_THAT(input("game_1", std::nullopt).for_agent(missing), IsError(Kind::NotFound, "会话"));
}

TEST_F(Classification, ReadsObjectsAndFourElementArrays) {
  // An unknown key is skipped here, where the tool call arguments would be refused for it.
  TVL_ASSIGN_OR_FAIL(auto c, json::from_text<ClassificationInput>(R"({"gameName":"G","other":1,"author":"A"})"));
  EXPECT_EQ(c, (ClassificationInput{std::nullopt, "G", "A", std::nullopt}));
  // Array positions are game id, game name, author and project page, with null for an absent one.
  // A shorter array is an error, not a partial value.
  TVL_ASSIGN_OR_FAIL(auto a, json::from_text<ClassificationInput>(R"(["game_1",null,null,"https://example.com/p"])"));
  EXPECT_EQ(a, (ClassificationInput{"game_1", std::nullopt, std::nullopt, "https://example.com/p"}));
  EXPECT_THAT(json::from_text<ClassificationInput>(R"(["game_1"])"), IsErrorKind(Kind::Json));
  EXPECT_THAT(json::from_text<ClassificationInput>(R"({"gameId":5})"), IsErrorKind(Kind::Json));
  // Absent fields are left out of the output instead of being written as null.
  EXPECT_EQ(TVL_MUST(json::to_text(c)), R"({"gameName":"G","author":"A"})");
}

TEST_F(Classification, SchemasDescribeTheArguments) {
  auto own = json::Value::object();
  auto url = json::Value::object();
  url.add("type", "string");
  own.add("url", url);
  // Clashes with a shared field on purpose: the shared gameId definition must replace it in the
  // result.
  own.add("gameId", "overridden");
  // "missing" has no property behind it but still shows up under "required", so the list is passed
  // through without being checked against the properties.
  const auto schema = agent_download_schema(own, {"url", "missing"});
  EXPECT_EQ(TVL_MUST(json::to_text(schema)),
            R"({"additionalProperties":false,"properties":{"author":{"description":"公开作者名","type":"string"},)"
            R"("gameId":{"description":"本地登记游戏 ID；已关联游戏的聊天可省略","type":"string"},)"
            R"("gameName":{"description":"未关联登记游戏时可填写明确的游戏名称；也可使用未登记的游戏名称","type":"string"},)"
            R"("projectPage":{"description":"公开 HTTPS 项目页，不是下载链接；不含签名、参数、凭据或片段","type":"string"},)"
            R"("url":{"type":"string"}},"required":["url","missing"],"type":"object"})");
  // A retry takes no author or projectPage, and just artifactId is required, since the description
  // lets a chat linked to a game omit the id.
  EXPECT_EQ(TVL_MUST(json::to_text(agent_retry_schema())),
            R"({"additionalProperties":false,"properties":{"artifactId":{"format":"uuid","type":"string"},)"
            R"("gameId":{"description":"本地登记游戏 ID；已关联游戏的聊天可省略","type":"string"},)"
            R"("gameName":{"description":"未关联登记游戏时可填写明确的游戏名称；也可使用未登记的游戏名称","type":"string"}},)"
            R"("required":["artifactId"],"type":"object"})");
}

}  // namespace
}  // namespace tvl::download_tasks
