/*
 * Keeps a count of live marks and a closed flag behind one mutex, in a heap state that the tracker
 * and its marks share. track() raises the count and a mark's reset() or destruction lowers it; a
 * waiter returns once the flag is set and the count is zero. Either close() or the last reset()
 * can be the step that makes this true, so both notify.
 */
#include "platform/runtime/task_tracker.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/runtime/detail/wait_impl.h"

namespace tvl::runtime {

namespace detail {

struct TrackerState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
  bool closed = false;
};

}  // namespace detail

TrackedTask& TrackedTask::operator=(TrackedTask&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

TrackedTask::~TrackedTask() { reset(); }

void TrackedTask::reset() {
  if (!state_) return;
  // Moving the pointer out empties the mark, so a second reset() does nothing. The local also
  // outlives the lock declared after it, which keeps the mutex alive until it is unlocked even
  // when this mark was the last owner.
  auto state = std::move(state_);
  std::lock_guard lock(state->mu);
  if (--state->live == 0 && state->closed) state->cv.notify_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TrackerState>()) {}

TrackedTask TaskTracker::track() const {
  std::lock_guard lock(state_->mu);
  ++state_->live;
  return TrackedTask(state_);
}

void TaskTracker::close() const {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  if (state_->live == 0) state_->cv.notify_all();
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

void TaskTracker::wait() const { (void)wait(Deadline::never()); }

std::expected<void, WaitError> TaskTracker::wait(const Deadline& deadline) const {
  auto& s = *state_;
  return detail::wait_and(
      s.mu, s.cv, deadline, nullptr, [&] { return s.closed && s.live == 0; },
      [](detail::Woken w) -> std::expected<void, WaitError> {
        if (w == detail::Woken::Ready) return {};
        return std::unexpected(detail::wait_error(w));
      });
}

}  // namespace tvl::runtime
