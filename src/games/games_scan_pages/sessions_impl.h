#pragma once
// Private to games_scan_pages: the page hand-off and the template bodies of
// the paged sessions. Included by games_scan_pages.h only.

#include <condition_variable>
#include <exception>
#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tvl::games::pages {
namespace detail {

// A channel without capacity: a value passes only to a receiver that is
// waiting for it at that moment, so a finished page stays with the worker
// until a request takes it and nothing is ever buffered.
template <typename T>
struct HandOffState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t waiting = 0;  // receivers inside recv_for that no value claimed
  std::optional<T> slot;    // a value claimed by a waiting receiver
  bool sender_open = true;
  bool receiver_open = true;
};

enum class HandOver : std::uint8_t { Taken, NoReceiver, Closed };

template <typename T>
class HandOffSender {
 public:
  explicit HandOffSender(std::shared_ptr<HandOffState<T>> state) : state_(std::move(state)) {}
  HandOffSender(HandOffSender&&) noexcept = default;
  HandOffSender& operator=(HandOffSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~HandOffSender() { close(); }

  // Moves `value` out only when a waiting receiver takes it.
  HandOver try_hand(T& value) {
    if (!state_) return HandOver::Closed;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_open) return HandOver::Closed;
      if (state_->waiting == 0 || state_->slot) return HandOver::NoReceiver;
      state_->slot.emplace(std::move(value));
      --state_->waiting;
    }
    state_->cv.notify_all();
    return HandOver::Taken;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_open = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<HandOffState<T>> state_;
};

template <typename T>
class HandOffReceiver {
 public:
  explicit HandOffReceiver(std::shared_ptr<HandOffState<T>> state) : state_(std::move(state)) {}
  HandOffReceiver(HandOffReceiver&&) noexcept = default;
  HandOffReceiver& operator=(HandOffReceiver&&) = delete;
  ~HandOffReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_open = false;
      dropped.swap(state_->slot);
    }
  }

  // Waits up to `timeout` for a value: TimedOut, or Closed once the sender
  // is gone. One receiver at a time (the session's page lock).
  std::expected<T, runtime::WaitError> recv_for(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    runtime::BlockingRegion region;
    std::unique_lock lock(s.mu);
    if (!s.slot && s.sender_open) {
      ++s.waiting;
      s.cv.wait_for(lock, timeout, [&s] { return s.slot.has_value() || !s.sender_open; });
      // A sender that filled the slot has already withdrawn our claim.
      if (!s.slot) --s.waiting;
    }
    if (s.slot) {
      T value = std::move(*s.slot);
      s.slot.reset();
      return value;
    }
    return std::unexpected(s.sender_open ? runtime::WaitError::TimedOut : runtime::WaitError::Closed);
  }

 private:
  std::shared_ptr<HandOffState<T>> state_;
};

inline AppError cancelled() { return AppError::cancelled(); }

}  // namespace detail

// ---------------------------------------------------------------- Producer

template <typename T>
bool Producer<T>::limit_passed(env::SteadyClock::time_point since) const {
  return std::chrono::duration_cast<std::chrono::seconds>(env_->steady_now() - since) >= IDLE_LIMIT;
}

template <typename T>
Result<void> Producer<T>::send(Result<PageItem<T>> item) {
  const auto start = env_->steady_now();
  for (;;) {
    if (cancel_token_.is_cancelled()) return fail(detail::cancelled());
    // Read before the attempt: once the request holds the page, its client
    // may act at once, and the idle period must not start any later.
    const auto attempt = env_->steady_now();
    switch (pages_.try_hand(item)) {
      case detail::HandOver::Taken:
        handed_over_ = attempt;
        return {};
      case detail::HandOver::Closed:
        return fail(detail::cancelled());
      case detail::HandOver::NoReceiver:
        break;
    }
    if (limit_passed(start)) {
      cancel_token_.cancel();
      return fail(detail::cancelled());
    }
    runtime::sleep_for(POLL_INTERVAL, cancel_token_);
  }
}

template <typename T>
Result<void> Producer<T>::emit(T page) {
  TVL_TRY(send(PageItem<T>{std::move(page), true}));
  // The idle period starts once the page is with the client.
  const auto handed_over = handed_over_;
  for (;;) {
    if (cancel_token_.is_cancelled()) return fail(detail::cancelled());
    auto signal = next_page_.recv(runtime::Deadline(POLL_INTERVAL), cancel_token_);
    if (signal) {
      if (cancel_token_.is_cancelled()) return fail(detail::cancelled());
      return {};
    }
    if (signal.error() == runtime::WaitError::Closed) {
      cancel_token_.cancel();
      return fail(detail::cancelled());
    }
    if (limit_passed(handed_over)) {
      cancel_token_.cancel();
      return fail(detail::cancelled());
    }
  }
}

// ---------------------------------------------------------------- Sessions

template <typename T>
std::size_t Sessions<T>::live() const {
  std::lock_guard lock(mu_);
  if (!map_) return 0;
  std::size_t n = 0;
  for (const auto& [id, session] : *map_)
    if (!session->cancel_token.is_cancelled()) ++n;
  return n;
}

template <typename T>
void Sessions<T>::remove(const Uuid& id, const std::shared_ptr<Session<T>>& session) {
  std::shared_ptr<Session<T>> removed;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (!map_) return;
  auto it = map_->find(id);
  if (it != map_->end() && it->second == session) {
    removed = std::move(it->second);
    map_->erase(it);
  }
}

template <typename T>
Result<Answer<T>> Sessions<T>::request(const env::Env& env, const db::Db& owner, std::string owner_key,
                                       const PageRequest& page_request,
                                       const runtime::CancellationToken& caller_cancel, Job<T> work) {
  const OwnerId owner_id = owner_identity(owner);
  const bool continuation = page_request.cursor.has_value();
  const Uuid id = page_request.cursor ? *page_request.cursor
                  : page_request.request_id ? *page_request.request_id
                                            : Uuid::random();

  std::vector<std::shared_ptr<Session<T>>> dropped;  // released after the registry lock
  std::shared_ptr<Session<T>> session;
  {
    std::unique_lock lock(mu_);
    if (!map_) map_.emplace();
    for (auto it = map_->begin(); it != map_->end();) {
      if (it->second->cancel_token.is_cancelled()) {
        dropped.push_back(std::move(it->second));
        it = map_->erase(it);
      } else {
        ++it;
      }
    }

    if (auto it = map_->find(id); it != map_->end()) {
      if (it->second->owner != owner_id || it->second->owner_key != owner_key)
        return fail(AppError::not_found(std::string(SESSION_FOREIGN)));
      if (page_request.cancel) {
        it->second->cancel_token.cancel();
        dropped.push_back(std::move(it->second));
        map_->erase(it);
        return Answer<T>{};
      }
      if (!continuation) return fail(AppError::conflict(std::string(SESSION_EXISTS)));
      session = it->second;
    } else {
      if (page_request.cancel) return Answer<T>{};
      if (continuation) return fail(AppError::not_found(std::string(SESSION_EXPIRED)));
      if (map_->size() >= MAX_SESSIONS) return fail(AppError::conflict(std::string(TOO_MANY_SESSIONS)));
      auto permit = WORKER_SLOTS.try_acquire();
      if (!permit) return fail(AppError::conflict(std::string(TOO_MANY_SESSIONS)));

      runtime::Runtime& rt = env.runtime();
      if (rt.is_shut_down()) return fail(detail::cancelled());
      auto handoff = std::make_shared<detail::HandOffState<Result<PageItem<T>>>>();
      auto [signal_tx, signal_rx] = runtime::channel<detail::Signal>(1);
      // A child of the runtime's shutdown token, so that shutting the
      // runtime down ends every session instead of waiting for idle ones.
      runtime::CancellationToken token = rt.shutdown_token().child();

      auto created = std::make_shared<Session<T>>(owner_id, std::move(owner_key), token,
                                                  detail::HandOffReceiver<Result<PageItem<T>>>(handoff),
                                                  std::move(signal_tx));
      Producer<T> producer(detail::HandOffSender<Result<PageItem<T>>>(handoff), std::move(signal_rx), token, env);

      // Started while the registry is locked, so that no request ever sees
      // a registered session without its worker.
      auto task = rt.spawn_thread(
          std::string(WORKER_THREAD_NAME),
          [producer = std::move(producer), job = std::move(work), permit = std::move(*permit)]() mutable {
            auto worker = std::move(producer);
            Result<T> last = fail(detail::cancelled());
            try {
              last = job(worker);
            } catch (const std::exception& e) {
              // fault: a job reports its refusals as errors; an exception is a defect
              last = fail(AppError::other(fmt::format("paged job failed: {}", e.what())));
            } catch (...) {
              last = fail(AppError::other("paged job failed"));  // fault: as above
            }
            job = nullptr;
            Result<PageItem<T>> item = fail(detail::cancelled());
            if (last) item = PageItem<T>{std::move(*last), false};
            else item = fail(std::move(last).error());
            // Nobody may want the last page any more; that is not an error.
            (void)worker.send(std::move(item));
            permit.release();
          });
      // The worker cannot finish before a request takes its last item, so a
      // task that is already done was refused: its closure, the permit
      // with it, is gone.
      if (task.is_ready()) {
        created->cancel_token.cancel();
        dropped.push_back(std::move(created));
        return fail(AppError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "cannot start a diagnostic-page worker thread"));
      }
      map_->emplace(id, created);
      session = std::move(created);
    }
  }
  // A continuation goes on with the job of the session's first request.
  work = nullptr;
  dropped.clear();
  return read_page(id, session, continuation, caller_cancel);
}

template <typename T>
Result<Answer<T>> Sessions<T>::read_page(const Uuid& id, const std::shared_ptr<Session<T>>& session,
                                         bool continuation, const runtime::CancellationToken& caller_cancel) {
  Result<PageItem<T>> outcome = fail(detail::cancelled());
  {
    std::unique_lock pages(session->pages_lock, std::try_to_lock);
    if (!pages.owns_lock()) return fail(AppError::conflict(std::string(PAGE_BEING_READ)));
    // One pending signal is enough: the worker asks for one per page.
    if (continuation && !caller_cancel.is_cancelled()) (void)session->next_page.try_send(detail::Signal{});
    for (;;) {
      if (caller_cancel.is_cancelled() || session->cancel_token.is_cancelled()) break;
      auto item = session->pages.recv_for(POLL_INTERVAL);
      if (item) {
        outcome = std::move(*item);
        break;
      }
      if (item.error() == runtime::WaitError::Closed) break;
    }
  }
  if (outcome && outcome->more) return Answer<T>{std::move(outcome->page), id};
  session->cancel_token.cancel();
  remove(id, session);
  if (!outcome) return fail(std::move(outcome).error());
  return Answer<T>{std::move(outcome->page), std::nullopt};
}

}  // namespace tvl::games::pages
