/*
 * Registers folders as games through the desktop call, the prepare and write pair, the online
 * identity and the stored catalog record, and checks the resulting row or the refusal. Tests lay
 * out a folder with marker files, add adapters, register, and then compare the returned Game and
 * often the stored row. Registering a folder again updates its one row, so cases that need a fresh
 * start use a folder of their own. Several tests write an old time stamp by SQL first, to see
 * whether a later call wrote anything.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "games/games/games.h"
#include "games/games/registration.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

using error::Kind;
using testing::make_adapter;
using testing::member_text;
namespace fs = std::filesystem;

// Wraps the desktop registration in two forms: desktop() hands back the result for tests of
// refusals, must_register() the game itself for tests that need one to go on with.
class Registration : public testing::RegistryFixture {
 protected:
  Result<Game> desktop(const fs::path& dir, AdapterChoice choice = AdapterChoice{AdapterChoice::Automatic{}}) {
    return register_game_inner(env_, *db_, *paths_, dir, choice);
  }
  // On failure the test is marked through TVL_EXPECT_OK and an empty Game comes back. A fatal
  // gtest assertion cannot be used here, as it returns without a value.
  Game must_register(const fs::path& dir, AdapterChoice choice = AdapterChoice{AdapterChoice::Automatic{}}) {
    auto r = desktop(dir, std::move(choice));
    TVL_EXPECT_OK(r);
    return r ? std::move(*r) : Game{};
  }
  // The ASSERT leaves only this helper and not the calling test, so a caller goes on to its next
  // statement even when the result held a game.
  void expect_error(const Result<Game>& r, Kind kind, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
    EXPECT_EQ(r.error().detail(), text);
  }
};

// Every writer of a game root applies one rule to the folder.
TEST_F(Registration, EveryWriterRefusesTheFileSystemRootAndManagerData) {
  test::write_file(base_ / "file.txt", "x");
  const std::string overlap = "不能登记文件系统根或与管理器数据重叠的游戏目录";
  struct Case {
    const char* name;
    fs::path dir;
    Kind kind;
    std::string text;  // empty: only the kind is checked
  };
  // Overlap is refused in both directions: a folder inside the manager's data and a folder that
  // contains it. The file-system root would contain it too, but is answered earlier with a text
  // and kind of its own.
  const std::vector<Case> cases = {
      {"file-system root", "/", Kind::Invalid, "不能将整个文件系统根登记为游戏目录"},
      {"data folder", paths_->root(), Kind::Denied, overlap},
      {"inside the data folder", paths_->mods(), Kind::Denied, overlap},
      {"parent of the data folder", base_, Kind::Denied, overlap},
      {"relative path", "games/x", Kind::Invalid, "请选择绝对目录路径"},
      {"regular file", base_ / "file.txt", Kind::Invalid, "游戏根必须是已存在的目录"},
      {"missing folder", base_ / "missing", Kind::Io, ""},
  };
  using Writer = std::function<Result<Game>(const fs::path&)>;
  // The ways to write a root are brought to one signature so that the same table runs against each
  // of them.
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"desktop", [&](const fs::path& d) { return desktop(d); }},
      {"reviewed",
       [&](const fs::path& d) -> Result<Game> {
         // One connection is held from the plan to the write. A refused folder already fails in
         // the preparing step, and TVL_TRY passes that error on.
         auto conn = db_->conn();
         auto reg = TVL_TRY(prepare_new_registration(env_, *conn, *paths_, d, std::nullopt));
         return write_new_registration(*conn, reg);
       }},
      {"online identity",
       [&](const fs::path& d) {
         auto conn = db_->conn();
         return register_online_identity(env_, *conn, *paths_, d, "Name", json::Value::object());
       }},
  };
  for (const auto& [writer_name, writer] : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer_name) + ": " + c.name);
      auto r = writer(c.dir);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().detail(), c.text);
      }
    }
  }
  // 3 writers times 7 folders give 21 refusals, none of which may leave a row behind.
  EXPECT_EQ(count_games(), 0);
}

// A folder no game may live in is refused under its rule's key, naming the
// folder, by the desktop and by the online identity alike.
TEST_F(Registration, SensitiveFoldersAreRefusedNamingTheFolder) {
  const fs::path home = base_ / "home";
  // The folder tried is one level below ".ssh", which shows that the credential rule covers what
  // lies beneath such a folder and not only the folder itself.
  fs::create_directories(home / ".ssh" / "keys");
  // The home rules go by the Env's home, so a temporary folder can play that part and the real
  // home is never involved.
  env_.set_home(home);
  struct Case {
    fs::path dir;
    const char* key;
    const char* text;  // the refusal's own text, as the log reads it
  };
  const std::vector<Case> cases = {
      {"/etc", "game.folder_sensitive_system", "Sensitive system directory"},
      {home / ".ssh" / "keys", "game.folder_sensitive_credentials", "Sensitive credential directory"},
      {"/home", "game.folder_too_broad", "Select a specific game directory"},
      {home, "game.folder_sensitive_user", "Sensitive user directory"},
  };
  for (const auto& c : cases) {
    for (const bool online : {false, true}) {
      SCOPED_TRACE(c.dir.native() + (online ? " (online identity)" : " (desktop)"));
      // The lambda is called on the spot; it keeps the connection only for the online call and
      // releases it before the result is checked.
      auto r = online ? [&] {
        auto conn = db_->conn();
        return register_online_identity(env_, *conn, *paths_, c.dir, "Name", json::Value::object());
      }()
                      : desktop(c.dir);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::Invalid);
      EXPECT_EQ(r.error().detail(), c.text);
      const auto shown = r.error().presentation();
      EXPECT_EQ(shown.key, c.key);
      EXPECT_EQ(shown.args.at("path"), c.dir.native());
      // The displayed sentence must open with the folder's path, so that the user can see which
      // choice was refused.
      EXPECT_TRUE(error::localized(shown, "en").starts_with(c.dir.native() + " ")) << error::localized(shown, "en");
    }
  }
  EXPECT_EQ(count_games(), 0);
}

TEST_F(Registration, FolderWithoutAdapterIsNamedAfterItself) {
  // No adapter is installed in this test, so nothing can match and the name has to come from the
  // folder.
  const auto dir = game_dir("Some Game", {"readme.txt"});
  const auto g = must_register(dir);
  EXPECT_EQ(g.slug, "unknown");
  EXPECT_EQ(g.platform, "unknown");
  EXPECT_EQ(g.confidence, 0);
  EXPECT_FALSE(g.adapter_slug);
  EXPECT_FALSE(g.adapter_version);
  EXPECT_EQ(g.name, "Some Game");
  EXPECT_EQ(g.root_path, dir);
  EXPECT_TRUE(g.id.starts_with("game_"));
  // 5 characters of "game_" and 32 more, the length of the preset id used in
  // PresetIdAndPlainInsert.
  EXPECT_EQ(g.id.size(), 37u);
  EXPECT_EQ(member_text(g.metadata, "automaticName"), "Some Game");
  const auto* reg = g.metadata.find("registration");
  ASSERT_NE(reg, nullptr);
  // The value is "explicit" although the AdapterChoice is Automatic, so this member does not
  // mirror the adapter choice.
  EXPECT_EQ(member_text(*reg, "kind"), "explicit");
  // One stamp is shared by the metadata and the row's columns; reading the clock once per column
  // could make them differ by a millisecond.
  EXPECT_EQ(member_text(*reg, "at"), g.updated_at);
  const auto* ident = g.metadata.find("lastIdentification");
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(member_text(*ident, "status"), "unidentified");
  // Offset form with "+00:00"; registration time stamps all equal.
  EXPECT_TRUE(g.updated_at.ends_with("+00:00")) << g.updated_at;
  EXPECT_EQ(g.created_at, g.updated_at);
  EXPECT_EQ(g.last_scanned_at, g.updated_at);
  // Stored compactly with keys in byte order at every level.
  const auto stored = text_of("SELECT metadata_json FROM games");
  // The text is compared as stored, so spacing, key order and the form of numbers count: the zero
  // confidence is written as 0.0, not 0.
  EXPECT_TRUE(stored.starts_with(R"({"automaticName":"Some Game","lastIdentification":{"confidence":0.0,"matches":[])"))
      << stored;
  // The leading brace closes lastIdentification, so registration follows it directly, and inside
  // it "at" comes before "kind".
  EXPECT_NE(stored.find(R"(},"registration":{"at":")"), std::string::npos) << stored;
}

// Both time stamp forms read the Env's wall clock: the registration's offset
// form, and the name-only rebinding's util::timestamp form.
TEST_F(Registration, TimeStampsAreTheEnvsWallClock) {
  using namespace std::chrono;
  // 14 h, 5 min and 7042 ms after midnight give 14:05:07.042. The leading zero of the milliseconds
  // checks that they are padded to three digits.
  env_.set_wall(sys_days(year(2026) / 3 / 9) + hours(14) + minutes(5) + milliseconds(7'042));
  add_adapter(make_adapter("alpha", "1.0.0", "Alpha Game"));
  const auto dir = game_dir("g", {"alpha.exe"});
  const auto g = must_register(dir, AdapterChoice{AdapterChoice::Explicit{"alpha"}});
  EXPECT_EQ(g.created_at, "2026-03-09T14:05:07.042+00:00");
  EXPECT_EQ(g.updated_at, g.created_at);
  EXPECT_EQ(member_text(*g.metadata.find("registration"), "at"), g.created_at);

  // Moving the clock by a second shows that the rebinding reads it anew: 07.042 becomes 08.042 in
  // updated_at, while created_at stays.
  env_.advance(seconds(1));
  auto selection = TVL_MUST(inspect_game_adapter_selection(*db_, dir, "alpha"));
  auto conn = db_->conn();
  // The adapter is the one already bound, so only the name changes and the stamp takes the "Z"
  // form.
  const auto renamed = TVL_MUST(rebind_game(env_, *conn, g, selection, std::string("Mine")));
  EXPECT_EQ(renamed.updated_at, "2026-03-09T14:05:08.042Z");
  EXPECT_EQ(renamed.created_at, g.created_at);
}

TEST_F(Registration, AdapterChoices) {
  add_adapter(make_adapter("alpha", "1.2.0", "Alpha Game"));
  add_adapter(make_adapter("beta"));
  // Present but not enabled: asking for it explicitly must be refused, even though its slug is
  // well formed.
  add_adapter(make_adapter("gamma"), false);
  struct Case {
    const char* name;
    AdapterChoice choice;
    std::optional<std::string> bound;  // none: unbound
    // For an unbound game this is the name of its folder.
    std::string game_name;
    std::optional<std::pair<Kind, std::string>> error;
  };
  using C = AdapterChoice;
  // Each folder holds only alpha.exe, so alpha is the one suggestion. Explicit and Catalog fail
  // when their adapter is not borne out by the disk, whereas Discovered falls back to an unbound
  // game. The names "case-7" and "case-8" come from the position in this table, so a row inserted
  // above them shifts them.
  const std::vector<Case> cases = {
      {"automatic binds the suggestion", C{C::Automatic{}}, "alpha", "Alpha Game", {}},
      {"explicit suggestion", C{C::Explicit{"alpha"}}, "alpha", "Alpha Game", {}},
      {"explicit without matched marker", C{C::Explicit{"beta"}}, {}, "",
       std::pair{Kind::Invalid, std::string("所选适配包没有任何实际匹配的磁盘标记")}},
      {"explicit disabled adapter", C{C::Explicit{"gamma"}}, {}, "",
       std::pair{Kind::NotFound, std::string("未启用的适配包: gamma")}},
      {"explicit malformed slug", C{C::Explicit{"Bad--slug"}}, {}, "",
       std::pair{Kind::Invalid, std::string("无效或保留的适配包 slug: Bad--slug")}},
      {"discovered still suggested", C{C::Discovered{"alpha"}}, "alpha", "Alpha Game", {}},
      {"discovered no longer suggested", C{C::Discovered{"beta"}}, {}, "case-7", {}},
      {"discovered without slug", C{C::Discovered{std::nullopt}}, {}, "case-8", {}},
      {"catalog confirmed", C{C::Catalog{"alpha", "Chosen"}}, "alpha", "Alpha Game", {}},
      {"catalog not confirmed", C{C::Catalog{"beta", "Chosen"}}, {}, "",
       std::pair{Kind::Conflict, std::string("游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定")}},
      {"desktop mapping: discovery", C::from_desktop(C::Folder::FromScan, "alpha"), "alpha", "Alpha Game", {}},
      {"desktop mapping: no slug", C::from_desktop(C::Folder::Chosen, std::nullopt), "alpha", "Alpha Game", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new folder for each case, since registering the same one again would keep the binding of
    // the case before. The number is the index plus one: index 6 becomes "case-7".
    const auto dir = game_dir("case-" + std::to_string(i + 1), {"alpha.exe"});
    auto r = desktop(dir, c.choice);
    if (c.error) {
      expect_error(r, c.error->first, c.error->second);
      continue;
    }
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->adapter_slug, c.bound);
    EXPECT_EQ(r->name, c.game_name);
    // A fresh registration records its name as automatic as well, which is how a later rebinding
    // can tell it from a user's own.
    EXPECT_EQ(member_text(r->metadata, "automaticName"), c.game_name);
    if (c.bound) {
      EXPECT_EQ(r->slug, *c.bound);
      EXPECT_EQ(r->adapter_version, "1.2.0");
      EXPECT_EQ(r->platform, "linux");
      EXPECT_EQ(r->confidence, 1.0);
    } else {
      EXPECT_EQ(r->slug, "unknown");
    }
  }
  // Only the successful cases left rows.
  EXPECT_EQ(count_games(), 8);
}

// A folder of a Steam library is a Steam game whatever adapter binds it:
// its manifest's app id is kept where the adapter names none (registered
// again too), the adapter's own wins; a folder of no library has none.
TEST_F(Registration, AFolderOfASteamLibraryKeepsItsAppId) {
  // Only this adapter names an app id, so its folder has two candidates: 111 from the adapter and
  // 224 from the manifest. The adapter's must be kept.
  auto with_id = make_adapter("alpha");
  with_id.steam_app_id = "111";
  add_adapter(with_id);
  add_adapter(make_adapter("beta"));
  // The layout of a Steam library: manifests lie directly in "steamapps" and games under "common",
  // and a manifest's "installdir" names the folder it belongs to.
  const fs::path apps = base_ / "games" / "Lib" / "steamapps";
  const struct {
    const char* name;
    std::string dir;
    std::string marker;
    std::string manifest_id;
    std::optional<std::string> id;
  } cases[] = {
      {"no adapter", "NoAdapter", "readme.txt", "222", "222"},
      {"an adapter without an app id", "Beta", "beta.exe", "223", "223"},
      {"an adapter with its own", "Alpha", "alpha.exe", "224", "111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = apps / "common" / c.dir;
    test::write_file(dir / c.marker, "x");
    test::write_file(apps / ("appmanifest_" + c.manifest_id + ".acf"),
                     "\"AppState\" { \"appid\" \"" + c.manifest_id + "\" \"name\" \"G\" \"installdir\" \"" + c.dir + "\" }");
    EXPECT_EQ(must_register(dir).steam_app_id, c.id);
    // The second call takes the path for a folder that already has a row, where the app id must
    // not be lost or replaced.
    EXPECT_EQ(must_register(dir).steam_app_id, c.id) << "registered again";
  }
  EXPECT_FALSE(must_register(game_dir("Elsewhere", {"readme.txt"})).steam_app_id);
}

TEST_F(Registration, CatalogNameIsTheFallbackForAnAdapterWithoutGameName) {
  // No game name is given here, so the fallbacks come into play. With one, as in AdapterChoices,
  // "Alpha Game" wins over the catalog's "Chosen".
  add_adapter(make_adapter("alpha"));
  const auto dir = game_dir("folder", {"alpha.exe"});
  const auto g = must_register(dir, AdapterChoice{AdapterChoice::Catalog{"alpha", "Chosen"}});
  EXPECT_EQ(g.name, "Chosen");
  // Other choices fall back to the adapter's own name.
  const auto other = must_register(game_dir("other", {"alpha.exe"}));
  EXPECT_EQ(other.name, "alpha adapter");
}

TEST_F(Registration, ReRegisteringKeepsAnExistingBinding) {
  add_adapter(make_adapter("alpha", "1.0.0", "Alpha Game"));
  add_adapter(make_adapter("beta", "1.0.0", "Beta Game"));
  const auto dir = game_dir("game", {"alpha.exe"});
  const auto first = must_register(dir);
  ASSERT_EQ(first.adapter_slug, "alpha");
  // Old stamps show that the row is written again, and the mod count and cover stand for data that
  // registering must not reset.
  sql("UPDATE games SET updated_at='2000-01-01T00:00:00+00:00',last_scanned_at='2000-01-01T00:00:00+00:00',"
      "installed_mod_count=3,cover_path='/c.png'");
  // Swapping the markers makes the disk speak for beta alone, so keeping alpha below cannot be
  // explained by a match.
  fs::remove(dir / "alpha.exe");
  test::write_file(dir / "beta.exe", "x");

  // Neither choice is an explicit request, so neither may move a bound game to another adapter,
  // not even Discovered naming the adapter that now matches.
  for (const auto& choice : {AdapterChoice{AdapterChoice::Automatic{}}, AdapterChoice{AdapterChoice::Discovered{"beta"}}}) {
    SCOPED_TRACE(choice.value.index());
    const auto again = must_register(dir, choice);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.created_at, first.created_at);
    EXPECT_EQ(again.adapter_slug, "alpha");
    EXPECT_EQ(again.slug, "alpha");
    EXPECT_EQ(again.platform, "linux");
    // Platform and confidence stay with the kept binding, although alpha's marker is gone.
    EXPECT_EQ(again.confidence, 1.0);
    EXPECT_EQ(again.name, "Alpha Game");
    EXPECT_EQ(again.installed_mod_count, 3);
    EXPECT_EQ(again.cover_path, "/c.png");
    EXPECT_NE(again.updated_at, "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(again.last_scanned_at, again.updated_at);
    const auto* ident = again.metadata.find("lastIdentification");
    ASSERT_NE(ident, nullptr);
    // The new finding is only recorded in the metadata as a suggestion.
    EXPECT_EQ(member_text(*ident, "suggestedAdapterSlug"), "beta");
  }
  EXPECT_EQ(count_games(), 1);
}

// The same naming rule as for rebind_game, reached by registering the folder again with another
// explicit adapter.
TEST_F(Registration, ExplicitRebindingNameFollowsOnlyAnAutomaticName) {
  add_adapter(make_adapter("alpha", "1.0.0", "Alpha Game"));
  add_adapter(make_adapter("beta", "2.0.0", "Beta Game"));
  struct Case {
    const char* name;
    std::optional<std::string> user_name;  // set before re-registering
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"automatic name follows", std::nullopt, "Beta Game"},
      {"user name stays", "Mine", "Mine"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto dir = game_dir("g" + std::to_string(i), {"alpha.exe", "beta.exe"});
    const auto first = must_register(dir, AdapterChoice{AdapterChoice::Explicit{"alpha"}});
    ASSERT_EQ(first.name, "Alpha Game");
    // Limited to this game's id, because the row of the case before is still in the table.
    if (c.user_name) sql("UPDATE games SET name='" + *c.user_name + "' WHERE id='" + first.id + "'");
    const auto again = must_register(dir, AdapterChoice{AdapterChoice::Explicit{"beta"}});
    EXPECT_EQ(again.adapter_slug, "beta");
    EXPECT_EQ(again.adapter_version, "2.0.0");
    EXPECT_EQ(again.name, c.expected);
    // For the renamed game the old automatic name stays in the metadata; it still differs from
    // "Mine", so the name continues to count as the user's.
    EXPECT_EQ(member_text(again.metadata, "automaticName"), c.user_name ? "Alpha Game" : "Beta Game");
  }
}

TEST_F(Registration, NonObjectMetadataIsRefused) {
  const auto dir = game_dir("g");
  const auto first = must_register(dir);
  // Valid JSON of the wrong type, so the refusal concerns the shape and not the parsing.
  sql("UPDATE games SET metadata_json='[1]'");
  expect_error(desktop(dir), Kind::Invalid, "现有游戏 metadata 必须是 JSON 对象");
  // The stored text must survive the refusal unchanged instead of being replaced by a fresh
  // object.
  EXPECT_EQ(text_of("SELECT metadata_json FROM games"), "[1]");
  json::Value v = json::Value::array();
  // The same rule on the function itself: an array is refused and left as an array.
  EXPECT_FALSE(update_registration_metadata(v, json::Value::object(), "t").has_value());
  EXPECT_TRUE(v.is_array());
}

TEST_F(Registration, CatalogRegistrationOfTheSameBindingWritesNothing) {
  add_adapter(make_adapter("alpha", "1.0.0", "Alpha Game"));
  const auto dir = game_dir("game", {"alpha.exe"});
  // The record is made once and used for each call below, as a stored one would be; the adapter's
  // slug is given only at registration.
  const auto record = TVL_MUST(CatalogGameRegistration::create(*paths_, dir, std::nullopt));
  Game first;
  {
    // The inner scope gives the connection back before sql() changes the row.
    auto conn = db_->conn();
    first = TVL_MUST(record.register_with(env_, *conn, *paths_, "alpha"));
  }
  EXPECT_EQ(first.adapter_slug, "alpha");
  // An old stamp that must come back untouched: the same slug and version leave nothing to write.
  sql("UPDATE games SET updated_at='2000-01-01T00:00:00+00:00'");
  {
    auto conn = db_->conn();
    const auto again = TVL_MUST(record.register_with(env_, *conn, *paths_, "alpha"));
    EXPECT_EQ(again.updated_at, "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(again.id, first.id);
  }
  // Another version, or an unbound registration of the folder: refused.
  add_adapter(make_adapter("alpha", "1.1.0", "Alpha Game"));
  {
    auto conn = db_->conn();
    auto r = record.register_with(env_, *conn, *paths_, "alpha");
    // The slug is the same, but 1.1.0 is not the bound 1.0.0. The record refuses to change an
    // existing binding instead of upgrading it.
    expect_error(r, Kind::Conflict, "该目录已在游戏库中，不会更改其适配包");
  }
  EXPECT_EQ(text_of("SELECT updated_at FROM games"), "2000-01-01T00:00:00+00:00");
}

TEST_F(Registration, PresetIdAndPlainInsert) {
  const auto dir = game_dir("g");
  const std::string preset = "game_0123456789abcdef0123456789abcdef";
  auto conn = db_->conn();
  // Both plans are made before either is written, so each of them still sees an unregistered
  // folder.
  const auto reviewed = TVL_MUST(prepare_new_registration(env_, *conn, *paths_, dir, preset));
  EXPECT_FALSE(reviewed.adapter);
  EXPECT_EQ(reviewed.plan.game.id, preset);
  const auto stale = TVL_MUST(prepare_new_registration(env_, *conn, *paths_, dir, std::nullopt));
  const auto stored = TVL_MUST(write_new_registration(*conn, reviewed));
  EXPECT_EQ(stored.id, preset);

  // Once the row exists, preparing already refuses the folder, before a write is tried.
  auto again = prepare_new_registration(env_, *conn, *paths_, dir, preset);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().detail(), "该目录已登记，请使用现有游戏记录");
  // A plan made before the folder was registered fails on the unique root.
  auto plain = write_new_registration(*conn, stale);
  ASSERT_FALSE(plain.has_value());
  // The message here is the database's own, so the test asks for the class of the error and not
  // its text.
  EXPECT_TRUE(db::is_constraint_violation(plain.error())) << plain.error().debug();
}

TEST_F(Registration, ReviewedRegistrationCarriesThePlannedAdapter) {
  add_adapter(make_adapter("alpha"));
  auto conn = db_->conn();
  const auto reviewed =
      TVL_MUST(prepare_new_registration(env_, *conn, *paths_, game_dir("g", {"alpha.exe"}), std::nullopt));
  // The adapter is handed out beside the plan; its slug and the one in the planned game must
  // agree.
  ASSERT_TRUE(reviewed.adapter);
  EXPECT_EQ(reviewed.adapter->slug, "alpha");
  EXPECT_EQ(reviewed.plan.game.adapter_slug, "alpha");
  // There is no row for this folder yet, so the plan has to call for a write.
  EXPECT_FALSE(reviewed.plan.unchanged);
}

// A folder swapped for a link after it was checked is never written.
TEST_F(Registration, FolderReplacedByALinkAfterTheCheckIsRefused) {
  add_adapter(make_adapter("alpha"));
  struct Case {
    const char* name;
    // Runs between the check and the use of the folder; the path text stays the same and only what
    // lies there changes.
    std::function<void(const fs::path& dir)> swap;
    bool link;  // a stored catalog record notices only a link (no identity travels with it)
  };
  const std::vector<Case> cases = {
      {"folder itself",
       [&](const fs::path& dir) {
         // The link leads back to the very folder that was checked, so following it would show no
         // difference.
         fs::rename(dir, dir.string() + "-moved");
         fs::create_directory_symlink(dir.string() + "-moved", dir);
       },
       true},
      {"parent folder",
       [&](const fs::path& dir) {
         const auto parent = dir.parent_path();
         // Here "game" is still a plain folder and only a component above it is a link, so looking
         // at the last component alone would miss the swap.
         fs::rename(parent, parent.string() + "-moved");
         fs::create_directory_symlink(parent.string() + "-moved", parent);
       },
       true},
      {"another folder in its place",
       [&](const fs::path& dir) {
         // No link is involved: a plain new folder has the old path, and only the identity taken
         // at the check tells them apart.
         fs::rename(dir, dir.string() + "-moved");
         fs::create_directory(dir);
       },
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has its own parent folder, because one of them renames the parent.
    const auto dir = base_ / ("swap" + std::to_string(i)) / "game";
    fs::create_directories(dir);
    test::write_file(dir / "alpha.exe", "x");

    // Both must be taken before the swap, as they hold the state that is later compared with the
    // disk.
    const auto checked = TVL_MUST(check_registration_root(env_, *paths_, dir));
    const auto record = TVL_MUST(CatalogGameRegistration::create(*paths_, dir, std::nullopt));
    c.swap(dir);
    auto verified = verify_registration_root(checked);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().detail(), "游戏目录已变更，请重新扫描");
    if (!c.link) continue;

    auto conn = db_->conn();
    // The stored record is refused for the same reason, and as a conflict, so no game is written
    // at the swapped path.
    auto r = record.register_with(env_, *conn, *paths_, "alpha");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Conflict);
    EXPECT_EQ(r.error().detail(), "游戏目录已变更，请重新扫描");
  }
  EXPECT_EQ(count_games(), 0);
}

TEST_F(Registration, FolderNamedThroughALinkIsStoredCanonically) {
  const auto dir = game_dir("real");
  fs::create_directory_symlink(dir, base_ / "alias");
  const auto g = must_register(base_ / "alias");
  // Path and name both come from the link's target, so a folder cannot be listed a second time
  // under an alias.
  EXPECT_EQ(g.root_path, dir);
  EXPECT_EQ(g.name, "real");
}

}  // namespace
}  // namespace tvl::games
