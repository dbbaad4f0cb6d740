// The paged diagnosis of a game, end to end through its sessions.

#include "diagnostics/diagnostics_pages/diagnosis_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diag_fixture.h"

namespace tvl::diagnostics::paging {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Takes a diagnosis page by page and checks what lands on which page, using analyzers that report
// fixed counts instead of reading the files. Page sizes therefore follow from the numbers a test
// picks. A test binds a package, writes the files it declares and sets services_ before asking for
// the first page. The helper all then follows next_cursor until it is empty, with sessions_
// carrying the work from one call to the next.
struct Mods final : FabricStartup {
  explicit Mods(std::size_t n) : n(n) {}
  void write(json::Writer& w) const override { w.begin_object().field("mods", n).end_object(); }
  std::size_t mod_count() const override { return n; }
  // The start offset is ignored, because these mods are a bare count. Cutting 150 mods at 64 gives
  // objects that count 64, 64 and 22.
  std::shared_ptr<const FabricStartup> with_mods(std::size_t, std::size_t count) const override {
    return std::make_shared<Mods>(count);
  }
  std::size_t n;
};
// Its content does not matter; the tests look at whether a page carries it and where it stands in
// the JSON.
struct Plugins final : AnalyzerEvidence {
  void write(json::Writer& w) const override { w.begin_object().field("plugins", 0).end_object(); }
};
struct Finding final : BethesdaFinding {
  explicit Finding(std::uint64_t line) : line(line) {}
  void add_to(Diagnosis& d, const ReadOptions& o) const override {
    // Kind, basis and summary are the same for every finding, so those on a page gather under one
    // cause. The path is just a label and no file is opened.
    d.add(o, CauseKind::LoadOrder, Basis::Observed, "/p/Plugins.txt", line, "x", "load_order", "finding");
  }
  std::uint64_t line;
};

// Analyzers that report `mods` Fabric mods and `findings` load-order
// findings, whatever the files say.
struct FixedAnalyzers final : Analyzers {
  // The defaults leave the last two features off, so most tests name two counts.
  FixedAnalyzers(std::size_t mods, std::size_t findings, std::size_t bg3 = 0, bool two_batches = false)
      : mods(mods), findings(findings), bg3(bg3), two_batches(two_batches) {}
  struct Fabric final : FabricCapture {
    explicit Fabric(std::size_t mods) : mods(mods) {}
    void observe(const LineView&) override {}
    FabricFileResult finish(const DiagnosticFile&) override { return {std::make_shared<Mods>(mods), std::nullopt}; }
    std::size_t mods;
  };
  struct Bethesda final : BethesdaCapture {
    Bethesda(std::size_t findings, bool two_batches) : findings(findings), two_batches(two_batches) {}
    Result<void> observe(const LineView&) override { return {}; }
    // The return value is the last batch, and page_end takes any batch before it. With two_batches
    // set and findings at 1, one finding goes out through the callback and one is returned, which
    // makes two pages.
    Result<BethesdaFileResult> batches(const Context&, const DiagnosticFile&, const runtime::CancellationToken&,
                                       const PageEnd& page_end) override {
      if (two_batches) TVL_TRY(page_end({std::make_shared<Plugins>(), {std::make_shared<Finding>(1)}}));
      BethesdaFileResult r{std::make_shared<Plugins>(), {}};
      for (std::size_t i = 0; i < findings; ++i) r.findings.push_back(std::make_shared<Finding>(i + 1));
      return r;
    }
    std::size_t findings;
    bool two_batches;
  };
  std::unique_ptr<FabricCapture> fabric_capture() const override { return std::make_unique<Fabric>(mods); }
  Result<std::unique_ptr<BethesdaCapture>> bethesda_capture(const Context&) const override {
    return std::unique_ptr<BethesdaCapture>(std::make_unique<Bethesda>(findings, two_batches));
  }
  // A count of 0 means switched off, not switched on with nothing to report.
  bool bg3_enabled() const override { return bg3 > 0; }
  std::variant<std::string, std::vector<Bg3Finding>> bg3_inspect(std::string_view) const override {
    return std::vector<Bg3Finding>(bg3, Bg3Finding{"finding", 1});
  }
  std::size_t mods;
  std::size_t findings;
  std::size_t bg3;
  bool two_batches;
};

class DiagnosisPagesTest : public test::DiagFixture {
 protected:
  // A "minecraft-java" game whose Plugins.txt and latest.log the fixed
  // analyzers report on.
  void analyzed_game(std::size_t mods, std::size_t findings) {
    auto a = adapter_with({test::declared("game", "logs/latest.log")}, "minecraft-java");
    a.load_order.kind = plugins::LoadOrderKind::BethesdaPlugins;
    a.load_order.paths = {test::declared("game", "Plugins.txt")};
    bind(a);
    // This is the marker file the package requires. StateFindingsReachTheLastPage leaves its
    // marker out and gets a missing-file cause, which would upset the counts here.
    write("minecraft-java.exe", "");
    write("Plugins.txt", "# nothing enabled\n");
    write("logs/latest.log", "started\n");
    // Calling this helper twice in a test is fine: bind replaces the stored package, and this line
    // replaces the analyzers.
    services_.analyzers = std::make_shared<FixedAnalyzers>(mods, findings);
  }
  Result<Diagnosis> page(const ReadOptions& options, std::string_view scope = "desktop") {
    return diagnose_game_page(sessions_, engine(), "game_1", options, scope, runtime::CancellationToken(), services_);
  }
  // The options are taken by value because the loop writes each cursor into them; the other
  // settings stay the same from page to page.
  Result<std::vector<Diagnosis>> all(ReadOptions options = {}) {
    std::vector<Diagnosis> pages;
    pages.push_back(TVL_TRY(page(options)));
    while (pages.back().logs.next_cursor) {
      options.page.cursor = pages.back().logs.next_cursor;
      pages.push_back(TVL_TRY(page(options)));
    }
    return pages;
  }

  // A new fixture object per test gives a new session store, so the live count in a test covers
  // its own sessions.
  DiagnosisPageSessions sessions_;
  DiagnosisServices services_;
};

TEST_F(DiagnosisPagesTest, ALogPageWithMoreEvidenceThanAPageIsSplit) {
  analyzed_game(3, 130);
  TVL_ASSIGN_OR_FAIL(auto pages, all());
  ASSERT_EQ(pages.size(), 3u);
  // 130 findings at 64 a page make 64, 64 and 2.
  const std::vector<std::size_t> sizes = {64, 64, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].evidence.size(), sizes[i]);
    // The analyzer summaries wait for the last page, while the file list stands on the first one
    // only.
    EXPECT_EQ(pages[i].fabric_startup != nullptr, i == 2);
    EXPECT_EQ(pages[i].bethesda_plugins != nullptr, i == 2);
    EXPECT_EQ(pages[i].logs.files.empty(), i != 0);
    EXPECT_EQ(pages[i].logs.next_cursor.has_value(), i < 2);
    EXPECT_EQ(pages[i].status, "findings");
  }
  // Evidence ids run on across pages: the first page ends at e64, so the second opens with e65.
  EXPECT_EQ(pages[1].evidence.front().id, "e65");
  EXPECT_EQ(pages[2].evidence.back().id, "e130");
  EXPECT_EQ(pages[0].logs.files.size(), 2u);
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(pages[2]));
  EXPECT_NE(text.find(R"("nextCursor":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("fabricStartup":{"mods":3},"bethesdaPlugins":{"plugins":0}})"), std::string::npos);
}

TEST_F(DiagnosisPagesTest, LoadOrderResultsInBatchesEndPagesInsideTheFile) {
  auto a = adapter_with({});
  a.load_order.kind = plugins::LoadOrderKind::Bg3ModSettings;
  a.load_order.paths = {test::declared("game", "modsettings.lsx")};
  bind(a);
  write("testgame.exe", "");
  write("modsettings.lsx", "<save/>\n");
  // All 130 findings come from a single file, so pages have to end while that file is still being
  // worked on.
  services_.analyzers = std::make_shared<FixedAnalyzers>(0, 0, 130);
  TVL_ASSIGN_OR_FAIL(auto pages, all());
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].evidence.size(), 64u);
  EXPECT_EQ(pages[0].evidence[0].text, "<save/>");  // the read line with the finding's number
  EXPECT_EQ(pages[1].evidence.size(), 64u);
  EXPECT_EQ(pages[1].evidence[0].text, "");  // a continuation part holds no lines
  EXPECT_EQ(pages[2].evidence.size(), 2u);
  // Here the file is listed again on later pages, marked as a continued part. In the test before,
  // the files stayed on the first page and the evidence alone was split.
  EXPECT_TRUE(pages[0].logs.files[0].continues);
  EXPECT_TRUE(pages[2].logs.files[0].continued);

  auto b = adapter_with({});
  b.load_order.kind = plugins::LoadOrderKind::BethesdaPlugins;
  b.load_order.paths = {test::declared("game", "Plugins.txt")};
  bind(b);
  write("Plugins.txt", "# none\n");
  // Two findings would fit on one page, yet there are two pages, because a batch handed to
  // page_end closes the page whatever its size.
  services_.analyzers = std::make_shared<FixedAnalyzers>(0, 1, 0, true);
  TVL_ASSIGN_OR_FAIL(auto bethesda, all());
  ASSERT_EQ(bethesda.size(), 2u);
  for (const auto& p : bethesda) {
    EXPECT_EQ(p.evidence.size(), 1u);
    // Each batch brings its own plugin summary, so both pages have one.
    EXPECT_TRUE(p.bethesda_plugins);
  }
}

TEST_F(DiagnosisPagesTest, FabricModsGoOutSixtyFourAPage) {
  analyzed_game(150, 0);
  TVL_ASSIGN_OR_FAIL(auto pages, all());
  ASSERT_EQ(pages.size(), 3u);
  const std::vector<std::size_t> mods = {64, 64, 22};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pages[i].fabric_startup);
    EXPECT_EQ(pages[i].fabric_startup->mod_count(), mods[i]);
  }
  // A page that carries nothing but more mods keeps the plain status and adds no cause or unknown.
  EXPECT_EQ(pages[1].status, "unknown");
  EXPECT_TRUE(pages[1].causes.empty());
  EXPECT_TRUE(pages[1].unknowns.empty());
  EXPECT_FALSE(pages[0].logs.files.empty());

  // Exactly 64 mods fill one page and leave no cursor, so no empty page follows.
  analyzed_game(64, 0);
  TVL_ASSIGN_OR_FAIL(auto exactly, all());
  EXPECT_EQ(exactly.size(), 1u);
}

TEST_F(DiagnosisPagesTest, AGameWithNothingDeclaredIsOnePage) {
  bind(adapter_with({}));
  write("testgame.exe", "");
  TVL_ASSIGN_OR_FAIL(auto first, page({}));
  EXPECT_FALSE(first.logs.next_cursor);
  EXPECT_EQ(first.status, "unknown");
  // When nothing was found, one cause of kind Unknown is filed in place of an empty list.
  ASSERT_EQ(first.causes.size(), 1u);
  EXPECT_EQ(first.causes[0].kind, CauseKind::Unknown);
  EXPECT_EQ(first.logs.limitations.size(), 2u);
  // A diagnosis that ends on its first page leaves no session behind.
  EXPECT_EQ(sessions_.live(), 0u);
}

TEST_F(DiagnosisPagesTest, StateFindingsReachTheLastPage) {
  // The declared log is a directory this time, and the file inside it is found and read.
  bind(adapter_with({test::declared("game", "logs")}));
  write("logs/a.log", "Missing dependency: x\n");  // and the required marker is absent
  TVL_ASSERT_OK(test::rows::insert_file_transaction(
      db(), {.id = "tx1", .status = "applying", .game_id = "game_1", .journal_json = "[{}]"}));
  TVL_ASSIGN_OR_FAIL(auto d, page({}));
  EXPECT_FALSE(d.logs.next_cursor);
  std::vector<CauseKind> kinds;
  for (const auto& c : d.causes) kinds.push_back(c.kind);
  // The cause from the log comes first, followed by the two from the game's state: the absent
  // marker and the unfinished transaction.
  EXPECT_EQ(kinds, (std::vector<CauseKind>{CauseKind::Dependency, CauseKind::MissingFile, CauseKind::Transaction}));
  EXPECT_EQ(d.repair_suggestions.size(), 3u);
}

TEST_F(DiagnosisPagesTest, OptionsAndScopes) {
  analyzed_game(0, 300);
  ReadOptions zero;
  zero.max_evidence = 0;
  EXPECT_THAT(page(zero), IsError(Kind::Invalid, "诊断分页参数必须为正数"));

  ReadOptions wide;
  // A wish for 500 is cut to 128 without an error. The 300 findings leave more to send, so the
  // cursor exists for the scope check below.
  wide.max_evidence = 500;
  TVL_ASSIGN_OR_FAIL(auto first, page(wide));
  EXPECT_EQ(first.evidence.size(), 128u);
  ASSERT_TRUE(first.logs.next_cursor);
  ReadOptions elsewhere;
  elsewhere.page.cursor = first.logs.next_cursor;
  // A cursor belongs to the scope that got it. Another scope is told that the task does not exist
  // or has ended, and not that it belongs elsewhere.
  EXPECT_THAT(page(elsewhere, "desktop-tool"), IsError(Kind::NotFound, "分页任务不存在或已结束"));
}

}  // namespace
}  // namespace tvl::diagnostics::paging
