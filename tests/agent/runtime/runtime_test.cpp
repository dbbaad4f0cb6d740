// The runtime's start-up over a real "manager.db": what a crash left
// running is settled and announced, and the tool families register in
// order with the registry's refusals failing the start.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/runtime.h"
#include "engine_fixture.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/app_locale/app_locale.h"

namespace tvl::agent::runtime {
namespace {

using error::Kind;
using test::IsError;

// Holds the events that the runtime's sink delivers. Adding and reading take the same mutex, and
// events() hands back a copy, so a caller can walk the list while another thread still adds to it.
class Recording {
 public:
  void add(const events::AgentEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<events::AgentEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable because events() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<events::AgentEvent> events_;
};

// A family of one test tool.
class NamedTool final : public tools::AgentTool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition definition() const override {
    return {name_, "test tool", json::Value::object()};
  }
  // Ends in an error for every call. The tests use this tool for its name alone: they register it
  // and read the registry, so no prepared call is needed.
  Result<tools::PreparedTool> prepare(const tools::ToolContext&, const json::Value&) const override {
    return std::unexpected(AppError::unsupported("test"));
  }
  Result<json::Value> execute(const tools::ToolContext&, json::Value, tools::PreparedTool) const override {
    return json::Value();
  }

 private:
  std::string name_;
};

// Builds a family that registers one NamedTool per name, in the order given. With calls set, the
// family writes its label there before it registers anything, so the list shows the order in which
// families ran. The list is held by a bare pointer and must outlive each start that uses the
// family.
ToolFamily family_of(std::vector<std::string> names, std::vector<std::string>* calls = nullptr,
                     std::string label = {}) {
  return [names = std::move(names), calls, label](const FamilyContext& c) -> Result<void> {
    if (calls) calls->push_back(label);
    // The first refusal leaves the family at once and becomes its result, which is how a registry
    // error reaches the caller of start().
    for (const auto& n : names) TVL_TRY(c.registry.register_tool(std::make_shared<NamedTool>(n)));
    return {};
  };
}

// A data folder with a real database, and the runtime started over it.
struct StartWorld {
  // To be called before the other members are used. A fatal assertion returns from its own
  // function and no further, so callers wrap their call to set_up() in ASSERT_NO_FATAL_FAILURE as
  // well.
  void set_up() { ASSERT_NO_FATAL_FAILURE(world.set_up()); }

  const db::Db& db() const { return world.db(); }

  // Runs the start-up once with a new sink and new settings. Repeated calls on one StartWorld
  // share its database and its recorded list, so a second start meets what the first one settled,
  // and its events land behind the earlier ones.
  Result<AgentRuntime> start(const ToolFamilies& families = {}) {
    // The sink captures this, so the StartWorld has to stay alive and in place for as long as
    // something can call the sink.
    auto sink = std::make_shared<const events::Sink>([this](const events::AgentEvent& e) { recorded.add(e); });
    settings::Settings settings(world.db(), nullptr, world.engine().env());
    return AgentRuntime::with_runtime(world.engine(), std::move(settings), nullptr, std::move(sink), families);
  }

  // Returns void because gtest's fatal assertions require it. A failed insert ends this helper but
  // not the test that called it.
  void conversation(const std::string& id) {
    TVL_ASSERT_OK(test::rows::insert_conversation(db(), {.id = id}));
  }

  // Reads a query with one text column. A failing query is reported and gives an empty list.
  // Callers that need several columns join them with ||, and a count gets '' in front, so that
  // each row is one string.
  std::vector<std::string> column(const std::string& sql) {
    auto conn = db().conn();
    auto rows = conn->query_all<std::string>(sql);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<std::string>{};
  }

  test::EngineWorld world{test::EngineOptions{.games = {}}};
  Recording recorded;
};

// Inherits StartWorld so that test bodies can call start(), column() and the rest directly. The
// table test leaves this copy alone and builds a StartWorld per case.
class RuntimeStartTest : public ::testing::Test, public StartWorld {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up()); }
};

// The parts of an event that the tests compare. The payload is kept as canonical JSON text, so
// equality does not depend on the order in which its keys were added.
struct Seen {
  std::string kind;
  std::string turn_id;
  std::string conversation_id;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Turns events into comparable values. It also checks that no event names a message, because Seen
// has no field for that and a comparison would not notice it.
std::vector<Seen> seen(const std::vector<events::AgentEvent>& events) {
  std::vector<Seen> out;
  for (const auto& e : events) {
    EXPECT_FALSE(e.message_id) << e.kind;
    out.push_back({e.kind, e.turn_id, e.conversation_id, *json::to_canonical_text(e.payload)});
  }
  return out;
}

// Four approvals are pending when the start runs. The table shows all four cancelled, but just the
// two of conv_a bring events, since conv_a is the conversation with a running turn. Those events
// carry that turn's id and come before its done event.
TEST_F(RuntimeStartTest, InterruptedTurnIsAnnouncedWithItsConversationsApprovalsOnly) {
  // Has to be stored before the start, which picks the language of the done event's reason by it.
  TVL_ASSERT_OK(app_locale::store_choice(db(), "zh-CN"));
  conversation("conv_a");
  conversation("conv_b");
  // No status is given, so the row gets the helper's default, which is a running turn. The
  // failing-statement test below reads that value back.
  TVL_ASSERT_OK(test::rows::insert_agent_turn(db(), {.id = "turn_t", .conversation_id = "conv_a"}));
  // Approval order is row order: a2 before a1 shows that ids are not sorted.
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_a2", .conversation_id = "conv_a", .status = "pending"}));
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_a1", .conversation_id = "conv_a", .status = "pending"}));
  // From an outside MCP session, and from a conversation without a running turn.
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_none", .status = "pending"}));
  // Belongs to a conversation without a turn. It must end as cancelled in the table and be absent
  // from the events.
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_b", .conversation_id = "conv_b", .status = "pending"}));
  // Already decided, so it must keep its status and bring no event, although it belongs to the
  // interrupted conversation.
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_old", .conversation_id = "conv_a", .status = "approved"}));

  TVL_ASSERT_OK(start());
  const std::string reason = "应用已重启。请先检查文件事务恢复结果，再继续。";
  // The whole list is compared, so an event for appr_none, appr_b or appr_old would fail the test
  // just as a wrong order would.
  EXPECT_EQ(seen(recorded.events()),
            (std::vector<Seen>{
                {"approval-resolved", "turn_t", "conv_a", R"({"approvalId":"appr_a2","status":"cancelled"})"},
                {"approval-resolved", "turn_t", "conv_a", R"({"approvalId":"appr_a1","status":"cancelled"})"},
                {"done", "turn_t", "conv_a", R"({"reason":")" + reason + R"(","status":"interrupted"})"},
            }));
  // The events are in the log the window replays.
  auto replayed = events::Events(db(), nullptr).replay("conv_a", 0, 10);
  TVL_ASSERT_OK(replayed);
  EXPECT_EQ(seen(*replayed), seen(recorded.events()));
  EXPECT_EQ(column("SELECT id||'='||status FROM approvals ORDER BY id"),
            (std::vector<std::string>{"appr_a1=cancelled", "appr_a2=cancelled", "appr_b=cancelled",
                                      "appr_none=cancelled", "appr_old=approved"}));
  // A cancelled approval must also have its time of resolution set, so the number of those without
  // one is 0.
  EXPECT_EQ(column("SELECT ''||count(*) FROM approvals WHERE status='cancelled' AND resolved_at IS NULL"),
            std::vector<std::string>{"0"});
  // The comparison adds 1 or 0 to the status: "interrupted1" means the status is interrupted and
  // finished_at is set.
  EXPECT_EQ(column("SELECT status||(finished_at IS NOT NULL) FROM agent_turns"),
            std::vector<std::string>{"interrupted1"});
}

// Every case gets its own StartWorld, so no rows or events carry over from one case to the next.
// The first start is checked against the table, the second one against the first.
TEST_F(RuntimeStartTest, WhatEachStartFindsAndAnnounces) {
  struct Case {
    const char* name;
    // Runs after set_up() and before the first start, so it plays the part of the rows left behind
    // by a crash.
    std::function<void(StartWorld&)> seed;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"clean database", [](StartWorld&) {}, {}},
      {"pending approvals without a running turn",
       [](StartWorld& t) {
         t.conversation("conv_a");
         TVL_ASSERT_OK(test::rows::insert_approval(t.db(), {.id = "appr_1", .conversation_id = "conv_a",
                                                            .status = "pending"}));
       },
       {}},
      {"two running turns in two conversations",
       [](StartWorld& t) {
         t.conversation("conv_a");
         t.conversation("conv_b");
         TVL_ASSERT_OK(test::rows::insert_agent_turn(t.db(), {.id = "turn_1", .conversation_id = "conv_a"}));
         TVL_ASSERT_OK(test::rows::insert_agent_turn(t.db(), {.id = "turn_2", .conversation_id = "conv_b"}));
         // Just the second conversation has an approval. The expected order done,
         // approval-resolved, done therefore shows that turns are settled one after the other,
         // each with its approvals ahead of its own done event.
         TVL_ASSERT_OK(test::rows::insert_approval(t.db(), {.id = "appr_b", .conversation_id = "conv_b",
                                                            .status = "pending"}));
       },
       {"done", "approval-resolved", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWorld fresh;
    ASSERT_NO_FATAL_FAILURE(fresh.set_up());
    c.seed(fresh);
    TVL_ASSERT_OK(fresh.start());
    std::vector<std::string> kinds;
    for (const auto& e : fresh.recorded.events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    // Also covers the case without a running turn: its approval is cancelled although no event
    // tells of it.
    EXPECT_EQ(fresh.column("SELECT ''||count(*) FROM approvals WHERE status='pending'"), std::vector<std::string>{"0"});
    // A second start after this one finds nothing more to settle.
    const auto before = fresh.recorded.events().size();
    TVL_ASSERT_OK(fresh.start());
    EXPECT_EQ(fresh.recorded.events().size(), before);
  }
}

// The tool call left running is found by its own status: it is interrupted although turn_1 had
// already finished. The second turn is there for the event.
TEST_F(RuntimeStartTest, RunningToolCallsOfFinishedTurnsAreInterruptedInEnglish) {
  conversation("conv_a");
  TVL_ASSERT_OK(test::rows::insert_agent_turn(db(), {.id = "turn_1", .conversation_id = "conv_a", .status = "done"}));
  TVL_ASSERT_OK(test::rows::insert_tool_call(db(), {.id = "call_run", .conversation_id = "conv_a", .status = "running"}));
  TVL_ASSERT_OK(test::rows::insert_tool_call(db(), {.id = "call_done", .conversation_id = "conv_a", .status = "done"}));
  // A turn that is still running, so that the start has something to announce and the English
  // reason can be read from an event. Settling the tool call brings no event, hence the single one
  // expected below.
  TVL_ASSERT_OK(test::rows::insert_agent_turn(db(), {.id = "turn_2", .conversation_id = "conv_a"}));
  TVL_ASSERT_OK(app_locale::store_choice(db(), "en"));

  TVL_ASSERT_OK(start());
  // Each row reads id, status, error, and 1 or 0 for a set finished_at. The row
  // "call_done|done||0" shows that a finished call is left as it was, down to its missing end
  // time.
  EXPECT_EQ(column("SELECT id||'|'||status||'|'||coalesce(error,'')||'|'||(finished_at IS NOT NULL) FROM tool_calls "
                   "ORDER BY id"),
            (std::vector<std::string>{"call_done|done||0",
                                      "call_run|interrupted|process restarted; inspect transaction state before "
                                      "retry|1"}));
  ASSERT_EQ(recorded.events().size(), 1u);
  EXPECT_EQ(*json::to_canonical_text(recorded.events()[0].payload),
            R"({"reason":"The app restarted. Check the file transaction recovery results before continuing.",)"
            R"("status":"interrupted"})");
}

// Approvals are cancelled before the turns are updated, and that change is kept when the turn
// update fails. The start reports the database error, and the turn stays running, as a later start
// would need to find it.
TEST_F(RuntimeStartTest, AFailingRecoveryStatementEndsTheStartAndKeepsWhatChanged) {
  conversation("conv_a");
  TVL_ASSERT_OK(test::rows::insert_agent_turn(db(), {.id = "turn_1", .conversation_id = "conv_a"}));
  TVL_ASSERT_OK(test::rows::insert_approval(db(), {.id = "appr_1", .conversation_id = "conv_a", .status = "pending"}));
  // RAISE(ABORT) makes an update of agent_turns fail and undoes that statement alone, so the work
  // of earlier statements can be seen afterwards.
  world.run("CREATE TRIGGER refuse BEFORE UPDATE ON agent_turns BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Db)) << r.error().display();
  EXPECT_EQ(column("SELECT status FROM approvals"), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(column("SELECT status FROM agent_turns"), std::vector<std::string>{"running"});
  // The approval is cancelled in the table by now, yet nothing has been announced: the failure
  // comes before the first event.
  EXPECT_TRUE(recorded.events().empty());
}

// Slots that are not filled here stay empty functions, and calling an empty std::function throws,
// so the runtime has to pass over them.
TEST_F(RuntimeStartTest, FamiliesRegisterInOrderAndEmptySlotsAreSkipped) {
  std::vector<std::string> calls;
  ToolFamilies families;
  // Filled in reverse of their order, so that only the runtime's order shows.
  families.publication = family_of({"publish_plugin"}, &calls, "publication");
  families.game_library = family_of({"list_games"}, &calls, "game_library");
  families.identity = family_of({"preview_game_identity"}, &calls, "identity");
  families.builtin = family_of({"read_file"}, &calls, "builtin");
  auto rt = start(families);
  TVL_ASSERT_OK(rt);
  EXPECT_EQ(calls, (std::vector<std::string>{"builtin", "identity", "game_library", "publication"}));
  // The names come back in alphabetical order and not in that of registration: list_games is first
  // although the builtin family registered read_file before it.
  EXPECT_EQ(rt->tools.names(),
            (std::vector<std::string>{"list_games", "preview_game_identity", "publish_plugin", "read_file"}));
  EXPECT_EQ(rt->resolutions->size(), 0u);
  EXPECT_TRUE(rt->active_turns->turns.empty());

  // Copies share the registry and the maps.
  AgentRuntime copy = *rt;
  TVL_ASSERT_OK(copy.tools.register_tool(std::make_shared<NamedTool>("late")));
  EXPECT_TRUE(rt->tools.get("late"));
  // Written through the copy and counted through the first runtime, which sees it because both use
  // one map.
  copy.active_turns->turns.emplace("conv_a", ActiveTurn{"turn_1", {}});
  EXPECT_EQ(rt->active_turns->turns.size(), 1u);
}

// Two refusals, one for a pair of names and one for a name by itself. Either must come out of the
// start with its kind and text unchanged.
TEST_F(RuntimeStartTest, RegistryRefusalsEndTheStart) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    Kind kind;
    // The full text with the prefix of its kind: 冲突 for Conflict and 无效输入 for Invalid.
    std::string display;
  };
  const Case cases[] = {
      {"one name in two families", {"read_file"}, {"list_games", "read_file"}, Kind::Conflict,
       "冲突: 工具名冲突: read_file"},
      {"an invalid name", {"read_file"}, {"bad name"}, Kind::Invalid, "无效输入: 工具名无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFamilies families;
    families.builtin = family_of(c.first);
    // Which family runs first does not change the outcome. The name read_file is refused the
    // second time it is registered, and "bad name" is refused on its own.
    families.diagnostic = family_of(c.second);
    auto r = start(families);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind));
    EXPECT_EQ(r.error().display(), c.display);
  }
}

}  // namespace
}  // namespace tvl::agent::runtime
