#pragma once
// Internal to tvl::runtime: a task's shared state, the closure wrapper that
// completes it, and the reporting of failures nobody observed.

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error/error.h"

namespace tvl::runtime::detail {

void report_failure(const error::AppError& e);
error::AppError task_exception(const char* what);

template <typename T>
struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> outcome;
  bool done = false;
  bool taken = false;

  ~TaskState() {
    if (done && !taken && !outcome->has_value() && !outcome->error().is(error::Kind::Cancelled))
      report_failure(outcome->error());
  }

  void complete(Result<T> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      outcome.emplace(std::move(r));
      done = true;
    }
    cv.notify_all();
  }
};

template <typename R>
struct TaskValue {
  using type = R;
  static constexpr bool is_result = false;
};
template <typename U>
struct TaskValue<std::expected<U, error::AppError>> {
  using type = U;
  static constexpr bool is_result = true;
};
template <typename U>
struct TaskValue<Result<U>> {
  using type = U;
  static constexpr bool is_result = true;
};
template <typename F>
using ReturnOf = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;
template <typename F>
using TaskValueOf = typename TaskValue<ReturnOf<F>>::type;

// Runs `fn`, turning a thrown exception into a failed Result.
template <typename T, typename F>
Result<T> invoke_catching(F& fn) noexcept {
  try {
    if constexpr (TaskValue<ReturnOf<F>>::is_result) {
      return fn();
    } else if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return Result<T>(std::in_place, fn());
    }
  } catch (const std::exception& e) {
    return std::unexpected(task_exception(e.what()));
  } catch (...) {
    return std::unexpected(task_exception(nullptr));
  }
}

// The closure as queued: runs once; destroyed unrun (shutdown, refusal) it
// completes the task as cancelled. The closure is destroyed before the task
// becomes ready, so what it captured is released by then.
template <typename T, typename F>
class TaskJob {
 public:
  TaskJob(std::shared_ptr<TaskState<T>> state, F fn) : state_(std::move(state)), fn_(std::move(fn)) {}
  TaskJob(TaskJob&&) noexcept = default;
  TaskJob& operator=(TaskJob&&) = delete;
  ~TaskJob() {
    fn_.reset();
    if (state_) state_->complete(std::unexpected(error::AppError::cancelled()));
  }
  void operator()() {
    auto state = std::move(state_);
    auto outcome = invoke_catching<T>(*fn_);
    fn_.reset();
    state->complete(std::move(outcome));
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
  std::optional<F> fn_;
};

}  // namespace tvl::runtime::detail
