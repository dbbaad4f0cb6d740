/*
 * Gives each registration test its own temporary tree and database. SetUp must run in its order:
 * the resolved base path yields the data paths, and those name the database to open. Tests then
 * add adapters and game folders, call the registration code and inspect or alter rows through
 * helpers that hold a connection only for their own call. Data and games are sibling folders, so a
 * game folder does not overlap the manager's data.
 */
#pragma once
// A real "manager.db" with adapters in its plugin registry, a data folder
// and game folders, shared by the registration tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/db/db.h"
#include "games/games/games.h"
#include "games/games/registration.h"
#include "games/plugins/plugins.h"
#include "store/storage/storage.h"
#include "adapter_fixture.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::games::testing {

namespace fs = std::filesystem;

using test::manifest_adapter;
inline plugins::GameAdapter make_adapter(const std::string& slug, const std::string& version = "1.0.0",
                                         std::optional<std::string> game_name = std::nullopt) {
  return manifest_adapter(slug, version, std::move(game_name));
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front so that paths built from base_ can be compared directly with the canonical
    // root_path that registration stores.
    base_ = fs::canonical(tmp_.path());
    paths_.emplace(TVL_MUST(storage::AppPaths::create(base_ / "data")));
    db_.emplace(TVL_MUST(db::Db::open(paths_->database())));
  }

  // Registers (or replaces) the adapter in the plugin registry.
  void add_adapter(const plugins::GameAdapter& a, bool enabled = true) {
    const auto text = TVL_MUST(plugins::manifest_text(a));
    TVL_MUST(test::rows::insert_plugin(*db_,
                                       {.slug = a.slug,
                                        .name = a.name,
                                        .game_name = a.game_name.value_or(a.name),
                                        .version = a.version,
                                        .enabled = enabled,
                                        .validated = true,
                                        .adapter_json = text},
                                       test::rows::OnConflict::Replace));
  }

  // A new game folder holding the given files.
  fs::path game_dir(const std::string& name, const std::vector<std::string>& files = {}) {
    const auto dir = base_ / "games" / name;
    fs::create_directories(dir);
    for (const auto& f : files) test::write_file(dir / f, "x");
    return dir;
  }

  void sql(const std::string& statement) {
    auto conn = db_->conn();
    TVL_MUST(conn->exec(statement));
  }
  std::string text_of(const std::string& query) {
    auto conn = db_->conn();
    return TVL_MUST(conn->query_row<std::string>(query));
  }
  std::int64_t count_games() {
    auto conn = db_->conn();
    return TVL_MUST(conn->query_row<std::int64_t>("SELECT count(*) FROM games"));
  }
  // A missing game is recorded as a non-fatal failure and an empty Game is returned, so the test
  // goes on running.
  Game game_at(const fs::path& root) {
    for (auto& g : TVL_MUST(list_games(*db_))) {
      if (g.root_path == root) return g;
    }
    ADD_FAILURE() << "no game at " << root;
    return {};
  }

  // Declared first and so destroyed last, after db_ and paths_, which refer to files below it.
  test::TempDir tmp_;
  fs::path base_;
  std::optional<storage::AppPaths> paths_;
  std::optional<db::Db> db_;
};

// The text member `key` of an object, or "" when absent.
inline std::string member_text(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace tvl::games::testing
