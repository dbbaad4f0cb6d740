// The per-origin limiter: origins, their eviction, the timed acquisition of
// permits, and cool-downs after throttled answers.
#include <algorithm>
#include <limits>

#include "base/url/url.h"
#include "mods/http_cache/http_cache.h"
#include "mods/http_cache/semaphore_impl.h"
#include "mods/http_cache/text_impl.h"
#include "platform/util/util.h"

namespace tvl::sources::http::cache {
namespace {

using namespace std::chrono;
using Instant = env::SteadyClock::time_point;

constexpr std::string_view kThrottled = "来源请求处于限流冷却或并发队列已超时，请稍后重试";

// One error stands for a timed-out queue, a blocked origin and a cool-down too long to wait out,
// so callers of acquire cannot tell them apart.
AppError throttled() { return AppError::other(std::string(kThrottled)).keyed("source.throttled", {}); }

// now + d, or none when the sum lies beyond the clock.
std::optional<Instant> checked_add(Instant now, nanoseconds d) {
  // A negative wait counts as none. The next line compares d with the room left on the clock,
  // because adding first could already overflow.
  if (d < nanoseconds(0)) return now;
  if (d > duration_cast<nanoseconds>(Instant::max() - now)) return std::nullopt;
  return now + duration_cast<Instant::duration>(d);
}

nanoseconds saturating_seconds(std::uint64_t secs) {
  // kMax is 9223372036, the whole seconds that fit in 64-bit nanoseconds. 10000000000 s would
  // overflow the conversion, so it becomes the longest duration instead.
  constexpr auto kMax = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
  if (secs >= kMax) return nanoseconds::max();
  return seconds(static_cast<std::int64_t>(secs));
}

Key origin_key(std::string_view origin) { return detail::digest_of_hex(util::sha256_bytes(origin)); }

}  // namespace

// ---- Origin ----

Origin::Origin(const env::Env& env, const HttpLimits& limits)
    : env_(env),
      permits_(std::make_shared<detail::FairSemaphore>(limits.origin_permits)),
      spacing_(limits.spacing),
      backoff_base_(limits.backoff_base) {
  // A new origin may start its first request at once.
  const auto now = env.steady_now();
  state_.next_start = now;
  state_.last_used = now;
}

Origin::~Origin() = default;

// Reads the state without locking, so the caller must hold that origin's mu_. None means no ready
// time exists, not that the origin is ready.
std::optional<Instant> Origin::ready_time(const State& s) {
  switch (s.cooldown.kind) {
    case Cooldown::Kind::None:
      return s.next_start;
    case Cooldown::Kind::Until:
      return std::max(s.next_start, s.cooldown.until);
    case Cooldown::Kind::Blocked:
      return std::nullopt;
  }
  return std::nullopt;
}

void Origin::backoff(const tvl::http::Headers& headers) {
  std::lock_guard lock(mu_);
  // 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s, from the count before this failure.
  const auto shift = std::min<std::uint32_t>(state_.failures, 5);
  nanoseconds delay = backoff_base_;
  // Comparing with half the maximum before each doubling keeps a large base from overflowing. With
  // a base of 1 s and 3 earlier failures the delay is 8 s; with 5 or more it is 32 s, cut to 30 s
  // below.
  for (std::uint32_t i = 0; i < shift; ++i)
    delay = delay > nanoseconds::max() / 2 ? nanoseconds::max() : delay * 2;
  delay = std::min<nanoseconds>(delay, seconds(30));
  // The count stops at its maximum, since wrapping to 0 would bring back the shortest delay. It
  // rises even when Retry-After decides the wait.
  if (state_.failures < std::numeric_limits<std::uint32_t>::max()) ++state_.failures;

  // The wall clock serves only to turn an HTTP date into a duration. The cool-down itself runs on
  // the steady clock, so setting the system time does not move it.
  const auto wall = env_.wall_now();
  const auto now = env_.steady_now();
  std::optional<nanoseconds> retry_after;
  // With several usable values the longest wins; unreadable ones are skipped, and if none is left
  // the computed delay applies.
  for (auto raw : headers.get_all("retry-after")) {
    if (!detail::visible_ascii(raw)) continue;
    auto value = detail::trim_ows(raw);
    std::optional<nanoseconds> d;
    if (detail::all_digits(value)) {
      auto secs = detail::parse_u64_plus(value);
      // Digits too large for 64 bits still mean a very long wait, so they saturate rather than
      // being ignored.
      d = saturating_seconds(secs.value_or(std::numeric_limits<std::uint64_t>::max()));
    } else if (auto at = http_date(value)) {
      d = detail::time_until(*at, wall);
    }
    if (d && (!retry_after || *d > *retry_after)) retry_after = d;
  }
  // The server's own word replaces the back-off; a zero wait starts nothing.
  const nanoseconds cool = retry_after.value_or(delay);
  if (cool <= nanoseconds(0)) return;
  auto end = checked_add(now, cool);
  if (!end) {
    state_.cooldown = Cooldown{Cooldown::Kind::Blocked, {}};
    return;
  }
  switch (state_.cooldown.kind) {
    case Cooldown::Kind::None:
      state_.cooldown = Cooldown{Cooldown::Kind::Until, *end};
      break;
    case Cooldown::Kind::Until:
      // A later answer with a shorter wait must not cut a running cool-down short: with 20 s left,
      // a new 5 s changes nothing.
      state_.cooldown.until = std::max(state_.cooldown.until, *end);
      break;
    case Cooldown::Kind::Blocked:
      break;
  }
}

void Origin::success() {
  std::lock_guard lock(mu_);
  // Only the failure count is reset; a cool-down already set still has to run out.
  state_.failures = 0;
}

std::uint32_t Origin::failures() const {
  std::lock_guard lock(mu_);
  return state_.failures;
}

Cooldown Origin::cooldown() const {
  std::lock_guard lock(mu_);
  return state_.cooldown;
}

std::size_t Origin::permits_available() const { return permits_->available(); }
std::size_t Origin::permits_waiting() const { return permits_->waiting(); }

// ---- Permit ----

Permit::~Permit() { release(); }

// Each pointer is nulled as its permit goes back, so a second call, or the destructor after an
// explicit release, returns nothing twice.
void Permit::release() {
  // Global before origin: the reverse of the order they were taken in.
  if (global_) std::exchange(global_, nullptr)->release();
  if (origin_) std::exchange(origin_, nullptr)->release();
}

// ---- HttpState: origins and acquisition ----

Result<std::shared_ptr<Origin>> HttpState::origin(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      (parsed->host_kind() != url::HostKind::Domain && parsed->host_kind() != url::HostKind::Ipv4 &&
       parsed->host_kind() != url::HostKind::Ipv6))
    return fail(AppError::invalid("来源请求地址无效").keyed("source.request_address_invalid", {}));
  const Key key = origin_key(parsed->origin());

  // Lookup, eviction and insertion share one lock, so two threads asking for the same new origin
  // get the same object.
  std::lock_guard lock(origins_mu_);
  if (auto it = origins_.find(key); it != origins_.end()) return it->second;
  if (origins_.size() >= limits_.max_origins) {
    const auto now = env_.steady_now();
    auto victim = origins_.end();
    Instant victim_used{};
    for (auto it = origins_.begin(); it != origins_.end(); ++it) {
      // Only the map holds it: no request is using or waiting on it.
      if (it->second.use_count() != 1) continue;
      std::lock_guard state_lock(it->second->mu_);
      auto ready = Origin::ready_time(it->second->state_);
      // Evicting an origin that is blocked or not yet ready would forget its wait, and its
      // replacement could start at once.
      if (!ready || *ready > now) continue;
      if (victim == origins_.end() || it->second->state_.last_used < victim_used) {
        victim = it;
        victim_used = it->second->state_.last_used;
      }
    }
    if (victim == origins_.end()) return fail(AppError::other("来源并发主机过多，请稍后重试").keyed("source.too_many_hosts", {}));
    origins_.erase(victim);
  }
  auto made = std::make_shared<Origin>(env_, limits_);
  origins_.emplace(key, made);
  return made;
}

std::size_t HttpState::origin_count() const {
  std::lock_guard lock(origins_mu_);
  return origins_.size();
}

std::size_t HttpState::global_waiting() const { return global_->waiting(); }

Result<Permit> HttpState::acquire(const std::shared_ptr<Origin>& origin, const runtime::CancellationToken& token) {
  const auto start = env_.steady_now();
  // One deadline covers the whole call: both permit queues and every sleep between them. Even a
  // zero wait can succeed, as the semaphore looks for a free permit before checking the time.
  const auto deadline = checked_add(start, limits_.wait).value_or(Instant::max());
  auto waited = [](detail::Waited w) -> Result<void> {
    if (w == detail::Waited::Cancelled) return fail(AppError::cancelled());
    if (w == detail::Waited::TimedOut) return fail(throttled());
    return {};
  };

  Permit permit;
  // The origin permit comes first, so requests queued behind a busy origin hold no global permit.
  // On any early return, Permit's destructor gives back what was taken.
  TVL_TRY(waited(origin->permits_->acquire(env_, deadline, token)));
  permit.origin_ = origin->permits_;
  while (true) {
    std::optional<Instant> ready;
    {
      std::lock_guard lock(origin->mu_);
      ready = Origin::ready_time(origin->state_);
    }
    if (!ready) return fail(throttled());
    const auto now = env_.steady_now();
    // This bound is measured from now, the deadline from the start. With a 30 s wait, 10 s in, an
    // origin ready at 45 s is refused at once; one ready at 35 s passes here but sleeps to the
    // deadline at 30 s and is then refused.
    if (*ready > checked_add(now, limits_.wait).value_or(Instant::max())) return fail(throttled());
    if (*ready > now) {
      if (*ready > deadline) {
        // The limit passes before the origin is ready.
        if (!detail::sleep_until(env_, deadline, token)) return fail(AppError::cancelled());
        return fail(throttled());
      }
      if (!detail::sleep_until(env_, *ready, token)) return fail(AppError::cancelled());
    }
    TVL_TRY(waited(global_->acquire(env_, deadline, token)));
    permit.global_ = global_;
    // Readiness is checked again and the next start claimed under one lock, so two requests cannot
    // take the same slot. Another request may have moved next_start during the global wait, which
    // also sends this one round the loop.
    std::lock_guard lock(origin->mu_);
    const auto at = env_.steady_now();
    auto again = Origin::ready_time(origin->state_);
    if (!again || at < *again) {
      // A cool-down began meanwhile: wait for it without a global permit.
      std::exchange(permit.global_, nullptr)->release();
      continue;
    }
    origin->state_.last_used = at;
    origin->state_.next_start = checked_add(at, origin->spacing_).value_or(Instant::max());
    return permit;
  }
}

}  // namespace tvl::sources::http::cache
