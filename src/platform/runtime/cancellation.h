#pragma once
// tvl::runtime cancellation and waiting: CancellationToken and its
// registrations, Deadline, WaitError, sleeping, and BlockingRegion.
//
// CancellationToken: a shared flag with listeners. Cancelling a token cancels
// every child made from it (not the parent). Callbacks registered with
// on_cancel run exactly once, on the cancelling thread (or at once, on the
// registering thread, when the token is already cancelled); they must be
// short and must not call back into the same registration. Thread-safe.
//
// Every wait in this module (Task::wait/get, channel send/recv, semaphore
// acquire, Notify::wait, sleep_for) marks the thread as blocked, so that the
// Runtime keeps its workers runnable (see runtime.h). Code that blocks by
// other means (a raw std::condition_variable, a socket) on a worker should
// hold a `BlockingRegion` while it does.
//
// Locks. A token has one private mutex, held only for short state changes and
// never while a callback runs; it comes after a primitive's mutex and before
// the runtime's pool locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace tvl::error {
class AppError;
}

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

}  // namespace tvl::runtime
