#pragma once
// tvl::runtime — the async runtime: cancellation tokens, the multi-threaded
// scheduler, the blocking pool, dedicated threads, timers, channels,
// semaphores and notifications.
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
// `BlockingRegion` while it does.
//
// Failures. A closure that throws never terminates the process: the
// exception becomes a failed Task (AppError of kind Other, "task failed:
// <what>"). A closure returning Result<U> yields Task<U> and its error passes
// through unchanged. A failed Task that is dropped without anyone taking its
// outcome (fire-and-forget) is handed to the failure reporter (stderr until
// the logging layer installs its own with set_failure_reporter); Cancelled
// outcomes are not reported.
//
// Shutdown policy (`Runtime::shutdown`, also run by the destructor): stop
// accepting work; cancel shutdown_token(); drop queued closures that have not
// started (their Tasks complete with AppError::cancelled(), disarmed timers
// never run); let running closures finish; join every thread. Work submitted
// during or after shutdown is refused the same way. Running closures that
// wait for long should watch shutdown_token(), or shutdown waits for them.
// shutdown must not be called from one of the runtime's own threads.
//
// CancellationToken: a shared flag with listeners. Cancelling a token cancels
// every child made from it (not the parent). Callbacks registered with
// on_cancel run exactly once, on the cancelling thread (or at once, on the
// registering thread, when the token is already cancelled); they must be
// short and must not call back into the same registration. Thread-safe.
//
// Thread safety. Runtime, Task, tokens, channels, Semaphore and Notify are
// safe to use from any thread. A single Task, Receiver or OneshotReceiver
// object is owned by one thread at a time (its const waits may be shared);
// Senders are copied, one copy per producer.
//
// Locks. Each primitive has one private mutex, held only for short state
// changes and never while user code runs; closures, values and callbacks are
// destroyed after it is released. Order, outer to inner: a primitive's mutex,
// then a cancellation token's mutex (read of the flag), then the runtime's
// pool locks, then its thread-list lock. Cancellation callbacks installed by
// waits take the primitive's mutex only after the token's mutex is released.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error/error.h"

namespace tvl::runtime {

namespace detail {
struct CancelState;
}

class CancellationToken;

// Keeps a callback registered while alive; destroying it unregisters (and
// waits for a callback that is running right now on another thread).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled when this one is (or on its own).
  CancellationToken child() const;
  // Blocks until cancelled or the timeout passes; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Runs `fn` once when the token is cancelled (at once if it already is).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  bool operator==(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// ---- Deadlines ---------------------------------------------------------------

// A point on the monotonic clock, or never. Durations convert implicitly
// ("within 5 s from now"), so every wait accepts `5s` as well as a Deadline
// computed once and shared by several steps.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never.
  constexpr Deadline() noexcept = default;
  // `timeout` from now; zero or negative is already expired, and a timeout
  // too large for the clock is never.
  template <typename Rep, typename Period>
  Deadline(std::chrono::duration<Rep, Period> timeout) {  // NOLINT: implicit on purpose
    const auto now = Clock::now();
    if (timeout <= timeout.zero()) {
      at_ = now;
      return;
    }
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
    if (timeout >= room) return;
    at_ = now + std::chrono::ceil<Clock::duration>(timeout);
  }

  static Deadline never() { return {}; }
  static Deadline at(Clock::time_point when) {
    Deadline d;
    d.at_ = when;
    return d;
  }
  template <typename Rep, typename Period>
  static Deadline after(std::chrono::duration<Rep, Period> timeout) {
    return Deadline(timeout);
  }

  bool is_never() const { return at_ == Clock::time_point::max(); }
  bool expired() const { return !is_never() && Clock::now() >= at_; }
  // Time left: zero once expired, Clock::duration::max() for never.
  Clock::duration remaining() const;
  Clock::time_point time_point() const { return at_; }
  // The earlier of the two.
  Deadline sooner(const Deadline& other) const { return other.at_ < at_ ? other : *this; }

  bool operator==(const Deadline&) const = default;

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

// Why a wait or a channel operation did not succeed.
enum class WaitError : std::uint8_t {
  TimedOut,   // the deadline passed
  Cancelled,  // the token was cancelled
  Closed,     // the other side of the channel is gone (or closed it)
  Full,       // try_send on a full channel
  Empty,      // try_recv on an empty channel
};

std::string_view describe(WaitError e);
// Cancelled becomes AppError::cancelled(); the rest Other with the English
// description.
error::AppError to_app_error(WaitError e);

// Blocks until `deadline` or until `token` is cancelled. True when the whole
// time passed, false when cancelled early (or already cancelled).
bool sleep_until(const Deadline& deadline, const CancellationToken& token);
template <typename Rep, typename Period>
bool sleep_for(std::chrono::duration<Rep, Period> duration, const CancellationToken& token) {
  return sleep_until(Deadline(duration), token);
}

// Marks the current thread as blocked while alive (see the top comment).
// Nests; does nothing on threads that are not workers of a Runtime.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  void* pool_ = nullptr;
};

// Replaces the handler for failures nobody observed (see the top comment) and
// returns the previous one. An empty function restores the stderr default.
// The handler may run on any thread, with no runtime lock held.
using FailureReporter = std::function<void(const error::AppError&)>;
FailureReporter set_failure_reporter(FailureReporter reporter);

namespace detail {

void report_failure(const error::AppError& e);
error::AppError task_exception(const char* what);

enum class Woken { Ready, TimedOut, Cancelled };

// Waits on `cv` (with `lock` held) until ready(), the deadline or the token.
template <typename Ready>
Woken wait_loop(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Deadline& deadline,
                const CancellationToken* token, Ready&& ready) {
  for (;;) {
    if (ready()) return Woken::Ready;
    if (token && token->is_cancelled()) return Woken::Cancelled;
    if (deadline.is_never()) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline.time_point()) == std::cv_status::timeout) {
      return ready() ? Woken::Ready : Woken::TimedOut;
    }
  }
}

// Wakes `cv` (under `mu`) when the token is cancelled. Construct it before
// locking `mu` and destroy it after unlocking: the callback takes `mu`, and
// dropping the registration waits for a running callback.
class CancelWake {
 public:
  CancelWake(const CancellationToken* token, std::mutex& mu, std::condition_variable& cv);

 private:
  CancelRegistration registration_;
};

// The common shape of every wait: check under the lock; if not ready, set up
// the cancellation wake-up and the blocking mark without the lock, then wait.
// `consume(Woken)` runs with the lock held and builds the result; the lock is
// released before the wake-up registration is dropped.
template <typename Ready, typename Consume>
auto wait_and(std::mutex& mu, std::condition_variable& cv, const Deadline& deadline,
              const CancellationToken* token, Ready ready, Consume consume) {
  {
    std::unique_lock lock(mu);
    if (ready()) return consume(Woken::Ready);
    if (token && token->is_cancelled()) return consume(Woken::Cancelled);
    if (deadline.expired()) return consume(Woken::TimedOut);
  }
  CancelWake wake(token, mu, cv);
  BlockingRegion region;
  std::unique_lock lock(mu);
  return consume(wait_loop(lock, cv, deadline, token, ready));
}

}  // namespace detail

// ---- Tasks -------------------------------------------------------------------

namespace detail {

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

}  // namespace detail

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
    if (!state_) return std::unexpected(error::AppError::other("task has no outcome to take"));
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->taken = true;
    return std::move(*state->outcome);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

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

  // The process-wide runtime, created on first use with default options and
  // never destroyed; the shell calls shutdown() on it before exiting. Tests
  // create private runtimes instead.
  static Runtime& global();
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

// ---- Channels ------------------------------------------------------------------

// A failed send hands the value back.
template <typename T>
struct SendError {
  WaitError error;
  T value;
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // the receiver waits here
  std::condition_variable writable;  // senders wait here
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;

  bool drained() const { return buffer.empty() && (senders == 0 || !receiver_open); }
};

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool sent = false;
};

inline WaitError wait_error(Woken w) { return w == Woken::TimedOut ? WaitError::TimedOut : WaitError::Cancelled; }

}  // namespace detail

template <typename T>
class Receiver;

// The producing end of a multi-producer channel. Copy it for each producer;
// the channel closes for the receiver when the last copy is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while the channel is full. Fails with Closed when the receiver is
  // gone or closed the channel, TimedOut or Cancelled.
  std::expected<void, SendError<T>> send(T value) { return send_impl(std::move(value), Deadline::never(), nullptr); }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline) {
    return send_impl(std::move(value), deadline, nullptr);
  }
  std::expected<void, SendError<T>> send(T value, const CancellationToken& token) {
    return send_impl(std::move(value), Deadline::never(), &token);
  }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline, const CancellationToken& token) {
    return send_impl(std::move(value), deadline, &token);
  }
  // Never blocks: Full or Closed.
  std::expected<void, SendError<T>> try_send(T value) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_open) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    if (state_->buffer.size() >= state_->capacity)
      return std::unexpected(SendError<T>{WaitError::Full, std::move(value)});
    state_->buffer.push_back(std::move(value));
    state_->readable.notify_one();
    return {};
  }

  // True when the receiver is gone or closed the channel.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_open;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<void, SendError<T>> send_impl(T value, const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    auto* s = state_.get();
    return detail::wait_and(
        s->mu, s->writable, deadline, token, [s] { return !s->receiver_open || s->buffer.size() < s->capacity; },
        [&](detail::Woken w) -> std::expected<void, SendError<T>> {
          if (!s->receiver_open) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
          if (w != detail::Woken::Ready) return std::unexpected(SendError<T>{detail::wait_error(w), std::move(value)});
          s->buffer.push_back(std::move(value));
          s->readable.notify_one();
          return {};
        });
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The consuming end. Destroying it closes the channel and drops what is
// buffered.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, waiting for one. Closed once the buffer is empty and
  // every sender is gone (or close() was called); TimedOut; Cancelled.
  std::expected<T, WaitError> recv() { return recv_impl(Deadline::never(), nullptr); }
  std::expected<T, WaitError> recv(const Deadline& deadline) { return recv_impl(deadline, nullptr); }
  std::expected<T, WaitError> recv(const CancellationToken& token) { return recv_impl(Deadline::never(), &token); }
  std::expected<T, WaitError> recv(const Deadline& deadline, const CancellationToken& token) {
    return recv_impl(deadline, &token);
  }
  // Never blocks: Empty or Closed.
  std::expected<T, WaitError> try_recv() {
    if (!state_) return std::unexpected(WaitError::Closed);
    std::lock_guard lock(state_->mu);
    if (state_->buffer.empty()) return std::unexpected(state_->drained() ? WaitError::Closed : WaitError::Empty);
    return pop();
  }

  // Refuses further sends (senders see Closed and waiting ones wake); what
  // is buffered can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
    }
    state_->writable.notify_all();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // With the lock held and the buffer not empty.
  T pop() {
    T v = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    state_->writable.notify_one();
    return v;
  }

  std::expected<T, WaitError> recv_impl(const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(WaitError::Closed);
    auto* s = state_.get();
    return detail::wait_and(s->mu, s->readable, deadline, token,
                            [s] { return !s->buffer.empty() || s->drained(); },
                            [&](detail::Woken w) -> std::expected<T, WaitError> {
                              if (!s->buffer.empty()) return pop();
                              if (w == detail::Woken::Ready) return std::unexpected(WaitError::Closed);
                              return std::unexpected(detail::wait_error(w));
                            });
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
      dropped.swap(state_->buffer);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A multi-producer, single-consumer channel holding at most `capacity`
// values (0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The same channel without a bound: send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(static_cast<std::size_t>(-1));
}

template <typename T>
class OneshotReceiver;

// Sends one value. Destroying it unsent closes the channel.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Closed (value handed back) when the receiver is gone or a value was
  // already sent.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->sent)
        return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->cv.notify_all();
    return {};
  }

  // True when the receiver is gone: nobody wants the value any more.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, waiting for it. Closed when the sender went away without
  // sending, or the value was already received; TimedOut; Cancelled.
  std::expected<T, WaitError> recv() { return recv_impl(Deadline::never(), nullptr); }
  std::expected<T, WaitError> recv(const Deadline& deadline) { return recv_impl(deadline, nullptr); }
  std::expected<T, WaitError> recv(const CancellationToken& token) { return recv_impl(Deadline::never(), &token); }
  std::expected<T, WaitError> recv(const Deadline& deadline, const CancellationToken& token) {
    return recv_impl(deadline, &token);
  }
  // Never blocks: Empty or Closed.
  std::expected<T, WaitError> try_recv() {
    if (!state_) return std::unexpected(WaitError::Closed);
    std::lock_guard lock(state_->mu);
    return take(detail::Woken::Ready, true);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool settled() const { return state_->sent || !state_->sender_alive; }

  // With the lock held.
  std::expected<T, WaitError> take(detail::Woken w, bool polling) {
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (settled()) return std::unexpected(WaitError::Closed);
    if (polling) return std::unexpected(WaitError::Empty);
    return std::unexpected(detail::wait_error(w));
  }

  std::expected<T, WaitError> recv_impl(const Deadline& deadline, const CancellationToken* token) {
    if (!state_) return std::unexpected(WaitError::Closed);
    auto* s = state_.get();
    return detail::wait_and(s->mu, s->cv, deadline, token, [this] { return settled(); },
                            [this](detail::Woken w) { return take(w, false); });
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- Semaphore and Notify ----------------------------------------------------

namespace detail {
struct SemaphoreState;
}

// One permit of a Semaphore; returns it when destroyed. Move-only. The
// permit keeps the semaphore's state alive, so it may outlive the Semaphore.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();

  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // Returns the permit now.
  void release();
  // Gives the permit up for good: the semaphore has one fewer.
  void forget() { state_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A counting semaphore. Not fair: a newcomer may take a permit before a
// thread that has waited longer, but a released permit always wakes a waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  SemaphorePermit acquire();
  std::expected<SemaphorePermit, WaitError> acquire(const Deadline& deadline);
  std::expected<SemaphorePermit, WaitError> acquire(const CancellationToken& token);
  std::expected<SemaphorePermit, WaitError> acquire(const Deadline& deadline, const CancellationToken& token);
  std::optional<SemaphorePermit> try_acquire();

  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  std::expected<SemaphorePermit, WaitError> acquire_impl(const Deadline& deadline, const CancellationToken* token);
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Wakes waiting threads. notify_one wakes exactly one current waiter, or,
// with nobody waiting, stores a single permit that the next wait consumes at
// once (repeated notifies still store one). notify_all wakes every current
// waiter and stores nothing.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  void wait();
  std::expected<void, WaitError> wait(const Deadline& deadline);
  std::expected<void, WaitError> wait(const CancellationToken& token);
  std::expected<void, WaitError> wait(const Deadline& deadline, const CancellationToken& token);

  // Threads waiting right now that no notification has claimed yet; for
  // diagnostics and tests.
  std::size_t waiting() const;

 private:
  std::expected<void, WaitError> wait_impl(const Deadline& deadline, const CancellationToken* token);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;  // bumped by notify_all
  std::size_t waiters_ = 0;       // waiting in the current generation
  std::size_t wakeups_ = 0;       // notify_one wake-ups not yet taken
};

}  // namespace tvl::runtime
