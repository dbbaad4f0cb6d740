// The adapter binding tool: strict arguments, the workspace's target game,
// the reviewed binding as preview, and its commit.

#include "agent/game_adapter_tool/game_adapter_tool.h"

#include <optional>

#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "base/json/json.h"

namespace tvl::agent::game_adapter_tool {
namespace {

using tools::object;
using tools::text_or_null;

struct BindingArgs {
  std::string slug;
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
};

Result<BindingArgs> read_args(const json::Value& arguments) {
  const auto refused = [] { return std::unexpected(AppError::invalid("绑定适配包需要 slug，可选 game_id、game_name")); };
  if (arguments.is_array() && arguments.items().size() != 3) return refused();
  BindingArgs out;
  json::ObjectReader r(arguments, "BindingArgs");
  r.required("slug", out.slug).optional("game_id", out.game_id).optional("game_name", out.game_name);
  if (!r.finish()) return refused();
  return out;
}

tools::ToolDefinition describe(bool inbound) {
  tools::ToolDefinition d;
  d.name = "set_game_adapter";
  d.effect = tools::Effect::Change;
  d.description =
      inbound ? "为指定登记游戏绑定已安装且启用的适配包；game_name 可同时更新游戏库显示名称。"
              : "为已登记的游戏绑定已安装且启用的适配包。为当前游戏创建并部署适配包后，调用此工具完成绑定；若包已安装，"
                "可直接调用。游戏会话默认使用当前游戏，通用会话须提供目标登记 ID。仅在用户要求更改游戏库显示名称时传入 "
                "game_name，与绑定一并提交；这不会改名适配包。";
  auto properties = object({
      {"slug", object({{"type", "string"}, {"description", "已安装适配包的 slug"}})},
      {"game_id",
       object({{"type", "string"}, {"description", inbound ? "已登记游戏的 ID" : "已登记游戏的 ID，游戏会话可省略"}})},
      {"game_name",
       object({{"type", "string"},
               {"description",
                "可选的游戏库显示名称；仅在用户要求改名时提供。省略时，自动名称可随绑定采用适配包声明的游戏名，"
                "自定义和来源不明的名称会保留"}})},
  });
  d.parameters = inbound ? tools::schema(std::move(properties), {"slug", "game_id"})
                         : tools::schema(std::move(properties), {"slug"});
  return d;
}

}  // namespace

tools::ToolDefinition SetGameAdapter::definition() const { return describe(false); }
tools::ToolDefinition SetGameAdapter::inbound_definition() const { return describe(true); }

Result<tools::PreparedTool> SetGameAdapter::prepare(const tools::ToolContext& context,
                                                    const json::Value& arguments) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto args = TVL_TRY(read_args(arguments));
  auto binding = TVL_TRY(tools::run_blocking<game_actions::GameAdapterBinding>(
      context.engine, [engine = context.engine, scope = context.scope, args]() -> Result<game_actions::GameAdapterBinding> {
        const auto target = TVL_TRY(workspace::tool_target(scope, engine.db(), args.game_id));
        return game_actions::prepare_game_adapter_binding(engine, target, args.slug, args.game_name);
      }));
  auto preview = TVL_TRY(json::to_value(binding));
  return tools::PreparedTool{.plan = std::nullopt, .preview = std::move(preview), .effect = tools::Effect::Change};
}

Result<json::Value> SetGameAdapter::execute(const tools::ToolContext& context, json::Value,
                                            tools::PreparedTool prepared) const {
  if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto binding = TVL_TRY(json::from_value<game_actions::GameAdapterBinding>(prepared.preview));
  auto game = TVL_TRY(tools::run_blocking<games::Game>(
      context.engine, [engine = context.engine, binding, reconcile = reconcile_]() -> Result<games::Game> {
        return game_actions::commit_game_adapter_binding(engine, binding.game_id, binding.target_adapter_slug, binding,
                                                         reconcile);
      }));
  return object({{"status", "bound"},
                 {"gameId", game.id},
                 {"gameName", game.name},
                 {"adapterSlug", text_or_null(game.adapter_slug)},
                 {"adapterVersion", text_or_null(game.adapter_version)}});
}

}  // namespace tvl::agent::game_adapter_tool
