#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "runtime_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvl::runtime::CancellationToken;
using tvl::runtime::CancelRegistration;
using tvl::runtime::testing::CapturedFailures;
using tvl::runtime::testing::Gate;

TEST(CancellationToken, ChildrenFollowParentsButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from a cancelled token starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandle) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child();
  auto copy = *parent;
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  std::atomic<int> runs{0};
  auto reg = token.on_cancel([&] { ++runs; });

  std::vector<std::thread> cancellers;
  for (int i = 0; i < 8; ++i) cancellers.emplace_back([&] { token.cancel(); });
  for (auto& t : cancellers) t.join();
  EXPECT_EQ(runs.load(), 1);

  // Registering after the fact runs the callback right here.
  std::thread::id ran_on;
  auto late = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationToken, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  {
    auto reg = token.on_cancel([&] { ran = true; });
  }
  auto kept = token.on_cancel([] {});
  kept.reset();
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationToken, DroppingRegistrationWaitsForCallbackRunningElsewhere) {
  // The owner of a registration destroys what the callback touches right
  // after dropping it, so the drop must not return mid-callback.
  CancellationToken token;
  Gate entered;
  Gate resetter_started;
  std::atomic<bool> reset_returned{false};
  std::atomic<bool> returned_during_callback{false};
  auto reg = token.on_cancel([&] {
    entered.open();
    ASSERT_TRUE(resetter_started.pass());
    // Give the resetter a window to (wrongly) return while we are inside.
    tvl::test::wait_until([&] { return reset_returned.load(); }, 100ms);
    returned_during_callback = reset_returned.load();
  });

  std::thread canceller([&] { token.cancel(); });
  ASSERT_TRUE(entered.pass());
  std::thread resetter([&] {
    resetter_started.open();
    reg.reset();
    reset_returned = true;
  });
  resetter.join();
  canceller.join();
  EXPECT_FALSE(returned_during_callback.load());
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  CancelRegistration reg;
  bool ran = false;
  reg = token.on_cancel([&] {
    ran = true;
    reg.reset();  // same thread: must not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, ThrowingCallbackIsReportedAndOthersStillRun) {
  CapturedFailures failures;
  CancellationToken token;
  bool second = false;
  auto a = token.on_cancel([] { throw std::runtime_error("boom"); });
  auto b = token.on_cancel([&] { second = true; });
  token.cancel();
  EXPECT_TRUE(second);
  ASSERT_EQ(failures.texts().size(), 1u);
  EXPECT_NE(failures.texts()[0].find("boom"), std::string::npos);
  // The failed callback's registration is not stuck as "running".
  a.reset();
}

TEST(CancellationToken, WaitFor) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  EXPECT_FALSE(token.wait_for(-5ms));

  // A timeout too large for the clock means forever, not "already passed".
  std::thread canceller([&] { token.cancel(); });
  EXPECT_TRUE(token.wait_for(std::chrono::milliseconds::max()));
  canceller.join();
  EXPECT_TRUE(token.wait_for(0ms));
}

}  // namespace
