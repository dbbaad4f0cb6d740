#pragma once
// A data folder with a real "manager.db", one registered game root
// ("game_1" at <tmp>/game) and a file engine over them. Header-only, so that
// only tests that link the file engine pull it in. Subclasses register
// their own engine participants in `add_participants`.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_env.h"
#include "test_support.h"
#include "files/transaction/engine.h"
#include "result_matchers.h"

namespace tvl::test {

class EngineFixture : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = std::filesystem::canonical(tmp_.path());
    game_ = base_ / "game";
    std::filesystem::create_directories(game_);
    auto layout = storage::AppPaths::create(base_ / "data");
    TVL_ASSERT_OK(layout);
    auto db = db::Db::open(base_ / "data" / "manager.db");
    TVL_ASSERT_OK(db);
    // Every volume has the free space the test says it has.
    set_free_space(std::uint64_t{1} << 40);
    engine_.emplace(*db, *layout, env_);
    add_participants(*engine_);
    run("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('game_1','G','g',?1,'t','t')",
        game_.string());
  }

  virtual void add_participants(transaction::FileEngine&) {}

  const transaction::FileEngine& engine() const { return *engine_; }
  const storage::AppPaths& layout() const { return engine_->paths(); }
  void set_free_space(std::uint64_t bytes) { env_.set_free_space("/", bytes); }

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->execute(sql, args...);
    TVL_ASSERT_OK(r);
  }
  template <typename T, typename... Args>
  T query(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->query_row<T>(sql, args...);
    TVL_EXPECT_OK(r);
    return r ? *r : T{};
  }

  std::int64_t count(std::string_view table) {
    return query<std::int64_t>(std::string("SELECT count(*) FROM ") + std::string(table));
  }

  // Approves and applies a stored plan, as the desktop does after review.
  Result<void> apply(const std::string& plan_id) {
    TVL_TRY(engine_->approve_plan(plan_id));
    TVL_TRY(engine_->apply_file_ops(plan_id));
    return {};
  }

  TempDir tmp_;
  std::filesystem::path base_;
  std::filesystem::path game_;
  TestEnv env_;
  std::optional<transaction::FileEngine> engine_;
};

}  // namespace tvl::test
