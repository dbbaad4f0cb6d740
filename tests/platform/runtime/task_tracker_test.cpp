/*
 * Checks when waiting on a task tracker ends: it has to be closed and hold no live marks, in
 * whichever order that comes about. Copies of a tracker share one state, and a mark works on after
 * its tracker is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/runtime/task_tracker.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvl::runtime::TaskTracker;
using tvl::runtime::TrackedTask;
using tvl::runtime::WaitError;

TEST(TaskTracker, WaitNeedsClosedAndEmpty) {
  TaskTracker tracker;
  // Empty but open: a waiter keeps waiting.
  EXPECT_EQ(tracker.wait(20ms), std::unexpected(WaitError::TimedOut));
  auto task = tracker.track();
  auto copy = tracker;
  EXPECT_EQ(copy.len(), 1u);
  tracker.close();
  tracker.close();
  EXPECT_TRUE(copy.is_closed());
  // Closed with a live task: still waiting.
  EXPECT_EQ(tracker.wait(20ms), std::unexpected(WaitError::TimedOut));

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    copy.wait();
    woke = true;
  });
  // Moving a mark hands over its one place in the count, so the length stays 1 until moved is
  // reset, and only then does the waiter return.
  TrackedTask moved = std::move(task);
  EXPECT_EQ(tracker.len(), 1u);
  EXPECT_FALSE(woke.load());
  moved.reset();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(tracker.len(), 0u);
}

TEST(TaskTracker, ClosingAnEmptyTrackerWakesAtOnce) {
  TaskTracker tracker;
  std::thread waiter([&] { tracker.wait(); });
  tracker.close();
  waiter.join();
  EXPECT_TRUE(tracker.wait(0ms).has_value());
}

TEST(TaskTracker, MarksOutliveTheTracker) {
  TrackedTask task;
  {
    TaskTracker tracker;
    task = tracker.track();
  }
  task.reset();  // must not touch freed state
  SUCCEED();
}

}  // namespace
