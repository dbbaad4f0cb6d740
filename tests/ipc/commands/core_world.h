#pragma once
// The managed state the settings and application commands take, built over
// real parts: a data folder with "manager.db" and its file engine, the agent
// runtime over them, the encrypted credential store (its key file made on
// this first run) and the storage-location control database in a control
// root of its own, and the command table on a dispatcher whose async
// commands and blocking work run inline.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/runtime.h"
#include "engine_fixture.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/shell_services.h"
#include "result_matchers.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/settings/settings.h"
#include "store/storage_location/storage_location.h"
#include "test_support.h"

namespace tvl::commands::world {

// The application handle as the driver sees it: requests are counted, and
// nothing restarts or opens.
class RecordingApp final : public AppHandle {
 public:
  void request_restart() const override { ++restarts; }
  Result<void> open(std::string_view target) const override {
    opened.emplace_back(target);
    return {};
  }
  mutable std::atomic<int> restarts{0};
  mutable std::vector<std::string> opened;
};

class CoreWorld : public ::testing::Test, public tvl::test::EngineWorld {
 protected:
  // A fresh installation: no game registered.
  CoreWorld() : EngineWorld({.games = {}}), dispatcher(states, nullptr, nullptr) { register_commands(dispatcher); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(set_up());
    control = base_ / "control";
    auto location = storage_location::StorageLocation::open(control);
    TVL_ASSERT_OK(location);
    storage = std::make_shared<storage_location::StorageLocation>(std::move(*location));
    auto store = encrypted_store::open(control, std::nullopt);
    TVL_ASSERT_OK(store);
    credentials_file = control / encrypted_store::kPrivateDirName / encrypted_store::kStoreFileName;
    settings::Settings settings(db(), *store, env_);
    auto runtime = agent::runtime::AgentRuntime::with_runtime(engine(), std::move(settings), nullptr, nullptr, {});
    TVL_ASSERT_OK(runtime);
    agent = std::make_shared<agent::runtime::AgentRuntime>(std::move(*runtime));
    services = std::make_shared<AppServices>();
    services->env = &env_;
    services->db = std::make_shared<db::Db>(db());
    services->paths = storage::AppPaths(layout()).with_control_root(control);
    services->file_engine = engine();
    states->manage(services);
    states->manage(agent);
    states->manage(storage);
    states->manage<AppHandle>(app);
  }

  Reply call(const std::string& command, const std::string& payload = "{}") {
    return call_inline(dispatcher, command, payload);
  }
  // The answer of a call that must succeed.
  std::string ok(const std::string& command, const std::string& payload = "{}") {
    auto r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << " " << payload << ": " << r.json;
    return r.json;
  }

  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher dispatcher;
  std::filesystem::path control;
  std::filesystem::path credentials_file;
  std::shared_ptr<storage_location::StorageLocation> storage;
  std::shared_ptr<agent::runtime::AgentRuntime> agent;
  std::shared_ptr<AppServices> services;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

// The text an IPC error object carries: its detail argument, or, for an
// error the catalog re-keyed, its message without the kind's prefix; the
// answer itself when it is no error object.
inline std::string detail_of(const Reply& r) {
  auto value = json::parse(r.json);
  if (!value || !value->is_object()) return r.json;
  const json::Value* args = value->find("args");
  const json::Value* detail = args && args->is_object() ? args->find("detail") : nullptr;
  if (detail && detail->is_string()) return detail->as_string();
  const json::Value* key = value->find("key");
  const json::Value* message = value->find("message");
  if (!message || !message->is_string()) return r.json;
  std::string text = message->as_string();
  const auto cut = text.find(": ");
  if (key && key->is_string() && key->as_string() != "error.raw" && cut != std::string::npos) text.erase(0, cut + 2);
  return text;
}

}  // namespace tvl::commands::world
