/*
 * Reads stored games back from a database and turns chosen folders into canonical paths. The
 * fixture opens a new database file in a temporary directory for each test, insert adds rows
 * through a connection, and the tests read them with list_games, get_game or get_game_from and
 * compare fields, errors and JSON text. The directory tests need no database: they lay out real
 * folders, files and links and check what canonical_directory returns or refuses.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "games/games/games.h"
#include "rows.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::games {
namespace {

class GamesTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Db::open(dir_ / "manager.db");
    TVL_ASSERT_OK(opened);
    db_.emplace(std::move(*opened));
  }

  // The metadata goes in as raw text, so a test can store something that is not JSON. The two
  // timestamps spell their zone differently, and the JSON test expects both back unchanged.
  void insert(std::string_view id, std::string_view name, std::string_view root,
              std::string_view metadata = "{}") {
    auto conn = db_->conn();
    TVL_ASSERT_OK(test::rows::insert_game(conn, {.id = std::string(id),
                                                 .name = std::string(name),
                                                 .slug = "unknown",
                                                 .root_path = root,
                                                 .platform = "linux",
                                                 .confidence = 0.5,
                                                 .metadata_json = std::string(metadata),
                                                 .created_at = "2026-01-01T00:00:00+00:00",
                                                 .updated_at = "2026-01-02T00:00:00Z"}));
  }

  test::TempDir dir_;
  // Empty until SetUp has opened the file. Declared after dir_, so it is destroyed first and the
  // database goes before its directory does.
  std::optional<db::Db> db_;
};

TEST_F(GamesTable, EmptyTableListsNothing) {
  auto games = list_games(*db_);
  TVL_ASSERT_OK(games);
  EXPECT_TRUE(games->empty());
}

TEST_F(GamesTable, ListsByNameIgnoringAsciiCaseThenId) {
  insert("game_b", "alpha", "/g/2");
  insert("game_c", "Beta", "/g/3");
  // Inserted last but expected first: game_a and game_b share a name, so the id decides. In plain
  // byte order Beta would come before alpha, since B is 0x42 and a is 0x61.
  insert("game_a", "alpha", "/g/1");
  auto games = list_games(*db_);
  TVL_ASSERT_OK(games);
  std::vector<std::string> ids;
  for (const auto& g : *games) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"game_a", "game_b", "game_c"}));
}

TEST_F(GamesTable, MissingIdIsNotFound) {
  auto g = get_game(*db_, "game_none");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(error::Kind::NotFound));
  EXPECT_EQ(g.error().detail(), "游戏: game_none");
}

TEST_F(GamesTable, InvalidMetadataFailsTheRowAndTheList) {
  insert("game_a", "a", "/g/1");
  insert("game_b", "b", "/g/2", "{not json");
  auto one = get_game(*db_, "game_b");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().is(error::Kind::Db));
  // Counted from zero in the key order of the JSON test below, metadata is number 13.
  EXPECT_NE(one.error().detail().find("index: 13"), std::string::npos);
  // One bad row fails the whole list instead of being dropped from it, while the good row can
  // still be read by its own id.
  auto all = list_games(*db_);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().is(error::Kind::Db));
  EXPECT_TRUE(get_game(*db_, "game_a").has_value());
}

TEST_F(GamesTable, JsonHasSixteenKeysInOrderWithNulls) {
  // z stands before a so that the expected text shows the metadata keeping its member order;
  // sorted keys would swap them.
  insert("game_a", "A \"quoted\"", "/g/1", R"({"z":1,"a":[true]})");
  auto g = get_game(*db_, "game_a");
  TVL_ASSERT_OK(g);
  auto text = json::to_text(*g);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"id":"game_a","name":"A \"quoted\"","slug":"unknown","rootPath":"/g/1",)"
            R"("platform":"linux","adapterSlug":null,"adapterVersion":null,"confidence":0.5,)"
            R"("coverPath":null,"steamAppId":null,"lastScannedAt":null,"installedModCount":0,)"
            R"("enabledModCount":0,"metadata":{"z":1,"a":[true]},)"
            R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-02T00:00:00Z"})");
  // The row read on a held connection gives the same record.
  auto conn = db_->conn();
  auto again = get_game_from(*conn, "game_a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->metadata, g->metadata);
}

TEST(CanonicalDirectory, Cases) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real" / "sub");
  test::write_file(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  const auto real = std::filesystem::canonical(dir / "real");

  struct Case {
    const char* name;
    std::filesystem::path input;
    std::optional<std::filesystem::path> want;
    error::Kind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"relative", "games/x", std::nullopt, error::Kind::Invalid, "请选择绝对目录路径"},
      {"regular file", dir / "file", std::nullopt, error::Kind::Invalid, "游戏根必须是已存在的目录"},
      {"missing", dir / "missing", std::nullopt, error::Kind::Io, ""},
      {"link to folder", dir / "link", real, error::Kind::Other, ""},
      {"dot segments", dir / "real" / "sub" / "..", real, error::Kind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonical_directory(c.input);
    if (c.want) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(c.kind));
    if (c.kind == error::Kind::Io) {
      // An I/O failure is checked by its error code, and its detail is not compared.
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_EQ(r.error().io_error()->code, std::errc::no_such_file_or_directory);
    } else {
      EXPECT_EQ(r.error().detail(), c.detail);
    }
  }
}

TEST(CanonicalDirectory, NonUtf8FolderNameIsRefused) {
  test::TempDir dir;
  // The byte 0xff cannot occur in UTF-8. The folder is really created, so the refusal comes from
  // its name and not from its absence.
  const auto odd = dir / std::string("bad\xff");
  std::filesystem::create_directory(odd);
  auto r = canonical_directory(odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "目录名无法无损表示为 UTF-8");
  EXPECT_EQ(path_text(odd).error().detail(), "目录名无法无损表示为 UTF-8");
}

}  // namespace
}  // namespace tvl::games
