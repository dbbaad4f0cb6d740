// The publish_plugin agent tool.

#include "publishing/agent_publication_tool/publication_tool.h"

#include <memory>
#include <utility>

#include "agent/tools/schema.h"
#include "base/utf8/utf8.h"

namespace tvl::agent::publication_tool {
namespace {

using json::Value;
using tools::object;

// One keyed error for every wrong form of the arguments, so the model gets the same instruction
// whichever rule it broke.
AppError bad_arguments() {
  return AppError::invalid("请只提供 draft_id 或 slug 中的一项").keyed("publication.draft_or_slug", {});
}
// fault: the shell always gives the flow its steps
AppError not_wired() { return AppError::unsupported("适配包发布流程尚未接入"); }

// Null becomes an absent value and any other non-string is an error. A blank string still passes
// here; publish_args refuses it at the end.
Result<std::optional<std::string>> optional_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(bad_arguments());
  return std::optional<std::string>(v.as_string());
}

// The id and digest of a prepared record, read back from the preview.
struct RecordKey {
  std::string id;
  std::string digest;
};

// The pointer leads into the given object, so that object must outlive it. A value that is not an
// object and a missing key give the same error, while a member holding null is returned as found.
Result<const Value*> member(const Value& object, std::string_view key) {
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  if (v == nullptr) return std::unexpected(AppError::json("publication record without " + std::string(key)));
  return v;
}

Result<std::string> string_member(const Value& object, std::string_view key) {
  const Value* v = TVL_TRY(member(object, key));
  if (!v->is_string()) return std::unexpected(AppError::json("publication record " + std::string(key) + " is not text"));
  return v->as_string();
}

// The id sits at the top of the record and the digest one level down: {"id": "7", "preview":
// {"digest": "ab"}} gives id 7 and digest ab.
Result<RecordKey> record_key(const Value& record) {
  RecordKey key;
  key.id = TVL_TRY(string_member(record, "id"));
  key.digest = TVL_TRY(string_member(*TVL_TRY(member(record, "preview")), "digest"));
  return key;
}

}  // namespace

// Reads either form into the same two optionals and judges them together afterwards, so the rule
// of exactly one source is written once.
Result<PublishArgs> publish_args(const json::Value& arguments) {
  PublishArgs args;
  if (arguments.is_array()) {
    const auto& items = arguments.items();
    if (items.empty() || items.size() > 2) return std::unexpected(bad_arguments());
    // Position decides the meaning: ["a"] names a draft, while [null, "b"] leaves the draft absent
    // and names the slug.
    args.draft_id = TVL_TRY(optional_text(items[0]));
    if (items.size() == 2) args.slug = TVL_TRY(optional_text(items[1]));
  } else if (arguments.is_object()) {
    bool draft_seen = false;
    bool slug_seen = false;
    for (const auto& m : arguments.members()) {
      // The seen flags send a repeated key to the error branch, together with unknown keys.
      // Without them the later of two values would silently win.
      if (m.key == "draft_id" && !draft_seen) {
        args.draft_id = TVL_TRY(optional_text(m.value));
        draft_seen = true;
      } else if (m.key == "slug" && !slug_seen) {
        args.slug = TVL_TRY(optional_text(m.value));
        slug_seen = true;
      } else {
        return std::unexpected(bad_arguments());
      }
    }
  } else {
    return std::unexpected(bad_arguments());
  }
  // Equal means both given or both absent, and both cases are refused. After this line exactly one
  // optional holds a value.
  if (args.draft_id.has_value() == args.slug.has_value()) return std::unexpected(bad_arguments());
  const auto& given = args.draft_id ? *args.draft_id : *args.slug;
  // Trimming serves only this test; the stored text keeps its spaces.
  if (utf8::trim_white_space(given).empty()) return std::unexpected(bad_arguments());
  return args;
}

Result<json::Value> publish_result(const json::Value& record) {
  const auto key = TVL_TRY(record_key(record));
  const Value& preview = *TVL_TRY(member(record, "preview"));
  // record_key has already failed for anything but an object, so find can be called here. An
  // absent remote becomes a null plugin instead of an error.
  const Value* remote = record.find("remote");
  auto result = Value::object();
  result.add("plugin", remote != nullptr ? *remote : Value());
  result.add("previewDigest", key.digest);
  result.add("publicationId", key.id);
  result.add("state", TVL_TRY(string_member(record, "state")));
  result.add("target", *TVL_TRY(member(preview, "target")));
  return result;
}

// The oneOf states the same choice that publish_args enforces. minLength still admits a text of
// spaces alone, so the check in prepare remains necessary.
tools::ToolDefinition PublishPlugin::definition() const {
  tools::ToolDefinition d;
  d.name = "publish_plugin";
  d.description = "准备发布到 Brennix。只提供 draft_id 或 slug 中的一项；管理器核对自动生成的发布信息和完整文件原文，并按当前权限模式提交。";
  d.effect = tools::Effect::Outbound;
  const auto text = [] { return object({{"type", "string"}, {"minLength", 1}}); };
  d.parameters = object({{"type", "object"},
                         {"properties", object({{"draft_id", text()}, {"slug", text()}})},
                         {"oneOf", Value::array({object({{"required", Value::array({"draft_id"})}}),
                                                 object({{"required", Value::array({"slug"})}})})},
                         {"additionalProperties", false}});
  return d;
}

Result<tools::PreparedTool> PublishPlugin::prepare(const tools::ToolContext& context,
                                                   const json::Value& arguments) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  // Arguments are judged before the wiring, so a malformed call gets the argument error even when
  // the flow has no prepare step.
  auto source = TVL_TRY(publish_args(arguments));
  if (!flow_.prepare) return std::unexpected(not_wired());
  auto record = TVL_TRY(flow_.prepare(source, context.engine, settings_, context.cancel));
  // The whole record becomes the preview, since execute takes the id and digest back from it. The
  // missing plan is also what execute checks for.
  return tools::PreparedTool{
      .plan = std::nullopt, .preview = std::move(record), .effect = tools::Effect::Outbound, .always_asks = true};
}

// The call's arguments are ignored. What is approved and sent is named by the reviewed preview
// alone, so changed arguments cannot redirect the publication.
Result<json::Value> PublishPlugin::execute(const tools::ToolContext& context, json::Value,
                                           tools::PreparedTool prepared) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (prepared.effect != tools::Effect::Outbound || prepared.plan)
    // fault: prepare gives every publication an outbound preview without a plan
    return std::unexpected(AppError::denied("发布审批类型不匹配"));
  const auto key = TVL_TRY(record_key(prepared.preview));
  // Both steps are checked before the first one runs, so a record is not approved when there is no
  // step to send it.
  if (!flow_.approve || !flow_.publish) return std::unexpected(not_wired());
  // The approval must have succeeded before the send starts; its error ends the call here. The
  // closure copies the step, the engine and the key because it runs on another thread, and the
  // bool merely gives the job a value to return.
  TVL_TRY(tools::run_blocking<bool>(
      context.engine,
      [approve = flow_.approve, engine = context.engine, key]() -> Result<bool> {
        TVL_TRY(approve(engine, key.id, key.digest));
        return true;
      },
      // fault: only when the approval job itself is lost
      "发布审批失败"));
  auto record = TVL_TRY(flow_.publish(context.engine, key.id, key.digest, settings_, context.cancel));
  return publish_result(record);
}

Result<void> register_tools(const tools::ToolRegistry& registry, const settings::Settings& settings,
                            PublicationFlow flow) {
  // The tool gets its own copy of the settings at registration, and prepare and execute both use
  // that copy.
  return registry.register_tool(std::make_shared<PublishPlugin>(settings, std::move(flow)));
}

}  // namespace tvl::agent::publication_tool
