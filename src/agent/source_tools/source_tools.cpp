// The tool value, the source set, registration, the prepare and execute
// skeletons and the four read-only bodies.

#include "agent/source_tools/source_tools.h"

#include "agent/sse/sse.h"
#include "agent/tools/schema.h"
#include "mods/dependency_graph/dependency_graph.h"
#include "mods/providers/builtins.h"
#include "platform/env/env.h"

namespace tvl::agent::source_tools {
namespace {

using json::Value;

// A reader's failure as the Json error the read tools report, with the
// reader's own message.
AppError as_json_error(const AppError& e) {
  if (e.kind() == error::Kind::Json) return e;
  return AppError::json(e.detail());
}

template <typename T>
Result<T> read_record(const Value& arguments) {
  auto read = json::from_value<T>(arguments);
  if (!read) return std::unexpected(as_json_error(read.error()));
  return std::move(*read);
}

// The site operation's outcome, with the token looked at first: a
// cancellation that arrives with an answer wins.
template <typename T>
Result<T> unless_cancelled(const runtime::CancellationToken& token, Result<T> outcome) {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return outcome;
}

Result<Value> written(const auto& record) { return tools::sorted(TVL_TRY(json::to_value(record))); }

}  // namespace

SourceTool::SourceTool(std::string name, settings::Settings settings,
                       std::shared_ptr<sources::resolutions::Resolutions> resolutions, Services services)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      resolutions_(std::move(resolutions)),
      services_(std::move(services)) {}

Result<sources::Sources> sources(const settings::Settings& settings, const sources::providers::ClientOptions& client,
                                 runtime::Runtime& runtime) {
  auto keys = TVL_TRY(sources::providers::read_keys(settings));
  auto list = TVL_TRY(sources::providers::builtins(client, std::move(keys)));
  return sources::Sources(std::move(list), runtime);
}

namespace {

// The sources without keys: the version list and the graph serve only sites
// that need none.
Result<sources::Sources> keyless(const sources::providers::ClientOptions& client, runtime::Runtime& runtime) {
  auto list = TVL_TRY(sources::providers::builtins(client, std::nullopt, std::nullopt, std::nullopt));
  return sources::Sources(std::move(list), runtime);
}

}  // namespace

Result<tools::PreparedTool> SourceTool::prepare(const tools::ToolContext& context, const Value& arguments) const {
  const auto effect = definition().effect;
  if (name_ == "download_mod") {
    auto request = TVL_TRY(download_request(context, arguments));
    return tools::PreparedTool{std::nullopt, std::move(request.preview), effect};
  }
  if (name_ == "retry_mod_library_download") {
    auto request = TVL_TRY(retry_request(context, arguments));
    return tools::PreparedTool{std::nullopt, std::move(request.preview), effect};
  }
  // The read tools check their arguments when they run.
  return tools::PreparedTool{std::nullopt, arguments, effect};
}

Result<Value> SourceTool::execute(const tools::ToolContext& context, Value arguments,
                                  tools::PreparedTool prepared) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (name_ == "search_mods") return search(context, arguments);
  if (name_ == "list_mod_versions") return list_versions(context, arguments);
  if (name_ == "resolve_mod") return resolve(context, arguments);
  if (name_ == "resolve_modrinth_dependency_graph") return dependency_graph(context, arguments);
  if (name_ == "download_mod") return download(context, arguments, prepared);
  if (name_ == "retry_mod_library_download") return retry(context, arguments, prepared);
  return std::unexpected(AppError::not_found(name_));  // fault: tools are made only under the names above
}

Result<Value> SourceTool::search(const tools::ToolContext& context, const Value& arguments) const {
  const auto query = TVL_TRY(read_record<sources::SearchQuery>(arguments));
  const auto set = TVL_TRY(sources(settings_, services_.client, context.engine.env().runtime()));
  auto found = TVL_TRY(unless_cancelled(context.cancel, set.search(query, context.cancel)));
  return written(found);
}

Result<Value> SourceTool::list_versions(const tools::ToolContext& context, const Value& arguments) const {
  if (!arguments.is_object()) return std::unexpected(AppError::invalid("版本列表参数必须是对象"));
  const auto request = TVL_TRY(read_record<sources::VersionListRequest>(arguments));
  const auto set = TVL_TRY(keyless(services_.client, context.engine.env().runtime()));
  auto listed = TVL_TRY(unless_cancelled(context.cancel, set.list_versions(request, context.cancel)));
  return written(listed);
}

Result<Value> SourceTool::resolve(const tools::ToolContext& context, const Value& arguments) const {
  const auto request = TVL_TRY(read_record<sources::ResolveRequest>(arguments));
  const auto set = TVL_TRY(sources(settings_, services_.client, context.engine.env().runtime()));
  auto answer = TVL_TRY(unless_cancelled(context.cancel, set.resolve(request, context.cancel)));
  // Published under the call's own origin: only it may download the file.
  auto published = TVL_TRY(resolutions_->publish(context.scope, std::move(answer)));
  return written(published);
}

Result<Value> SourceTool::dependency_graph(const tools::ToolContext& context, const Value& arguments) const {
  namespace graph = sources::providers::dependency_graph;
  if (!arguments.is_object()) return std::unexpected(AppError::invalid("依赖图参数必须是对象"));
  const auto request = TVL_TRY(read_record<graph::DependencyGraphRequest>(arguments));
  const auto set = TVL_TRY(keyless(services_.client, context.engine.env().runtime()));
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  TVL_TRY(graph::check_request(request));
  const auto modrinth = TVL_TRY(set.provider("modrinth"));
  // The walk watches the token itself.
  auto walked = TVL_TRY(modrinth->dependency_graph(request, context.cancel));
  return written(walked);
}

Result<void> register_tools(const tools::ToolRegistry& registry, const settings::Settings& settings,
                            std::shared_ptr<sources::resolutions::Resolutions> resolutions, const Services& services) {
  Services shared = services;
  // The graph's budget follows what the process may still use, read as the
  // model client reads it, unless the caller brought its own reading.
  if (!shared.client.available_memory) shared.client.available_memory = [] { return sse::available_memory(); };
  for (const auto name : kToolNames)
    TVL_TRY(registry.register_tool(std::make_shared<SourceTool>(std::string(name), settings, resolutions, shared)));
  return {};
}

}  // namespace tvl::agent::source_tools
