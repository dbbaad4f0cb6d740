#pragma once
// tvl::agent::tools built-in workspace tools: `Builtin`, one tool type that
// holds its name and serves scan_games, read_dir, read_file,
// extract_preview, preview_fomod, plan_file_ops, apply_file_ops,
// trash_paths, restore_trash, snapshot_create, read_skill and ask_user.
//
// Reading tools prepare nothing and read at execution; the four plan tools
// build and store their reviewed plan at preparation and apply exactly it at
// execution. The in-app agent's file tools get the engine with the
// external-path authority, but what they read outside the managed roots
// never includes system folders, credential folders or the home's private
// stores (`AgentReadResolver`): the text read goes to the model service.
// Their plans take no source from those places either.
//
// Neighbours that are not built yet, or live above this layer, are reached
// through `BuiltinServices`, filled at start-up by their owners; an unfilled
// service makes its tool fail with Unsupported rather than pretend.
//
// Threads: as tool.h; every preparation (but ask_user's) and execution is
// one job on the blocking pool. Instances are immutable.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/trash/trash.h"
#include "games/skills/records.h"
#include "platform/runtime/cancellation.h"
#include "store/filesystem/filesystem.h"

namespace tvl::agent::tools {

struct BuiltinServices {
  // The FOMOD preview (fomod::preview_cancellable) as JSON; filled by the
  // library-install module.
  std::function<Result<json::Value>(const transaction::FileEngine&, std::string_view path,
                                    const runtime::CancellationToken&)>
      preview_fomod;
  // agent::questions::preview: the normalised questionnaire of ask_user's
  // arguments.
  std::function<Result<json::Value>(const json::Value& arguments)> question_preview;
  // skills::get_skill of the skills store.
  std::function<Result<skills::SkillDetail>(const transaction::FileEngine&, std::string_view name)> get_skill;
  // Reconciliations after an applied plan, in this order after the
  // installs': plugin_workflow::reconcile_after_apply (the plugin
  // workflow) and skills::reconcile_deployments (the skills store). Unset:
  // that owner has no plans yet, so there is nothing to bring in line.
  std::function<Result<void>(const transaction::FileEngine&, const transaction::FilePlan&)> reconcile_plugins;
  std::function<Result<void>(const transaction::FileEngine&)> reconcile_skills;
  // The trash's ownership checks (the installs' unowned-path check by
  // default).
  trash::OwnershipChecks trash_checks;
};

// The built-in services with the defaults this layer can fill itself.
BuiltinServices default_builtin_services();

class Builtin final : public AgentTool {
 public:
  Builtin(std::string name, std::shared_ptr<const BuiltinServices> services);

  // The definition of `name`: desktop variant when `desktop` is set, else
  // the inbound one.
  static ToolDefinition tool_definition(std::string_view name, bool desktop);
  // The context's engine with the external-path authority for an agent
  // conversation's read_dir, read_file, plan_file_ops, apply_file_ops and
  // extract_preview; the context's engine as it is otherwise.
  static transaction::FileEngine engine_for(std::string_view name, const ToolContext& context);

  ToolDefinition definition() const override { return tool_definition(name_, true); }
  ToolDefinition inbound_definition() const override { return tool_definition(name_, false); }
  Result<PreparedTool> prepare(const ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const ToolContext& context, json::Value arguments, PreparedTool prepared) const override;

 private:
  std::string name_;
  std::shared_ptr<const BuiltinServices> services_;
};

// The names, in registration order.
std::span<const std::string_view> builtin_names();

// extract_preview: the listing of the archive at `path`, paged when the
// arguments give `offset` or `limit` (limit 1 to 200, default 50; Invalid
// "归档预览 limit 必须在 1 到 200 之间").
Result<json::Value> preview_archive(const transaction::FileEngine& engine, const json::Value& arguments,
                                    const runtime::CancellationToken& cancel);

// Reads through the engine's guard; with the authority, a path outside the
// managed roots is also refused (Denied with the rule's text) when it lies
// in a system folder ("Sensitive system directory"), has a credential
// component such as ".ssh" ("Sensitive credential directory"), or is the
// home, or lies in one of its private places ("Sensitive user directory"):
// ".config", ".local/share/keyrings", credential and token files such as
// ".netrc", ".npmrc" or ".cargo/credentials.toml", the shells' history
// files, ".password-store", ".pki/nssdb", ".docker" and ".mozilla". The
// path is checked as given and again once resolved, every link followed.
// plan_file_ops checks each source of copy, move, compress and extract the
// same way (a folder moved or packed whole also by the private places it
// holds), and apply_file_ops the sources of the plan it loads.
class AgentReadResolver final : public filesystem::PathResolver {
 public:
  explicit AgentReadResolver(transaction::FileEngine engine) : engine_(std::move(engine)) {}
  Result<std::filesystem::path> resolve_file_path(std::string_view path) const override;

 private:
  transaction::FileEngine engine_;
};

// The refusal of AgentReadResolver for one absolute path; passes paths in
// the managed roots and every path for an engine without the authority.
Result<void> refuse_private_path(const transaction::FileEngine& engine, const std::filesystem::path& path);

}  // namespace tvl::agent::tools
