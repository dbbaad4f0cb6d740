#pragma once
// tvl::agent::web_tools — web_search: one page of public web search hits
// for the in-app agent, read-only (effect class 0). Only the public search
// terms the model passes leave the machine; the hits come back cleaned and
// marked untrusted, and a page that could not be read is a page end, not an
// error. The paging across calls is the web search's own cursor store,
// shared by every call of the tool in every conversation.
//
// The preview never holds the query text: only its length in characters,
// the count, whether it continues a search and the untrusted marking.
//
// Threads: the tool is a shared value; a call blocks its thread (a runtime
// worker) while the search script runs, and watches the call's token.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/web_search/search.h"

namespace tvl::env {
class Env;
}

namespace tvl::agent::web_tools {

struct SearchArgs {
  std::string query;
  std::uint64_t count = 5;
  std::optional<std::string> cursor;  // canonical lower-case UUID
};

// Reads the call's arguments: an object of at most "query" (a string),
// "count" (a non-negative integer, not written as a fraction) and "cursor"
// (null or a UUID), each once; anything else Invalid "web_search 只接受
// query、count 和 cursor 参数". Then the web search's query rule with its own
// errors.
Result<SearchArgs> query(const json::Value& arguments);

class WebSearchTool final : public tools::AgentTool {
 public:
  // `runtime` runs the search script; none: every page read fails.
  // `env` gives the cursor store's clock and must outlive the tool.
  WebSearchTool(std::shared_ptr<const sources::web_search::BrowserRuntime> runtime, const env::Env& env,
                sources::web_search::SearchTimes times = {});

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  std::shared_ptr<const sources::web_search::BrowserRuntime> runtime_;
  std::shared_ptr<sources::web_search::SearchSessions> sessions_;
  sources::web_search::SearchTimes times_;
};

// Registers one WebSearchTool with an empty cursor store as a batch of one.
Result<void> register_tools(const tools::ToolRegistry& registry,
                            std::shared_ptr<const sources::web_search::BrowserRuntime> runtime, const env::Env& env);

}  // namespace tvl::agent::web_tools
