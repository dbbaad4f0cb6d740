// The receipt folders, the caller check both tools share, and the folder
// listing tool.

#include "agent/received_download/folders.h"

#include "base/utf8/utf8.h"
#include "store/storage/storage.h"

namespace tvl::agent::received_download {

// Resolves the receipt folders and serves the listing tool that reports them. Both listing
// operations first pass check_listing, which builds on the caller check shared with the filing
// tool. Prepare then answers with an empty preview and touches no folder; the paths are resolved
// on the blocking pool during execute, so they reflect the configuration at that moment.
Result<Folders> Folders::configured(const transaction::FileEngine& engine,
                                    const mod_library::PlaywrightDirectory& playwright) {
  const auto& layout = engine.paths();
  Folders out{.incoming = layout.root() / "downloads" / "incoming", .playwright = std::nullopt};
  // The incoming folder is checked first, and a failure returns before the playwright
  // configuration is read.
  TVL_TRY(layout.stable_directory(out.incoming));
  TVL_TRY(layout.guard_file_path(out.incoming, {}, false));
  out.playwright = TVL_TRY(mod_library::playwright_receipt_dir(engine, playwright));
  return out;
}

Result<void> check_caller(const tools::ToolContext& context) {
  // Cancellation is tested before the caller's kind, so a cancelled call from outside an agent
  // conversation reports Cancelled, not Denied.
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!context.is_agent())
    return std::unexpected(AppError::denied(std::string(kAgentOnly)).keyed("received.agent_only", {}));
  return {};
}

namespace {

Result<void> check_listing(const tools::ToolContext& context, const json::Value& arguments) {
  TVL_TRY(check_caller(context));
  // The kind is tested first because members() is meant for objects. {} passes; null, [] and
  // {"a":1} are refused.
  if (!arguments.is_object() || !arguments.members().empty())
    return std::unexpected(AppError::invalid("接收目录查看不接受参数"));
  return {};
}

// Paths may hold bytes that are not valid UTF-8, which JSON text cannot carry, so the result is
// for display and may differ from the real path.
json::Value path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

}  // namespace

tools::ToolDefinition ReceiptFoldersTool::definition() const {
  tools::ToolDefinition d;
  d.name = "list_mod_receipt_folders";
  d.description =
      "读取管理器下载收件目录 incoming 与原厂 Playwright 的输出目录 playwright（不可用时为 null）。"
      "可把 incoming 作为第三方 MCP 的明确下载保存目录；只接受直接存放在目录里的已完成归档。"
      "其他目录中的文件请使用桌面 Mods 页的选择器。";
  d.parameters = tools::object(
      {{"additionalProperties", false}, {"properties", json::Value::object()}, {"type", "object"}});
  d.effect = tools::Effect::ReadOnly;
  return d;
}

std::optional<std::string> ReceiptFoldersTool::history_arguments(std::string_view arguments) const {
  auto parsed = json::parse(arguments);
  // Spacing is normalised: "{ }" is recorded as "{}", while "[]" and unparsable text become
  // "null".
  if (parsed && parsed->is_object() && parsed->members().empty()) return std::string("{}");
  return std::string("null");
}

Result<tools::PreparedTool> ReceiptFoldersTool::prepare(const tools::ToolContext& context,
                                                        const json::Value& arguments) const {
  TVL_TRY(check_listing(context, arguments));
  return tools::PreparedTool{.plan = std::nullopt, .preview = json::Value::object(), .effect = tools::Effect::ReadOnly};
}

Result<json::Value> ReceiptFoldersTool::execute(const tools::ToolContext& context, json::Value arguments,
                                                tools::PreparedTool /*prepared*/) const {
  // The check runs again because the call may have been cancelled since prepare.
  TVL_TRY(check_listing(context, arguments));
  auto folders = TVL_TRY(blocking<Folders>(
      context.engine, [engine = context.engine, playwright = playwright_]() {
        return Folders::configured(engine, playwright);
      }));
  // A missing playwright folder is reported as null and the key stays, so the answer has the same
  // three keys either way.
  return tools::object({{"incoming", path_text(folders.incoming)},
                        {"outsideFolders", "使用桌面 Mods 页的文件选择器；不要把绝对路径传给 file_received_mod"},
                        {"playwright", folders.playwright ? path_text(*folders.playwright) : json::Value()}});
}

}  // namespace tvl::agent::received_download
