#pragma once
// Internal to tvl::runtime: the wait loop shared by tasks, channels, the
// semaphore, Notify and sleeping. Not for use outside the module's headers.

#include <condition_variable>
#include <mutex>

#include "platform/runtime/cancellation.h"

namespace tvl::runtime::detail {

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

inline WaitError wait_error(Woken w) { return w == Woken::TimedOut ? WaitError::TimedOut : WaitError::Cancelled; }

}  // namespace tvl::runtime::detail
