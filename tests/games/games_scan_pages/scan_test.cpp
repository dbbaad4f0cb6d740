// The game scan driver over small trees on disk, with the common roots under
// a temporary home the test Env points at (never the real one) and a real
// "manager.db".

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/db/db.h"
#include "games/games_scan_pages/games_scan_pages.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "rows.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

namespace fs = std::filesystem;

// Reports hold canonical paths, and the temporary folder may itself lie behind a link, so expected
// values go through the same two functions.
std::string canonical_text(const fs::path& p) { return TVL_MUST(path_text(TVL_MUST(canonical_directory(p)))); }

// "MZ" are the two bytes a Windows executable begins with. The file name can be chosen because the
// scan also judges by it, as "setup.exe" shows further down.
void make_game(const fs::path& dir, std::string_view file = "game.exe") {
  fs::create_directories(dir);
  test::write_file(dir / file, "MZ");
}

db::Db open_db(const fs::path& path) { return TVL_MUST(db::Db::open(path)); }

// Gives each test its own home, tree, database and session registry, so live() counts only the
// sessions that this test left open. The members build on one another in their order of
// declaration: db needs data, and env needs runtime.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path());
    env.set_home(home.path());
    // The seam takes a plain pointer; the fixture keeps ownership and must keep the registry alive
    // for as long as scans run.
    seams.registry = registry.get();
  }
  // The registry goes first, so that sessions still open are released while the runtime exists.
  void TearDown() override {
    registry.reset();
    runtime.reset();
  }

  // The token is default-made and no test cancels it, so a scan ends here by itself or through its
  // page options.
  Result<ScanReport> scan(const ScanOptions& options) {
    return scan_games_page(env, db, options, "desktop", never, seams);
  }

  // Writes the row directly, without the rules of a real registration. The root is stored in
  // canonical form so that it equals the path the scan finds.
  void register_game(const fs::path& root, std::string_view id, std::string_view name) {
    auto conn = db.conn();
    const std::string at = "2026-01-01T00:00:00.000Z";
    TVL_MUST(test::rows::insert_game(conn, {.id = std::string(id),
                                            .name = std::string(name),
                                            .slug = "unknown",
                                            .root_path = canonical_text(root),
                                            .created_at = at,
                                            .updated_at = at}));
  }

  test::TempDir data{"tvl-scan-data-"};
  test::TempDir home{"tvl-scan-home-"};
  test::TempDir tree{"tvl-scan-tree-"};
  db::Db db = open_db(data / "manager.db");
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.workers = 2});
  test::TestEnv env{runtime.get()};
  std::unique_ptr<pages::Sessions<ScanReport>> registry = std::make_unique<pages::Sessions<ScanReport>>();
  ScanSeams seams;
  runtime::CancellationToken never;
};

TEST_F(ScanTest, EmptyOptionsOnAnEmptyMachineGiveOneEmptyPage) {
  auto page = scan(TVL_MUST(json::from_text<ScanOptions>("{}")));
  TVL_ASSERT_OK(page);
  // The exact text fixes the order of the keys and shows that a missing cursor is written as null
  // and not left out.
  EXPECT_EQ(TVL_MUST(json::to_text(*page)),
            R"({"candidates":[],"warnings":[],"directoriesChecked":0,"entriesChecked":0,"truncated":false,)"
            R"("nextCursor":null})");
}

TEST_F(ScanTest, CommonRootsLieUnderTheEnvsHome) {
  // A Legendary library in the home's config folder: only the common roots
  // name its "installed.json".
  const fs::path game = tree / "Legend";
  // The folder lies outside the home, so it can be found only through the launcher's file and not
  // by walking the home.
  fs::create_directories(game);
  json::Value installed = json::Value::object();
  installed.add("legend", json::Value::object({{.key = "install_path", .value = canonical_text(game)},
                                               {.key = "title", .value = "Legend"}}));
  test::write_file(home / ".config/legendary/installed.json", TVL_MUST(json::to_text(installed)));

  auto page = scan(ScanOptions{});
  TVL_ASSERT_OK(page);
  ASSERT_EQ(page->candidates.size(), 1u);
  EXPECT_EQ(page->candidates[0].root_path, canonical_text(game));

  // The same scan on a machine whose home is elsewhere finds nothing.
  fs::create_directories(tree / "other-home");
  // The home is read anew for each scan, so the same Env can be pointed elsewhere between two of
  // them.
  env.set_home(tree / "other-home");
  auto elsewhere = scan(ScanOptions{});
  TVL_ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->candidates.empty());
  // A result that fits on one page keeps no session.
  EXPECT_EQ(registry->live(), 0u);
}

TEST_F(ScanTest, OptionRefusals) {
  // Refusals come from two places: the JSON reader rejects wrong types and unknown keys, and the
  // scan rejects values that are well typed but out of range. 18446744073709551616 is 2 to the
  // power of 64, one more than an unsigned 64-bit number holds. The array form gives the options
  // by position: 7 elements are accepted with the rest left out, while 11 are more than the ten
  // options named in this table.
  struct Case {
    const char* name;
    std::string options;
    error::Kind kind;  // Other: accepted
    std::string text;  // the error's text, or a part of a reader's message
  } cases[] = {
      {"zero directories", R"({"maxDirectories":0})", error::Kind::Invalid, "扫描目录和条目范围必须为正数"},
      {"zero entries", R"({"maxEntries":0,"includeCommonRoots":false})", error::Kind::Invalid,
       "扫描目录和条目范围必须为正数"},
      {"zero depth is allowed", R"({"maxDepth":0})", error::Kind::Other, ""},
      {"relative user root", R"({"userRoots":["games"]})", error::Kind::Invalid, "扫描位置必须为绝对路径"},
      {"relative steam root", R"({"steamRoots":["./Steam"]})", error::Kind::Invalid, "扫描位置必须为绝对路径"},
      {"relative epic root", R"({"epicRoots":["Epic Games"]})", error::Kind::Invalid, "扫描位置必须为绝对路径"},
      {"relative manifest folder", R"({"epicManifestDirs":["Manifests"]})", error::Kind::Invalid,
       "扫描位置必须为绝对路径"},
      {"relative installed file without common roots",
       R"({"legendaryInstalledFiles":["/abs/installed.json","installed.json"],"includeCommonRoots":false})",
       error::Kind::Invalid, "扫描位置必须为绝对路径"},
      {"unknown key", R"({"roots":[]})", error::Kind::Json, "unknown field `roots`, expected one of `userRoots`"},
      {"null list", R"({"userRoots":null})", error::Kind::Json, "invalid type: null"},
      {"null flag", R"({"includeCommonRoots":null})", error::Kind::Json, "invalid type: null"},
      {"null limit", R"({"maxEntries":null})", error::Kind::Json, "invalid type: null"},
      {"negative limit", R"({"maxDepth":-1})", error::Kind::Json, "invalid"},
      {"fractional limit", R"({"maxDirectories":2.5})", error::Kind::Json, "invalid type"},
      {"limit beyond 64 bits", R"({"maxEntries":18446744073709551616})", error::Kind::Json, "invalid type"},
      {"path list of numbers", R"({"userRoots":[1]})", error::Kind::Json, "invalid type"},
      {"cancel null in page", R"({"page":{"cancel":null}})", error::Kind::Json, "invalid type: null"},
      {"cursor not a uuid", R"({"page":{"cursor":"next"}})", error::Kind::Json, "invalid value"},
      {"array form", R"([[],[],[],[],[],false,3])", error::Kind::Other, ""},
      {"array form too long", R"([[],[],[],[],[],true,null,1,1,{},0])", error::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = json::from_text<ScanOptions>(c.options);
    // A reader's error is turned into the scan's result type, so one set of checks serves both
    // sources.
    Result<ScanReport> page = options ? scan(*options) : fail(options.error());
    if (c.kind == error::Kind::Other) {
      TVL_EXPECT_OK(page);
      continue;
    }
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), c.kind) << page.error().debug();
    // Reader messages also name what was expected and where, so only a part is compared; an empty
    // text is found in any message. The scan's own texts must match in full.
    if (c.kind == error::Kind::Json) { EXPECT_NE(page.error().detail().find(c.text), std::string::npos) << page.error().detail(); }
    else EXPECT_EQ(page.error().detail(), c.text);
  }
  // Neither a refused nor an accepted request of this table may leave a session open.
  EXPECT_EQ(registry->live(), 0u);
}

TEST_F(ScanTest, SixtyFiveCandidatesComeAsPagesOfSixtyFourAndOne) {
  const fs::path root = tree / "library";
  // Two digits keep byte order and number order the same; without the padding "game-10" would sort
  // before "game-2".
  for (int i = 0; i < 65; ++i) make_game(root / fmt::format("game-{:02}", i));
  ScanOptions options;
  options.include_common_roots = false;
  options.user_roots = {root, tree / "missing"};  // the missing one gives the scan a warning

  auto first = scan(options);
  TVL_ASSERT_OK(first);
  ASSERT_EQ(first->candidates.size(), 64u);
  // The 65th candidate does not fit, so a session stays open and its cursor is handed out.
  ASSERT_TRUE(first->next_cursor);
  ASSERT_EQ(first->warnings.size(), 1u);
  EXPECT_EQ(first->warnings[0].key, "scan.selected_directory_missing");
  EXPECT_EQ(first->directories_checked, 66u);  // the library and its 65 games
  EXPECT_FALSE(first->truncated);
  const auto text = TVL_MUST(json::to_text(*first));
  EXPECT_NE(text.find(fmt::format(R"("nextCursor":"{}")", first->next_cursor->text())), std::string::npos);

  // Candidates come in root order across pages: the first page holds 00..63.
  EXPECT_EQ(first->candidates.front().root_path, canonical_text(root / "game-00"));
  EXPECT_EQ(first->candidates.back().root_path, canonical_text(root / "game-63"));
  // No adapter matches these games, so each carries that one warning, both as a keyed detail and
  // as plain text with the same message.
  for (const auto& c : first->candidates) {
    ASSERT_EQ(c.warning_details.size(), 1u) << c.root_path;
    EXPECT_EQ(c.warning_details[0].key, "scan.no_adapter_match");
    EXPECT_EQ(c.warnings[0], c.warning_details[0].message);
  }

  // The continuation's other options are ignored.
  ScanOptions next;
  next.user_roots = {tree / "elsewhere"};
  // Used for a new scan, this limit would cut it short; here the stored result must come back
  // whole.
  next.max_entries = 1;
  next.page.cursor = first->next_cursor;
  auto second = scan(next);
  TVL_ASSERT_OK(second);
  ASSERT_EQ(second->candidates.size(), 1u);
  EXPECT_EQ(second->candidates[0].root_path, canonical_text(root / "game-64"));
  // Warnings of the scan are given with the first page only, while the counts are repeated on the
  // next.
  EXPECT_TRUE(second->warnings.empty());
  EXPECT_EQ(second->directories_checked, first->directories_checked);
  EXPECT_EQ(second->entries_checked, first->entries_checked);
  EXPECT_FALSE(second->next_cursor);
  // Handing out the last page ends the session.
  EXPECT_EQ(registry->live(), 0u);
}

// A folder is kept for an executable directly inside it or, on a user's root, for being
// registered. Deep, Tools and EpicRegistered each miss both conditions in a different way.
TEST_F(ScanTest, RetentionFollowsTheEvidence) {
  const fs::path root = tree / "games";
  make_game(root / "Hinted");                         // level 1 with an executable
  make_game(root / "Deep" / "Inner");                 // the executable only at level 2
  make_game(root / "Tools", "setup.exe");             // installers are no hint
  fs::create_directories(root / "Registered" / "data");  // registered, no hint, user walk
  const fs::path epic = tree / "epic";
  // Registration alone does not keep a folder here, because no user root covers it.
  fs::create_directories(epic / "EpicRegistered");    // registered, found by the epic walk only
  register_game(root / "Registered", "game_00000000000000000000000000000001", "我的游戏");
  register_game(epic / "EpicRegistered", "game_00000000000000000000000000000002", "别的游戏");

  ScanOptions options;
  options.include_common_roots = false;
  options.user_roots = {root};
  options.epic_roots = {epic};
  auto page = scan(options);
  TVL_ASSERT_OK(page);
  // The whole result is on this page, so a folder missing below was dropped and not put off to a
  // later page.
  EXPECT_FALSE(page->next_cursor);

  std::vector<std::string> roots;
  for (const auto& c : page->candidates) roots.push_back(c.root_path);
  EXPECT_EQ(roots, (std::vector<std::string>{canonical_text(root / "Hinted"), canonical_text(root / "Registered")}));
  ASSERT_EQ(page->candidates.size(), 2u);
  EXPECT_EQ(page->candidates[0].warning_details.at(0).key, "scan.no_adapter_match");
  EXPECT_EQ(page->candidates[1].registered_game_id, "game_00000000000000000000000000000001");
  // The name comes from the stored game and not from the folder, and a registered game gets no
  // warning about a missing adapter match.
  EXPECT_EQ(page->candidates[1].name, "我的游戏");
  EXPECT_TRUE(page->candidates[1].warning_details.empty());
}

TEST_F(ScanTest, CancelAnswersTheEmptyPage) {
  const fs::path root = tree / "library";
  for (int i = 0; i < 65; ++i) make_game(root / fmt::format("game-{:02}", i));
  ScanOptions options;
  options.include_common_roots = false;
  options.user_roots = {root};
  auto first = scan(options);
  // Without an open session there would be nothing to cancel, so the test stops here if the cursor
  // is missing.
  ASSERT_TRUE(first && first->next_cursor);

  ScanOptions cancel;
  cancel.page.cursor = first->next_cursor;
  cancel.page.cancel = true;
  auto empty = scan(cancel);
  TVL_ASSERT_OK(empty);
  // A cancel answers like a default report: no candidates, zero counts and no cursor, whatever the
  // scan had found.
  EXPECT_EQ(TVL_MUST(json::to_text(*empty)), TVL_MUST(json::to_text(ScanReport{})));

  // The cursor is spent after the cancel; using it again is an error and does not start a new
  // scan.
  ScanOptions after;
  after.page.cursor = first->next_cursor;
  auto gone = scan(after);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().presentation().key, "scan.page_expired");
}

TEST_F(ScanTest, OversizedCandidateHasAPageOfItsOwn) {
  // 300 launcher entries for one folder, each with a long title and a long
  // metadata path: far more than 512 KiB of sources before the 256 cap.
  fs::path dir = tree.path();
  // Twelve names of 240 characters, "a" to "l", add about 2,890 bytes to the path while each name
  // stays under the 255 bytes Linux allows, and the whole under its 4,096. With a title of 1,003
  // characters a source takes roughly 3,900 bytes, so even the 256 that are kept come to almost 1
  // MB.
  for (int i = 0; i < 12; ++i) dir /= std::string(240, static_cast<char>('a' + i));
  fs::create_directories(dir);
  // "Aaa" and "Zzz" sort before and after "Big", so the test sees both the page that is closed
  // ahead of it and the one opened after it.
  for (const char* name : {"Aaa", "Big", "Zzz"}) fs::create_directories(tree / name);
  json::Value installed = json::Value::object();
  for (int i = 0; i < 300; ++i)
    installed.add(fmt::format("app{:03}", i),
                  json::Value::object({{.key = "install_path", .value = canonical_text(tree / "Big")},
                                       {.key = "title", .value = fmt::format("{:03}{}", i, std::string(1000, 'x'))}}));
  installed.add("small-a", json::Value::object({{.key = "install_path", .value = canonical_text(tree / "Aaa")},
                                                {.key = "title", .value = "A"}}));
  installed.add("small-z", json::Value::object({{.key = "install_path", .value = canonical_text(tree / "Zzz")},
                                                {.key = "title", .value = "Z"}}));
  test::write_file(dir / "installed.json", TVL_MUST(json::to_text(installed)));

  ScanOptions options;
  options.include_common_roots = false;
  options.legendary_installed_files = {dir / "installed.json"};
  std::vector<std::vector<std::string>> pages;
  std::optional<GameCandidate> big;
  // The first round has no cursor and starts the scan; later rounds send the cursor of the page
  // before, until a page comes without one.
  for (auto page = scan(options);; page = scan(options)) {
    TVL_ASSERT_OK(page);
    pages.emplace_back();
    for (auto& c : page->candidates) {
      pages.back().push_back(fs::path(c.root_path).filename().string());
      // The candidate may be moved out, since its name has already been copied into the list.
      if (pages.back().back() == "Big") big = std::move(c);
    }
    if (!page->next_cursor) break;
    options.page.cursor = page->next_cursor;
  }
  // The small candidates would fit together on one page, but order comes first: "Zzz" is not
  // pulled forward past "Big".
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"Aaa"}, {"Big"}, {"Zzz"}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->sources.size(), 256u);
  // The size limit cannot split a single candidate, so one that exceeds it is still sent whole.
  EXPECT_GT(TVL_MUST(json::to_text(*big)).size(), SCAN_PAGE_BYTES);
  ASSERT_EQ(big->warning_details.size(), 1u);
  EXPECT_EQ(big->warning_details[0].key, "scan.source_limit");
}

// Sorting needs a total order, which a plain "<" on doubles does not give: NaN compares false with
// everything, and the two zeros compare equal. If the zeros tied, "/n" would come before "/p" by
// root; the expected order is the reverse. Roots are compared as bytes, so "B" (0x42) precedes "a"
// (0x61), and "é", which begins with 0xC3 in UTF-8, follows "z" (0x7A).
TEST(SortCandidatesTest, ConfidenceThenRoot) {
  auto candidate = [](std::string root, double confidence) {
    GameCandidate c;
    c.root_path = std::move(root);
    c.confidence = confidence;
    return c;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<GameCandidate> in;
    std::vector<std::string> expected;
  } cases[] = {
      {"confidence descending", {candidate("/a", 0.2), candidate("/b", 0.9), candidate("/c", 0.5)}, {"/b", "/c", "/a"}},
      {"ties by root bytes", {candidate("/b", 0.5), candidate("/B", 0.5), candidate("/a", 0.5)}, {"/B", "/a", "/b"}},
      {"negative zero below zero", {candidate("/n", -0.0), candidate("/p", 0.0)}, {"/p", "/n"}},
      {"nan above everything", {candidate("/x", 1.0), candidate("/y", nan)}, {"/y", "/x"}},
      {"multi-byte roots", {candidate("/é", 0.1), candidate("/z", 0.1)}, {"/z", "/é"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sort_candidates(c.in);
    std::vector<std::string> got;
    for (const auto& x : c.in) got.push_back(x.root_path);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tvl::games
