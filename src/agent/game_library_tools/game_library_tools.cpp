// The game-library tools: strict argument records, the workspace filter,
// the reviewed game actions and their receipts.

#include "agent/game_library_tools/game_library_tools.h"

#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "agent/game_adapter_tool/game_adapter_tool.h"
#include "agent/tools/schema.h"
#include "agent/workspace/workspace.h"
#include "base/paths/paths.h"
#include "games/game_actions/registration.h"
#include "games/game_actions/removal.h"
#include "games/game_actions/update.h"

namespace tvl::agent::game_library_tools {
namespace {

using json::Value;
using tools::object;
using tools::text_or_null;
using Kind = LibraryTool::Kind;

constexpr std::string_view kNames[] = {"list_games", "register_game", "update_game", "remove_game", "launch_game"};

AppError args_error(const AppError& reader) {
  return AppError::invalid("游戏库工具参数无效：" + reader.detail())
      .keyed("agent.library_tool_arguments", {{"detail", reader.detail()}});
}

// The records' shared rule: strict keys, and an array form that names every
// key of the record.
Result<void> read_record(const Value& arguments, std::string_view name, std::size_t keys,
                         const std::function<void(json::ObjectReader&)>& bind) {
  if (arguments.is_array() && arguments.items().size() != keys) {
    const auto detail =
        fmt::format("invalid length {}, expected struct {} with {} elements", arguments.items().size(), name, keys);
    return std::unexpected(
        AppError::invalid(fmt::format("游戏库工具参数无效：{}", detail))
            .keyed("agent.library_tool_arguments", {{"detail", detail}}));
  }
  json::ObjectReader r(arguments, name);
  bind(r);
  auto done = r.finish();
  if (!done) return std::unexpected(args_error(done.error()));
  return {};
}

Value game_id_property(bool inbound) {
  return object({{"type", "string"},
                 {"minLength", 1},
                 {"description", inbound ? "已登记游戏的 ID" : "已登记游戏的 ID；单选工作区可省略"}});
}

Result<Value> list_games(const tools::ToolContext& context, const Value& arguments) {
  std::optional<std::uint64_t> offset, limit;
  TVL_TRY(read_record(arguments, "PageArgs", 2, [&](json::ObjectReader& r) {
    r.optional("offset", offset).optional("limit", limit);
  }));
  const std::uint64_t page = limit.value_or(50);
  if (page < 1 || page > 100) return std::unexpected(AppError::invalid("limit 必须在 1 到 100 之间"));
  const auto selection = TVL_TRY(workspace::tool_selection(context.scope, context.engine.db()));
  std::optional<std::string> filter;
  if (selection) filter = TVL_TRY(json::to_text(*selection));
  constexpr std::string_view kFilter = "WHERE ?1 IS NULL OR id IN (SELECT value FROM json_each(?1)) ";
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::vector<Row> rows;
  {
    auto conn = context.engine.db().conn();
    total = static_cast<std::uint64_t>(
        TVL_TRY(conn->query_row<std::int64_t>(fmt::format("SELECT count(*) FROM games {}", kFilter), filter)));
    start = std::min(offset.value_or(0), total);
    rows = TVL_TRY(conn->query_all<Row>(
        fmt::format("SELECT id, name, root_path, adapter_slug, adapter_version FROM games {}"
                    "ORDER BY name COLLATE NOCASE, id LIMIT ?2 OFFSET ?3",
                    kFilter),
        filter, page, start));
  }
  auto games = Value::array();
  for (const auto& [id, name, root, slug, version] : rows) {
    games.push_back(object({{"id", id},
                            {"name", name},
                            {"rootPath", paths::display_path(root)},
                            {"adapterSlug", text_or_null(slug)},
                            {"adapterVersion", text_or_null(version)}}));
  }
  const std::uint64_t next = start + rows.size();
  return object({{"games", std::move(games)}, {"total", total}, {"next_offset", next < total ? Value(next) : Value()}});
}

struct Target {
  std::optional<std::string> game_id;
};

Result<std::string> target(const tools::ToolContext& context, const Value& arguments) {
  Target args;
  TVL_TRY(read_record(arguments, "TargetArgs", 1, [&](json::ObjectReader& r) { r.optional("game_id", args.game_id); }));
  return workspace::tool_target(context.scope, context.engine.db(), args.game_id);
}

}  // namespace

json::Value receipt(std::string_view status, const games::Game& game) {
  Value launch;
  if (const auto* p = game.metadata.find("launchPath"); p != nullptr && p->is_string())
    launch = Value(paths::display_path(p->as_string()));
  return object({{"status", status},
                 {"gameId", game.id},
                 {"gameName", game.name},
                 {"rootPath", paths::display_path(game.root_path)},
                 {"adapterSlug", text_or_null(game.adapter_slug)},
                 {"adapterVersion", text_or_null(game.adapter_version)},
                 {"launchPath", std::move(launch)}});
}

tools::ToolDefinition LibraryTool::describe(Kind kind, bool inbound) {
  tools::ToolDefinition d;
  d.name = std::string(kNames[static_cast<int>(kind)]);
  switch (kind) {
    case Kind::ListGames:
      d.effect = tools::Effect::ReadOnly;
      d.description = "列出工作区已登记的游戏、目录、适配包和 ID。可按 next_offset 翻页，批量操作请先取全目标 ID。";
      d.parameters = tools::schema(object({{"offset", object({{"type", "integer"}, {"minimum", 0}})},
                                           {"limit", object({{"type", "integer"}, {"minimum", 1}, {"maximum", 100}})}}),
                                   {});
      break;
    case Kind::RegisterGame:
      d.effect = tools::Effect::Change;
      d.description =
          "将用户明确指定的本地游戏目录添加到游戏库。登记后该目录进入管理器的游戏文件操作范围。返回新登记的游戏 ID 和匹配的适配包。";
      d.parameters = tools::schema(
          object({{"directory",
                   object({{"type", "string"}, {"minLength", 1}, {"description", "已存在的游戏根目录绝对路径"}})}}),
          {"directory"});
      break;
    case Kind::UpdateGame: {
      d.effect = tools::Effect::Change;
      d.description =
          "编辑游戏的显示名称或自定义启动程序，至少提供一项。省略的字段保留原值；launch_path 传 null 可清除自定义启动程序。";
      auto properties = object(
          {{"game_id", game_id_property(inbound)},
           {"name", object({{"type", "string"}, {"minLength", 1}})},
           {"launch_path", object({{"type", Value::array({Value("string"), Value("null")})},
                                   {"description", "游戏目录内启动程序的绝对路径"}})}});
      d.parameters = inbound ? tools::schema(std::move(properties), {"game_id"}) : tools::schema(std::move(properties), {});
      break;
    }
    case Kind::RemoveGame:
    case Kind::LaunchGame: {
      const bool remove = kind == Kind::RemoveGame;
      d.effect = remove ? tools::Effect::Change : tools::Effect::Launch;
      d.description = remove ? "从游戏库移除一项登记并解除其工作区与用户目录关联，保留磁盘文件和历史。存在已安装 "
                               "Mod、待处理计划或未恢复事务时会返回冲突原因。"
                             : "按已登记游戏的自定义启动程序或 Steam App ID 向系统请求启动游戏。";
      auto properties = object({{"game_id", game_id_property(inbound)}});
      d.parameters = inbound ? tools::schema(std::move(properties), {"game_id"}) : tools::schema(std::move(properties), {});
      break;
    }
  }
  return d;
}

Result<json::Value> LibraryTool::preview(const tools::ToolContext& context, const json::Value& arguments) const {
  const auto& engine = context.engine;
  switch (kind_) {
    case Kind::ListGames:
      return list_games(context, arguments);
    case Kind::RegisterGame: {
      std::string directory;
      TVL_TRY(read_record(arguments, "RegisterArgs", 1, [&](json::ObjectReader& r) { r.required("directory", directory); }));
      return json::to_value(TVL_TRY(game_actions::registration::prepare_registration(engine, directory)));
    }
    case Kind::UpdateGame: {
      std::optional<std::string> game_id, name, launch_path;
      TVL_TRY(read_record(arguments, "UpdateArgs", 3, [&](json::ObjectReader& r) {
        r.optional("game_id", game_id).optional("name", name).optional("launch_path", launch_path);
      }));
      const bool launch_key = arguments.is_array() || arguments.find("launch_path") != nullptr;
      game_actions::LaunchPathEdit edit;
      if (launch_path) {
        edit.value = game_actions::LaunchPathEdit::Set{*launch_path};
      } else if (launch_key) {
        edit.value = game_actions::LaunchPathEdit::Clear{};
      }
      if (!name && !launch_key) return std::unexpected(AppError::invalid("编辑游戏至少需要 name 或 launch_path"));
      const auto id = TVL_TRY(workspace::tool_target(context.scope, engine.db(), game_id));
      return json::to_value(TVL_TRY(game_actions::review::prepare_update(engine, id, name, edit)));
    }
    case Kind::RemoveGame: {
      const auto id = TVL_TRY(target(context, arguments));
      return json::to_value(TVL_TRY(game_actions::review::prepare_removal(engine, id)));
    }
    case Kind::LaunchGame: {
      const auto id = TVL_TRY(target(context, arguments));
      return json::to_value(TVL_TRY(game_actions::review::prepare_launch(engine, id)));
    }
  }
  return std::unexpected(AppError::other("unknown library tool"));  // fault: names come from kNames only
}

Result<tools::PreparedTool> LibraryTool::prepare(const tools::ToolContext& context, const json::Value& arguments) const {
  auto preview_value = TVL_TRY(tools::run_blocking<Value>(context.engine, [this, context, arguments]() -> Result<Value> {
    if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
    return preview(context, arguments);
  }));
  return tools::PreparedTool{.plan = std::nullopt, .preview = std::move(preview_value), .effect = definition().effect};
}

Result<json::Value> LibraryTool::execute(const tools::ToolContext& context, json::Value,
                                         tools::PreparedTool prepared) const {
  return tools::run_blocking<Value>(context.engine, [this, context, preview = std::move(prepared.preview)]() -> Result<Value> {
    if (context.cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
    const auto& engine = context.engine;
    switch (kind_) {
      case Kind::ListGames:
        return preview;
      case Kind::RegisterGame: {
        auto approved = TVL_TRY(json::from_value<game_actions::RegistrationPreview>(preview));
        return receipt("registered", TVL_TRY(game_actions::registration::apply_registration(engine, approved)));
      }
      case Kind::UpdateGame: {
        auto approved = TVL_TRY(json::from_value<game_actions::UpdatePreview>(preview));
        std::optional<std::string> name;
        if (approved.target_game_name != approved.game_name) name = approved.target_game_name;
        auto game = TVL_TRY(game_actions::review::commit_update(engine.db(), engine.paths(), engine.env(),
                                                                approved.game_id, name, approved.launch_path_edit,
                                                                approved));
        return receipt("updated", game);
      }
      case Kind::RemoveGame: {
        auto approved = TVL_TRY(json::from_value<game_actions::RemovalPreview>(preview));
        TVL_TRY(game_actions::review::commit_removal(engine.db(), approved.game_id, approved));
        return object({{"status", "removed"}, {"gameId", approved.game_id}, {"gameName", approved.game_name}});
      }
      case Kind::LaunchGame: {
        auto approved = TVL_TRY(json::from_value<game_actions::LaunchPreview>(preview));
        TVL_TRY(game_actions::review::apply_launch(engine, approved, services_.opener));
        return object({{"status", "launch_requested"}, {"gameId", approved.game_id}, {"gameName", approved.game_name}});
      }
    }
    return std::unexpected(AppError::other("unknown library tool"));  // fault: names come from kNames only
  });
}

Result<void> register_tools(const tools::ToolRegistry& registry, const LibraryServices& services) {
  std::vector<tools::SharedTool> batch;
  for (auto kind : {Kind::ListGames, Kind::RegisterGame, Kind::UpdateGame, Kind::RemoveGame, Kind::LaunchGame})
    batch.push_back(std::make_shared<LibraryTool>(kind, services));
  batch.push_back(std::make_shared<game_adapter_tool::SetGameAdapter>(services.reconcile_deployments));
  return registry.register_batch(std::move(batch));
}

}  // namespace tvl::agent::game_library_tools
