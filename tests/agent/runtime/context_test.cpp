// The context a turn starts with, built by the runtime over a real data
// folder: the system prompt per permission mode (golden files), the skills
// and workspace games it lists, the language note, the stored summary and
// history, and the download calls' history form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "agent/context/language_section.h"
#include "agent/runtime/runtime.h"
#include "games/plugins/plugins.h"
#include "games/skills/enabling.h"
#include "golden.h"
#include "http_server.h"
#include "result_matchers.h"
#include "rows.h"
#include "skill_world.h"

namespace tvl::agent::runtime::context_test {
namespace {

namespace fs = std::filesystem;
namespace rows = test::rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixture fills a data folder with games, plugins and skills in different states, then starts
// a runtime on it. Most tests store a conversation, have the runtime build its context, and pick
// the system prompt apart by line number and by the fixed phrases around its JSON. Others look at
// the messages after the prompt, at builds that must fail, and at the context window asked from a
// local HTTP server. No turn is run here, so the runtime gets neither an event sink nor tool
// families.
constexpr std::string_view kResolutionId = "0b3f5c1e-9a2d-4c7b-8e1f-2a3b4c5d6e7f";

// Splits at each newline and keeps empty pieces, so the indexes match the prompt's own lines:
// "a\n\nb" gives "a", "" and "b". Empty text gives one empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The text between `before` and `after` in `line`.
std::string between(const std::string& line, std::string_view before, std::string_view after) {
  const auto from = line.find(before);
  // A visible marker, so that a changed phrase in the prompt shows up as a failed comparison or
  // JSON parse.
  if (from == std::string::npos) return "<missing>";
  const auto start = from + before.size();
  // The search for the end starts behind `before`, so the first `after` from there on closes the
  // text. If there is none, the count is far larger than the line and substr stops at its end.
  return line.substr(start, line.find(after, start) - start);
}

// Starts a runtime over games, plugins and skills that differ in one respect each, so a test can
// tell from the prompt which rule let an entry in or kept it out.
class RuntimeContext : public test::SkillWorld {
 protected:
  void SetUp() override {
    SkillWorld::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check the
    // rows below would be written into a half-built world.
    if (HasFatalFailure()) return;
    // Platform and adapter version are set here and left out for game_s2. The workspace JSON of
    // the one-game test shows these values, with null for the unset Steam id.
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "game_s1", .name = "Stardew", .slug = "stardew",
                                           .root_path = "/games/stardew", .platform = "steam", .adapter_slug = "s1",
                                           .adapter_version = "1.0.0"}));
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "game_s2", .name = "Another", .slug = "another",
                                           .root_path = "/games/another", .adapter_slug = "s2"}));
    add_plugin("s1");
    add_plugin("s2");
    // No game inserted here uses s3, and its skill is switched off below; it must not be listed in
    // any workspace.
    add_plugin("s3");
    run("UPDATE skills SET enabled=0 WHERE name='s3'");
    // A registry row whose file is missing: listed as invalid.
    insert_skill_row("broken", layout().root() / "skills" / "broken" / "SKILL.md", "external");
    install("notes", test::skill_text("notes", "Standalone notes."));
    install("notes-off", test::skill_text("notes-off", "Disabled notes."));
    // Installed first and then disabled through the skills API, so the files are in place and only
    // the enabled state keeps this skill out of the prompt.
    TVL_ASSERT_OK(skills::set_enabled(engine(), "notes-off", false, {}));

    settings::Settings settings(db(), nullptr, engine().env());
    auto started = AgentRuntime::with_runtime(engine(), std::move(settings), nullptr, nullptr, {});
    TVL_ASSERT_OK(started);
    // AgentRuntime comes from a factory that can fail, so the fixture holds it in an optional and
    // fills it once the start has succeeded.
    runtime_.emplace(std::move(*started));
  }

  // A plugin has to exist in three places: its package folder with manifest and skill text, the
  // plugin row, and the skill row pointing to that SKILL.md. The row and adapter.json get the same
  // manifest text, so the two agree.
  void add_plugin(const std::string& slug) {
    const fs::path package = layout().plugins() / "games" / slug;
    const std::string manifest = TVL_MUST(plugins::manifest_text(test::manifest_adapter(slug)));
    test::write_file(package / "adapter.json", manifest);
    test::write_file(package / "SKILL.md", test::skill_text(slug, "Adapter " + slug + "."));
    TVL_ASSERT_OK(rows::insert_plugin(db(), {.slug = slug, .name = slug, .install_path = package.string(),
                                             .adapter_json = manifest}));
    insert_skill_row(slug, package / "SKILL.md", "external");
  }

  // `workspace` is the stored JSON list of game ids. Without a value the conversation is not
  // restricted to chosen games; "[]" is a choice of no games. The one message gets the
  // conversation's id with "_u" added, so ids do not clash between conversations.
  void conversation(const std::string& id, std::optional<std::string> workspace, std::string_view user_text,
                    std::optional<std::string> origin = std::nullopt) {
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = id, .workspace_game_ids_json = std::move(workspace)}));
    TVL_ASSERT_OK(rows::insert_message(
        db(), {.id = id + "_u", .conversation_id = id, .content = std::string(user_text), .origin_json = origin}));
  }

  std::string prompt(std::string_view conversation_id, policy::PermissionMode mode = policy::PermissionMode::FullTrust,
                     std::string_view locale = "zh-CN") {
    auto built = runtime_->context(conversation_id, mode, locale);
    EXPECT_TRUE(built) << built.error().debug();
    if (!built) return {};
    // The system prompt is the first message of the built context. A failed build is reported
    // above and gives an empty string.
    return built->messages().at(0).find("content")->as_string();
  }

  std::optional<AgentRuntime> runtime_;
};

// Compares each mode's whole prompt with its own golden file, then checks a few lines directly, so
// that regenerating the golden files cannot hide a change in those.
TEST_F(RuntimeContext, SystemPromptPerPermissionModeInAOneGameWorkspace) {
  conversation("conv_1", R"(["game_s1"])", "你好，帮我装模组");
  struct Case {
    policy::PermissionMode mode;
    const char* golden;
    const char* label;
  };
  // The label is the wording the model reads for the mode; the golden name picks the file.
  const Case cases[] = {
      {policy::PermissionMode::FullTrust, "full_trust", "完全信任（允许的操作不弹出工具审批）"},
      {policy::PermissionMode::AutoApprove, "auto_approve", "游戏内自动批准"},
      {policy::PermissionMode::RequestApproval, "request_approval", "逐次审批"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.golden);
    const std::string text = prompt("conv_1", t.mode);
    const auto lines = lines_of(text);
    // Fatal, because the checks below use fixed indexes up to 13.
    ASSERT_EQ(lines.size(), 14u);  // twelve lines, the language section taking three
    auto golden = json::Value::object();
    auto array = json::Value::array();
    for (const auto& line : lines) array.push_back(line);
    golden.add("lines", std::move(array));
    test::expect_golden(fs::path("agent") / "runtime" / fmt::format("system_prompt_{}.json", t.golden), golden);

    EXPECT_EQ(lines[0], "You are a game mod management assistant.");
    // The language section spans indexes 1 to 3. The message has no origin, so the prompt must use
    // the note for typed text.
    EXPECT_EQ(fmt::format("{}\n{}\n{}", lines[1], lines[2], lines[3]),
              context::language_section(context::kTypedTextNote, "zh-CN"));
    EXPECT_EQ(lines[4], "");
    // The label ends at the first "。" after the phrase, so a label must not contain that character
    // itself.
    EXPECT_EQ(between(lines[6], "本轮权限：", "。"), t.label);
  }

  const auto lines = lines_of(prompt("conv_1"));
  EXPECT_THAT(lines[6], HasSubstr("本轮权限：完全信任（允许的操作不弹出工具审批）。"));
  // System skills but system-mod-organize, the workspace game's adapter
  // skill, the enabled standalone one; no other plugin, disabled or invalid
  // skill.
  auto skills = TVL_MUST(json::parse(between(lines[13], "可用技能摘要: ", "。当前工作区游戏: ")));
  std::vector<std::string> names;
  for (const auto& s : skills.items()) {
    names.push_back(s.find("kind")->as_string() + ":" + s.find("name")->as_string());
    // Pins the size of a skill entry, so a member added to the summary, which makes the prompt
    // longer, is noticed here.
    EXPECT_EQ(s.members().size(), 3u);
  }
  EXPECT_THAT(names, ::testing::Contains("plugin:s1"));
  EXPECT_THAT(names, ::testing::Contains("standalone:notes"));
  // The reasons differ: s2 belongs to a game outside this workspace, s3 is disabled, broken has no
  // file, notes-off was disabled after its installation, and system-mod-organize is a system skill
  // that is left out by name.
  for (const char* absent : {"plugin:s2", "plugin:s3", "standalone:broken", "standalone:notes-off",
                             "system:system-mod-organize"})
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(absent)));

  auto workspace = TVL_MUST(json::parse(between(lines[13], "当前工作区游戏: ", "。selection 为 null")));
  EXPECT_EQ(*workspace.find("selection"), TVL_MUST(json::parse(R"(["game_s1"])")));
  // Canonical text puts the members in name order, so the comparison does not depend on the order
  // in which the prompt writes them.
  EXPECT_EQ(TVL_MUST(json::to_canonical_text(workspace.find("games")->items().at(0))),
            R"({"adapterSlug":"s1","adapterVersion":"1.0.0","id":"game_s1","name":"Stardew","platform":"steam",)"
            R"("rootPath":"/games/stardew","slug":"stardew","steamAppId":null})");
}

// Contrasts a conversation without a selection with one that selected no games. The first lists
// the games by id and name only and brings in the adapter skills of both s1 and s2; the second
// lists no games and therefore no plugin skills.
TEST_F(RuntimeContext, WorkspaceAndSkillsByKindOfWorkspace) {
  conversation("conv_all", std::nullopt, "hi");
  conversation("conv_none", "[]", "hi");
  struct Case {
    const char* conversation;
    std::string workspace_json;
    std::vector<std::string> plugins;
  };
  // The games are expected in name order: Another, G, Stardew. This differs from the order of
  // insertion, where game_s1 came before game_s2.
  const Case cases[] = {
      {"conv_all", R"({"games":[{"id":"game_s2","name":"Another"},{"id":"game_1","name":"G"},{"id":"game_s1","name":"Stardew"}],)"
       R"("selection":null})",
       {"s1", "s2"}},
      {"conv_none", R"({"games":[],"selection":[]})", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.conversation);
    const auto lines = lines_of(prompt(t.conversation));
    // Compared as raw text, so the order of the members and the shape of the game entries count
    // too.
    EXPECT_EQ(between(lines[13], "当前工作区游戏: ", "。selection 为 null"), t.workspace_json);
    auto skills = TVL_MUST(json::parse(between(lines[13], "可用技能摘要: ", "。当前工作区游戏: ")));
    std::vector<std::string> plugins;
    for (const auto& s : skills.items())
      if (s.find("kind")->as_string() == "plugin") plugins.push_back(s.find("name")->as_string());
    // An exact comparison: s3 must be absent, and s1 must come before s2.
    EXPECT_EQ(plugins, t.plugins);
  }
}

// Both conversations hold one user message. Only the origin differs: none means typed, while a
// questionnaire answer makes the prompt say that there is no typed text.
TEST_F(RuntimeContext, LanguageNoteByTheCurrentMessagesOrigin) {
  conversation("conv_typed", std::nullopt, "Bitte auf Deutsch");
  conversation("conv_app", std::nullopt, "generated", R"({"kind":"questionnaire_answer"})");
  for (const auto& [id, note] : {std::pair("conv_typed", context::kTypedTextNote),
                                 std::pair("conv_app", context::kNoTypedTextNote)}) {
    const auto lines = lines_of(prompt(id, policy::PermissionMode::RequestApproval, "en-US"));
    EXPECT_EQ(fmt::format("{}\n{}\n{}", lines[1], lines[2], lines[3]), context::language_section(note, "en-US"))
        << id;
  }
}

// The stored summary covers messages up to and including m1, so m0 and m1 are not sent again as
// history. The typed text of m0 still reaches the model through the language note, and m2 and m3
// follow the summary unchanged in order.
TEST_F(RuntimeContext, HistoryAfterTheSummaryAndDownloadCallsInTheirHistoryForm) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_h", .task_summary = "earlier",
                                                 .context_summary_through_message_id = "m1"}));
  // A download call with its resolution id and four descriptive members, not in name order. The
  // doubled braces are fmt's escape for literal ones.
  const std::string five = fmt::format(
      R"({{"resolution_id":"{}","projectPage":"https://modrinth.com/mod/sodium","gameName":"Minecraft","gameId":"game_s1","author":"A"}})",
      kResolutionId);
  // The same resolution id with a member that the first call does not have; these arguments are
  // expected to shrink to "{}" in the history.
  const std::string six = fmt::format(R"({{"resolution_id":"{}","author":"A","extra":1}})", kResolutionId);
  // Builds a call in the chat-completions shape, where "arguments" is a string containing JSON and
  // not a nested object. The checks at the end therefore compare strings.
  const auto call = [](std::string_view id, std::string_view arguments) {
    auto function = json::Value::object();
    function.add("name", "download_mod");
    function.add("arguments", arguments);
    auto c = json::Value::object();
    c.add("id", id);
    c.add("type", "function");
    c.add("function", std::move(function));
    return c;
  };
  const std::string calls =
      TVL_MUST(json::to_text(json::Value::array({call("call_1", five), call("call_2", six)})));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m0", .conversation_id = "conv_h", .content = "old question"}));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m1", .conversation_id = "conv_h", .role = "assistant", .content = "old"}));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m2", .conversation_id = "conv_h", .content = "download it"}));
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "m3", .conversation_id = "conv_h", .role = "assistant",
                                            .content = "", .tool_calls_json = calls}));

  auto built = runtime_->context("conv_h", policy::PermissionMode::RequestApproval, "zh-CN");
  TVL_ASSERT_OK(built);
  std::vector<std::string> ids;
  // Messages that do not stand for a stored row have no id and show as "-".
  for (const auto& id : built->message_ids()) ids.push_back(id.value_or("-"));
  // System, the note of the earlier typed text, the summary, then after m1.
  EXPECT_THAT(ids, ElementsAre("-", "-", "-", "m2", "m3"));
  EXPECT_EQ(built->messages()[2], context::summary_reply("earlier"));
  const auto& sent = built->messages()[4].find("tool_calls")->items();
  // All five members survive, now in name order: author moves from last to first and resolution_id
  // to the end.
  EXPECT_EQ(sent[0].find("function")->find("arguments")->as_string(),
            fmt::format(R"({{"author":"A","gameId":"game_s1","gameName":"Minecraft",)"
                        R"("projectPage":"https://modrinth.com/mod/sodium","resolution_id":"{}"}})",
                        kResolutionId));
  EXPECT_EQ(sent[1].find("function")->find("arguments")->as_string(), "{}");
}

// The context is built completely or not at all: a bad workspace, conversation or history row
// gives an error of a fitting kind, not a prompt with something left out.
TEST_F(RuntimeContext, AReadThatFailsEndsTheBuild) {
  conversation("conv_gone", R"(["game_s1"])", "hi");
  // Points the workspace at an id without a game row.
  run("UPDATE conversations SET workspace_game_ids_json='[\"game_gone\"]' WHERE id='conv_gone'");
  conversation("conv_bad_row", std::nullopt, "hi");
  // tool_calls_json must hold JSON; this text makes the history read fail.
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "bad", .conversation_id = "conv_bad_row", .role = "assistant",
                                            .content = "", .tool_calls_json = "not json"}));
  struct Case {
    const char* conversation;
    error::Kind kind;
  };
  const Case cases[] = {
      {"conv_gone", error::Kind::NotFound},   // a workspace game that no longer exists
      {"conv_missing", error::Kind::NotFound},  // no such conversation
      {"conv_bad_row", error::Kind::Db},  // a history row that does not read
  };
  for (const auto& t : cases) {
    auto built = runtime_->context(t.conversation, policy::PermissionMode::FullTrust, "zh-CN");
    // Fatal, since error() on the next line may be read only if the build failed.
    ASSERT_FALSE(built) << t.conversation;
    EXPECT_EQ(built.error().kind(), t.kind) << t.conversation << ": " << built.error().debug();
  }
}

// The window is the context_length of the listed model whose id equals config.model_id, here
// 32768. The list is found at "/models" below the configured base address.
TEST_F(RuntimeContext, ContextWindowFromTheServicesModelList) {
  test::HttpServer server;
  server.route("/v1/models", test::HttpServer::text(200, R"({"data":[{"id":"local-chat","context_length":32768}]})",
                                                    {{"Content-Type", "application/json"}}));
  client::ModelConfig config;
  config.base_url = server.url("/v1");
  config.model_id = "local-chat";
  EXPECT_EQ(runtime_->context_window(config, http::Client()), 32768u);
  // A base address the settings refuse resolves nothing and asks nobody.
  config.base_url = "ftp://127.0.0.1/v1";
  EXPECT_EQ(runtime_->context_window(config, http::Client()), std::nullopt);
  // Counts both look-ups together: the first made the single request, the refused address made
  // none.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace tvl::agent::runtime::context_test
