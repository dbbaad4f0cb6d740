#pragma once
// A desktop for the local server's tests: a real database with settings and
// the encrypted credential store, the real workspace tools beside named
// stand-ins for the exported tools of other modules, and a native
// execution whose behaviour each test sets.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tools/registry.h"
#include "mcp/mcp_server/desktop_session.h"
#include "mcp/mcp_server/shared.h"
#include "platform/runtime/runtime.h"
#include "store/db/db.h"
#include "store/encrypted_store/encrypted_store.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::mcp::mcp_server::test {

inline json::Value object_schema() {
  json::Value v = json::Value::object();
  v.add("type", "object");
  return v;
}

// A tool that only describes itself.
class NamedTool final : public agent::tools::AgentTool {
 public:
  explicit NamedTool(std::string name, json::Value parameters = object_schema(),
                     std::optional<std::string> description = "A stand-in")
      : name_(std::move(name)), parameters_(std::move(parameters)), description_(std::move(description)) {}
  agent::tools::ToolDefinition definition() const override {
    return {name_, description_.value_or(""), parameters_, agent::tools::Effect::ReadOnly};
  }
  Result<agent::tools::PreparedTool> prepare(const agent::tools::ToolContext&, const json::Value&) const override {
    return agent::tools::PreparedTool{};
  }
  Result<json::Value> execute(const agent::tools::ToolContext&, json::Value, agent::tools::PreparedTool) const override {
    return json::Value::object();
  }

 private:
  std::string name_;
  json::Value parameters_;
  std::optional<std::string> description_;
};

// The exported names that no module of this tree registers yet.
inline const std::vector<std::string> kStandInNames = {
    "list_games",       "register_game",     "update_game",        "remove_game",
    "launch_game",      "set_game_adapter",  "read_logs",          "diagnose_game",
    "search_mods",      "list_mod_versions", "resolve_mod",        "resolve_modrinth_dependency_graph",
    "download_mod",     "check_modrinth_dependencies", "plan_install", "install_mod",
    "list_installs",    "inspect_install",   "verify_install_files", "uninstall_mod",
    "rollback_transaction",
};

// The real workspace tools, the stand-ins, and two tools outside agents
// never see.
inline agent::tools::ToolRegistry full_registry() {
  auto registry = agent::tools::ToolRegistry::builtin();
  EXPECT_TRUE(registry.has_value());
  std::vector<agent::tools::SharedTool> more;
  for (const auto& name : kStandInNames) more.push_back(std::make_shared<NamedTool>(name));
  more.push_back(std::make_shared<NamedTool>("web_search"));
  more.push_back(std::make_shared<NamedTool>("mcp__peer__echo"));
  EXPECT_TRUE(registry->register_batch(std::move(more)).has_value());
  return *registry;
}

// The native execution behind the seam: `run` decides, and the stand-in
// counts its calls. The session tools are the real ones.
class StandInTools final : public SessionTools {
 public:
  using Run = std::function<Result<ToolOutcome>(std::string_view, const json::Value&, const tvl::runtime::CancellationToken&)>;
  Run run = [](std::string_view name, const json::Value& args, const tvl::runtime::CancellationToken&) -> Result<ToolOutcome> {
    json::Value v = json::Value::object();
    v.add("tool", std::string(name));
    v.add("arguments", args);
    return ToolOutcome{std::move(v), false};
  };
  Result<ToolOutcome> execute_native(const DesktopSession&, std::string_view name, const json::Value& arguments,
                                     const tvl::runtime::CancellationToken& cancel) const override {
    ++calls;
    return run(name, arguments, cancel);
  }
  mutable std::atomic<int> calls{0};
};

// A latch a stand-in waits on and a test opens. Its wait is one the
// runtime sees, so that held stand-ins do not starve the workers.
class Gate {
 public:
  void open() { token_.cancel(); }
  void wait() {
    while (!token_.wait_for(std::chrono::hours(1))) {
    }
  }

 private:
  tvl::runtime::CancellationToken token_;
};

struct DesktopWorld {
  DesktopWorld() {
    auto opened = db::Db::open(dir / "manager.db");
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    auto store = encrypted_store::open(dir.path(), std::nullopt);
    EXPECT_TRUE(store.has_value()) << store.error().debug();
    settings = std::make_shared<const settings::Settings>(*opened, *store, env);
  }
  Desktop desktop(agent::tools::ToolRegistry registry = full_registry()) {
    Desktop d;
    d.tools = std::move(registry);
    d.settings = settings;
    d.events.emplace(*db, nullptr);
    d.approvals.emplace(*d.events);
    d.runtime = &rt;
    d.session_tools = tools;
    // The inbound reader's game check; the real one lives in the download tasks.
    d.download_records.validate_game = [](const auto&) -> Result<void> { return {}; };
    return d;
  }
  std::string stored_token() const {
    auto read = settings->read_secret(kTokenKey);
    return read && *read ? std::string((*read)->view()) : std::string();
  }

  tvl::test::TestEnv env;
  tvl::test::TempDir dir;
  std::optional<db::Db> db;
  std::shared_ptr<const settings::Settings> settings;
  std::shared_ptr<StandInTools> tools = std::make_shared<StandInTools>();
  tvl::runtime::Runtime rt{tvl::runtime::RuntimeOptions{.workers = 4}};
};

}  // namespace tvl::mcp::mcp_server::test
