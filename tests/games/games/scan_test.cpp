/*
 * Checks game scanning at three levels. The `FullScan` tests build a fresh `Kit`, scan it once in
 * `SetUp` and inspect the copied result: which folders became probes, with which sources, hints
 * and warnings. The `ScannerCore` tests call a `Scanner` directly, without the driver, to pin down
 * budgets, duplicate handling, warning limits and cancellation, partly by querying its store with
 * SQL. The `ScanRecords` tests need no scanner and cover the JSON forms of options, page requests,
 * reports and sources.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "games/games/games.h"
#include "games/games/scan.h"
#include "base/paths/paths.h"
#include "scan_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;
using fixtures::has_warning;
using fixtures::Kit;
using fixtures::run_scan;
using fixtures::ScanResult;

// Joins all warnings, one per line, so that a failed lookup prints what the scan did report.
std::string dump(const ScanReport& r) {
  std::string out;
  for (const auto& l : fixtures::warning_lines(r)) out += l + "\n";
  return out;
}

class FullScan : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can assume `result_` comes
  // from a scan that succeeded.
  void SetUp() override {
    auto r = run_scan(kit_.options(), kit_.base, kit_.adapters);
    TVL_ASSERT_OK(r);
    result_ = std::move(*r);
  }
  // Returns null for a folder that was never recorded, which is how tests assert absence. The
  // pointer refers into `result_` and lives as long as the fixture.
  const std::vector<DiscoverySource>* sources(const fs::path& p) const {
    auto it = result_.probes.find(p.native());
    return it == result_.probes.end() ? nullptr : &it->second;
  }
  Kit kit_;
  ScanResult result_;
};

TEST_F(FullScan, FindsEveryFixtureGameOnce) {
  struct Case {
    const char* name;
    fs::path path;
    std::vector<DiscoveryKind> kinds;  // in recording order
  };
  // Kinds are compared as a whole list, so a missing source, an extra one or a changed order
  // fails. `team_game` must be exactly Steam then User, although its library is reached through
  // several roots and a link.
  const std::vector<Case> cases = {
      {"steam game, also a user root", kit_.team_game, {DiscoveryKind::Steam, DiscoveryKind::User}},
      {"second library", kit_.second_game, {DiscoveryKind::Steam}},
      {"macOS bundle", kit_.mac_bundle, {DiscoveryKind::Steam}},
      {"epic manifest", kit_.epic_game, {DiscoveryKind::Epic}},
      {"legendary", kit_.legend_game, {DiscoveryKind::Epic}},
      {"heroic file and epic walk", kit_.heroic_game, {DiscoveryKind::Epic, DiscoveryKind::Epic}},
      {"user child with hint", kit_.indie_game, {DiscoveryKind::User}},
      {"user child with markers", kit_.adapter_game, {DiscoveryKind::User}},
      {"odd name", kit_.odd_name, {DiscoveryKind::User}},
      {"common probe", kit_.minecraft, {DiscoveryKind::Common}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* s = sources(c.path);
    ASSERT_NE(s, nullptr) << c.path;
    std::vector<DiscoveryKind> kinds;
    for (const auto& src : *s) kinds.push_back(src.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
  // Once: no second probe for the same game under another path.
  const std::vector<std::pair<const char*, fs::path>> absent = {
      {"bundle parent", kit_.mac_bundle.parent_path().parent_path()},
      {"steam runtime 228980", kit_.steam_runtime},
      {"steam runtime 4099820", kit_.steam_main / "steamapps/common/SteamLinuxRuntime_sniper"},
      {"link target outside", kit_.outside},
      {"link to outside", kit_.user_library / "escape"},
      {".git", kit_.user_library / ".git"},
      {"workshop", kit_.user_library / "workshop"},
      {"linked library path", kit_.home / ".steam/steam/steamapps/common/TeamGame"},
      {"relative epic install", kit_.root / "installs/Tab"},
  };
  for (const auto& [name, p] : absent) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sources(p), nullptr) << p;
  }
  EXPECT_NE(sources(kit_.user_library / "Workshop"), nullptr) << "the skip list is case-sensitive";
  // The counter follows distinct folders, not visits: `team_game` has two sources and counts once.
  EXPECT_EQ(result_.report.directories_checked, result_.probes.size());
  EXPECT_FALSE(result_.report.truncated);
}

TEST_F(FullScan, LauncherSourcesCarryTheirMetadata) {
  const auto* team = sources(kit_.team_game);
  ASSERT_NE(team, nullptr);
  // The Steam stage runs before the user walk, so the first source is the one with launcher
  // metadata.
  const auto& steam = team->front();
  EXPECT_EQ(steam.steam_app_id, "440");
  EXPECT_EQ(steam.display_name, "Team Game");
  EXPECT_EQ(steam.metadata_path, (kit_.steam_main / "steamapps/appmanifest_440.acf").native());
  EXPECT_EQ(steam.complete_install, true);
  EXPECT_EQ(sources(kit_.second_game)->front().complete_install, false);  // StateFlags 1026
  EXPECT_EQ(sources(kit_.mac_bundle)->front().complete_install, std::nullopt);

  // The first Epic source comes from "A.item"; "D.item" names the same folder but was rejected, so
  // it must not replace the metadata path.
  const auto& epic = sources(kit_.epic_game)->front();
  EXPECT_EQ(epic.display_name, "Epic Game");
  EXPECT_EQ(epic.metadata_path, (kit_.epic_manifests / "A.item").native());
  EXPECT_EQ(epic.complete_install, true);
  EXPECT_EQ(epic.steam_app_id, std::nullopt);

  const auto& legend = sources(kit_.legend_game)->front();
  EXPECT_EQ(legend.display_name, "Legend Game");
  EXPECT_EQ(legend.metadata_path, kit_.legendary_file.native());
  // The record says `needs_verification` is true, which maps to an incomplete install. The Heroic
  // record below lacks that member, so its state stays unknown instead of defaulting to either
  // value.
  EXPECT_EQ(legend.complete_install, false);
  EXPECT_EQ(sources(kit_.heroic_game)->front().complete_install, std::nullopt);

  // The last source was added by the folder walk, which read no launcher file and so has neither a
  // metadata path nor a name.
  const auto& walk = sources(kit_.heroic_game)->back();
  EXPECT_EQ(walk.metadata_path, std::nullopt);
  EXPECT_EQ(walk.display_name, std::nullopt);
}

// A hint marks a folder with an executable directly inside it, found by the user walk. The cases
// separate the two conditions: `heroic_game` has such a file but was reached by the Epic walk, and
// `adapter_game` was reached by the user walk but keeps its file in `bin`.
TEST_F(FullScan, HintsOnlyFromTheUserWalkNearItsRoots) {
  EXPECT_TRUE(result_.hints.at(kit_.indie_game.native()));
  EXPECT_TRUE(result_.hints.at(kit_.team_game.native()));  // a user root holding an .exe
  EXPECT_FALSE(result_.hints.at(kit_.heroic_game.native()));  // epic walk never promotes
  EXPECT_FALSE(result_.hints.at(kit_.adapter_game.native()));  // the .exe sits one level deeper
}

TEST_F(FullScan, ReportsEachBadRecordAndGoesOn) {
  const auto apps = kit_.steam_main / "steamapps";
  const auto common = apps / "common";
  struct Case {
    const char* name;
    const char* key;
    fs::path path;
  };
  // The expected path shows where a fault is attributed: a bad record names its metadata file,
  // while a missing or escaping install names the folder. Several rows share `legendary_file`, so
  // one bad member must not stop the reader from reaching the next.
  const std::vector<Case> cases = {
      {"relative library", "scan.steam_library_not_absolute", apps / "libraryfolders.vdf"},
      {"file name and app id disagree", "scan.steam_manifest_mismatch", apps / "appmanifest_441.acf"},
      {"installdir climbs", "path.unsafe_component", apps / "appmanifest_500.acf"},
      {"installdir linked outside common", "scan.steam_install_escape", common / "Escape"},
      {"app id with a leading zero", "scan.steam_app_id", apps / "appmanifest_0123.acf"},
      {"manifest is a link", "scan.metadata_regular_file", apps / "appmanifest_900.acf"},
      {"install directory missing", "error.io", common / "Gone"},
      {"relative epic install", "scan.epic_install_not_absolute", kit_.epic_manifests / "B.item"},
      {"epic without DisplayName", "error.json", kit_.epic_manifests / "D.item"},
      {"epic install gone", "scan.launcher_directory_missing", kit_.root / "installs/Gone"},
      {"malformed epic", "error.json", kit_.epic_manifests / "F.item"},
      {"relative legendary install", "scan.legendary_install_not_absolute", kit_.legendary_file},
      {"legendary title with a tab", "scan.launcher_name_invalid", kit_.legendary_file},
      {"legendary member not an object", "error.json", kit_.legendary_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This asks whether the warning is present, not how often, and prints the whole list on
    // failure.
    EXPECT_TRUE(has_warning(result_.report, c.key, c.path)) << dump(result_.report);
  }
  // "C.ITEM" holds a valid record, so silence alone would not prove it was skipped; the missing
  // probe for `outside`, checked in the first test, completes the proof.
  for (const auto& w : result_.report.warnings) {
    EXPECT_NE(w.path, paths::display_path(kit_.epic_manifests / "C.ITEM")) << "upper-case extension is ignored";
  }
  // The user-walk warning for the linked Heroic file never appears: the real
  // file was read through its own path first.
  EXPECT_FALSE(has_warning(result_.report, "scan.metadata_regular_file",
                           kit_.base.config.value() / "heroic/legendaryConfig/legendary/installed.json"));
  for (const auto& w : result_.report.warnings) {
    if (w.path == paths::display_path(kit_.steam_main / "steamapps/appmanifest_441.acf")) {
      // Keyed for the window; the stored text stays the one the agent reads.
      EXPECT_EQ(w.key, "scan.steam_manifest_mismatch");
      EXPECT_TRUE(w.args.empty());
      EXPECT_EQ(w.message, "无效输入: manifest 文件名与 AppState App ID 不一致");
    }
  }
}

// The store directory belongs to the scanner: it exists while the scanner lives and is deleted by
// its destructor. The path is copied out first because it is needed after the inner block has
// ended.
TEST_F(FullScan, StoreIsRemovedWithTheScanner) {
  const std::vector<plugins::GameAdapter> adapters;
  ScanOptions options;
  fs::path dir;
  {
    auto s = Scanner::create(adapters, options, {});
    TVL_ASSERT_OK(s);
    dir = s->store_directory();
    EXPECT_TRUE(fs::exists(dir / "scan.sqlite"));
  }
  EXPECT_FALSE(fs::exists(dir));
}

// ---------------------------------------------------------------- Scanner core

class ScannerCore : public ::testing::Test {
 protected:
  // Uses the non-fatal check because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  Scanner make(const ScanOptions& options) {
    auto s = Scanner::create(adapters_, options, cancel_);
    TVL_EXPECT_OK(s);
    return std::move(*s);
  }
  // For queries that yield a single integer, such as COUNT(*).
  std::int64_t count(Scanner& s, std::string_view sql) { return TVL_MUST(s.conn().query_row<std::int64_t>(sql)); }
  std::vector<plugins::GameAdapter> adapters_;
  runtime::CancellationToken cancel_;
  test::TempDir tmp_;
};

// With a budget of one, "/games/a" uses it up, and "/games/b" and "/games/c" are refused with
// false and one warning each. Returning to "/games/a" costs nothing, so its Steam source is still
// stored: one probe, two sources. A refusal is no error, but it marks the report as truncated.
TEST_F(ScannerCore, DirectoryBudgetRefusesOnlyNewDirectories) {
  ScanOptions options;
  options.max_directories = 1;
  auto s = make(options);
  const DiscoverySource user{DiscoveryKind::User};
  DiscoverySource steam{DiscoveryKind::Steam};
  steam.steam_app_id = "440";
  EXPECT_TRUE(TVL_MUST(s.record_probe("/games/a", user)));
  EXPECT_FALSE(TVL_MUST(s.record_probe("/games/b", user)));
  EXPECT_FALSE(TVL_MUST(s.record_probe("/games/c", user)));
  EXPECT_TRUE(TVL_MUST(s.record_probe("/games/a", steam))) << "a recorded directory still gains sources";
  EXPECT_EQ(s.report.directories_checked, 1u);
  EXPECT_TRUE(s.report.truncated);
  ASSERT_EQ(s.report.warnings.size(), 2u);
  EXPECT_EQ(s.report.warnings[0].key, "scan.limit");
  EXPECT_EQ(s.report.warnings[0].path, "/games/b");
  EXPECT_EQ(s.report.warnings[0].message, "达到扫描数量上限，结果不完整");
  EXPECT_TRUE(s.report.warnings[0].args.empty());
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM probes"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM sources"), 2);
}

// A second source of another kind is added to the probe, while an identical one is accepted with
// true and not stored again. Three calls thus leave one probe and two sources.
TEST_F(ScannerCore, OneProbeTwoSourcesAndRepeatedSourceOnce) {
  auto s = make({});
  DiscoverySource steam{DiscoveryKind::Steam};
  steam.steam_app_id = "440";
  EXPECT_TRUE(TVL_MUST(s.record_probe("/games/a", DiscoverySource{DiscoveryKind::User})));
  EXPECT_TRUE(TVL_MUST(s.record_probe("/games/a", steam)));
  EXPECT_TRUE(TVL_MUST(s.record_probe("/games/a", steam)));
  EXPECT_EQ(s.report.directories_checked, 1u);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM probes"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM sources"), 2);
  const auto stored = TVL_MUST(s.conn().query_all<std::string>("SELECT source FROM sources ORDER BY rowid"));
  // The stored text is compared in full, which fixes the key order and requires absent values to
  // be written as null instead of left out.
  EXPECT_EQ(stored[1], R"({"kind":"steam","metadataPath":null,"displayName":null,"steamAppId":"440",)"
                       R"("completeInstall":null})");
}

// Paths run from /p/0 to /p/299. The first 256 are kept, so the last one stored is /p/255 and the
// other 44 are dropped. `truncated` stays false because it speaks of missing folders, not missing
// warnings.
TEST_F(ScannerCore, WarningsStopAt256WithoutTruncating) {
  auto s = make({});
  for (int i = 0; i < 300; ++i) s.warn(fmt::format("/p/{}", i), error::NativeMessage::make("scan.directory_replaced"));
  ASSERT_EQ(s.report.warnings.size(), 256u);
  EXPECT_EQ(s.report.warnings.back().path, "/p/255");
  EXPECT_FALSE(s.report.truncated);
}

// A path that is not valid UTF-8 makes the call itself fail, unlike the budget case, which returns
// false.
TEST_F(ScannerCore, RecordProbeRefusesNonUnicodePaths) {
  auto s = make({});
  auto r = s.record_probe(std::string("/games/bad\xff"), DiscoverySource{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "扫描目录不是 Unicode 路径");
}

// A folder that cannot be used must not end the scan: `probe` still succeeds, records nothing and
// at most adds a warning. Whether a missing folder is worth one depends on the source: a launcher
// that names it gets a warning, a common location that may simply not exist does not.
TEST_F(ScannerCore, ProbeTurnsFolderProblemsIntoWarnings) {
  const auto root = fs::canonical(tmp_.path());
  test::write_file(root / "file", "x");
  DiscoverySource launcher{DiscoveryKind::Epic};
  launcher.metadata_path = "/x/installed.json";
  struct Case {
    const char* name;
    fs::path path;
    DiscoverySource source;
    std::optional<std::string> key;  // none: no warning
  };
  const std::vector<Case> cases = {
      {"launcher folder missing", root / "missing", launcher, "scan.launcher_directory_missing"},
      {"common folder missing", root / "missing", DiscoverySource{DiscoveryKind::Common}, std::nullopt},
      {"a regular file", root / "file", launcher, "game.root_not_directory"},
      {"relative path", "relative", launcher, "game.folder_not_absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scanner for each case, so the counts below belong to that case alone.
    auto s = make({});
    ASSERT_TRUE(s.probe(c.path, c.source));
    EXPECT_EQ(s.report.directories_checked, 0u);
    if (!c.key) {
      EXPECT_TRUE(s.report.warnings.empty());
      continue;
    }
    ASSERT_EQ(s.report.warnings.size(), 1u);
    EXPECT_EQ(s.report.warnings[0].key, *c.key);
    EXPECT_EQ(s.report.warnings[0].path, c.path.native());
  }
  auto s = make({});
  // The trailing "/./" must vanish before storing, otherwise one folder could be recorded under
  // two spellings. `root` is canonical already, so the texts can be compared directly.
  ASSERT_TRUE(s.probe(fs::path(root.native() + "/./"), launcher));
  EXPECT_EQ(TVL_MUST(s.conn().query_row<std::string>("SELECT root FROM probes")), root.native());
}

// The token is cancelled before any scanner is made, and each entry point must then return the
// Cancelled error instead of an empty success or a warning. All paths exist in the kit, so a
// missing folder cannot be the cause of the failure.
TEST_F(ScannerCore, CancelledScanStops) {
  Kit kit;
  cancel_.cancel();
  struct Case {
    const char* name;
    std::function<Result<void>(Scanner&)> run;
  };
  const std::vector<Case> cases = {
      {"probe", [&](Scanner& s) { return s.probe(kit.team_game, DiscoverySource{}); }},
      {"steam", [&](Scanner& s) { return s.steam({kit.steam_main}); }},
      {"epic", [&](Scanner& s) { return s.epic_manifests({kit.epic_manifests}); }},
      {"legendary", [&](Scanner& s) { return s.legendary({kit.legendary_file}); }},
      {"walk", [&](Scanner& s) { return s.trees(DiscoveryKind::User, {{kit.user_library}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make({});
    auto r = c.run(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Cancelled));
  }
}

// ---------------------------------------------------------------- Records

TEST(ScanRecords, OptionsFromJson) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> error;  // substring of the error
  };
  // Options are accepted as an object or as a positional array. The array may be short, with the
  // remaining fields taking their defaults, but it holds ten values at most: the surplus case
  // fails on its eleventh, the 5. Unknown keys are refused, and null is no substitute for a list
  // or a flag.
  const std::vector<Case> cases = {
      {"empty object", "{}", std::nullopt},
      {"array form", R"([["/u"],[],[],[],[],false,3])", std::nullopt},
      {"unknown key", R"({"roots":[]})", "unknown field `roots`, expected one of `userRoots`"},
      {"null list", R"({"userRoots":null})", "invalid type: null"},
      {"negative", R"({"maxDepth":-1})", "invalid value: integer `-1`"},
      {"surplus array value", R"([[],[],[],[],[],true,1,1,1,{},5])", "trailing characters"},
      {"cursor not a uuid", R"({"page":{"cursor":"abc"}})", "invalid value"},
      {"cancel null", R"({"page":{"cancel":null}})", "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<ScanOptions>(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      // A substring is enough here, and the full error text is printed if it does not match.
      EXPECT_NE(r.error().detail().find(*c.error), std::string::npos) << r.error().detail();
    } else {
      TVL_ASSERT_OK(r);
    }
  }
  const auto defaults = TVL_MUST(json::from_text<ScanOptions>("{}"));
  EXPECT_TRUE(defaults.include_common_roots);
  EXPECT_EQ(defaults.max_depth, SCAN_UNLIMITED);
  EXPECT_EQ(defaults.max_entries, SCAN_UNLIMITED);
  EXPECT_FALSE(defaults.page.cursor);
  // Position decides the field: the first list is `user_roots`, the sixth value
  // `include_common_roots` and the seventh `max_depth`. `max_directories` comes later and was not
  // given, so it stays unlimited.
  const auto array = TVL_MUST(json::from_text<ScanOptions>(R"([["/u"],[],[],[],[],false,3])"));
  EXPECT_EQ(array.user_roots, std::vector<fs::path>{"/u"});
  EXPECT_FALSE(array.include_common_roots);
  EXPECT_EQ(array.max_depth, 3u);
  EXPECT_EQ(array.max_directories, SCAN_UNLIMITED);
}

TEST(ScanRecords, PageRequestUuidForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Plain, compact upper-case, braced and URN spellings all parse to the same value, and text()
  // returns the lower-case hyphenated form for each. The extra "x" member shows that a page
  // request ignores unknown keys, unlike `ScanOptions`.
  const std::vector<std::string> forms = {canonical, "0F8FAD5BD9CB469FA16570867728950E",
                                          "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                          "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    auto r = json::from_text<pages::PageRequest>(fmt::format(R"({{"cursor":"{}","x":1}})", f));
    TVL_ASSERT_OK(r);
    ASSERT_TRUE(r->cursor);
    EXPECT_EQ(r->cursor->text(), canonical);
  }
  // The first is one digit short. The second has the right length of 36 but its hyphens in the
  // wrong places, so a length check alone would let it through. The third contains a "g" and a
  // space.
  for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e-",
                          "g f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(pages::Uuid::parse(bad));
  }
  // The positional order is cursor, request id, cancel. A fourth value is refused below, as is a
  // number in place of a UUID string.
  auto arr = TVL_MUST(json::from_text<pages::PageRequest>(fmt::format(R"([null,"{}",true])", canonical)));
  EXPECT_TRUE(arr.cancel);
  EXPECT_EQ(arr.request_id->text(), canonical);
  EXPECT_FALSE(json::from_text<pages::PageRequest>(R"({"cursor":5})"));
  EXPECT_FALSE(json::from_text<pages::PageRequest>(R"([null,null,false,1])"));
}

TEST(ScanRecords, ReportAndWarningJson) {
  // Even an empty report writes every key, with empty lists, zeros and a null cursor, so a reader
  // never has to handle a missing member.
  ScanReport empty;
  EXPECT_EQ(TVL_MUST(json::to_text(empty)),
            R"({"candidates":[],"warnings":[],"directoriesChecked":0,"entriesChecked":0,"truncated":false,)"
            R"("nextCursor":null})");
  ScanReport r;
  // Fills the warning in member order: path, key, args, message. Empty args must come out as an
  // object, not as null or a list.
  r.warnings.push_back(ScanWarning{"/p", "scan.limit", {}, "达到扫描数量上限，结果不完整"});
  r.directories_checked = 2;
  r.entries_checked = 7;
  r.truncated = true;
  r.next_cursor = pages::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(TVL_MUST(json::to_text(r)),
            R"({"candidates":[],"warnings":[{"path":"/p","key":"scan.limit","args":{},)"
            R"("message":"达到扫描数量上限，结果不完整"}],"directoriesChecked":2,"entriesChecked":7,)"
            R"("truncated":true,"nextCursor":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // 32 hex digits and 4 hyphens make 36 characters, and parsing that text must give back the same
  // id.
  const auto id = pages::Uuid::random();
  EXPECT_EQ(id.text().size(), 36u);
  EXPECT_EQ(pages::Uuid::parse(id.text()), id);
}

TEST(ScanRecords, DiscoverySourceFromJson) {
  // Sets every field, so a member lost in either direction shows up in the comparison.
  // `complete_install` is false, which must stay distinct from absent.
  DiscoverySource s{DiscoveryKind::Steam, "/m.acf", "Name", "440", false};
  const auto text = TVL_MUST(json::to_text(s));
  const auto back = TVL_MUST(json::from_text<DiscoverySource>(text));
  EXPECT_EQ(back.kind, DiscoveryKind::Steam);
  EXPECT_EQ(back.metadata_path, "/m.acf");
  EXPECT_EQ(back.display_name, "Name");
  EXPECT_EQ(back.steam_app_id, "440");
  EXPECT_EQ(back.complete_install, false);
  struct Case {
    const char* text;
    bool ok;
  };
  // `kind` is the one required member and must be a known name. Unknown members are ignored, but a
  // known member given twice is refused, even with the same value both times.
  const std::vector<Case> cases = {
      {R"({"kind":"common"})", true},
      {R"({"kind":"epic","future":1})", true},
      {R"({"metadataPath":"/x"})", false},
      {R"({"kind":"gog"})", false},
      {R"({"kind":"user","kind":"user"})", false},
      {R"({"kind":"user","displayName":"a","displayName":"b"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<DiscoverySource>(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().is(error::Kind::Json));
    }
  }
}

}  // namespace
}  // namespace tvl::games
