#pragma once
// A first-come, first-served counting semaphore whose waits end at an
// instant of the Env's steady clock. The waits poll the clock in short
// slices: a test that moves the clock forward ends them without sleeping,
// and production loses nothing measurable.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "mods/http_cache/http_cache.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::http::cache::detail {

inline constexpr std::chrono::milliseconds kPollSlice{10};

enum class Waited { Done, TimedOut, Cancelled };

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}

  Waited acquire(const env::Env& env, env::SteadyClock::time_point deadline, const runtime::CancellationToken& token) {
    runtime::BlockingRegion blocking;
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    while (true) {
      if (queue_.front() == ticket && available_ > 0) {
        --available_;
        queue_.pop_front();
        cv_.notify_all();  // the next in line may find a permit too
        return Waited::Done;
      }
      Waited why = Waited::Done;
      if (token.is_cancelled()) why = Waited::Cancelled;
      else if (env.steady_now() >= deadline) why = Waited::TimedOut;
      if (why != Waited::Done) {
        std::erase(queue_, ticket);
        cv_.notify_all();
        return why;
      }
      cv_.wait_for(lock, kPollSlice);
    }
  }

  void release() {
    std::lock_guard lock(mu_);
    ++available_;
    cv_.notify_all();
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
};

// Sleeps until `until` on the Env's clock, or until `token` fires (false).
inline bool sleep_until(const env::Env& env, env::SteadyClock::time_point until,
                        const runtime::CancellationToken& token) {
  while (true) {
    const auto now = env.steady_now();
    if (now >= until) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    if (token.wait_for(std::min<std::chrono::milliseconds>(left, kPollSlice))) return false;
  }
}

}  // namespace tvl::sources::http::cache::detail
