// The Fabric log analyzer and its dependency-failure reader over synthetic
// "logs/latest.log" lines.

#include "diagnostics/diagnostics_fabric/fabric.h"

#include <gtest/gtest.h>

#include "diagnostics/diagnostics_fabric/failure.h"
#include "log_lines.h"
#include "result_matchers.h"

namespace tvl::diagnostics::fabric {
namespace {

using namespace test::fabric_log;

// Checks the record grammar piece by piece: the ranges of the clock fields, the level names, the
// optional logger in brackets and the space before the message. In the rejected rows the fields
// after `record` are left out and so are null, which is why the loop must not compare them.
TEST(FabricRecord, Grammar) {
  const struct {
    const char* text;
    bool record;
    const char* thread;
    const char* level;
    const char* logger;  // null: absent
    const char* message;
  } cases[] = {
      {"[12:34:56] [main/INFO] (FabricLoader) Loading 3 mods:", true, "main", "INFO", "FabricLoader", "Loading 3 mods:"},
      {"[23:59:59] [main/WARN]: a game record", true, "main", "WARN", nullptr, "a game record"},
      {"[00:00:00] [Render thread/ERROR] (net.minecraft.X$Y) boom", true, "Render thread", "ERROR", "net.minecraft.X$Y",
       "boom"},
      {"[24:00:00] [main/INFO]: hour 24", false},
      {"[1:00:00] [main/INFO]: one-digit hour", false},
      {"[12:60:00] [main/INFO]: minute 60", false},
      {"[12:00:00] [main/NOTICE]: six letters", false},
      {"[12:00:00] [main]: no slash", false},
      {"[12:00:00] [main/INFO] (FabricLoader)no space", false},
      {"[12:00:00] [main/INFO] (Fabric Loader) space", false},
      {"[12:00:00] [main/INFO]x", false},
      {"free text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = Record::parse(c.text);
    ASSERT_EQ(r.has_value(), c.record);
    // A rejected line has no fields to compare, and the null pointers of its row must not reach
    // the comparisons below.
    if (!r) continue;
    EXPECT_EQ(r->thread, c.thread);
    EXPECT_EQ(r->level, c.level);
    EXPECT_EQ(r->logger.has_value(), c.logger != nullptr);
    // The logger is dereferenced only where the row names one; the line above has already checked
    // presence against absence.
    if (c.logger) {
      EXPECT_EQ(*r->logger, c.logger);
    }
    EXPECT_EQ(r->message, c.message);
  }
}

// The second argument tells the marker functions that the text was cut short. A text that could
// still have become a marker then counts as one: "Loading Mine" passes when cut, and "Loading
// Minecraft 1.20.1" passes only when cut, because "with Fabric" may have been lost.
TEST(FabricMarkers, StartupAndSelection) {
  EXPECT_TRUE(startup_marker("Loading Minecraft 1.20.1 with Fabric Loader 0.15.11", false));
  EXPECT_TRUE(startup_marker("Loading Minecraft 1.20.1 with Fabric", false));
  EXPECT_FALSE(startup_marker("Loading Minecraft 1.20.1", false));
  EXPECT_TRUE(startup_marker("Loading Minecraft 1.20.1", true));
  EXPECT_TRUE(startup_marker("Loading Mine", true));
  EXPECT_FALSE(startup_marker("Loading Minecraftx", false));
  EXPECT_TRUE(selection_marker("Loading 52 mods:", false));
  EXPECT_TRUE(selection_marker("Loading 1 mod", false));
  // The marker is looser than the count. This line is recognised as a header although no number
  // can be read from it, so a malformed header is noticed and not passed over as ordinary text.
  EXPECT_TRUE(selection_marker("Loading  x mods:", false));
  EXPECT_FALSE(selection_marker("Loading 3 things", false));
  EXPECT_TRUE(selection_marker("Loading 3 mo", true));
  EXPECT_TRUE(selection_marker("Loading 12", true));
  EXPECT_EQ(selection_count("Loading 52 mods:"), 52u);
  EXPECT_EQ(selection_count("Loading 1 mod:"), 1u);
  // A count above the accepted range gives no value, as does a second space before the number in
  // the next check.
  EXPECT_EQ(selection_count("Loading 5000 mods:"), std::nullopt);
  EXPECT_EQ(selection_count("Loading  52 mods:"), std::nullopt);
}

// The state of a log that was read without trouble. It holds no lines, because the tests feed
// these to Capture directly, and a test that needs a failed read changes `status` on its own copy.
DiagnosticFile read_file_record() {
  DiagnosticFile f;
  f.file = "/game/logs/latest.log";
  f.kind = FileKind::Log;
  f.status = ReadStatus::Read;
  f.modified_at = "2024-01-01T00:00:00+00:00";
  return f;
}

// Feeds the texts to a fresh Capture as consecutive lines from `first` on, then closes it with a
// successful read. With the default, the index of a text plus one is its line number in the
// evidence.
Finished capture(const std::vector<std::string>& texts, std::uint64_t first = 1) {
  Capture c;
  for (const auto& line : numbered(texts, first)) c.observe(line);
  return c.finish_evidence(read_file_record());
}

TEST(FabricCapture, ACompleteModList) {
  const auto done = capture({"free text", startup(), header(3), "\t- fabric-api 0.92.0+1.20.1",
                             "   \\-- fabric-api-base 0.4.31", "\t- fabricloader 0.15.11",
                             rec("INFO", "", "Environment: x")});
  const auto& e = done.evidence;
  EXPECT_EQ(e.status, FabricStatus::SelectionReported);
  EXPECT_EQ(e.game_version, "1.20.1");
  EXPECT_EQ(e.loader_version, "0.15.11");
  EXPECT_EQ(e.startup_line, 2u);
  EXPECT_EQ(e.selection_line, 3u);
  EXPECT_EQ(e.declared_count, 3u);
  ASSERT_EQ(e.mods.size(), 3u);
  EXPECT_EQ(e.mods[1], (FabricMod{"fabric-api-base", "0.4.31", 5, true}));
  EXPECT_FALSE(done.failure);
  std::string text;
  json::Writer w(text);
  e.write(w);
  TVL_ASSERT_OK(w.finish());
  // Compares the start of the JSON up to the first mod, which fixes the order of the keys and
  // shows that an absent failure line is written as null.
  EXPECT_TRUE(text.starts_with(
      R"({"status":"selection_reported","file":"logs/latest.log","modifiedAt":"2024-01-01T00:00:00+00:00",)"
      R"("gameVersion":"1.20.1","loaderVersion":"0.15.11","startupLine":2,"selectionLine":3,"failureLine":null,)"
      R"("declaredCount":3,"mods":[{"id":"fabric-api","version":"0.92.0+1.20.1","line":4,"nested":false},)"))
      << text;
}

// One row for each way a log can leave the clear course of one startup, one header and a full
// list. A second startup or header makes the log ambiguous, as does a header after a failure. A
// list that breaks its own rules is partial, and a failure record counts only after a startup.
TEST(FabricCapture, Statuses) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    FabricStatus status;
    // The number of entries kept, which can be above zero for a partial list. With header(1) and
    // two entry lines one mod stays; with two entries of the same id both stay; with 5000 declared
    // none is taken.
    std::size_t mods;
  } cases[] = {
      {"no loader", {"hello"}, FabricStatus::Unrecognized, 0},
      {"startup only", {startup()}, FabricStatus::StartupObserved, 0},
      {"no loader version",
       {rec("INFO", "FabricLoader/GameProvider", "Loading Minecraft 1.20.1 with Fabric Loader"), header(1), "\t- a1 1"},
       FabricStatus::Unrecognized, 0},
      {"two startups", {startup(), startup("1.20.2")}, FabricStatus::Ambiguous, 0},
      {"two headers", {startup(), header(0), header(0)}, FabricStatus::Ambiguous, 0},
      {"header after failure", {startup(), rec("WARN", "FabricLoader/Resolution", "Mod resolution failed"), header(0)},
       FabricStatus::Ambiguous, 0},
      {"extra entry line", {startup(), header(1), "\t- aa 1", "\t- bb 2"}, FabricStatus::PartialSelection, 1},
      {"duplicate id", {startup(), header(2), "\t- aa 1", "\t- aa 2"}, FabricStatus::PartialSelection, 2},
      {"too many declared", {startup(), header(5000), "\t- aa 1"}, FabricStatus::PartialSelection, 0},
      {"nested first", {startup(), header(1), "\t\\-- aa 1"}, FabricStatus::PartialSelection, 0},
      {"no indent", {startup(), header(1), "- aa 1"}, FabricStatus::PartialSelection, 0},
      {"upper-case id", {startup(), header(1), "\t- Aa 1"}, FabricStatus::PartialSelection, 0},
      {"other logger", {startup(), rec("INFO", "Other", "Loading 1 mod:"), "\t- aa 1"}, FabricStatus::StartupObserved, 0},
      {"failure first", {rec("WARN", "FabricLoader/Resolution", "Mod resolution failed"), startup()},
       FabricStatus::StartupObserved, 0},
      {"failure", {startup(), rec("WARN", "FabricLoader/Resolution", "Mod resolution failed")},
       FabricStatus::ResolutionFailed, 0},
      {"game record", {rec("INFO", "", "Loading Minecraft 1.20.1 with Fabric Loader 0.15.11")},
       FabricStatus::StartupObserved, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = capture(c.lines);
    EXPECT_EQ(done.evidence.status, c.status);
    EXPECT_EQ(done.evidence.mods.size(), c.mods);
  }
}

// Covers three rules of Capture at once: long texts are cut on a character border, lines past the
// list are not stored, and the file's read status outweighs what was observed.
TEST(FabricCapture, LongLinesAreStoredCutAndAReadFailureIsUnavailable) {
  Capture c;
  c.observe({1, startup(), false});
  c.observe({2, header(1), false});
  LogLine long_line;
  long_line.number = 3;
  // 1023 bytes of "a" and the two bytes of the last character make 1025. A cut at 1024 would split
  // that character, so the stored text must end at 1023.
  long_line.text.assign(1023, 'a');
  long_line.text.append("\xC3\xA9");  // é across the 1024-byte mark
  c.observe(long_line);
  // With one mod declared, the entry line and the one after it are still stored, and the next line
  // is not. That leaves four of the five observed lines.
  c.observe({4, "the line after the list", false});
  c.observe({5, "beyond the window", false});
  ASSERT_EQ(c.lines().size(), 4u);
  EXPECT_EQ(c.lines()[2].text.size(), 1023u);
  EXPECT_TRUE(c.lines()[2].truncated);

  // A startup and a header were seen, yet a file whose status is Missing must give Unavailable.
  // The modification time is still passed on.
  DiagnosticFile missing = read_file_record();
  missing.status = ReadStatus::Missing;
  const auto done = c.finish_evidence(missing);
  EXPECT_EQ(done.evidence.status, FabricStatus::Unavailable);
  EXPECT_EQ(done.evidence.modified_at, missing.modified_at);
}

Finished failed(const std::vector<std::string>& report) {
  std::vector<std::string> lines = {startup(), rec("WARN", "FabricLoader/Resolution", "Mod resolution failed")};
  lines.insert(lines.end(), report.begin(), report.end());
  return capture(lines);
}

// Uses the singular "wrong version is present" with exactly one version after the colon. The
// reader checks that the two agree, so a change to one needs a change to the other.
constexpr const char* kWrongVersion =
    "Mod 'Example' (example) 1.0.0 requires version 0.90.0 or later of mod 'Fabric API' (fabric-api), but only the "
    "wrong version is present: 0.80.0!";

// Runs the same report with and without the optional environment record, which must be accepted in
// its place and must not change the result apart from the line numbers.
TEST(FabricFailure, AnEnglishReportWithAFix) {
  for (bool environment : {false, true}) {
    SCOPED_TRACE(environment);
    const auto done = failed(report_with_fix({kWrongVersion}, false, environment));
    EXPECT_EQ(done.evidence.status, FabricStatus::ResolutionFailed);
    EXPECT_EQ(done.evidence.failure_line, 2u);
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->line.number, 2u);
    ASSERT_EQ(done.failure->details.size(), 1u);
    EXPECT_EQ(done.failure->details[0].sentence,
              "Fabric 日志记录：example 1.0.0 所需的依赖 fabric-api 版本不匹配；要求及已发现版本见原始证据");
    EXPECT_EQ(done.failure->details[0].line.number, environment ? 13u : 12u);
  }
}

// Both languages must lead to the same sentences, so those depend on the parsed ids, versions and
// kind of failure and not on the wording of the report.
TEST(FabricFailure, ReportsWithoutAFixInEnglishAndChinese) {
  const auto english = failed(report_without_fix(
      {{"Mod 'Example' (example) 1.0.0 requires any version of fabric-api, which is missing!",
        "\t - You need to install any version of fabric-api."},
       {"Mod 'Other' (other) 2.0 requires any 1.20.x version of mod 'Sodium' (sodium), but only the wrong versions are "
        "present: 0.4/0.5!",
        "\t - You need to install any 1.20.x version of sodium."}}));
  ASSERT_TRUE(english.failure);
  // Two details are found although four lines follow the exception before the frames: every detail
  // is paired with its suggestion, which yields no detail of its own.
  ASSERT_EQ(english.failure->details.size(), 2u);
  EXPECT_EQ(english.failure->details[0].sentence,
            "Fabric 日志记录：example 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
  EXPECT_EQ(english.failure->details[1].sentence,
            "Fabric 日志记录：other 2.0 所需的依赖 sodium 版本不匹配；要求及已发现版本见原始证据");

  // The Chinese details put the range after the dependency, and the first again uses the bare id
  // while the second has a label and an id in brackets.
  const auto chinese = failed(report_without_fix(
      {{"模组 'Example' (example) 1.0.0 需要 fabric-api 的 任意版本，但没有安装它！", "\t - 你需要安装 任意版本的 fabric-api。"},
       {"模组 'Other' (other) 2.0 需要 模组 'Sodium' (sodium) 的 0.5.0 及以上版本，但已经安装了的版本 0.4.0 不对！",
        "\t - 你需要安装 0.5.0 及以上版本的 sodium。"}}));
  ASSERT_TRUE(chinese.failure);
  ASSERT_EQ(chinese.failure->details.size(), 2u);
  EXPECT_EQ(chinese.failure->details[0].sentence,
            "Fabric 日志记录：example 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
  EXPECT_EQ(chinese.failure->details[1].sentence,
            "Fabric 日志记录：other 2.0 所需的依赖 sodium 版本不匹配；要求及已发现版本见原始证据");

  // A range with two bounds, which states for both ends whether they are included. Here it stands
  // in a Chinese report with a fix.
  const auto with_fix = failed(report_with_fix(
      {"模组 'Example' (example) 1.0.0 需要 模组 'Fabric API' (fabric-api) 的 从 0.90.0（含）到 1.0.0（不含）的任意版本，但已经安装了的版本 0.80.0 不对！"},
      true));
  ASSERT_TRUE(with_fix.failure);
  EXPECT_EQ(with_fix.failure->details.size(), 1u);
}

// A report is taken as a whole or not at all. One line out of place gives an empty list of
// details, while the failure itself and the ResolutionFailed status remain.
TEST(FabricFailure, AReportThatDepartsFromItsLayoutGivesNoDetails) {
  const std::string missing = "Mod 'Example' (example) 1.0.0 requires any version of fabric-api, which is missing!";
  // A well-formed report, whose last two lines are the frames. The "no frames" row copies it
  // without them.
  auto gap = report_with_fix({kWrongVersion});
  std::vector<std::string> seventeen;
  // The versions 1.0.0 to 1.0.16 make the details differ, so this row is refused for its number
  // and not for a repeated detail.
  for (int i = 0; i < 17; ++i)
    seventeen.push_back("Mod 'Example' (example) 1.0." + std::to_string(i) + " requires any version of fabric-api, which is missing!");
  const struct {
    const char* name;
    std::vector<std::string> report;
  } cases[] = {
      {"mod and label missing",
       report_with_fix({"Mod 'Example' (example) 1.0.0 requires any version of mod 'A' (aa), which is missing!"})},
      {"singular with two", report_with_fix({"Mod 'Example' (example) 1.0.0 requires any version of mod 'A' (aa), but "
                                             "only the wrong version is present: 1/2!"})},
      {"plural with one", report_with_fix({"Mod 'Example' (example) 1.0.0 requires any version of mod 'A' (aa), but "
                                           "only the wrong versions are present: 1!"})},
      {"series too long", report_with_fix({"Mod 'Example' (example) 1.0.0 requires any 1.20.1.x version of fabric-api, "
                                           "which is missing!"})},
      {"same twice", report_with_fix({missing, missing})},
      {"seventeen", report_with_fix(seventeen)},
      {"no frames", std::vector<std::string>(gap.begin(), gap.end() - 2)},
      {"other exception", [&] {
         auto r = report_with_fix({missing});
         // Index 4 is the exception line: three info records and the error record come before it.
         // A new line at the start of report_with_fix would move it.
         r[4] = "java.lang.RuntimeException: no";
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = failed(c.report);
    EXPECT_EQ(done.evidence.status, FabricStatus::ResolutionFailed);
    // The failure is still present, so an empty list means that the details were refused and not
    // that no failure was seen.
    ASSERT_TRUE(done.failure);
    EXPECT_TRUE(done.failure->details.empty());
  }
  // A line missing from the capture breaks the sequence.
  std::vector<std::string> lines = {startup(), rec("WARN", "FabricLoader/Resolution", "Mod resolution failed")};
  const auto report = report_with_fix({missing});
  lines.insert(lines.end(), report.begin(), report.end());
  auto numbered_lines = numbered(lines);
  numbered_lines.erase(numbered_lines.begin() + 5);
  DiagnosticFile f = read_file_record();
  f.lines = LogLines(numbered_lines);
  // The second argument is the number of the line with the resolution failure, after which the
  // report is expected.
  EXPECT_FALSE(failure::dependency_details(f, 2));
}

// Tests the small parsers directly, at the borders of what they accept.
TEST(FabricFailure, RangesAndFrames) {
  using namespace failure;
  EXPECT_TRUE(valid_wildcard_prefix("1"));
  EXPECT_TRUE(valid_wildcard_prefix("1.20"));
  // A wildcard prefix has one or two numeric parts and no loose dot. "1.20" can stand before ".x",
  // but "1.20.1" is one part too long.
  for (const char* bad : {"", "1.", ".1", "1.20.1"}) EXPECT_FALSE(valid_wildcard_prefix(bad)) << bad;
  EXPECT_TRUE(valid_english_range("any 1.20.x version"));
  EXPECT_FALSE(valid_english_range("any 1.20.1.x version"));
  EXPECT_TRUE(valid_english_range("any version between 1.0 (inclusive) and 2.0 (exclusive)"));
  EXPECT_TRUE(valid_english_range("version 1.0 or earlier"));
  EXPECT_TRUE(valid_chinese_range("任意 1.20.x 版本"));
  EXPECT_TRUE(valid_chinese_range("1.0 以下任意版本"));
  // Refused because neither end says whether it is included, unlike the two-sided range in the
  // Chinese report above.
  EXPECT_FALSE(valid_chinese_range("从 1.0 到 2.0的任意版本"));
  // The first frame has a jar name after the closing bracket and the second has none; both forms
  // must pass.
  EXPECT_TRUE(frame(test::fabric_log::kFrame1, "FormattedException.ofLocalized", "FormattedException.java:"));
  EXPECT_TRUE(frame(test::fabric_log::kFrame2, "FabricLoaderImpl.load", "FabricLoaderImpl.java:"));
  // Here no line number follows the colon, and a space trails the bracket.
  EXPECT_FALSE(frame("\tat net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:) ", "FabricLoaderImpl.load",
                     "FabricLoaderImpl.java:"));
}

}  // namespace
}  // namespace tvl::diagnostics::fabric
