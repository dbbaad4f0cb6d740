/*
 * Applies an already approved desktop transaction and records a failed start, and turns two
 * database lookups into conflicts that stop a package change.
 */
#include "publishing/plugin_workflow/desktop/guards.h"

#include "platform/util/util.h"

namespace tvl::plugin_workflow::desktop {

Result<void> apply_authorized(const transaction::FileEngine& engine, const std::string& transaction_id) {
  auto applied = engine.apply_with_authority(transaction_id, transaction::Authority::Desktop);
  if (applied) return {};
  auto conn = engine.db().conn();
  // The status condition limits the marking to a transaction still waiting in approved; one the
  // engine has already moved on keeps the status and error it has.
  TVL_TRY(conn->execute(
      "UPDATE file_transactions SET status='failed',error=?2,finished_at=?3 WHERE id=?1 AND status='approved'",
      transaction_id, applied.error().display(), util::now()));
  return std::unexpected(std::move(applied).error());
}

Result<void> ensure_unbound(db::Connection& conn, std::string_view slug) {
  const auto name =
      TVL_TRY(conn.query_optional<std::string>("SELECT name FROM games WHERE adapter_slug=?1 ORDER BY name,id LIMIT 1", slug));
  if (name)
    return std::unexpected(
        AppError::conflict("「" + *name +
                           "」仍绑定此适配包，请先在「游戏库 → 对应游戏更多操作 → 选择适配包 → 移除适配包」解绑后重试")
            .keyed("plugin.adapter_still_bound", {{"game", *name}}));
  return {};
}

Result<void> ensure_mcp_ids_free(db::Connection& conn, std::string_view slug, const plugins::GameAdapter& adapter) {
  for (const auto& config : TVL_TRY(adapter.mcp_configs())) {
    // IS NOT treats null as a value: a server row without a plugin slug counts as taken, where !=
    // would yield null and let it pass. Rows of this same slug do not count, so a package can
    // claim its own ids again.
    const bool taken = TVL_TRY(conn.query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1 AND plugin_slug IS NOT ?2)", config.id, slug));
    if (taken)
      return std::unexpected(AppError::conflict("MCP 工具标识已被其他连接占用，请先解决冲突：" + config.id)
                                 .keyed("plugin.mcp_id_taken", {{"id", config.id}}));
  }
  return {};
}

}  // namespace tvl::plugin_workflow::desktop
