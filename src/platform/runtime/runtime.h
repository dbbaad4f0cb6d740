#pragma once
// tvl::runtime — the async runtime: the multi-threaded scheduler, the
// blocking pool, dedicated threads and timers. Cancellation, tasks, channels
// and the semaphore and Notify have headers of their own beside this one.
//
// Model. There are no coroutines: work is closures running on threads and
// waits block the calling thread, so code reads as straight lines. A
// `Runtime` owns
//   - N worker threads for short tasks (`spawn`), N = hardware concurrency,
//     at least 2;
//   - a blocking pool for file, database and archive work, one closure per
//     call (`spawn_blocking`); it grows on demand up to a cap (512 by
//     default) and idle threads exit after a keep-alive (10 s by default);
//   - named dedicated threads for long loops (`spawn_thread`);
//   - one timer thread that hands due callbacks (`run_after`) to the workers.
// Every wait in this module (Task::wait/get, channel send/recv, semaphore
// acquire, Notify::wait, sleep_for) marks the thread as blocked. When a worker
// blocks, the runtime starts a compensating worker so that N workers stay
// runnable; surplus workers exit once idle. Long waits on workers are
// therefore safe, though long CPU or I/O work still belongs on the blocking
// pool or a dedicated thread. Code that blocks by other means (a raw
// std::condition_variable, a socket) on a worker should hold a
// `BlockingRegion` while it does (see cancellation.h).
//
// Failures of closures become failed Tasks (see task.h).
//
// Shutdown policy (`Runtime::shutdown`, also run by the destructor): stop
// accepting work; cancel shutdown_token(); drop queued closures that have not
// started (their Tasks complete with AppError::cancelled(), disarmed timers
// never run); let running closures finish; join every thread. Work submitted
// during or after shutdown is refused the same way. Running closures that
// wait for long should watch shutdown_token(), or shutdown waits for them.
// shutdown must not be called from one of the runtime's own threads.
//
// Thread safety. Runtime is safe to use from any thread.
//
// Locks. Each primitive has one private mutex, held only for short state
// changes and never while user code runs; closures, values and callbacks are
// destroyed after it is released. Order, outer to inner: a primitive's mutex,
// then a cancellation token's mutex (read of the flag), then the runtime's
// pool locks, then its thread-list lock. Cancellation callbacks installed by
// waits take the primitive's mutex only after the token's mutex is released.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/task_impl.h"
#include "platform/runtime/task.h"

namespace tvl::runtime {

// ---- Timers ------------------------------------------------------------------

namespace detail {
struct TimerEntry;
}

// The handle of a delayed callback. Dropping it leaves the timer armed.
class TimerHandle {
 public:
  TimerHandle() = default;
  // True when the callback has not started and now never will (also when it
  // was cancelled before); false when it ran, is running, or for an empty
  // handle.
  bool cancel();
  // True while the callback is armed or queued and has not started.
  bool is_pending() const;

 private:
  friend class Runtime;
  explicit TimerHandle(std::shared_ptr<detail::TimerEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

// ---- The runtime ---------------------------------------------------------------

struct RuntimeOptions {
  // Worker threads for short tasks; 0 means hardware concurrency. At least 2.
  std::size_t workers = 0;
  // The blocking pool's thread cap; closures beyond it queue.
  std::size_t max_blocking_threads = 512;
  // How long an idle blocking thread (or surplus worker) lingers before exiting.
  std::chrono::milliseconds keep_alive{10'000};
  // Cap on compensating workers started while workers are blocked.
  std::size_t max_extra_workers = 256;
};

// A snapshot for diagnostics and tests.
struct RuntimeStats {
  std::size_t workers = 0;          // worker threads alive, compensating ones included
  std::size_t blocked_workers = 0;  // of which inside a BlockingRegion
  std::size_t queued = 0;           // short tasks waiting for a worker
  std::size_t blocking_threads = 0;
  std::size_t blocking_idle = 0;
  std::size_t blocking_queued = 0;
  std::size_t dedicated_threads = 0;  // spawn_thread closures still running
  std::size_t timers = 0;             // armed timers not yet due
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Runs shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime owning the calling thread (worker, blocking, timer or
  // dedicated thread), or null.
  static Runtime* current();

  // Runs a short closure on a worker. Dropping the Task makes it
  // fire-and-forget.
  template <typename F>
  Task<detail::TaskValueOf<F>> spawn(F&& fn) {
    auto [task, job] = make_job(std::forward<F>(fn));
    post(std::move(job));
    return std::move(task);
  }

  // Runs one blocking closure (file, database, archive work) on the blocking
  // pool; a new thread starts when none is idle, up to the cap.
  template <typename F>
  Task<detail::TaskValueOf<F>> spawn_blocking(F&& fn) {
    auto [task, job] = make_job(std::forward<F>(fn));
    post_blocking(std::move(job));
    return std::move(task);
  }

  // Runs a closure on a new thread of its own, named `name` (cut to the 15
  // bytes the kernel keeps), e.g. "diagnostic-page". Joined at shutdown.
  template <typename F>
  Task<detail::TaskValueOf<F>> spawn_thread(std::string name, F&& fn) {
    auto [task, job] = make_job(std::forward<F>(fn));
    post_thread(std::move(name), std::move(job));
    return std::move(task);
  }

  // Runs `fn` on a worker once `when` has come (a duration counts from now).
  // An exception from `fn` goes to the failure reporter.
  template <typename F>
  TimerHandle run_after(const Deadline& when, F&& fn) {
    return schedule(when, [f = std::decay_t<F>(std::forward<F>(fn))]() mutable {
      try {
        f();
      } catch (const std::exception& e) {
        detail::report_failure(detail::task_exception(e.what()));
      } catch (...) {
        detail::report_failure(detail::task_exception(nullptr));
      }
    });
  }

  // See the shutdown policy at the top. Idempotent; a second caller waits
  // for the first to finish.
  void shutdown();
  bool is_shut_down() const;
  // Cancelled when shutdown begins.
  const CancellationToken& shutdown_token() const;

  std::size_t worker_count() const;
  RuntimeStats stats() const;

  // Private to runtime.cpp; named here so that its helpers can reach it.
  struct Impl;

 private:
  using Job = std::move_only_function<void()>;

  template <typename F>
  static auto make_job(F&& fn) {
    using T = detail::TaskValueOf<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    Task<T> task(state);
    Job job(detail::TaskJob<T, std::decay_t<F>>(std::move(state), std::forward<F>(fn)));
    return std::pair<Task<T>, Job>(std::move(task), std::move(job));
  }

  // Each takes ownership of the job; a refused job is destroyed unrun.
  void post(Job job);
  void post_blocking(Job job);
  void post_thread(std::string name, Job job);
  TimerHandle schedule(const Deadline& when, Job job);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::runtime
