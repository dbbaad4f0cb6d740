#pragma once
// tvl::sources::http::cache — the shared state of every mod-site request:
// a short-lived, size-bounded cache of JSON response bodies, and the
// per-origin limits (2 requests at a time per origin, 8 in all, starts 200 ms
// apart, cool-downs after 429 and 503), all bounded by a 30 s wait.
//
// The cache lets a burst of identical queries from the page and the agent
// reach a site once; the limits keep the program a polite client whatever
// the agent asks for. Nothing is written to disk. Ages, cool-downs and waits
// are measured on the Env's clocks, so a test moves time instead of sleeping.
//
// Locks: `cache` (one lookup or insertion), `origins` (lookup, eviction,
// insertion) and one state mutex per origin. `origins` comes before an
// origin's state and is held while eviction reads each candidate's state;
// the cache mutex is never held with either. No lock is held while a call
// waits. The permits are taken origin first, then global; a request that
// must wait for a cool-down gives its global permit back first.
//
// Thread safety: every method may be called from any thread at once. The
// Env must outlive the state and every Origin it made; an Origin or a Permit
// may outlive the state itself (a Permit shares the semaphores it holds).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error/error.h"
#include "platform/env/env.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"

namespace tvl::util {
class Sha256;
}

namespace tvl::sources::http::cache {

using Key = std::array<std::uint8_t, 32>;
// An immutable body shared by the cache and every reader of it.
using Body = std::shared_ptr<const std::string>;

struct HttpLimits {
  std::uint64_t cache_bytes = 32ull * 1024 * 1024;
  std::size_t cache_entries = 128;
  std::uint64_t entry_bytes = 2ull * 1024 * 1024;
  std::size_t max_origins = 128;
  std::size_t origin_permits = 2;
  std::size_t global_permits = 8;
  std::chrono::nanoseconds max_ttl = std::chrono::seconds(15);
  std::chrono::nanoseconds spacing = std::chrono::milliseconds(200);
  std::chrono::nanoseconds wait = std::chrono::seconds(30);
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(1);
};

// Feeds one field: its length as 8 big-endian bytes, then its bytes.
void component(util::Sha256& hasher, std::string_view field);

// The cache key of a request, or none when it must not be cached: only a GET
// without a body, without a Pragma header and without Cache-Control no-store,
// no-cache or max-age=0. Every header takes part (API keys included, so
// requests made with different keys never share an entry); the user agent
// counts as the header it becomes.
std::optional<Key> request_key(const tvl::http::Request& request);

// How long a response may be kept, at most `cap`; none when it must not be
// (Set-Cookie, Vary *, no-cache, no-store, a bad max-age, Age or Expires).
// `wall_now` is the current wall-clock time, for Expires.
std::optional<std::chrono::nanoseconds> response_ttl(const tvl::http::Headers& headers, std::chrono::nanoseconds cap,
                                                     env::WallClock::time_point wall_now);

// The wall-clock time an HTTP date names (IMF-fixdate and RFC 2822, RFC 850,
// asctime), or none. In whole seconds, so that every year the forms can
// write is held, also those beyond the range of the clock's time points.
std::optional<std::chrono::sys_seconds> http_date(std::string_view text);

namespace detail {
// A counting semaphore that serves waiters first come, first served, with
// waits bounded on the Env's clock (so a test's clock jump ends them too).
class FairSemaphore;
}  // namespace detail

// The cool-down of an origin: none, until an instant, or for good (its end
// lies beyond the clock's range).
struct Cooldown {
  enum class Kind { None, Until, Blocked };
  Kind kind = Kind::None;
  env::SteadyClock::time_point until{};
  bool operator==(const Cooldown&) const = default;
};

// The limiter state of one origin (scheme, host and non-default port).
class Origin {
 public:
  Origin(const env::Env& env, const HttpLimits& limits);
  ~Origin();

  // After a 429 or 503: starts or extends the cool-down from Retry-After (the
  // largest usable value), else from the exponential back-off (1 s doubling
  // to 16 s, then 30 s); counts one more failure. Never shortens a cool-down.
  void backoff(const tvl::http::Headers& headers);
  // After a 2xx: the failure count starts again.
  void success();

  // For diagnostics and tests.
  std::uint32_t failures() const;
  Cooldown cooldown() const;
  // Origin permits free right now, and requests queued for one.
  std::size_t permits_available() const;
  std::size_t permits_waiting() const;

 private:
  friend class HttpState;
  struct State {
    env::SteadyClock::time_point next_start;
    env::SteadyClock::time_point last_used;
    Cooldown cooldown;
    std::uint32_t failures = 0;
  };
  // None when blocked.
  static std::optional<env::SteadyClock::time_point> ready_time(const State& s);

  const env::Env& env_;
  std::shared_ptr<detail::FairSemaphore> permits_;
  std::chrono::nanoseconds spacing_;
  std::chrono::nanoseconds backoff_base_;
  mutable std::mutex mu_;
  State state_;
};

// The origin and global permits of one request; both return when dropped.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;
  ~Permit();
  void release();

 private:
  friend class HttpState;
  std::shared_ptr<detail::FairSemaphore> origin_;
  std::shared_ptr<detail::FairSemaphore> global_;
};

class HttpState {
 public:
  HttpState(const env::Env& env, HttpLimits limits = {});
  ~HttpState();
  HttpState(const HttpState&) = delete;
  HttpState& operator=(const HttpState&) = delete;

  const HttpLimits& limits() const { return limits_; }
  const env::Env& env() const { return env_; }

  // ---- Cache ----
  // The body of a live entry (it becomes the most recently used), or none.
  std::optional<Body> get(const Key& key);
  // Keeps the body for min(lifetime, max_ttl), evicting the least recently
  // used entries to make room; drops it when the lifetime is zero or the
  // body is too large to keep.
  void insert(const Key& key, std::string body, std::chrono::nanoseconds lifetime);
  std::size_t cache_size() const;
  std::uint64_t cache_bytes() const;

  // ---- Limits ----
  // The origin of an http(s) URL with a host, made on first use; at the
  // limit of tracked origins, the idle, ready one used least recently makes
  // room. Invalid "来源请求地址无效"; Other "来源并发主机过多，请稍后重试".
  Result<std::shared_ptr<Origin>> origin(std::string_view url);
  // Waits until a request to the origin may start, within the wait limit.
  // Other "来源请求处于限流冷却或并发队列已超时，请稍后重试" when the limit
  // passes, the cool-down ends beyond it, or the origin is blocked; the
  // cancelled error when `token` fires. A failure holds no permit.
  Result<Permit> acquire(const std::shared_ptr<Origin>& origin, const runtime::CancellationToken& token);
  std::size_t origin_count() const;
  // Requests queued for a global permit right now (diagnostics and tests).
  std::size_t global_waiting() const;

 private:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Body body;
    env::SteadyClock::time_point expires_at;
    env::SteadyClock::time_point last_used;
  };
  struct Cache {
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::uint64_t bytes = 0;
    void expire(env::SteadyClock::time_point now);
  };

  const env::Env& env_;
  HttpLimits limits_;
  mutable std::mutex cache_mu_;
  Cache cache_;
  mutable std::mutex origins_mu_;
  std::unordered_map<Key, std::shared_ptr<Origin>, KeyHash> origins_;
  std::shared_ptr<detail::FairSemaphore> global_;
};

}  // namespace tvl::sources::http::cache
