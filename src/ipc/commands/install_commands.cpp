// Install and dependency check commands: plan a verified download, or an
// entry of the game's mod library, into a game, list a game's installs as
// the mod list shows them, inspect one install's files, plan its
// uninstall, and check or review a mod's dependencies against what the
// game has. Each runs its feature operation
// on the blocking pool over the stored engine handle; the plans they store
// are carried out by apply_plan.
//
// The check and the review register under the page's operation id in the
// process's one registry, so cancel_modrinth_dependency_graph reaches them;
// the guard ends, and frees the id, before the command answers.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "files/transaction/records.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/source_sites.h"
#include "mods/artifacts/records.h"
#include "mods/install/managed_installs.h"
#include "mods/install/request.h"
#include "mods/install_dependencies/checks.h"
#include "mods/install_dependencies/graph_review.h"
#include "mods/install_dependencies/operations.h"
#include "mods/install_inspection/inspection.h"
#include "mods/install_inspection/uninstall.h"
#include "mods/install_library/plan.h"
#include "mods/install_library/request.h"
#include "mods/install_planning/planning.h"
#include "mods/mod_management/managed_list.h"
#include "mods/providers/builtins.h"
#include "mods/sources/registry.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"

namespace tvl::commands {

// The install records as the managed list reads them, inspected by the
// install inspection.
const install::ManagedInstalls& managed_installs() {
  static const install::ManagedInstalls installs(&install::inspection_verdict);
  return installs;
}

Result<std::shared_ptr<install_dependencies::DesktopDependencyOperations>> dependency_operations_of(
    const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.dependency_operations) return std::unexpected(AppError::unsupported("依赖核对未启动"));
  return services.dependency_operations;
}

namespace {

using transaction::FileEngine;

Result<void> unless_cancelled(const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return {};
}

// A blocking step that ended without a result answers with the command's
// own text, never the runtime's.
template <typename T>
Result<T> settled(Result<Result<T>> outcome, const char* unfinished) {
  if (!outcome) return std::unexpected(AppError::other(unfinished));
  return std::move(*outcome);
}

Result<install_dependencies::GraphReview> review(const Call& c, const AppServices& services,
                                                 const install_dependencies::GraphReviewRequest& request,
                                                 const runtime::CancellationToken& token) {
  const auto engine = TVL_TRY(file_engine(services));
  auto list = TVL_TRY(sources::providers::builtins(source_client(c), std::nullopt, std::nullopt, std::nullopt));
  const sources::Sources set(std::move(list), engine.env().runtime());
  TVL_TRY(unless_cancelled(token));
  TVL_TRY(settled(blocking(c, engine,
                           [&](FileEngine e) -> Result<Result<artifacts::DownloadOrigin>> {
                             if (token.is_cancelled()) return Result<artifacts::DownloadOrigin>(
                                 std::unexpected(AppError::cancelled()));
                             auto origin = install_dependencies::graph_origin(e, request);
                             if (token.is_cancelled()) return Result<artifacts::DownloadOrigin>(
                                 std::unexpected(AppError::cancelled()));
                             return origin;
                           }),
                  "读取依赖核对范围失败"));
  // The review checks the origin again before it walks the graph.
  return settled(blocking(c, engine,
                          [&](FileEngine e) -> Result<Result<install_dependencies::GraphReview>> {
                            return install_dependencies::review_graph(e, set, request, token);
                          }),
                 "读取依赖安装记录失败");
}

}  // namespace

void register_install_review_commands(Dispatcher& d) {
  d.add_async("plan_uninstall", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto install_id = TVL_ARG(c, c.text("installId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<transaction::FilePlan> {
             return install::plan_uninstall(TVL_TRY(file_engine(*s)), install_id);
           }));
  });
  d.add_async("review_modrinth_dependency_graph", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<install_dependencies::GraphReviewRequest>("request"));
    auto operation_id = TVL_ARG(c, c.optional_uuid("operationId"));
    auto reviewed = [&]() -> Result<install_dependencies::GraphReview> {
      const auto operations = TVL_TRY(dependency_operations_of(*state));
      const auto operation = TVL_TRY(operations->start(operation_id, c.quit_token()));
      return review(c, *state, request, operation.token());
    }();
    answer(c, std::move(reviewed));
  });
  d.add_async("check_modrinth_dependencies", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<install_dependencies::CheckRequest>("request"));
    auto operation_id = TVL_ARG(c, c.optional_uuid("operationId"));
    auto checked = [&]() -> Result<install_dependencies::DependencyReport> {
      const auto operations = TVL_TRY(dependency_operations_of(*state));
      const auto operation = TVL_TRY(operations->start(operation_id));
      const auto token = operation.token();
      return blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<install_dependencies::DependencyReport> {
        return install_dependencies::check_with_cancel(TVL_TRY(file_engine(*s)).db(), request, token);
      });
    }();
    answer(c, std::move(checked));
  });
  d.add_async("inspect_install", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto install_id = TVL_ARG(c, c.text("installId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<install::InstallInspection> {
             return install::inspect_install(TVL_TRY(file_engine(*s)), install_id);
           }));
  });
}

void register_install_commands(Dispatcher& d) {
  d.add_async("list_installs", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.text("gameId"));
    auto listed = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::string> {
      // The records as the page receives them, newest first; their paths
      // are already in the form shown to users on Linux.
      return mod_management::visible_installs_text(TVL_TRY(file_engine(*s)), managed_installs(), game_id);
    });
    answer(c, std::move(listed), [](std::string& text) { return std::move(text); });
  });
  d.add_async("plan_install", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<install::InstallRequest>("request"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<install::InstallPreview> {
             // Extracting the archive stops when the application quits.
             return install::plan_install_with_organization(TVL_TRY(file_engine(*s)), request, std::nullopt,
                                                            c.quit_token());
           }));
  });
  // The request is read as the agent's install_library_mod reads its own,
  // and planned by the same entry.
  d.add_async("plan_library_install", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<install::library::LibraryInstallRequest>("request"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<install::InstallPreview> {
             return install::library::plan_library_install_with_organization(
                 TVL_TRY(file_engine(*s)), std::move(request), std::nullopt, c.quit_token());
           }));
  });
}

}  // namespace tvl::commands
