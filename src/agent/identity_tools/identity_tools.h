#pragma once
// tvl::agent::identity_tools — preview_game_identity and
// search_game_identity: naming an unknown game folder. The preview inspects
// the folder on the machine only; the search sends one public query, which
// the user approves together with the folder's fingerprint, to a fixed web
// search destination and returns its candidates as untrusted leads
// ("trust": "untrusted_external" after the record's own keys). Confirming a
// candidate happens in the game library, never here.
//
// The approval binds by value the exact arguments, the provider, the
// destination, the untrusted marking and the fingerprint; execution refuses
// any difference before anything leaves the machine.
//
// Stateless and shared. Inspection is one blocking job per call; the search
// runs the browser search of the given runtime with the call's token.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "mods/game_identity/preview.h"
#include "mods/web_search/search.h"

namespace tvl::agent::identity_tools {

// The fixed destination shown in the approval and checked at execution.
inline constexpr std::string_view kSearchDestination = "https://www.bing.com/search";

struct SearchArgs {
  std::filesystem::path directory;
  std::string public_query;
};

// The preview of a prepared search; keys in this order.
struct SearchApproval {
  std::string provider;
  std::string destination;
  SearchArgs arguments;
  std::string fingerprint;
  bool untrusted_results = true;
};

Result<void> json_read(json::Node in, SearchArgs& out);
void json_write(json::Writer& w, const SearchArgs& a);
Result<void> json_read(json::Node in, SearchApproval& out);
void json_write(json::Writer& w, const SearchApproval& a);

class IdentityTool final : public tools::AgentTool {
 public:
  enum class Kind : std::uint8_t { Preview = 0, Search = 1 };

  // `runtime` runs the browser search (the MCP runtime's bundle); none: the
  // search reports that web search is not available.
  IdentityTool(std::shared_ptr<const sources::web_search::BrowserRuntime> runtime, Kind kind)
      : runtime_(std::move(runtime)), kind_(kind) {}

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  std::shared_ptr<const sources::web_search::BrowserRuntime> runtime_;
  Kind kind_;
};

// Invalid "只接受 directory 与 public_query" for arguments that are not a
// SearchArgs; then the public-query rule (5 results) with its own errors.
Result<SearchArgs> search_args(const json::Value& arguments);

// game_identity::preview as one blocking job: Cancelled before and after,
// Other "游戏目录检查任务未完成" when the job is lost.
Result<game_identity::GameIdentityPreview> preview(const std::filesystem::path& directory,
                                                   const tools::ToolContext& context);

// Both tools as one batch.
Result<void> register_tools(const tools::ToolRegistry& registry,
                            std::shared_ptr<const sources::web_search::BrowserRuntime> runtime);

}  // namespace tvl::agent::identity_tools
