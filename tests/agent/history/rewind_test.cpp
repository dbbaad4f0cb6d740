// The rewind before an edit or a retry over a real database: the fixed
// cases, and the event boundary checked against a plain model of its rule
// over generated conversations.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/events/events.h"
#include "history_fixture.h"

namespace tvl::history::test {
namespace {

using agent::attachments::Attachment;
using error::Kind;
using tvl::test::IsError;

// Builds small conversations of messages and recorded events, runs restart_user_message on them
// and reads the tables back. The fixed cases go through restart(), which owns the transaction and
// chooses whether to commit. The generated test opens its own transaction for each target,
// compares the result with model_boundary and rolls back, so one conversation serves many targets.
// state() is the yardstick for "nothing changed", and event sequence numbers are the link between
// what the helpers write and what the rewind reports.
class RewindTest : public HistoryTest {
 protected:
  // The base SetUp has to run first, because the event recorder is built over db().
  void SetUp() override {
    HistoryTest::SetUp();
    events_.emplace(db(), nullptr);
  }
  // Returns the sequence number the database gave the event, which the tests later compare with
  // event_seq. A failed write is reported without stopping the test and yields -1. A message of
  // nullopt makes an event that belongs to a turn but to no message, as turn-start and done do
  // here.
  std::int64_t event(std::string_view turn, std::string_view conv, std::optional<std::string_view> message,
                     std::string_view kind = "delta") {
    auto conn = db().conn();
    auto e = events_->record(*conn, turn, conv, message, kind, json::Value::object());
    EXPECT_TRUE(e) << e.error().debug();
    return e ? e->seq : -1;
  }
  // A tool message needs a tool_call_id and other roles must not have one, so the fixed id "c" is
  // passed for that role alone. On failure the id is empty and the test goes on.
  std::string message(std::string_view conv, std::string_view role, std::string_view content = "x") {
    auto m = history().append_message(conv, role, content, std::nullopt,
                                      role == "tool" ? std::optional<std::string_view>("c") : std::nullopt);
    EXPECT_TRUE(m) << m.error().debug();
    return m ? m->id : "";
  }
  // restart_user_message works inside the caller's transaction, so this opens one and commits on
  // request. An error returns through TVL_TRY before the commit is reached. tx is declared after
  // conn and therefore ends before the connection does.
  Result<Rewind> restart(std::string_view conv, std::string_view id, const std::optional<UserEdit>& edit,
                         bool commit) {
    auto conn = db().conn();
    auto tx = TVL_TRY(conn->begin());
    auto rewound = TVL_TRY(history().restart_user_message(*conn, conv, id, edit));
    if (commit) TVL_TRY(tx.commit());
    return rewound;
  }
  std::vector<std::int64_t> seqs(std::string_view conv) {
    return db()
        .conn()
        ->query_all<std::int64_t>("SELECT seq FROM agent_events WHERE conversation_id=?1 ORDER BY seq", conv)
        .value();
  }
  // Joins the four tables into one string so that a single comparison covers them. An empty table
  // gives "[]" rather than NULL, which matters because one NULL operand would turn the whole
  // concatenation into NULL.
  std::string state() {
    return column(
        "SELECT (SELECT json_group_array(json_array(id,content,attachments_json,origin_json,token_count)) FROM "
        "messages) || (SELECT json_group_array(json_array(id,message_count,task_summary,updated_at)) FROM "
        "conversations) || (SELECT json_group_array(seq) FROM agent_events) || (SELECT "
        "json_group_array(json_array(id,message_id)) FROM tool_calls)");
  }

  // Optional because it can be built only once the base SetUp has made the database; SetUp fills
  // it before each test body.
  std::optional<agent::events::Events> events_;
};

TEST_F(RewindTest, RetryOfTheSecondQuestionKeepsTheFirstTurn) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  const auto q1 = message("conv_a", "user", "q1");
  event("turn_1", "conv_a", std::nullopt, "turn-start");
  const auto r1 = message("conv_a", "assistant", "r1");
  event("turn_1", "conv_a", r1);
  event("turn_b", "conv_b", std::nullopt);  // another conversation in between
  // This event names no message, yet it must survive: it belongs to a turn that is kept.
  const auto last_of_first = event("turn_1", "conv_a", std::nullopt, "done");
  // Everything recorded from here on belongs to turn_2. Its turn-start has no message either, so
  // it can't be found through the removed reply and has to go by its turn or its place in the
  // sequence.
  const auto q2 = message("conv_a", "user", "q2");
  event("turn_2", "conv_a", std::nullopt, "turn-start");
  const auto r2 = message("conv_a", "assistant", "r2");
  event("turn_2", "conv_a", r2);
  event("turn_2", "conv_a", std::nullopt, "done");
  TVL_ASSERT_OK(history().set_tool_call("conv_a", r2, {.id = "tool_1", .type = "function", .function = {.name = "f"}},
                                        {.status = "done"}));
  // The checkpoint lies on r1, which the rewind keeps. The summary is expected to be cleared all
  // the same.
  TVL_ASSERT_OK(history().save_context_summary("conv_a", r1, "摘要"));
  // A marker no real timestamp equals, so that a bump by the rewind is visible below.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE conversations SET updated_at='t'"));

  TVL_ASSIGN_OR_FAIL(auto rewound, restart("conv_a", q2, std::nullopt, true));
  EXPECT_EQ(rewound.message_id, q2);
  EXPECT_EQ(rewound.event_seq, last_of_first);
  // Numbers are shared by all conversations: conv_a got 1 and 2, conv_b got 3, and the done event
  // got 4. The boundary is thus 4 and the list has a gap where the other conversation's event
  // sits.
  EXPECT_EQ(seqs("conv_a"), (std::vector<std::int64_t>{1, 2, last_of_first}));
  EXPECT_EQ(seqs("conv_b").size(), 1u);
  // The inner query fixes the order before the ids are aggregated, so the result can be compared
  // as text.
  EXPECT_EQ(column("SELECT json_group_array(id) FROM (SELECT id FROM messages WHERE conversation_id='conv_a' "
                   "ORDER BY rowid)"),
            fmt::format(R"(["{}","{}","{}"])", q1, r1, q2));
  // Three messages remain (q1, r1, q2), and each dash stands for a NULL summary column, which
  // gives "3--".
  EXPECT_EQ(column("SELECT message_count||COALESCE(task_summary,'-')||"
                   "COALESCE(context_summary_through_message_id,'-') FROM conversations WHERE id='conv_a'"),
            "3--");
  EXPECT_NE(column("SELECT updated_at FROM conversations WHERE id='conv_a'"), "t");
  // The call stays, detached from the removed reply.
  EXPECT_EQ(column("SELECT COALESCE(message_id,'-')||status FROM tool_calls"), "-done");
  // A plain retry keeps the question's text and sets no origin, unlike an edit.
  EXPECT_EQ(column("SELECT content||COALESCE(origin_json,'-') FROM messages WHERE id='" + q2 + "'"), "q2-");
}

TEST_F(RewindTest, EditRewritesTheQuestion) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  const std::string docs = json::to_text(std::vector{Attachment::document("a.md", "# a")}).value();
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "msg_q", .conversation_id = "conv_a", .content = "旧",
                                            .attachments_json = docs}));
  // The row was inserted directly, past the store's counting, so message_count is set by hand. The
  // token count of 9 makes the later reset to 0 visible.
  TVL_ASSERT_OK(db().conn()->exec("UPDATE messages SET token_count=9; UPDATE conversations SET message_count=1"));
  event("turn_1", "conv_a", std::nullopt, "turn-start");
  event("turn_1", "conv_a", message("conv_a", "assistant"));
  message("conv_a", "tool");

  // The stored attachments stay when the edit names none.
  TVL_ASSIGN_OR_FAIL(auto kept, restart("conv_a", "msg_q", UserEdit{.content = "新"}, false));
  // No event precedes the first question's turn, so the boundary is 0 and no event is kept. This
  // run is not committed, which leaves the reply and the tool message for the next one.
  EXPECT_EQ(kept.event_seq, 0);
  TVL_ASSIGN_OR_FAIL(auto rewound, restart("conv_a", "msg_q", UserEdit{.content = "新", .attachments = {{}}}, true));
  EXPECT_EQ(rewound.message_id, "msg_q");
  EXPECT_EQ(rewound.event_seq, 0);
  // The inner braces pass a list that is present but empty, which clears the attachments; leaving
  // the field out keeps them. The pieces read: new text, "-" for NULL attachments, the edited
  // origin, token count 0. No WHERE is needed, as the question is the last row left.
  EXPECT_EQ(column("SELECT content||COALESCE(attachments_json,'-')||origin_json||token_count FROM messages"),
            R"(新-{"kind":"edited"}0)");
  // The count was 1, rose to 3 with the reply and the tool message, and falls back to 1. Appending
  // '' turns the number into text.
  EXPECT_EQ(column("SELECT message_count||'' FROM conversations"), "1");
  EXPECT_TRUE(seqs("conv_a").empty());

  const std::vector<Attachment> images = {Attachment::document("b.md", "# b")};
  // Empty text is accepted when attachments come with it. Only the lack of both counts as an empty
  // message.
  TVL_ASSERT_OK(restart("conv_a", "msg_q", UserEdit{.content = "", .attachments = images}, true));
  EXPECT_EQ(column("SELECT attachments_json FROM messages"), json::to_text(images).value());
}

TEST_F(RewindTest, RefusalsChangeNothing) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  // Stands before any user message, so a retry of it finds no question to go back to.
  const auto early = message("conv_a", "assistant");
  const auto system = message("conv_a", "system");
  const auto empty = message("conv_a", "user", "");
  // Gives the database an event and a reply after the empty question, so a rewind that wrongly
  // went ahead would show in state().
  event("turn_1", "conv_a", message("conv_a", "assistant"));
  const auto q = message("conv_a", "user", "q");
  const auto reply = message("conv_a", "assistant");
  const auto other = message("conv_b", "user");
  const auto before = state();
  struct Case {
    std::string id;
    std::optional<UserEdit> edit;
    Kind kind;
    std::string_view error;
  } cases[] = {
      {"msg_gone", std::nullopt, Kind::NotFound, "消息"},
      {other, std::nullopt, Kind::NotFound, "消息"},
      {reply, UserEdit{.content = "x"}, Kind::Invalid, "只能编辑用户消息或重试回复"},
      {system, std::nullopt, Kind::Invalid, "只能编辑用户消息或重试回复"},
      {early, std::nullopt, Kind::NotFound, "原始提问"},
      {q, UserEdit{.content = ""}, Kind::Invalid, "消息为空"},
      {q, UserEdit{.content = " ", .attachments = {{}}}, Kind::Invalid, "消息为空"},
      // A retry checks the stored question the same way.
      {empty, std::nullopt, Kind::Invalid, "消息为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Commit is requested even here: a refusal has to return before the commit, and any partial
    // write that got through would differ from the earlier state.
    EXPECT_THAT(restart("conv_a", c.id, c.edit, true), IsError(c.kind, std::string(c.error)));
    EXPECT_EQ(state(), before);
  }
}

// ---- the boundary against a model ----------------------------------------

struct ModelMessage {
  // Row ids give the order of the messages; the boundary rule never looks at timestamps.
  std::string id;
  std::string role;
  std::int64_t rowid = 0;
};
struct ModelEvent {
  // The message may be absent or may belong to another conversation. Both kinds still count
  // through their turn.
  std::int64_t seq = 0;
  std::string turn;
  std::optional<std::string> message;
};

// The boundary as the rule states it, over one conversation's messages (by
// rowid) and events; `others` are message ids of other conversations.
std::int64_t model_boundary(const std::vector<ModelMessage>& messages, const std::vector<ModelEvent>& events,
                            std::int64_t q) {
  // Holds this conversation's ids only. An event tied to a foreign message is skipped below, so it
  // cannot decide whether its turn is kept or removed.
  std::map<std::string, std::int64_t> rowid;
  for (const auto& m : messages) rowid[m.id] = m.rowid;
  // The question after q closes the range searched for removed turns. Suppose turn 1 ends at event
  // 4, q's turn has only an untied start at 5, and the next turn runs from 6. Without this limit
  // the cut would fall before 6 and leave 5 behind; with it the answer is 4.
  std::optional<std::int64_t> next;
  for (const auto& m : messages)
    if (m.role == "user" && m.rowid > q && (!next || m.rowid < *next)) next = m.rowid;
  // A turn can land in both sets when it has events tied to messages on either side of q. The
  // removed set then wins, because the first event of a removed turn is looked at before the kept
  // turns.
  std::set<std::string> removed, kept;
  for (const auto& e : events) {
    if (!e.message || !rowid.contains(*e.message)) continue;
    const auto r = rowid[*e.message];
    if (r >= q && (!next || r < *next)) removed.insert(e.turn);
    if (r < q) kept.insert(e.turn);
  }
  // The earliest event of a removed turn, including events without a message, so a turn-start goes
  // together with the reply that marked its turn.
  std::optional<std::int64_t> first;
  for (const auto& e : events)
    if (removed.contains(e.turn) && (!first || e.seq < *first)) first = e.seq;
  // With a removed turn, the boundary is the last event before that turn began, whichever turn it
  // belongs to. Otherwise it is the last event of a kept turn. It stays 0 when neither exists.
  std::int64_t b = 0;
  for (const auto& e : events)
    if (first ? e.seq < *first : kept.contains(e.turn)) b = std::max(b, e.seq);
  return b;
}

TEST_F(RewindTest, BoundaryMatchesTheModelOverGeneratedConversations) {
  int checked = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Takes the remainder of the raw generator output instead of a library distribution, whose
    // results may differ between implementations. A failing seed therefore builds the same
    // conversation everywhere.
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const auto conv = fmt::format("conv_{}", seed);
    // The seed is part of both ids because all 60 rounds share one database.
    const auto neighbour = fmt::format("conv_n{}", seed);
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = conv}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = neighbour}));
    std::vector<std::string> ids;  // of conv, in order
    std::vector<std::string> neighbour_ids = {message(neighbour, "user")};
    std::vector<ModelEvent> events;
    auto add_event = [&](const std::string& turn, std::optional<std::string> msg) {
      // The event is written first, since the message id is moved into the model's copy
      // afterwards. Both lists then hold the same events under the same numbers.
      const auto seq = event(turn, conv, msg);
      events.push_back({seq, turn, std::move(msg)});
    };
    const int turns = 1 + static_cast<int>(rng() % 5);
    for (int t = 0; t < turns; ++t) {
      const auto turn = fmt::format("turn_{}_{}", seed, t);
      // A turn starts from a new question, or retries a reply (then it has
      // no user message of its own).
      if (t == 0 || chance(70)) ids.push_back(message(conv, "user", "q"));
      if (chance(60)) add_event(turn, std::nullopt);
      // Puts gaps into the conversation's sequence numbers. These events are left out of the model
      // and must survive every rewind.
      if (chance(20)) event(turn + "_n", neighbour, neighbour_ids.front());
      const int replies = static_cast<int>(rng() % 3);
      for (int r = 0; r < replies; ++r) {
        ids.push_back(message(conv, chance(80) ? "assistant" : "tool"));
        // Zero is a wanted outcome: a reply without a tied event can't mark its turn as removed.
        const int tied = static_cast<int>(rng() % 3);
        for (int k = 0; k < tied; ++k) add_event(turn, ids.back());
        if (chance(25)) add_event(turn, std::nullopt);
        if (chance(10)) add_event(turn, ids[rng() % ids.size()]);  // tied to an earlier message
        if (chance(10)) add_event(turn, neighbour_ids.front());    // a message elsewhere
      }
      if (chance(70)) add_event(turn, std::nullopt);
      if (chance(15)) ids.push_back(message(conv, "system"));
    }
    std::vector<ModelMessage> messages;
    // Row ids are read back from the table because they are what the model orders by.
    auto conn_rows = db().conn()->query_all<std::tuple<std::string, std::string, std::int64_t>>(
        "SELECT id,role,rowid FROM messages WHERE conversation_id=?1 ORDER BY rowid", conv);
    ASSERT_TRUE(conn_rows);
    for (auto& [id, role, rowid] : *conn_rows) messages.push_back({id, role, rowid});
    const auto before = state();
    const auto neighbour_events = seqs(neighbour);

    for (const auto& target : messages) {
      // A target is a question or a reply; the refusal of a system message has its own case above.
      if (target.role != "user" && target.role != "assistant") continue;
      SCOPED_TRACE(target.id);
      std::int64_t q = 0;
      std::string question;
      // Messages come in row order, so the last match wins: the question itself when it is the
      // target, otherwise the nearest one before the reply. The first turn starts with a question,
      // so one is found for every target.
      for (const auto& m : messages)
        if (m.role == "user" && m.rowid <= target.rowid) q = m.rowid, question = m.id;
      const auto expected = model_boundary(messages, events, q);
      auto conn = db().conn();
      auto tx = conn->begin().value();
      TVL_ASSIGN_OR_FAIL(auto rewound, history().restart_user_message(*conn, conv, target.id, std::nullopt));
      EXPECT_EQ(rewound.message_id, question);
      EXPECT_EQ(rewound.event_seq, expected);
      std::vector<std::int64_t> kept;
      for (const auto& e : events)
        if (e.seq <= expected) kept.push_back(e.seq);
      // Read through the same connection, because the changes are not committed yet.
      EXPECT_EQ(conn->query_all<std::int64_t>("SELECT seq FROM agent_events WHERE conversation_id=?1 ORDER BY seq",
                                              conv)
                    .value(),
                kept);
      // The question itself stays, hence "up to and including" q.
      const auto left = std::count_if(messages.begin(), messages.end(), [&](auto& m) { return m.rowid <= q; });
      EXPECT_EQ(conn->query_row<std::int64_t>("SELECT message_count FROM conversations WHERE id=?1", conv).value(),
                left);
      // Puts the conversation back for the next target, which is compared with the same messages
      // and events.
      TVL_ASSERT_OK(tx.rollback());
      ++checked;
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(seqs(neighbour), neighbour_events);
  }
  // Guards the test itself: if the generator came to produce few targets, the loops would pass
  // while proving little.
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace tvl::history::test
