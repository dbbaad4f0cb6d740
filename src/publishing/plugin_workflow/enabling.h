#pragma once
// tvl::plugin_workflow enabling: the operations on installed packages that
// users and the agent call directly, each after bringing the registry in
// line with the disk: switching a plugin on or off, the verified read of an
// installed package, and the reads behind the plugin list and a game's
// adapter.
//
// Only workflow-owned rows are switched (source 'external' at the slug's
// install folder). Switching a plugin off also switches its MCP servers off
// and forgets their start-up consent; switching it on re-enables neither its
// skill nor its servers.
//
// Locks: `set_enabled` and `read_plugin_package` take the workflow lock and
// then the write lock for their whole run; the two reads take them only
// inside `reconcile_deployments`. The database mutex is held for single
// reads and one short transaction, and released before the plugin MCP
// change handler is called. Blocking.

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"

namespace tvl::plugin_workflow {

// An installed package as verified against its row and its committed
// deployment.
struct PluginPackageBaseline {
  std::string slug;
  std::string version;
  std::string adapter_json;
  std::string skill_markdown;
  bool enabled = false;
};

// Denied "不能切换来源或安装位置未知的适配包" for a row of another source or
// place; enabling first verifies the installed package (the denied errors of
// `verified_installed_content`); Conflict "适配包归属在切换时已改变" when the
// row changed in between. The row as read, with `enabled` as wanted.
Result<plugins::PluginInfo> set_enabled(const transaction::FileEngine& engine, std::string_view slug, bool enabled);

// Denied "适配包安装位置与登记不一致" or "适配包的 Skill 位置或来源与登记不一致"
// for rows that are not the slug's install folder's; then the verified
// texts.
Result<PluginPackageBaseline> read_plugin_package(const transaction::FileEngine& engine, std::string_view slug);

// The registry list after a reconciliation.
Result<std::vector<plugins::PluginInfo>> reconciled_plugins(const transaction::FileEngine& engine);
// The enabled, validated manifest bound to the game, after a
// reconciliation; NotFound "游戏尚未绑定适配包" for an unbound game.
Result<plugins::GameAdapter> game_adapter(const transaction::FileEngine& engine, std::string_view game_id);

}  // namespace tvl::plugin_workflow
