// The diagnosis records: filing evidence and unknowns, and the JSON form.

#include "diagnostics/diagnostics_pages/diagnosis.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "result_matchers.h"

namespace tvl::diagnostics {
namespace {

// Files evidence and unknowns into a Diagnosis by hand and checks the lists, their limits and the
// JSON made from them. The add method numbers a piece of evidence and attaches it to a cause,
// while unknown keeps a list without repeats; both set logs.truncated when their limit is passed.
// The JSON test compares exact text, so a change in key order fails it.
TEST(DiagnosisAdd, EvidenceStopsAtTheLimitAndSetsTruncated) {
  Diagnosis d;
  ReadOptions o;  // maxEvidence 64
  for (int i = 0; i < 64; ++i)
    d.add(o, CauseKind::Loader, Basis::Heuristic, "/g/a.log", i + 1, "x", "log", "s");
  EXPECT_FALSE(d.logs.truncated);
  // The 65th piece is dropped as a whole: its Version cause is not made either, which is why one
  // cause remains.
  d.add(o, CauseKind::Version, Basis::Heuristic, "/g/a.log", 65, "x", "log", "other");
  ASSERT_EQ(d.evidence.size(), 64u);
  EXPECT_EQ(d.evidence.front().id, "e1");
  EXPECT_EQ(d.evidence.back().id, "e64");
  EXPECT_EQ(d.causes.size(), 1u);
  EXPECT_TRUE(d.logs.truncated);
}

TEST(DiagnosisAdd, CausesGroupByKindBasisAndSummary) {
  Diagnosis d;
  ReadOptions o;
  o.max_line_chars = 3;
  d.add(o, CauseKind::Dependency, Basis::Heuristic, "/g/a.log", 1, "abcdef", "log", "s");
  // A different basis alone is enough for a separate cause. The third call matches the first again
  // and joins it, giving e1 and e3 in one cause and e2 in the other.
  d.add(o, CauseKind::Dependency, Basis::Observed, "/g/a.log", 2, "b", "log", "s");
  d.add(o, CauseKind::Dependency, Basis::Heuristic, "/g/a.log", 3, "c", "log", "s");
  ASSERT_EQ(d.causes.size(), 2u);
  EXPECT_EQ(d.causes[0].evidence_ids, (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(d.causes[1].evidence_ids, std::vector<std::string>{"e2"});
  EXPECT_EQ(d.evidence[0].text, "abc");
}

TEST(DiagnosisUnknown, DistinctEntriesUpToTheLimitSentence) {
  Diagnosis d;
  d.unknown("a");
  d.unknown("a");
  EXPECT_EQ(d.unknowns, std::vector<std::string>{"a"});
  EXPECT_FALSE(d.logs.truncated);
  // One overlong entry is cut from 3,000 to 2,048 characters and kept, and the cut counts as
  // truncation.
  d.unknown(std::string(3000, 'x'));
  EXPECT_TRUE(d.logs.truncated);
  EXPECT_EQ(d.unknowns.back().size(), 2048u);

  Diagnosis full;
  // 63 entries leave one place free. The next new entry does not take it; the sentence about the
  // limit does, so the list stays at 64.
  for (int i = 0; i < 63; ++i) full.unknown(fmt::format("u{}", i));
  EXPECT_FALSE(full.logs.truncated);
  full.unknown("one more");
  ASSERT_EQ(full.unknowns.size(), 64u);
  EXPECT_EQ(full.unknowns.back(), "未知项达到 64 条上限；其他不可验证项已省略。");
  EXPECT_TRUE(full.logs.truncated);
  // The flag is cleared by hand to show that a later refused entry sets it again.
  full.logs.truncated = false;
  full.unknown("and another");
  EXPECT_EQ(full.unknowns.size(), 64u);
  EXPECT_TRUE(full.logs.truncated);
}

struct Named final : AnalyzerEvidence {
  void write(json::Writer& w) const override { w.begin_object().field("n", 1).end_object(); }
};

TEST(DiagnosisJson, KeyOrderAndAbsentAnalyzerKeys) {
  Diagnosis d;
  d.game_id = "g";
  ReadOptions o;
  // Evidence from the database has no line number, which the JSON shows as null.
  d.add(o, CauseKind::MissingFile, Basis::Observed, "database:file_transactions", std::nullopt, "t", "database", "s");
  d.repair_suggestions.push_back({CauseKind::MissingFile, "r", true, std::nullopt});
  TVL_ASSIGN_OR_FAIL(auto text, diagnosis_text(d));
  // Just the text before the logs key is compared. The status is still unknown although a cause
  // exists, so filing evidence does not change it.
  EXPECT_EQ(text.substr(0, text.find(",\"logs\"")),
            R"({"gameId":"g","status":"unknown","causes":[{"kind":"missing_file","basis":"observed","summary":"s",)"
            R"("evidenceIds":["e1"]}],"evidence":[{"id":"e1","file":"database:file_transactions","line":null,"text":"t",)"
            R"("source":"database"}],"repairSuggestions":[{"kind":"missing_file","description":"r",)"
            R"("requiresConfirmation":true,"fileOpsInput":null}])");
  // Without analyzer results the object ends right after unknowns: their keys are left out, not
  // written as null.
  EXPECT_EQ(text.substr(text.rfind("\"unknowns\"")), R"("unknowns":[]})");
  d.bethesda_plugins = std::make_shared<Named>();
  TVL_ASSIGN_OR_FAIL(auto with, diagnosis_text(d));
  EXPECT_EQ(with.substr(with.rfind("\"unknowns\"")), R"("unknowns":[],"bethesdaPlugins":{"n":1}})");
}

}  // namespace
}  // namespace tvl::diagnostics
