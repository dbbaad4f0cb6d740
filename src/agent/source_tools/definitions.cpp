// The six definitions, the narrowed download definition for outside
// clients, and the retry arguments' history form.

#include "agent/source_tools/source_tools.h"
#include "agent/tools/schema.h"
#include "mods/download_tasks/classification.h"

namespace tvl::agent::source_tools {
namespace {

using json::Value;
using tools::object;

Value type(std::string_view t) { return object({{"type", t}}); }
// Allows an explicit null as well as a value: nullable("string") gives {"type": ["string",
// "null"]}, so a model can send null for a filter instead of leaving the key out.
Value nullable(std::string_view t) { return object({{"type", Value::array({Value(t), Value("null")})}}); }
Value uuid() { return object({{"type", "string"}, {"format", "uuid"}}); }
Value string_list() { return object({{"type", "array"}, {"items", type("string")}}); }

// Only query is required, and limit and offset state no range. prepare passes the arguments on
// unread, so a value of the wrong type is reported when search reads them into a SearchQuery.
Value search_parameters() {
  return tools::schema(object({{"query", type("string")},
                               {"game_ids", type("object")},
                               {"game_version", type("string")},
                               {"loader", type("string")},
                               {"source_ids", string_list()},
                               {"limit", type("integer")},
                               {"offset", type("integer")}}),
                       {"query"});
}

// Paging is spelled out here: offset starts at 0, limit runs from 1 to 50 and is 20 by default.
// list_versions reads its arguments into a VersionListRequest without consulting this schema, so a
// bound changed here has to be checked against that reader.
Value version_parameters() {
  return tools::schema(
      object({{"source_id", type("string")},
              {"project_id", type("string")},
              {"game_id", nullable("string")},
              {"game_version", nullable("string")},
              {"loader", nullable("string")},
              {"offset", object({{"type", "integer"}, {"minimum", 0}, {"default", 0}})},
              {"limit", object({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 20}})}}),
      {"source_id", "project_id"});
}

// The description demands project_id except for an exact Modrinth version_id. The required list
// leaves it out, because naming it there would rule out that lookup by version alone.
Value resolve_parameters() {
  return tools::schema(object({{"source_id", type("string")},
                               {"project_id", type("string")},
                               {"version_id", type("string")},
                               {"game_id", type("string")},
                               {"game_version", type("string")},
                               {"loader", type("string")}}),
                       {"source_id"});
}

// project_pins is a map whose keys are not known in advance, so its properties can't be listed.
// propertyNames limits the keys and additionalProperties the values, both to 1 to 32 ASCII letters
// or digits: {"AbC123": "xYz9"} fits, while a key such as "my-mod" fails on its hyphen.
Value graph_parameters() {
  const Value id_pattern = object({{"pattern", "^[A-Za-z0-9]{1,32}$"}});
  return tools::schema(
      object({{"project_id", nullable("string")},
              {"version_id", type("string")},
              {"game_version", type("string")},
              {"loader", type("string")},
              {"project_pins", object({{"type", "object"},
                                       {"propertyNames", id_pattern},
                                       {"additionalProperties",
                                        object({{"type", "string"}, {"pattern", "^[A-Za-z0-9]{1,32}$"}})}})}}),
      {"version_id", "game_version", "loader"});
}

tools::ToolDefinition make(std::string_view name, std::string description, Value parameters, tools::Effect effect) {
  return tools::ToolDefinition{std::string(name), std::move(description), std::move(parameters), effect};
}

}  // namespace

// prepare copies the effect chosen here into the prepared call, and download and retry refuse any
// effect but Change. Giving either of those two tools another effect here would therefore make its
// execution fail.
tools::ToolDefinition SourceTool::definition() const {
  if (name_ == "search_mods")
    return make(name_,
                "在管理器内置目录搜索 Mod；这里只列原生提供方。本轮已连接的 Mod 平台 MCP（包括 Brennix）可独立查找和下载文件。"
                "未配置 Key 的来源会降级并返回状态。game_ids 使用来源原生游戏 ID，不是 Steam App ID；r7q 的 ID 是正整数，"
                "且不支持结构化游戏版本/加载器筛选",
                search_parameters(), tools::Effect::ReadOnly);
  if (name_ == "list_mod_versions")
    return make(name_,
                "只读列出来源项目的发布版本；当前支持 Modrinth 和 Thunderstore。已知但不支持列出版本的来源返回 unsupported "
                "状态，未知来源 ID 返回错误。game_id 是来源原生游戏 ID，不是本地登记 ID 或 Steam App ID。game_version 和 "
                "loader 仅按来源声明筛选，不代表已验证兼容；Thunderstore 不提供这两项声明时会返回 limited。原生目录解析使用"
                "本次查询的 source_id、project_id 和精确 version_id。常规下载按 system-mod-download 选择来源 MCP。",
                version_parameters(), tools::Effect::ReadOnly);
  if (name_ == "resolve_mod")
    return make(name_,
                "只读解析 Mod 版本与下载信息；有可下载文件时返回一次性 resolution_id，不返回直链。除 Modrinth 可仅凭精确 "
                "version_id 查询外，必须提供 project_id。Modrinth 的 dependencies 是选中版本的直接声明，null 表示未知，[] "
                "表示来源明确未声明；不要视为已满足，file_name 仅供辨识。兼容条件必须由用户游戏版本与加载器确定。r7q 的 "
                "version_id 是资源文件数字 ID；manual_download 不得当作可安装的直链",
                resolve_parameters(), tools::Effect::ReadOnly);
  if (name_ == "resolve_modrinth_dependency_graph")
    return make(name_,
                "从精确 Modrinth 版本读取必需依赖及其传递声明；必须提供已知的 Minecraft 版本和加载器。choice_required "
                "时列出候选让用户选择，再用 project_pins 提供用户选定的项目到精确版本 ID 映射。固定版本声明不会被覆盖。将循环、"
                "冲突、缺失和截断明确告诉用户；请求可以取消，单次上游连接无进展时会停止等待。返回截断图时不能视为核对完毕。"
                "complete 仅表示声明图完整，不验证本地文件或加载器状态。可以用 check_modrinth_dependencies "
                "分别对照已安装记录。此工具只读，不下载、不安装、不授予文件审批。",
                graph_parameters(), tools::Effect::ReadOnly);
  // The tool adds just resolution_id to the schema that download_tasks builds. In a conversation,
  // download_request parses the call with AgentDownloadArgs from that same module, so the field
  // names have to agree on both sides.
  if (name_ == "download_mod")
    return make(name_,
                "原生目录专用，仅用于明确要求按原生解析凭证下载的场景。常规 Mod 下载走来源 MCP，来源无法下载时走 Playwright "
                "MCP。用本会话 resolve_mod 返回的 download.resolution_id 下载；校验大小和 hash，并将归档保存到 Mods "
                "库。没有关联游戏时填写登记游戏 ID 或明确的游戏名称，作为 Mods 库游戏分类。不会自动安装。解析 ID "
                "只能用一次；传输失败且没有回执时重新解析同一精确版本。不要提交下载 URL 或复制解析元数据。",
                download_tasks::agent_download_schema(object({{"resolution_id", uuid()}}), {"resolution_id"}),
                tools::Effect::Change);
  // The schema comes from download_tasks, but the arguments are read by the json_read for
  // RetryArgs below, which refuses unknown keys. A field added to the schema must be added there
  // too.
  if (name_ == "retry_mod_library_download")
    return make(name_,
                "仅在单个新原生下载已保存、但尚未成功入库时使用其 artifactId。游戏必须与原下载一致；已关联游戏的聊天自动使用"
                "登记游戏。仅重试本地入库；若已经入库则验证并返回相同回执。不能接管历史下载、联网下载、安装或修改原回执元数据。",
                download_tasks::agent_retry_schema(), tools::Effect::Change);
  // Not one of the six: a definition that can never be approved.
  return make(name_, "", tools::schema(Value::object(), {}), tools::Effect::Forbidden);
}

// An outside client has no conversation whose linked game could be used, so its download form
// names the game directly or not at all. download_request reads this form in its McpSession
// branch.
tools::ToolDefinition SourceTool::inbound_definition() const {
  if (name_ != "download_mod") return definition();
  // The "not" clause forbids gameId and gameName together while leaving both optional:
  // resolution_id alone passes, resolution_id with either one passes, and all three fail.
  Value parameters = object({
      {"type", "object"},
      {"properties", object({{"resolution_id", uuid()},
                             {"gameId", object({{"type", "string"}, {"description", "本地登记游戏 ID"}})},
                             {"gameName", object({{"type", "string"}, {"description", "明确的游戏名称，可尚未登记"}})}})},
      {"required", Value::array({Value("resolution_id")})},
      {"not", object({{"required", Value::array({Value("gameId"), Value("gameName")})}})},
      {"additionalProperties", false},
  });
  // The effect must stay equal to the one in definition(), since prepare takes it from there for
  // inbound calls as well.
  return make(name_,
              "使用本 MCP 会话 resolve_mod 返回的 resolution_id 下载。提供一个登记游戏 ID（gameId）或明确的游戏名称"
              "（gameName）时归类到 Mods 库；两者都省略时保持旧版 downloads 回执，不入库。不会安装。",
              std::move(parameters), tools::Effect::Change);
}

Result<void> json_read(json::Node in, RetryArgs& out) {
  if (!in->is_object()) return std::unexpected(json::invalid_value(in, "struct RetryArgs"));
  json::ObjectReader r(in, "RetryArgs");
  // The chain is not checked link by link; finish() reports the outcome, including a missing
  // artifactId or a leftover key. An absent optional key leaves its field empty.
  r.required("artifactId", out.artifact_id).optional("gameId", out.game_id).optional("gameName", out.game_name);
  return r.finish();
}

// Absent games are left out instead of written as null: artifactId "a" with gameId "g" becomes
// {"artifactId":"a","gameId":"g"}. history_arguments relies on this for its compact text.
void json_write(json::Writer& w, const RetryArgs& a) {
  w.begin_object().field("artifactId", a.artifact_id);
  if (a.game_id) w.field("gameId", *a.game_id);
  if (a.game_name) w.field("gameName", *a.game_name);
  w.end_object();
}

// The text is rebuilt from the parsed record, never echoed, so the model's own spacing and key
// order don't reach the history. No value means that the tool has no special form; a retry call
// that can't be read, checked or written yields "{}" and not an error.
std::optional<std::string> SourceTool::history_arguments(std::string_view arguments) const {
  if (name_ != "retry_mod_library_download") return std::nullopt;
  auto args = json::from_text<RetryArgs>(arguments);
  if (!args || !download_tasks::valid_retry_artifact_id(args->artifact_id)) return "{}";
  // validate_metadata is given no engine, so this judges the game fields by themselves. The lookup
  // against the application's data belongs to retry_request.
  const download_tasks::ClassificationInput game{args->game_id, args->game_name, std::nullopt, std::nullopt};
  if (!game.validate_metadata()) return "{}";
  auto text = json::to_text(*args);
  return text ? *text : "{}";
}

}  // namespace tvl::agent::source_tools
