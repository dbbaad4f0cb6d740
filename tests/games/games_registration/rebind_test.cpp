/*
 * Checks what changing a game's adapter or name writes and what it leaves alone. The fixture
 * registers one folder bound to alpha, then sets updated_at to a fixed old value, so a test can
 * tell a write from no write by that column. Calls go through rebind(), which inspects the folder
 * again and hands over the cached game_; after a direct SQL change that cache must be read again
 * before the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "games/games/games.h"
#include "games/games/registration.h"

namespace tvl::games {
namespace {

using error::Kind;
using testing::make_adapter;
using testing::member_text;
namespace fs = std::filesystem;

constexpr std::string_view kOld = "2000-01-01T00:00:00+00:00";

class Rebind : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    add_adapter(make_adapter("alpha", "1.0.0", "Alpha Game"));
    add_adapter(make_adapter("beta", "2.0.0", "Beta Game"));
    // Both marker files are present so that either adapter can be selected later; one without a
    // matched marker is refused, as gamma is in Refusals.
    dir_ = game_dir("game", {"alpha.exe", "beta.exe"});
    game_ = TVL_MUST(register_game_inner(env_, *db_, *paths_, dir_, AdapterChoice{AdapterChoice::Explicit{"alpha"}}));
    sql(std::string("UPDATE games SET updated_at='") + std::string(kOld) + "'");
    // Read back after the UPDATE, otherwise game_ would still hold the registration's own stamp
    // and the whole-record comparison below would fail.
    game_ = TVL_MUST(get_game(*db_, game_.id));
  }
  // A failure to select the adapter returns through TVL_TRY before rebind_game is reached, so the
  // refusal tests see errors of both steps through one result.
  Result<Game> rebind(std::string_view slug, const std::optional<std::string>& name) {
    auto selection = TVL_TRY(inspect_game_adapter_selection(*db_, dir_, slug));
    auto conn = db_->conn();
    return rebind_game(env_, *conn, game_, selection, name);
  }
  fs::path dir_;
  Game game_;
};

TEST_F(Rebind, SameBindingWithoutNameWritesNothing) {
  const auto g = TVL_MUST(rebind("alpha", std::nullopt));
  EXPECT_EQ(g.updated_at, kOld);
  // Comparing the full JSON catches a change in any serialized field, not just in the stamp.
  EXPECT_EQ(TVL_MUST(json::to_text(g)), TVL_MUST(json::to_text(game_)));
}

TEST_F(Rebind, SameBindingWithTheCurrentNameOnlyDropsTheAutomaticName) {
  const auto g = TVL_MUST(rebind("alpha", std::string("Alpha Game")));
  EXPECT_EQ(g.name, "Alpha Game");
  EXPECT_EQ(g.metadata.find("automaticName"), nullptr);
  // The name-only update writes the millisecond "Z" form and nothing else.
  EXPECT_TRUE(g.updated_at.ends_with("Z")) << g.updated_at;
  // 24 characters: 10 for the date, 1 for "T", 12 for the time with milliseconds and 1 for "Z".
  EXPECT_EQ(g.updated_at.size(), 24u);
  EXPECT_EQ(g.last_scanned_at, game_.last_scanned_at);
  EXPECT_EQ(member_text(*g.metadata.find("registration"), "at"), member_text(*game_.metadata.find("registration"), "at"));
  // Once dropped, nothing is left to drop: a second call writes nothing.
  game_ = g;
  sql(std::string("UPDATE games SET updated_at='") + std::string(kOld) + "'");
  game_ = TVL_MUST(get_game(*db_, g.id));
  EXPECT_EQ(TVL_MUST(rebind("alpha", std::string("Alpha Game"))).updated_at, kOld);
}

TEST_F(Rebind, AnotherAdapterWithANewName) {
  // Values other than the defaults, so that the checks below prove they are carried over and not
  // merely reset.
  sql("UPDATE games SET installed_mod_count=2,cover_path='/c.png'");
  game_ = TVL_MUST(get_game(*db_, game_.id));
  const auto g = TVL_MUST(rebind("beta", std::string("Chosen")));
  EXPECT_EQ(g.name, "Chosen");
  EXPECT_EQ(g.metadata.find("automaticName"), nullptr);
  EXPECT_EQ(g.slug, "beta");
  EXPECT_EQ(g.adapter_slug, "beta");
  EXPECT_EQ(g.adapter_version, "2.0.0");
  EXPECT_EQ(g.platform, "linux");
  EXPECT_TRUE(g.updated_at.ends_with("+00:00")) << g.updated_at;
  EXPECT_EQ(g.last_scanned_at, g.updated_at);
  EXPECT_EQ(member_text(*g.metadata.find("registration"), "at"), g.updated_at);
  EXPECT_EQ(g.id, game_.id);
  EXPECT_EQ(g.created_at, game_.created_at);
  EXPECT_EQ(g.installed_mod_count, 2);
  EXPECT_EQ(g.cover_path, "/c.png");
  EXPECT_EQ(g.root_path, game_.root_path);
}

TEST_F(Rebind, NameFollowsTheAdapterOnlyWhileAutomatic) {
  struct Case {
    const char* name;
    std::optional<std::string> current;  // a user's rename before rebinding
    std::string expected;
    // The stored automaticName after rebinding; next to a user's name it keeps the old adapter's
    // value.
    std::string automatic;
  };
  const std::vector<Case> cases = {
      {"automatic name follows", std::nullopt, "Beta Game", "Beta Game"},
      {"user name stays", "Mine", "Mine", "Alpha Game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a rename this writes "Alpha Game", which equals automaticName, so the name still
    // counts as automatic. "Mine" differs from it and is kept.
    sql("UPDATE games SET name='" + c.current.value_or("Alpha Game") + "'");
    game_ = TVL_MUST(get_game(*db_, game_.id));
    const auto g = TVL_MUST(rebind("beta", std::nullopt));
    EXPECT_EQ(g.adapter_slug, "beta");
    EXPECT_EQ(g.name, c.expected);
    EXPECT_EQ(member_text(g.metadata, "automaticName"), c.automatic);
    // Back to alpha for the next case.
    sql("UPDATE games SET adapter_slug='alpha',slug='alpha',metadata_json=json_set(metadata_json,'$.automaticName','Alpha Game')");
  }
}

TEST_F(Rebind, Refusals) {
  struct Case {
    const char* name;
    std::string setup;
    std::string slug;
    Kind kind;
    std::string text;
    bool delete_row = false;  // after the game was read
  };
  // The setups add up, as the cases share one row: the metadata stays '[]' until the last case
  // sets '{}'. The gamma and delta cases therefore also show that a bad adapter is reported ahead
  // of bad metadata.
  const std::vector<Case> cases = {
      {"metadata is an array", "UPDATE games SET metadata_json='[]'", "beta", Kind::Invalid,
       "现有游戏 metadata 必须是 JSON 对象"},
      {"adapter without matched marker", "", "gamma", Kind::Invalid, "所选适配包没有任何实际匹配的磁盘标记"},
      {"adapter not installed", "", "delta", Kind::NotFound, "适配包: delta"},
      {"row deleted meanwhile", "UPDATE games SET metadata_json='{}'", "beta", Kind::NotFound, "", true},
  };
  add_adapter(make_adapter("gamma"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup);
    game_ = TVL_MUST(get_game(*db_, game_.id));
    // Deleting only now leaves game_ as a copy of a row that is gone, which the call must notice
    // by itself.
    if (c.delete_row) sql("DELETE FROM games");
    auto r = rebind(c.slug, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_EQ(r.error().detail(), c.text.empty() ? "游戏: " + game_.id : c.text);
  }
}

}  // namespace
}  // namespace tvl::games
