/*
 * Turns adapters and file plans built in memory into the rows the engine reads. Both builders go
 * through the real serializers, so tests meet the same JSON as stored data; broken plan texts have
 * to be inserted by plain SQL instead.
 */
#pragma once
// An engine over a real "manager.db" with one registered game (game_1 at
// `game_`), adapters in its plugin registry and builders for stored plans.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "engine_fixture.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::game_actions::testing {

namespace fs = std::filesystem;

class GameActionsTest : public test::EngineFixture {
 protected:
  using test::EngineFixture::EngineFixture;
  GameActionsTest() = default;

  // Stores the adapter as a validated plugin. A row with the same slug is replaced, so a changed
  // adapter can be added again. Without a game name, the adapter's own name is used.
  void add_adapter(const plugins::GameAdapter& a) {
    const auto text = TVL_MUST(plugins::manifest_text(a));
    TVL_MUST(test::rows::insert_plugin(db(),
                                       {.slug = a.slug,
                                        .name = a.name,
                                        .game_name = a.game_name.value_or(a.name),
                                        .version = a.version,
                                        .validated = true,
                                        .adapter_json = text},
                                       test::rows::OnConflict::Replace));
  }

  // The JSON of a plan `id` whose entries copy each source to its target.
  static std::string plan_json(const std::string& id, const std::vector<transaction::FileOp>& ops) {
    transaction::FilePlan plan;
    plan.id = id;
    plan.summary = "s";
    plan.created_at = "t";
    // Entries are marked "add" whatever the operation is, mkdir included, and both optional fields
    // stay empty.
    for (const auto& op : ops) plan.entries.push_back({op, std::nullopt, std::nullopt, "add"});
    return TVL_MUST(json::to_text(plan));
  }

  // Game id, status and paths are not checked against each other, so a test can store a plan that
  // names one game and touches another's folder. created_at goes to the row alone, where it
  // decides the listing order; the plan's JSON keeps "t".
  void add_plan(const std::string& id, const std::string& status, std::optional<std::string> game_id,
                const std::vector<transaction::FileOp>& ops, const std::string& created_at = "t",
                const std::string& kind = "files") {
    TVL_MUST(test::rows::insert_file_transaction(db(), {.id = id,
                                                        .kind = kind,
                                                        .status = status,
                                                        .game_id = std::move(game_id),
                                                        .plan_json = plan_json(id, ops),
                                                        .created_at = created_at,
                                                        .summary = "摘要 " + id}));
  }
};

}  // namespace tvl::game_actions::testing
