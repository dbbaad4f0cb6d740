/*
 * Checks the waiting primitives by the answers they give when time runs out, a token is cancelled
 * or another thread acts. The tests begin with deadlines and sleeps, go on to count semaphore
 * permits as they are taken, returned or given up, and end with the notifications that Notify
 * stores or hands to waiters. Where two threads meet, the expected answer holds for either order
 * of events, or the test polls until the waiters are registered. Long limits such as 20s turn a
 * lost wake-up into a failed check instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/sync.h"
#include "runtime_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvl::error::Kind;
using tvl::runtime::CancellationToken;
using tvl::runtime::Deadline;
using tvl::runtime::Notify;
using tvl::runtime::Semaphore;
using tvl::runtime::SemaphorePermit;
using tvl::runtime::WaitError;
using tvl::test::wait_until;

TEST(Deadline, Construction) {
  // Zero, negative and past inputs count as expired from the start. The two max() durations reach
  // further than the clock can count from now, so they must come out as never and not as a point
  // wrapped round into the past.
  const struct {
    const char* name;
    Deadline deadline;
    bool never;
    bool expired;
  } cases[] = {
      {"default", Deadline(), true, false},
      {"never", Deadline::never(), true, false},
      {"zero", Deadline(0s), false, true},
      {"negative", Deadline(-3ms), false, true},
      {"past point", Deadline::at(Deadline::Clock::now() - 1s), false, true},
      {"an hour", Deadline(1h), false, false},
      {"too large for the clock", Deadline(std::chrono::hours::max()), true, false},
      {"milliseconds max", Deadline::after(std::chrono::milliseconds::max()), true, false},
      {"fractional seconds", Deadline(std::chrono::duration<double>(3600.5)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.deadline.is_never(), c.never);
    EXPECT_EQ(c.deadline.expired(), c.expired);
    if (c.never) {
      EXPECT_EQ(c.deadline.remaining(), Deadline::Clock::duration::max());
    }
    if (c.expired) {
      // What is left is clamped at zero: the -3ms row gives 0 here, not a negative duration.
      EXPECT_EQ(c.deadline.remaining(), Deadline::Clock::duration::zero());
    }
  }
  const Deadline soon(1s);
  const Deadline later(1h);
  EXPECT_EQ(later.sooner(soon), soon);
  EXPECT_EQ(soon.sooner(Deadline::never()), soon);
  // Time passes between construction and this call, so the check is an upper bound and not
  // equality.
  EXPECT_LE(soon.remaining(), std::chrono::duration_cast<Deadline::Clock::duration>(1s));
}

TEST(WaitError, BecomesAppError) {
  EXPECT_TRUE(tvl::runtime::to_app_error(WaitError::Cancelled).is(Kind::Cancelled));
  EXPECT_EQ(tvl::runtime::to_app_error(WaitError::TimedOut).display(), "timed out");
  EXPECT_EQ(tvl::runtime::describe(WaitError::Closed), "channel closed");
}

TEST(Sleep, EndsEarlyOnlyWhenCancelled) {
  CancellationToken token;
  EXPECT_TRUE(tvl::runtime::sleep_for(1ms, token));
  EXPECT_TRUE(tvl::runtime::sleep_for(0ms, token));
  std::thread canceller([&] { token.cancel(); });
  // The cancel may land before this sleep starts or while it runs; false is expected in both
  // orders.
  EXPECT_FALSE(tvl::runtime::sleep_for(1h, token));
  canceller.join();
  // The token is still cancelled, and that is what ends a sleep whose deadline never comes.
  EXPECT_FALSE(tvl::runtime::sleep_until(Deadline::never(), token));
}

TEST(Semaphore, PermitsComeAndGo) {
  // The free count runs 2, then 0 with a and b held, 1 once a is released, still 1 after b is
  // forgotten, and 4 after three are added.
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.acquire();
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(b.valid());
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_EQ(sem.available_permits(), 0u);
  EXPECT_EQ(sem.acquire(1ms).error(), WaitError::TimedOut);
  CancellationToken cancelled;
  cancelled.cancel();
  // No permit is free and no time limit is given, so only the token can end this call.
  EXPECT_EQ(sem.acquire(cancelled).error(), WaitError::Cancelled);

  a->release();
  EXPECT_FALSE(a->valid());
  a->release();  // twice is harmless
  EXPECT_EQ(sem.available_permits(), 1u);

  b.forget();
  { SemaphorePermit moved = std::move(*sem.try_acquire()); }
  EXPECT_EQ(sem.available_permits(), 1u) << "a forgotten permit never comes back";
  sem.add_permits(3);
  EXPECT_EQ(sem.available_permits(), 4u);
}

TEST(Semaphore, PermitMayOutliveTheSemaphore) {
  std::optional<SemaphorePermit> permit;
  {
    Semaphore sem(1);
    permit = sem.acquire();
  }
  // The permit is given back here, after the semaphore's destructor has run, so the release must
  // work on state that does not die with the semaphore.
  permit.reset();
}

TEST(Semaphore, CancelledWaiterWakesFromAnotherThread) {
  Semaphore sem(0);
  CancellationToken token;
  std::thread canceller([&] { token.cancel(); });
  // With zero permits the acquire cannot succeed; it ends by the token or, if that wake-up is
  // lost, as TimedOut after 20s.
  EXPECT_EQ(sem.acquire(20s, token).error(), WaitError::Cancelled);
  canceller.join();
}

TEST(Semaphore, NoLostWakeupsUnderContention) {
  // Threads with short timeouts keep giving up while permits are handed
  // around; a wake-up lost to one of them would leave a patient thread
  // asleep until its (long) deadline.
  constexpr int kPatient = 6;
  constexpr int kImpatient = 4;
  constexpr int kRounds = 400;
  Semaphore sem(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPatient; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = sem.acquire(20s);
        if (!permit) {
          ++failures;
          return;
        }
        const int now = ++inside;
        int seen = most.load();
        // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop also
        // ends when another thread has already stored a value at least as large.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count drops while the permit is still held, since the permit is destroyed at the end
        // of the loop body. The other order would let inside exceed 2 without a real fault.
        --inside;
      }
    });
  for (int t = 0; t < kImpatient; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        (void)sem.acquire(std::chrono::microseconds(50));
      }
    });
  // The patient threads come first in the vector, at 0 to 5, and are joined while the impatient
  // ones at 6 to 9 still compete. Setting stop earlier would take away the contention being
  // tested.
  for (int t = 0; t < kPatient; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = kPatient; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
  Notify n;
  n.notify_one();
  // A second notification with nobody waiting merges into the stored one; the two waits below show
  // that one was kept, not two.
  n.notify_one();
  EXPECT_TRUE(n.wait(0ms).has_value()) << "the stored permit is taken at once";
  EXPECT_EQ(n.wait(0ms), std::unexpected(WaitError::TimedOut)) << "only one is stored";
  n.notify_all();
  EXPECT_EQ(n.wait(1ms), std::unexpected(WaitError::TimedOut)) << "notify_all stores nothing";
}

TEST(Notify, NotifyOneWakesOneAndNotifyAllTheRest) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (n.wait(20s)) ++woken;
    });
  // The three threads must be registered first. A notify_one sent before that would be stored, and
  // a notify_all would miss a thread that came late.
  ASSERT_TRUE(wait_until([&] { return n.waiting() == 3; }));
  n.notify_one();
  ASSERT_TRUE(wait_until([&] { return woken.load() == 1; }));
  EXPECT_EQ(n.waiting(), 2u);
  n.notify_all();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(n.wait(0ms), std::unexpected(WaitError::TimedOut)) << "nothing left over";
}

TEST(Notify, WaitEndsOnTokenOrDeadline) {
  Notify n;
  CancellationToken token;
  std::thread canceller([&] { token.cancel(); });
  EXPECT_EQ(n.wait(20s, token), std::unexpected(WaitError::Cancelled));
  canceller.join();
  EXPECT_EQ(n.wait(1ms), std::unexpected(WaitError::TimedOut));
  EXPECT_EQ(n.waiting(), 0u) << "waiters that gave up are not counted";
  n.notify_one();
  // The token was cancelled earlier in this test, so both answers are possible here and the order
  // of the checks inside wait decides.
  EXPECT_TRUE(n.wait(token).has_value()) << "a stored permit wins over a cancelled token";
}

TEST(Notify, PingPongLosesNothing) {
  // Each side notifies and then waits; the permit makes the order of the two
  // irrelevant, so the exchange never stalls.
  Notify ping;
  Notify pong;
  // At most one notification is outstanding in each direction while nothing stalls, so a store of
  // one permit is enough for all 2000 rounds.
  constexpr int kRounds = 2000;
  std::atomic<int> stalls{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!ping.wait(20s)) ++stalls;
      pong.notify_one();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.notify_one();
    if (!pong.wait(20s)) ++stalls;
  }
  other.join();
  EXPECT_EQ(stalls.load(), 0);
}

}  // namespace
