/*
 * Drives the logging library through its public calls: a test installs a logger on a temporary
 * directory, logs through macros or functions, then compares the daily file with exact text.
 * install() hands back a WriterGuard; most tests keep it in an inner scope, because its
 * destruction writes out whatever is still queued before the file is read, and the others call
 * flush() first. ManualClock fixes the time that stamps lines and names files, so expectations can
 * be literal. The logger is process-wide, so a guard must be gone before the next test installs.
 */
#include "platform/logging/logging.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_support.h"
#include "result_matchers.h"

namespace logging = tvl::logging;
using logging::Field;
using logging::Level;
using logging::WriterGuard;
using namespace std::chrono_literals;
namespace chr = std::chrono;

namespace {

using TimePoint = chr::system_clock::time_point;

// Holds the time as an atomic tick count, so a test may call set() while another thread is inside
// now().
class ManualClock final : public logging::Clock {
 public:
  explicit ManualClock(TimePoint t) : ticks_(t.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(TimePoint::duration(ticks_.load())); }
  void set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }

 private:
  // Ticks since the system clock's epoch in the clock's own duration, so a time passes through
  // set() and now() unchanged.
  std::atomic<TimePoint::rep> ticks_;
};

// The cast cuts down to the system clock's own tick. Where that tick is a microsecond, 123456789
// ns becomes 123456 us, which still fills the six digits a log line prints.
TimePoint at(chr::year_month_day date, chr::nanoseconds time_of_day) {
  return TimePoint(chr::sys_days(date)) + chr::duration_cast<TimePoint::duration>(time_of_day);
}

// 2026-12-15T18:12:21.123456789Z
const TimePoint kSample = at(chr::year(2026) / 12 / 15, 18h + 12min + 21s + 123456789ns);

// Splits at '\n' without an extra empty entry for the final newline: "a\nb\n" gives {a, b}. An
// unterminated tail is marked, so "a\nb" gives {a, b<no newline>} and fails a comparison that
// expects whole lines. Empty lines in between are kept, and an empty file gives no entries.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = tvl::test::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The part after "<target>: ".
std::vector<std::string> messages_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(path)) {
    // Column 28 is the level, after 27 characters of timestamp and a space. The "::" inside a
    // target is not followed by a space, so "tvl::db: opened" is cut after "db". A line without a
    // separator comes back whole, which shows up in the comparison.
    const std::size_t colon = line.find(": ", 28);
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

// A set, because directory iteration has no defined order. Comparing it whole also catches a file
// that should not be there.
std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// init has three outcomes: an error, success with an empty optional when a logger is already
// installed, or success with a guard. The first two throw, since gtest's fatal assertions cannot
// be used in a function that returns a value. The caller must keep the guard, because the logger
// is uninstalled with it.
WriterGuard install(const std::filesystem::path& dir, std::shared_ptr<const logging::Clock> clock = nullptr) {
  auto result = logging::init(dir, std::move(clock));
  if (!result) throw std::runtime_error("init failed: " + result.error().display());
  if (!result->has_value()) throw std::runtime_error("init found a logger already installed");
  return std::move(**result);
}

// One line of the default format, whatever the clock says.
const std::regex kLineShape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ :]+(::[^ :]+)*: .*$)");

// Shared by every test in the process and never reset on its own, so a test that expects zero
// after others have formatted a Counted has to clear it first.
std::atomic<int> formatted_count{0};
struct Counted {};
struct Throwing {};

}  // namespace

// Counts in format() rather than on construction, which separates a call that merely received its
// argument from one that built the text.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(Counted, Context& ctx) const {
    ++formatted_count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// The return type is spelled out because a body that only throws would deduce void, while fmt
// expects an output iterator.
template <>
struct fmt::formatter<Throwing> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(Throwing, [[maybe_unused]] Context& ctx) const -> decltype(ctx.out()) {
    throw std::runtime_error("formatter failed");
  }
};

namespace {

// Macros and functions promise different things. A macro must not even evaluate its arguments, so
// side_effect() stays at zero. A function's arguments are evaluated by the caller, so only the
// formatting can be skipped, which Counted shows.
TEST(Logging, CallsBeforeInitGoNowhere) {
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };
  EXPECT_FALSE(logging::enabled(Level::Error, "tvl::db"));
  TVL_ERROR("tvl::db", "value {}", side_effect());
  TVL_ERROR("tvl::db", {{"n", side_effect()}}, "value");
  logging::log(Level::Error, "tvl::db", "value {}", Counted{});
  logging::write(Level::Error, "tvl::db", "plain");
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(formatted_count.load(), 0);
}

TEST(DailyFile, NamedByUtcDateAndAppendedTo) {
  // Fourteen hours east of UTC it is already the 16th; the file must not care.
  const char* old_tz = std::getenv("TZ");
  // Copied at once, since the setenv below may invalidate what getenv returned. After that old_tz
  // only tells whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "TVL-14", 1);
  ::tzset();

  tvl::test::TempDir dir;
  const auto logs = dir / "logs";
  // Content from an earlier run: opening the file with truncation would lose this line and fail
  // the comparison below.
  tvl::test::write_file(logs / "manager.log.2026-12-15", "earlier line\n");
  // POSIX offsets count westwards, so "TVL-14" is UTC+14 and 23:30 on the 15th is 13:30 on the
  // 16th locally. A name built from local time would end in 2026-12-16.
  auto clock = std::make_shared<ManualClock>(at(chr::year(2026) / 12 / 15, 23h + 30min));
  {
    WriterGuard guard = install(logs, clock);
    TVL_INFO("tvl::app", "started");
  }

  // TZ belongs to the whole process and would leak into later tests. A variable that was unset
  // goes back to unset, not to an empty value.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(files_in(logs), (std::set<std::string>{"manager.log.2026-12-15"}));
  EXPECT_EQ(lines_of(logs / "manager.log.2026-12-15"),
            (std::vector<std::string>{"earlier line", "2026-12-15T23:30:00.000000Z  INFO tvl::app: started"}));
  EXPECT_EQ(logging::file_name(kSample), "manager.log.2026-12-15");
}

TEST(DailyFile, FollowsTheClockPastMidnight) {
  tvl::test::TempDir dir;
  // One microsecond before midnight UTC, the last instant of the year that the six printed digits
  // can show.
  auto clock = std::make_shared<ManualClock>(at(chr::year(2026) / 12 / 31, 23h + 59min + 59s + 999999us));
  {
    WriterGuard guard = install(dir.path(), clock);
    TVL_INFO("tvl::app", "last of the year");
    // The clock moves with no flush before it, so the first line lands in the old year's file
    // reliably only if a line takes its time when it is logged, not when it is written.
    clock->set(at(chr::year(2027) / 1 / 1, 0ns));
    TVL_INFO("tvl::app", "first of the year");
    // A clock that steps back does not reopen yesterday's file.
    clock->set(at(chr::year(2026) / 12 / 31, 23h + 59min + 58s));
    TVL_INFO("tvl::app", "clock stepped back");
    // Skips January 2 entirely. No line is logged on that day, so no file is expected for it.
    clock->set(at(chr::year(2027) / 1 / 3, 1us));
    TVL_INFO("tvl::app", "two days later");
  }
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"manager.log.2026-12-31", "manager.log.2027-01-01",
                                                         "manager.log.2027-01-03"}));
  EXPECT_EQ(messages_of(dir / "manager.log.2026-12-31"), (std::vector<std::string>{"last of the year"}));
  EXPECT_EQ(messages_of(dir / "manager.log.2027-01-01"),
            (std::vector<std::string>{"first of the year", "clock stepped back"}));
  EXPECT_EQ(lines_of(dir / "manager.log.2027-01-03"),
            (std::vector<std::string>{"2027-01-03T00:00:00.000001Z  INFO tvl::app: two days later"}));
}

TEST(DailyFile, InitFailsWhenTheDirectoryOrFileCannotBeOpened) {
  tvl::test::TempDir dir;
  tvl::test::write_file(dir / "plain", "not a directory");
  // Here the log directory itself is usable, but a directory already holds the name of the day's
  // file, so only opening the file can fail.
  std::filesystem::create_directories(dir / "logs" / "manager.log.2026-12-15");
  struct Case {
    const char* name;
    std::filesystem::path directory;
  };
  const Case cases[] = {
      {"directory is a file", dir / "plain"},
      {"parent is a file", dir / "plain" / "logs"},
      {"day's file is a directory", dir / "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = logging::init(c.directory, std::make_shared<ManualClock>(kSample));
    // Fatal, because the error() calls below need a failed result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), tvl::error::Kind::Io);
    EXPECT_NE(result.error().display().find(c.directory.string()), std::string::npos) << result.error().display();
    // A failed init must not leave a half-installed logger that accepts lines.
    EXPECT_FALSE(logging::enabled(Level::Error, "tvl::app"));
  }
}

TEST(Format, LinesAreSingleLinePlainText) {
  struct Case {
    const char* name;
    Level level;
    const char* target;
    std::string message;
    std::vector<Field> fields;
    const char* expected;
  };
  // Raw, these bytes would split the line or recolour a terminal. Newline, return and tab come out
  // as \n, \r and \t, the others as two hex digits, such as \x1b.
  const std::string message_with_controls = "line one\nline two\r\t\x1b[31mred\x7f";
  // The text is say "hi" \o/. Inside quotes both the quote and the backslash gain a backslash. The
  // path case further down stays unquoted and keeps its single backslash.
  const std::string quoted = "say \"hi\" \\o/";
  // Every line carries kSample's time. Its 123456789 ns print as .123456, so the fraction is cut
  // and not rounded, which would give .123457.
  const Case cases[] = {
      {"fields after the message", Level::Info, "tvl::db", "migrated", {{"from", 3}, {"to", 24}},
       "2026-12-15T18:12:21.123456Z  INFO tvl::db: migrated from=3 to=24"},
      {"warn is padded, texts with spaces or empty are quoted", Level::Warn, "tvl::skills", "skill reconciliation",
       {{"name", "my skill"}, {"message", ""}},
       R"(2026-12-15T18:12:21.123456Z  WARN tvl::skills: skill reconciliation name="my skill" message="")"},
      {"error fills five columns", Level::Error, "tvl::transaction", "transaction recovery requires attention",
       {{"error", "IO 错误: disk"}},
       R"(2026-12-15T18:12:21.123456Z ERROR tvl::transaction: transaction recovery requires attention error="IO 错误: disk")"},
      {"control characters in the message are escaped", Level::Info, "tvl::app", message_with_controls, {},
       R"(2026-12-15T18:12:21.123456Z  INFO tvl::app: line one\nline two\r\t\x1b[31mred\x7f)"},
      {"quotes and backslashes in a quoted value", Level::Info, "tvl::app", "said", {{"text", quoted}},
       R"(2026-12-15T18:12:21.123456Z  INFO tvl::app: said text="say \"hi\" \\o/")"},
      {"a newline forces quotes", Level::Info, "tvl::app", "x", {{"v", "a\nb"}},
       R"(2026-12-15T18:12:21.123456Z  INFO tvl::app: x v="a\nb")"},
      {"equals sign forces quotes, UTF-8 and backslash alone do not", Level::Info, "tvl::app", "x",
       {{"q", "a=b"}, {"game", "上古卷轴"}, {"path", R"(C:\Games)"}},
       R"(2026-12-15T18:12:21.123456Z  INFO tvl::app: x q="a=b" game=上古卷轴 path=C:\Games)"},
      {"numbers and booleans", Level::Info, "tvl::app", "values",
       {{"ok", true}, {"no", false}, {"max", std::numeric_limits<std::uint64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()}, {"ratio", 1.5}},
       "2026-12-15T18:12:21.123456Z  INFO tvl::app: values ok=true no=false max=18446744073709551615 "
       "min=-9223372036854775808 ratio=1.5"},
      {"fields without a message", Level::Info, "tvl::app", "", {{"k", "v"}},
       "2026-12-15T18:12:21.123456Z  INFO tvl::app: k=v"},
      {"message braces are not a format", Level::Info, "tvl::app", "{} {0} {:x}", {},
       "2026-12-15T18:12:21.123456Z  INFO tvl::app: {} {0} {:x}"},
  };

  tvl::test::TempDir dir;
  {
    WriterGuard guard = install(dir.path(), std::make_shared<ManualClock>(kSample));
    // One thread logs the cases in table order, so line i belongs to case i below. write() takes
    // the message as finished text, which is why "{} {0} {:x}" passes through.
    for (const Case& c : cases) logging::write(c.level, c.target, c.message, c.fields);
  }
  const auto lines = lines_of(dir / "manager.log.2026-12-15");
  // Fatal, since a lost or split line would pair the remaining lines with the wrong cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i], cases[i].expected);
    EXPECT_TRUE(std::regex_match(lines[i], kLineShape)) << lines[i];
  }
}

TEST(Format, MacrosAndFunctionsFormatTheirArguments) {
  tvl::test::TempDir dir;
  {
    WriterGuard guard = install(dir.path());  // the real clock
    TVL_INFO("tvl::db", "opened {} in {} ms", "manager.db", 12);
    TVL_WARN("tvl::plugin_workflow", {{"code", "E1"}, {"message", "gone"}}, "plugin {}", "reconciliation");
    // ">3" right-aligns in three columns, so 7 becomes "[  7]". The fields are passed before the
    // format string but printed after the message.
    logging::log(Level::Error, "tvl::app", {{"n", 1}}, "[{:>3}]", 7);
    logging::log(Level::Info, "tvl::app", "{}", Counted{});
    // A formatter that throws loses its line and nothing else.
    logging::log(Level::Info, "tvl::app", "{}", Throwing{});
    // The macro path has to swallow the exception too; if it escaped, the test would end here.
    TVL_INFO("tvl::app", "after {}", Throwing{});
    TVL_INFO("tvl::app", "done");
  }
  const auto lines = lines_of(dir / logging::file_name(chr::system_clock::now()));
  const std::string tails[] = {
      " INFO tvl::db: opened manager.db in 12 ms",
      " WARN tvl::plugin_workflow: plugin reconciliation code=E1 message=gone",
      "ERROR tvl::app: [  7] n=1",
      " INFO tvl::app: counted",
      " INFO tvl::app: done",
  };
  // Seven calls, five lines: the two with Throwing leave nothing, not even a partial line.
  ASSERT_EQ(lines.size(), std::size(tails));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(tails[i]);
    EXPECT_TRUE(std::regex_match(lines[i], kLineShape)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(tails[i])) << lines[i];
    // The real clock makes the timestamp unpredictable, so only its width is checked: 27
    // characters and a space, then the tail from the level column on. Anything extra in between
    // would make the line longer.
    EXPECT_EQ(lines[i].size(), 28 + tails[i].size()) << lines[i];
  }
}

// Two independent rules: levels below Info are off for every target, and a denied target is off
// even at Error. A denied name covers itself and what follows it after "::", so http1 covers
// http1::conn but not http10.
TEST(Filter, LevelsAndDeniedTargets) {
  struct Case {
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"tvl::db", Level::Trace, false},       {"tvl::db", Level::Debug, false},
      {"tvl::db", Level::Info, true},         {"tvl::db", Level::Warn, true},
      {"tvl::db", Level::Error, true},        {"mcp_library", Level::Error, false},
      {"mcp_library::transport", Level::Error, false},
      {"http_client", Level::Error, false},   {"curl", Level::Warn, false},
      {"http1", Level::Error, false},         {"http1::conn", Level::Info, false},
      {"http2", Level::Error, false},         {"http2::codec::frame", Level::Warn, false},
      // Only whole path segments match.
      {"http10", Level::Info, true},          {"http1_extra", Level::Info, true},
      {"tvl::http1", Level::Info, true},      {"http", Level::Info, true},
      {"mcp", Level::Info, true},             {"tvl::mcp_library", Level::Info, true},
      {"", Level::Info, true},
  };
  tvl::test::TempDir dir;
  {
    WriterGuard guard = install(dir.path(), std::make_shared<ManualClock>(kSample));
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at level {}", c.target, static_cast<int>(c.level)));
      EXPECT_EQ(logging::enabled(c.level, c.target), c.enabled);
      // The target doubles as the message, so the file lists exactly the targets that got through,
      // in table order.
      logging::log(c.level, c.target, "{}", c.target);
    }

    // Filtered out: the macros evaluate nothing, the functions format nothing.
    int evaluated = 0;
    auto side_effect = [&] { return ++evaluated; };
    // Turned down by its level, while the next call is turned down by its target; both must be
    // decided before any argument is evaluated.
    TVL_DEBUG("tvl::db", "value {}", side_effect());
    TVL_ERROR("http2", {{"n", side_effect()}}, "value");
    // Earlier tests may have formatted a Counted already.
    formatted_count = 0;
    logging::log(Level::Debug, "tvl::db", "{}", Counted{});
    logging::log(Level::Error, "curl", {{"k", 1}}, "{}", Counted{});
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(formatted_count.load(), 0);
  }
  std::vector<std::string> expected;
  for (const Case& c : cases)
    if (c.enabled) expected.push_back(c.target);
  EXPECT_EQ(messages_of(dir / "manager.log.2026-12-15"), expected);
}

TEST(Queue, FullQueueDropsNewLinesWithoutBlocking) {
  tvl::test::TempDir dir;
  constexpr std::size_t kExtra = 250;
  {
    WriterGuard guard = install(dir.path(), std::make_shared<ManualClock>(kSample));
    // With the writer paused nothing leaves the queue, so it is full after exactly kQueueCapacity
    // lines, whatever the machine's speed.
    guard.pause_writer();
    for (std::size_t i = 0; i < logging::kQueueCapacity; ++i) TVL_INFO("tvl::test", "line {}", i);
    // The line that fills the last place must still be accepted; only the next one may be dropped.
    EXPECT_EQ(guard.dropped_lines(), 0u);

    // Past the limit, on another thread, so that a call that blocks shows up
    // as a failure rather than a hung test.
    std::atomic<bool> returned{false};
    std::thread overflow([&] {
      for (std::size_t i = 0; i < kExtra; ++i) TVL_INFO("tvl::test", "extra {}", i);
      returned = true;
    });
    const bool in_time = tvl::test::wait_until([&] { return returned.load(); });
    if (!in_time) guard.resume_writer();  // let the stuck calls finish so the thread can be joined
    // The join comes before the fatal assertion, because returning with a joinable std::thread
    // would terminate the whole test program.
    overflow.join();
    ASSERT_TRUE(in_time) << "a log call blocked on a full queue";
    EXPECT_EQ(guard.dropped_lines(), kExtra);
    guard.flush();  // must not wait for a paused writer
    // The guard goes away with the writer still paused: everything queued is written.
  }
  const auto messages = messages_of(dir / "manager.log.2026-12-15");
  ASSERT_EQ(messages.size(), logging::kQueueCapacity);
  // The oldest lines were kept, in order; the new ones were dropped.
  EXPECT_EQ(messages.front(), "line 0");
  EXPECT_EQ(messages.back(), fmt::format("line {}", logging::kQueueCapacity - 1));
  // Samples every 9973rd line for order, which spares an assertion per line.
  for (std::size_t i = 0; i < messages.size(); i += 9973) EXPECT_EQ(messages[i], fmt::format("line {}", i));
}

TEST(Queue, ConcurrentWritersKeepLinesWhole) {
  tvl::test::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  WriterGuard guard = install(dir.path(), std::make_shared<ManualClock>(kSample));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Thread and counter together make each of the 4 * 2000 = 8000 lines unique, so the set
      // below can expose duplicates. The shape allows a single digit for the thread, which holds
      // for up to ten threads.
      for (int i = 0; i < kPerThread; ++i) TVL_INFO("tvl::test", {{"thread", t}, {"i", i}}, "concurrent");
    });
  for (auto& th : threads) th.join();
  guard.flush();  // everything is on disk while the guard still lives

  const auto lines = lines_of(dir / "manager.log.2026-12-15");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  const std::regex shape(R"(^2026-12-15T18:12:21\.123456Z  INFO tvl::test: concurrent thread=\d i=\d+$)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    seen.insert(line);
  }
  // With the line count right and every line well formed, equal sizes mean that no line was
  // written twice in place of another.
  EXPECT_EQ(seen.size(), lines.size());
  EXPECT_EQ(guard.dropped_lines(), 0u);
}

TEST(Install, SecondInitReturnsNoneAndKeepsTheFirst) {
  tvl::test::TempDir dir;
  const auto first_dir = dir / "first";
  const auto second_dir = dir / "second";
  auto clock = std::make_shared<ManualClock>(kSample);
  {
    // An optional, so that the moved-from guard can be destroyed below while its successor lives
    // on.
    std::optional<WriterGuard> first(install(first_dir, clock));

    auto second = logging::init(second_dir, clock);
    TVL_ASSERT_OK(second);
    // Success with an empty optional: an installed logger is not an error, but the caller gets no
    // guard and owns nothing.
    EXPECT_FALSE(second->has_value());
    // The directory is still checked first: a bad one fails even now.
    tvl::test::write_file(dir / "plain", "x");
    auto bad = logging::init(dir / "plain", clock);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), tvl::error::Kind::Io);

    // Moving the guard keeps the logger installed.
    WriterGuard moved = std::move(*first);
    // Destroys the moved-from guard, which must no longer uninstall anything.
    first.reset();
    TVL_INFO("tvl::app", "to the first");
    moved.flush();
    EXPECT_EQ(messages_of(first_dir / "manager.log.2026-12-15"), (std::vector<std::string>{"to the first"}));
    // The second init succeeded without taking over, so nothing logged may turn up in its
    // directory.
    EXPECT_EQ(tvl::test::read_file(second_dir / "manager.log.2026-12-15"), "");
  }
  // Uninstalled with its guard: calls go nowhere, and init installs again.
  EXPECT_FALSE(logging::enabled(Level::Error, "tvl::app"));
  // If the old logger were still reachable, this line would show in the first file, which is read
  // again at the end.
  TVL_ERROR("tvl::app", "nowhere");
  {
    auto again = logging::init(second_dir, clock);
    ASSERT_TRUE(again.has_value() && again->has_value());
    TVL_INFO("tvl::app", "to the second");
  }
  EXPECT_EQ(messages_of(first_dir / "manager.log.2026-12-15"), (std::vector<std::string>{"to the first"}));
  EXPECT_EQ(messages_of(second_dir / "manager.log.2026-12-15"), (std::vector<std::string>{"to the second"}));
}

}  // namespace
