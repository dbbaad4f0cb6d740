// Approvals over a real database: a turn thread waits in `request` while
// the test answers through `respond`; the row, the events and the outcome
// are checked together.

#include "agent/approval/approval.h"
#include "agent/approval/rejecter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::agent::approval {
namespace {

using error::Kind;
using test::IsError;
namespace rows = test::rows;
using namespace std::chrono_literals;

// Follows an approval from request to outcome. request blocks on a thread of its own; the test
// takes the approval id from the emitted event, then acts through respond, the cancellation token,
// a short time limit or a direct row update, and joins the thread to read what request returned.
// The mutex guards the collected events and the stored result, which both threads touch. The last
// test needs no database and only reads responses from JSON.
constexpr std::string_view kOrder = "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null";

// Dereferences the result unchecked, so it suits only literals known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Has room for one turn at a time: one thread, one token and one result slot. A further request in
// the same test needs the earlier thread joined first, because assigning to a joinable std::thread
// terminates the process.
class ApprovalTest : public test::DbFixture {
 protected:
  // The base set-up runs first because events_ is built from db(). Both conversations get rows
  // here; a request for a conversation without one fails, as the conv_gone test shows.
  void SetUp() override {
    DbFixture::SetUp();
    auto sink = std::make_shared<const events::Sink>([this](const events::AgentEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e);
    });
    events_.emplace(db(), sink);
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  }
  // A test that stops at a failed assertion may leave its turn waiting. Cancelling lets request
  // return so that join can finish; destroying the thread while joinable would terminate the
  // process.
  void TearDown() override {
    if (turn_.joinable()) {
      cancel_.cancel();
      turn_.join();
    }
  }

  Approvals approvals(ApprovalOptions options = {}) { return Approvals(*events_, options); }

  // Starts a waiting request on its own thread and returns the approval id
  // once "approval-request" was emitted.
  std::string start(const Approvals& a, std::string tool = "write_file",
                    json::Value preview = parse(R"({"path":"x"})")) {
    // The thread works on its own copy of the Approvals object, yet answers given through the
    // test's object reach it, so copies must share their waiting requests.
    turn_ = std::thread([this, a, tool, preview] {
      auto r = a.request("conv_a", "turn_1", "msg_1", "call_1", tool, preview, cancel_);
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(r));
    });
    // ASSERT cannot be used in a function that returns a value; on a timeout the test continues
    // with an empty id.
    EXPECT_TRUE(test::wait_until([&] { return kinds_contain("approval-request"); }));
    std::lock_guard lock(mutex_);
    // Takes the first matching event, so a second start in one test returns the old id unless
    // seen_ was cleared.
    for (const auto& e : seen_)
      if (e.kind == "approval-request") return e.payload.find("approvalId")->as_string();
    return {};
  }
  // Joins before locking: the turn thread needs the same mutex to store its result, and the
  // opposite order would deadlock. Call it once per start.
  Result<ApprovalResponse> finish() {
    turn_.join();
    std::lock_guard lock(mutex_);
    return *result_;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  bool kinds_contain(std::string_view kind) {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_)
      if (e.kind == kind) return true;
    return false;
  }
  std::string row_status(const std::string& id) {
    return *db().conn()->query_row<std::string>("SELECT status FROM approvals WHERE id=?1", id);
  }
  bool resolved_at_set(const std::string& id) {
    return *db().conn()->query_row<bool>("SELECT resolved_at IS NOT NULL FROM approvals WHERE id=?1", id);
  }
  // Gives "none" when no such event was seen, so a comparison fails with a readable value.
  std::string resolved_status() {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_)
      if (e.kind == "approval-resolved") return e.payload.find("status")->as_string();
    return "none";
  }

  std::optional<events::Events> events_;
  runtime::CancellationToken cancel_;
  std::thread turn_;
  std::mutex mutex_;
  std::vector<events::AgentEvent> seen_;
  // Empty until request has returned, which is what done() tests.
  std::optional<Result<ApprovalResponse>> result_;
};

TEST_F(ApprovalTest, AnswerIsCommittedBeforeTheTurnReceivesIt) {
  auto a = approvals();
  const auto id = start(a);
  // The prefix has 9 characters, so the whole id has 41.
  EXPECT_EQ(id.size(), std::string("approval_").size() + 32);
  EXPECT_EQ(row_status(id), "pending");
  EXPECT_EQ(*db().conn()->query_row<std::string>("SELECT payload_json FROM approvals WHERE id=?1", id),
            R"({"path":"x"})");
  {
    std::lock_guard lock(mutex_);
    // The payload is compared as text, so the order of its keys counts too.
    TVL_ASSIGN_OR_FAIL(auto text, json::to_text(seen_[0].payload));
    EXPECT_EQ(text, R"({"approvalId":")" + id + R"(","preview":{"path":"x"},"title":"write_file","toolCallId":"call_1"})");
    EXPECT_EQ(seen_[0].message_id, "msg_1");
  }
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = true, .answer = json::Value("ok")}));
  // Read before finish(), so the row has to be settled as soon as respond returns, not when the
  // turn ends.
  EXPECT_EQ(row_status(id), "approved");
  EXPECT_TRUE(resolved_at_set(id));
  auto r = finish();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (ApprovalResponse{.approved = true, .answer = json::Value("ok")}));
  EXPECT_EQ(resolved_status(), "approved");
  // Only one answer per approval.
  EXPECT_THAT(a.respond("conv_a", id, {.approved = true}), IsError(Kind::NotFound, "审批不存在、已处理或已过期"));
}

TEST_F(ApprovalTest, AnswerFromAnotherConversationIsRefusedAndTheRightOneStillCounts) {
  auto a = approvals();
  const auto id = start(a);
  EXPECT_TRUE(a.is_waiting("conv_a", id));
  EXPECT_FALSE(a.is_waiting("conv_b", id));
  // An id that exists but belongs elsewhere gives Denied, not NotFound, and the refusal must not
  // use up the wait.
  EXPECT_THAT(a.respond("conv_b", id, {.approved = true}), IsError(Kind::Denied, "审批不属于此会话"));
  EXPECT_EQ(row_status(id), "pending");
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = true}));
  EXPECT_TRUE(finish());
  EXPECT_FALSE(a.is_waiting("conv_a", id));
}

// The cancelled request settles the row and emits its event before it returns, so joining the turn
// is enough before checking both.
TEST_F(ApprovalTest, CancellingTheTurnCancelsTheApproval) {
  auto a = approvals();
  const auto id = start(a);
  cancel_.cancel();
  EXPECT_THAT(finish(), test::IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(row_status(id), "cancelled");
  EXPECT_TRUE(resolved_at_set(id));
  EXPECT_EQ(resolved_status(), "cancelled");
  EXPECT_THAT(a.respond("conv_a", id, {.approved = true}), IsError(Kind::NotFound, "审批不存在、已处理或已过期"));
}

// Expiry has no row status of its own: the caller gets Denied with the expiry text, while row and
// event say "cancelled".
TEST_F(ApprovalTest, UnansweredApprovalExpires) {
  auto a = approvals({.limit = 50ms});
  const auto id = start(a);
  EXPECT_THAT(finish(), IsError(Kind::Denied, "审批已过期"));
  EXPECT_EQ(row_status(id), "cancelled");
  EXPECT_EQ(resolved_status(), "cancelled");
}

// For an ordinary tool a refusal ends request with an error. For "ask_user" it is a normal
// response with approved false, and the answer sent along is replaced by null.
TEST_F(ApprovalTest, DeclinedApprovalAndDeclinedQuestionnaire) {
  auto a = approvals();
  auto id = start(a);
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = false, .answer = json::Value("why")}));
  EXPECT_THAT(finish(), IsError(Kind::Denied, "用户拒绝了此操作"));
  EXPECT_EQ(row_status(id), "rejected");
  EXPECT_EQ(resolved_status(), "rejected");

  // Without this, start would find the first round's event and return its id at once. No lock is
  // needed, since finish() has joined the turn.
  seen_.clear();
  result_.reset();
  id = start(a, "ask_user", parse(R"({"question":"q"})"));
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = false, .answer = json::Value("ignored")}));
  auto r = finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ApprovalResponse{.approved = false, .answer = json::Value()}));
}

TEST_F(ApprovalTest, QuestionnaireAnswerIsCheckedBeforeDelivery) {
  auto a = approvals();
  const auto id =
      start(a, "ask_user", parse(R"({"questions":[{"question":"a"},{"question":"b","options":["x"],"multiSelect":true}]})"));
  // The answers travel as JSON text inside a string. This one gives an array to the first
  // question, which takes a single text, so the whole set is refused.
  EXPECT_THAT(a.respond("conv_a", id, {.approved = true, .answer = json::Value(R"([["a"],"b"])")}),
              IsError(Kind::Invalid, std::string(kOrder)));
  EXPECT_EQ(row_status(id), "pending");
  EXPECT_FALSE(done());
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = true, .answer = json::Value(R"(["a","b"])")}));
  auto r = finish();
  ASSERT_TRUE(r);
  // The plain "b" for the multi-select question arrives as ["b"]. It is accepted although the only
  // option is "x", because a self-written answer is allowed.
  EXPECT_EQ(r->answer, parse(R"(["a",["b"]])"));
}

TEST_F(ApprovalTest, FailedStatusWriteDeliversNothingAndLeavesTheApprovalAnswerable) {
  auto a = approvals();
  const auto id = start(a);
  // Aborts updates of approvals while the row inserted by request stays readable, so only the
  // storing of the answer fails.
  TVL_ASSERT_OK(db().conn()->exec(
      "CREATE TRIGGER refuse_answer BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_THAT(a.respond("conv_a", id, {.approved = true}), test::IsErrorKind(Kind::Db));
  EXPECT_EQ(row_status(id), "pending");
  EXPECT_FALSE(done());
  EXPECT_TRUE(a.is_waiting("conv_a", id));
  TVL_ASSERT_OK(db().conn()->exec("DROP TRIGGER refuse_answer"));
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = true}));
  EXPECT_TRUE(finish());
  EXPECT_EQ(row_status(id), "approved");
}

TEST_F(ApprovalTest, RowRejectedByAnotherWriterTakesOnlyTheRejection) {
  auto a = approvals();
  const auto id = start(a);
  TVL_ASSERT_OK(db().conn()->execute("UPDATE approvals SET status='rejected' WHERE id=?1", id));
  // An approval would contradict the row: it is not delivered.
  EXPECT_THAT(a.respond("conv_a", id, {.approved = true}), IsError(Kind::NotFound, "审批不存在、已处理或已过期"));
  EXPECT_FALSE(done());
  // This answer agrees with the row, so it is accepted although the row is no longer pending, and
  // it wakes the turn.
  TVL_ASSERT_OK(a.respond("conv_a", id, {.approved = false}));
  EXPECT_THAT(finish(), IsError(Kind::Denied, "用户拒绝了此操作"));
  EXPECT_EQ(row_status(id), "rejected");
}

// The caller still gets Cancelled, but row and event keep "rejected": cancelling must not
// overwrite a status that is already settled.
TEST_F(ApprovalTest, ARejectionOnRecordIsWhatTheCancelledTurnReports) {
  auto a = approvals();
  const auto id = start(a);
  // The game-conflict resolution committed its rejection; the turn is
  // cancelled before that rejection reaches it.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE approvals SET status='rejected' WHERE id=?1", id));
  cancel_.cancel();
  EXPECT_THAT(finish(), test::IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(row_status(id), "rejected");
  EXPECT_EQ(resolved_status(), "rejected");
}

TEST_F(ApprovalTest, ConflictRejecterWakesTheTurnWithARejection) {
  auto a = approvals();
  ConflictRejecter rejecter(a);
  EXPECT_THAT(rejecter.reject("conv_a", "approval_none"), IsError(Kind::NotFound, "审批不存在、已处理或已过期"));
  const auto id = start(a);
  EXPECT_TRUE(rejecter.is_waiting("conv_a", id));
  // The row is settled before reject is called, so what remains is to wake the turn, with the same
  // outcome as a declined respond.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE approvals SET status='rejected' WHERE id=?1", id));
  TVL_ASSERT_OK(rejecter.reject("conv_a", id));
  EXPECT_THAT(finish(), IsError(Kind::Denied, "用户拒绝了此操作"));
  EXPECT_EQ(row_status(id), "rejected");
  EXPECT_FALSE(rejecter.is_waiting("conv_a", id));
}

TEST_F(ApprovalTest, FailedRequestEventLeavesTheRowPendingAndNothingWaiting) {
  auto a = approvals();
  // Runs on the test thread because request must fail before it starts to wait. The approval row
  // is written ahead of the event, so it outlives the failure.
  auto r = a.request("conv_gone", "turn_1", std::nullopt, "call_1", "write_file", json::Value::object(), cancel_);
  EXPECT_THAT(r, IsError(Kind::NotFound, testing::_));
  EXPECT_EQ(*db().conn()->query_row<std::string>("SELECT status FROM approvals WHERE conversation_id='conv_gone'"),
            "pending");
  auto id = *db().conn()->query_row<std::string>("SELECT id FROM approvals WHERE conversation_id='conv_gone'");
  EXPECT_FALSE(a.is_waiting("conv_gone", id));
}

// Reads an object or an array in the order approved, answer. approved is required and must be a
// boolean; a missing answer becomes null, unknown keys are ignored and a repeated key is an error.
TEST(ApprovalResponseTest, Reading) {
  struct Case {
    std::string text;
    bool ok;
    ApprovalResponse value;
  } cases[] = {
      {R"({"approved":true})", true, {.approved = true}},
      {R"({"approved":false,"answer":"x","other":1})", true, {.approved = false, .answer = json::Value("x")}},
      {R"([true,"x"])", true, {.approved = true, .answer = json::Value("x")}},
      {R"([false])", true, {.approved = false}},
      {R"({"answer":"x"})", false, {}},
      {R"({"approved":"true"})", false, {}},
      {R"({"approved":true,"approved":true})", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<ApprovalResponse>(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace tvl::agent::approval
