// The conversation workspace over a real database: validation against the
// games table, the encoded form, the row reader and the legacy migration.

#include "agent/conversation_workspace/workspace.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::history::workspace {
namespace {

using error::Kind;
using test::IsError;
namespace rows = test::rows;

// Only g1 and g2 exist in the games table, so any other id in these tests is unknown to
// validation.
class WorkspaceRecordTest : public tvl::test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g1", .root_path = "/g1"}));
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g2", .root_path = "/g2"}));
  }
  // Selects just the two columns the reader needs. The row must exist, since from_row reads from
  // the statement's current row after the step.
  Result<GameIds> read(std::string_view conversation) {
    auto conn = db().conn();
    auto st = TVL_TRY(conn->prepare("SELECT game_id,workspace_game_ids_json FROM conversations WHERE id=?1"));
    TVL_TRY(st.bind(1, conversation));
    EXPECT_TRUE(*st.step());
    return from_row(st);
  }
};

using Ids = std::vector<std::string>;

TEST_F(WorkspaceRecordTest, ValidatedKeepsFirstOccurrencesAndEncodesCompactly) {
  auto conn = db().conn();
  // The repeated g1 is dropped without an error, and the order of first appearance is kept.
  TVL_ASSIGN_OR_FAIL(auto both, Workspace::validated(*conn, Ids{"g1", "g1", "g2"}));
  EXPECT_EQ(both.game_ids(), Ids({"g1", "g2"}));
  EXPECT_EQ(both.encode().value(), std::optional<std::string>(R"(["g1","g2"])"));
  // Two games have no single one to return, so the result is empty rather than the first of them.
  EXPECT_EQ(both.single_game(), std::nullopt);

  TVL_ASSIGN_OR_FAIL(auto one, Workspace::validated(*conn, Ids{"g2"}));
  EXPECT_EQ(one.single_game(), "g2");

  // An empty list and no list are different states: the first encodes as "[]", while the second,
  // tested next, encodes as no value at all. Merging them would change what a stored conversation
  // means.
  TVL_ASSIGN_OR_FAIL(auto none, Workspace::validated(*conn, Ids{}));
  EXPECT_EQ(none.encode().value(), std::optional<std::string>("[]"));

  TVL_ASSIGN_OR_FAIL(auto open, Workspace::validated(*conn, std::nullopt));
  EXPECT_EQ(open.encode().value(), std::optional<std::string>());
  EXPECT_EQ(open.game_ids(), std::nullopt);
}

TEST_F(WorkspaceRecordTest, InvalidIdsNamedAsReceived) {
  auto conn = db().conn();
  // Ids aren't trimmed: " g1" fails although g1 exists. The valid g1 in front shows that one bad
  // id rejects the whole list, and the error repeats the id exactly as given, blanks included.
  for (const char* id : {" g1", "", "  ", "g9"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(Workspace::validated(*conn, Ids{"g1", id}),
                IsError(Kind::Invalid, std::string("工作区包含无效游戏 ID: ") + id));
  }
}

TEST_F(WorkspaceRecordTest, RowReader) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "legacy", .game_id = "g1"}));
  // Both columns are set here to show which one wins: the stored list, even when empty, so the
  // reader returns no games rather than g1.
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "listed", .game_id = "g1", .workspace_game_ids_json = "[]"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "open"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "numbers", .workspace_game_ids_json = "[1]"}));
  // Without a stored list, the old game_id column becomes a list of one.
  EXPECT_EQ(read("legacy").value(), GameIds(Ids{"g1"}));
  EXPECT_EQ(read("listed").value(), GameIds(Ids{}));
  EXPECT_EQ(read("open").value(), GameIds());
  // The text is valid JSON but its element isn't a string. That is reported as a database
  // conversion error rather than skipped.
  EXPECT_THAT(read("numbers"), IsError(Kind::Db, testing::HasSubstr("Conversion error")));

  auto conn = db().conn();
  // The list column is left out on purpose: the reader finds columns by name, and a query that
  // omits one gets an error, not an empty value.
  auto st = conn->prepare("SELECT game_id FROM conversations");
  TVL_ASSERT_OK(st);
  EXPECT_TRUE(*st->step());
  EXPECT_THAT(from_row(*st), IsError(Kind::Db, "Invalid column name: workspace_game_ids_json"));
}

TEST_F(WorkspaceRecordTest, MigrationMovesLegacyGamesIntoWorkspaces) {
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "kept", .game_id = "g1"}));
  // This game isn't in the games table, so the migration has nothing valid to carry over.
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "gone", .game_id = "g_removed"}));
  TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "open"}));
  TVL_ASSERT_OK(
      rows::insert_conversation(db(), {.id = "listed", .game_id = "g1", .workspace_game_ids_json = R"(["g1"])"}));
  {
    auto conn = db().conn();
    TVL_ASSERT_OK(migrate_workspaces(*conn));
    // A second run changes nothing.
    TVL_ASSERT_OK(migrate_workspaces(*conn));
  }
  using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  // "gone" loses its game id and gets an empty list, whereas "open", which never had a game, stays
  // null in both columns. The expected rows follow the ORDER BY, not the order of insertion.
  EXPECT_EQ(*db().conn()->query_all<Row>("SELECT id,game_id,workspace_game_ids_json FROM conversations ORDER BY id"),
            (std::vector<Row>{{"gone", std::nullopt, "[]"},
                              {"kept", "g1", R"(["g1"])"},
                              {"listed", "g1", R"(["g1"])"},
                              {"open", std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace tvl::history::workspace
