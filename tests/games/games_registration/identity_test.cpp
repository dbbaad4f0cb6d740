/*
 * Checks how a game's name and adapter binding are set and later changed. An online identity may
 * name a folder only while no adapter is tied to it; a catalog registration validates name and
 * folder first, then binds once the files on disk confirm the adapter; a refresh renames bound
 * games that still carry their automatic name. The automaticName metadata member links these
 * paths: it marks a name as replaceable, and confirming an identity removes it. Tests run against
 * the fixture's database and compare stored rows as well as returned values.
 */
#include <gtest/gtest.h>

#include <string>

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

class OnlineIdentity : public testing::RegistryFixture {
 protected:
  // Uses the same text for the name and the identity's title. The connection is released on
  // return, so a test can query the rows straight afterwards.
  Result<Game> confirm(const fs::path& dir, std::string_view name) {
    auto identity = json::Value::object();
    identity.set("title", std::string(name));
    auto conn = db_->conn();
    return register_online_identity(*conn, *paths_, dir, name, identity);
  }
};

// No adapter is registered, so the row gets "unknown" for slug and platform and a confidence of 0.
// The exact metadata text also shows that no automaticName is written for a confirmed name.
TEST_F(OnlineIdentity, NewFolderBecomesAnUnboundGame) {
  const auto dir = game_dir("folder");
  const auto g = TVL_MUST(confirm(dir, "Confirmed"));
  EXPECT_EQ(g.name, "Confirmed");
  EXPECT_EQ(g.slug, "unknown");
  EXPECT_EQ(g.platform, "unknown");
  EXPECT_EQ(g.confidence, 0);
  EXPECT_FALSE(g.adapter_slug);
  EXPECT_FALSE(g.last_scanned_at);
  EXPECT_EQ(g.created_at, g.updated_at);
  EXPECT_TRUE(g.updated_at.ends_with("+00:00"));
  EXPECT_EQ(TVL_MUST(json::to_text(g.metadata)), R"({"onlineIdentity":{"title":"Confirmed"}})");
}

TEST_F(OnlineIdentity, ExistingUnboundGameTakesTheNameAndCapsConfidence) {
  struct Case {
    const char* name;
    double confidence;
    double expected;
  };
  // Confidence becomes the smaller of its old value and 0.6: 0.9 drops to 0.6, while 0.3 is not
  // raised.
  const std::vector<Case> cases = {{"high confidence is capped", 0.9, 0.6}, {"low confidence stays", 0.3, 0.3}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto dir = game_dir("g" + std::to_string(i));
    const auto first = TVL_MUST(register_game_inner(*db_, *paths_, dir, AdapterChoice{AdapterChoice::Automatic{}}));
    // Automatic registration records the name it chose, which is the precondition for seeing that
    // member disappear below.
    ASSERT_EQ(member_text(first.metadata, "automaticName"), first.name);
    sql("UPDATE games SET confidence=" + std::to_string(c.confidence) + ",platform='linux' WHERE id='" + first.id + "'");
    const auto g = TVL_MUST(confirm(dir, "Confirmed"));
    EXPECT_EQ(g.id, first.id);
    EXPECT_EQ(g.created_at, first.created_at);
    EXPECT_EQ(g.name, "Confirmed");
    EXPECT_DOUBLE_EQ(g.confidence, c.expected);
    EXPECT_EQ(g.platform, "linux");
    // Dropping automaticName protects the confirmed name, since a later refresh only renames games
    // whose name equals that member. The other metadata is merged, not replaced, so "registration"
    // survives.
    EXPECT_EQ(g.metadata.find("automaticName"), nullptr);
    EXPECT_NE(g.metadata.find("onlineIdentity"), nullptr);
    EXPECT_NE(g.metadata.find("registration"), nullptr);
  }
}

TEST_F(OnlineIdentity, Refusals) {
  add_adapter(make_adapter("alpha"));
  struct Case {
    const char* name;
    std::string setup;
    std::string text;
  };
  // The cases build on one another in a single row, so their order matters. The first keeps the
  // full binding, the second clears only the slug and leaves the version, which still counts as
  // bound, and the third clears both so that the metadata check is reached. Its metadata is valid
  // JSON, but a string instead of an object.
  const std::vector<Case> cases = {
      {"bound game", "", "Online identity cannot replace an adapter-confirmed game"},
      {"only an adapter version left", "UPDATE games SET adapter_slug=NULL",
       "Online identity cannot replace an adapter-confirmed game"},
      {"metadata not an object", "UPDATE games SET adapter_slug=NULL,adapter_version=NULL,metadata_json='\"x\"'",
       "Existing game metadata must be an object"},
  };
  // The file alpha.exe is what lets automatic registration bind this folder to the "alpha"
  // adapter.
  const auto dir = game_dir("g", {"alpha.exe"});
  const auto first = TVL_MUST(register_game_inner(*db_, *paths_, dir, AdapterChoice{AdapterChoice::Automatic{}}));
  ASSERT_EQ(first.adapter_slug, "alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup);
    // Taken after the setup statement, so the comparison below shows only what confirm did. A
    // refusal must leave name, time stamp and metadata as they were.
    const auto before = text_of("SELECT name||updated_at||metadata_json FROM games");
    auto r = confirm(dir, "Confirmed");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Invalid);
    EXPECT_EQ(r.error().detail(), c.text);
    EXPECT_EQ(text_of("SELECT name||updated_at||metadata_json FROM games"), before);
  }
}

TEST_F(OnlineIdentity, TheFolderIsCanonicalisedNotTakenAsGiven) {
  const auto dir = game_dir("real");
  // One folder is reached by two spellings, a symbolic link and a path with ".". Both must resolve
  // to the same stored root, otherwise the second call would add a second game instead of updating
  // the first.
  fs::create_directory_symlink(dir, base_ / "alias");
  const auto via_link = TVL_MUST(confirm(base_ / "alias", "One"));
  EXPECT_EQ(via_link.root_path, dir);
  const auto direct = TVL_MUST(confirm(base_ / "games" / "." / "real", "Two"));
  EXPECT_EQ(direct.id, via_link.id);
  EXPECT_EQ(count_games(), 1);
}

// ---------------------------------------------------------------- Catalog

using CatalogCheck = testing::RegistryFixture;

TEST_F(CatalogCheck, Names) {
  const auto dir = game_dir("Foo");
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> expected;  // none: refused
  };
  // Trimming comes first, then the check for emptiness and control characters. Only an absent name
  // falls back to the folder name; an empty one is refused. The DEL literal is split in two
  // because "B" is a hexadecimal digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"surrounding spaces trimmed", "  Bar  ", "Bar"},
      {"unicode white space trimmed", "\u3000Bar\u00a0\u2003", "Bar"},
      {"inner spaces kept", " A  B ", "A  B"},
      {"folder name without a name", std::nullopt, "Foo"},
      {"only spaces", "   ", std::nullopt},
      {"empty name is not replaced", "", std::nullopt},
      {"tab inside", "A\tB", std::nullopt},
      {"C1 control inside", "A\u0085B", std::nullopt},
      {"DEL inside", "A\x7f" "B", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CatalogGameRegistration::create(*paths_, dir, c.given);
    if (c.expected) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->name, *c.expected);
      // The root comes back equal to dir because the fixture's base path is already canonical.
      EXPECT_EQ(r->root, dir);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::Invalid);
      EXPECT_EQ(r.error().detail(), "游戏名称不能为空或包含控制字符");
    }
  }
}

TEST_F(CatalogCheck, FileSystemRootAndManagerDataAreDenied) {
  const auto control = base_ / "control";
  fs::create_directories(control / "private");
  // Built from a copy, so the fixture's own paths_ stays without this control root.
  const auto paths = storage::AppPaths(*paths_).with_control_root(control);
  struct Case {
    const char* name;
    fs::path dir;
  };
  // Overlap is refused in both directions: a folder inside the data or control root, and a folder
  // such as base_ that contains the data folder.
  const std::vector<Case> cases = {
      {"file-system root", "/"},
      {"data folder", paths.root()},
      {"inside the data folder", paths.mods()},
      {"parent of the data folder", base_},
      {"control root", control},
      {"private directory", control / "private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CatalogGameRegistration::create(paths, c.dir, std::string("Name"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Denied);
    EXPECT_EQ(r.error().detail(), "不能登记文件系统根或与管理器数据重叠的游戏目录");
  }
  // This folder lies beside the data folder under the same parent, which shows that sharing a
  // parent is not an overlap.
  EXPECT_TRUE(CatalogGameRegistration::create(paths, game_dir("ok"), std::nullopt).has_value());
}

TEST_F(CatalogCheck, RegistrationNeedsTheIdentificationToConfirmTheAdapter) {
  add_adapter(make_adapter("alpha", "1.0.0"));
  add_adapter(make_adapter("beta"));
  // Both adapters are registered, but the folder holds only the marker file for "alpha". Asking
  // for "beta" must fail even though that adapter exists.
  const auto dir = game_dir("game", {"alpha.exe"});
  const auto record = TVL_MUST(CatalogGameRegistration::create(*paths_, dir, std::string("Chosen")));
  auto conn = db_->conn();
  auto refused = record.register_with(*conn, *paths_, "beta");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "游戏目录的磁盘标记未能唯一确认此云端适配包，未自动安装或绑定");
  // The same record works after the refusal. The name chosen in the record wins over any name the
  // adapter would supply.
  const auto g = TVL_MUST(record.register_with(*conn, *paths_, "alpha"));
  EXPECT_EQ(g.name, "Chosen");
  EXPECT_EQ(g.adapter_slug, "alpha");
}

TEST_F(CatalogCheck, StoredRecordThatNoLongerCanonicalisesIsAConflict) {
  struct Case {
    const char* name;
    fs::path root;
  };
  const auto dir = game_dir("game");
  // The game folder exists, so the first case fails on its spelling alone: the "." element makes
  // the stored path differ from its canonical form.
  const std::vector<Case> cases = {
      {"not canonical", base_ / "games" / "." / "game"},
      {"inside the data folder", paths_->mods()},
      {"file-system root", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in directly, which bypasses the checks in create and stands for a record kept from
    // earlier. register_with has to check the root again, and reports Conflict where create
    // reports Denied. No adapter is registered here, so the folder error must take precedence over
    // a missing adapter.
    const CatalogGameRegistration record{c.root, "Name"};
    auto conn = db_->conn();
    auto r = record.register_with(*conn, *paths_, "alpha");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Conflict);
    EXPECT_EQ(r.error().detail(), "游戏目录已变更，请重新扫描");
  }
}

TEST_F(CatalogCheck, JsonForm) {
  const CatalogGameRegistration record{"/games/Foo", "Foo"};
  // Output has a fixed order, root before name.
  EXPECT_EQ(TVL_MUST(json::to_text(record)), R"({"root":"/games/Foo","name":"Foo"})");
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Objects are accepted in any member order, while the array form is positional, root first.
  // Parsing is strict: an unknown key is an error, and a repeated key is refused instead of
  // letting the last value win.
  const std::vector<Case> cases = {
      {"object", R"({"name":"Foo","root":"/games/Foo"})", true},
      {"array form", R"(["/games/Foo","Foo"])", true},
      {"unknown key", R"({"root":"/games/Foo","name":"Foo","extra":1})", false},
      {"missing name", R"({"root":"/games/Foo"})", false},
      {"duplicate key", R"({"root":"/a","root":"/b","name":"Foo"})", false},
      {"root not a string", R"({"root":1,"name":"Foo"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<CatalogGameRegistration>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
    if (c.ok) {
      EXPECT_EQ(r->root, fs::path("/games/Foo"));
      EXPECT_EQ(r->name, "Foo");
    }
  }
}

// ---------------------------------------------------------------- Renaming

using Renaming = testing::RegistryFixture;

TEST_F(Renaming, OnlyGamesStillCarryingTheirAutomaticNameFollow) {
  // Only game_a meets every condition: bound to "alpha", with a name equal to its automaticName.
  // The others each break one: a name changed by hand, another adapter, no automaticName,
  // unreadable metadata, or a number in place of text. game_g already has the new name, so there
  // is nothing to write.
  const test::rows::Game games[] = {
      {.id = "game_a", .name = "Old", .slug = "alpha", .root_path = "/g/a", .adapter_slug = "alpha",
       .metadata_json = R"({"automaticName":"Old"})"},
      {.id = "game_b", .name = "Mine", .slug = "alpha", .root_path = "/g/b", .adapter_slug = "alpha",
       .metadata_json = R"({"automaticName":"Old"})"},
      {.id = "game_c", .name = "Old", .slug = "beta", .root_path = "/g/c", .adapter_slug = "beta",
       .metadata_json = R"({"automaticName":"Old"})"},
      {.id = "game_d", .name = "Old", .slug = "alpha", .root_path = "/g/d", .adapter_slug = "alpha",
       .metadata_json = "{}"},
      {.id = "game_e", .name = "Old", .slug = "alpha", .root_path = "/g/e", .adapter_slug = "alpha",
       .metadata_json = "not json"},
      {.id = "game_f", .name = "Old", .slug = "alpha", .root_path = "/g/f", .adapter_slug = "alpha",
       .metadata_json = R"({"automaticName":1})"},
      {.id = "game_g", .name = "New", .slug = "alpha", .root_path = "/g/g", .adapter_slug = "alpha",
       .metadata_json = R"({"automaticName":"New"})"},
  };
  for (const auto& g : games) TVL_MUST(test::rows::insert_game(*db_, g));
  // Despite its name, this reads the row as it is at the moment of the call. The "t" in the
  // expected texts is the time stamp the rows were inserted with, so any write shows up as a
  // change.
  const auto before = [&](const char* id) {
    return text_of(std::string("SELECT name||'|'||metadata_json||'|'||updated_at FROM games WHERE id='") + id + "'");
  };
  // An adapter without a game name changes nothing.
  {
    auto conn = db_->conn();
    TVL_MUST(refresh_bound_game_names(*conn, make_adapter("alpha")));
  }
  EXPECT_EQ(before("game_a"), "Old|{\"automaticName\":\"Old\"}|t");
  {
    // The inner block releases the connection before get_game and the row queries ask for their
    // own. The call must succeed although game_e holds metadata that is not JSON, so one bad row
    // does not stop the others from being renamed.
    auto conn = db_->conn();
    TVL_MUST(refresh_bound_game_names(*conn, make_adapter("alpha", "1.0.0", "New")));
  }
  const auto a = TVL_MUST(get_game(*db_, "game_a"));
  EXPECT_EQ(a.name, "New");
  // automaticName moves along with the name, so the game stays eligible for the next rename.
  EXPECT_EQ(member_text(a.metadata, "automaticName"), "New");
  // Shows that the "t" time stamp was replaced. The refresh writes UTC with a "Z" suffix, whereas
  // a newly confirmed online identity ends in "+00:00", so the two forms should not be compared as
  // plain text.
  EXPECT_TRUE(a.updated_at.ends_with("Z"));
  struct Case {
    const char* id;
    const char* expected;
  };
  const std::vector<Case> untouched = {
      {"game_b", "Mine|{\"automaticName\":\"Old\"}|t"},
      {"game_c", "Old|{\"automaticName\":\"Old\"}|t"},
      {"game_d", "Old|{}|t"},
      {"game_e", "Old|not json|t"},
      {"game_f", "Old|{\"automaticName\":1}|t"},
      {"game_g", "New|{\"automaticName\":\"New\"}|t"},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(before(c.id), c.expected);
  }
}

}  // namespace
}  // namespace tvl::games
