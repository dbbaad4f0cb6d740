/*
 * Tests the cache of HTTP responses and the limits placed on requests to each origin. A request
 * either gets a key or stays out of the cache, the response headers set how long an answer lives,
 * and HttpState keeps the entries and hands out permits. An origin carries its own permits,
 * spacing between starts and cool-down, and acquire has to get past all of them. The clock is
 * frozen: threads park inside acquire, the test polls the permit counters until they are there,
 * and then advances the time, releases a permit or cancels.
 */
#include "mods/http_cache/http_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "platform/runtime/cancellation.h"
#include "result_matchers.h"
#include "test_support.h"
#include "test_env.h"

namespace tvl::sources::http::cache {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using test::IsError;
using tvl::http::Headers;
using tvl::http::Request;

// A long cool-down, a blocked origin and a queue time-out share this message, so the text does not
// tell them apart.
constexpr std::string_view kThrottled = "来源请求处于限流冷却或并发队列已超时，请稍后重试";

// The method stays at its default, which request_key accepts as a plain GET.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}


TEST(RequestKey, WhatMayBeCached) {
  struct Case {
    const char* name;
    Request request;
    bool cached;
  };
  // The base request is cacheable by itself, so a missing key is due to the added header.
  auto with = [](std::string name, std::string value) {
    Request r = get("https://api.example.org/v2/search?q=a");
    r.header(std::move(name), std::move(value));
    return r;
  };
  Request post = get("https://api.example.org/v2/search");
  post.method = "POST";
  Request get_with_body = get("https://api.example.org/v2/search");
  get_with_body.body = "{}";
  const Case cases[] = {
      {"plain GET", get("https://api.example.org/v2/search?q=a"), true},
      {"POST", post, false},
      {"GET with a body", get_with_body, false},
      {"no-cache", with("Cache-Control", "no-cache"), false},
      {"No-Cache in another case", with("cache-control", "No-Cache"), false},
      {"no-store among others", with("Cache-Control", "public, no-store"), false},
      {"max-age 0", with("Cache-Control", "max-age=0"), false},
      {"quoted max-age 0", with("Cache-Control", "max-age=\"0\""), false},
      {"max-age 5", with("Cache-Control", "max-age=5"), true},
      {"any Pragma", with("Pragma", "whatever"), false},
      {"control byte", with("Cache-Control", "max-age=5\x01"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_key(c.request).has_value(), c.cached);
  }
}

TEST(RequestKey, HeadersTakePart) {
  Request a = get("https://api.example.org/x");
  a.header("Accept", "application/json").header("x-api-key", "k1");
  Request b = get("https://api.example.org/x");
  // The same two headers in the other order and with another spelling of Accept: neither changes
  // the key.
  b.header("x-api-key", "k1").header("accept", "application/json");
  EXPECT_EQ(request_key(a), request_key(b));

  Request c = get("https://api.example.org/x");
  // Values of a repeated header keep their order, because swapping them can change what the
  // request means.
  c.header("Accept", "a").header("Accept", "b");
  Request d = get("https://api.example.org/x");
  d.header("Accept", "b").header("Accept", "a");
  EXPECT_NE(request_key(c), request_key(d));

  Request e = a;
  // The last header is the API key. An answer fetched with one key must not be served to a request
  // that carries another.
  e.headers.back().value = "k2";
  EXPECT_NE(request_key(a), request_key(e));

  Request f = a;
  f.user_agent = "Tolvane/1.0.1";
  EXPECT_NE(request_key(a), request_key(f));
  Request g = get("https://api.example.org/x?b=1");
  EXPECT_NE(request_key(a), request_key(g));
}

TEST(ResponseTtl, Table) {
  // A whole second, so that formatting it as an HTTP date and reading it back loses nothing.
  const auto now = env::WallClock::from_time_t(1'700'000'000);
  auto date = [](env::WallClock::time_point t) {
    // IMF-fixdate of a whole second.
    auto tt = env::WallClock::to_time_t(t);
    std::tm tm{};
    // HTTP dates are in GMT, so local time would shift the result by the host's zone.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::chrono::seconds> ttl;
  };
  // 15 s is both the default and the cap: 60 becomes 15, while 5 with an age of 3 leaves 2. With
  // an age of 9 nothing is left, so there is no lifetime. Numbers that cannot be read or that
  // overflow also give none and do not fall back to the default. For Vary, only a list member that
  // is exactly "*" after trimming prevents caching; "*=" and "**" are taken as ordinary names.
  const Case cases[] = {
      {"no caching headers", {}, 15s},
      {"max-age 60 is capped", {{"Cache-Control", "max-age=60"}}, 15s},
      {"max-age 5 with age 3", {{"Cache-Control", "max-age=5"}, {"Age", "3"}}, 2s},
      {"max-age 5 with age 9", {{"Cache-Control", "max-age=5"}, {"Age", "9"}}, std::nullopt},
      {"empty age", {{"Cache-Control", "max-age=5"}, {"Age", ""}}, std::nullopt},
      {"age not a number", {{"Cache-Control", "max-age=5"}, {"Age", "soon"}}, std::nullopt},
      {"max-age +7", {{"Cache-Control", "max-age=+7"}}, 7s},
      {"max-age -1", {{"Cache-Control", "max-age=-1"}}, std::nullopt},
      {"quoted max-age", {{"Cache-Control", "max-age=\"9\""}}, 9s},
      {"lone plus", {{"Cache-Control", "max-age=+"}}, std::nullopt},
      {"overflowing max-age", {{"Cache-Control", "max-age=99999999999999999999999"}}, std::nullopt},
      {"private is ignored", {{"Cache-Control", "private, max-age=4"}}, 4s},
      {"no-cache", {{"Cache-Control", "No-Cache"}}, std::nullopt},
      {"set-cookie", {{"Set-Cookie", "a=b"}}, std::nullopt},
      {"vary accept-encoding", {{"Vary", "Accept-Encoding"}}, 15s},
      {"vary star among others", {{"Vary", "Accept, *"}}, std::nullopt},
      {"vary star with blanks", {{"Vary", " * "}}, std::nullopt},
      {"vary star in a second value", {{"Vary", "Accept"}, {"Vary", "*"}}, std::nullopt},
      {"vary star-equals is a name", {{"Vary", "*="}}, 15s},
      {"vary star, blank, equals", {{"Vary", "* ="}}, 15s},
      {"vary star-equals among others", {{"Vary", "a, *="}}, 15s},
      {"vary star-star", {{"Vary", "**"}}, 15s},
      {"expires in the past", {{"Expires", date(now - 10s)}}, std::nullopt},
      {"expires in 6 s", {{"Expires", date(now + 6s)}}, 6s},
      {"unparsable expires", {{"Expires", "tomorrow"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ttl = response_ttl(c.headers, 15s, now);
    if (!c.ttl) {
      EXPECT_FALSE(ttl.has_value());
    } else {
      ASSERT_TRUE(ttl.has_value());
      EXPECT_EQ(*ttl, *c.ttl);
    }
  }
}

TEST(HttpDate, ThreeForms) {
  const auto expected = env::WallClock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  // 09:49:37 at +0100 is 08:49:37 in UTC. The last form has no seconds, so it lies 37 s before the
  // others.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 09:49:37 +0100", "6 Nov 1994 08:49 GMT"}) {
    SCOPED_TRACE(text);
    auto t = http_date(text);
    ASSERT_TRUE(t.has_value());
    auto want = std::string_view(text) == "6 Nov 1994 08:49 GMT" ? expected - 37s : expected;
    EXPECT_EQ(*t, want);
  }
  // That day was a Sunday, so "Mon" contradicts the date, and 31 February does not exist. Both are
  // refused and not adjusted to a nearby day.
  for (const char* text : {"", "yesterday", "Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(http_date(text).has_value());
  }
}

class CacheTest : public testing::Test {
 protected:
  CacheTest() { env.freeze(); }
  // Keys differ in the first byte only, which is enough for the 256 different values of n.
  static Key key(std::uint8_t n) {
    Key k{};
    k[0] = n;
    return k;
  }
  test::TestEnv env;
};

TEST_F(CacheTest, EntryLimitAndExpiry) {
  HttpState state(env);
  // One byte above 2 MiB is dropped without an error; exactly 2 MiB, below, is kept. The byte
  // count covers the body and not the key.
  state.insert(key(1), std::string(2 * 1024 * 1024 + 1, 'x'), 10s);
  EXPECT_FALSE(state.get(key(1)).has_value());
  state.insert(key(2), std::string(2 * 1024 * 1024, 'x'), 10s);
  ASSERT_TRUE(state.get(key(2)).has_value());
  EXPECT_EQ(state.cache_bytes(), 2u * 1024 * 1024);

  state.insert(key(3), "{}", 60s);  // kept 15 s at most
  // One nanosecond before the end the entry is still served; at the end itself it is gone.
  env.advance(15s - 1ns);
  EXPECT_TRUE(state.get(key(3)).has_value());
  env.advance(1ns);  // exactly at expires_at
  EXPECT_FALSE(state.get(key(3)).has_value());
  // Entry 2 had 10 s and has run out as well, so both counters are back at zero.
  EXPECT_EQ(state.cache_size(), 0u);
  EXPECT_EQ(state.cache_bytes(), 0u);

  // A lifetime of zero is over at once, so the entry can never be read.
  state.insert(key(4), "{}", 0s);
  EXPECT_FALSE(state.get(key(4)).has_value());
}

TEST_F(CacheTest, EvictsLeastRecentlyUsed) {
  HttpState state(env);
  // 128 entries fill the table. All this takes 128 ms of a 10 s lifetime, so what disappears later
  // was evicted and did not expire.
  for (int i = 0; i < 128; ++i) {
    state.insert(key(static_cast<std::uint8_t>(i)), "{}", 10s);
    // Gives each entry its own time of use, so that the oldest one is not a tie.
    env.advance(1ms);
  }
  // Entry 0 was inserted first but looked up last.
  ASSERT_TRUE(state.get(key(0)).has_value());
  env.advance(1ms);
  // Entry 129 needs room. The lookup above made entry 0 recent, so entry 1 is now the least
  // recently used and has to go.
  state.insert(key(200), "[]", 10s);
  EXPECT_EQ(state.cache_size(), 128u);
  EXPECT_TRUE(state.get(key(0)).has_value());
  EXPECT_FALSE(state.get(key(1)).has_value());
  EXPECT_TRUE(state.get(key(200)).has_value());
}

TEST_F(CacheTest, ByteBoundEvicts) {
  HttpLimits limits;
  limits.cache_bytes = 10;
  HttpState state(env, limits);
  state.insert(key(1), "123456", 10s);
  env.advance(1ms);
  // 6 + 6 = 12 bytes exceed the bound of 10, so the older entry leaves and 6 remain.
  state.insert(key(2), "123456", 10s);
  EXPECT_FALSE(state.get(key(1)).has_value());
  EXPECT_TRUE(state.get(key(2)).has_value());
  EXPECT_LE(state.cache_bytes(), 10u);
}

class LimitsTest : public testing::Test {
 protected:
  LimitsTest() { env.freeze(); }
  test::TestEnv env;
  runtime::CancellationToken token;
};

TEST_F(LimitsTest, OriginsByScheme) {
  HttpState state(env);
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case c : {Case{"ftp://example.org/a", false}, Case{"mailto:a@example.org", false},
                       Case{"not a url", false}, Case{"https://api.example.org/a", true}}) {
    SCOPED_TRACE(c.url);
    auto o = state.origin(c.url);
    if (c.ok) TVL_EXPECT_OK(o);
    else EXPECT_THAT(o, IsError(Kind::Invalid, "来源请求地址无效"));
  }
  TVL_ASSIGN_OR_FAIL(auto a, state.origin("https://api.example.org/a"));
  TVL_ASSIGN_OR_FAIL(auto b, state.origin("https://api.example.org:443/b?c"));
  TVL_ASSIGN_OR_FAIL(auto c, state.origin("https://api.example.org:8443/a"));
  // The same object is returned, because 443 is the default port for https and the path does not
  // count. Both addresses therefore share permits and cool-down, while port 8443 is an origin of
  // its own.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(LimitsTest, BackoffSeries) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  // The wait doubles with each failure; the sixth would be 32 s and is held at 30.
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (auto want : expected) {
    SCOPED_TRACE(want.count());
    const auto now = env.steady_now();
    // Without a Retry-After header the wait follows from the number of failures so far.
    o->backoff({});
    ASSERT_EQ(o->cooldown().kind, Cooldown::Kind::Until);
    EXPECT_EQ(o->cooldown().until - now, want);
    env.advance(want);  // let it run out, so the next one is its own
  }
  // A success resets the count, so the next failure starts again at 1 s.
  o->success();
  EXPECT_EQ(o->failures(), 0u);
  const auto now = env.steady_now();
  o->backoff({});
  EXPECT_EQ(o->cooldown().until - now, 1s);
}

TEST_F(LimitsTest, RetryAfter) {
  HttpState state(env);
  // The cool-down one throttled answer starts on a fresh origin, after
  // `zero_waits` earlier answers that asked for no wait at all.
  auto cooldown_of = [&](Headers headers, int zero_waits = 0) -> std::optional<std::chrono::nanoseconds> {
    // A new state for each call, since a cool-down left by an earlier call would hide a shorter
    // one.
    HttpState fresh(env);
    auto p = TVL_MUST(fresh.origin("https://api.example.org/"));
    for (int i = 0; i < zero_waits; ++i) p->backoff({{"Retry-After", "0"}});
    const auto now = env.steady_now();
    p->backoff(headers);
    if (p->cooldown().kind != Cooldown::Kind::Until) return std::nullopt;
    return p->cooldown().until - now;
  };
  auto date_in = [&](std::chrono::seconds d) {
    auto tt = env::WallClock::to_time_t(env.wall_now() + d);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  // A whole second again, so that a date 10 s ahead comes back as exactly 10 s.
  env.set_wall(env::WallClock::from_time_t(1'700'000'000));
  // Of several values the longest wait wins, here 7 s. The next line shows that a wait asked for
  // by the server may exceed the 30 s cap of the series.
  EXPECT_EQ(cooldown_of({{"Retry-After", "3"}, {"Retry-After", "7"}}), std::chrono::nanoseconds(7s));
  EXPECT_EQ(cooldown_of({{"Retry-After", "120"}}), std::chrono::nanoseconds(120s));
  EXPECT_EQ(cooldown_of({{"Retry-After", date_in(10s)}}), std::chrono::nanoseconds(10s));
  // An explicit zero means no wait, even after four earlier throttled answers. A date in the past
  // means the same, while an unreadable value falls back to the first step of the series, 1 s.
  EXPECT_EQ(cooldown_of({{"Retry-After", "0"}}, 4), std::nullopt);
  EXPECT_EQ(cooldown_of({{"Retry-After", date_in(-10s)}}), std::nullopt);
  EXPECT_EQ(cooldown_of({{"Retry-After", "soon"}}), std::chrono::nanoseconds(1s));

  TVL_ASSIGN_OR_FAIL(auto huge, state.origin("https://huge.example.org/"));
  // Too large for an integer, but it still means a very long wait. The origin is blocked and the
  // header is not ignored.
  huge->backoff({{"Retry-After", "99999999999999999999999"}});
  EXPECT_EQ(huge->cooldown().kind, Cooldown::Kind::Blocked);
  EXPECT_THAT(state.acquire(huge, token), IsError(Kind::Other, std::string(kThrottled)));

  // A running cool-down is never shortened.
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  o->backoff({{"Retry-After", "20"}});
  auto until = o->cooldown().until;
  // 2 s from now would end before the 20 s already running, so the end stays where it was.
  o->backoff({{"Retry-After", "2"}});
  EXPECT_EQ(o->cooldown().until, until);
}

// Dates on both sides of the range a nanosecond time point holds (about
// 1678 to 2261): a past one is past, a future one is far away, however far.
TEST_F(LimitsTest, DatesAroundTheClockRange) {
  using namespace std::chrono;
  HttpState state(env);
  const auto now = env::WallClock::from_time_t(1'700'000'000);  // 2023-11-14
  env.set_wall(now);
  // The weekday is computed from the date, because http_date refuses a day name that does not fit.
  auto imf = [](year_month_day ymd) {
    constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // c_encoding counts from Sunday as 0, like kDays, while months count from 1.
    return std::string(kDays[weekday(sys_days(ymd)).c_encoding()]) + ", " +
           std::to_string(static_cast<unsigned>(ymd.day())) + " " +
           kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year())) +
           " 07:28:00 GMT";
  };
  struct Case {
    int year;
    bool future;
    Cooldown::Kind cooldown;  // after a Retry-After of that date
  };
  // A signed 64-bit count of nanoseconds spans about 292 years. October 2262 is past its end as a
  // date, but only about 239 years after 2023, so the wait still fits. 2415 is about 392 years
  // away and does not fit, so the origin is blocked.
  const Case cases[] = {
      {1677, false, Cooldown::Kind::None},   {1678, false, Cooldown::Kind::None},
      {2261, true, Cooldown::Kind::Until},   {2262, true, Cooldown::Kind::Until},
      {2415, true, Cooldown::Kind::Blocked}, {9999, true, Cooldown::Kind::Blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    const year_month_day ymd{year(c.year), October, day(21)};
    const std::string text = imf(ymd);
    auto at = http_date(text);
    ASSERT_TRUE(at.has_value()) << text;
    EXPECT_EQ(*at, sys_days(ymd) + 7h + 28min);

    const auto ttl = response_ttl({{"Expires", text}}, 15s, now);
    if (c.future) {
      // However far away the date is, the lifetime is held at 15 s; an overflow could turn it into
      // a past one.
      EXPECT_EQ(ttl, std::optional<nanoseconds>(15s));
    } else {
      EXPECT_FALSE(ttl.has_value());
    }

    // One host for each year, so that no cool-down carries over to the next case.
    TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://y" + std::to_string(c.year) + ".example.org/"));
    const auto before = env.steady_now();
    o->backoff({{"Retry-After", text}});
    EXPECT_EQ(o->cooldown().kind, c.cooldown);
    if (c.cooldown == Cooldown::Kind::Until) {
      // The real distance is about 238 years. A wrapped or shortened value would fall below 200.
      EXPECT_GT(o->cooldown().until - before, hours(24 * 365 * 200));
    }
    if (c.future) {
      // Holds for both kinds: a blocked origin is refused, and so is a wait far beyond what
      // acquire accepts.
      EXPECT_THAT(state.acquire(o, token), IsError(Kind::Other, std::string(kThrottled)));
    }
  }
  // Written as a server sends it.
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://far.example.org/"));
  o->backoff({{"Retry-After", "Wed, 21 Oct 2415 07:28:00 GMT"}});
  EXPECT_EQ(o->cooldown().kind, Cooldown::Kind::Blocked);
}

TEST_F(LimitsTest, CooldownBeyondTheWaitFailsAtOnce) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  o->backoff({{"Retry-After", "120"}});
  // The clock is frozen and nobody advances it, so returning at all shows that acquire did not
  // start to wait.
  EXPECT_THAT(state.acquire(o, token), IsError(Kind::Other, std::string(kThrottled)));
}

TEST_F(LimitsTest, CooldownIsWaitedOnTheEnvClock) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  o->backoff({{"Retry-After", "5"}});
  std::atomic<bool> done{false};
  std::optional<Result<Permit>> got;
  std::thread waiter([&] {
    got = state.acquire(o, token);
    done = true;
  });
  // Parked in the cool-down with its origin permit; the frozen clock keeps it there.
  ASSERT_TRUE(test::wait_until([&] { return o->permits_available() == 1; }));
  EXPECT_FALSE(done.load());
  // Ends the cool-down exactly, and the parked thread can go on.
  env.advance(5s);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  // `got` is a plain variable written by the other thread; joining first makes it correct to read
  // it below.
  waiter.join();
  TVL_ASSERT_OK(*got);
}

TEST_F(LimitsTest, ThirdRequestWaitsAndTimesOut) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  TVL_ASSIGN_OR_FAIL(auto first, state.acquire(o, token));
  // Starts are 200 ms apart. Without this step the next acquire would wait in this thread for a
  // clock that nobody moves.
  env.advance(200ms);
  TVL_ASSIGN_OR_FAIL(auto second, state.acquire(o, token));
  // Two request starts are spaced: the second took its start at +200 ms.
  std::atomic<bool> done{false};
  std::optional<Result<Permit>> third;
  std::thread waiter([&] {
    third = state.acquire(o, token);
    done = true;
  });
  // An origin has two permits and both are held, so the third request queues for one.
  ASSERT_TRUE(test::wait_until([&] { return o->permits_waiting() == 1; }));
  EXPECT_FALSE(done.load());
  // Longer than a request may queue. No permit has been released, so the time-out is what ends the
  // wait.
  env.advance(31s);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  waiter.join();
  EXPECT_THAT(*third, IsError(Kind::Other, std::string(kThrottled)));
  // The failed wait held nothing: releasing one lets the next one in.
  first.release();
  TVL_EXPECT_OK(state.acquire(o, token));
}

TEST_F(LimitsTest, StartsAreSpaced) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  TVL_ASSIGN_OR_FAIL(auto first, state.acquire(o, token));
  // With its permit back, just the spacing can hold up the second request.
  first.release();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto p = state.acquire(o, token);
    EXPECT_TRUE(p.has_value());
    done = true;
  });
  // One of the two permits is taken again, so the thread has passed the queue and is waiting for
  // its start time.
  ASSERT_TRUE(test::wait_until([&] { return o->permits_available() == 1; }));
  EXPECT_FALSE(done.load());  // 200 ms have not passed on the frozen clock
  env.advance(200ms);
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  waiter.join();
}

TEST_F(LimitsTest, CancellationEndsTheWait) {
  HttpState state(env);
  TVL_ASSIGN_OR_FAIL(auto o, state.origin("https://api.example.org/"));
  o->backoff({{"Retry-After", "5"}});
  // A token of its own; the main thread waits in acquire this time, and the helper thread cancels
  // it.
  runtime::CancellationToken cancel;
  std::thread canceller([&] {
    // Waits for the permit to be taken, so that the cancellation meets a request already in its
    // cool-down. The clock never moves here, so the 5 s cannot run out first.
    if (test::wait_until([&] { return o->permits_available() == 1; })) cancel.cancel();
  });
  EXPECT_THAT(state.acquire(o, cancel), test::IsErrorKind(Kind::Cancelled));
  canceller.join();
}

TEST_F(LimitsTest, GlobalPermits) {
  HttpLimits limits;
  // A single permit for the whole state makes two different origins compete with each other.
  limits.global_permits = 1;
  HttpState state(env, limits);
  TVL_ASSIGN_OR_FAIL(auto a, state.origin("https://a.example.org/"));
  TVL_ASSIGN_OR_FAIL(auto b, state.origin("https://b.example.org/"));
  TVL_ASSIGN_OR_FAIL(auto held, state.acquire(a, token));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto p = state.acquire(b, token);
    EXPECT_TRUE(p.has_value());
    done = true;
  });
  // The second origin has free permits and no earlier start, so the thread can only be queued for
  // the global permit.
  ASSERT_TRUE(test::wait_until([&] { return state.global_waiting() == 1; }));
  EXPECT_FALSE(done.load());
  // Giving the permit back wakes the waiter without the clock being advanced.
  held.release();
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  waiter.join();
}

TEST_F(LimitsTest, OriginTableEviction) {
  HttpState state(env);
  // Holding the pointers keeps all 128 origins in use. None can be evicted then, so another host
  // is refused.
  std::vector<std::shared_ptr<Origin>> held;
  for (int i = 0; i < 128; ++i) {
    TVL_ASSIGN_OR_FAIL(auto o, state.origin(fmt::format("https://h{}.example.org/", i)));
    held.push_back(o);
  }
  EXPECT_THAT(state.origin("https://new.example.org/"), IsError(Kind::Other, "来源并发主机过多，请稍后重试"));
  // Idle but cooling down: still not a candidate.
  held[5]->backoff({});
  // Now nobody uses this origin, but evicting it would lose its 1 s cool-down, and the next
  // request would go out too early.
  held[5].reset();
  EXPECT_THAT(state.origin("https://new.example.org/"), IsError(Kind::Other, "来源并发主机过多，请稍后重试"));
  // Idle and without a cool-down, so it makes room for the new host, and the count stays at 128.
  held[7].reset();
  TVL_EXPECT_OK(state.origin("https://new.example.org/"));
  EXPECT_EQ(state.origin_count(), 128u);
}

}  // namespace
}  // namespace tvl::sources::http::cache
