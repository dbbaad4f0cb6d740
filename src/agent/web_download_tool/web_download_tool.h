#pragma once
// tvl::agent::web_download_tool — download_web_mod: one public archive
// (ZIP, JAR, 7z, RAR, tar.gz) from a direct HTTPS link the user named,
// filed into the mod library under a game, for the in-app agent only
// (effect class 6). Nothing is unpacked or installed.
//
// The link is checked to the last byte before anything is fetched (the web
// archive link rules); the approval covers exactly the normalised link, the
// file name, the game and the metadata shown, and execution rebuilds that
// preview and refuses any difference. A project page naming the download
// link itself is dropped: a download link is never recorded as a page.
//
// Threads: the tool has no state; a call blocks its thread (a runtime
// worker) for the transfer, which watches the call's token.

#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/registry.h"
#include "agent/tools/tool.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/download_dns/download_dns.h"
#include "mods/download_tasks/agent_args.h"
#include "mods/download_tasks/target.h"
#include "mods/web_download/web_download.h"

namespace tvl::agent::web_download_tool {

using Transfer = download_tasks::WebTransfer;

// The checked link and the game the download is filed for.
struct DownloadRequest {
  sources::web_download::WebDownload link;
  download_tasks::DownloadTarget target;
};

// Cancelled; Denied "网页归档下载只在桌面 Agent 对话内接受审批" outside an
// agent conversation; Invalid "下载参数无效；只接受该工具所列字段及公开项目页";
// the link rules' errors; the game binding's errors.
Result<DownloadRequest> request(const tools::ToolContext& context, const json::Value& arguments);

// The approval preview of a request, keys in byte order.
json::Value preview(const DownloadRequest& request);

// The argument text kept in the history: the link in its normalised form,
// compact, "url" first and then the present classification keys; "{}" for
// anything the download would refuse to read.
std::string history_arguments(std::string_view arguments);

class WebDownloadTool final : public tools::AgentTool {
 public:
  // `network` is the download engine's (Network::system in the application).
  explicit WebDownloadTool(sources::http::download_dns::Network network) : network_(std::move(network)) {}

  tools::ToolDefinition definition() const override;
  Result<tools::PreparedTool> prepare(const tools::ToolContext& context, const json::Value& arguments) const override;
  Result<json::Value> execute(const tools::ToolContext& context, json::Value arguments,
                              tools::PreparedTool prepared) const override;

 private:
  sources::http::download_dns::Network network_;
};

Result<void> register_tools(const tools::ToolRegistry& registry, sources::http::download_dns::Network network);

}  // namespace tvl::agent::web_download_tool
