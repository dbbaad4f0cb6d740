// download_web_mod: the request, its preview, the approved transfer and the
// history form of its arguments.

#include "agent/web_download_tool/web_download_tool.h"

#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "mods/download_manager/download_manager.h"
#include "mods/download_tasks/classification.h"
#include "mods/project_page/project_page.h"

namespace tvl::agent::web_download_tool {
namespace {

using json::Value;
using tools::object;
using Args = download_tasks::AgentDownloadArgs<Transfer>;

// Turns a web link and its classification into a previewed download and then into a filed
// artifact. Prepare and execute both derive the link and target from the raw arguments through the
// same two functions, and the tool object carries nothing from one to the other. Execute compares
// the approved preview with a fresh one before the download manager is made, then hands the
// finished artifact to the target, whose receipt becomes the result. The history form is a
// separate path that needs no call context and answers with text instead of an error.
constexpr std::string_view kWarning = "网页直链下载，未绑定任何目录来源、项目或版本；仅检查归档头，内容和来源仍需审查";

}  // namespace

Result<DownloadRequest> request(const tools::ToolContext& context, const Value& arguments) {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!context.is_agent()) return std::unexpected(AppError::denied("网页归档下载只在桌面 Agent 对话内接受审批"));
  auto args = TVL_TRY(Args::parse(arguments));
  auto link = TVL_TRY(sources::web_download::WebDownload::parse(args.transfer.url));
  download_tasks::AgentCall call;
  call.origin = download_tasks::AgentCall::Origin::Conversation;
  call.conversation_id = context.scope.id;
  // The call borrows the context's engine by pointer, so it must not be kept beyond this function.
  call.engine = &context.engine;
  call.workspace = [](const db::Db& db, std::string_view conversation) { return workspace::selection(db, conversation); };
  auto target = TVL_TRY(args.classification.for_agent(call));
  // The comparison uses the parsed link, not the raw argument text. A match drops only the page;
  // the rest of the target stands and the download goes on.
  if (target.project_page && artifacts::same_public_endpoint(*target.project_page, link.url.href()))
    target.project_page.reset();
  return DownloadRequest{std::move(link), std::move(target)};
}

// Execute compares this value as a whole, so each field is part of what was approved. Anything
// that varies between two calls for the same request, such as a time, would make execution fail.
Value preview(const DownloadRequest& request) {
  const auto size_policy = tools::preview_text("preview.size_policy");
  const auto redirects = tools::preview_text("preview.web_redirects");
  auto warnings = Value::array();
  auto warning_messages = Value::array();
  // Both lists are filled in the same pass, so entry i of one is the same warning as entry i of
  // the other.
  for (const auto key : {"preview.web_unbound", "preview.download_only"}) {
    auto t = tools::preview_text(key);
    warnings.push_back(std::move(t.text));
    warning_messages.push_back(std::move(t.keyed));
  }
  return object({
      {"url", request.link.url.href()},
      {"filename", request.link.filename},
      {"sizePolicy", size_policy.text},
      {"sizePolicyMessage", size_policy.keyed},
      {"destination", "Mods/"},
      {"classification", tools::sorted(json::to_value(request.target).value_or(Value()))},
      {"redirects", redirects.text},
      {"redirectsMessage", redirects.keyed},
      {"warnings", std::move(warnings)},
      {"warningMessages", std::move(warning_messages)},
  });
}

std::string history_arguments(std::string_view arguments) {
  auto args = Args::from_history(arguments);
  if (!args) return "{}";
  auto link = sources::web_download::WebDownload::parse(args->transfer.url);
  if (!link) return "{}";
  // The address is replaced before the text is written, so the history holds the parsed link and
  // not the spelling the model used. No game is looked up here.
  args->transfer.url = link->url.href();
  auto text = args->to_text();
  return text ? *text : "{}";
}

tools::ToolDefinition WebDownloadTool::definition() const {
  tools::ToolDefinition d;
  d.name = "download_web_mod";
  d.effect = tools::Effect::Download;
  d.description =
      "仅用于用户明确点名通过管理器的直链下载工具传输公开 HTTPS ZIP/JAR/7z/RAR/tar.gz 归档。常规 Mod 下载请先用来源 MCP，"
      "无法取得文件时用 Playwright MCP 的浏览器下载。不要猜测 URL，不要提交网页、私有链接、登录链接或带参数/签名的地址。"
      "聊天未关联游戏时提供登记游戏 ID 或明确的游戏名称，作为 Mods 库游戏分类。结果不是目录版本、不会自动安装；"
      "安装需要另外核对文件和创建安装计划。";
  // The length limits inform the model only; request never reads this schema and relies on its own
  // parsers.
  d.parameters = download_tasks::agent_download_schema(
      object({{"url", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 2048}})}}), {"url"});
  return d;
}

Result<tools::PreparedTool> WebDownloadTool::prepare(const tools::ToolContext& context,
                                                     const Value& arguments) const {
  auto req = TVL_TRY(request(context, arguments));
  return tools::PreparedTool{std::nullopt, preview(req), tools::Effect::Download};
}

Result<Value> WebDownloadTool::execute(const tools::ToolContext& context, Value arguments,
                                       tools::PreparedTool prepared) const {
  auto req = TVL_TRY(request(context, arguments));
  // If link A was approved and the arguments now name link B, the url members differ and the call
  // ends here, before anything is fetched. A target that resolves to another game by now changes
  // the classification and is refused too.
  if (prepared.effect != tools::Effect::Download || prepared.plan || !(prepared.preview == preview(req)))
    return std::unexpected(AppError::denied("网页下载与审批的地址或文件名不一致"));
  download::ProgressFn progress;
  if (context.progress)
    progress = [&context](const download::DownloadProgress& p) {
      // A progress value that cannot be turned into JSON is skipped; the transfer does not fail
      // for it. The callback holds the context by reference, which must stay valid while the
      // download runs.
      auto value = json::to_value(p);
      if (value) context.report_progress(object({{"download", tools::sorted(*value)}}));
    };
  // 3 attempts, 0.5 s before the first retry, 1,800 s, no byte cap.
  const auto manager = TVL_TRY(download::DownloadManager::with_options(context.engine.paths(), download::DownloadOptions{},
                                                                       context.engine.env(), network_));
  // The same string goes to the transfer and to the recorded source, so the source names the
  // address that was requested.
  const std::string url = req.link.url.href();
  auto artifact = TVL_TRY(manager.download_web(url, req.link.filename, req.link.kind, {std::string(kWarning)}, progress,
                                               context.cancel));
  // Finishing consumes the target, so this must come after the preview comparison, which reads it.
  // A failed transfer has already returned above and files nothing.
  auto receipt = TVL_TRY(
      std::move(req.target).finish(context.engine, std::move(artifact), download_tasks::WebTransferSource{url}));
  return tools::sorted(TVL_TRY(json::to_value(receipt.into_user_paths())));
}

Result<void> register_tools(const tools::ToolRegistry& registry, sources::http::download_dns::Network network) {
  return registry.register_tool(std::make_shared<WebDownloadTool>(std::move(network)));
}

}  // namespace tvl::agent::web_download_tool
