// The diagnosis rules: keyword groups, Plugins.txt entries, install-record
// files, analyzer results and the closing step.

#include "diagnostics/diagnostics_pages/rules.h"

#include <gtest/gtest.h>

#include "diag_fixture.h"

namespace tvl::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

TEST(KeywordGroups, FirstMatchingGroupDecides) {
  struct Case {
    std::string text;
    std::string slug;
    KeywordGroup group;
  };
  // Order matters where a text fits several groups: "0 errors" outweighs "failed to load", and a
  // version outweighs a missing file. A negation must begin at a word or number start, so "10
  // errors" does not count as "0 errors", nor "piano errors" as "no errors". Some phrases count
  // only for one slug, which is why the same text appears twice with different results.
  const std::vector<Case> cases = {
      {"Loaded 12 mods, 0 errors, failed to load nothing", "g", KeywordGroup::Negation},
      {"10 errors, failed to load x", "g", KeywordGroup::Loader},
      {"No Errors found", "g", KeywordGroup::Negation},
      {"piano errors: failed to load", "g", KeywordGroup::Loader},
      {"java.lang.UnsupportedClassVersionError: x", "minecraft-java", KeywordGroup::Version},
      {"java.lang.UnsupportedClassVersionError: x", "g", KeywordGroup::None},
      {"Could not find required mod: foo", "g", KeywordGroup::Dependency},
      {"Skipped mods: 3", "g", KeywordGroup::Loader},
      {"java.io.FileNotFoundException: a", "g", KeywordGroup::MissingFile},
      {"SMAPI: requires mods which aren't installed", "stardew-valley", KeywordGroup::Dependency},
      {"SMAPI: requires mods which aren't installed", "g", KeywordGroup::None},
      {"Incompatible mods found!", "minecraft-java", KeywordGroup::Dependency},
      {"Requires version 1.2 (missing file x)", "g", KeywordGroup::Version},
      {"all fine", "g", KeywordGroup::None},
      {"FAILED TO \xE2\x84\xAA", "g", KeywordGroup::None},
      {"missing file \xE2\x84\xAA", "g", KeywordGroup::MissingFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.slug);
    // The groups are matched against lowered text, so the caller has to lower it first.
    EXPECT_EQ(keyword_group(lowered(c.text), c.slug), c.group);
  }
  // The Kelvin sign lowers to an ASCII k and is converted, while É stays as it is. Lowering can
  // change the length, so positions in the result do not fit the original text.
  EXPECT_EQ(lowered("\xE2\x84\xAA\xC3\x89"), "k\xC3\x89");
  // ASCII goes 16 bytes at a time: the characters above it at and around
  // the edges of those blocks, and a buffer reused for a shorter text.
  std::string reused = "left over from a longer text than any below, LEFT OVER";
  // Lengths just below, at and above 16 and 32 put the next characters on either side of a block
  // edge.
  for (const std::size_t before : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
    const std::string head(before, 'Q');
    const std::string want_head(before, 'q');
    SCOPED_TRACE(before);
    // İ becomes i and a combining dot, two bytes turning into three. The signs @ and [ are the
    // direct neighbours of A and Z in ASCII and must stay unchanged.
    EXPECT_EQ(lowered(head + "\xC4\xB0Z\xE2\x84\xAA[@]"), want_head + "i\xCC\x87zk[@]");
    EXPECT_EQ(lowered(head + "AZaz\xC3\x89"), want_head + "azaz\xC3\x89");
    // The buffer still holds an earlier text. Its old end must not remain behind a shorter result.
    lower_into(head + "XY", reused);
    EXPECT_EQ(reused, want_head + "xy");
  }
}

class RulesTest : public test::DiagFixture {
 protected:
  // The adapter is bound first because the context is built from what is registered for the game.
  // On failure the check is recorded and an empty context returned, since a fatal assertion cannot
  // be used in a function that returns a value.
  Context context_of(const plugins::GameAdapter& adapter) {
    bind(adapter);
    auto c = context(engine(), "game_1");
    EXPECT_TRUE(c.has_value());
    return c ? *c : Context{};
  }
  // Builds a record as if the file had been read, with lines numbered from 1. Nothing is written
  // to disk, so the rules are tested without the reader.
  static DiagnosticFile file_with(fs::path path, FileKind kind, std::vector<std::string> lines) {
    DiagnosticFile f;
    f.file = path.string();
    f.kind = kind;
    f.encoding = "utf-8";
    for (std::size_t i = 0; i < lines.size(); ++i) f.lines.push_back({i + 1, lines[i], false});
    return f;
  }
  // Hands ready-made files straight to the diagnosis. A null analyzer pointer means that just the
  // built-in rules run.
  static Diagnosis run_rules(const Context& c, std::vector<DiagnosticFile> files, const Analyzers* a = nullptr) {
    LogReport r;
    r.files = std::move(files);
    return TVL_MUST(diagnose_collected(c, "game_1", ReadOptions{}, std::move(r), runtime::CancellationToken(), a));
  }
};

TEST_F(RulesTest, LogKeywordsBecomeHeuristicCauses) {
  const auto c = context_of(adapter_with({}));
  auto f = file_with(game_ / "a.log", FileKind::Log,
                     {"Missing dependency: a", "all dependencies satisfied", "Missing master: b"});
  // This line has a loader keyword but is marked as truncated, and it must not become evidence: a
  // single cause is expected below.
  f.lines.push_back({4, "failed to load", true});
  const auto d = run_rules(c, {f});
  ASSERT_EQ(d.causes.size(), 1u);
  EXPECT_EQ(d.causes[0].kind, CauseKind::Dependency);
  EXPECT_EQ(d.causes[0].basis, Basis::Heuristic);
  EXPECT_EQ(d.causes[0].evidence_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(d.evidence[1].line, 3u);
  EXPECT_EQ(d.evidence[1].text, "Missing master: b");
  EXPECT_EQ(d.status, "findings");
  ASSERT_EQ(d.repair_suggestions.size(), 1u);
  EXPECT_EQ(d.repair_suggestions[0].kind, CauseKind::Dependency);
  EXPECT_EQ(d.unknowns.size(), 2u);  // the two that every diagnosis states
}

TEST_F(RulesTest, NothingReadMeansNothingRecognised) {
  const auto c = context_of(adapter_with({}));
  auto empty = file_with(game_ / "a.log", FileKind::Log, {});
  auto d = run_rules(c, {empty});
  EXPECT_EQ(d.status, "unknown");
  ASSERT_EQ(d.causes.size(), 1u);
  EXPECT_EQ(d.causes[0].kind, CauseKind::Unknown);
  EXPECT_TRUE(d.causes[0].evidence_ids.empty());
  EXPECT_TRUE(d.repair_suggestions.empty());
  EXPECT_EQ(d.unknowns.back(), "没有读取到非空日志/顺序内容；无法确认本次故障。");
  // The closing step has already added the unknown cause. Running it twice more must neither add
  // another nor turn the status into "findings".
  const auto causes = d.causes;
  finish_diagnosis(d);
  finish_diagnosis(d);
  EXPECT_EQ(d.causes.size(), causes.size());
  EXPECT_EQ(d.status, "unknown");
}

TEST_F(RulesTest, PluginsTxtEntries) {
  auto a = adapter_with({});
  a.load_order.kind = plugins::LoadOrderKind::BethesdaPlugins;
  a.load_order.paths = {test::declared("game", "Plugins.txt")};
  const auto c = context_of(a);
  // One plugin is a folder, one a regular file and one a link, so that the three outcomes of the
  // disk check can be told apart.
  fs::create_directories(game_ / "Data" / "dir.esp");
  test::write_file(game_ / "Data" / "Present.esp", "TES4");
  fs::create_symlink(game_ / "Data" / "Present.esp", game_ / "Data" / "linked.esp");
  // Comments and blank lines are skipped but still count for the line numbers. mod.esp repeats
  // *Mod.ESP, as names are compared without case. A path separator and a foreign extension are
  // both unsafe. Disabled.esp is not on disk either, but without the star it is not reported.
  const auto f = file_with(game_ / "Plugins.txt", FileKind::LoadOrder,
                           {"# comment", "", "   ", "*Mod.ESP", "mod.esp", "Textures/foo.esp", "foo.bsa",
                            "Disabled.esp", "*Present.esp", "*dir.esp", "*linked.esp"});
  const auto d = run_rules(c, {f});
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  // Leads each cause back to its lines through the evidence ids. The lookup is dereferenced
  // unchecked, so each id named by a cause must exist in the evidence.
  for (const auto& cause : d.causes)
    for (const auto& id : cause.evidence_ids) {
      const auto& e = *std::ranges::find_if(d.evidence, [&](const Evidence& x) { return x.id == id; });
      seen.emplace_back(*e.line, cause.summary);
    }
  // Causes gather lines by kind, so the pairs are put back into line order before comparing.
  std::ranges::sort(seen);
  EXPECT_THAT(seen, ElementsAre(std::make_pair(4u, std::string(SUMMARY_PLUGIN_ABSENT)),
                                std::make_pair(5u, std::string(SUMMARY_DUPLICATE_PLUGIN)),
                                std::make_pair(6u, std::string(SUMMARY_UNSAFE_PLUGIN)),
                                std::make_pair(7u, std::string(SUMMARY_UNSAFE_PLUGIN)),
                                std::make_pair(10u, std::string(SUMMARY_PLUGIN_NOT_REGULAR))));
  // A link is neither followed nor called absent: it is listed as something that could not be
  // checked. Just the start is compared, because the message ends with a path of this run.
  EXPECT_NE(std::ranges::find_if(d.unknowns, [](const std::string& u) {
              return u.starts_with("无法校验插件 linked.esp: 权限被拒绝: 诊断不跟随符号链接: ");
            }),
            d.unknowns.end());
}

TEST_F(RulesTest, BethesdaAdapterWithoutADataRoot) {
  auto a = adapter_with({});
  a.load_order.kind = plugins::LoadOrderKind::BethesdaPlugins;
  a.load_order.paths = {test::declared("game", "Plugins.txt")};
  // Without the data root there is no folder to look in. The starred plugin must then not be
  // called absent, and the missing root is stated instead.
  std::erase_if(a.install_roots, [](const auto& r) { return r.id == "data"; });
  const auto c = context_of(a);
  const auto d = run_rules(c, {file_with(game_ / "Plugins.txt", FileKind::LoadOrder, {"*a.esp"})});
  EXPECT_TRUE(d.evidence.empty());
  // Index 2 comes right after the two unknowns that each diagnosis begins with.
  EXPECT_EQ(d.unknowns[2], "未找到: 适配管理根: data");
}

TEST_F(RulesTest, InstallRecordFiles) {
  const auto c = context_of(adapter_with({}));
  test::write_file(game_ / "present.pak", "x");
  struct Case {
    std::string name;
    json::Value entry;
    std::string unknown;  // empty: evidence expected instead, or nothing
    bool evidence;
  };
  // Entries of a wrong form, with control characters or outside the known roots end as unknowns
  // and give no evidence. Inside a root, an absent file is evidence and a present one adds
  // nothing.
  const std::vector<Case> cases = {
      {"number", json::Value(5), "安装 i1 含未知文件记录格式。", false},
      {"object without path", json::Value::object(), "安装 i1 含未知文件记录格式。", false},
      {"tab", json::Value((game_ / "a\tb").string()), "安装 i1 含过长或控制字符路径，未访问。", false},
      {"outside", json::Value("/etc/passwd"), "忽略安装 i1 越权/未知路径: 路径越界: /etc/passwd", false},
      {"absent", json::Value((game_ / "gone.pak").string()), "", true},
      {"present", json::Value((game_ / "present.pak").string()), "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new diagnosis for each case, so that findings do not add up across the table.
    Diagnosis d;
    inspect_install_file(c, ReadOptions{}, d, "i1", k.entry);
    if (k.unknown.empty()) { EXPECT_TRUE(d.unknowns.empty()); }
    else EXPECT_EQ(d.unknowns, std::vector<std::string>{k.unknown});
    EXPECT_EQ(d.evidence.size(), k.evidence ? 1u : 0u);
  }
}

struct Startup final : FabricStartup {
  explicit Startup(std::size_t mods) : mods_(mods) {}
  void write(json::Writer& w) const override { w.begin_object().field("mods", mods_).end_object(); }
  std::size_t mod_count() const override { return mods_; }
  std::shared_ptr<const FabricStartup> with_mods(std::size_t, std::size_t count) const override {
    return std::make_shared<Startup>(count);
  }
  std::size_t mods_;
};
// Overrides a single analyzer call. Its count of 0 marks a summary made without a log to read.
struct FabricOnly final : Analyzers {
  std::shared_ptr<const FabricStartup> fabric_unavailable(const std::optional<std::string>&) const override {
    return std::make_shared<Startup>(0);
  }
};

TEST_F(RulesTest, FabricStartupOfALatestLogThatWasNotRead) {
  const auto c = context_of(adapter_with({}, "minecraft-java"));
  FabricOnly analyzers;
  // The file is missing, yet the startup summary must be there: the analyzer supplies it when
  // latest.log could not be read. The next check shows that another log name does not trigger
  // this.
  auto missing = blank_file(game_ / "logs" / "latest.log", FileKind::Log, ReadStatus::Missing, "m");
  EXPECT_TRUE(run_rules(c, {missing}, &analyzers).fabric_startup);
  EXPECT_FALSE(run_rules(c, {file_with(game_ / "other.log", FileKind::Log, {})}, &analyzers).fabric_startup);

  auto read = file_with(game_ / "logs" / "latest.log", FileKind::Log, {"Mod resolution failed", "detail"});
  // The file brings its own analyzer result: 3 mods and a failure with a headline and one detail
  // line, paired with the sentence for it. The lines are copied into the result as LogLine values.
  read.fabric_evidence = FabricFileResult{std::make_shared<Startup>(3), FabricFailure{LogLine(read.lines[0]), {{LogLine(read.lines[1]), "sentence"}}}};
  const auto d = run_rules(c, {read}, &analyzers);
  ASSERT_TRUE(d.fabric_startup);
  // Headline and detail give one piece of evidence together. The sentence from the detail, not the
  // text of the log line, becomes the summary of the cause.
  ASSERT_EQ(d.evidence.size(), 1u);
  EXPECT_EQ(d.evidence[0].source, "fabric_dependency");
  EXPECT_EQ(d.causes[0].summary, "sentence");
}

}  // namespace
}  // namespace tvl::diagnostics
