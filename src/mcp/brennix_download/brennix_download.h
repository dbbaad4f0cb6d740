#pragma once
// tvl::mcp::brennix_download — the maker site's attachment download tool.
// In place of the site's MCP tool "get_work_file_download", whose every
// signed address counts as one download, the agent gets one tool that asks
// the server for the address and, in the same approved step, downloads the
// archive with the application's own download engine, records it in the
// artifact catalog and files it into the mod library. The model gets the
// library receipt, never the signed address. In-app agent conversations
// only; approved under the Download class.
//
// Thread safety: immutable; executions run on their callers' threads, the
// remote call ordered by the connection's operation lock, which is
// released before the download starts.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/tools/tool.h"
#include "mcp/bridge/bridge.h"
#include "mcp/client/client.h"
#include "mods/download_dns/download_dns.h"
#include "mods/download_tasks/classification.h"
#include "mods/download_tasks/target.h"
#include "platform/env/env.h"

namespace tvl::mcp::brennix_download {

inline constexpr std::string_view kRemoteTool = "get_work_file_download";

struct Attachment {
  std::uint64_t work_id = 0;
  std::uint64_t file_id = 0;
  bool operator==(const Attachment&) const = default;
};
// {"work_id", "file_id"}.
void json_write(json::Writer& w, const Attachment& a);

// What the tool needs of the application besides the connection: the
// environment its download engine runs in, the download network (address
// policy and resolvers), and how a conversation's workspace is read.
struct Services {
  const env::Env* env = nullptr;
  sources::http::download_dns::Network network;
  download_tasks::AgentCall::WorkspaceReader workspace;
};

// The attachment and the download target of one call: Cancelled, Denied
// "此附件下载只供桌面 Agent 审批" outside an agent conversation, Invalid
// "下载参数无效；只接受该工具所列字段及公开项目页" for other arguments.
Result<std::pair<Attachment, download_tasks::DownloadTarget>> selected_attachment(
    const agent::tools::ToolContext& context, const json::Value& arguments, const Services& services);

struct SignedArchive {
  std::string url;
  std::string name;
};
// "isError" true: Other "Brennix未签发所选附件，请核对文件状态和账号权限";
// no string "url" and "name" in "structuredContent": Invalid
// "Brennix未返回可下载的附件信息".
Result<SignedArchive> signed_archive(const json::Value& result);

class BrennixDownload final : public agent::tools::AgentTool {
 public:
  BrennixDownload(client::McpClient client, std::string name, Services services)
      : client_(std::move(client)), name_(std::move(name)), services_(std::move(services)) {}

  agent::tools::ToolDefinition definition() const override;
  std::optional<std::string> host_tool_kind() const override { return "brennix_attachment_download"; }
  std::optional<std::string> history_arguments(std::string_view arguments) const override;
  Result<agent::tools::PreparedTool> prepare(const agent::tools::ToolContext& context,
                                             const json::Value& arguments) const override;
  Result<json::Value> execute(const agent::tools::ToolContext& context, json::Value arguments,
                              agent::tools::PreparedTool prepared) const override;

  // The approval preview, keys in byte order.
  json::Value preview(const Attachment& attachment, const download_tasks::DownloadTarget& target) const;

 private:
  client::McpClient client_;
  std::string name_;
  Services services_;
};

// The factory the connection registry uses for the maker's listed tool.
bridge::MakerDownloadFactory factory(Services services);

}  // namespace tvl::mcp::brennix_download
