// The usage event of an applied desktop plan, chosen over rows written for
// each combination of an archive import, a trash restore and a plugin
// deployment.
#include "ipc/commands/plan_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"

namespace tvl::commands {
namespace {

class PlanEvent : public ::testing::Test, public test::EngineWorld {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up()); }
};

TEST_F(PlanEvent, ExactlyOneKindOfChangeChoosesItsEvent) {
  // event is what desktop_plan_event must return for the rows the other members describe; nullopt
  // means no event at all.
  struct Case {
    bool imported;
    bool restored;
    std::optional<std::string> slug;
    std::vector<std::string> registered;
    std::optional<std::string_view> event;
  };
  // Two kinds of change in one plan cancel each other, as in the second case, where import plus
  // restore reports nothing. A deployment counts only if its slug stands in registered exactly:
  // "pack" is found in {"other", "pack"} but not in {"Pack", "pack2"}, and a registered slug
  // without a deployment row reports nothing either.
  const std::vector<Case> cases = {
      {true, false, std::nullopt, {}, "mod_archive_import_committed"},
      {true, true, std::nullopt, {}, std::nullopt},
      {true, true, "pack", {"pack"}, std::nullopt},
      {true, false, "pack", {"pack"}, std::nullopt},
      {false, true, std::nullopt, {}, "trash_restored"},
      {false, true, "pack", {"pack"}, std::nullopt},
      {false, false, "pack", {"other", "pack"}, "plugin_installed"},
      {false, false, "pack", {"Pack", "pack2"}, std::nullopt},
      {false, false, "pack", {}, std::nullopt},
      {false, false, std::nullopt, {"pack"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases write into one database, so each gets its own id, txn_1 to txn_10, and no case
    // sees another's rows.
    const std::string id = "txn_" + std::to_string(++n);
    SCOPED_TRACE(id);
    TVL_ASSERT_OK(test::rows::insert_file_transaction(db(), {.id = id}));
    if (c.imported)
      run("INSERT INTO desktop_archive_imports(transaction_id,artifact_id,filename,size,sha256) "
          "VALUES(?1,?1,'a.zip',1,'00')",
          id);
    if (c.restored) run("INSERT INTO trash_restore_links(item_id,transaction_id) VALUES('trash_1',?1)", id);
    if (c.slug)
      run("INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
          "VALUES(?1,?2,'{}','/p','t')",
          id, *c.slug);
    EXPECT_EQ(desktop_plan_event(engine(), id, c.registered), c.event);
  }
  // No row names txn_none, so a registered slug alone chooses nothing.
  EXPECT_EQ(desktop_plan_event(engine(), "txn_none", std::vector<std::string>{"pack"}), std::nullopt);
  // A failing statement is no event.
  run("DROP VIEW active_plugin_deployments");
  // txn_1 is the plain import that reported its event in the loop, so the missing event here comes
  // from the dropped view and not from missing rows.
  EXPECT_EQ(desktop_plan_event(engine(), "txn_1", std::vector<std::string>{}), std::nullopt);
}

}  // namespace
}  // namespace tvl::commands
