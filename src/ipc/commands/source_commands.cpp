// Mod source and dependency-graph commands: search the built-in sites,
// resolve one file into a short-lived download candidate, page through a
// project's versions, and walk a Modrinth version's dependency graph under an
// operation id the page may cancel.
//
// The source set is built anew per call over the process's one HTTP state,
// so a key saved in the settings applies at the next call while the sites'
// cache, rate limits and cool-downs stay shared. The site work runs in the
// command's own task; none of it touches files or the database.
#include "ipc/commands/source_sites.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/runtime/runtime.h"
#include "agent/source_tools/source_tools.h"
#include "agent/sse/sse.h"
#include "ipc/commands/groups_impl.h"
#include "mods/dependency_graph/dependency_graph.h"
#include "mods/http_cache/http_cache.h"
#include "mods/install_dependencies/operations.h"
#include "mods/providers/builtins.h"
#include "mods/resolutions/resolutions.h"
#include "mods/sources/records.h"
#include "mods/sources/registry.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"

namespace tvl::commands {

sources::providers::ClientOptions source_client(const Call& call) {
  sources::providers::ClientOptions options;
  if (auto state = call.state<sources::http::cache::HttpState>("http")) options.state = *state;
  if (auto sites = call.state<SourceSites>("sites")) {
    options.sites = (*sites)->sites;
    options.pins = (*sites)->pins;
    options.test_ca_file = (*sites)->test_ca_file;
  }
  options.available_memory = [] { return agent::sse::available_memory(); };
  return options;
}

namespace {

using agent::runtime::AgentRuntime;
namespace graph = sources::providers::dependency_graph;

// The sources without keys: version lists and the graph serve only sites
// that need none, so no secret is read.
Result<sources::Sources> keyless(const Call& call, runtime::Runtime& runtime) {
  auto list = TVL_TRY(sources::providers::builtins(source_client(call), std::nullopt, std::nullopt, std::nullopt));
  return sources::Sources(std::move(list), runtime);
}

Result<runtime::Runtime*> runtime_of(const AppServices& services) {
  // fault: the core registers its services before it serves the page
  if (!services.env) return std::unexpected(AppError::unsupported("文件引擎未启动"));
  return &services.env->runtime();
}

}  // namespace

void register_source_commands(Dispatcher& d) {
  d.add_sync("cancel_modrinth_dependency_graph", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto operation_id = TVL_ARG(c, c.uuid("operationId"));
    auto operations = dependency_operations_of(*state);
    if (!operations) return c.reject_error(operations.error());
    c.resolve_json((*operations)->cancel(operation_id) ? "true" : "false");
  });
  d.add_async("resolve_modrinth_dependency_graph", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto request = TVL_ARG(c, c.typed<graph::DependencyGraphRequest>("request"));
    auto operation_id = TVL_ARG(c, c.optional_uuid("operationId"));
    auto walked = [&]() -> Result<graph::DependencyGraph> {
      const auto operations = TVL_TRY(dependency_operations_of(*state));
      // The guard ends with this closure: the id is free before the answer.
      const auto operation = TVL_TRY(operations->start(operation_id, c.quit_token()));
      const auto set = TVL_TRY(keyless(c, *TVL_TRY(runtime_of(*state))));
      return graph::modrinth_dependency_graph(set, request, operation.token());
    }();
    answer(c, std::move(walked));
  });
  d.add_async("list_mod_versions", [](Call& c) {
    auto request = TVL_ARG(c, c.typed<sources::VersionListRequest>("request"));
    // No managed state of the table: the runtime is the one this call
    // runs on, reached through the services when registered.
    auto listed = [&]() -> Result<sources::VersionListResult> {
      auto services = c.state<AppServices>("state");
      // fault: the core registers its services before it serves the page
      if (!services) return std::unexpected(AppError::other("无法创建来源客户端"));
      const auto set = TVL_TRY(keyless(c, *TVL_TRY(runtime_of(**services))));
      return set.list_versions(request, c.quit_token());
    }();
    answer(c, std::move(listed));
  });
  d.add_async("resolve_mod", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto request = TVL_ARG(c, c.typed<sources::ResolveRequest>("request"));
    auto resolved = [&]() -> Result<sources::resolutions::ResolutionResult> {
      const auto set =
          TVL_TRY(agent::source_tools::sources(agent->settings, source_client(c), agent->files.env().runtime()));
      auto outcome = TVL_TRY(set.resolve(request, c.quit_token()));
      // The page's own scope: only download_mod of the desktop redeems it.
      return agent->resolutions->publish(sources::resolutions::ResolutionScope::desktop(), std::move(outcome));
    }();
    answer(c, std::move(resolved));
  });
  d.add_async("search_mods", [](Call& c) {
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("agent"));
    auto query = TVL_ARG(c, c.typed<sources::SearchQuery>("query"));
    auto found = [&]() -> Result<sources::SearchResult> {
      const auto set =
          TVL_TRY(agent::source_tools::sources(agent->settings, source_client(c), agent->files.env().runtime()));
      return set.search(query, c.quit_token());
    }();
    answer(c, std::move(found));
  });
}

}  // namespace tvl::commands
