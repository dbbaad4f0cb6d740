// The maker site's attachment download tool.

#include "mcp/brennix_download/brennix_download.h"

#include <fmt/format.h>

#include "mods/download_manager/download_manager.h"
#include "platform/http/http.h"
#include "mods/download_tasks/agent_args.h"

namespace tvl::mcp::brennix_download {

namespace tools = agent::tools;
using Args = download_tasks::AgentDownloadArgs<download_tasks::AttachmentTransfer>;

namespace {
// Turns one approved agent call into a signed address, a downloaded archive and a library receipt.
// prepare and execute both resolve their arguments through selected_attachment and build the
// preview the same way, which lets execute refuse a call that differs from what was approved. Only
// after that comparison is the server asked for an address, because signing already counts as a
// download. The address then goes to the download manager, and the finished artifact to the
// target's finish step; a step that fails returns its error before the next one begins.
AppError bad_arguments() { return AppError::invalid("下载参数无效；只接受该工具所列字段及公开项目页"); }
}  // namespace

void json_write(json::Writer& w, const Attachment& a) {
  w.begin_object().field("work_id", a.work_id).field("file_id", a.file_id).end_object();
}

// Shared by prepare and execute, so both apply the same checks in the same order: cancellation,
// agent conversation, argument shape, non-zero ids, and last the classification, which may need
// the workspace reader.
Result<std::pair<Attachment, download_tasks::DownloadTarget>> selected_attachment(const tools::ToolContext& context,
                                                                                const json::Value& arguments,
                                                                                const Services& services) {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!context.is_agent()) return std::unexpected(AppError::denied("此附件下载只供桌面 Agent 审批"));
  auto args = Args::parse(arguments);
  if (!args) return std::unexpected(bad_arguments());
  // The schema in definition tells the model that ids start at 1; this line enforces it, so a 0 is
  // refused here and not sent to the server.
  if (args->transfer.work_id == 0 || args->transfer.file_id == 0) return std::unexpected(bad_arguments());
  download_tasks::AgentCall call;
  call.origin = download_tasks::AgentCall::Origin::Conversation;
  call.conversation_id = context.scope.id;
  // A borrowed pointer: call lives only inside this function, while the context belongs to the
  // caller.
  call.engine = &context.engine;
  call.workspace = services.workspace;
  auto target = TVL_TRY(args->classification.for_agent(call));
  return std::pair{Attachment{args->transfer.work_id, args->transfer.file_id}, std::move(target)};
}

Result<SignedArchive> signed_archive(const json::Value& result) {
  // A missing or non-boolean "isError" does not count as a failure; the checks on
  // "structuredContent" below then decide.
  if (const json::Value* e = result.is_object() ? result.find("isError") : nullptr; e && e->is_bool() && e->as_bool())
    return std::unexpected(AppError::other("Brennix未签发所选附件，请核对文件状态和账号权限"));
  const json::Value* content = result.is_object() ? result.find("structuredContent") : nullptr;
  const json::Value* url = content && content->is_object() ? content->find("url") : nullptr;
  const json::Value* name = content && content->is_object() ? content->find("name") : nullptr;
  if (!url || !url->is_string() || !name || !name->is_string())
    return std::unexpected(AppError::invalid("Brennix未返回可下载的附件信息"));
  return SignedArchive{url->as_string(), name->as_string()};
}

tools::ToolDefinition BrennixDownload::definition() const {
  tools::ToolDefinition d;
  d.name = name_;
  d.description = "[Brennix MCP: " + client_.config().id + "] " + std::string(kRemoteTool) +
                  " — 下载 list_work_files 中已选定的附件。聊天未关联游戏时提供登记游戏 ID 或明确的游戏名称，作为 Mods "
                  "库游戏分类。按当前权限模式一次完成签发并归档，成功返回 Mods 库 artifact.path、大小和 SHA-256。签发计入下载次数，只在确需下载时调用。";
  json::Value own = json::Value::object();
  json::Value id = json::Value::object();
  id.add("minimum", 1);
  id.add("type", "integer");
  own.add("file_id", id);
  own.add("work_id", id);
  d.parameters = download_tasks::agent_download_schema(std::move(own), {"work_id", "file_id"});
  // Must stay equal to the effect set in prepare, since execute refuses a prepared call with any
  // other.
  d.effect = tools::Effect::Download;
  return d;
}

// Returns the arguments rewritten from their parsed and validated form. Text that fails to parse,
// fails validation or carries a zero id becomes "{}", so the raw input is not passed on to the
// history.
std::optional<std::string> BrennixDownload::history_arguments(std::string_view arguments) const {
  auto parsed = Args::from_text(arguments);
  if (!parsed) return "{}";
  auto valid = std::move(*parsed).validated();
  if (!valid || valid->transfer.work_id == 0 || valid->transfer.file_id == 0) return "{}";
  auto text = valid->to_text();
  return text ? *text : "{}";
}

json::Value BrennixDownload::preview(const Attachment& a, const download_tasks::DownloadTarget& target) const {
  // execute builds this object again and compares it with the approved one, so it may hold only
  // values that stay the same between the two calls. A timestamp or a free-space figure here would
  // make approved downloads fail.
  json::Value p = json::Value::object();
  p.add("classification", json::to_value(target).value_or(json::Value()));
  p.add("destination", "Mods/");
  p.add("endpoint", client_.config().url ? json::Value(*client_.config().url) : json::Value());
  p.add("file_id", a.file_id);
  p.add("serverId", client_.config().id);
  p.add("sizePolicy", "按实际可用磁盘空间执行，未声明大小的响应使用较小预算");
  p.add("tool", std::string(kRemoteTool));
  p.add("warning", "由 Brennix签发选定附件的下载地址，并将归档保存到本机。成功签发会计一次下载；安装需另行审核。");
  p.add("work_id", a.work_id);
  return p;
}

Result<tools::PreparedTool> BrennixDownload::prepare(const tools::ToolContext& context,
                                                     const json::Value& arguments) const {
  // No remote call is made while preparing, so a request that is declined does not use up a
  // download.
  auto [attachment, target] = TVL_TRY(selected_attachment(context, arguments, services_));
  return tools::PreparedTool{std::nullopt, preview(attachment, target), tools::Effect::Download};
}

Result<json::Value> BrennixDownload::execute(const tools::ToolContext& context, json::Value arguments,
                                             tools::PreparedTool prepared) const {
  auto [attachment, target] = TVL_TRY(selected_attachment(context, arguments, services_));
  // With work_id 5 and file_id 7 approved, a call for file_id 8 yields a different preview and is
  // denied. The comparison has to come before call_tool, which is the step that counts.
  if (prepared.effect != tools::Effect::Download || prepared.plan || !(preview(attachment, target) == prepared.preview))
    return std::unexpected(AppError::denied("下载的作品或附件与审批不一致"));
  json::Value call = json::Value::object();
  call.add("work_id", attachment.work_id);
  call.add("file_id", attachment.file_id);
  auto result = TVL_TRY(client_.call_tool(kRemoteTool, call, context.cancel));
  // The remote call may have taken a while, so the client is checked again before its answer is
  // used.
  TVL_TRY(client_.ensure_current());
  auto archive = TVL_TRY(signed_archive(result));
  download::ProgressFn progress;
  // The callback holds the context by reference and so must not be called after execute returns.
  // Without a progress sink it stays empty.
  if (context.progress)
    progress = [&context](const download::DownloadProgress& p) {
      json::Value v = json::Value::object();
      v.add("download", json::to_value(p).value_or(json::Value()));
      context.report_progress(v);
    };
  download::DownloadOptions options;  // 3 attempts, 0.5 s, 1800 s, no size limit
  auto manager = TVL_TRY(download::DownloadManager::with_options(context.engine.paths(), options, *services_.env,
                                                                 services_.network));
  // The download stops when the turn is cancelled or the connection ends.
  runtime::CancellationToken child = context.cancel.child();
  // Cancelling the child stops this download alone; the turn's own token is left untouched when
  // the connection closes.
  auto on_closed = client_.session()->closed.on_cancel([child] { child.cancel(); });
  auto artifact = manager.download_mcp_archive(std::nullopt, archive.url, archive.name, progress, child);
  if (!artifact) {
    // The address has been issued and counted by now, so a failed name lookup gets its own
    // message, which tells the model not to ask for another and repeats both ids. Other errors
    // pass through unchanged.
    if (artifact.error().kind() == error::Kind::DownloadDns)
      return std::unexpected(AppError::download_dns(fmt::format(
          "Brennix已签发所选附件（work_id={}，file_id={}），但本机 DNS 解析失败，附件未保存。不要重新签发或先用 ask_user "
          "询问。若 Playwright MCP 已连接，按正常审批流程打开已核实的 Brennix官方作品页或文件页，从正常入口下载同一附件。不要将本次签发的 URL 转交浏览器。",
          attachment.work_id, attachment.file_id)));
    return std::unexpected(artifact.error());
  }
  // finish consumes both the target and the artifact; neither may be used below this line.
  auto receipt = TVL_TRY(std::move(target).finish(
      context.engine, std::move(*artifact),
      // The catalog keeps the signed address without its query and fragment:
      // the signature stays out of stored records.
      download_tasks::BrennixAttachmentSource{attachment.work_id, attachment.file_id, http::redact_url(archive.url)}));
  json::Value out = json::Value::object();
  out.add("artifact", TVL_TRY(json::to_value(receipt.into_user_paths())));
  out.add("artifactId", receipt.artifact_id);
  out.add("cataloged", true);
  out.add("file_id", attachment.file_id);
  out.add("work_id", attachment.work_id);
  return out;
}

// The lambda keeps its own copy of the services, and each tool it makes gets another. The env
// inside is a plain pointer that execute dereferences, so it must be non-null and outlive those
// tools.
bridge::MakerDownloadFactory factory(Services services) {
  return [services](const client::McpClient& client, const client::McpTool& tool) -> tools::SharedTool {
    return std::make_shared<BrennixDownload>(client, tool.name, services);
  };
}

}  // namespace tvl::mcp::brennix_download
