// The scheduler: worker threads, the blocking pool, dedicated threads, the
// timer thread, and the bookkeeping that joins them all at shutdown.

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/task_impl.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tvl::runtime {

using Clock = Deadline::Clock;
using Job = std::move_only_function<void()>;

namespace {

enum class ThreadKind { Worker, Blocking, Timer, Dedicated };

// Which runtime (if any) owns the current thread. Set once when a runtime
// thread starts; read by BlockingRegion and Runtime::current().
struct ThreadContext {
  Runtime* runtime = nullptr;
  Runtime::Impl* impl = nullptr;
  ThreadKind kind = ThreadKind::Dedicated;
  int blocking_depth = 0;
};
thread_local ThreadContext tls_context;

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and refuses longer names outright.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tvl::runtime: %s\n", what);
  std::abort();
}

struct ReporterSlot {
  std::mutex mu;
  FailureReporter reporter;
};
// Never destroyed: failures may be reported from static destructors.
ReporterSlot& reporter_slot() {
  static auto* slot = new ReporterSlot;
  return *slot;
}

// Every thread a runtime starts. A finished thread moves itself to
// `finished_`; whoever comes next joins it, so exited threads do not pile up,
// and join_all() at shutdown waits for the rest.
class ThreadSet {
 public:
  ThreadSet(Runtime* runtime, Runtime::Impl* impl) : runtime_(runtime), impl_(impl) {}

  // False when closed or when the system refused a thread (the body is then
  // destroyed unrun).
  bool start(const std::string& name, ThreadKind kind, Job body) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    try {
      std::thread t([this, name, kind, body = std::move(body)]() mutable {
        tls_context = ThreadContext{runtime_, impl_, kind, 0};
        set_thread_name(name);
        body();
        body = nullptr;
        retire();
      });
      const auto id = t.get_id();
      live_.emplace(id, std::move(t));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }

  void join_all() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!finished_.empty()) {
        auto t = std::move(finished_.back());
        finished_.pop_back();
        lock.unlock();
        t.join();
        lock.lock();
      }
      if (live_.empty()) return;
      cv_.wait(lock);
    }
  }

 private:
  void retire() {
    std::lock_guard lock(mu_);
    auto it = live_.find(std::this_thread::get_id());
    if (it != live_.end()) {
      finished_.push_back(std::move(it->second));
      live_.erase(it);
    }
    cv_.notify_all();
  }

  Runtime* runtime_;
  Runtime::Impl* impl_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> finished_;
  bool closed_ = false;
};

}  // namespace

namespace detail {

using TimerKey = std::pair<Clock::time_point, std::uint64_t>;
struct TimerQueue;

struct TimerEntry {
  enum State : int { Pending, Running, Done, Cancelled };
  std::atomic<int> state{Pending};
  // Owned by whoever moves `state` away from Pending.
  Job fn;
  std::weak_ptr<TimerQueue> queue;
  TimerKey key{};

  // Only the winner of the state change touches `fn`; it is destroyed here,
  // outside every lock.
  bool cancel_if_pending() {
    int expected = Pending;
    if (!state.compare_exchange_strong(expected, Cancelled)) return expected == Cancelled;
    Job dropped = std::move(fn);
    return true;
  }
};

struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::map<TimerKey, std::shared_ptr<TimerEntry>> armed;
  std::uint64_t next_id = 1;
  bool started = false;
  bool stopping = false;
};

// What the timer thread posts to a worker when an entry is due.
class TimerFire {
 public:
  explicit TimerFire(std::shared_ptr<TimerEntry> e) : entry_(std::move(e)) {}
  TimerFire(TimerFire&&) noexcept = default;
  TimerFire& operator=(TimerFire&&) = delete;
  ~TimerFire() {
    // Dropped unrun (shutdown): the callback will never run.
    if (entry_) entry_->cancel_if_pending();
  }
  void operator()() {
    auto e = std::move(entry_);
    int expected = TimerEntry::Pending;
    if (!e->state.compare_exchange_strong(expected, TimerEntry::Running)) return;
    Job fn = std::move(e->fn);
    fn();
    fn = nullptr;
    e->state = TimerEntry::Done;
  }

 private:
  std::shared_ptr<TimerEntry> entry_;
};

}  // namespace detail

struct Runtime::Impl {
  Impl(Runtime* owner_, RuntimeOptions o) : owner(owner_), options(o), threads(owner_, this) {
    std::size_t n = options.workers;
    if (n == 0) n = std::thread::hardware_concurrency();
    target = n < 2 ? 2 : n;
  }

  Runtime* owner;
  RuntimeOptions options;
  std::size_t target = 2;
  CancellationToken shutdown_token;
  ThreadSet threads;

  enum class Phase { Running, Stopping, Stopped };
  std::mutex phase_mu;
  std::condition_variable phase_cv;
  Phase phase = Phase::Running;

  // Workers.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<Job> wqueue;
  std::size_t workers = 0;
  std::size_t blocked = 0;
  std::size_t widle = 0;
  bool wstopping = false;

  // Blocking pool.
  std::mutex bmu;
  std::condition_variable bcv;
  std::deque<Job> bqueue;
  std::size_t bthreads = 0;
  std::size_t bidle = 0;
  std::size_t bstarting = 0;  // started, not yet looking at the queue
  bool bstopping = false;

  std::atomic<std::size_t> dedicated{0};

  std::shared_ptr<detail::TimerQueue> timers = std::make_shared<detail::TimerQueue>();

  // With wmu held.
  bool start_worker() {
    ++workers;
    if (threads.start("tvl-worker", ThreadKind::Worker, [this] { worker_main(); })) return true;
    --workers;
    return false;
  }

  void worker_main() {
    std::unique_lock lock(wmu);
    for (;;) {
      if (!wqueue.empty()) {
        Job job = std::move(wqueue.front());
        wqueue.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (wstopping) break;
      // A surplus worker (started to compensate for a blocked one that has
      // since returned) lingers for keep_alive and then exits.
      const bool surplus = workers - blocked > target;
      ++widle;
      auto status = std::cv_status::no_timeout;
      if (surplus)
        status = wcv.wait_for(lock, options.keep_alive);
      else
        wcv.wait(lock);
      --widle;
      if (status == std::cv_status::timeout && wqueue.empty() && workers - blocked > target) break;
    }
    --workers;
  }

  void enter_blocking() {
    std::lock_guard lock(wmu);
    ++blocked;
    if (!wstopping && workers - blocked < target && workers < target + options.max_extra_workers) start_worker();
  }

  void exit_blocking() {
    std::lock_guard lock(wmu);
    --blocked;
    // Let an idle worker notice that it became surplus.
    if (workers - blocked > target && widle > 0) wcv.notify_one();
  }

  // With bmu held.
  bool start_blocking_thread() {
    ++bthreads;
    ++bstarting;
    if (threads.start("tvl-blocking", ThreadKind::Blocking, [this] { blocking_main(); })) return true;
    --bthreads;
    --bstarting;
    return false;
  }

  void blocking_main() {
    std::unique_lock lock(bmu);
    --bstarting;
    for (;;) {
      if (!bqueue.empty()) {
        Job job = std::move(bqueue.front());
        bqueue.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (bstopping) break;
      ++bidle;
      const bool woke = bcv.wait_for(lock, options.keep_alive, [this] { return !bqueue.empty() || bstopping; });
      --bidle;
      if (!woke) break;
    }
    --bthreads;
  }

  void timer_main() {
    auto q = timers;
    std::unique_lock lock(q->mu);
    for (;;) {
      if (q->stopping) return;
      if (q->armed.empty()) {
        q->cv.wait(lock);
        continue;
      }
      const auto due = q->armed.begin()->first.first;
      if (Clock::now() < due) {
        q->cv.wait_until(lock, due);
        continue;
      }
      std::vector<std::shared_ptr<detail::TimerEntry>> fire;
      const auto now = Clock::now();
      while (!q->armed.empty() && q->armed.begin()->first.first <= now) {
        fire.push_back(std::move(q->armed.begin()->second));
        q->armed.erase(q->armed.begin());
      }
      lock.unlock();
      for (auto& e : fire) owner->post(Job(detail::TimerFire(std::move(e))));
      fire.clear();
      lock.lock();
    }
  }
};

// ---- Free functions and small types --------------------------------------------

FailureReporter set_failure_reporter(FailureReporter reporter) {
  auto& slot = reporter_slot();
  std::lock_guard lock(slot.mu);
  std::swap(slot.reporter, reporter);
  return reporter;
}

namespace detail {

void report_failure(const error::AppError& e) {
  FailureReporter reporter;
  {
    auto& slot = reporter_slot();
    std::lock_guard lock(slot.mu);
    reporter = slot.reporter;
  }
  if (reporter) {
    reporter(e);
    return;
  }
  const auto text = e.debug();
  std::fprintf(stderr, "tvl::runtime: unobserved failure: %s\n", text.c_str());
}

// fault: a task of this program threw
error::AppError task_exception(const char* what) {
  if (!what) return error::AppError::other("task failed: unknown exception");  // fault: as above
  return error::AppError::other(fmt::format("task failed: {}", what));  // fault: as above
}

}  // namespace detail

BlockingRegion::BlockingRegion() {
  auto& c = tls_context;
  if (!c.impl || c.kind != ThreadKind::Worker) return;
  pool_ = c.impl;
  if (c.blocking_depth++ == 0) c.impl->enter_blocking();
}

BlockingRegion::~BlockingRegion() {
  if (!pool_) return;
  if (--tls_context.blocking_depth == 0) static_cast<Runtime::Impl*>(pool_)->exit_blocking();
}

bool TimerHandle::cancel() {
  if (!entry_) return false;
  if (!entry_->cancel_if_pending()) return false;
  // Take the entry out of the armed set so a long delay does not keep what
  // the callback captured (already dropped) nor the entry itself.
  std::shared_ptr<detail::TimerEntry> removed;
  if (auto q = entry_->queue.lock()) {
    std::lock_guard lock(q->mu);
    auto it = q->armed.find(entry_->key);
    if (it != q->armed.end() && it->second == entry_) {
      removed = std::move(it->second);
      q->armed.erase(it);
    }
  }
  return true;
}

bool TimerHandle::is_pending() const {
  return entry_ && entry_->state.load() == detail::TimerEntry::Pending;
}

// ---- Runtime -------------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, options)) {
  std::lock_guard lock(impl_->wmu);
  for (std::size_t i = 0; i < impl_->target; ++i) {
    if (!impl_->start_worker()) fatal("cannot start worker threads");
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return tls_context.runtime; }

void Runtime::post(Job job) {
  auto& d = *impl_;
  std::lock_guard lock(d.wmu);
  if (d.wstopping) return;  // `job` is destroyed unrun after the lock is released
  d.wqueue.push_back(std::move(job));
  if (d.widle > 0) d.wcv.notify_one();
}

void Runtime::post_blocking(Job job) {
  auto& d = *impl_;
  std::deque<Job> stranded;
  {
    std::lock_guard lock(d.bmu);
    if (d.bstopping) return;
    d.bqueue.push_back(std::move(job));
    if (d.bidle > 0) d.bcv.notify_one();
    // Idle and starting threads each take one closure; anything beyond them
    // gets a thread of its own, up to the cap.
    if (d.bqueue.size() > d.bidle + d.bstarting && d.bthreads < d.options.max_blocking_threads) {
      // Without any thread the closures would wait forever: refuse them.
      if (!d.start_blocking_thread() && d.bthreads == 0) stranded.swap(d.bqueue);
    }
  }
  stranded.clear();
  d.threads.reap();
}

void Runtime::post_thread(std::string name, Job job) {
  auto& d = *impl_;
  ++d.dedicated;
  const bool started = d.threads.start(name, ThreadKind::Dedicated, [&d, job = std::move(job)]() mutable {
    job();
    job = nullptr;
    --d.dedicated;
  });
  if (!started) --d.dedicated;
  d.threads.reap();
}

TimerHandle Runtime::schedule(const Deadline& when, Job job) {
  auto& d = *impl_;
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->fn = std::move(job);
  entry->queue = d.timers;
  if (when.is_never()) return TimerHandle(entry);
  auto& q = *d.timers;
  bool refused = false;
  bool earliest = false;
  {
    std::lock_guard lock(q.mu);
    if (q.stopping) {
      refused = true;
    } else {
      entry->key = {when.time_point(), q.next_id++};
      q.armed.emplace(entry->key, entry);
      earliest = q.armed.begin()->second == entry;
      if (!q.started) {
        q.started = true;
        if (!d.threads.start("tvl-timer", ThreadKind::Timer, [&d] { d.timer_main(); }))
          fatal("cannot start the timer thread");
      }
    }
  }
  if (refused) entry->cancel_if_pending();
  if (earliest) q.cv.notify_one();
  return TimerHandle(entry);
}

void Runtime::shutdown() {
  auto& d = *impl_;
  if (tls_context.impl == impl_.get()) fatal("shutdown called from one of the runtime's own threads");
  {
    std::unique_lock lock(d.phase_mu);
    if (d.phase != Impl::Phase::Running) {
      d.phase_cv.wait(lock, [&] { return d.phase == Impl::Phase::Stopped; });
      return;
    }
    d.phase = Impl::Phase::Stopping;
  }

  // Close everything before cancelling the token: a running closure woken by
  // the token must find the queues empty and new work refused, or a freed
  // worker would run what was meant to be dropped.
  std::map<detail::TimerKey, std::shared_ptr<detail::TimerEntry>> armed;
  {
    std::lock_guard lock(d.timers->mu);
    d.timers->stopping = true;
    armed.swap(d.timers->armed);
  }
  d.timers->cv.notify_all();

  std::deque<Job> dropped_work;
  std::deque<Job> dropped_blocking;
  {
    std::lock_guard lock(d.wmu);
    d.wstopping = true;
    dropped_work.swap(d.wqueue);
  }
  d.wcv.notify_all();
  {
    std::lock_guard lock(d.bmu);
    d.bstopping = true;
    dropped_blocking.swap(d.bqueue);
  }
  d.bcv.notify_all();
  d.threads.close();
  d.shutdown_token.cancel();

  // Destroying unrun closures completes their Tasks as cancelled, which may
  // release running closures that wait for them.
  for (auto& [key, entry] : armed) entry->cancel_if_pending();
  armed.clear();
  dropped_work.clear();
  dropped_blocking.clear();

  d.threads.join_all();
  {
    std::lock_guard lock(d.phase_mu);
    d.phase = Impl::Phase::Stopped;
  }
  d.phase_cv.notify_all();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(impl_->phase_mu);
  return impl_->phase != Impl::Phase::Running;
}

const CancellationToken& Runtime::shutdown_token() const { return impl_->shutdown_token; }

std::size_t Runtime::worker_count() const { return impl_->target; }

RuntimeStats Runtime::stats() const {
  auto& d = *impl_;
  RuntimeStats s;
  {
    std::lock_guard lock(d.wmu);
    s.workers = d.workers;
    s.blocked_workers = d.blocked;
    s.queued = d.wqueue.size();
  }
  {
    std::lock_guard lock(d.bmu);
    s.blocking_threads = d.bthreads;
    s.blocking_idle = d.bidle;
    s.blocking_queued = d.bqueue.size();
  }
  s.dedicated_threads = d.dedicated.load();
  {
    std::lock_guard lock(d.timers->mu);
    s.timers = d.timers->armed.size();
  }
  return s;
}

}  // namespace tvl::runtime
