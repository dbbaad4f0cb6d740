#pragma once
// tvl::runtime tasks: Task<T>, the joinable handle that Runtime::spawn,
// spawn_blocking and spawn_thread return, and the reporter of failures
// nobody observed.
//
// Failures. A closure that throws never terminates the process: the
// exception becomes a failed Task (AppError of kind Other, "task failed:
// <what>"). A closure returning Result<U> yields Task<U> and its error passes
// through unchanged. A failed Task that is dropped without anyone taking its
// outcome (fire-and-forget) is handed to the failure reporter (stderr until
// the logging layer installs its own with set_failure_reporter); Cancelled
// outcomes are not reported.
//
// Thread safety. A task's state is safe to use from any thread, but a single
// Task object is owned by one thread at a time (its const waits may be
// shared). Its private mutex is held only for short state changes and never
// while user code runs; it comes before a cancellation token's mutex.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/task_impl.h"
#include "platform/runtime/detail/wait_impl.h"

namespace tvl::runtime {

// Replaces the handler for failures nobody observed (see the top comment) and
// returns the previous one. An empty function restores the stderr default.
// The handler may run on any thread, with no runtime lock held.
using FailureReporter = std::function<void(const error::AppError&)>;
FailureReporter set_failure_reporter(FailureReporter reporter);

// The joinable handle of a spawned closure. Move-only; dropping it detaches
// the work (it keeps running). T may be void or move-only.
template <typename T>
class Task {
 public:
  // An empty task: valid() is false, waits return at once, get() fails.
  Task() = default;

  // A task that is already finished with `outcome`.
  static Task from_result(Result<T> outcome) {
    auto state = std::make_shared<detail::TaskState<T>>();
    state->complete(std::move(outcome));
    return Task(std::move(state));
  }

  bool valid() const { return state_ != nullptr; }

  bool is_ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->done;
  }

  // Blocks until the closure has finished (or was dropped).
  void wait() const {
    if (state_) wait_impl(Deadline::never(), nullptr);
  }
  // True when finished within the deadline.
  bool wait_for(const Deadline& deadline) const { return !state_ || wait_impl(deadline, nullptr).has_value(); }
  // Unexpected TimedOut or Cancelled when the deadline or token came first.
  std::expected<void, WaitError> wait(const Deadline& deadline, const CancellationToken& token) const {
    if (!state_) return {};
    return wait_impl(deadline, &token);
  }

  // Waits and takes the outcome (once; the task is empty afterwards).
  Result<T> get() {
    wait();
    return take();
  }
  // As get(), but AppError::cancelled() when `token` is cancelled first; the
  // task is then left as it was and may be waited for again.
  Result<T> get(const CancellationToken& token) {
    if (state_ && !wait_impl(Deadline::never(), &token)) return std::unexpected(error::AppError::cancelled());
    return take();
  }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::expected<void, WaitError> wait_impl(const Deadline& deadline, const CancellationToken* token) const {
    auto* s = state_.get();
    return detail::wait_and(s->mu, s->cv, deadline, token, [s] { return s->done; },
                            [](detail::Woken w) -> std::expected<void, WaitError> {
                              if (w == detail::Woken::Ready) return {};
                              return std::unexpected(w == detail::Woken::TimedOut ? WaitError::TimedOut
                                                                                  : WaitError::Cancelled);
                            });
  }

  Result<T> take() {
    // fault: an outcome is taken once, by this program
    if (!state_) return std::unexpected(error::AppError::other("task has no outcome to take"));
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->taken = true;
    return std::move(*state->outcome);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace tvl::runtime
