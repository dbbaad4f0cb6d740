/*
 * Drives a real Runtime through its ways of running closures: workers, the blocking pool,
 * dedicated threads and timers. Each spawn returns a Task whose get() yields the closure's value
 * or an error, and the tests compare that outcome or watch the counters in stats(). Gates and the
 * shutdown token hold closures at a known point, so queue lengths and thread counts can be checked
 * while work is stuck. Counters that change on other threads are mostly polled with wait_until.
 * Closures often capture locals by reference, so a test must collect its tasks or shut the runtime
 * down before those locals go away.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "runtime_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tvl::AppError;
using tvl::Result;
using tvl::error::Kind;
using tvl::runtime::CancellationToken;
using tvl::runtime::Runtime;
using tvl::runtime::RuntimeOptions;
using tvl::runtime::Task;
using tvl::runtime::WaitError;
using tvl::runtime::testing::CapturedFailures;
using tvl::runtime::testing::Gate;
using tvl::test::wait_until;

RuntimeOptions small(std::size_t workers = 2) {
  RuntimeOptions o;
  o.workers = workers;
  // Short, so that tests waiting for idle threads to exit finish quickly.
  o.keep_alive = 20ms;
  return o;
}

std::string thread_name() {
  // Linux limits a thread name to 15 characters plus the terminator, so this is ample; zeroing it
  // gives an empty string if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Task, OutcomesOfEveryKindOfClosure) {
  Runtime rt(small());
  {
    SCOPED_TRACE("value");
    EXPECT_EQ(rt.spawn([] { return 41 + 1; }).get(), 42);
  }
  {
    SCOPED_TRACE("void");
    bool ran = false;
    // The write to `ran` is visible below because get() returns only after the closure has
    // finished.
    auto task = rt.spawn([&] { ran = true; });
    static_assert(std::is_same_v<decltype(task), Task<void>>);
    EXPECT_TRUE(task.get().has_value());
    EXPECT_TRUE(ran);
  }
  {
    SCOPED_TRACE("move-only value and capture");
    auto input = std::make_unique<int>(7);
    // The capture is a member of the closure, not a local, so it needs an explicit move to be
    // returned, and `mutable` to allow that move.
    auto task = rt.spawn([p = std::move(input)]() mutable { return std::move(p); });
    auto out = task.get();
    ASSERT_TRUE(out.has_value());
    // The first dereference opens the Result, the second the unique_ptr.
    EXPECT_EQ(**out, 7);
  }
  {
    SCOPED_TRACE("Result value is unwrapped");
    auto task = rt.spawn([]() -> Result<std::string> { return "ok"; });
    static_assert(std::is_same_v<decltype(task), Task<std::string>>);
    EXPECT_EQ(task.get(), "ok");
  }
  {
    SCOPED_TRACE("Result error passes through");
    auto task = rt.spawn([]() -> Result<void> { return std::unexpected(AppError::not_found("mod 7")); });
    auto out = task.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().debug(), "NotFound(mod 7)");
  }
  {
    SCOPED_TRACE("exception becomes an error");
    // The explicit int makes this a Task<int>; a lambda that only throws would deduce void.
    auto out = rt.spawn([]() -> int { throw std::runtime_error("disk on fire"); }).get();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is(Kind::Other));
    EXPECT_EQ(out.error().display(), "task failed: disk on fire");
  }
  {
    SCOPED_TRACE("non-standard exception");
    auto out = rt.spawn_blocking([] { throw 5; }).get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "task failed: unknown exception");
  }
}

TEST(Task, WaitingTakingAndEmptyTasks) {
  Runtime rt(small());
  Gate gate;
  auto task = rt.spawn([&] { return gate.pass(); });
  // The gate is shut, so the task cannot be ready whether or not a worker has picked it up.
  EXPECT_FALSE(task.is_ready());
  EXPECT_FALSE(task.wait_for(5ms));

  CancellationToken token;
  token.cancel();
  // The token is already cancelled, so this returns Cancelled without using up the 10 s.
  EXPECT_EQ(task.wait(10s, token), std::unexpected(WaitError::Cancelled));
  auto early = task.get(token);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().is(Kind::Cancelled));
  EXPECT_TRUE(task.valid()) << "a cancelled wait leaves the task in place";

  gate.open();
  EXPECT_TRUE(task.wait_for(20s));
  EXPECT_TRUE(task.is_ready());
  // The closure returns what pass() returned, so true also shows that the gate opened before its
  // own deadline.
  EXPECT_EQ(task.get(), true);
  EXPECT_FALSE(task.valid());
  EXPECT_FALSE(task.get().has_value()) << "the outcome is taken once";

  // An empty task has nothing to wait for, so waits return at once and count as done, yet it is
  // not ready because there is no outcome to take.
  Task<int> empty;
  empty.wait();
  EXPECT_TRUE(empty.wait_for(0ms));
  EXPECT_FALSE(empty.is_ready());

  auto ready = Task<int>::from_result(3);
  EXPECT_TRUE(ready.is_ready());
  EXPECT_EQ(ready.get(), 3);
}

TEST(Task, ManyThreadsMayWaitForOneTask) {
  Runtime rt(small());
  Gate gate;
  // wait() leaves the outcome in place, so several threads can share one task, which get() would
  // not allow. The gate may open before some waiters arrive; those must return too.
  auto task = rt.spawn([&] { return gate.pass(); });
  std::vector<std::thread> waiters;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      task.wait();
      ++done;
    });
  gate.open();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(done.load(), 4);
}

TEST(Task, ClosureIsDestroyedBeforeTheTaskIsReady) {
  Runtime rt(small());
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> weak = witness;
  // The move leaves the closure as the only owner of the witness, so the weak pointer expires
  // exactly when the closure is destroyed.
  auto task = rt.spawn([w = std::move(witness)] { return *w; });
  ASSERT_TRUE(task.get().has_value());
  EXPECT_TRUE(weak.expired());
}

TEST(Runtime, WorkerCountAndCurrent) {
  Runtime one(small(1));
  EXPECT_EQ(one.worker_count(), 2u) << "at least two workers";
  Runtime dflt;
  EXPECT_GE(dflt.worker_count(), 2u);
  // The test's own thread belongs to no runtime, even while two of them exist.
  EXPECT_EQ(Runtime::current(), nullptr);

  const struct {
    const char* name;
    std::function<Task<Runtime*>(Runtime&)> spawn;
  } cases[] = {
      {"worker", [](Runtime& rt) { return rt.spawn([] { return Runtime::current(); }); }},
      {"blocking", [](Runtime& rt) { return rt.spawn_blocking([] { return Runtime::current(); }); }},
      {"dedicated", [](Runtime& rt) { return rt.spawn_thread("t", [] { return Runtime::current(); }); }},
  };
  // All three kinds of thread must report the runtime that owns them, here `one` and not `dflt`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.spawn(one).get(), &one);
  }
}

TEST(BlockingPool, RunsClosuresConcurrentlyBeyondTheWorkerCount) {
  Runtime rt(small(2));
  // Every closure waits until all have started: this only finishes if each
  // got a thread of its own.
  constexpr int kClosures = 48;
  // Guards `started`, which the wait predicate reads while holding the lock.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < kClosures; ++i) {
    tasks.push_back(rt.spawn_blocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      // Yields false if fewer than 48 closures have started within 20 s, so a pool that is too
      // small fails the test instead of hanging it.
      return cv.wait_for(lock, 20s, [&] { return started == kClosures; });
    }));
  }
  // Also keeps the mutex and counter alive for long enough: they are destroyed before rt, so no
  // closure may still be using them.
  for (auto& t : tasks) EXPECT_EQ(t.get(), true);
}

TEST(BlockingPool, QueuesBeyondTheCapAndIdleThreadsExit) {
  auto options = small();
  options.max_blocking_threads = 3;
  Runtime rt(options);
  Gate gate;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 7; ++i) tasks.push_back(rt.spawn_blocking([&] { return gate.pass(); }));
  // Seven closures against a cap of three leave 7 - 3 = 4 queued. The threads start on their own
  // time, so the state is polled.
  ASSERT_TRUE(wait_until([&] {
    auto s = rt.stats();
    return s.blocking_threads == 3 && s.blocking_queued == 4;
  }));
  gate.open();
  for (auto& t : tasks) EXPECT_EQ(t.get(), true);
  // Reaches zero once each idle thread has outlived the 20 ms keep-alive.
  EXPECT_TRUE(wait_until([&] { return rt.stats().blocking_threads == 0; }));
  // And the pool comes back on demand.
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).get(), 1);
}

TEST(Workers, BlockedWorkersAreCompensated) {
  Runtime rt(small(2));
  // Eight tasks that all wait for each other on two workers: without
  // compensation only two would ever run.
  constexpr int kTasks = 8;
  std::atomic<int> arrived{0};
  Gate all_here;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(rt.spawn([&] {
      // The atomic increment gives the value 8 to exactly one task, and that task opens the gate
      // for all.
      if (++arrived == kTasks) all_here.open();
      return all_here.pass();
    }));
  for (auto& t : tasks) EXPECT_EQ(t.get(), true);
  // The extra workers go away again once idle.
  EXPECT_TRUE(wait_until([&] { return rt.stats().workers == 2; }));
}

TEST(Workers, TaskWaitingForATaskQueuedBehindIt) {
  Runtime rt(small(2));
  Gate gate;
  // Occupy both workers with tasks that wait for inner tasks spawned on the
  // same runtime; the inner ones need a worker to run at all.
  std::vector<Task<int>> outer;
  for (int i = 0; i < 2; ++i)
    outer.push_back(rt.spawn([&rt, &gate, i] {
      // The outer task blocks its worker in get() below. With both workers held this way, the
      // inner tasks can run only if the runtime adds workers.
      auto inner = rt.spawn([&gate, i] { return gate.pass() ? i : -1; });
      return *inner.get();
    }));
  gate.open();
  EXPECT_EQ(outer[0].get(), 0);
  EXPECT_EQ(outer[1].get(), 1);
}

TEST(DedicatedThread, IsNamedAndJoinable) {
  Runtime rt(small());
  const struct {
    const char* requested;
    const char* expected;
  } cases[] = {
      {"diagnostic-page", "diagnostic-page"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // "diagnostic-page" is exactly 15 characters and fits; the longer name is cut to its first 15
    // instead of being rejected.
    EXPECT_EQ(rt.spawn_thread(c.requested, [] { return thread_name(); }).get(), c.expected);
  }
  EXPECT_TRUE(wait_until([&] { return rt.stats().dedicated_threads == 0; }));
}

TEST(FailureReporter, DroppedFailuresAreReportedOnce) {
  // Declared before the runtime, so the reporter is still installed while shutdown finishes the
  // dropped tasks.
  CapturedFailures failures;
  {
    Runtime rt(small());
    rt.spawn([] { throw std::runtime_error("fire and forget"); });
    // Dropped as well, but a cancellation is an expected ending and is not reported.
    rt.spawn([]() -> Result<void> { return std::unexpected(AppError::cancelled()); });
    // This failure is taken with get(), so the caller has seen it and it must not be reported
    // again.
    auto taken = rt.spawn([]() -> Result<void> { return std::unexpected(AppError::invalid("seen")); });
    EXPECT_FALSE(taken.get().has_value());
    rt.spawn([] { return 1; });
  }  // shutdown joins, so the dropped tasks have finished
  const auto texts = failures.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Other(task failed: fire and forget)");
}

TEST(Timers, RunCancelAndDrop) {
  CapturedFailures failures;
  Runtime rt(small());
  {
    SCOPED_TRACE("fires");
    auto [tx, rx] = tvl::runtime::oneshot<Runtime*>();
    auto handle = rt.run_after(1ms, [tx = std::move(tx)]() mutable { (void)tx.send(Runtime::current()); });
    EXPECT_EQ(rx.recv(20s), &rt);
    // The value is sent from inside the callback, so the handle may still be pending for a moment
    // after recv returns.
    EXPECT_TRUE(wait_until([&] { return !handle.is_pending(); }));
    EXPECT_FALSE(handle.cancel()) << "too late";
  }
  {
    SCOPED_TRACE("already due");
    auto [tx, rx] = tvl::runtime::oneshot<int>();
    // The returned handle is discarded, so this also shows that dropping a handle does not cancel
    // its timer.
    rt.run_after(-1s, [tx = std::move(tx)]() mutable { (void)tx.send(1); });
    EXPECT_EQ(rx.recv(20s), 1);
  }
  {
    SCOPED_TRACE("cancelled before due");
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> weak = witness;
    auto handle = rt.run_after(1h, [w = std::move(witness)] { ++*w; });
    EXPECT_TRUE(handle.is_pending());
    EXPECT_EQ(rt.stats().timers, 1u);
    EXPECT_TRUE(handle.cancel());
    // The result says whether the callback is certain never to run, not whether this call stopped
    // it. That is why a repeated cancel is true, while cancelling a fired timer is false.
    EXPECT_TRUE(handle.cancel()) << "still never runs";
    EXPECT_FALSE(handle.is_pending());
    EXPECT_TRUE(weak.expired()) << "the callback is dropped at once";
    EXPECT_EQ(rt.stats().timers, 0u);
  }
  {
    SCOPED_TRACE("earlier timer armed after a later one");
    auto [tx, rx] = tvl::runtime::unbounded_channel<int>();
    // The timers must now wait for the newer 1 ms entry; if they slept on for the first one, the
    // recv below would time out.
    auto late = rt.run_after(1h, [] {});
    rt.run_after(1ms, [tx = std::move(tx)]() mutable { (void)tx.send(2); });
    EXPECT_EQ(rx.recv(20s), 2);
    late.cancel();
  }
  {
    SCOPED_TRACE("throwing callback");
    auto [tx, rx] = tvl::runtime::oneshot<int>();
    rt.run_after(0ms, [tx = std::move(tx)]() mutable {
      (void)tx.send(0);
      throw std::runtime_error("timer boom");
    });
    EXPECT_EQ(rx.recv(20s), 0);
    // The callback sends before it throws, so the report can arrive after recv returns. A count of
    // one also shows that the earlier cases reported nothing.
    EXPECT_TRUE(wait_until([&] { return failures.texts().size() == 1; }));
  }
  EXPECT_FALSE(tvl::runtime::TimerHandle().cancel());
}

TEST(Shutdown, DropsQueuedWorkAndLetsRunningWorkFinish) {
  auto options = small(2);
  options.max_extra_workers = 0;  // keep the queue queued
  options.max_blocking_threads = 1;
  auto rt = std::make_unique<Runtime>(options);
  // A reference into the runtime, so it must not be used after rt is reset.
  const auto& stop = rt->shutdown_token();
  std::atomic<int> running{0};

  // Two running worker tasks and one running blocking closure, each waiting
  // for shutdown; everything else queues behind them.
  std::vector<Task<bool>> busy;
  for (int i = 0; i < 2; ++i)
    busy.push_back(rt->spawn([&] {
      ++running;
      return stop.wait_for(20s);
    }));
  busy.push_back(rt->spawn_blocking([&] {
    ++running;
    return stop.wait_for(20s);
  }));
  // Queueing must wait until both workers and the only blocking thread are held; otherwise some of
  // the closures below could run and the counts of 5 would be off.
  ASSERT_TRUE(wait_until([&] { return running.load() == 3; }));

  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> weak = witness;
  std::vector<Task<int>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(rt->spawn([w = witness] { return *w; }));
  for (int i = 0; i < 5; ++i) queued.push_back(rt->spawn_blocking([w = witness] { return *w; }));
  auto timer = rt->run_after(1h, [w = witness] { ++*w; });
  // Leaves only the eleven closures as owners: five worker tasks, five blocking tasks and one
  // timer.
  witness.reset();
  ASSERT_EQ(rt->stats().queued, 5u);
  ASSERT_EQ(rt->stats().blocking_queued, 5u);

  // Two callers at once: both return after the runtime has stopped.
  std::thread other([&] { rt->shutdown(); });
  rt->shutdown();
  other.join();
  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_TRUE(stop.is_cancelled());

  // True means the closure saw the shutdown token cancelled before its 20 s ran out, so shutdown
  // waited for it and kept its value.
  for (auto& t : busy) EXPECT_EQ(t.get(), true) << "running work finished";
  // Queued tasks still get an outcome, so a caller blocked in get() is released with Cancelled
  // instead of waiting forever.
  for (auto& t : queued) {
    auto out = t.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is(Kind::Cancelled));
  }
  EXPECT_FALSE(timer.is_pending());
  EXPECT_TRUE(weak.expired()) << "dropped closures released their captures";

  // Refused from now on, the same way.
  const struct {
    const char* name;
    std::function<Task<int>()> spawn;
  } late[] = {
      {"spawn", [&] { return rt->spawn([] { return 1; }); }},
      {"spawn_blocking", [&] { return rt->spawn_blocking([] { return 1; }); }},
      {"spawn_thread", [&] { return rt->spawn_thread("late", [] { return 1; }); }},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.name);
    auto out = c.spawn().get();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is(Kind::Cancelled));
  }
  // A timer armed after shutdown is refused through its handle, which is never pending.
  EXPECT_FALSE(rt->run_after(0ms, [] {}).is_pending());
  rt.reset();  // the destructor's shutdown is a no-op now
}

TEST(Shutdown, RunningTaskMayStillSpawnAndIsRefused) {
  auto rt = std::make_unique<Runtime>(small());
  Gate started;
  auto outer = rt->spawn([&] {
    // Shutdown must find this task running. If it were still queued it would be dropped as
    // Cancelled too, and the test would pass without trying the refused spawn.
    started.open();
    (void)rt->shutdown_token().wait_for(20s);
    // Shutdown has begun: follow-up work is refused rather than lost, and
    // the Result-returning closure passes that error on.
    return rt->spawn_blocking([] { return 1; }).get();
  });
  static_assert(std::is_same_v<decltype(outer), Task<int>>);
  ASSERT_TRUE(started.pass());
  rt->shutdown();
  auto out = outer.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is(Kind::Cancelled));
}

TEST(Shutdown, JoinsDedicatedThreads) {
  Runtime rt(small());
  auto loop = rt.spawn_thread("diagnostic-page", [&rt] {
    int rounds = 0;
    while (!rt.shutdown_token().wait_for(1s)) ++rounds;
    // Holds for any number of rounds; it only gives the task a value to return.
    return rounds >= 0;
  });
  rt.shutdown();
  // Checked without polling: shutdown cancels the token, which ends the loop, and joins the thread
  // before it returns.
  EXPECT_TRUE(loop.is_ready());
  EXPECT_EQ(loop.get(), true);
  EXPECT_EQ(rt.stats().dedicated_threads, 0u);
}

}  // namespace
