#pragma once
// tvl::agent::workspace — which games a tool call may address: a
// conversation's workspace as the conversation store keeps it, the
// visibility of adapter skills within it, the choice of a tool's target game,
// and the games the system prompt lists.
//
// The functions take the call's scope and the database rather than the whole
// tool context, so that the tool framework can use them without this module
// depending on it. Each read locks the database for one statement; safe
// from any thread (call from the blocking pool).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/resolutions/resolutions.h"
#include "store/db/db.h"

namespace tvl::agent::workspace {

// None: no restriction (all games).
using Selection = std::optional<std::vector<std::string>>;

// The conversation's workspace game ids, read through the conversation
// store: its workspace list when it has one (an empty list selects no game),
// else its single game id, else none. NotFound "会话" for an unknown
// conversation.
Result<Selection> selection(const db::Db& db, std::string_view conversation_id);

// True without a selection; else only when `name` is one of `slugs` (the
// adapter slugs of the selected games).
bool plugin_visible(const Selection& selection, std::span<const std::string> slugs, std::string_view name);

// A given id when there is no selection or the selection holds it; no id:
// the selection's only id. Otherwise Invalid
// "请明确提供当前工作区中的目标游戏 ID". The id is not looked up.
Result<std::string> resolve(const Selection& selection, const std::optional<std::string>& game_id);

// Desktop: Denied "游戏库工具需要 Agent 或 MCP 会话"; a conversation: its
// selection; an MCP session: none.
Result<Selection> tool_selection(const sources::resolutions::ResolutionScope& scope, const db::Db& db);
// tool_selection, then resolve.
Result<std::string> tool_target(const sources::resolutions::ResolutionScope& scope, const db::Db& db,
                                const std::optional<std::string>& game_id);

// The games of a selection for the system prompt. A list: each game in the
// list's order as {id, name, slug, rootPath, platform, adapterSlug,
// adapterVersion, steamAppId} (the last three null when unset); a game that
// no longer exists fails the whole list with NotFound "游戏: <id>". No
// selection: every registered game as {id, name}, ordered by name, then id.
Result<std::vector<json::Value>> prompt_games(const db::Db& db, const Selection& selection);

}  // namespace tvl::agent::workspace
