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

struct Mods final : FabricStartup {
  explicit Mods(std::size_t n) : n(n) {}
  void write(json::Writer& w) const override { w.begin_object().field("mods", n).end_object(); }
  std::size_t mod_count() const override { return n; }
  std::shared_ptr<const FabricStartup> with_mods(std::size_t, std::size_t count) const override {
    return std::make_shared<Mods>(count);
  }
  std::size_t n;
};
struct Plugins final : AnalyzerEvidence {
  void write(json::Writer& w) const override { w.begin_object().field("plugins", 0).end_object(); }
};
struct Finding final : BethesdaFinding {
  explicit Finding(std::uint64_t line) : line(line) {}
  void add_to(Diagnosis& d, const ReadOptions& o) const override {
    d.add(o, CauseKind::LoadOrder, Basis::Observed, "/p/Plugins.txt", line, "x", "load_order", "finding");
  }
  std::uint64_t line;
};

// Analyzers that report `mods` Fabric mods and `findings` load-order
// findings, whatever the files say.
struct FixedAnalyzers final : Analyzers {
  FixedAnalyzers(std::size_t mods, std::size_t findings) : mods(mods), findings(findings) {}
  struct Fabric final : FabricCapture {
    explicit Fabric(std::size_t mods) : mods(mods) {}
    void observe(const LogLine&) override {}
    FabricFileResult finish(const DiagnosticFile&) override { return {std::make_shared<Mods>(mods), std::nullopt}; }
    std::size_t mods;
  };
  struct Bethesda final : BethesdaCapture {
    explicit Bethesda(std::size_t findings) : findings(findings) {}
    Result<void> observe(const LogLine&) override { return {}; }
    Result<BethesdaFileResult> batches(const Context&, const DiagnosticFile&, const runtime::CancellationToken&,
                                       const PageEnd&) override {
      BethesdaFileResult r{std::make_shared<Plugins>(), {}};
      for (std::size_t i = 0; i < findings; ++i) r.findings.push_back(std::make_shared<Finding>(i + 1));
      return r;
    }
    std::size_t findings;
  };
  std::unique_ptr<FabricCapture> fabric_capture() const override { return std::make_unique<Fabric>(mods); }
  Result<std::unique_ptr<BethesdaCapture>> bethesda_capture(const Context&) const override {
    return std::unique_ptr<BethesdaCapture>(std::make_unique<Bethesda>(findings));
  }
  std::size_t mods;
  std::size_t findings;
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
    write("minecraft-java.exe", "");
    write("Plugins.txt", "# nothing enabled\n");
    write("logs/latest.log", "started\n");
    services_.analyzers = std::make_shared<FixedAnalyzers>(mods, findings);
  }
  Result<Diagnosis> page(const ReadOptions& options, std::string_view scope = "desktop") {
    return diagnose_game_page(sessions_, engine(), "game_1", options, scope, runtime::CancellationToken(), services_);
  }
  Result<std::vector<Diagnosis>> all(ReadOptions options = {}) {
    std::vector<Diagnosis> pages;
    pages.push_back(TVL_TRY(page(options)));
    while (pages.back().logs.next_cursor) {
      options.page.cursor = pages.back().logs.next_cursor;
      pages.push_back(TVL_TRY(page(options)));
    }
    return pages;
  }

  DiagnosisPageSessions sessions_;
  DiagnosisServices services_;
};

TEST_F(DiagnosisPagesTest, ALogPageWithMoreEvidenceThanAPageIsSplit) {
  analyzed_game(3, 130);
  TVL_ASSIGN_OR_FAIL(auto pages, all());
  ASSERT_EQ(pages.size(), 3u);
  const std::vector<std::size_t> sizes = {64, 64, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].evidence.size(), sizes[i]);
    EXPECT_EQ(pages[i].fabric_startup != nullptr, i == 2);
    EXPECT_EQ(pages[i].bethesda_plugins != nullptr, i == 2);
    EXPECT_EQ(pages[i].logs.files.empty(), i != 0);
    EXPECT_EQ(pages[i].logs.next_cursor.has_value(), i < 2);
    EXPECT_EQ(pages[i].status, "findings");
  }
  EXPECT_EQ(pages[1].evidence.front().id, "e65");
  EXPECT_EQ(pages[2].evidence.back().id, "e130");
  EXPECT_EQ(pages[0].logs.files.size(), 2u);
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(pages[2]));
  EXPECT_NE(text.find(R"("nextCursor":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("fabricStartup":{"mods":3},"bethesdaPlugins":{"plugins":0}})"), std::string::npos);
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
  EXPECT_EQ(pages[1].status, "unknown");
  EXPECT_TRUE(pages[1].causes.empty());
  EXPECT_TRUE(pages[1].unknowns.empty());
  EXPECT_FALSE(pages[0].logs.files.empty());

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
  ASSERT_EQ(first.causes.size(), 1u);
  EXPECT_EQ(first.causes[0].kind, CauseKind::Unknown);
  EXPECT_EQ(first.logs.limitations.size(), 2u);
  EXPECT_EQ(sessions_.live(), 0u);
}

TEST_F(DiagnosisPagesTest, StateFindingsReachTheLastPage) {
  bind(adapter_with({test::declared("game", "logs")}));
  write("logs/a.log", "Missing dependency: x\n");  // and the required marker is absent
  TVL_ASSERT_OK(test::rows::insert_file_transaction(
      db(), {.id = "tx1", .status = "applying", .game_id = "game_1", .journal_json = "[{}]"}));
  TVL_ASSIGN_OR_FAIL(auto d, page({}));
  EXPECT_FALSE(d.logs.next_cursor);
  std::vector<CauseKind> kinds;
  for (const auto& c : d.causes) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<CauseKind>{CauseKind::Dependency, CauseKind::MissingFile, CauseKind::Transaction}));
  EXPECT_EQ(d.repair_suggestions.size(), 3u);
}

TEST_F(DiagnosisPagesTest, OptionsAndScopes) {
  analyzed_game(0, 300);
  ReadOptions zero;
  zero.max_evidence = 0;
  EXPECT_THAT(page(zero), IsError(Kind::Invalid, "诊断分页参数必须为正数"));

  ReadOptions wide;
  wide.max_evidence = 500;
  TVL_ASSIGN_OR_FAIL(auto first, page(wide));
  EXPECT_EQ(first.evidence.size(), 128u);
  ASSERT_TRUE(first.logs.next_cursor);
  ReadOptions elsewhere;
  elsewhere.page.cursor = first.logs.next_cursor;
  EXPECT_THAT(page(elsewhere, "desktop-tool"), IsError(Kind::NotFound, "分页任务不存在或已结束"));
}

}  // namespace
}  // namespace tvl::diagnostics::paging
