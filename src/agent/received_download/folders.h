#pragma once
// tvl::agent::received_download folders — the two receipt folders of the
// data folder that browsers download into for the agent: "incoming", which
// the agent names to outside MCP browsers as their download folder, and
// "Playwright", the output folder of the built-in browser-automation server
// while that server is configured in its stock form to write there. Also
// the one runner for the blocking work of both received-download tools, and
// the tool "list_mod_receipt_folders" that tells the model the two paths.
//
// The browser-automation configuration stands above this layer; the tools
// receive its reader as a `mod_library::PlaywrightDirectory` when they are
// made. Stateless; the folder checks run on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/tools/schema.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "mods/mod_library/received.h"

namespace tvl::agent::received_download {

// Denied for every caller but an agent conversation.
inline constexpr std::string_view kAgentOnly = "下载收件只在桌面 Agent 对话中可用";

struct Folders {
  std::filesystem::path incoming;
  // Absent unless the stock browser server writes exactly there and the
  // directory passes the same checks as the incoming folder.
  std::optional<std::filesystem::path> playwright;

  // The incoming folder must be a real directory at its own canonical path
  // inside the guarded data folder (those checks' errors pass through); the
  // playwright folder's absence is no error, a failed configuration read is.
  static Result<Folders> configured(const transaction::FileEngine& engine,
                                    const mod_library::PlaywrightDirectory& playwright);
};

// Runs `job` (returning Result<T>) on the engine's blocking pool and waits;
// a job that ends without a result gives Other "下载收件任务未完成".
template <typename T, typename F>
Result<T> blocking(const transaction::FileEngine& engine, F&& job) {
  return tools::run_blocking<T>(engine, std::forward<F>(job), std::string("下载收件任务未完成"));
}

// Cancelled for a cancelled token, then Denied kAgentOnly outside an agent
// conversation: the first check of every operation of both tools.
Result<void> check_caller(const tools::ToolContext& context);

// "list_mod_receipt_folders": read-only, takes no arguments, answers
// {"incoming", "outsideFolders", "playwright"} with paths as displayed text.
class ReceiptFoldersTool final : public tools::AgentTool {
 public:
  explicit ReceiptFoldersTool(mod_library::PlaywrightDirectory playwright) : playwright_(std::move(playwright)) {}

  tools::ToolDefinition definition() const override;
  // "{}" for a JSON object without keys, "null" for every other text.
  std::optional<std::string> history_arguments(std::string_view arguments) const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  mod_library::PlaywrightDirectory playwright_;
};

}  // namespace tvl::agent::received_download
