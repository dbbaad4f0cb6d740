// The conversation list over a real database: order, the archived filter,
// and each conversation's agent status from its turns, events and
// approvals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "history_fixture.h"

namespace tvl::history::test {
namespace {

using error::Kind;
using tvl::test::IsError;

// Adds an event writer over the same database, so that the list is read from events recorded by
// the real code.
class ListTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    events_.emplace(db(), nullptr);
  }
  // Records only the event that names an approval; the approval row has to be inserted separately.
  // Returns the event's sequence number, or -1 after a failed expectation.
  std::int64_t request(std::string_view conv, std::string_view turn, std::string_view approval,
                       std::string_view kind = "approval-request") {
    auto payload = json::Value::object();
    payload.add("approvalId", std::string(approval));
    auto conn = db().conn();
    auto e = events_->record(*conn, turn, conv, std::nullopt, kind, payload);
    EXPECT_TRUE(e) << e.error().debug();
    return e ? e->seq : -1;
  }
  // An error fails the test and gives an empty list, so tests that expect an error call history()
  // directly.
  std::vector<Conversation> list(bool archived = false) {
    auto l = history().list_conversations(archived);
    EXPECT_TRUE(l) << l.error().debug();
    return l.value_or(std::vector<Conversation>{});
  }
  // Looks only among active conversations. A missing status becomes event_seq -1, which can't be
  // mistaken for the 0 of a conversation without events.
  ConversationAgentStatus status_of(std::string_view conv) {
    for (auto& c : list())
      if (c.id == conv) return c.agent_status.value_or(ConversationAgentStatus{.event_seq = -1});
    ADD_FAILURE() << conv << " not listed";
    return {};
  }
  std::string text(const ConversationAgentStatus& s) { return json::to_text(s).value_or("<unwritable>"); }

  std::optional<agent::events::Events> events_;
};

// The pending request must come from a request event of the latest turn and name an approval of
// the same conversation that still waits. Of the requests recorded here only a1 meets all of this.
TEST_F(ListTest, RunningTurnShowsTheOldestStillPendingRequest) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  TVL_ASSERT_OK(rows::insert_agent_turn(db(), {.id = "turn_old", .conversation_id = "conv_a", .status = "done"}));
  TVL_ASSERT_OK(rows::insert_agent_turn(db(), {.id = "turn_1", .conversation_id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_approval(db(), {.id = "a1", .conversation_id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_approval(db(), {.id = "a2", .conversation_id = "conv_a", .status = "approved"}));
  // Pending, but of another conversation or named by another kind of event.
  TVL_ASSERT_OK(rows::insert_approval(db(), {.id = "a3", .conversation_id = "conv_b"}));
  TVL_ASSERT_OK(rows::insert_approval(db(), {.id = "a4", .conversation_id = "conv_a"}));
  // Each of the others fails one condition: this a4 request belongs to the older turn, a2 is
  // already approved, a3 belongs to conv_b, and the later a4 event is not a request.
  request("conv_a", "turn_old", "a4");
  request("conv_a", "turn_1", "a1");
  request("conv_a", "turn_1", "a2");
  request("conv_a", "turn_1", "a3");
  request("conv_a", "turn_1", "a4", "approval-resolved");
  const auto last = request("conv_b", "turn_b", "a3");  // a higher seq elsewhere
  // Sequence numbers are shared by all conversations. The event of conv_b was recorded last, so
  // the one just before it is the highest of conv_a.
  const auto highest = last - 1;

  // The event_seq is the highest of the conversation, whatever the event's kind, and not that of
  // the pending request.
  EXPECT_EQ(text(status_of("conv_a")),
            fmt::format(R"({{"turn_id":"turn_1","turn_status":"running","event_seq":{},)"
                        R"("pending":{{"approval_id":"a1","status":"waiting-approval"}}}})",
                        highest));
  // The row of a1 still says pending, but once its turn has ended the request is no longer shown.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE agent_turns SET status='done' WHERE id='turn_1'"));
  EXPECT_EQ(text(status_of("conv_a")),
            fmt::format(R"({{"turn_id":"turn_1","turn_status":"done","event_seq":{},"pending":null}})", highest));
  // conv_b's events name no turn row of it.
  EXPECT_EQ(text(status_of("conv_b")),
            fmt::format(R"({{"turn_id":null,"turn_status":null,"event_seq":{},"pending":null}})", last));
}

// A request whose approval is titled "ask_user" waits for an answer, while others wait for
// approval.
TEST_F(ListTest, QuestionnaireAndItsAnswer) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  // Without turns or events the status is still there, with nulls and sequence number 0.
  EXPECT_EQ(text(status_of("conv_a")), R"({"turn_id":null,"turn_status":null,"event_seq":0,"pending":null})");
  TVL_ASSERT_OK(rows::insert_agent_turn(db(), {.id = "turn_1", .conversation_id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_approval(db(), {.id = "q1", .conversation_id = "conv_a", .title = "ask_user"}));
  request("conv_a", "turn_1", "q1");
  const auto running = status_of("conv_a");
  ASSERT_TRUE(running.pending);
  EXPECT_EQ(running.pending->approval_id, "q1");
  EXPECT_EQ(running.pending->status, "waiting-answer");
  // The request event stays as it was; the change in the approval row alone ends the waiting,
  // while the turn goes on running.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE approvals SET status='approved'"));
  const auto answered = status_of("conv_a");
  EXPECT_EQ(answered.turn_status, "running");
  EXPECT_EQ(answered.pending, std::nullopt);
  // A stale pending row of a turn that ended is not shown.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE approvals SET status='pending'; UPDATE agent_turns SET status='done'"));
  EXPECT_EQ(status_of("conv_a").pending, std::nullopt);
}

// Pinned conversations come first, then the most recently updated. conv_1 and conv_5 share a time,
// and conv_5, the one created later, is placed first. The archived ones are listed apart under the
// same order, so conv_7 is ahead of the newer conv_6 because it is pinned.
TEST_F(ListTest, OrderArchivedFilterAndPermissionMode) {
  struct Row {
    std::string id;
    bool pinned;
    bool archived;
    std::string updated_at;
  } rows_in_creation_order[] = {
      {"conv_1", false, false, "2025-01-02T00:00:00.000Z"}, {"conv_2", true, false, "2025-01-01T00:00:00.000Z"},
      {"conv_3", false, false, "2025-01-03T00:00:00.000Z"}, {"conv_4", true, false, "2025-01-05T00:00:00.000Z"},
      {"conv_5", false, false, "2025-01-02T00:00:00.000Z"}, {"conv_6", false, true, "2025-01-09T00:00:00.000Z"},
      {"conv_7", true, true, "2025-01-01T00:00:00.000Z"},
  };
  for (const auto& r : rows_in_creation_order) {
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = r.id, .updated_at = r.updated_at, .archived = r.archived}));
    TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET pinned=?2 WHERE id=?1", r.id, r.pinned));
  }
  TVL_ASSERT_OK(history().set_permission_mode("conv_4", "full_trust"));
  // Sets the time back to the row's own value, so the expected order holds even if storing the
  // mode touched it.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE conversations SET updated_at='2025-01-05T00:00:00.000Z' WHERE id='conv_4'"));
  auto ids = [](const std::vector<Conversation>& l) {
    std::vector<std::string> out;
    for (const auto& c : l) out.push_back(c.id);
    return out;
  };
  const auto active = list(false);
  EXPECT_EQ(ids(active), (std::vector<std::string>{"conv_4", "conv_2", "conv_3", "conv_5", "conv_1"}));
  // The front is conv_4, whose mode was just set, and the back is conv_1, which has none.
  EXPECT_EQ(active.front().permission_mode, agent::policy::PermissionMode::FullTrust);
  EXPECT_EQ(active.back().permission_mode, std::nullopt);
  for (const auto& c : active) EXPECT_TRUE(c.agent_status);
  EXPECT_EQ(ids(list(true)), (std::vector<std::string>{"conv_7", "conv_6"}));

  // The setting holds JSON. A quoted "everything" parses but names no known mode, which gives
  // Invalid, while the bare words below don't parse at all, which gives Json. Either way one bad
  // setting fails the whole archived list, including conv_7.
  TVL_ASSERT_OK(rows::put_setting(db(), {.key = "conversation.conv_6.permission_mode", .value = "\"everything\""}));
  EXPECT_THAT(history().list_conversations(true), IsError(Kind::Invalid, "无效的 permission_mode"));
  TVL_ASSERT_OK(rows::put_setting(db(), {.key = "conversation.conv_6.permission_mode", .value = "not json"}));
  EXPECT_THAT(history().list_conversations(true), tvl::test::IsErrorKind(Kind::Json));
  // conv_6 is archived, so its broken setting does not disturb the active list.
  EXPECT_EQ(ids(list(false)).size(), 5u);
}

}  // namespace
}  // namespace tvl::history::test
