// Evidence pages and the state checks of a diagnosis.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diag_fixture.h"
#include "diagnostics/diagnostics_pages/diagnosis_pages.h"
#include "diagnostics/diagnostics_pages/rules.h"

namespace tvl::diagnostics::paging {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Gives a Diagnosis a non-null analyzer result. The tests check only whether the pointer is set on
// a page, so the written value doesn't matter.
struct Named final : AnalyzerEvidence {
  void write(json::Writer& w) const override { w.value(1); }
};

std::vector<std::string> ids(const Diagnosis& d) {
  std::vector<std::string> out;
  for (const auto& e : d.evidence) out.push_back(e.id);
  return out;
}

class StateTest : public test::DiagFixture {
 protected:
  void SetUp() override {
    DiagFixture::SetUp();
    // The order counts: the context is built from the adapter bound at that moment. A test that
    // binds another adapter has to build context_ again, as the marker and rotation tests do.
    bind(adapter_with({}));
    test::write_file(game_ / "testgame.exe", "");  // the adapter's required marker
    context_ = TVL_MUST(context(engine(), "game_1"));
  }
  // Builds a diagnosis holding exactly `count` pieces of evidence with ids e1 to e<count>, all of
  // one cause kind, so they gather under a single cause. The evidence limit is lifted so that
  // add() does not stop short of the count a test asks for.
  Diagnosis with_evidence(std::size_t count, std::string_view summary = "s") {
    Diagnosis d = empty_diagnosis(context_);
    ReadOptions unbounded;
    unbounded.max_evidence = UNBOUNDED;
    for (std::size_t i = 0; i < count; ++i)
      d.add(unbounded, CauseKind::Loader, Basis::Heuristic, "/g/a.log", i + 1, "x", "log", summary);
    return d;
  }
  // The sink receives only the pages that were closed along the way. The last page comes back as
  // the return value of the call, so a run that fits one page leaves out_ empty.
  DiagnosisSink collect() {
    return [this](Diagnosis page) -> Result<void> {
      out_.push_back(std::move(page));
      return {};
    };
  }
  // Runs the state checks on top of a diagnosis that may already hold evidence, which is how a
  // test starts with a full page. It shares cancel_ and out_ with the test body.
  Result<Diagnosis> state(Diagnosis d, ReadOptions options = {}, const DiagnosisServices& services = {}) {
    return stream_state(engine(), context_, options, cancel_, std::move(d), collect(), services);
  }
  void install(const std::string& id, const std::string& files_json, const std::string& deps = "[]") {
    run("INSERT INTO installs(id,game_id,name,files_json,dependencies_json,installed_at,updated_at) "
        "VALUES(?1,'game_1','m',?2,?3,'t','t')",
        id, files_json, deps);
  }

  Context context_;
  runtime::CancellationToken cancel_;
  std::vector<Diagnosis> out_;
};

TEST_F(StateTest, SplitEvidenceIntoPagesWithTheirOwnCauses) {
  // Exactly 64 pieces at a limit of 64 still fit, so the diagnosis comes back whole and the sink
  // is not called. One piece more, below, makes the first split.
  TVL_ASSIGN_OR_FAIL(auto same, split_evidence(context_, with_evidence(64), 64, collect()));
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(same.evidence.size(), 64u);

  Diagnosis d = with_evidence(65);
  d.unknowns = {"u"};
  d.fabric_disk = std::make_shared<Named>();
  d.bethesda_plugins = std::make_shared<Named>();
  d.logs.files.push_back({});
  // The parts that are not evidence must appear once over all pages. Logs, unknowns and
  // fabric_disk go out with the first page, while bethesda_plugins waits for the last one. Each
  // page's cause lists just the ids on that page: e1 to e64, then e65.
  TVL_ASSIGN_OR_FAIL(auto last, split_evidence(context_, std::move(d), 64, collect()));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(ids(out_[0]).back(), "e64");
  EXPECT_EQ(out_[0].causes[0].evidence_ids.size(), 64u);
  EXPECT_EQ(out_[0].logs.files.size(), 1u);
  EXPECT_EQ(out_[0].unknowns, std::vector<std::string>{"u"});
  EXPECT_TRUE(out_[0].fabric_disk);
  EXPECT_FALSE(out_[0].bethesda_plugins);
  EXPECT_EQ(out_[0].status, "findings");
  EXPECT_EQ(ids(last), std::vector<std::string>{"e65"});
  EXPECT_EQ(last.causes[0].evidence_ids, std::vector<std::string>{"e65"});
  EXPECT_TRUE(last.bethesda_plugins);
  EXPECT_TRUE(last.logs.files.empty());
  EXPECT_FALSE(last.fabric_disk);
}

TEST_F(StateTest, PagesRotateBeforeTheItemThatWouldOverfillThem) {
  auto a = adapter_with({});
  a.markers[0].required = false;  // no checked marker
  bind(a);
  context_ = TVL_MUST(context(engine(), "game_1"));
  TVL_ASSIGN_OR_FAIL(auto last, state(with_evidence(64)));
  EXPECT_TRUE(out_.empty());  // nothing checked: the page in hand is the last page
  EXPECT_EQ(last.evidence.size(), 64u);
  EXPECT_EQ(last.status, "findings");

  test::write_file(game_ / "present.pak", "x");
  std::string files = "[";
  for (int i = 0; i < 2100; ++i) files += fmt::format("{}\"{}\"", i ? "," : "", (game_ / "present.pak").string());
  // The same existing path is repeated 2100 times. Repeats count as separate items, and since the
  // file exists none of them adds evidence. With the install that makes 2101 items: 2048 close the
  // first page and the other 53 stay on the returned one, whose status is therefore "unknown".
  install("i1", files + "]");
  out_.clear();
  TVL_ASSIGN_OR_FAIL(auto after, state(empty_diagnosis(context_)));
  EXPECT_EQ(out_.size(), 1u);  // the install and 2047 files fill the first page
  EXPECT_EQ(after.status, "unknown");
}

TEST_F(StateTest, InstallRecords) {
  const std::string path = (game_ / "gone.pak").string();
  std::string exact = fmt::format("[\"{}\"", path);
  // Pads with spaces, which JSON allows before the closing bracket, and keeps one byte back for
  // that bracket. The record is then valid JSON of exactly 262144 bytes, the largest that is still
  // parsed; b_over is one byte longer.
  exact += std::string(262144 - exact.size() - 1, ' ') + "]";
  ASSERT_EQ(exact.size(), 262144u);
  install("a_exact", exact);
  install("b_over", exact + " ");
  install("c_both", "{}", "[\"dep\"]");
  install("d_rolled", fmt::format("[\"{}\"]", path));
  run("INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES('d_rolled','t1','install','t')");
  DiagnosisServices rolled_back;
  // The value is an SQL expression, so the text carries its own quotes. It affects d_rolled, which
  // has a transaction row; a_exact has none and is still reported as enabled.
  rolled_back.install_status_sql = "'rolled_back'";
  TVL_ASSIGN_OR_FAIL(auto d, state(empty_diagnosis(context_), {}, rolled_back));
  ASSERT_EQ(d.evidence.size(), 1u);
  EXPECT_EQ(d.evidence[0].text, "enabled 安装 a_exact 的记录文件不存在");
  EXPECT_EQ(d.unknowns, (std::vector<std::string>{"安装 b_over 的文件记录超出单记录安全解析大小。",
                                                  "安装 c_both 有依赖记录；本诊断不解算版本约束。",
                                                  "安装 c_both 的 files_json 不是可解释数组。"}));
  // Without the installs subsystem's expression the stored status decides.
  TVL_ASSIGN_OR_FAIL(auto stored, state(empty_diagnosis(context_)));
  // The same rows without the expression: d_rolled counts as enabled again, so its missing file is
  // reported next to that of a_exact.
  EXPECT_EQ(stored.evidence.size(), 2u);
}

TEST_F(StateTest, RequiredMarkersOnThisPlatform) {
  auto a = adapter_with({});
  a.markers = {{"Data", plugins::MarkerKind::Directory, true, {plugins::Platform::Linux}},
               {"absent.exe", plugins::MarkerKind::File, true, {plugins::Platform::Linux}},
               {"win.exe", plugins::MarkerKind::File, true, {plugins::Platform::Windows}},
               {"optional.exe", plugins::MarkerKind::File, false, {plugins::Platform::Linux}}};
  bind(a);
  context_ = TVL_MUST(context(engine(), "game_1"));
  // A plain file stands where the adapter declares a directory, so the path exists but has the
  // wrong type. None of the other three markers exists, yet only absent.exe is reported: win.exe
  // belongs to another platform and optional.exe is not required.
  test::write_file(game_ / "Data", "not a directory");
  TVL_ASSIGN_OR_FAIL(auto d, state(empty_diagnosis(context_)));
  ASSERT_EQ(d.evidence.size(), 2u);
  EXPECT_EQ(d.evidence[0].text, "标记的文件类型与适配包声明不一致");
  EXPECT_EQ(d.evidence[1].text, "适配包必需标记不存在");
  EXPECT_EQ(d.evidence[1].source, "filesystem");
}

TEST_F(StateTest, UnfinishedTransactionsNewestFirst) {
  // The three rows share one created_at and are inserted out of order. The expected c, b, a
  // therefore shows that ties are broken by id, descending, and not by insertion order.
  for (const char* id : {"tx_a", "tx_c", "tx_b"})
    TVL_ASSERT_OK(test::rows::insert_file_transaction(
        db(), {.id = id, .status = "failed", .game_id = "game_1", .journal_json = "[{\"x\":1}]", .created_at = "2024"}));
  // These rows have no journal either, yet they are expected: recovery_failed counts without one,
  // while failed needs one. As text "2024" sorts after "2023-29", so all 30 follow the three
  // failed rows, starting with tx_r29.
  for (int i = 0; i < 30; ++i)
    TVL_ASSERT_OK(test::rows::insert_file_transaction(
        db(), {.id = fmt::format("tx_r{:02}", i), .status = "recovery_failed", .game_id = "game_1",
               .created_at = fmt::format("2023-{:02}", i)}));
  // A plan dismissed before it ever applied has no journal: not unfinished.
  TVL_ASSERT_OK(test::rows::insert_file_transaction(
      db(), {.id = "tx_dismissed", .status = "failed", .game_id = "game_1", .created_at = "2025"}));
  // Newer than the rest and with a journal, so only its game keeps it out of the result.
  TVL_ASSERT_OK(test::rows::insert_file_transaction(
      db(), {.id = "tx_other", .status = "failed", .game_id = "game_2", .journal_json = "[{}]", .created_at = "2025"}));
  ReadOptions options;
  // Leaves room for all 33 findings (3 failed and 30 recovery_failed), so the count checks which
  // rows are selected and not where a limit cuts.
  options.max_evidence = 500;
  TVL_ASSIGN_OR_FAIL(auto d, state(empty_diagnosis(context_), options));
  ASSERT_EQ(d.evidence.size(), 33u);
  EXPECT_EQ(d.evidence[0].text, "tx_c: failed");
  EXPECT_EQ(d.evidence[1].text, "tx_b: failed");
  EXPECT_EQ(d.evidence[2].text, "tx_a: failed");
  EXPECT_EQ(d.evidence[3].text, "tx_r29: recovery_failed");
  EXPECT_EQ(d.evidence[0].file, "database:file_transactions");
  EXPECT_EQ(d.causes[0].kind, CauseKind::Transaction);
  EXPECT_EQ(d.repair_suggestions[0].kind, CauseKind::Transaction);
}

TEST_F(StateTest, CancellationStopsTheChecks) {
  for (int i = 0; i < 3; ++i) install(fmt::format("i{}", i), "[]");
  const DiagnosisSink cancel_on_first = [this](Diagnosis page) -> Result<void> {
    out_.push_back(std::move(page));
    cancel_.cancel();
    return {};
  };
  // The diagnosis starts with a full page of 64, so the next checked item sends that page to the
  // sink, which cancels. The call must then end with Cancelled instead of returning a last page,
  // and no second page may reach the sink.
  EXPECT_THAT(stream_state(engine(), context_, {}, cancel_, with_evidence(64), cancel_on_first),
              IsError(Kind::Cancelled, testing::_));
  EXPECT_EQ(out_.size(), 1u);
}

}  // namespace
}  // namespace tvl::diagnostics::paging
