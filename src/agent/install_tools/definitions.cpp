// What the install tools tell the model. The descriptions are behaviour:
// they tell the model which tool comes first and what it may not bypass.

#include <array>
#include <utility>
#include <vector>

#include "agent/install_tools/install_tools.h"
#include "agent/tools/schema.h"

namespace tvl::agent::install_tools {
namespace {

using json::Value;
using tools::object;

Value str() { return object({{"type", "string"}}); }
Value str(std::string_view description) { return object({{"type", "string"}, {"description", description}}); }
// Keeps the names in the order given. The same array form serves for "enum", for "required" and
// for a "type" that admits more than one JSON type.
Value strings(std::initializer_list<std::string_view> names) {
  auto out = Value::array();
  for (auto name : names) out.push_back(Value(name));
  return out;
}
// A string schema limited to the listed names. Callers that need a description set it on the
// returned value afterwards.
Value enumeration(std::initializer_list<std::string_view> names) {
  return object({{"type", "string"}, {"enum", strings(names)}});
}
// Null is an accepted value of the property here, which is different from leaving the key out. A
// caller that has no ID for a field can therefore say so openly.
Value nullable_string() { return object({{"type", strings({"string", "null"})}}); }

// An object schema of the family's form at any level.
Value closed(Value properties, std::initializer_list<std::string_view> required) {
  return tools::schema(std::move(properties), required);
}

// Once the object is sent, both keys are required, with 1 to 3 tags of 1 to 48 characters each.
// The object as a whole stays optional: describe() adds it to the properties and not to the
// required names, and suggestion() reads its absence as no suggestion.
Value organization() {
  auto tag = object({{"type", "string"}, {"minLength", 1}, {"maxLength", 48}});
  return object(
      {{"type", "object"},
       {"description", "可选的展示名和分类建议，用于预览和兼容旧请求。仅传已核实的名称和标签。安装成功后的整理由管理器负责。"},
       {"properties",
        object({{"displayName", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 200}})},
                {"tags", object({{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", std::move(tag)}})}})},
       {"required", strings({"displayName", "tags"})},
       {"additionalProperties", false}});
}

// The "request" of install_library_mod. The schema requires just the game, the artifact and the
// mode. Which other keys belong to which mode is told in descriptions, so a request that passes
// the schema can still be refused when it is read or planned.
Value library_request() {
  auto mapping = closed(
      object({{"source", str("archive 填 archiveEntries 中的完整成员路径（含包内目录），不填外层包名或磁盘路径。singleFile "
                             "填库内原始文件名。")},
              {"destination", str("安装根下的相对文件路径，含目标文件名。传 modType 时以适配类型的根为准，否则以登记的游戏根为准。")}}),
      {"source", "destination"});
  auto source_kind = enumeration({"singleFile", "archive"});
  // Set after the enumeration is built, so the description stands behind "type" and "enum". That
  // is why the value goes through tools::sorted where it is placed in the properties.
  source_kind.set("description", "仅 mode=approvedMappings 使用。archive 逐文件部署归档成员，singleFile 原样部署一个游戏原生载荷。");
  return closed(object({{"gameId", str()},
                        {"artifactId", str()},
                        {"mode", enumeration({"adapter", "approvedMappings"})},
                        {"modType", str()},
                        {"folderName", str()},
                        {"fomodSelection", enumeration({"automatic"})},
                        {"sourceKind", tools::sorted(source_kind)},
                        {"mappings", object({{"type", "array"}, {"items", std::move(mapping)}})}}),
                {"gameId", "artifactId", "mode"});
}

// The "request" of both plan_install and install_mod. Its property names are the same set as
// kRequestKeys in install_tools.cpp, and the two must change together: a key offered here but
// absent there is dropped before the request is read, without an error.
Value install_request() {
  auto fomod = enumeration({"automatic"});
  fomod.set("description", "仅适用于 modType=fomod。由后端从校验过的归档选定文件。使用时省略 mappings。");
  auto mapping = closed(object({{"source", str()}, {"destination", str()}}), {"source", "destination"});
  return closed(object({{"gameId", str()},
                        {"artifactPath", str()},
                        {"filename", str()},
                        {"name", str()},
                        {"modType", str()},
                        {"version", str()},
                        {"expectedSha256", str()},
                        {"folderName", str()},
                        {"source", str()},
                        {"sourceModId", str()},
                        {"replaceInstallId", str()},
                        {"fomodSelection", tools::sorted(fomod)},
                        {"mappings", object({{"type", "array"}, {"items", std::move(mapping)}})}}),
                {"gameId", "artifactPath", "filename", "name", "modType"});
}

// One text for two tools, so it has to name both and say which of them previews and which
// executes. An edit reaches the model under both names.
constexpr std::string_view kInstallDescription =
    "按适配包安装。用下载原始路径和文件名。安装确定性 FOMOD 时传 modType=fomod 和 fomodSelection=automatic，省略 "
    "mappings。后端从校验过的归档生成完整计划。需要人工选择时，先用 preview_fomod 并让用户确认选项及映射。plan_install "
    "生成完整预览，install_mod 按审批策略执行，自动模式提交后返回 status、transactionId 和 "
    "fileCount。精确版本取自下载记录。用户明确要求替换已装同一项目的不同版本时，传其 "
    "replaceInstallId。旧版专有文件移入回收站，阻止覆盖用户修改及共享文件。不要据显示版本猜测兼容性。";

// The properties, required names, description and class of one tool; the
// "organization" property is added afterwards where it belongs.
struct Shape {
  Value properties;
  // Views into string literals, as is the description, so a Shape may be returned and moved
  // freely. Text built at run time would dangle here.
  std::vector<std::string_view> required;
  std::string_view description;
  tools::Effect effect = tools::Effect::ReadOnly;
};

// The single table of what each install tool takes, says and is allowed to do. The first matching
// name wins, and a name that matches nothing falls through to an empty read-only shape instead of
// an error. A tool added to kNames therefore needs its branch here, or it is offered without
// parameters or description.
Shape shape(std::string_view name) {
  using tools::Effect;
  if (name == "list_mod_library")
    return {object({{"game_id", str()}}),
            {"game_id"},
            "列出当前已登记游戏可用的 Mods 原包、artifactId、来源和作者项目页。game_id 是本机登记 ID。gameId "
            "为空的条目下载时按游戏名分类。",
            Effect::ReadOnly};
  if (name == "match_mod_install")
    return {object({{"game_id", str()}, {"artifact_id", str()}}),
            {"game_id", "artifact_id"},
            "只读核对目标游戏的本地适配规则、已校验原包、README、归档清单及 FOMOD。若 activeInstallId 非空，先用当前 "
            "game_id 和该安装 ID 调用 inspect_install，按报告核对已有部署。根据候选状态选择安装方法，需要用户选择时询问具体"
            "选项。手工映射时从 archiveEntries 取实际文件的完整成员路径（含包内目录）。archiveEntriesTruncated 为 true "
            "时先补查所需成员，勿猜文件名或用外层 ZIP 文件名代替。",
            Effect::ReadOnly};
  // The arguments sit one level down under "request" with camelCase keys, unlike the flat
  // snake_case arguments of the listing tools. subject() has to know this difference to find the
  // game ID.
  if (name == "install_library_mod")
    return {object({{"request", library_request()}}),
            {"request"},
            "从目标游戏的 Mods 库安装或重装原包，准备并按审批提交同一份复制计划。先运行 match_mod_install。mode=adapter "
            "使用已匹配的 modType。mode=approvedMappings 按作者说明或用户选项逐文件映射。部署 ZIP 成员时用 "
            "sourceKind=archive，不能复制外层 ZIP 来代替或冒充组件。仅在适配规则或作者说明明确要求游戏读取原文件时，才用 "
            "sourceKind=singleFile 原样部署，例如 Minecraft JAR。省略 modType 时目标相对已登记的游戏根。匹配结果中的 "
            "activeInstallId 非空时先用 inspect_install 核对该安装及建议操作。其他目标冲突可用 list_installs 和 "
            "inspect_install 核对归属。",
            Effect::Change};
  // The Change effect is also tested at execution: handle() denies the binding when the prepared
  // effect is anything else. The same holds for forget_uninstalled_mod below.
  if (name == "bind_mod_library_entry")
    return {object({{"game_id", str()}, {"artifact_id", str()}}),
            {"game_id", "artifact_id"},
            "把下载时尚未登记游戏的库条目关联到用户选定的本机游戏实例。同名候选先让用户指定目标。",
            Effect::Change};
  if (name == "forget_uninstalled_mod")
    return {object({{"game_id", str()}, {"install_id", str()}}),
            {"game_id", "install_id"},
            "仅用于用户明确要求从管理列表删除：卸载或回滚成功后，或 inspect_install 建议 forget_missing_files "
            "时，移除同一游戏的记录。文件均已缺失时无需卸载、回滚或补回文件。保留磁盘归档和审计历史。普通卸载不要调用。",
            Effect::Change};
  // Both names share schema and text and differ in effect. plan_install stays ReadOnly because it
  // returns the preview and applies nothing, while install_mod carries its plan on to commit().
  if (name == "plan_install" || name == "install_mod")
    return {object({{"request", install_request()}}), {"request"}, kInstallDescription,
            name == "install_mod" ? Effect::Change : Effect::ReadOnly};
  if (name == "list_installs")
    return {object({{"game_id", str()}}),
            {"game_id"},
            "读取游戏安装事务、逐文件清单和状态。downloadOrigin 记录部署时的来源、项目和精确版本 ID；null "
            "表示未绑定，不要从显示版本推断。记录不证明来源真实性或加载器已启用。状态 partly_rolled_back 表示其更改未能完全"
            "撤销，部分文件仍在游戏目录中，不是未执行的计划",
            Effect::ReadOnly};
  // Both IDs are required, matching the reader of InspectInstallArgs. The game ID is compared with
  // the install record, so it is a check on the caller and not a search key.
  if (name == "inspect_install")
    return {object({{"game_id", str()}, {"install_id", str()}}),
            {"game_id", "install_id"},
            "只读检查一个安装的文件指纹、缺失或修改、覆盖过的原文件和与其他安装的路径重叠。协调预览可能建议安全卸载、回滚、"
            "仅移除文件均缺失的记录（forget_missing_files）或人工审查。rollbackTransactionId 只是建议，不会自动执行；本工具不"
            "调用 reconcile、不创建计划、不修改文件或数据库",
            Effect::ReadOnly};
  // The game ID is offered but not required. Without it, subject() takes the game from the install
  // record and adds it to the arguments that are checked.
  if (name == "uninstall_mod")
    return {object({{"game_id", str()}, {"install_id", str()}}),
            {"install_id"},
            "按游戏与安装记录核对归属，将独占且未修改的文件移入回收站。覆盖过原文件时用带 game_id、install_id 的 "
            "rollback_transaction 恢复备份。",
            Effect::Change};
  // A transaction ID alone is enough, since rollback_subject() looks up the linked install. When
  // either of the other two IDs is given, both are needed, because check_uninstall_action() then
  // reads both as text.
  if (name == "rollback_transaction")
    return {object({{"transaction_id", str()}, {"game_id", str()}, {"install_id", str()}}),
            {"transaction_id"},
            "回滚一个已提交文件事务，或完成一个未能完全撤销（partly_rolled_back）的事务的回滚，展示原计划影响；冲突时保留"
            "现场而非强行覆盖。已回滚的事务被拒绝（无需再次回滚）",
            Effect::Change};
  // Reached for names outside the table. The effect is the least permissive one, so an unlisted
  // name does not come out as a change.
  return {object({}), {}, "", Effect::ReadOnly};
}

}  // namespace

// Turns a Shape into the definition the model sees. effect_of() in install_tools.cpp calls this as
// well, so the effect announced with the tool and the one put into a prepared call come from the
// same table entry.
tools::ToolDefinition InstallTool::describe(std::string_view name) {
  auto s = shape(name);
  tools::ToolDefinition d;
  d.name = std::string(name);
  d.description = std::string(s.description);
  d.effect = s.effect;
  auto properties = std::move(s.properties);
  // These three tools pass their arguments through suggestion() when they plan, so they alone get
  // the extra key. It stands beside "request" at the top level, not inside it.
  if (name == "install_library_mod" || name == "plan_install" || name == "install_mod")
    properties = tools::sorted([&] {
      // The addition is made on a copy, and the sorted result then replaces the captured value.
      auto p = properties;
      p.add("organization", organization());
      return p;
    }());
  // Follows the order of the shape. "organization" is left out on purpose of meaning: omitting it
  // must remain a valid call.
  auto required = Value::array();
  for (auto key : s.required) required.push_back(Value(key));
  d.parameters = object({{"type", "object"},
                         {"properties", std::move(properties)},
                         {"required", std::move(required)},
                         {"additionalProperties", false}});
  return d;
}

// The model passes on the dependency list it got from resolve_mod, and the tool compares it with
// install records. The definition is written out here because this tool is a class of its own and
// has no entry in shape().
tools::ToolDefinition CheckModrinthDependencies::definition() const {
  // The dependency type is the one required key. The project and version IDs may be null or
  // absent, because a source can name a dependency by one of them or by neither.
  auto dependency = closed(object({{"dependency_type", enumeration({"required", "optional", "embedded", "incompatible"})},
                                   {"project_id", nullable_string()},
                                   {"version_id", nullable_string()},
                                   {"file_name", object({{"type", strings({"string", "null"})}, {"description", "仅供显示"}})}}),
                           {"dependency_type"});
  // The list must be present but may be null, up to 128 items. Null says the dependencies are
  // unknown and an empty array says there are none, and the two must not be merged.
  auto dependencies =
      object({{"type", strings({"array", "null"})}, {"maxItems", 128}, {"items", std::move(dependency)}});
  auto request = closed(object({{"gameId", str()},
                                {"dependencies", std::move(dependencies)},
                                {"replaceInstallId", nullable_string()}}),
                        {"gameId", "dependencies"});
  tools::ToolDefinition d;
  d.name = "check_modrinth_dependencies";
  d.effect = tools::Effect::ReadOnly;
  d.description =
      "仅根据目标游戏的管理器安装记录，核对 Modrinth 直接依赖的精确项目或版本 ID。使用 resolve_mod 为确切 Modrinth "
      "版本返回的原始 dependencies 和目标游戏在管理器中的 gameId；不要猜测 ID，也不要把未知的 null 改成空数组。仅在评估替换"
      "安装时传 replaceInstallId，以排除待替换的记录。不访问来源、不下载、不修改安装记录或文件、不自动安装；结果不验证哈希、"
      "加载器状态或兼容性。";
  d.parameters = tools::schema(object({{"request", std::move(request)}}), {"request"});
  return d;
}

// Needs both IDs, each at most 128 characters. Like the dependency check, it is described here and
// not through shape().
tools::ToolDefinition VerifyInstallFiles::definition() const {
  auto id = object({{"type", "string"}, {"maxLength", 128}});
  tools::ToolDefinition d;
  d.name = "verify_install_files";
  d.effect = tools::Effect::ReadOnly;
  d.description =
      "用 list_installs 返回的游戏 ID 和完整部署的安装 ID，只读核验当前文件是否匹配安装清单中的大小与 "
      "SHA-256。可用来诊断某个 Mod 的缺失或修改；报告仅列计数及少量相对路径，不返回文件内容，不联网或修复。未核验不代表文件"
      "损坏；匹配不证明加载器已启用。";
  d.parameters = tools::schema(object({{"game_id", id}, {"install_id", id}}), {"game_id", "install_id"});
  return d;
}

}  // namespace tvl::agent::install_tools
