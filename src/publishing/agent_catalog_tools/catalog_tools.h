#pragma once
// tvl::agent::catalog_tools (this module extends the agent's namespace from
// the publishing layer, where the catalog client lives): the agent's three
// tools over the maker's public plugin catalog, `search_cloud_plugins`,
// `preview_cloud_plugin` and `import_cloud_plugin`. One type, `CatalogTool`,
// told apart by its action; the three share one catalog client.
//
// Catalog texts are other people's words: search and preview results carry
// "trust": "untrusted_instructions". An import only writes a draft, through
// the reviewed plan its prepare stored and its preview names; execute
// refuses any other plan.
//
// Search and preview fetch on the calling worker; an import's planning and
// its approve-and-apply each run as one closure on the blocking pool. No
// state is kept between calls: every search fetches the listing again.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "publishing/manager_catalog/client.h"

namespace tvl::agent::catalog_tools {

enum class Action : std::uint8_t { Search, Preview, Import };

// Where no more than this many candidates go into one page.
inline constexpr std::size_t kPageSize = 20;

struct SearchArgs {
  std::string query;
  std::uint64_t offset = 0;
};
// An object of `query` and an optional non-null `offset`, or an array of
// one or two values in that order; anything else is Invalid
// "云目录搜索仅接受 query 和可选的 offset".
Result<SearchArgs> search_args(const json::Value& arguments);

struct ReleaseArgs {
  std::string plugin_id;
  std::string release_id;
};
// An object of exactly the two string ids, or an array of two strings;
// anything else is Invalid "请选择目录返回的 plugin_id 与 release_id". The
// digits are the catalog client's to check.
Result<ReleaseArgs> release_args(const json::Value& arguments);

class CatalogTool final : public tools::AgentTool {
 public:
  CatalogTool(std::shared_ptr<const manager_catalog::CatalogClient> client, Action action)
      : client_(std::move(client)), action_(action) {}

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  std::shared_ptr<const manager_catalog::CatalogClient> client_;
  Action action_;
};

// The search over a fetched listing: the games matching the trimmed,
// lower-cased query (an empty one keeps every game), their releases paged
// by `offset`, and the counts. Exposed for the benchmark and the tests.
json::Value search_page(const manager_catalog::CatalogSearch& listing, const SearchArgs& args);

// Builds one client over `options` and registers the three tools as one
// batch: search, preview, import.
Result<void> register_tools(const tools::ToolRegistry& registry, const manager_catalog::CatalogOptions& options);

}  // namespace tvl::agent::catalog_tools
