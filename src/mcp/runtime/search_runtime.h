#pragma once
// The public web search's runtime, served by the runtime archive: the search
// script runs on the archive's Node after the archive is prepared with the
// search files checked (`Selector::Bing`). Safe from any thread; a
// preparation waits on the runtime's blocking pool (see runtime.h).

#include "mcp/runtime/runtime.h"
#include "mods/web_search/search.h"

namespace tvl::mcp::runtime {

class SearchRuntime final : public sources::web_search::BrowserRuntime {
 public:
  // `rt` runs the preparation and must outlive this object.
  SearchRuntime(McpRuntime runtime, tvl::runtime::Runtime& rt, EnvLookup env = process_env)
      : runtime_(std::move(runtime)), rt_(rt), env_(std::move(env)) {}

  Result<std::filesystem::path> prepare_root(const tvl::runtime::CancellationToken& token) const override {
    return runtime_.prepare_root(rt_, token, Selector::Bing);
  }
  process::Command browser_node(const std::filesystem::path& root, std::string_view script) const override {
    return runtime::browser_node(root, script, env_);
  }

 private:
  McpRuntime runtime_;
  tvl::runtime::Runtime& rt_;
  EnvLookup env_;
};

}  // namespace tvl::mcp::runtime
