// The filing tool: its definition, the preview that the approval binds, the
// entry id and the filing itself.

#include "agent/received_download/filing.h"

#include <vector>

#include "agent/history/history.h"
#include "agent/received_download/folders.h"
#include "agent/tools/schema.h"
#include "base/utf8/utf8.h"
#include "mods/mod_library/records.h"
#include "platform/util/util.h"

namespace tvl::agent::received_download {
namespace {

using json::Value;
using tools::object;
using tools::text_or_null;

// Turns a finished download into a library entry in two passes over the same file. Both passes go
// through inspect_call, which resolves the conversation's workspace, inspects the file and derives
// the preview from that inspection. Prepare returns just the preview, while execute repeats the
// inspection, compares the two previews and hands the still open file to the library. The entry id
// is a hash over the same inspected facts, so it is computed after the comparison has passed.
Value string_property(std::optional<int> max_length) {
  // Omitting maxLength leaves the length unbounded, as for gameName; minLength 1 still refuses an
  // empty string.
  if (!max_length) return object({{"minLength", 1}, {"type", "string"}});
  return object({{"maxLength", *max_length}, {"minLength", 1}, {"type", "string"}});
}

Value required(std::string_view key) { return Value::array({Value(key)}); }

// Workspace, inspection and preview: the job both operations run.
struct Inspected {
  // Holds the open receipt, so the file stays open as long as this value lives. Prepare lets it go
  // at the end of its job; execute keeps it until the library call returns.
  Inspection inspection;
  Value preview;
};

Result<Inspected> inspect_call(const transaction::FileEngine& engine, const std::string& conversation, const Args& args,
                               const runtime::CancellationToken& cancel,
                               const mod_library::PlaywrightDirectory& playwright) {
  // The workspace is looked up from the conversation on each call, so execute does not rely on a
  // value remembered from prepare.
  const auto workspace = TVL_TRY(history::History(engine.db()).conversation_workspace(conversation));
  auto inspection = TVL_TRY(inspect(engine, args, cancel, workspace, playwright));
  // The preview reads from the inspection, so it must be built before the inspection is moved into
  // the result.
  auto preview = receipt_preview(args, inspection.target, inspection.receipt, inspection.fingerprint);
  return Inspected{.inspection = std::move(inspection), .preview = std::move(preview)};
}

}  // namespace

// Execute compares this whole object with the approved one, so each field here is part of what the
// user agreed to. A value that differs between two runs over an unchanged file, such as a time,
// would make every filing fail.
json::Value receipt_preview(const Args& args, const Target& target, const Receipt& receipt,
                            const ReceiptFingerprint& fingerprint) {
  return object({{"gameId", text_or_null(target.game_id)},
                 {"gameName", target.game_name},
                 {"filename", args.filename},
                 {"modName", args.entry_name()},
                 {"projectPage", text_or_null(args.project_page)},
                 {"receiptFolder", folder_name(receipt.folder)},
                 {"sourcePath", utf8::lossy(receipt.path.native())},
                 {"sourceFingerprint", fingerprint.to_json()},
                 {"warnings", Value::array({Value(kNotProvenance), Value(kArchiveOnly)})}});
}

std::string receipt_key_text(const Args& args, const Target& target, Folder folder, std::string_view sha256) {
  auto key = Value::array();
  // The target is tagged with its kind, so a game whose id is "abc" and a game merely named "abc"
  // give different keys. The id wins when the target has one, and the name is then left out of the
  // key.
  if (target.game_id) key.push_back(Value::array({Value("gameId"), Value(*target.game_id)}));
  else key.push_back(Value::array({Value("gameName"), Value(target.game_name)}));
  key.push_back(folder_name(folder));
  key.push_back(args.filename);
  key.push_back(args.entry_name());
  // An absent project page is written as null and not skipped, so the array has six elements in a
  // fixed order.
  key.push_back(text_or_null(args.project_page));
  key.push_back(sha256);
  // Strings only: writing cannot fail.
  return TVL_MUST(json::to_text(key));
}

// The id depends on the exact bytes of the key text. Reordering the elements or changing how one
// is written would give an already filed receipt a new id.
std::string library_entry_id(std::string_view key_text) { return "received-" + util::sha256_bytes(key_text); }

tools::ToolDefinition ReceivedModTool::definition() const {
  tools::ToolDefinition d;
  d.name = "file_received_mod";
  d.description =
      "将已下载完成的归档收入管理器 Mods，不会安装。RAR 仅支持非加密单卷归档。只传已登记游戏的 gameId "
      "或准确的游戏名称 gameName（也可用于未登记游戏）。仅使用 list_mod_receipt_folders 中的 incoming "
      "或原厂 Playwright 输出目录；提供下载完成事件所报告的实际保存文件名（不是建议文件名，不含任何目录或 "
      "URL），仅从目录直属文件验证收件。其他保存位置须用桌面文件选择器，不能通过此工具导入。projectPage "
      "仅为可选的公开项目网页（无凭据、查询参数或片段），不是下载 URL 或来源/版本证据。";
  d.parameters = object({{"additionalProperties", false},
                         {"oneOf", Value::array({object({{"required", required("gameId")}}),
                                                 object({{"required", required("gameName")}})})},
                         {"properties", object({{"gameId", string_property(512)},
                                                {"gameName", string_property(std::nullopt)},
                                                {"filename", string_property(180)},
                                                {"modName", string_property(512)},
                                                {"projectPage", string_property(2048)}})},
                         {"required", required("filename")},
                         {"type", "object"}});
  d.effect = tools::Effect::Download;
  return d;
}

std::optional<std::string> ReceivedModTool::history_arguments(std::string_view arguments) const {
  auto parsed = json::parse(arguments);
  // Text that is not JSON and JSON that Args refuses end the same way, so unread input is not
  // copied into the history.
  if (!parsed) return std::string("{}");
  auto args = Args::parse(*parsed);
  if (!args) return std::string("{}");
  return args->history_text();
}

Result<tools::PreparedTool> ReceivedModTool::prepare(const tools::ToolContext& context,
                                                     const json::Value& arguments) const {
  TVL_TRY(check_caller(context));
  auto args = TVL_TRY(Args::parse(arguments));
  // The job captures copies of its inputs, so it does not refer to the caller's arguments while it
  // runs on the pool.
  auto preview = TVL_TRY(blocking<Value>(
      context.engine, [engine = context.engine, id = context.scope.id, args, cancel = context.cancel,
                       playwright = playwright_]() -> Result<Value> {
        auto inspected = TVL_TRY(inspect_call(engine, id, args, cancel, playwright));
        // The receipt closes here: nothing stays open while the user decides.
        return std::move(inspected.preview);
      }));
  return tools::PreparedTool{.plan = std::nullopt, .preview = std::move(preview), .effect = tools::Effect::Download};
}

Result<json::Value> ReceivedModTool::execute(const tools::ToolContext& context, json::Value arguments,
                                             tools::PreparedTool prepared) const {
  TVL_TRY(check_caller(context));
  auto args = TVL_TRY(Args::parse(arguments));
  // Prepare returns the Download effect and no plan; anything else did not come from this tool's
  // prepare and is refused before any file is touched.
  if (prepared.effect != tools::Effect::Download || prepared.plan) return fail(changed());
  auto entry = TVL_TRY(blocking<mod_library::LibraryEntry>(
      context.engine, [engine = context.engine, id = context.scope.id, args, cancel = context.cancel,
                       playwright = playwright_, approved = std::move(prepared.preview)]() -> Result<mod_library::LibraryEntry> {
        auto inspected = TVL_TRY(inspect_call(engine, id, args, cancel, playwright));
        // The preview carries the fingerprint and path, so a file whose content was replaced after
        // approval gives a different preview and stops here, before the library is called.
        if (!(inspected.preview == approved)) return fail(changed());
        const auto& [target, receipt, fingerprint] = inspected.inspection;
        const auto entry_id = library_entry_id(receipt_key_text(args, target, receipt.folder, fingerprint.sha256));
        // The comparison covers the file as it was inspected; this check comes right before the
        // hand-over and ends the job if it fails.
        TVL_TRY(receipt.verify_at_path());
        const mod_library::ArchiveDescription archive{.id = entry_id,
                                                      .source = receipt.path,
                                                      .filename = args.filename,
                                                      .sha256 = fingerprint.sha256,
                                                      .size = static_cast<std::int64_t>(fingerprint.size)};
        // The file is lent, not given: `inspected` still owns it and must outlive the ingest call
        // below.
        const mod_library::Receipt held{.file = receipt.file.get(),
                                        .identity = fingerprint.identity,
                                        .display_name = args.entry_name(),
                                        .cancel = cancel,
                                        .project_page = args.project_page};
        std::optional<std::string_view> game_id;
        // This is a view into the target's own string, valid while `inspected` lives. It stays
        // empty for a target without an id, which is then passed by name alone.
        if (target.game_id) game_id = *target.game_id;
        return mod_library::ingest_received_checked(engine, archive, target.game_name, game_id, held, playwright);
      }));
  return json::to_value(entry);
}

Result<void> register_tools(const tools::ToolRegistry& registry, const mod_library::PlaywrightDirectory& playwright) {
  std::vector<tools::SharedTool> batch;
  // Each tool keeps its own copy of the reader, so neither depends on the caller's object
  // afterwards.
  batch.push_back(std::make_shared<ReceiptFoldersTool>(playwright));
  batch.push_back(std::make_shared<ReceivedModTool>(playwright));
  return registry.register_batch(std::move(batch));
}

}  // namespace tvl::agent::received_download
