#pragma once
// tvl::plugin_workflow::desktop guards: the apply of a desktop plugin
// transaction (stored already approved by its desktop operation) with its
// failure marking, and the two checks the desktop operations and the
// transaction hooks share: no game still bound to an adapter that goes away,
// and no declared MCP id taken by another owner.
//
// Locks: `apply_authorized` runs under the caller's workflow lock and write
// lock and takes the database mutex only for its marking; the guards run on
// a connection the caller holds.

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow::desktop {

// The engine's apply with the desktop authority; a failure that left the
// transaction approved marks it "failed" with the error's text and a finish
// time (a failed marking's Db error is returned instead).
Result<void> apply_authorized(const transaction::FileEngine& engine, const std::string& transaction_id);

// Conflict "「<name>」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 →
// 移除适配包」解绑后重试" naming the bound game first by name, then id.
Result<void> ensure_unbound(db::Connection& conn, std::string_view slug);

// Conflict "MCP 工具标识已被其他连接占用，请先解决冲突：<id>" for the first
// declared id held by the user or another package.
Result<void> ensure_mcp_ids_free(db::Connection& conn, std::string_view slug, const plugins::GameAdapter& adapter);

}  // namespace tvl::plugin_workflow::desktop
