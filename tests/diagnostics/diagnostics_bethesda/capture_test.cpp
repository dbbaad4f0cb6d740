// The Bethesda load-order analyzer over a real "Plugins.txt" and a Data
// folder of plugin files whose headers are written byte by byte.

#include "diagnostics/diagnostics_bethesda/bethesda.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../diagnostics_pages/diag_fixture.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "tes4.h"

namespace tvl::diagnostics::bethesda {
namespace {

using test::tes4::plugin;

// Checks how a Bethesda plugin list and the plugin headers in the Data folder become evidence,
// findings and a diagnosis. All tests but the last pass list lines to run_lines, which observes
// them in order and then runs the batches; the last one writes a real list file and asks for a
// whole diagnosis page. SetUp binds the game so that a context can be made for it. Plugin files
// have to be on disk before the run, because masters and headers are checked against the folder.
class CaptureTest : public test::DiagFixture {
 protected:
  // Data/.keep makes the Data folder exist even in a test that writes no plugin, so an empty
  // result there does not come from a missing folder.
  void SetUp() override {
    DiagFixture::SetUp();
    auto a = adapter_with({}, "skyrim-se");
    a.load_order.kind = plugins::LoadOrderKind::BethesdaPlugins;
    a.load_order.paths = {test::declared("game", "Plugins.txt")};
    adapter_ = a;
    bind(a);
    write("skyrim-se.exe", "");
    write("Data/.keep", "");
  }

  // Results passed to the page end collect in pages, while the final one is the return value of
  // batches and lands in last. With 17 plugins, pages holds one result of 16 and last holds the
  // remaining one.
  struct Run {
    std::vector<BethesdaFileResult> pages;  // handed to the page end
    BethesdaFileResult last;
    // The cast is unchecked and the pointer is dereferenced, so last must already hold a
    // BethesdaEvidence, as it does once run_lines has succeeded.
    const BethesdaEvidence& evidence() const { return static_cast<const BethesdaEvidence&>(*last.evidence); }
  };
  // Feeds the lines (numbered from 1; a line of "~" is a truncated line) to
  // a capture and runs its batches.
  Result<Run> run_lines(const std::vector<std::string>& lines) {
    const Context context = TVL_TRY(diagnostics::context(engine(), "game_1"));
    auto capture = TVL_TRY(Capture::create());
    for (std::size_t i = 0; i < lines.size(); ++i)
      TVL_TRY(capture->observe(LogLine{i + 1, lines[i], lines[i] == "~"}));
    DiagnosticFile part;
    part.file = (game_ / "Plugins.txt").string();
    Run run;
    // The callback moves each result into run by reference, so run has to be declared first and
    // outlive the batches call. The empty return value reports success.
    const BethesdaCapture::PageEnd page_end = [&](BethesdaFileResult r) -> Result<void> {
      run.pages.push_back(std::move(r));
      return {};
    };
    run.last = TVL_TRY(capture->batches(context, part, runtime::CancellationToken(), page_end));
    return run;
  }
  void esp(const std::string& name, const std::vector<std::string>& masters) {
    write("Data/" + name, plugin(masters));
  }

  // The adapter as SetUp bound it, kept so that a test can copy it, change the copy and bind that
  // instead.
  plugins::GameAdapter adapter_;
};

// A comment, blank lines and names without a plugin extension are not entries, even with a star as
// in "*readme.txt". The evidence still comes back once, with the scope note alone.
TEST_F(CaptureTest, ALoadOrderWithoutPluginsGivesOneScannedEvidence) {
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"# comment", "", "  ", "Textures.bsa", "*readme.txt"}));
  EXPECT_TRUE(run.pages.empty());
  EXPECT_EQ(run.evidence().status, BethesdaScanStatus::Scanned);
  EXPECT_TRUE(run.evidence().plugins.empty());
  EXPECT_EQ(run.evidence().notes, std::vector<std::string>{std::string(NOTE_SCOPE)});
  EXPECT_TRUE(run.last.findings.empty());
}

TEST_F(CaptureTest, EntriesAreListedOncePerNameAtTheirFirstEnabledLine) {
  esp("Foo.ESP", {});
  esp("Bar.esp", {});
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"*Foo.ESP", "  *  Foo.esp  ", "Baz.esp", "#*Qux.esp", "*Data/Bar.esp",
                                          "*con.esp", "*Bar.esp"}));
  const auto& plugins = run.evidence().plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].name, "Foo.ESP");
  EXPECT_EQ(plugins[0].list_line, 1u);
  EXPECT_EQ(plugins[0].load_order, 1u);
  EXPECT_EQ(plugins[1].name, "Bar.esp");
  EXPECT_EQ(plugins[1].list_line, 7u);
  EXPECT_EQ(plugins[1].load_order, 3u);  // the repeated Foo.esp advanced ord
  EXPECT_EQ(plugins[1].path, (game_ / "Data" / "Bar.esp").string());
  EXPECT_EQ(run.evidence().status, BethesdaScanStatus::Scanned);
}

TEST_F(CaptureTest, MastersAreCheckedAgainstTheListAndTheDataFolder) {
  esp("Skyrim.esm", {});
  esp("Late.esm", {});
  esp("Off.esm", {});
  esp("Mod.esp", {"Skyrim.esm", "Off.esm", "Late.esm", "Gone.esm"});
  TVL_ASSIGN_OR_FAIL(auto run,
                     run_lines({"*Skyrim.esm", "Off.esm", "*Mod.esp", "*Late.esm", "*Off.esm"}));
  const auto& e = run.evidence();
  ASSERT_EQ(e.plugins.size(), 4u);  // the later enabled Off.esm is listed too
  const auto& mod = e.plugins[1];
  EXPECT_EQ(mod.name, "Mod.esp");
  EXPECT_EQ(mod.header_status, PluginHeaderStatus::Parsed);
  EXPECT_EQ(mod.masters, (std::vector<std::string>{"Skyrim.esm", "Off.esm", "Late.esm", "Gone.esm"}));
  EXPECT_EQ(mod.missing_masters, std::vector<std::string>{"Gone.esm"});
  EXPECT_EQ(mod.unlisted_masters, std::vector<std::string>{"Gone.esm"});
  EXPECT_EQ(mod.disabled_masters, std::vector<std::string>{"Off.esm"});  // the first entry decides
  EXPECT_EQ(mod.masters_after_plugin, std::vector<std::string>{"Late.esm"});
  // Four problem lists have an entry but only three notes appear: a master missing from disk
  // yields a finding and no note, as the next test shows.
  EXPECT_EQ(mod.notes.size(), 3u);
  EXPECT_EQ(e.status, BethesdaScanStatus::Partial);
  ASSERT_EQ(run.last.findings.size(), 3u);

  Diagnosis d;
  ReadOptions options;
  // Findings are applied to a diagnosis one by one in their order, which is why the evidence and
  // causes can be checked by index.
  for (const auto& f : run.last.findings) f->add_to(d, options);
  ASSERT_EQ(d.evidence.size(), 3u);
  EXPECT_EQ(d.evidence[0].source, "bethesda_plugin_header");
  EXPECT_EQ(d.evidence[0].text, fmt::format("Mod.esp ({}) 的 TES4 MAST 主文件不存在: Gone.esm", mod.path));
  EXPECT_EQ(d.evidence[0].line, 3u);
  EXPECT_EQ(d.causes[0].kind, CauseKind::Dependency);
  EXPECT_EQ(d.causes[1].kind, CauseKind::Dependency);
  EXPECT_EQ(d.causes[2].kind, CauseKind::LoadOrder);
  EXPECT_EQ(d.evidence[2].source, "bethesda_plugin_order");
}

TEST_F(CaptureTest, OnlyMissingMastersLeaveTheScanComplete) {
  esp("Mod.esp", {"Gone.esm"});
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"*Gone.esm", "*Mod.esp"}));
  EXPECT_EQ(run.evidence().status, BethesdaScanStatus::Partial);  // Gone.esm's own header is missing
  ASSERT_EQ(run.evidence().plugins.size(), 2u);
  EXPECT_EQ(run.evidence().plugins[0].header_status, PluginHeaderStatus::Missing);
  // Gone.esm is listed, enabled and placed before Mod.esp, so there is nothing to note about the
  // list; its absence from disk is the single finding.
  EXPECT_TRUE(run.evidence().plugins[1].notes.empty());
  ASSERT_EQ(run.last.findings.size(), 1u);
}

// The truncated first line could have named Gone.esm, so the master cannot be called unlisted. It
// is still reported as missing, since that rests on the Data folder and not on the list.
TEST_F(CaptureTest, ATruncatedLineHidesUnlistedMasters) {
  esp("Mod.esp", {"Gone.esm"});
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"~", "*Mod.esp"}));
  const auto& e = run.evidence();
  EXPECT_EQ(e.status, BethesdaScanStatus::Partial);
  EXPECT_EQ(e.notes, (std::vector<std::string>{std::string(NOTE_SCOPE), std::string(NOTE_INCOMPLETE)}));
  EXPECT_TRUE(e.plugins[0].unlisted_masters.empty());
  EXPECT_EQ(e.plugins[0].missing_masters, std::vector<std::string>{"Gone.esm"});
}

// Master names are compared without regard to case, so these two are one name. The header note
// appears on the plugin, and again in the evidence notes with the plugin name in front.
TEST_F(CaptureTest, ADuplicateMasterIsReportedAsAnInvalidHeader) {
  esp("Mod.esp", {"Update.esm", "UPDATE.ESM"});
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"*Mod.esp"}));
  const auto& p = run.evidence().plugins.at(0);
  EXPECT_EQ(p.header_status, PluginHeaderStatus::Invalid);
  EXPECT_EQ(p.notes, std::vector<std::string>{"插件 TES4 头无效: MAST 主文件重复"});
  EXPECT_EQ(run.evidence().notes.back(), "Mod.esp: 插件 TES4 头无效: MAST 主文件重复");
  EXPECT_EQ(run.evidence().status, BethesdaScanStatus::Partial);
}

// A batch holds 16 plugins, so P00 to P15 go to the page end and P16 is left for the returned
// result. The scope note is already on the first page.
TEST_F(CaptureTest, SeventeenPluginsGoOutInTwoBatches) {
  std::vector<std::string> lines;
  for (int i = 0; i < 17; ++i) {
    esp(fmt::format("P{:02}.esp", i), {});
    lines.push_back(fmt::format("*P{:02}.esp", i));
  }
  TVL_ASSIGN_OR_FAIL(auto run, run_lines(lines));
  ASSERT_EQ(run.pages.size(), 1u);
  const auto& first = static_cast<const BethesdaEvidence&>(*run.pages[0].evidence);
  EXPECT_EQ(first.plugins.size(), 16u);
  EXPECT_EQ(first.notes.front(), NOTE_SCOPE);
  ASSERT_EQ(run.evidence().plugins.size(), 1u);
  EXPECT_EQ(run.evidence().plugins[0].name, "P16.esp");
}

TEST_F(CaptureTest, AnUnresolvableDataRootMakesEveryBatchUnavailable) {
  auto a = adapter_;
  // Without the "data" root the adapter gives no folder to look in; the changed copy has to be
  // bound before run_lines makes its context.
  std::erase_if(a.install_roots, [](const plugins::InstallRoot& r) { return r.id == "data"; });
  bind(a);
  TVL_ASSIGN_OR_FAIL(auto run, run_lines({"*Mod.esp"}));
  EXPECT_EQ(run.evidence().status, BethesdaScanStatus::Unavailable);
  EXPECT_TRUE(run.evidence().plugins.empty());
  // Only the start is compared, because the reason follows it; the stream prints the whole note on
  // failure.
  EXPECT_TRUE(run.evidence().notes.back().starts_with("无法确认 Data 根: ")) << run.evidence().notes.back();
  std::string text;
  json::Writer w(text);
  run.evidence().write(w);
  // The writer appends to text, so it is finished before the text is compared.
  TVL_ASSERT_OK(w.finish());
  EXPECT_TRUE(text.starts_with(R"({"status":"unavailable","plugins":[],"notes":[)")) << text;
}

TEST_F(CaptureTest, TheDiagnosisCarriesTheEvidenceAndTheFindings) {
  esp("Skyrim.esm", {});
  esp("Mod.esp", {"Skyrim.esm", "Gone.esm"});
  // The CRLF line ends have to be stripped on reading, or the names would not match the files on
  // disk.
  write("Plugins.txt", "*Skyrim.esm\r\n*Mod.esp\r\n");
  AnalyzerHooks hooks;
  // The analyzer is registered in the hooks before the services are built from them.
  register_analyzer(hooks);
  paging::DiagnosisServices services;
  services.analyzers = hooked_analyzers(hooks, "status");
  paging::DiagnosisPageSessions sessions;
  TVL_ASSIGN_OR_FAIL(auto d, paging::diagnose_game_page(sessions, engine(), "game_1", {}, "desktop",
                                                        runtime::CancellationToken(), services));
  EXPECT_FALSE(d.logs.next_cursor);
  ASSERT_TRUE(d.bethesda_plugins);
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(d));
  EXPECT_NE(text.find(R"("bethesdaPlugins":{"status":"partial","plugins":[{"name":"Skyrim.esm")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("missingMasters":["Gone.esm"],"unlistedMasters":["Gone.esm"])"), std::string::npos);
  const auto header = std::ranges::find_if(d.evidence, [](const Evidence& e) { return e.source == "bethesda_plugin_header"; });
  // Stops the test if the header evidence is absent, since the next line dereferences the
  // iterator.
  ASSERT_NE(header, d.evidence.end());
  EXPECT_EQ(header->line, 2u);
  EXPECT_EQ(d.status, "findings");
}

}  // namespace
}  // namespace tvl::diagnostics::bethesda
