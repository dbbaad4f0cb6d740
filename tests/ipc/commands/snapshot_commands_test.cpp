// The snapshot commands through the headless driver: a snapshot counts once
// its plan is applied, a restore of an unchanged folder has nothing to do,
// and a changed file comes back through the restore plan.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "plan_driver.h"

namespace tvl::commands {
namespace {

using SnapshotCommands = PlanDriverTest;

// Follows one snapshot from its plan to a restored file. Creating and restoring both only prepare
// a plan, and apply carries it out, so each state is checked before and after that step.
TEST_F(SnapshotCommands, ASnapshotIsListedOnceAppliedAndRestoresAChangedFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(json::to_canonical_text(ok("list_snapshots", R"({"gameId":"game_a"})")).value_or(""), "[]");

  const auto created = ok("snapshot_create", R"({"gameId":"game_a","label":"干净"})");
  // The answer is a pair, the snapshot first and its plan second; the snapshot names the plan's id
  // as its transaction_id.
  ASSERT_TRUE(created.is_array());
  ASSERT_EQ(created.items().size(), 2u);
  const auto& snapshot = created.items()[0];
  const auto& plan = created.items()[1];
  const std::string id = text_of(snapshot, "id");
  EXPECT_EQ(id.rfind("snapshot_", 0), 0u) << id;
  EXPECT_EQ(text_of(snapshot, "label"), "干净");
  EXPECT_EQ(text_of(snapshot, "root_path"), root("game_a").string());
  EXPECT_EQ(text_of(snapshot, "transaction_id"), text_of(plan, "id"));

  // The id is already known but its plan is not applied, so the list stays empty and a restore
  // treats the snapshot as unknown.
  EXPECT_EQ(json::to_canonical_text(ok("list_snapshots", R"({"gameId":"game_a"})")).value_or(""), "[]");
  auto unapplied = driver.call("restore_snapshot", fmt::format(R"({{"gameId":"game_a","snapshotId":"{}"}})", id));
  EXPECT_EQ(unapplied.value, gone("snapshot.unknown", id));

  apply(text_of(plan, "id"));
  const auto listed = ok("list_snapshots", R"({"gameId":"game_a"})");
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(text_of(listed.items().front(), "id"), id);
  EXPECT_EQ(text_of(listed.items().front(), "path"), text_of(snapshot, "path"));
  EXPECT_EQ(json::to_canonical_text(ok("list_snapshots", R"({"gameId":"game_b"})")).value_or(""), "[]");

  const std::string restore_payload = fmt::format(R"({{"gameId":"game_a","snapshotId":"{}"}})", id);
  // The folder still equals the snapshot, which is answered as a conflict instead of an empty
  // plan.
  EXPECT_EQ(driver.call("restore_snapshot", restore_payload).value, keyed_error("snapshot.already_matches", "冲突: 游戏目录已经与此快照一致"));
  // A snapshot belongs to its game: the same id asked for under game_b is unknown, like one that
  // does not exist.
  auto other_game = driver.call("restore_snapshot", fmt::format(R"({{"gameId":"game_b","snapshotId":"{}"}})", id));
  EXPECT_EQ(other_game.value, gone("snapshot.unknown", id));

  // Makes the folder differ from the snapshot, so that the same payload now yields a plan.
  test::write_file(root("game_a") / "data.pak", "changed");
  const auto restore = ok("restore_snapshot", restore_payload);
  EXPECT_EQ(test::read_file(root("game_a") / "data.pak"), "changed") << "a plan changes nothing yet";
  apply(text_of(restore, "id"));
  EXPECT_EQ(test::read_file(root("game_a") / "data.pak"), "pak");
}

// Creating a snapshot for an unregistered game fails, while listing its snapshots succeeds with an
// empty list.
TEST_F(SnapshotCommands, UnregisteredGamesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_FALSE(driver.call("snapshot_create", R"({"gameId":"game_x","label":"l"})").ok);
  EXPECT_EQ(driver.call("snapshot_create", R"({"gameId":"game_a"})").value, missing_key("snapshot_create", "label"));
  EXPECT_EQ(json::to_canonical_text(ok("list_snapshots", R"({"gameId":"game_x"})")).value_or(""), "[]");
}

}  // namespace
}  // namespace tvl::commands
