#pragma once
// A real data folder, a real manager.db and one registered game root, with
// the trash's participant registered on the engine as start-up registers it.
// Its ownership checks are `checks_`, which the tests set and which the
// planners below are handed too.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction/engine.h"
#include "files/trash/trash.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::trash::testing {

namespace fs = std::filesystem;

namespace rows = test::rows;

class TrashFixture : public test::EngineFixture {
 protected:
  // The trash's participant, as start-up registers it; it asks whatever
  // ownership checks the test has set by the time it runs.
  TrashFixture()
      : EngineFixture({.setup = [this] {
          return test::EngineSetup{nullptr, {make_participant(OwnershipChecks{
              [this](const transaction::FileEngine& e, std::span<const fs::path> paths) -> Result<void> {
                if (!checks_.verify_unowned_paths) return {};
                return checks_.verify_unowned_paths(e, paths);
              },
              [this](const transaction::FileEngine& e, std::span<const fs::path> destinations,
                     std::span<const OwnershipClaim> claims) -> Result<void> {
                if (!checks_.validate_trash_restore_ownership) return {};
                return checks_.validate_trash_restore_ownership(e, destinations, claims);
              }})}};
        }}) {}

  fs::path data() const { return layout().root(); }

  // Moves the paths to the trash through a committed plan; the item ids in
  // request order.
  std::vector<std::string> trashed(std::vector<std::string> paths, std::optional<std::string> game = "game_1") {
    TrashRequest request{std::move(paths), std::move(game), "cleanup"};
    auto plan = plan_trash(*engine_, request, checks_);
    TVL_EXPECT_OK(plan);
    if (!plan) return {};
    auto applied = apply(plan->id);
    TVL_EXPECT_OK(applied);
    std::vector<std::string> ids;
    for (const auto& e : plan->entries) ids.push_back(e.operation.dst.parent_path().filename().string());
    return ids;
  }

  std::string trash_transaction(const std::string& item_id) {
    return query<std::string>("SELECT transaction_id FROM trash_items WHERE id=?1", item_id);
  }

  std::vector<std::string> listed_ids(Restored restored) {
    auto items = list_trash(*engine_, restored);
    TVL_EXPECT_OK(items);
    std::vector<std::string> out;
    if (items)
      for (const auto& i : *items) out.push_back(i.id);
    return out;
  }

  // Nothing awaits recovery, a second start finds nothing, and a new plan
  // is accepted and applied.
  void expect_engine_free() {
    EXPECT_EQ(engine().interrupted_count().value_or(-1), 0);
    auto again = engine().recover_interrupted();
    TVL_ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
    const fs::path next = game_ / util::new_id("next");
    test::write_file(next, "n");
    EXPECT_EQ(trashed({next.string()}).size(), 1u);
    EXPECT_FALSE(fs::exists(next));
  }

  // The entries directly inside the trash directory.
  std::vector<std::string> trash_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(layout().trash())) out.push_back(e.path().filename().string());
    return out;
  }

  OwnershipChecks checks_;
};

}  // namespace tvl::trash::testing
