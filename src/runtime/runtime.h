#pragma once
// tvl::runtime — the async runtime: cancellation tokens, the multi-threaded
// scheduler, the blocking pool, timers, channels, semaphores, notifications.
//
// CancellationToken: a shared flag with listeners. Cancelling a token cancels
// every child made from it (not the parent). Callbacks registered with
// on_cancel run exactly once, on the cancelling thread (or at once, on the
// registering thread, when the token is already cancelled); they must be
// short and must not call back into the same registration. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

}  // namespace tvl::runtime
