/*
 * Checks the analytics reporter in three stages: its formatting helpers on fixed inputs, a
 * Reporter posting to a local HTTP server, and the process-wide start, track and finish. Tracked
 * events pass through a bounded queue to a sender that posts them as JSON batches; the server
 * records the requests, and events_of turns their bodies back into events. Config supplies the
 * environment lookup, the clock and the os-release file, so results do not depend on the machine.
 * Sending runs beside the test, so tests wait for a recorded request before relying on the
 * sender's state, and for finish before counting.
 */
#include "shell/analytics/analytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "shell/analytics/analytics_impl.h"
#include "http_server.h"
#include "base/json/json.h"
#include "test_support.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tvl::analytics::Config;
using tvl::analytics::detail::Reporter;
using tvl::analytics::detail::TimePoint;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;
using tvl::test::RecordedRequest;

// The sum is cast to the system clock's own duration, since nanoseconds do not convert implicitly
// to a coarser clock tick.
TimePoint at(sys_days day, nanoseconds in_day) { return TimePoint(duration_cast<system_clock::duration>(day.time_since_epoch() + in_day)); }

// A fixed day lets the expected timestamps be written out in full instead of being computed by the
// code under test.
constexpr sys_days kDay = sys_days(year(2026) / 3 / 14);

// ---- Pure helpers ------------------------------------------------------------

TEST(AnalyticsFormat, TimestampsUseTheFewestExactFractionDigits) {
  struct Case {
    const char* name;
    TimePoint t;
    const char* text;
  } cases[] = {
      {"epoch", TimePoint{}, "1970-01-01T00:00:00Z"},
      {"whole second", at(kDay, 13h + 5min + 9s), "2026-03-14T13:05:09Z"},
      {"milliseconds", at(kDay, 1s + 120ms), "2026-03-14T00:00:01.120Z"},
      {"microseconds", at(kDay, 1s + 120001us), "2026-03-14T00:00:01.120001Z"},
      {"nanoseconds", at(kDay, 1s + 7ns), "2026-03-14T00:00:01.000000007Z"},
      {"last nanosecond of a leap day", at(sys_days(year(2024) / 2 / 29), 24h - 1ns),
       "2024-02-29T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvl::analytics::detail::format_timestamp(c.t), c.text);
  }
}

// The id is the time in whole seconds, rounded down, followed by the random number padded to eight
// digits. The half second is dropped and 42 becomes "00000042".
TEST(AnalyticsFormat, SessionIdIsSecondsThenEightDigits) {
  const auto t = at(kDay, 10h + 500ms);
  const auto secs = std::to_string(floor<seconds>(t).time_since_epoch().count());
  EXPECT_EQ(tvl::analytics::detail::session_id(t, 42), secs + "00000042");
  EXPECT_EQ(tvl::analytics::detail::session_id(t, 0), secs + "00000000");
  EXPECT_EQ(tvl::analytics::detail::session_id(t, 99'999'999), secs + "99999999");
  // A draw of 100,000,000 or more would need a ninth digit and break the fixed width of the id.
  for (int i = 0; i < 1000; ++i) ASSERT_LT(tvl::analytics::detail::session_random(), 100'000'000u);
}

TEST(AnalyticsFormat, SessionChangesOnlyWithTheUtcDate) {
  std::uint32_t draws = 0;
  // The injected source counts its calls, so the draws are 1, 2, 3 and the test can tell exactly
  // when a new session was made.
  tvl::analytics::detail::Sessions sessions([&] { return ++draws; });
  const auto before = at(kDay, 23h + 59min + 59s);
  const std::string first = sessions.id_for(before);
  EXPECT_EQ(sessions.id_for(at(kDay, 23h + 59min + 59s + 999ms)), first);
  const auto after = at(kDay + days(1), 250ms);
  const std::string second = sessions.id_for(after);
  EXPECT_NE(second, first);
  // The new id takes its seconds from the first event of the new day, here midnight itself once
  // the 250 ms are dropped, together with the second draw.
  EXPECT_EQ(second, tvl::analytics::detail::session_id(after, 2));
  EXPECT_EQ(sessions.id_for(at(kDay + days(1), 23h)), second);
  // Going back to an earlier day is a date change too.
  EXPECT_NE(sessions.id_for(before), second);
  // Five lookups used three draws. The return to the first day got a fresh id, so the ids of
  // earlier days are not kept.
  EXPECT_EQ(draws, 3u);
}

// The parser follows the shell-like form of os-release: either kind of quote or none, backslash
// escapes, comments, and the last assignment winning. An empty value counts as absent.
TEST(AnalyticsFormat, OsReleaseVersion) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"double quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"single quoted", "VERSION_ID='22.04'\n", "22.04"},
      {"bare", "ID=fedora\nVERSION_ID=40\n", "40"},
      {"escapes", "VERSION_ID=\"1\\\"2\"\n", "1\"2"},
      {"comment and spaces", "# VERSION_ID=9\n  VERSION_ID = 3.19 \r\n", "3.19"},
      {"last wins", "VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"absent (rolling release)", "NAME=Arch\nBUILD_ID=rolling\n", std::nullopt},
      {"empty", "VERSION_ID=\"\"\n", std::nullopt},
      {"prefix is another key", "VERSION_IDX=5\nVERSION=7\n", std::nullopt},
      {"no newline at end", "VERSION_ID=6", "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvl::analytics::detail::os_release_version(c.text), c.version);
  }
  tvl::test::TempDir dir;
  tvl::test::write_file(dir / "os-release", "VERSION_ID=\"13\"\n");
  // Reading from a file adds one step: a file without the key and a file that does not exist both
  // give "Unknown", so the reported version is not left blank.
  EXPECT_EQ(tvl::analytics::detail::read_os_version(dir / "os-release"), "13");
  tvl::test::write_file(dir / "other", "ID=x\n");
  EXPECT_EQ(tvl::analytics::detail::read_os_version(dir / "other"), "Unknown");
  EXPECT_EQ(tvl::analytics::detail::read_os_version(dir / "missing"), "Unknown");
}

// The accepted keys have one capital, two capitals and ten digits, joined by hyphens. The refused
// ones each bend one part of that: case, nine or eleven digits, an underscore, or a letter among
// the digits.
TEST(AnalyticsFormat, AppKeyForm) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {"T-VL-0000000000", true},  {"A-BC-1234567890", true}, {"a-BC-1234567890", false},
      {"A-Bc-1234567890", false}, {"A-BC-123456789", false}, {"A-BC-12345678901", false},
      {"A_BC-1234567890", false}, {"A-BC-123456789X", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(tvl::analytics::detail::valid_app_key(c.key), c.ok);
  }
}

TEST(AnalyticsFormat, RequestBodyKeysInOrder) {
  // Only two properties are set here; osName and sdkVersion still appear in the body without the
  // caller's help.
  tvl::analytics::detail::SystemProps props;
  props.os_version = "12";
  props.app_version = "1.0.1";
  // The event refers to the properties by address, so they have to outlive the list. The session
  // id is given as finished text: second 1773446401, which is one second into the test day, then
  // 00000042.
  std::vector<tvl::analytics::detail::RequestEvent> events = {
      {"app_started", at(kDay, 1s + 5ms), "177344640100000042", &props}};
  EXPECT_EQ(tvl::analytics::detail::request_body(events),
            "[{\"eventName\":\"app_started\",\"timestamp\":\"2026-03-14T00:00:01.005Z\","
            "\"sessionId\":\"177344640100000042\",\"systemProps\":{\"osName\":\"Linux\","
            "\"osVersion\":\"12\",\"appVersion\":\"1.0.1\",\"sdkVersion\":\"tvl-http@1\"}}]");
}

// ---- Against a collector on 127.0.0.1 ----------------------------------------

struct SentEvent {
  std::string name;
  std::string timestamp;
  std::string session;
};

// The events of one recorded request, in order.
std::vector<SentEvent> events_of(const RecordedRequest& r) {
  auto v = tvl::json::parse(r.body);
  // This has to be an EXPECT, since the ASSERT macros return without a value and cannot be used in
  // a function that returns one. A body that does not parse is recorded as a failure and yields an
  // empty list.
  EXPECT_TRUE(v.has_value()) << r.body;
  std::vector<SentEvent> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->items()) {
    // Each element must carry all three keys, because the results of the lookups are used
    // directly.
    out.push_back({e.find("eventName")->as_string(), e.find("timestamp")->as_string(),
                   e.find("sessionId")->as_string()});
  }
  return out;
}

// Joins the batches in the order in which the server recorded them. Where one batch ends and the
// next begins is lost, so tests about batch sizes use events_of instead.
std::vector<SentEvent> all_events(const HttpServer& server) {
  std::vector<SentEvent> out;
  for (const auto& r : server.requests()) {
    auto batch = events_of(r);
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return out;
}

// Holds handlers until opened (or the server stops).
class Gate {
 public:
  void open() { open_ = true; }
  void wait(HttpExchange& ex) {
    // The handler looks again every 5 ms. The flag is atomic because the test thread opens the
    // gate while a server thread is waiting on it.
    while (!open_ && ex.pause(5ms)) {
    }
  }

 private:
  std::atomic<bool> open_{false};
};

class Collector : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.collector = server.url("/");  // the trailing "/" is dropped
    c.os_release = os_release;
    // No variable is ever found, so a TVL_DISABLE_ANALYTICS set on the developer's machine cannot
    // switch these tests off.
    c.getenv = [](const char*) -> const char* { return nullptr; };
    return c;
  }

  void SetUp() override {
    tvl::test::write_file(os_release, "NAME=Test\nVERSION_ID=\"12.5\"\n");
    // The default is a collector that accepts everything. Tests that need a slow or failing one
    // set their own handler for the same path.
    server.route("/api/v0/events", HttpServer::text(200, "{}"));
  }

  // The order of these members matters: the os-release path is built from the directory, so the
  // directory comes first. Destruction runs in reverse, so the server goes before the runtime and
  // the directory goes last.
  tvl::test::TempDir dir;
  std::filesystem::path os_release = dir / "os-release";
  tvl::runtime::Runtime runtime;
  HttpServer server;
};

TEST_F(Collector, DisabledByEnvironmentSendsNothing) {
  // The presence of the variable is what counts, not its value: the empty string and "false"
  // disable reporting just as "1" does.
  for (const char* value : {"", "1", "false"}) {
    SCOPED_TRACE(std::string("TVL_DISABLE_ANALYTICS=") + value);
    auto c = config();
    c.getenv = [value](const char* name) -> const char* {
      return std::string_view(name) == "TVL_DISABLE_ANALYTICS" ? value : nullptr;
    };
    EXPECT_EQ(Reporter::start(runtime, "1.0.1", c), nullptr);
  }
  // Here the environment is clear again, so the null result can only come from the malformed key.
  auto bad_key = config();
  bad_key.app_key = "not-a-key";
  EXPECT_EQ(Reporter::start(runtime, "1.0.1", bad_key), nullptr);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Collector, EventsAfterMidnightGetANewSession) {
  // The time is kept as an atomic count of nanoseconds because the test moves it while the
  // reporter may be reading it from another thread.
  std::atomic<std::int64_t> now_ns{duration_cast<nanoseconds>(at(kDay, 23h + 59min + 59s + 250ms).time_since_epoch()).count()};
  auto c = config();
  c.clock = [&] { return TimePoint(duration_cast<system_clock::duration>(nanoseconds(now_ns.load()))); };
  auto set = [&](TimePoint t) { now_ns = duration_cast<nanoseconds>(t.time_since_epoch()).count(); };

  // Starting the reporter tracks "app_started" by itself, at the clock's first value of
  // 23:59:59.250.
  auto r = Reporter::start(runtime, "1.0.1", c);
  ASSERT_NE(r, nullptr);
  set(at(kDay, 23h + 59min + 59s + 999ms));
  // An event is stamped when it is tracked, not when it is sent. That is why the clock can be
  // moved on at once, without waiting for the sender.
  r->track("mod_installed");
  set(at(kDay + days(1), 500ms));
  r->track("game_registered");
  set(at(kDay + days(1), 2s));
  r->track("trash_restored");
  r->finish(30s);  // answered once everything before it was posted

  auto sent = all_events(server);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].name, "app_started");
  EXPECT_EQ(sent[0].timestamp, "2026-03-14T23:59:59.250Z");
  EXPECT_EQ(sent[1].timestamp, "2026-03-14T23:59:59.999Z");
  EXPECT_EQ(sent[2].timestamp, "2026-03-15T00:00:00.500Z");
  EXPECT_EQ(sent[3].timestamp, "2026-03-15T00:00:02Z");
  // A session id begins with the second of its first event, so the expected prefixes are 23:59:59
  // of the first day and 00:00:00 of the next.
  const auto before = std::to_string(floor<seconds>(at(kDay, 23h + 59min + 59s)).time_since_epoch().count());
  const auto after = std::to_string(floor<seconds>(at(kDay + days(1), 0s)).time_since_epoch().count());
  EXPECT_EQ(sent[0].session, sent[1].session);
  EXPECT_EQ(sent[2].session, sent[3].session);
  EXPECT_NE(sent[0].session, sent[2].session);
  EXPECT_EQ(sent[0].session.substr(0, before.size()), before);
  EXPECT_EQ(sent[2].session.substr(0, after.size()), after);
  for (const auto& e : sent) {
    SCOPED_TRACE(e.name);
    // Ten digits of seconds and eight random ones make eighteen.
    EXPECT_TRUE(std::regex_match(e.session, std::regex("[0-9]{18}")));
  }
}

TEST_F(Collector, FullQueueDropsAndBatchesStaySmall) {
  Gate gate;
  std::atomic<int> seen{0};
  server.route("/api/v0/events", [&](HttpExchange& ex) {
    // Holding the first request keeps the sender occupied, so nothing leaves the queue while the
    // test fills it.
    if (seen++ == 0) gate.wait(ex);  // the collector is slow with the first request
    ex.reply(200, "{}");
  });
  auto r = Reporter::start(runtime, "1.0.1", config());
  ASSERT_NE(r, nullptr);
  // Without this wait "app_started" might still be in the queue and take up a place, and the
  // number of dropped events would vary.
  ASSERT_TRUE(server.wait_for_requests(1));  // the sender is busy with "app_started"
  // All 150 calls have to return while the sender is blocked: a track on a full queue drops its
  // event instead of waiting for room.
  for (int i = 0; i < 150; ++i) r->track("mod_tags_updated");
  gate.open();
  // A full queue refuses the flush message too, so wait for the batches
  // first; the flush then confirms that nothing else follows.
  ASSERT_TRUE(server.wait_for_requests(1 + tvl::analytics::kQueueCapacity / tvl::analytics::kBatchSize));
  r->finish(30s);

  auto requests = server.requests();
  std::size_t total = 0;
  std::size_t largest = 0;
  for (const auto& req : requests) {
    auto batch = events_of(req);
    EXPECT_LE(batch.size(), tvl::analytics::kBatchSize);
    largest = std::max(largest, batch.size());
    total += batch.size();
  }
  // "app_started", then the 100 that fit in the queue; 50 were dropped.
  EXPECT_EQ(total, 1u + tvl::analytics::kQueueCapacity);
  // At least one batch must be full. The upper bound alone would also hold if each event were
  // posted in a request of its own.
  EXPECT_EQ(largest, tvl::analytics::kBatchSize);
}

TEST_F(Collector, RedirectsAndErrorsLoseTheEventsOnly) {
  std::atomic<int> seen{0};
  server.route("/api/v0/events", [&](HttpExchange& ex) {
    // The first request is answered with a redirect, the second with a server error and later ones
    // normally, so each kind of failure is followed by another event.
    const int n = seen++;
    if (n == 0) ex.reply(302, "", {{"Location", "/elsewhere"}});
    else if (n == 1) ex.reply(500, "oops");
    else ex.reply(200, "{}");
  });
  auto r = Reporter::start(runtime, "1.0.1", config());
  ASSERT_NE(r, nullptr);
  // Each event is tracked only after the previous request has arrived, so no two of them can share
  // a batch and each one meets its own answer.
  ASSERT_TRUE(server.wait_for_requests(1));
  r->track("game_launch_requested");
  ASSERT_TRUE(server.wait_for_requests(2));
  r->track("agent_turn_accepted");
  r->finish(30s);

  auto requests = server.requests();
  // A retry after the error or a followed redirect would show up as a fourth request.
  ASSERT_EQ(requests.size(), 3u);
  const char* expected[] = {"app_started", "game_launch_requested", "agent_turn_accepted"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path, "/api/v0/events");  // the redirect was not followed
    auto batch = events_of(requests[i]);
    ASSERT_EQ(batch.size(), 1u);  // nothing was sent twice
    EXPECT_EQ(batch[0].name, expected[i]);
  }
}

TEST_F(Collector, FinishDoesNotWaitForAStalledCollector) {
  std::atomic<bool> answered{false};
  server.route("/api/v0/events", [&](HttpExchange& ex) {
    // The request is left hanging, and the flag is set only once the stall ends, so it tells
    // whether finish waited that long.
    ex.stall();
    answered = true;
  });
  auto r = Reporter::start(runtime, "1.0.1", config());
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(server.wait_for_requests(1));
  // This event is queued behind the hanging request, so finish is called while there is still
  // something left to send.
  r->track("mod_installed");
  const auto begun = steady_clock::now();
  // Called without an argument to use the default bound; the other tests pass 30 s because they
  // need everything delivered.
  r->finish();
  // It came back on its own bound, well before the request's 4 s limit, and
  // the request is still hanging.
  EXPECT_LT(steady_clock::now() - begun, tvl::analytics::kRequestTimeout);
  EXPECT_FALSE(answered);
}

// The process-wide functions: one slot per process, so one test walks through
// the whole life of it.
TEST(AnalyticsProcess, StartTrackFinish) {
  tvl::test::TempDir dir;
  tvl::test::write_file(dir / "os-release", "VERSION_ID=\"12\"\n");
  tvl::runtime::Runtime runtime;
  // This collector speaks TLS under its own test authority, so the reporter has to be given that
  // certificate through test_ca_file.
  HttpServer server(HttpServer::Options{.tls = true});
  server.route("/api/v0/events", HttpServer::text(200, "{}"));
  Config c;
  c.collector = server.url("");
  c.app_key = "A-BC-0123456789";
  c.os_release = dir / "os-release";
  c.test_ca_file = server.ca_file();

  // Off before start.
  tvl::analytics::track("mod_installed");
  tvl::analytics::finish();

  // Switched off by the environment, even when empty: the slot stays empty.
  ASSERT_EQ(::setenv("TVL_DISABLE_ANALYTICS", "", 1), 0);
  tvl::analytics::start(runtime, "1.0.1", c);
  tvl::analytics::track("mod_installed");
  tvl::analytics::finish();
  // The variable has to go before the next start, which would otherwise be refused as well. That
  // start succeeding shows that a refused one does not use up the slot.
  ASSERT_EQ(::unsetenv("TVL_DISABLE_ANALYTICS"), 0);
  EXPECT_EQ(server.request_count(), 0u);

  // Starts racing from many threads fill the slot once: one "app_started".
  const auto started = system_clock::now();
  {
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([&] { tvl::analytics::start(runtime, "1.0.1", c); });
    for (auto& t : starters) t.join();
  }
  ASSERT_TRUE(server.wait_for_requests(1));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v0/events");
  EXPECT_EQ(req.header("App-Key"), "A-BC-0123456789");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  auto body = tvl::json::parse(req.body);
  ASSERT_TRUE(body.has_value()) << req.body;
  ASSERT_TRUE(body->is_array());
  // Eight starts ran, yet the first request holds a single event.
  ASSERT_EQ(body->items().size(), 1u);
  const auto& ev = body->items()[0];
  std::vector<std::string> keys;
  for (const auto& m : ev.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"eventName", "timestamp", "sessionId", "systemProps"}));
  EXPECT_EQ(ev.find("eventName")->as_string(), "app_started");
  // The real clock may fall on a whole second, so the fraction is optional; if present it has
  // three, six or nine digits.
  EXPECT_TRUE(std::regex_match(ev.find("timestamp")->as_string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")));
  const auto secs = floor<seconds>(started).time_since_epoch().count();
  const auto& sid = ev.find("sessionId")->as_string();
  ASSERT_EQ(sid.size(), std::to_string(secs).size() + 8);
  // With the last eight digits cut off, the rest of the id is the second in which the session
  // began.
  EXPECT_GE(std::stoll(sid.substr(0, sid.size() - 8)), secs);
  const auto* props = ev.find("systemProps");
  std::vector<std::string> prop_keys;
  for (const auto& m : props->members()) prop_keys.push_back(m.key);
  EXPECT_EQ(prop_keys, (std::vector<std::string>{"osName", "osVersion", "appVersion", "sdkVersion"}));
  EXPECT_EQ(props->find("osName")->as_string(), "Linux");
  EXPECT_EQ(props->find("osVersion")->as_string(), "12");
  EXPECT_EQ(props->find("appVersion")->as_string(), "1.0.1");
  EXPECT_EQ(props->find("sdkVersion")->as_string(), "tvl-http@1");

  // A second start changes nothing: no second "app_started".
  tvl::analytics::start(runtime, "9.9.9", c);
  tvl::analytics::track("plugin_installed");
  ASSERT_TRUE(server.wait_for_requests(2));
  tvl::analytics::finish();
  // If one of the losing starts or the repeated one had sent its own "app_started", it would turn
  // up in this request in place of the tracked event. The equal session id shows that the same
  // reporter sent both.
  auto second = events_of(server.requests().at(1));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "plugin_installed");
  EXPECT_EQ(second[0].session, sid);
}

}  // namespace
