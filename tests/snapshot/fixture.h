#pragma once
// A data folder with a real manager.db, one registered game root and an
// engine over them, shared by the snapshot tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "process/process.h"
#include "snapshot/snapshot.h"
#include "test_support.h"
#include "transaction/transaction.h"

namespace tvl::snapshot::testing {

namespace fs = std::filesystem;

class SnapshotFixture : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    game_ = base_ / "game";
    fs::create_directories(game_);
    free_ = std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{1} << 40);
    auto layout = storage::AppPaths::create(base_ / "data");
    ASSERT_TRUE(layout) << layout.error().display();
    auto db = db::Db::open(base_ / "data" / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    transaction::EngineHooks hooks;
    // The volume's free space is what the test says it is.
    hooks.free_space = [free = free_](const fs::path&) -> Result<std::uint64_t> { return free->load(); };
    engine_.emplace(*db, *layout, std::move(hooks));
    run("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('game_1','G','g',?1,'t','t')",
        game_.string());
  }

  const transaction::FileEngine& engine() const { return *engine_; }
  const storage::AppPaths& layout() const { return engine_->paths(); }

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->execute(sql, args...);
    ASSERT_TRUE(r) << r.error().display();
  }
  template <typename T, typename... Args>
  T query(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->query_row<T>(sql, args...);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : T{};
  }

  void write(std::string_view relative, std::string_view content) { test::write_file(game_ / relative, content); }

  // Approves and applies a stored plan, as the desktop does after review.
  Result<void> apply(const std::string& id) {
    TVL_TRY(engine_->approve_plan(id));
    TVL_TRY(engine_->apply_file_ops(id));
    return {};
  }

  // A snapshot of the game root, planned and applied.
  Snapshot snapshot(const std::string& label = "before") {
    auto planned = plan_create(*engine_, "game_1", label);
    EXPECT_TRUE(planned) << planned.error().display();
    if (!planned) return {};
    auto applied = apply(planned->plan.id);
    EXPECT_TRUE(applied) << applied.error().display();
    return planned->snapshot;
  }

  // `sha256sum` over every file below `root` (the engine's retention
  // directory left out), sorted by path: the tree as another program sees it.
  static std::string sha256_tree(const fs::path& root) {
    process::Command cmd("/bin/sh");
    cmd.arg("-c")
        .arg("find . -path ./.tvl-retained -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum")
        .current_dir(root);
    auto out = process::run(cmd);
    EXPECT_TRUE(out) << out.error().display();
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << out->err;
    return out->out;
  }

  std::int64_t count(std::string_view table) { return query<std::int64_t>(fmt::format("SELECT count(*) FROM {}", table)); }

  test::TempDir tmp_;
  fs::path base_;
  fs::path game_;
  std::shared_ptr<std::atomic<std::uint64_t>> free_;
  std::optional<transaction::FileEngine> engine_;
};

}  // namespace tvl::snapshot::testing
