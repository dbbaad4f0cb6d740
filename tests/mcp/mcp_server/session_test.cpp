// The run's shared state and its sessions: the session limit, the permit
// held by copies, and closing with and without calls in progress.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/mcp_server/desktop_session.h"
#include "mcp/mcp_server/shared.h"
#include "result_matchers.h"

namespace tvl::mcp::mcp_server {
namespace {

using namespace std::chrono_literals;
using tvl::test::IsError;
using Kind = tvl::error::Kind;

// Each test builds its own Shared, so permits and a closed state never carry over from one test to
// another. Sessions come from open_session and are duplicated with clone. A call counts as in
// progress for as long as the value returned by admit_call lives. After close, admit_call yields
// nothing, and a wait on calls() returns once the last admitted call is gone.
std::shared_ptr<Shared> make_shared_state() {
  return std::make_shared<Shared>(std::make_shared<const ServerSecret>(std::string(64, 'c')));
}

TEST(SessionTest, ThirtyThirdSessionIsRefusedUntilOneEnds) {
  auto shared = make_shared_state();
  std::vector<DesktopSession> open;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    TVL_ASSIGN_OR_FAIL(auto s, open_session(shared));
    open.push_back(std::move(s));
  }
  EXPECT_THAT(open_session(shared), IsError(Kind::Io, "MCP session limit reached"));

  // A copy held by a running call keeps the ended session's permit.
  auto call_copy = std::make_optional(open.back().clone());
  open.pop_back();
  EXPECT_THAT(open_session(shared), IsError(Kind::Io, "MCP session limit reached"));
  // call_copy is the last holder of that permit, so the open that follows succeeds only because of
  // this reset.
  call_copy.reset();
  TVL_ASSIGN_OR_FAIL(auto again, open_session(shared));
  EXPECT_EQ(&again.shared(), shared.get());
}

TEST(SessionTest, CopiesShareTheirSlots) {
  auto shared = make_shared_state();
  TVL_ASSIGN_OR_FAIL(auto session, open_session(shared));
  auto copy = session.clone();
  EXPECT_EQ(&copy.conversation_slot(), &session.conversation_slot());
  EXPECT_EQ(&copy.call_slot(), &session.call_slot());
  // slot stays held to the end of the test, so the acquire through other succeeds because its slot
  // is separate, not because this one was released.
  auto slot = session.call_slot().try_acquire();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(copy.call_slot().try_acquire().has_value());
  TVL_ASSIGN_OR_FAIL(auto other, open_session(shared));
  EXPECT_NE(&other.call_slot(), &session.call_slot());
  EXPECT_TRUE(other.call_slot().try_acquire().has_value());
}

TEST(SessionTest, CloseWithoutCallsWakesAWaiterAtOnce) {
  auto shared = make_shared_state();
  // The thread may reach wait() before or after close() runs; the join must return in either
  // order.
  std::thread waiter([&] { shared->calls().wait(); });
  shared->close();
  waiter.join();
  EXPECT_TRUE(shared->closing().is_cancelled());
  EXPECT_FALSE(shared->admit_call().has_value());
  // A second close leaves everything as the first did.
  shared->close();
  EXPECT_TRUE(shared->calls().is_closed());
  EXPECT_EQ(shared->calls().len(), 0u);
}

TEST(SessionTest, CloseWaitsForTheCallsAdmittedBeforeIt) {
  auto shared = make_shared_state();
  auto call = shared->admit_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(shared->calls().len(), 1u);
  shared->close();
  EXPECT_FALSE(shared->admit_call().has_value());
  EXPECT_TRUE(shared->gate().closing.is_cancelled());

  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    shared->calls().wait();
    drained = true;
  });
  // The timeout shows that close alone does not end the wait while call is held.
  EXPECT_EQ(shared->calls().wait(20ms), std::unexpected(tvl::runtime::WaitError::TimedOut));
  EXPECT_FALSE(drained.load());
  // This must come before the join: waiter returns only when the admitted call is released, so
  // joining first would hang.
  call.reset();
  waiter.join();
  EXPECT_TRUE(drained.load());
}

}  // namespace
}  // namespace tvl::mcp::mcp_server
