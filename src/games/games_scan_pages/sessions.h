#pragma once
// tvl::games::pages — paged sessions: long jobs (game scans, log reads,
// diagnoses) served one page per request.
//
// Owns:
//  * `Sessions<T>`, the registry of one page type T. The first request of a
//    session starts a worker thread named "diagnostic-page" that runs the
//    whole job; every full page the job has is handed to the waiting request
//    (`Producer::emit`) and the worker then pauses until the client asks for
//    the next page with the returned cursor. A session whose page is out and
//    that nobody continues within 120 s ends by itself; so does a worker that
//    cannot hand a page over within 120 s. At most 16 live sessions per
//    registry, and at most 16 workers of all registries together
//    (`WORKER_SLOTS`); a request never waits for room, it is refused.
//  * the session id, a `Uuid` (games/page_request.h), which doubles as the
//    cursor: the client's `requestId` when given, else a random one.
//  * nothing of any one job: the game scan (games_scan_pages.h) and the
//    diagnostics' log reads and diagnoses have registries of their own; they
//    share the limits, the messages and the worker slots.
//
// The machine: a session runs on the runtime and measures time with the
// steady clock of the Env handed to the request that starts it, so tests
// move time instead of sleeping.
//
// The page type T must be movable to another thread and default-
// constructible: its default value is the answer to a cancel request.
//
// Threads: `Sessions::request` runs on the caller's thread and blocks it,
// without a time limit of its own, until a page, an error or a cancellation
// arrives: call it where blocking is allowed (the blocking pool). Each
// session has one worker thread, started on its Env's runtime and cancelled
// when that runtime shuts down.
//
// Locks: one registry lock per Sessions, held only for the sweep, the lookup,
// creating a session (including starting its thread) and removals, never
// while a request waits. Each session's page lock is only ever tried, never
// waited for, and never held together with the registry lock, so there is no
// order to keep. The database lock is taken only before the registry lock,
// briefly, to learn the identity of the caller's handle; the scan takes it
// for short reads and holds nothing while reading disks.
//
// Time: the idle and hand-over limits are measured with the steady clock of
// the session's Env in whole elapsed seconds; every wait
// polls at most 50 ms apart, which bounds how late a cancellation, a closed
// channel or a hand-over is noticed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "games/games/page_request.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace tvl::db {
class Db;
}

namespace tvl::games::pages {

// `Uuid` (session ids and cursors) and `PageRequest` (the "page" member of
// the callers' options, with its JSON reader) are declared with the scan
// options in games/scan.h.

// ---------------------------------------------------------------- Limits

// A new session is refused while this many are registered in its registry.
inline constexpr std::size_t MAX_SESSIONS = 16;
// Worker threads of all registries together.
inline constexpr std::size_t WORKER_SLOT_COUNT = 16;
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};
// How long a page may stay out without a continuation, and how long a worker
// tries to hand a page over.
inline constexpr std::chrono::seconds IDLE_LIMIT{120};
inline constexpr std::string_view WORKER_THREAD_NAME = "diagnostic-page";

// One permit per running worker, shared by every registry of the process.
extern runtime::Semaphore WORKER_SLOTS;

// The texts of the refusals.
inline constexpr std::string_view SESSION_EXPIRED = "分页任务不存在或已结束，请重新开始";  // "scan.page_expired"
inline constexpr std::string_view SESSION_FOREIGN = "分页任务不存在或已结束";
inline constexpr std::string_view SESSION_EXISTS = "分页任务已存在";
inline constexpr std::string_view TOO_MANY_SESSIONS = "运行中的分页任务过多，请取消旧任务后重试";
inline constexpr std::string_view PAGE_BEING_READ = "此分页任务已在读取下一页";

// ---------------------------------------------------------------- Sessions

// One channel item: a page and whether further pages follow.
template <typename T>
struct PageItem {
  T page;
  bool more = false;
};

// What a request answers: the page and, while further pages follow, the
// cursor to continue with.
template <typename T>
struct Answer {
  T page;
  std::optional<Uuid> next_cursor;
};

namespace detail {
template <typename T>
class HandOffSender;
template <typename T>
class HandOffReceiver;
struct Signal {};
}  // namespace detail

// The worker's end of one session, handed to the job.
template <typename T>
class Producer {
 public:
  Producer(Producer&&) noexcept = default;
  Producer& operator=(Producer&&) noexcept = default;

  // Hands a page that is not the last to the waiting request, then waits
  // until the client asks for the next page. Cancelled when the session has
  // ended meanwhile (the job should then return that error): a cancel
  // request, the idle or hand-over limit, or the requester gone.
  Result<void> emit(T page);
  // Hands one item over to a waiting request, retrying every 50 ms.
  // Cancelled when the session ended or nobody took it within 120 s (the
  // session is then cancelled). Used by `emit` and by the worker.
  Result<void> send(Result<PageItem<T>> item);
  // The session's token; jobs poll it to stop early.
  const runtime::CancellationToken& cancel_token() const { return cancel_token_; }

 private:
  template <typename>
  friend class Sessions;
  Producer(detail::HandOffSender<Result<PageItem<T>>> pages, runtime::Receiver<detail::Signal> next_page,
           runtime::CancellationToken cancel_token, const env::Env& env)
      : pages_(std::move(pages)),
        next_page_(std::move(next_page)),
        cancel_token_(std::move(cancel_token)),
        env_(&env) {}

  bool limit_passed(env::SteadyClock::time_point since) const;

  detail::HandOffSender<Result<PageItem<T>>> pages_;
  runtime::Receiver<detail::Signal> next_page_;
  runtime::CancellationToken cancel_token_;
  const env::Env* env_;                         // measures the idle and hand-over limits
  env::SteadyClock::time_point handed_over_{};  // of the last page taken
};

// The one-shot job of a session: runs on the worker thread, calls `emit` for
// every full page but the last and returns the last page (or an error).
template <typename T>
using Job = std::move_only_function<Result<T>(Producer<T>&)>;

// The identity of a database handle: the connection behind it, which every
// copy of one `db::Db` shares. It keeps nothing alive.
using OwnerId = const void*;
OwnerId owner_identity(const db::Db& db);

// One live session, shared between its registry and the request serving it.
template <typename T>
struct Session {
  Session(OwnerId owner_, std::string owner_key_, runtime::CancellationToken cancel_token_,
          detail::HandOffReceiver<Result<PageItem<T>>> pages_, runtime::Sender<detail::Signal> next_page_)
      : owner(owner_),
        owner_key(std::move(owner_key_)),
        cancel_token(std::move(cancel_token_)),
        pages(std::move(pages_)),
        next_page(std::move(next_page_)) {}

  OwnerId owner = nullptr;
  std::string owner_key;
  runtime::CancellationToken cancel_token;
  std::mutex pages_lock;  // only ever tried
  detail::HandOffReceiver<Result<PageItem<T>>> pages;
  runtime::Sender<detail::Signal> next_page;
};

// The registry of one page type. Static registries live for the process.
template <typename T>
class Sessions {
 public:
  Sessions() = default;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Serves one paging request: starts a session (no cursor; it runs on `env`,
  // which must outlive it), continues one (cursor; `work` is then dropped
  // unrun and the session keeps the job and the Env of its first request) or
  // cancels one (`cancel`: the empty page, also for an unknown session).
  // Failures:
  //   NotFound SESSION_EXPIRED  cursor names no registered session
  //   NotFound SESSION_FOREIGN  the session has another database handle or
  //                             owner key (cancel requests too)
  //   Conflict SESSION_EXISTS   `requestId` names a live session
  //   Conflict TOO_MANY_SESSIONS  16 sessions registered, or no worker slot
  //   Conflict PAGE_BEING_READ  another request is reading this session
  //   Io                        the worker thread could not be started
  //   Cancelled                 the caller's or the session's token, or the
  //                             worker went away
  //   the job's own error
  // Any answer without a next cursor, and any error after the session was
  // found, ends the session.
  Result<Answer<T>> request(const env::Env& env, const db::Db& owner, std::string owner_key,
                            const PageRequest& page_request, const runtime::CancellationToken& caller_cancel,
                            Job<T> work);

  // Sessions registered and not yet ended (for diagnostics and tests).
  std::size_t live() const;

 private:
  using Map = std::map<Uuid, std::shared_ptr<Session<T>>>;

  Result<Answer<T>> read_page(const Uuid& id, const std::shared_ptr<Session<T>>& session, bool continuation,
                              const runtime::CancellationToken& caller_cancel);
  void remove(const Uuid& id, const std::shared_ptr<Session<T>>& session);

  mutable std::mutex mu_;
  std::optional<Map> map_;
};

}  // namespace tvl::games::pages

#include "games/games_scan_pages/sessions_impl.h"
