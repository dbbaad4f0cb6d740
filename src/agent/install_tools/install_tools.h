#pragma once
// tvl::agent::install_tools — the agent's install tools: eleven served by
// one type, `InstallTool`, told apart by its name (list_mod_library,
// match_mod_install, install_library_mod, bind_mod_library_entry,
// forget_uninstalled_mod, plan_install, install_mod, list_installs,
// inspect_install, uninstall_mod, rollback_transaction), and two of their
// own types, `CheckModrinthDependencies` and `VerifyInstallFiles`.
//
// The cycle of an `InstallTool` call: the token is checked first, then one
// blocking job runs the workspace check on the call's target game (agent
// conversations only) and the tool's own preparation; three tools prepare a
// reviewed plan (install_library_mod, install_mod, uninstall_mod), which
// execution commits exactly: approve, apply, reconcile the install records.
// A plan that committed is reported as committed; a reconciliation that
// fails after it becomes "reconcileWarning" beside the status, so the model
// never retries a change that already happened.
//
// The two changing install-record tools are guarded by the uninstall action
// check (`check_uninstall_action`): the inspection must recommend what is
// asked. uninstall_mod without "game_id" and rollback_transaction with only
// a "transaction_id" are checked as if they named the install the record or
// the transaction belongs to, so that an install that overwrote the game's
// files is never trashed (its originals would be lost) and a rollback never
// reaches past what inspection points at.
//
// Stateless, shared values; the neighbours above this layer are reached
// through `InstallServices`. Every preparation and execution blocks the
// calling thread on one job of the blocking pool (tool.h).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "mods/install_dependencies/checks.h"
#include "mods/install_inspection/inspection.h"
#include "mods/mod_organization/suggestion.h"

namespace tvl::agent::install_tools {

// What the tools need from above this layer, filled at start-up.
struct InstallServices {
  // The plugin workflow's adapter-package deployment reconciliation, run
  // after a rollback between the installs' and the skills'. Unset: no
  // adapter-package deployment exists yet to bring in line.
  std::function<Result<void>(const transaction::FileEngine&)> reconcile_deployments;
};

class InstallTool final : public tools::AgentTool {
 public:
  InstallTool(std::string name, std::shared_ptr<const InstallServices> services);

  const std::string& name() const { return name_; }
  // The definition of `name` (the same for outside clients); an unknown
  // name gives an empty read-only definition.
  static tools::ToolDefinition describe(std::string_view name);

  tools::ToolDefinition definition() const override { return describe(name_); }
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  std::string name_;
  std::shared_ptr<const InstallServices> services_;
};

// The eleven names, in registration order.
std::span<const std::string_view> install_tool_names();

// check_modrinth_dependencies: the declared dependencies of a Modrinth
// version against the game's install records; read-only.
class CheckModrinthDependencies final : public tools::AgentTool {
 public:
  tools::ToolDefinition definition() const override;
  // The arguments as preview, class 0; nothing is read or checked.
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;
};

// verify_install_files: sizes and SHA-256 of a fully deployed install's
// files against its record; read-only.
class VerifyInstallFiles final : public tools::AgentTool {
 public:
  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;
};

// {"game_id", "install_id"} exactly, or [game_id, install_id].
struct VerifyFileArgs {
  std::string game_id;
  std::string install_id;
};
Result<void> json_read(json::Node in, VerifyFileArgs& out);

// {"game_id", "install_id"} exactly, or [game_id, install_id].
struct InspectInstallArgs {
  std::string game_id;
  std::string install_id;
};
Result<void> json_read(json::Node in, InspectInstallArgs& out);

// {"request"} exactly, or [request].
struct DependencyCheckArgs {
  install_dependencies::CheckRequest request;
};
Result<void> json_read(json::Node in, DependencyCheckArgs& out);

// The value at `key` when it is a string; else Invalid "缺少参数 <key>".
Result<std::string> text(const json::Value& arguments, std::string_view key);

// A Conflict keeps its kind and gains, after a line break, the advice to
// check ownership before planning again; any other error is unchanged.
AppError library_install_commit_error(AppError error);

// From an agent conversation the game must be admitted by its workspace
// (Invalid "请明确提供当前工作区中的目标游戏 ID"); other callers pass.
Result<void> check_workspace_target(const tools::ToolContext& context, std::string_view game_id);

// The "organization" argument: none when absent; any value there (null
// included) read as a suggestion, Json errors otherwise.
Result<std::optional<mod_organization::OrganizationSuggestion>> suggestion(const json::Value& arguments);

// The uninstall action check. Without "game_id" (and, for a rollback, also
// without "install_id") it passes unread. Otherwise both must be strings
// ("缺少参数 <key>"), the inspected install must be of that game (NotFound
// "安装记录不属于目标游戏") and the inspection must recommend the action:
// "safe_uninstall" for an uninstall; for a rollback "rollback_install" or
// "rollback_replacement" whose "rollbackTransactionId" is the
// "transaction_id" argument, every file "owned" and, for a replacement, no
// file claimed by another install. Otherwise Conflict
// "当前安装记录需要重新核对：" + the reasons joined with "；". `limits`
// lets a caller that holds the write lock cancel the inspection.
Result<void> check_uninstall_action(const transaction::FileEngine& engine, const json::Value& arguments,
                                    bool rollback, const install::InspectionLimits* limits = nullptr);

// Registers the eleven install tools, then check_modrinth_dependencies and
// verify_install_files, one by one; the first error is returned and the
// tools after it are not registered.
Result<void> register_tools(const tools::ToolRegistry& registry, const InstallServices& services = {});

}  // namespace tvl::agent::install_tools
