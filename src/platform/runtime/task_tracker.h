#pragma once
// tvl::runtime::TaskTracker — counts live tasks so that an owner can stop
// admitting work and then wait for what is still running: each task holds a
// `TrackedTask` mark for its life; `close` plus `wait` returns once the
// tracker is closed and no mark is left.
//
// Thread safety: copies share one state; every call is safe from any thread.
// Waits mark the thread as blocked (see cancellation.h). Locks: one private
// mutex, held only for short state changes; innermost but for a
// cancellation token's.

#include <cstddef>
#include <expected>
#include <memory>

#include "platform/runtime/cancellation.h"

namespace tvl::runtime {

namespace detail {
struct TrackerState;
}

// One live task of a tracker; ends it when destroyed. Move-only; keeps the
// tracker's state alive, so it may outlive the TaskTracker.
class TrackedTask {
 public:
  TrackedTask() = default;
  TrackedTask(TrackedTask&&) noexcept = default;
  TrackedTask& operator=(TrackedTask&& o) noexcept;
  ~TrackedTask();
  void reset();

 private:
  friend class TaskTracker;
  explicit TrackedTask(std::shared_ptr<detail::TrackerState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TrackerState> state_;
};

class TaskTracker {
 public:
  // Open and empty.
  TaskTracker();

  // Counts one more live task until the mark is dropped. Closing does not
  // refuse it: admission is the owner's decision, taken under its own lock.
  TrackedTask track() const;
  // Once closed, waiters wake as soon as the count is zero. Idempotent.
  void close() const;
  bool is_closed() const;
  // Live tasks now.
  std::size_t len() const;
  // Blocks until closed and empty.
  void wait() const;
  // The same, bounded: TimedOut when the deadline passes first.
  std::expected<void, WaitError> wait(const Deadline& deadline) const;

 private:
  std::shared_ptr<detail::TrackerState> state_;
};

}  // namespace tvl::runtime
