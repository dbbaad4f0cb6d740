// A conversation's workspace through the store: reading, the change with its
// refusals, and start-up migration of an older database with the store's
// hooks installed.

#include <gtest/gtest.h>

#include "agent/history/component.h"
#include "history_fixture.h"
#include "store/db/fixtures.h"
#include "test_support.h"

namespace tvl::history::test {
namespace {

using error::Kind;
using tvl::test::IsError;
using Ids = std::vector<std::string>;

// Changes a conversation's workspace through the store and compares the stored columns, then opens
// files written in an older schema to see how the same columns come out of migration. The list of
// game ids is the main record, and game_id follows it: it is set when the list holds exactly one
// game and is NULL otherwise. The two migration tests do not use the fixture, because they need a
// database file of their own.
class WorkspacesTest : public HistoryTest {
 protected:
  // Both games must exist before a test names them, since a workspace with an unknown game id is
  // refused.
  void SetUp() override {
    HistoryTest::SetUp();
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g1", .root_path = "/g1"}));
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = "g2", .root_path = "/g2"}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
  }
  using Stored = std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>;
  // Reads the columns themselves, not the store's answer, so that NULL and "[]" stay distinct.
  Stored stored() {
    return db()
        .conn()
        ->query_row<Stored>("SELECT workspace_game_ids_json,game_id,updated_at FROM conversations WHERE id='conv_a'")
        .value();
  }
};

TEST_F(WorkspacesTest, SetAndReadBack) {
  // One game in the list is mirrored into game_id.
  TVL_ASSIGN_OR_FAIL(auto one, history().set_conversation_workspace("conv_a", Ids{"g1"}));
  EXPECT_EQ(one.game_id, "g1");
  EXPECT_EQ(one.workspace_game_ids, Ids{"g1"});
  auto [list, game, updated] = stored();
  EXPECT_EQ(list, R"(["g1"])");
  EXPECT_EQ(game, "g1");
  EXPECT_NE(updated, "t");
  EXPECT_EQ(history().conversation_workspace("conv_a").value(), workspace::GameIds(Ids{"g1"}));

  // The same workspace again changes nothing, updated_at included.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET updated_at='t'"));
  // The repeated id is dropped first, so the list equals the stored ["g1"] and no write takes
  // place.
  TVL_ASSERT_OK(history().set_conversation_workspace("conv_a", Ids{"g1", "g1"}));
  EXPECT_EQ(std::get<2>(stored()), "t");

  TVL_ASSERT_OK(history().set_conversation_workspace("conv_a", Ids{"g1", "g2"}));
  // With two games there is no single one to mirror, so game_id becomes NULL. The time is compared
  // with itself, which leaves the first two columns as the ones under test.
  EXPECT_EQ(stored(), Stored(R"(["g1","g2"])", std::nullopt, std::get<2>(stored())));
  TVL_ASSERT_OK(history().set_conversation_workspace("conv_a", Ids{}));
  // An empty list is a choice of its own, a workspace without games, and is stored as "[]".
  // Passing nullopt below removes the workspace and stores NULL.
  EXPECT_EQ(std::get<0>(stored()), "[]");
  TVL_ASSIGN_OR_FAIL(auto open, history().set_conversation_workspace("conv_a", std::nullopt));
  EXPECT_EQ(open.workspace_game_ids, std::nullopt);
  EXPECT_EQ(std::get<0>(stored()), std::nullopt);
  EXPECT_EQ(std::get<1>(stored()), std::nullopt);
  // The outer result holds a value and the inner optional is empty: the conversation exists but
  // has no workspace.
  EXPECT_EQ(history().conversation_workspace("conv_a").value(), workspace::GameIds());
  EXPECT_THAT(history().conversation_workspace("conv_gone"), IsError(Kind::NotFound, "会话"));
}

TEST_F(WorkspacesTest, RefusalsChangeNothing) {
  // Starts from a real workspace, so a refused change that wrote something would show.
  TVL_ASSERT_OK(history().set_conversation_workspace("conv_a", Ids{"g1"}));
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET updated_at='t'"));
  const auto before = stored();
  // One bad id refuses the whole list; the valid g2 is not stored on its own.
  EXPECT_THAT(history().set_conversation_workspace("conv_a", Ids{"g2", "g9"}),
              IsError(Kind::Invalid, "工作区包含无效游戏 ID: g9"));
  // The blank id is reported as given, which is why the expected text ends in an extra space.
  EXPECT_THAT(history().set_conversation_workspace("conv_a", Ids{" "}), IsError(Kind::Invalid, "工作区包含无效游戏 ID:  "));
  EXPECT_THAT(history().set_conversation_workspace("conv_gone", Ids{"g1"}), IsError(Kind::NotFound, "会话"));

  // An open turn blocks the change, so a task never sees its workspace switched while it runs.
  TVL_ASSERT_OK(rows::insert_agent_turn(db(), {.id = "turn_1", .conversation_id = "conv_a"}));
  EXPECT_THAT(history().set_conversation_workspace("conv_a", Ids{"g2"}),
              IsError(Kind::Conflict, "请先结束此对话中的任务，再切换工作区"));
  // Archived comes first, also with a running turn.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET archived=1"));
  // Both reasons to refuse hold at this point, and the error kind tells which check runs first.
  EXPECT_THAT(history().set_conversation_workspace("conv_a", Ids{"g2"}), IsError(Kind::Denied, "请先恢复归档会话"));
  // The archived flag was changed by the test itself, but it is not among the compared columns.
  EXPECT_EQ(stored(), before);
  // A refusal must also end its transaction, or the connection would carry it into the next use.
  EXPECT_FALSE(db().conn()->in_transaction());
}

// A version-15 file as an older release left it, opened at start-up with the
// store's hooks, reaches the current version with each legacy binding moved
// into a workspace and the categories filled.
TEST(StartupMigration, OlderDatabaseReachesTheCurrentVersion) {
  // Declared before the database and the connection, so it is destroyed after both of them.
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  // Three legacy bindings: A points to a game that exists, B to one that is gone, and C to none. A
  // has the default title, so its category can come only from its message, while C's has to come
  // from its title.
  db::test::write_legacy_database(path, 15, true, R"SQL(
    CREATE TABLE games (id TEXT PRIMARY KEY, name TEXT NOT NULL, slug TEXT NOT NULL, root_path TEXT NOT NULL,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    INSERT INTO games (id, name, slug, root_path, created_at, updated_at) VALUES ('g1', 'G', 'g', '/g1', 't', 't');
    INSERT INTO conversations (id, title, game_id, created_at, updated_at) VALUES
      ('A', '新对话', 'g1', 't', 't'), ('B', '新对话', 'g_removed', 't', 't'), ('C', '删除 Mod：旧存档', NULL, 't', 't');
    INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES
      ('m1', 'A', 'user', '请帮我安装这个 mod：SkyUI', 't');
  )SQL");
  db::MigrationHooks hooks = db::test::every_hook();
  // The hooks must be in place before open, because open is what runs the migration.
  install_migration_hooks(hooks);
  TVL_ASSIGN_OR_FAIL(auto db, db::Db::open(path, hooks));
  auto conn = db.conn();
  EXPECT_EQ(*conn->user_version(), db::kSchemaVersion);
  using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
  // A's game becomes a one-item list. B's lost game becomes an empty list and its game_id is
  // cleared. C stays NULL in both columns, as it never had a binding. B also gets no category,
  // having neither a telling title nor a message.
  EXPECT_EQ(*conn->query_all<Row>("SELECT id,workspace_game_ids_json,game_id,category FROM conversations ORDER BY id"),
            (std::vector<Row>{{"A", R"(["g1"])", "g1", "install"},
                              {"B", "[]", std::nullopt, std::nullopt},
                              {"C", std::nullopt, std::nullopt, "remove"}}));
}

// Without the store's hooks the same file stops before the category step.
TEST(StartupMigration, WithoutTheHooksStopsBeforeTheStoreSteps) {
  tvl::test::TempDir dir;
  const auto path = dir / "manager.db";
  db::test::write_legacy_database(path, 15, true,
                                  "INSERT INTO conversations (id, title, game_id, created_at, updated_at) "
                                  "VALUES ('A', '删除 Mod', 'g1', 't', 't');");
  db::MigrationHooks hooks = db::test::every_hook();
  // Takes away the two hooks the store supplies and leaves the rest of the set in place.
  hooks.conversation_categories = nullptr;
  hooks.conversation_workspaces = nullptr;
  // A missing hook is not an error: the file still opens, at the last version it could reach.
  TVL_ASSIGN_OR_FAIL(auto db, db::Db::open(path, hooks));
  auto conn = db.conn();
  EXPECT_LT(*conn->user_version(), 20);
  EXPECT_FALSE(conn->has_column("conversations", "category").value());
  // The old binding is still as it was, so a later start with the hooks can migrate it.
  EXPECT_EQ(conn->query_row<std::string>("SELECT game_id FROM conversations").value(), "g1");
}

}  // namespace
}  // namespace tvl::history::test
