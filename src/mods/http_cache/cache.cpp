// The response cache: which requests and responses may be kept, under which
// key, for how long, and the bounded in-memory store itself.
#include <array>
#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "base/utf8/utf8.h"
#include "mods/http_cache/http_cache.h"
#include "mods/http_cache/semaphore_impl.h"
#include "mods/http_cache/text_impl.h"
#include "platform/util/util.h"

namespace tvl::sources::http::cache {
namespace {

using namespace std::chrono;
using detail::parse_u64_plus;
using detail::trim_ows;
using detail::trim_quotes;
using detail::visible_ascii;

// Fills the array from its last byte backwards, so the result does not depend on the host's byte
// order: 258 becomes six zero bytes, then 1 and 2.
std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Calls `fn` with each comma-separated item of a header value, as written.
template <typename Fn>
void for_each_item(std::string_view value, Fn&& fn) {
  // Calls fn at least once, even for an empty value, and passes empty items on: "a,,b" gives "a",
  // "" and "b".
  while (true) {
    auto comma = value.find(',');
    fn(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Splits a Cache-Control value into (name, value) directives.
template <typename Fn>
void for_each_directive(std::string_view value, Fn&& fn) {
  for_each_item(value, [&](std::string_view item) {
    auto eq = item.find('=');
    std::string_view name = trim_ows(item.substr(0, eq));
    // The npos test is needed because npos + 1 wraps to 0 and would make the whole item its own
    // argument. "max-age=5" gives ("max-age", "5"), "no-store" gives ("no-store", "").
    std::string_view arg = eq == std::string_view::npos ? std::string_view() : trim_ows(item.substr(eq + 1));
    fn(name, arg);
  });
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Both day tables start with Sunday because civil compares the index with weekday::c_encoding,
// where Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

// A reader over the text not yet consumed. A failed literal or number consumes nothing and word
// may return an empty view, so the parsers can read several parts first and test them together
// afterwards.
struct Cursor {
  std::string_view s;
  void skip_space() {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  bool literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  std::string_view word() {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    auto w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  }
  // 1 to `max` digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    // Reading stops at max digits, at most 4 for the callers here, so the value cannot overflow.
    // Further digits stay unread and make the next step fail: "123:" with a limit of 2 leaves
    // "3:".
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < min) return std::nullopt;
    s.remove_prefix(n);
    return v;
  }
};

// Compares whole words without regard to case: "JAN" gives 0, while "January" is not found. The
// index is zero-based, so the callers add 1 for a month.
template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (utf8::ascii_iequals(names[i], word)) return static_cast<int>(i);
  return std::nullopt;
}

// In whole seconds, which hold any four-digit year; the clock's own
// nanosecond count would overflow outside about 1678 to 2261.
std::optional<sys_seconds> civil(int y, int mon, int d, int h, int mi, int sec, std::optional<int> dow,
                                 minutes offset) {
  // Second 60 is let through for leap seconds and counted as 59 in the sum below.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  // Refuses day 0 and dates that do not exist, such as 31 February.
  if (!ymd.ok()) return std::nullopt;
  sys_days days(ymd);
  // A stated weekday must agree with the date; a contradiction makes the whole date invalid.
  if (dow && std::chrono::weekday(days).c_encoding() != static_cast<unsigned>(*dow)) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC by that much: 12:00 at +0200 is
  // 10:00 UTC.
  return sys_seconds(days) + hours(h) + minutes(mi) + seconds(std::min(sec, 59)) - offset;
}

// Reads either a sign with four digits or a zone name. "-0530" gives minus 330 minutes. An empty
// word matches no name, so a date without a zone is refused.
std::optional<minutes> zone_offset(Cursor& c) {
  if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    bool neg = c.s.front() == '-';
    c.s.remove_prefix(1);
    auto hh = c.number(2, 2);
    auto mm = c.number(2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    minutes off = hours(*hh) + minutes(*mm);
    return neg ? -off : off;
  }
  auto name = utf8::ascii_lower(c.word());
  static const std::map<std::string, int, std::less<>> kZones = {
      {"gmt", 0},  {"ut", 0},   {"utc", 0},  {"z", 0},    {"est", -5}, {"edt", -4},
      {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  auto it = kZones.find(name);
  if (it == kZones.end()) return std::nullopt;
  return hours(it->second);
}

// [day-of-week ","] day month year hh:mm[:ss] zone
std::optional<sys_seconds> rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_space();
  std::optional<int> weekday;
  // The weekday is optional, but text that does not start with a digit must start with one. A long
  // name such as "Sunday" fails here and leaves the date to rfc850.
  if (!c.s.empty() && !(c.s.front() >= '0' && c.s.front() <= '9')) {
    weekday = index_of(kDays, c.word());
    if (!weekday) return std::nullopt;
    c.skip_space();
    if (!c.literal(',')) return std::nullopt;
    c.skip_space();
  }
  auto d = c.number(1, 2);
  c.skip_space();
  auto mon = index_of(kMonths, c.word());
  c.skip_space();
  // The width of the year is measured as well as its value, because "94" and "0094" read as the
  // same number but mean different years.
  const std::size_t before = c.s.size();
  auto y = c.number(2, 4);
  const std::size_t digits = before - c.s.size();
  c.skip_space();
  auto h = c.number(2, 2);
  if (!d || !mon || !y || !h || !c.literal(':')) return std::nullopt;
  auto mi = c.number(2, 2);
  if (!mi) return std::nullopt;
  int sec = 0;
  if (c.literal(':')) {
    auto s = c.number(2, 2);
    if (!s) return std::nullopt;
    sec = *s;
  }
  c.skip_space();
  auto off = zone_offset(c);
  c.skip_space();
  if (!off || !c.s.empty()) return std::nullopt;
  int full_year = *y;
  // Two digits split at 50, so "49" is 2049 and "94" is 1994. Three digits count from 1900, so
  // "104" is 2004; four are taken as written.
  if (digits == 2) full_year += *y < 50 ? 2000 : 1900;
  else if (digits == 3) full_year += 1900;
  return civil(full_year, *mon + 1, *d, *h, *mi, sec, weekday, *off);
}

// "%A, %d-%b-%y %H:%M:%S GMT"
std::optional<sys_seconds> rfc850(std::string_view text) {
  // Requires the long weekday name, hyphens between the date parts, seconds and the zone GMT.
  Cursor c{text};
  c.skip_space();
  auto weekday = index_of(kLongDays, c.word());
  if (!weekday || !c.literal(',')) return std::nullopt;
  c.skip_space();
  auto d = c.number(1, 2);
  if (!d || !c.literal('-')) return std::nullopt;
  auto mon = index_of(kMonths, c.word());
  if (!mon || !c.literal('-')) return std::nullopt;
  auto y = c.number(2, 2);
  c.skip_space();
  auto h = c.number(1, 2);
  if (!y || !h || !c.literal(':')) return std::nullopt;
  auto mi = c.number(1, 2);
  if (!mi || !c.literal(':')) return std::nullopt;
  auto s = c.number(1, 2);
  c.skip_space();
  if (!s || !utf8::ascii_iequals(c.word(), "gmt")) return std::nullopt;
  c.skip_space();
  if (!c.s.empty()) return std::nullopt;
  // The split here is at 70, not 50 as in rfc2822: "69" is 2069 and "70" is 1970. The weekday
  // check in civil then drops a date whose day does not fit the chosen century.
  return civil(*y < 70 ? 2000 + *y : 1900 + *y, *mon + 1, *d, *h, *mi, *s, weekday, minutes(0));
}

// "%a %b %e %H:%M:%S %Y"
std::optional<sys_seconds> asctime_form(std::string_view text) {
  // This form names no zone and is read as UTC. The year comes last, and skip_space absorbs the
  // extra blank before a one-digit day.
  Cursor c{text};
  c.skip_space();
  auto weekday = index_of(kDays, c.word());
  c.skip_space();
  auto mon = index_of(kMonths, c.word());
  c.skip_space();
  auto d = c.number(1, 2);
  c.skip_space();
  auto h = c.number(1, 2);
  if (!weekday || !mon || !d || !h || !c.literal(':')) return std::nullopt;
  auto mi = c.number(1, 2);
  if (!mi || !c.literal(':')) return std::nullopt;
  auto s = c.number(1, 2);
  c.skip_space();
  auto y = c.number(4, 4);
  c.skip_space();
  if (!s || !y || !c.s.empty()) return std::nullopt;
  return civil(*y, *mon + 1, *d, *h, *mi, *s, weekday, minutes(0));
}

}  // namespace

// The length is big-endian here, unlike the little-endian one of game_identity's field, so the two
// are not interchangeable.
void component(util::Sha256& hasher, std::string_view field) {
  auto length = big_endian(field.size());
  hasher.update(std::span<const std::uint8_t>(length));
  hasher.update(field);
}

std::optional<Key> request_key(const tvl::http::Request& request) {
  if (request.method != "GET" || !request.body.empty()) return std::nullopt;
  std::map<std::string, std::vector<std::string_view>> headers;
  // Lower-case names in a sorted map make the key independent of the case and order of different
  // headers. Repeated values of one header keep their order, which does affect the key.
  for (const auto& h : request.headers) headers[utf8::ascii_lower(h.name)].push_back(h.value);
  if (request.user_agent) headers["user-agent"].push_back(*request.user_agent);

  if (auto it = headers.find("cache-control"); it != headers.end()) {
    for (auto value : it->second) {
      // Directives that cannot be read might forbid caching, so the request is not cached.
      if (!visible_ascii(value)) return std::nullopt;
      bool refused = false;
      for_each_directive(value, [&](std::string_view name, std::string_view arg) {
        if (utf8::ascii_iequals(name, "no-store") || utf8::ascii_iequals(name, "no-cache")) refused = true;
        if (utf8::ascii_iequals(name, "max-age") && trim_quotes(trim_ows(arg)) == "0") refused = true;
      });
      if (refused) return std::nullopt;
    }
  }
  if (headers.contains("pragma")) return std::nullopt;

  util::Sha256 hasher;
  component(hasher, "provider-json-v1");
  component(hasher, request.url);
  for (const auto& [name, values] : headers) {
    component(hasher, name);
    // The count marks where the values of a header end. Without it, header a with values b, c and
    // d would hash like header a with value b followed by header c with value d.
    auto count = big_endian(values.size());
    hasher.update(std::span<const std::uint8_t>(count));
    for (auto v : values) component(hasher, v);
  }
  return detail::digest_of_hex(hasher.finish_hex());
}

std::optional<nanoseconds> response_ttl(const tvl::http::Headers& headers, nanoseconds cap,
                                        env::WallClock::time_point wall_now) {
  // Starts at the cap, and each header below can only shorten it or refuse. With a 15 s cap,
  // max-age=10 and Age 4, the result is 6 s.
  nanoseconds lifetime = cap;
  if (headers.contains("set-cookie")) return std::nullopt;
  for (auto value : headers.get_all("vary")) {
    if (!visible_ascii(value)) return std::nullopt;
    // Only an item that is exactly "*" varies on everything; "*=" is some
    // other (odd) field name.
    bool star = false;
    for_each_item(value, [&](std::string_view item) { star = star || trim_ows(item) == "*"; });
    if (star) return std::nullopt;
  }
  for (auto value : headers.get_all("cache-control")) {
    if (!visible_ascii(value)) return std::nullopt;
    bool refused = false;
    for_each_directive(value, [&](std::string_view name, std::string_view arg) {
      if (utf8::ascii_iequals(name, "no-store") || utf8::ascii_iequals(name, "no-cache")) {
        refused = true;
      } else if (utf8::ascii_iequals(name, "max-age")) {
        auto secs = parse_u64_plus(trim_quotes(trim_ows(arg)));
        if (!secs) {
          refused = true;
          return;
        }
        // The raw number is compared before it is converted, since a huge max-age would overflow
        // as nanoseconds. The + 1 admits values equal to the whole seconds: for a 15.5 s lifetime,
        // 15 shortens it to 15 s, while 16 leaves it alone.
        if (*secs < static_cast<std::uint64_t>(duration_cast<seconds>(lifetime).count()) + 1)
          lifetime = std::min<nanoseconds>(lifetime, seconds(*secs));
      }
    });
    if (refused) return std::nullopt;
  }
  if (auto age = headers.get("age")) {
    if (age->empty() || !visible_ascii(*age)) return std::nullopt;
    auto secs = parse_u64_plus(*age);
    if (!secs) return std::nullopt;
    auto whole = static_cast<std::uint64_t>(duration_cast<seconds>(lifetime).count());
    // Age comes off the lifetime already limited by cap and max-age, in whole seconds. The
    // comparison keeps the unsigned subtraction from wrapping when the age is larger.
    lifetime = *secs >= whole ? nanoseconds(0) : nanoseconds(seconds(whole - *secs));
  }
  if (auto expires = headers.get("expires")) {
    if (!visible_ascii(*expires)) return std::nullopt;
    auto at = http_date(*expires);
    // An unreadable date refuses caching instead of being ignored; "Expires: 0" ends here.
    if (!at) return std::nullopt;
    lifetime = std::min(lifetime, detail::time_until(*at, wall_now));
  }
  // This is also where max-age=0 ends, as it sets the lifetime to zero without refusing.
  if (lifetime <= nanoseconds(0)) return std::nullopt;
  return lifetime;
}

// The order does not change the result, as no text fits two forms: the first needs a comma after a
// short day name or a leading digit, the second a long day name, the third a short one without a
// comma.
std::optional<sys_seconds> http_date(std::string_view text) {
  if (auto t = rfc2822(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime_form(text);
}

// ---- The store ----

std::size_t HttpState::KeyHash::operator()(const Key& k) const {
  // The keys are digests already; the seed keeps bucket order unpredictable
  // from outside.
  std::uint64_t h = seed;
  // Only the first 8 of the 32 bytes choose the bucket; the map still compares whole keys, so a
  // collision cannot return another request's body.
  for (std::size_t i = 0; i < 8; ++i) h = (h ^ k[i]) * 0x100000001b3ull;
  return static_cast<std::size_t>(h);
}

// The caller must hold cache_mu_. The size is subtracted before the erase, while the body can
// still be reached, so that bytes stays the sum of all stored bodies. An entry is already dead at
// its exact expiry time.
void HttpState::Cache::expire(env::SteadyClock::time_point now) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.expires_at <= now) {
      bytes -= it->second.body->size();
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

HttpState::HttpState(const env::Env& env, HttpLimits limits)
    : env_(env),
      limits_(limits),
      cache_{std::unordered_map<Key, Entry, KeyHash>(0, KeyHash{std::random_device{}()}), 0},
      origins_(0, KeyHash{std::random_device{}()}),
      global_(std::make_shared<detail::FairSemaphore>(limits.global_permits)) {}

HttpState::~HttpState() = default;

std::optional<Body> HttpState::get(const Key& key) {
  const auto now = env_.steady_now();
  std::lock_guard lock(cache_mu_);
  cache_.expire(now);
  auto it = cache_.entries.find(key);
  if (it == cache_.entries.end()) return std::nullopt;
  // A hit renews only the place in the eviction order, not the expiry time.
  it->second.last_used = now;
  // The reader shares ownership, so the body stays valid after the entry is evicted or replaced.
  return it->second.body;
}

void HttpState::insert(const Key& key, std::string body, nanoseconds lifetime) {
  if (lifetime <= nanoseconds(0) || limits_.cache_entries == 0) return;
  // A body refused here or above leaves an older entry under the same key in place. This check
  // also guarantees that the body fits once enough entries are evicted.
  if (body.size() > std::min(limits_.entry_bytes, limits_.cache_bytes)) return;
  auto shared = std::make_shared<const std::string>(std::move(body));
  const auto now = env_.steady_now();
  std::lock_guard lock(cache_mu_);
  // Dead entries go first, so that they do not push out live ones.
  cache_.expire(now);
  // The entry being replaced is removed before room is counted; otherwise its bytes could force
  // out an unrelated entry.
  if (auto it = cache_.entries.find(key); it != cache_.entries.end()) {
    cache_.bytes -= it->second.body->size();
    cache_.entries.erase(it);
  }
  const std::uint64_t size = shared->size();
  // Evicts one entry per round until both the count and the bytes fit. With room for 128 entries
  // and 128 stored, one goes. Each round scans the whole map, which the entry limit keeps short.
  while (cache_.entries.size() >= limits_.cache_entries || cache_.bytes + size > limits_.cache_bytes) {
    if (cache_.entries.empty()) break;
    auto oldest = cache_.entries.begin();
    for (auto it = cache_.entries.begin(); it != cache_.entries.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    cache_.bytes -= oldest->second.body->size();
    cache_.entries.erase(oldest);
  }
  cache_.bytes += size;
  auto ttl = std::min(lifetime, limits_.max_ttl);
  cache_.entries.insert_or_assign(key, Entry{std::move(shared), now + ttl, now});
}

// May include entries past their expiry, because only get and insert remove those.
std::size_t HttpState::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.entries.size();
}

// Counts body bytes only, without keys or map overhead. An evicted body that a reader still holds
// is no longer counted.
std::uint64_t HttpState::cache_bytes() const {
  std::lock_guard lock(cache_mu_);
  return cache_.bytes;
}

}  // namespace tvl::sources::http::cache
