// The Fabric analyzer inside a paged diagnosis of a "minecraft-java" game.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../diagnostics_pages/diag_fixture.h"
#include "diagnostics/diagnostics_fabric/fabric.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "log_lines.h"

namespace tvl::diagnostics::fabric {
namespace {

using namespace test::fabric_log;

// Fixture for tests that diagnose "game_1" page by page with the Fabric hooks registered. Its game
// declares two logs, so a diagnosis has something to read even when a test writes no latest.log.
class FabricDiagnosisTest : public test::DiagFixture {
 protected:
  // The base SetUp runs first, since bind and write work on the game it prepares. other.log gets
  // one neutral line here, while latest.log is left to the single tests.
  void SetUp() override {
    DiagFixture::SetUp();
    bind(adapter_with({test::declared("game", "logs/latest.log"), test::declared("game", "logs/other.log")},
                      "minecraft-java"));
    write("minecraft-java.exe", "");
    write("logs/other.log", "nothing here\n");
    AnalyzerHooks hooks;
    register_analyzer(hooks);
    // The hooks have to be filled by register_analyzer before this call turns them into the
    // analyzers the service uses.
    services_.analyzers = hooked_analyzers(hooks, "status");
  }
  void latest(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write("logs/latest.log", text);
  }
  // Follows next_cursor until a page has none and returns the pages in order. `options` is taken
  // by value, so moving its cursor leaves the caller's copy alone. An error on a page ends the
  // loop and drops the pages gathered so far.
  Result<std::vector<Diagnosis>> all(ReadOptions options) {
    std::vector<Diagnosis> pages;
    for (;;) {
      pages.push_back(TVL_TRY(paging::diagnose_game_page(sessions_, engine(), "game_1", options, "desktop",
                                                         runtime::CancellationToken(), services_)));
      if (!pages.back().logs.next_cursor) return pages;
      options.page.cursor = pages.back().logs.next_cursor;
    }
  }

  paging::DiagnosisServices services_;
  // Kept across the calls in all(), because a cursor handed out by one call is resumed by the next
  // one against the same sessions.
  paging::DiagnosisPageSessions sessions_;
};

TEST_F(FabricDiagnosisTest, AListOf150ModsGoesOutOnPagesOf64_64And22) {
  std::vector<std::string> lines = {startup(), header(150)};
  for (int i = 0; i < 150; ++i) lines.push_back(fmt::format("\t- mod-{:03} 1.0.{}", i, i));
  lines.push_back(rec("INFO", "", "Environment: Environment[accessToken='<redacted>']"));
  latest(lines);
  ReadOptions options;
  options.max_files = 1;  // latest.log ends a page of its own; other.log follows
  TVL_ASSIGN_OR_FAIL(auto pages, all(options));

  // Pointers into `pages`, which must not grow or move from here on.
  std::vector<const Diagnosis*> mod_pages;
  for (const auto& p : pages)
    if (p.fabric_startup) mod_pages.push_back(&p);
  ASSERT_EQ(mod_pages.size(), 3u);
  const std::size_t sizes[] = {64, 64, 22};
  // Runs 3, 67, 131: the line numbers continue across the pages and do not restart with each one.
  std::size_t next_line = 3;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A cast to a reference throws std::bad_cast on a wrong type, so the test cannot go on with
    // foreign evidence.
    const auto& e = dynamic_cast<const FabricEvidence&>(*mod_pages[i]->fabric_startup);
    ASSERT_EQ(e.mods.size(), sizes[i]);
    EXPECT_EQ(e.status, FabricStatus::SelectionReported);
    EXPECT_EQ(e.declared_count, 150u);
    EXPECT_EQ(e.mods.front().line, next_line);
    next_line += sizes[i];
    // Even the page with the last 22 mods has a cursor, as other.log is still to be read.
    EXPECT_TRUE(mod_pages[i]->logs.next_cursor);
  }
  EXPECT_FALSE(mod_pages[0]->logs.files.empty());
  // The pages that go on with the list carry no log files and no causes, so nothing from the first
  // page is reported twice.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(mod_pages[i]->status, "unknown");
    EXPECT_TRUE(mod_pages[i]->causes.empty());
    EXPECT_TRUE(mod_pages[i]->logs.files.empty());
  }
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(*mod_pages[2]));
  EXPECT_NE(text.find(R"("fabricStartup":{"status":"selection_reported","file":"logs/latest.log")"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":"mod-149","version":"1.0.149","line":152,"nested":false}],"omittedCount":0})"),
            std::string::npos)
      << text;
}

TEST_F(FabricDiagnosisTest, DependencyDetailsBecomeCausesOfTheirOwn) {
  std::vector<std::string> lines = {startup(), rec("WARN", "FabricLoader/Resolution", "Mod resolution failed")};
  const auto report = report_without_fix(
      {{"Mod 'Example' (example) 1.0.0 requires any version of fabric-api, which is missing!",
        "\t - You need to install any version of fabric-api."}});
  lines.insert(lines.end(), report.begin(), report.end());
  latest(lines);
  TVL_ASSIGN_OR_FAIL(auto pages, all({}));
  ASSERT_EQ(pages.size(), 1u);
  const auto& d = pages[0];
  const auto detail = std::ranges::find_if(d.evidence, [](const Evidence& e) { return e.source == "fabric_dependency"; });
  ASSERT_NE(detail, d.evidence.end());
  EXPECT_EQ(detail->line, 8u);
  // Looks for a cause that rests on the detail's evidence id alone, not one that merely includes
  // it among others.
  const auto cause = std::ranges::find_if(d.causes, [&](const Cause& c) { return c.evidence_ids == std::vector{detail->id}; });
  ASSERT_NE(cause, d.causes.end());
  EXPECT_EQ(cause->summary, "Fabric 日志记录：example 1.0.0 所需的依赖 fabric-api 缺失；版本要求见原始证据");
  // The keyword rules skip the detail line, but see the error record.
  EXPECT_EQ(std::ranges::count_if(d.evidence, [](const Evidence& e) { return e.line == 8u; }), 1);
  ASSERT_TRUE(d.fabric_startup);
  EXPECT_EQ(dynamic_cast<const FabricEvidence&>(*d.fabric_startup).status, FabricStatus::ResolutionFailed);
}

// latest.log is never written here, so the diagnosis reads other.log and still has to report on
// the log it could not find.
TEST_F(FabricDiagnosisTest, AMissingLatestLogIsUnavailable) {
  TVL_ASSIGN_OR_FAIL(auto pages, all({}));
  ASSERT_TRUE(pages.back().fabric_startup);
  const auto& e = dynamic_cast<const FabricEvidence&>(*pages.back().fabric_startup);
  EXPECT_EQ(e.status, FabricStatus::Unavailable);
  EXPECT_EQ(e.file, "logs/latest.log");
}

}  // namespace
}  // namespace tvl::diagnostics::fabric
