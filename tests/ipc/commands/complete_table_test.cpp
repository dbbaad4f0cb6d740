// The whole command table: the dispatcher registers exactly the table's
// names, in its order, each once; exactly the twelve synchronous ones answer
// before the dispatcher returns; and every name has its handler, so that a
// call with {} through tolvane-headless is answered. The names whose groups
// are still to come (table::kNotYetRegistered) keep their places in the
// order and are skipped; once that list is empty every check is strict.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "publishing/manager_catalog/client.h"
#include "table_names.h"

namespace tvl::commands {
namespace {

using table::kCommands;
using table::kNotYetRegistered;

// A catalog origin nothing listens on.
constexpr std::string_view kClosedCatalog = "https://127.0.0.1:9";

std::vector<std::string> expected_names() {
  std::vector<std::string> out;
  for (const auto& entry : kCommands)
    if (!kNotYetRegistered.contains(entry.name)) out.emplace_back(entry.name);
  return out;
}

TEST(CompleteTable, TheTableItself) {
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& entry : kCommands) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " is listed twice";
    if (entry.sync) sync.insert(entry.name);
  }
  EXPECT_EQ(names.size(), 138u);
  EXPECT_EQ(sync, (std::set<std::string_view>{"cancel_download", "cancel_modrinth_dependency_graph",
                                              "set_mod_organization_locale", "get_mod_organization_locale",
                                              "cancel_agent_attachment", "begin_agent_attachment",
                                              "set_onboarding_completed", "start_onboarding", "check_app_update",
                                              "get_app_update_status", "set_app_locale", "get_app_locale"}));
  for (const auto& name : kNotYetRegistered) EXPECT_TRUE(names.contains(name)) << name << " is not a command";
}

TEST(CompleteTable, TheDispatcherRegistersTheTableInItsOrder) {
  Dispatcher dispatcher(std::make_shared<StateRegistry>(), nullptr, nullptr);
  register_commands(dispatcher);
  EXPECT_EQ(dispatcher.names(), expected_names());
  for (const auto& name : kNotYetRegistered)
    EXPECT_FALSE(dispatcher.has(name)) << name << " is registered now: take it off kNotYetRegistered";
}

// With no state registered every command fails, which is enough to see
// where it answered: inline, or from the task the executor was handed.
TEST(CompleteTable, OnlyTheSynchronousCommandsAnswerInline) {
  std::vector<std::function<void()>> queued;
  // The catalog commands without required arguments run: they ask a closed
  // loopback port, never the built-in catalog.
  auto states = std::make_shared<StateRegistry>();
  states->manage(std::make_shared<manager_catalog::CatalogOptions>(manager_catalog::CatalogOptions{std::string(kClosedCatalog)}));
  Dispatcher dispatcher(states, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
  register_commands(dispatcher);
  for (const auto& entry : kCommands) {
    if (kNotYetRegistered.contains(entry.name)) continue;
    SCOPED_TRACE(entry.name);
    int answers = 0;
    Invocation inv;
    inv.command = std::string(entry.name);
    inv.window_label = "main";
    inv.resolve = [&answers](Reply) { ++answers; };
    queued.clear();
    ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_EQ(answers, entry.sync ? 1 : 0);
    EXPECT_EQ(queued.size(), entry.sync ? 0u : 1u);
    for (auto& task : queued) task();
    EXPECT_EQ(answers, 1);
  }
}

// Every registered name answers {} in a fresh private home: its result, its
// error object or the frame's text, never silence.
TEST(CompleteTable, EveryNameAnswersThroughTheDriver) {
  test::HeadlessClient driver;
  ASSERT_TRUE(driver.start({.env = {{"TVL_DISABLE_ANALYTICS", "1"}, {"TVL_TEST_PLUGIN_CATALOG", std::string(kClosedCatalog)}}}))
      << "tolvane-headless is not built";
  std::vector<std::pair<std::string, int>> sent;
  for (const auto& name : expected_names()) sent.emplace_back(name, driver.send(name, "{}"));
  for (const auto& [name, id] : sent) {
    SCOPED_TRACE(name);
    auto answer = driver.wait_for(id);
    EXPECT_NE(answer.value, "\"no answer\"");
    EXPECT_TRUE(json::parse(answer.value)) << answer.value;
    EXPECT_NE(answer.value, json_string(not_found_text(name)));
  }
  EXPECT_EQ(driver.finish(), 0) << driver.errors();
}

}  // namespace
}  // namespace tvl::commands
