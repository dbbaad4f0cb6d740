// The agent event log over a real database: the event's JSON form, emitting
// with the sink outside the lock, replay bounds and order, and the reply
// reset.

#include "agent/events/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::agent::events {
namespace {

using error::Kind;
using test::IsError;
namespace rows = test::rows;

// Holds the log in an optional because it can be built only in SetUp, once the base fixture has
// prepared the database. The sink captures this fixture and collects what it is given in seen_.
class EventsTest : public test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    auto sink = std::make_shared<const Sink>([this](const AgentEvent& e) {
      // The sink runs outside the database lock.
      held_during_sink_ = held_during_sink_ || db::lock_held_by_this_thread();
      // The concurrent test delivers events from two threads, so appending to the vector needs the
      // lock.
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
    events_.emplace(db(), sink);
    // Both conversations must exist before any event, since emitting to an unknown one fails.
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  }
  // A failed replay is reported here and yields an empty list, so a test that expects an empty
  // page still fails if the call itself did.
  std::vector<std::int64_t> replayed_seqs(std::string_view conversation, std::int64_t after, std::uint64_t limit) {
    std::vector<std::int64_t> out;
    auto page = events_->replay(conversation, after, limit);
    EXPECT_TRUE(page) << page.error().debug();
    if (page)
      for (const auto& e : *page) out.push_back(e.seq);
    return out;
  }

  std::optional<Events> events_;
  std::mutex mutex_;
  std::vector<AgentEvent> seen_;
  bool held_during_sink_ = false;
};

TEST_F(EventsTest, EventJsonHasFixedKeysAndNullMessageId) {
  // The keys are added in reverse order to show that both the event's JSON and the stored text
  // sort them.
  auto payload = json::Value::object();
  payload.add("z", 1);
  payload.add("a", "x");
  TVL_ASSIGN_OR_FAIL(auto event, events_->emit("turn_1", "conv_a", std::nullopt, "turn-start", payload));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(event));
  EXPECT_EQ(text, fmt::format(R"({{"seq":{},"turnId":"turn_1","conversationId":"conv_a","messageId":null,)"
                              R"("kind":"turn-start","payload":{{"a":"x","z":1}},"createdAt":"{}"}})",
                              event.seq, event.created_at));
  // YYYY-MM-DDTHH:MM:SS.mmmZ has 24 characters, so the length and the final Z fit a UTC time with
  // milliseconds.
  EXPECT_EQ(event.created_at.size(), 24u);
  EXPECT_EQ(event.created_at.back(), 'Z');
  // Stored compactly with keys in byte order.
  EXPECT_EQ(*db().conn()->query_row<std::string>("SELECT payload_json FROM agent_events"), R"({"a":"x","z":1})");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].seq, event.seq);
  EXPECT_FALSE(held_during_sink_);
}

TEST_F(EventsTest, RecordOnTheCallersConnectionDoesNotCallTheSink) {
  auto conn = db().conn();
  auto tx = conn->begin();
  TVL_ASSERT_OK(tx);
  // Recording writes through the caller's connection, so the event belongs to the caller's
  // transaction and is kept or dropped with the caller's other changes.
  TVL_ASSIGN_OR_FAIL(auto event, events_->record(*conn, "turn_1", "conv_a", "msg_1", "delta", json::Value::object()));
  TVL_ASSERT_OK(tx->commit());
  // The connection is given up before delivery, because the sink is meant to run outside the
  // database lock. The order is record, commit, release, deliver: delivering earlier could
  // announce an event that is later rolled back.
  conn.release();
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(event.message_id, "msg_1");
  events_->deliver(event);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(EventsTest, MissingConversationStoresNothingAndSkipsTheSink) {
  EXPECT_THAT(events_->emit("turn_1", "conv_gone", std::nullopt, "done", json::Value::object()),
              IsError(Kind::NotFound, "会话"));
  auto bad = json::Value::object();
  // The byte 0xff never occurs in UTF-8, so this payload can't be written as JSON. The
  // conversation exists, which leaves the payload as the only reason to fail.
  bad.add("t", std::string("\xff"));
  EXPECT_THAT(events_->emit("turn_1", "conv_a", std::nullopt, "done", bad), IsError(Kind::Json, testing::_));
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(*db().conn()->query_row<std::int64_t>("SELECT count(*) FROM agent_events"), 0);
}

TEST_F(EventsTest, ReplayPagesInSeqOrderWithinBounds) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 5; ++i) {
    // The third event goes to the other conversation and takes a number from the same sequence, so
    // conv_a's numbers have a gap that replay must step over.
    TVL_ASSIGN_OR_FAIL(auto e, events_->emit("turn_1", i == 2 ? "conv_b" : "conv_a", std::nullopt, "delta",
                                             json::Value::object()));
    if (i != 2) seqs.push_back(e.seq);
  }
  // 2000 is the largest limit accepted; 2001 is among the refused cases below.
  EXPECT_EQ(replayed_seqs("conv_a", 0, 2000), seqs);
  // The starting number is exclusive: after the first event, a limit of 2 returns the second and
  // third of conv_a, although conv_b's event lies between them.
  EXPECT_EQ(replayed_seqs("conv_a", seqs[0], 2), (std::vector<std::int64_t>{seqs[1], seqs[2]}));
  EXPECT_TRUE(replayed_seqs("conv_a", seqs.back(), 10).empty());
  // An unknown conversation gives an empty page here, whereas emitting to one is an error.
  EXPECT_TRUE(replayed_seqs("conv_none", 0, 10).empty());
  struct Case {
    std::int64_t after;
    std::uint64_t limit;
  } refused[] = {{0, 0}, {0, 2001}, {-1, 10}};
  for (const auto& c : refused) {
    SCOPED_TRACE(fmt::format("{} {}", c.after, c.limit));
    EXPECT_THAT(events_->replay("conv_a", c.after, c.limit), IsError(Kind::Invalid, "事件重放参数无效"));
  }
}

TEST_F(EventsTest, ReplayFailsWholeOnAStoredPayloadThatDoesNotParse) {
  TVL_ASSERT_OK(events_->emit("turn_1", "conv_a", std::nullopt, "delta", json::Value::object()));
  // Inserted directly because emit writes the payload itself and couldn't store broken JSON.
  TVL_ASSERT_OK(db().conn()->execute(
      "INSERT INTO agent_events (turn_id,conversation_id,kind,payload_json,created_at) "
      "VALUES ('turn_1','conv_a','delta','{not json','t')"));
  // The valid event before the broken one isn't returned either. A partial page would look
  // complete to a reader and hide the loss.
  EXPECT_THAT(events_->replay("conv_a", 0, 10), IsError(Kind::Db, testing::HasSubstr("index: 5")));
}

TEST_F(EventsTest, SeqIsNeverReusedAfterDeletion) {
  TVL_ASSIGN_OR_FAIL(auto first, events_->emit("turn_1", "conv_a", std::nullopt, "delta", json::Value::object()));
  TVL_ASSIGN_OR_FAIL(auto second, events_->emit("turn_1", "conv_a", std::nullopt, "delta", json::Value::object()));
  // This removes both events and empties the table. A plain SQLite rowid would start again from a
  // low number, and a reader resuming after the second event would then miss the new one, because
  // replay returns only higher numbers.
  TVL_ASSERT_OK(db().conn()->execute("DELETE FROM agent_events WHERE seq>=?1", first.seq));
  TVL_ASSIGN_OR_FAIL(auto third, events_->emit("turn_1", "conv_a", std::nullopt, "delta", json::Value::object()));
  EXPECT_GT(third.seq, second.seq);
}

TEST_F(EventsTest, ConcurrentEmitsGetDistinctIncreasingSeqs) {
  // Two threads make 100 events, well below the replay limit of 2000, so a single page holds them
  // all.
  constexpr int kPerThread = 50;
  auto run = [this] {
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_TRUE(events_->emit("turn_1", "conv_a", std::nullopt, "delta", json::Value::object()));
  };
  std::thread a(run), b(run);
  // Both threads must end before the counts are read: the test reads seen_ below without taking
  // the mutex.
  a.join();
  b.join();
  auto seqs = replayed_seqs("conv_a", 0, 2000);
  ASSERT_EQ(seqs.size(), 2u * kPerThread);
  // Strictly rising neighbours prove both the order and that no number occurs twice.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  EXPECT_EQ(seen_.size(), 2u * kPerThread);
}

TEST_F(EventsTest, ResetReplyEmptiesTheAssistantMessageAndRecordsTheReset) {
  TVL_ASSERT_OK(rows::insert_message(db(), {.id = "msg_u", .conversation_id = "conv_a", .content = "问"}));
  TVL_ASSERT_OK(rows::insert_message(
      db(), {.id = "msg_a", .conversation_id = "conv_a", .role = "assistant", .content = "部分", .reasoning = "r"}));
  // A count other than zero is set first, since otherwise the reset to 0 below would prove
  // nothing.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE messages SET token_count=9"));
  TVL_ASSERT_OK(events_->reset_reply("turn_1", "conv_a", "msg_a"));
  using Row = std::tuple<std::string, std::optional<std::string>, std::int64_t>;
  // Content becomes an empty string but reasoning becomes null, so the two columns are cleared
  // differently.
  EXPECT_EQ(*db().conn()->query_row<Row>("SELECT content,reasoning,token_count FROM messages WHERE id='msg_a'"),
            Row("", std::nullopt, 0));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].kind, "reply-reset");
  EXPECT_EQ(seen_[0].message_id, "msg_a");
  EXPECT_EQ(seen_[0].payload, json::Value::object());

  // A user message, or an assistant message of another conversation: nothing
  // changes and nothing is recorded.
  TVL_ASSERT_OK(rows::insert_message(
      db(), {.id = "msg_b", .conversation_id = "conv_b", .role = "assistant", .content = "别处"}));
  // Each refused call breaks one condition: msg_u is in the right conversation but isn't an
  // assistant message, while msg_b is an assistant message of another conversation. Checking the
  // id alone would erase either one.
  EXPECT_THAT(events_->reset_reply("turn_1", "conv_a", "msg_u"), IsError(Kind::NotFound, "助理消息"));
  EXPECT_THAT(events_->reset_reply("turn_1", "conv_a", "msg_b"), IsError(Kind::NotFound, "助理消息"));
  EXPECT_EQ(*db().conn()->query_row<std::string>("SELECT content FROM messages WHERE id='msg_u'"), "问");
  EXPECT_EQ(*db().conn()->query_row<std::string>("SELECT content FROM messages WHERE id='msg_b'"), "别处");
  // The single event is the successful reset from above, so the refused calls left no record.
  EXPECT_EQ(*db().conn()->query_row<std::int64_t>("SELECT count(*) FROM agent_events"), 1);
  EXPECT_EQ(seen_.size(), 1u);
}

}  // namespace
}  // namespace tvl::agent::events
