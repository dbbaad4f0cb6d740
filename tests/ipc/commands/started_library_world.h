#pragma once
// A library world whose engine is opened as start-up opens it: the install,
// library, trash and staging participants, its recovery and sweep run, and a
// fresh command table over it. restart() does it again over the same data
// folder and "manager.db", as the next start of the app does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "engine_services.h"
#include "files/trash/trash.h"
#include "inline_call.h"
#include "ipc/commands/command_table.h"
#include "library_world.h"
#include "mods/install/staging.h"
#include "mods/install_library/apply_check.h"
#include "mods/install_replacement/ownership.h"

namespace tvl::commands {

class StartedLibraryWorld : public install::library::test_world::LibraryWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LibraryWorld::SetUp());
    if (zip("probe.zip", {{"a", "a"}}).empty()) GTEST_SKIP() << "no 7zz";
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  static trash::OwnershipChecks trash_checks() {
    trash::OwnershipChecks checks;
    checks.verify_unowned_paths = &install::replacement::verify_unowned_paths;
    checks.validate_trash_restore_ownership = &install::replacement::validate_trash_restore_ownership;
    return checks;
  }

  void restart() {
    open_engine({.participants = {install::replacement::make_participant(), install::library::make_participant(),
                                  trash::make_participant(trash_checks()), install::make_staging_participant()}});
    auto recovered = engine().recover_interrupted();
    TVL_ASSERT_OK(recovered);
    auto swept = engine().sweep_work_dirs();
    TVL_ASSERT_OK(swept);
    states_ = std::make_shared<StateRegistry>();
    states_->manage(test_world::engine_services(&env_, db(), layout(), engine()));
    dispatcher_.emplace(states_, nullptr, nullptr);
    register_commands(*dispatcher_);
  }

  Reply call(const std::string& command, const std::string& payload) {
    return call_inline(*dispatcher_, command, payload);
  }
  json::Value ok(const std::string& command, const std::string& payload) {
    const auto r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << " " << payload << ": " << r.json.substr(0, 2000);
    return r.ok ? TVL_MUST(json::parse(r.json)) : json::Value();
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found && found->is_string() ? found->as_string() : std::string();
  }

  std::shared_ptr<StateRegistry> states_;
  std::optional<Dispatcher> dispatcher_;
};

}  // namespace tvl::commands
