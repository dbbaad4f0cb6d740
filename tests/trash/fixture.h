/*
 * Gives each test its own temporary data directory, database and file engine, plus helpers that
 * move files to the trash and read the result back. SetUp builds these in order, each step using
 * the one before, and the helpers dereference engine_, so they work only after it has succeeded. A
 * trash request becomes a plan, which apply approves and then carries out; the remaining helpers
 * look at the database, the trash listing or the directory itself.
 */
#pragma once
// A real data folder, a real manager.db and one registered game root, with
// the trash checks wired into the engine as start-up wires them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "transaction/transaction.h"
#include "trash/trash.h"
#include "util/util.h"

namespace tvl::trash::testing {

namespace fs = std::filesystem;

class TrashFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early, perhaps with engine_ still empty. GoogleTest then skips
  // the test body but still calls TearDown, which therefore does not touch the engine.
  void SetUp() override {
    // Resolves links in the temporary path, so paths built from base_ contain none above the
    // test's own files.
    base_ = fs::canonical(tmp_.path());
    game_ = base_ / "game";
    fs::create_directories(game_);
    auto layout = storage::AppPaths::create(base_ / "data");
    ASSERT_TRUE(layout) << layout.error().display();
    auto db = db::Db::open(base_ / "data" / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    transaction::EngineHooks hooks;
    // Reports 1 TiB (2 to the power 40 bytes) for every path, so results do not depend on the
    // machine's disk. The hooks must be complete before they are moved into the engine below.
    hooks.free_space = [](const fs::path&) -> Result<std::uint64_t> { return 1ull << 40; };
    install_engine_hooks(hooks);
    engine_.emplace(*db, *layout, std::move(hooks));
    run("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('game_1','G','g',?1,'t','t')",
        game_.string());
    // Empty hooks are passed both here and in TearDown, so those a test installs do not carry over
    // to the next.
    install_hooks({});
  }
  void TearDown() override { install_hooks({}); }

  const transaction::FileEngine& engine() const { return *engine_; }
  const storage::AppPaths& layout() const { return engine_->paths(); }
  fs::path data() const { return layout().root(); }

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->execute(sql, args...);
    // ASSERT_TRUE returns without a value, so it fits only void functions; query uses EXPECT_TRUE
    // instead.
    ASSERT_TRUE(r) << r.error().display();
  }
  template <typename T, typename... Args>
  T query(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->query_row<T>(sql, args...);
    EXPECT_TRUE(r) << r.error().display();
    // After a failure the caller goes on with a default value, so count gives 0 with the failure
    // already recorded. T must be default-constructible.
    return r ? *r : T{};
  }
  std::int64_t count(std::string_view table) {
    // SQL cannot bind a table name as a parameter, so it is joined into the text.
    return query<std::int64_t>(std::string("SELECT count(*) FROM ") + std::string(table));
  }

  // Approves and applies a stored plan; the error, if any.
  Result<void> apply(const std::string& plan_id) {
    TVL_TRY(engine_->approve_plan(plan_id));
    TVL_TRY(engine_->apply_file_ops(plan_id));
    return {};
  }

  // Moves the paths to the trash through a committed plan; the item ids in
  // request order.
  std::vector<std::string> trashed(std::vector<std::string> paths, std::optional<std::string> game = "game_1") {
    TrashRequest request{std::move(paths), std::move(game), "cleanup"};
    auto plan = plan_trash(*engine_, request);
    EXPECT_TRUE(plan) << plan.error().display();
    if (!plan) return {};
    auto applied = apply(plan->id);
    EXPECT_TRUE(applied) << applied.error().display();
    std::vector<std::string> ids;
    // The item id is the name of the directory that directly holds the destination:
    // <trash>/abc/a.txt gives "abc". The ids come from the plan, so they are returned even when
    // applying failed, with that failure recorded.
    for (const auto& e : plan->entries) ids.push_back(e.operation.dst.parent_path().filename().string());
    return ids;
  }

  std::string trash_transaction(const std::string& item_id) {
    return query<std::string>("SELECT transaction_id FROM trash_items WHERE id=?1", item_id);
  }

  std::vector<std::string> listed_ids(bool include_restored) {
    auto items = list_trash(*engine_, include_restored);
    EXPECT_TRUE(items) << items.error().display();
    std::vector<std::string> out;
    if (items)
      for (const auto& i : *items) out.push_back(i.id);
    return out;
  }

  // The entries directly inside the trash directory.
  std::vector<std::string> trash_entries() const {
    // The iteration order is unspecified, so a test that expects several names should sort them
    // first.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(layout().trash())) out.push_back(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order, so engine_ goes before tmp_ removes the directory
  // holding its database.
  test::TempDir tmp_;
  fs::path base_;
  fs::path game_;
  std::optional<transaction::FileEngine> engine_;
};

}  // namespace tvl::trash::testing
