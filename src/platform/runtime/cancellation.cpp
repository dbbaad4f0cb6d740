#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/detail/task_impl.h"

namespace tvl::runtime {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback running right now, so that unregistering can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the link from a parent alive while this child lives.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      // Run and destroy the callback without the lock: what it captured may
      // unregister from this very token when it goes away.
      // A throwing callback must not leave running_id set (unregistering
      // would wait forever) nor skip the callbacks after it.
      try {
        fn();
      } catch (const std::exception& e) {
        report_failure(task_exception(e.what()));
      } catch (...) {
        report_failure(task_exception(nullptr));
      }
      fn = nullptr;
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    // A callback running on another thread may still touch what its owner is
    // about to destroy; wait for it. On the same thread it is us, so return.
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { reset(); }
void CancelRegistration::reset() {
  if (state_ && id_) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weak = child_state;
  child_state->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return CancellationToken(child_state);
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  if (is_cancelled()) return true;
  BlockingRegion region;
  std::unique_lock lock(state_->mu);
  auto cancelled = [&] { return state_->cancelled; };
  // now() + milliseconds::max() overflows the clock; treat such a timeout as
  // "forever" instead of returning at once.
  const Deadline deadline(timeout);
  if (deadline.is_never()) {
    state_->cv.wait(lock, cancelled);
    return true;
  }
  return state_->cv.wait_until(lock, deadline.time_point(), cancelled);
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace tvl::runtime
