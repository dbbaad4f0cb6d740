#pragma once
// tvl::runtime synchronisation: Semaphore (with its SemaphorePermit) and
// Notify.
//
// Thread safety. Both are safe to use from any thread; waits mark the thread
// as blocked (see cancellation.h).
//
// Locks. Each has one private mutex, held only for short state changes.
// Order, outer to inner: that mutex, then a cancellation token's mutex (read
// of the flag). Cancellation callbacks installed by waits take the
// primitive's mutex only after the token's mutex is released.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/cancellation.h"

namespace tvl::runtime {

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
