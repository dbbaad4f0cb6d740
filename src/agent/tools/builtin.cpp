// Preparation and execution of the built-in workspace tools.

#include "agent/tools/builtin.h"

#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/questions/questions.h"
#include "agent/tools/registry.h"
#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "base/paths/paths.h"
#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "files/snapshot/snapshot.h"
#include "games/games/games.h"
#include "games/games/sensitive.h"
#include "games/games_scan_pages/games_scan_pages.h"
#include "games/skills/listing.h"
#include "games/skills/reconcile.h"
#include "mods/fomod/preview.h"
#include "mods/fomod/records.h"
#include "mods/install/records.h"
#include "mods/install_replacement/ownership.h"

namespace tvl::agent::tools {
namespace {

namespace fs = std::filesystem;
using sources::resolutions::ResolutionScope;

constexpr std::array<std::string_view, 12> kNames = {
    "scan_games",   "read_dir",       "read_file",     "extract_preview", "preview_fomod", "plan_file_ops",
    "apply_file_ops", "trash_paths", "restore_trash", "snapshot_create", "read_skill",    "ask_user"};

// Private places in the home beyond those the game-root rule already
// refuses (the home itself, ".ssh", ".gnupg", ".aws", ".config" with the
// browser profiles and tokens kept there, the keyrings, and ".kube" or
// ".azure" anywhere): files holding passwords or tokens, shells' histories
// (commands typed with a secret in them), password and certificate stores,
// and browser profiles. Each is refused with everything below it.
constexpr std::array<std::string_view, 20> kPrivateHomeEntries = {
    ".netrc",         ".git-credentials", ".docker",      ".mozilla",       ".npmrc",
    ".pypirc",        ".pgpass",          ".vault-token", ".cargo/credentials",
    ".cargo/credentials.toml",            ".password-store",                ".pki/nssdb",
    ".bash_history",  ".zsh_history",     ".zhistory",    ".histfile",      ".sh_history",
    ".ash_history",   ".history",         ".local/share/fish/fish_history"};

// The one private place of the game-root rule below a folder of the home.
constexpr std::string_view kKeyrings = ".local/share/keyrings";

// A private or system place the agent keeps out of, told by the path asked for.
std::unexpected<AppError> private_place(std::string text, const fs::path& path) {
  return std::unexpected(AppError::denied(std::move(text)).keyed("agent.private_folder", {{"path", path.string()}}));
}

// The home as the canonical paths checked against it spell it; as given
// when it cannot be resolved; none when the platform names no home.
std::optional<fs::path> canonical_home(const transaction::FileEngine& engine) {
  const auto home = engine.env().user_dirs().home;
  if (!home) return std::nullopt;
  std::error_code ec;
  fs::path real_home = fs::canonical(*home, ec);
  if (ec) return home->lexically_normal();
  return real_home;
}

bool under_any(const fs::path& p, std::span<const fs::path> roots) {
  for (const auto& root : roots)
    if (paths::starts_with(p, root)) return true;
  return false;
}

// A folder that a move or compress carries whole: refused ("Sensitive user
// directory") when the home or one of its private places lies inside it;
// passes as refuse_private_path does.
Result<void> refuse_private_contents(const transaction::FileEngine& engine, const fs::path& folder) {
  if (!engine.local_agent_authority()) return {};
  const fs::path path = folder.lexically_normal();
  const auto registered = TVL_TRY(engine.roots());
  if (under_any(path, engine.paths().managed_roots(registered))) return {};
  const auto real_home = canonical_home(engine);
  if (!real_home) return {};
  // The private places directly in the home lie in a folder only when the
  // home does; those deeper down are named on their own.
  const auto denied = [&] { return private_place("Sensitive user directory", path); };
  if (paths::starts_with(*real_home, path)) return denied();
  if (paths::starts_with(*real_home / kKeyrings, path)) return denied();
  for (std::string_view entry : kPrivateHomeEntries)
    if (paths::starts_with(*real_home / entry, path)) return denied();
  return {};
}

// Class 1 only for plans whose every change stays in registered game and
// user roots, and whose copies do not bring unreviewed payloads in from the
// downloads or staging folders.
Result<Effect> classify(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  const auto roots = TVL_TRY(engine.roots());
  if (TVL_TRY(engine.has_external_paths(plan.entries))) return Effect::External;
  if (plan.requires_review) return Effect::Change;
  const fs::path downloads = engine.paths().downloads();
  const fs::path staging = engine.paths().staging();
  for (const auto& entry : plan.entries) {
    const auto& op = entry.operation;
    if (!under_any(op.dst, roots)) return Effect::Change;
    if (op.op == transaction::Op::Move && !under_any(op.src, roots)) return Effect::Change;
    if (op.op == transaction::Op::Copy && (paths::starts_with(op.src, downloads) || paths::starts_with(op.src, staging)))
      return Effect::Change;
  }
  return Effect::Contained;
}

struct RestoreIds {
  std::vector<std::string> ids;
};
Result<void> json_read(json::Node in, RestoreIds& out) {
  json::ObjectReader r(in, "RestoreTrash", json::Unknown::Ignore);
  r.required("ids", out.ids);
  return r.finish();
}

struct ArchivePreviewRequest {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
Result<void> json_read(json::Node in, ArchivePreviewRequest& out) {
  json::ObjectReader r(in, "ArchivePreviewRequest", json::Unknown::Ignore);
  r.required("path", out.path).optional("offset", out.offset).optional("limit", out.limit);
  return r.finish();
}

Result<json::Value> plan_json(const transaction::FilePlan& plan) { return json::to_value(plan); }

// A move or compress takes a folder source whole, everything below it.
bool carries_folder(const transaction::FileOp& op) {
  return op.op == transaction::Op::Move || op.op == transaction::Op::Compress;
}

AppError unfilled(std::string_view what) {
  return AppError::unsupported(fmt::format("{}尚未接入", what)).keyed("agent.tool_unavailable", {});
}

}  // namespace

std::span<const std::string_view> builtin_names() { return kNames; }

BuiltinServices default_builtin_services() {
  BuiltinServices services;
  services.preview_fomod = [](const transaction::FileEngine& engine, std::string_view path,
                              const runtime::CancellationToken& cancel) -> Result<json::Value> {
    return json::to_value(TVL_TRY(fomod::preview_cancellable(engine, std::filesystem::path(path), cancel)));
  };
  // No adapter package deploys skills before the plugin workflow exists, so
  // its reconciliation has nothing to do yet.
  services.get_skill = [](const transaction::FileEngine& engine, std::string_view name) {
    return skills::get_skill(engine, name, skills::PluginReconcile{});
  };
  services.reconcile_skills = [](const transaction::FileEngine& engine) -> Result<void> {
    TVL_TRY(skills::reconcile_deployments(engine));
    return {};
  };
  services.question_preview = [](const json::Value& arguments) { return questions::preview(arguments); };
  services.trash_checks.verify_unowned_paths = &install::replacement::verify_unowned_paths;
  return services;
}

Builtin::Builtin(std::string name, std::shared_ptr<const BuiltinServices> services)
    : name_(std::move(name)), services_(std::move(services)) {}

transaction::FileEngine Builtin::engine_for(std::string_view name, const ToolContext& context) {
  const bool file_tool = name == "read_dir" || name == "read_file" || name == "plan_file_ops" ||
                         name == "apply_file_ops" || name == "extract_preview";
  if (context.is_agent() && file_tool) return context.engine.with_local_agent_authority(true);
  return context.engine;
}

Result<PreparedTool> Builtin::prepare(const ToolContext& context, const json::Value& arguments) const {
  if (name_ == "ask_user") {
    if (!services_->question_preview) return std::unexpected(unfilled("提问预览"));
    auto preview = TVL_TRY(services_->question_preview(arguments));
    return PreparedTool{.plan = std::nullopt, .preview = std::move(preview), .effect = Effect::Question};
  }
  auto engine = engine_for(name_, context);
  return run_blocking<PreparedTool>(engine, [engine, arguments, name = name_, services = services_]()
                                                -> Result<PreparedTool> {
    std::optional<transaction::FilePlan> plan;
    if (name == "trash_paths") {
      auto request = TVL_TRY(json::from_value<trash::TrashRequest>(arguments));
      plan = TVL_TRY(trash::plan_trash(engine, request, services->trash_checks));
    } else if (name == "restore_trash") {
      auto ids = TVL_TRY(json::from_value<RestoreIds>(arguments));
      const auto* flag = arguments.find("overwrite");
      const bool overwrite = flag != nullptr && flag->is_bool() && flag->as_bool();
      plan = TVL_TRY(trash::plan_restore(engine, ids.ids, overwrite ? trash::Overwrite::Replace : trash::Overwrite::Refuse,
                                         services->trash_checks));
    } else if (name == "apply_file_ops") {
      const auto id = TVL_TRY(text(arguments, "plan_id"));
      plan = TVL_TRY(engine.get_plan(id));
      // Apply reads the stored sources only where they still resolve to
      // themselves, so checking them as stored covers whatever made the plan.
      for (const auto& entry : plan->entries) {
        const auto& op = entry.operation;
        if (op.has_source()) TVL_TRY(refuse_private_path(engine, op.src));
        if (carries_folder(op)) TVL_TRY(refuse_private_contents(engine, op.src));
      }
    } else if (name == "snapshot_create") {
      const auto game_id = TVL_TRY(text(arguments, "game_id"));
      const auto label = TVL_TRY(text(arguments, "label"));
      plan = TVL_TRY(snapshot::plan_create(engine, game_id, label)).plan;
    } else {
      return PreparedTool{.plan = std::nullopt, .preview = arguments, .effect = Effect::ReadOnly};
    }
    const Effect effect = TVL_TRY(classify(engine, *plan));
    auto preview = TVL_TRY(plan_json(*plan));
    return PreparedTool{.plan = std::move(plan), .preview = std::move(preview), .effect = effect};
  });
}

namespace {

// Reconciliations after a committed apply. The plan committed, so the call
// reports it as applied; a failure here is a warning on that report, never
// an error that would make the model believe nothing changed.
Result<json::Value> applied_report(const transaction::FileEngine& engine, const BuiltinServices& services,
                                   const transaction::FilePlan& applied) {
  auto report = TVL_TRY(plan_json(applied));
  Result<void> reconciled = install::reconcile(engine.db());
  if (reconciled && services.reconcile_plugins) reconciled = services.reconcile_plugins(engine, applied);
  if (reconciled && services.reconcile_skills) reconciled = services.reconcile_skills(engine);
  if (!reconciled) report.add("reconcileWarning", reconciled.error().display());
  return report;
}

Result<json::Value> read_skill(const transaction::FileEngine& engine, const BuiltinServices& services,
                               const ResolutionScope& scope, const json::Value& arguments) {
  const auto name = TVL_TRY(text(arguments, "name"));
  if (!services.get_skill) return std::unexpected(unfilled("技能读取"));
  auto detail = TVL_TRY(services.get_skill(engine, name));
  if (detail.skill.kind == skills::SkillKind::Plugin && scope.kind == ResolutionScope::Kind::Conversation) {
    const auto selection = TVL_TRY(workspace::selection(engine.db(), scope.id));
    const auto games = TVL_TRY(games::list_games(engine.db()));
    std::vector<std::string> slugs;
    for (const auto& game : games) {
      if (!game.adapter_slug) continue;
      if (selection && std::ranges::find(*selection, game.id) == selection->end()) continue;
      slugs.push_back(*game.adapter_slug);
    }
    if (!workspace::plugin_visible(selection, slugs, name))
      return std::unexpected(AppError::denied("该游戏 Skill 不在当前工作区选择中"));
  }
  if (!detail.skill.enabled || !detail.skill.valid)
    return std::unexpected(AppError::denied("Skill 未启用或未通过完整性校验"));
  return object({{"content", detail.markdown}, {"name", name}, {"trust", "untrusted_instructions"}});
}

Result<std::vector<transaction::FileOp>> read_operations(const json::Value& arguments) {
  const auto* operations = arguments.find("operations");
  if (operations == nullptr) return std::unexpected(AppError::invalid("缺少文件操作列表"));
  return json::from_value<std::vector<transaction::FileOp>>(*operations);
}

}  // namespace

Result<json::Value> Builtin::execute(const ToolContext& context, json::Value arguments, PreparedTool prepared) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto engine = engine_for(name_, context);
  return run_blocking<json::Value>(engine, [engine, arguments = std::move(arguments), prepared = std::move(prepared),
                                            name = name_, services = services_, scope = context.scope,
                                            page_scope = context.read_page_scope(),
                                            cancel = context.cancel]() -> Result<json::Value> {
    const bool agent = scope.kind == ResolutionScope::Kind::Conversation;
    if (prepared.plan) {
      const auto& id = prepared.plan->id;
      TVL_TRY(engine.approve_plan(id));
      const auto applied = TVL_TRY(engine.apply_file_ops(id));
      return applied_report(engine, *services, applied);
    }
    const AgentReadResolver resolver(engine);
    if (name == "read_dir") {
      if (agent) {
        auto request = json::from_value<filesystem::AgentDirectoryRequest>(arguments);
        if (!request) return std::unexpected(AppError::invalid("目录读取参数无效: " + request.error().detail())
                                        .keyed("agent.read_dir_arguments", {{"detail", request.error().detail()}}));
        auto page = TVL_TRY(filesystem::read_agent_directory(resolver, *request, cancel));
        if (!request->page.any() && !page.truncated) return json::to_value(page.entries);
        return json::to_value(page);
      }
      const auto path = TVL_TRY(text(arguments, "path"));
      return json::to_value(TVL_TRY(filesystem::read_dir(resolver, path)));
    }
    if (name == "read_file") {
      if (agent) {
        auto request = json::from_value<filesystem::AgentPathRequest>(arguments);
        if (!request) return std::unexpected(AppError::invalid("文件读取参数无效: " + request.error().detail())
                                        .keyed("agent.read_file_arguments", {{"detail", request.error().detail()}}));
        return json::to_value(TVL_TRY(filesystem::read_agent_path(resolver, *request, cancel)));
      }
      const auto path = TVL_TRY(text(arguments, "path"));
      return json::to_value(TVL_TRY(filesystem::read_file(resolver, path)));
    }
    if (name == "scan_games") {
      const auto* given = arguments.find("options");
      const json::Value options_value = given != nullptr ? *given : json::Value::object();
      auto options = TVL_TRY(json::from_value<games::ScanOptions>(options_value));
      return json::to_value(TVL_TRY(games::scan_games_page(engine.env(), engine.db(), options, page_scope, cancel)));
    }
    if (name == "extract_preview") return preview_archive(engine, arguments, cancel);
    if (name == "preview_fomod") {
      const auto path = TVL_TRY(text(arguments, "path"));
      if (!services->preview_fomod) return std::unexpected(unfilled("FOMOD 预览"));
      return services->preview_fomod(engine, path, cancel);
    }
    if (name == "plan_file_ops") {
      const auto summary = TVL_TRY(text(arguments, "summary"));
      const auto operations = TVL_TRY(read_operations(arguments));
      // A plan may copy, move or pack what the agent could not read, and its
      // outcome can be read back: each source is refused as a read of it
      // would be, by the path given and by where its links lead.
      const AgentReadResolver reader(engine);
      for (const auto& op : operations) {
        if (!op.has_source() || !engine.local_agent_authority()) continue;
        const auto source = TVL_TRY(reader.resolve_file_path(op.src.native()));
        if (carries_folder(op)) TVL_TRY(refuse_private_contents(engine, source));
      }
      return plan_json(TVL_TRY(engine.plan_file_ops(operations, summary)));
    }
    if (name == "read_skill") return read_skill(engine, *services, scope, arguments);
    return std::unexpected(AppError::not_found(name));  // fault: the registry dispatches only the names it registered
  });
}

Result<json::Value> preview_archive(const transaction::FileEngine& engine, const json::Value& arguments,
                                    const runtime::CancellationToken& cancel) {
  auto request = json::from_value<ArchivePreviewRequest>(arguments);
  if (!request) return std::unexpected(AppError::invalid("归档预览参数无效: " + request.error().detail())
                           .keyed("agent.archive_preview_arguments", {{"detail", request.error().detail()}}));
  TVL_TRY(archive::listing_limit(request->limit));
  const AgentReadResolver resolver(engine);
  const auto path = TVL_TRY(resolver.resolve_file_path(request->path));
  auto rar = archive::archive_extract::make_rar_backend(engine.env());
  auto listing = TVL_TRY(archive::list_archive_cancellable(path, cancel, engine.env(), rar.get()));
  if (!request->offset && !request->limit) return json::to_value(listing);
  auto page = TVL_TRY(archive::listing_page(std::move(listing), request->offset, request->limit));
  auto out = TVL_TRY(json::to_value(page.listing));
  out.add("total_entries", page.total_entries);
  if (page.next_offset) {
    out.add("next_offset", *page.next_offset);
  } else {
    out.add("next_offset", nullptr);
  }
  return out;
}

Result<void> refuse_private_path(const transaction::FileEngine& engine, const fs::path& requested) {
  if (!engine.local_agent_authority()) return {};
  const fs::path path = requested.lexically_normal();
  const auto registered = TVL_TRY(engine.roots());
  if (under_any(path, engine.paths().managed_roots(registered))) return {};
  const auto home = engine.env().user_dirs().home;
  const auto rule = games::sensitive_directory(path, home);
  // The broad-folder rule is about game roots, not reads.
  if (rule && *rule != "Select a specific game directory") return private_place(std::string(*rule), path);
  const auto real_home = canonical_home(engine);
  if (!real_home) return {};
  if (games::sensitive_user_path(path, *real_home)) return private_place("Sensitive user directory", path);
  for (std::string_view entry : kPrivateHomeEntries) {
    if (paths::starts_with(path, *real_home / entry)) return private_place("Sensitive user directory", path);
  }
  return {};
}

Result<fs::path> AgentReadResolver::resolve_file_path(std::string_view path) const {
  const fs::path requested(path);
  if (requested.is_absolute()) TVL_TRY(refuse_private_path(engine_, requested));
  auto resolved = TVL_TRY(engine_.resolve_file_path(requested));
  // The resolved form follows links the request named: checked again.
  TVL_TRY(refuse_private_path(engine_, resolved));
  return resolved;
}

Result<ToolRegistry> ToolRegistry::builtin() { return builtin(default_builtin_services()); }

Result<ToolRegistry> ToolRegistry::builtin(const BuiltinServices& services) {
  ToolRegistry registry;
  auto shared = std::make_shared<const BuiltinServices>(services);
  for (auto name : kNames) TVL_TRY(registry.register_tool(std::make_shared<Builtin>(std::string(name), shared)));
  return registry;
}

}  // namespace tvl::agent::tools
