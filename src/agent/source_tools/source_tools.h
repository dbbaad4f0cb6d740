#pragma once
// tvl::agent::source_tools — the agent's six tools over the built-in mod
// sites, all served by one tool value, `SourceTool`, that dispatches on its
// registered name: search_mods, list_mod_versions, resolve_mod and
// resolve_modrinth_dependency_graph only read the sites; download_mod
// fetches one resolved file and files it into the mod library;
// retry_mod_library_download files an already saved download again.
//
// The model never sees or sends a download link: resolve_mod publishes the
// resolved file in the shared resolution registry under a single-use id
// bound to the call's origin, and download_mod hands that id back. Both
// download tools rebuild their preview at execution and refuse any
// difference from the approved one before anything is taken or fetched; a
// resolution id is spent by the first take, whatever happens after it.
//
// The source set is rebuilt for every call (a key saved in the settings
// applies at the next call) over the one process-wide HTTP state of
// `Services`, so that every call shares the sites' response cache, rate
// limits and cool-downs.
//
// Threads: the tools are immutable shared values; calls block their thread
// (a runtime worker) and watch the call's token. The site operations of the
// three read tools look at the token first after they return, so that a
// cancellation that arrives together with an answer wins. No locks of their
// own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/artifacts/records.h"
#include "mods/download_dns/download_dns.h"
#include "mods/download_tasks/target.h"
#include "mods/providers/sites.h"
#include "mods/resolutions/resolutions.h"
#include "mods/sources/registry.h"
#include "store/settings/settings.h"

namespace tvl::agent::source_tools {

// The six names, in registration order.
inline constexpr std::string_view kToolNames[] = {
    "search_mods",  "list_mod_versions", "resolve_mod", "resolve_modrinth_dependency_graph",
    "download_mod", "retry_mod_library_download"};

// What the tools need of the application besides the settings and the
// resolution registry.
struct Services {
  // The providers' client: `state` is the one process-wide HTTP state made
  // at start-up (required); `available_memory`, the dependency graph's
  // memory reading, is the model client's (agent::sse) when left empty.
  sources::providers::ClientOptions client;
  // The download engine's network (`Network::system` in the application).
  sources::http::download_dns::Network network;
};

// The retry arguments kept in the history: "artifactId", then "gameId" and
// "gameName" when present; any other key refused.
struct RetryArgs {
  std::string artifact_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
};
Result<void> json_read(json::Node in, RetryArgs& out);
void json_write(json::Writer& w, const RetryArgs& a);

// A download_mod call as prepared and as re-derived at execution.
struct PreparedDownload {
  // None only for an outside MCP client that named no game.
  std::optional<download_tasks::DownloadTarget> target;
  std::string resolution_id;
  json::Value preview;
};

// A retry_mod_library_download call.
struct PreparedRetry {
  download_tasks::DownloadTarget target;
  artifacts::ArtifactRecord record;
  json::Value preview;
};

class SourceTool final : public tools::AgentTool {
 public:
  SourceTool(std::string name, settings::Settings settings,
             std::shared_ptr<sources::resolutions::Resolutions> resolutions, Services services);

  tools::ToolDefinition definition() const override;
  // download_mod's narrowed form for outside clients; the others' own.
  tools::ToolDefinition inbound_definition() const override;
  // retry_mod_library_download only: its compact form, or "{}".
  std::optional<std::string> history_arguments(std::string_view arguments) const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

  // Reads download_mod's arguments by origin, binds the game and previews
  // the resolution without consuming it.
  Result<PreparedDownload> download_request(const tools::ToolContext& context, const json::Value& arguments) const;

 private:
  Result<json::Value> search(const tools::ToolContext& context, const json::Value& arguments) const;
  Result<json::Value> list_versions(const tools::ToolContext& context, const json::Value& arguments) const;
  Result<json::Value> resolve(const tools::ToolContext& context, const json::Value& arguments) const;
  Result<json::Value> dependency_graph(const tools::ToolContext& context, const json::Value& arguments) const;
  Result<json::Value> download(const tools::ToolContext& context, const json::Value& arguments,
                               const tools::PreparedTool& prepared) const;
  Result<json::Value> retry(const tools::ToolContext& context, const json::Value& arguments,
                            const tools::PreparedTool& prepared) const;

  std::string name_;
  settings::Settings settings_;
  std::shared_ptr<sources::resolutions::Resolutions> resolutions_;
  Services services_;
};

// The five built-in sources with the keys stored now; the first key that
// cannot be read fails with the store's error.
Result<sources::Sources> sources(const settings::Settings& settings, const sources::providers::ClientOptions& client,
                                 runtime::Runtime& runtime);

// Reads the retry arguments (agent conversations only), binds the game and
// loads the saved download.
Result<PreparedRetry> retry_request(const tools::ToolContext& context, const json::Value& arguments);

// Registers the six tools one by one, in the order of kToolNames; the first
// registry error is returned and the tools before it stay registered.
Result<void> register_tools(const tools::ToolRegistry& registry, const settings::Settings& settings,
                            std::shared_ptr<sources::resolutions::Resolutions> resolutions, const Services& services);

}  // namespace tvl::agent::source_tools
