// Deadlines, sleeping, the semaphore and Notify.

#include <condition_variable>
#include <mutex>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/wait_impl.h"
#include "platform/runtime/sync.h"

namespace tvl::runtime {

Deadline::Clock::duration Deadline::remaining() const {
  if (is_never()) return Clock::duration::max();
  const auto now = Clock::now();
  return now >= at_ ? Clock::duration::zero() : at_ - now;
}

std::string_view describe(WaitError e) {
  switch (e) {
    case WaitError::TimedOut: return "timed out";
    case WaitError::Cancelled: return "cancelled";
    case WaitError::Closed: return "channel closed";
    case WaitError::Full: return "channel full";
    case WaitError::Empty: return "channel empty";
  }
  return "unknown wait error";
}

error::AppError to_app_error(WaitError e) {
  if (e == WaitError::Cancelled) return error::AppError::cancelled();
  // fault: the callers wait without a deadline on a channel they never close or fill
  return error::AppError::other(std::string(describe(e)));
}

bool sleep_until(const Deadline& deadline, const CancellationToken& token) {
  std::mutex mu;
  std::condition_variable cv;
  return detail::wait_and(mu, cv, deadline, &token, [] { return false; },
                          [](detail::Woken w) { return w == detail::Woken::TimedOut; });
}

namespace detail {

CancelWake::CancelWake(const CancellationToken* token, std::mutex& mu, std::condition_variable& cv) {
  if (!token) return;
  // Taking the waiter's mutex orders this wake-up after the waiter's check of
  // the flag, so it cannot slip in between the check and the wait.
  registration_ = token->on_cancel([&mu, &cv] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
}

struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : permits(n) {}
  std::mutex mu;
  std::condition_variable cv;
  std::size_t permits;
};

}  // namespace detail

// ---- Semaphore -------------------------------------------------------------------

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    ++s->permits;
  }
  // A woken waiter that finds the permit already taken by a newcomer waits
  // again; one that times out at the same moment still takes it (ready is
  // checked before the deadline), so no permit is left with a waiter asleep.
  s->cv.notify_one();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

SemaphorePermit Semaphore::acquire() { return std::move(*acquire_impl(Deadline::never(), nullptr)); }

std::expected<SemaphorePermit, WaitError> Semaphore::acquire(const Deadline& deadline) {
  return acquire_impl(deadline, nullptr);
}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire(const CancellationToken& token) {
  return acquire_impl(Deadline::never(), &token);
}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire(const Deadline& deadline,
                                                             const CancellationToken& token) {
  return acquire_impl(deadline, &token);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->permits == 0) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(state_);
}

std::expected<SemaphorePermit, WaitError> Semaphore::acquire_impl(const Deadline& deadline,
                                                                  const CancellationToken* token) {
  auto* s = state_.get();
  return detail::wait_and(s->mu, s->cv, deadline, token, [s] { return s->permits > 0; },
                          [&](detail::Woken w) -> std::expected<SemaphorePermit, WaitError> {
                            if (s->permits == 0) return std::unexpected(detail::wait_error(w));
                            --s->permits;
                            return SemaphorePermit(state_);
                          });
}

void Semaphore::add_permits(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(state_->mu);
    state_->permits += n;
  }
  if (n == 1)
    state_->cv.notify_one();
  else
    state_->cv.notify_all();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

// ---- Notify --------------------------------------------------------------------

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (waiters_ > wakeups_) {
    ++wakeups_;
    cv_.notify_one();
  } else {
    permit_ = true;
  }
}

void Notify::notify_all() {
  std::lock_guard lock(mu_);
  if (waiters_ == 0) return;
  // Current waiters see the new generation and return; later waiters belong
  // to it and wait for the next notification.
  ++generation_;
  waiters_ = 0;
  wakeups_ = 0;
  cv_.notify_all();
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_ - wakeups_;
}

void Notify::wait() { (void)wait_impl(Deadline::never(), nullptr); }

std::expected<void, WaitError> Notify::wait(const Deadline& deadline) { return wait_impl(deadline, nullptr); }

std::expected<void, WaitError> Notify::wait(const CancellationToken& token) {
  return wait_impl(Deadline::never(), &token);
}

std::expected<void, WaitError> Notify::wait(const Deadline& deadline, const CancellationToken& token) {
  return wait_impl(deadline, &token);
}

std::expected<void, WaitError> Notify::wait_impl(const Deadline& deadline, const CancellationToken* token) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      return {};
    }
    if (token && token->is_cancelled()) return std::unexpected(WaitError::Cancelled);
    if (deadline.expired()) return std::unexpected(WaitError::TimedOut);
    // Counted from here on, so a notify_one that comes while the wake-up is
    // being set up below is meant for this waiter and not stored.
    generation = generation_;
    ++waiters_;
  }
  detail::CancelWake wake(token, mu_, cv_);
  BlockingRegion region;
  std::unique_lock lock(mu_);
  const auto woken =
      detail::wait_loop(lock, cv_, deadline, token, [&] { return generation_ != generation || wakeups_ > 0; });
  if (generation_ != generation) return {};
  if (wakeups_ > 0) {
    // Possibly a wake-up meant for an earlier waiter; it then finds none and
    // waits on, so exactly one waiter returns per notify_one.
    --wakeups_;
    --waiters_;
    return {};
  }
  --waiters_;
  return std::unexpected(detail::wait_error(woken));
}

}  // namespace tvl::runtime
