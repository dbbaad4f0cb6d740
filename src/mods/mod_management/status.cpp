/*
 * Works out an install's status from its file transactions and maintains the removed_mod_items
 * rows that hide installs and archives. The two SQL builders return expression text for embedding
 * in larger queries, the effective form wrapping the derived one. restore_membership reads the
 * stored installs.status column instead of these expressions, so its answer is only as fresh as
 * the statuses its caller last wrote.
 */
#include "mods/mod_management/install_status.h"
#include "mods/mod_management/visibility.h"
#include "store/db/db.h"

namespace tvl::mod_management {

// The first matching WHEN wins, so the order is part of the rule: an unfinished undo outranks
// everything, and a rolled-back install is caught before the test for a missing commit would call
// it 'planned'. Take an uninstall with three trash items: none restored gives 'uninstalled', one
// restored gives 'partially_restored', and all three restored matches neither and falls through to
// the last two cases. The text refers to installs.id, so the enclosing query must expose the
// installs table under that name.
const std::string& derived_status_sql() {
  // An undo left partway is rare: whether any change is in such a state is
  // asked once per statement (a subquery of no install's, which SQLite runs
  // once), so that the per-install lookup is paid only when one is, not on
  // every install at every start.
  static const std::string sql =
      "CASE "
      "WHEN (SELECT EXISTS(SELECT 1 FROM file_transactions "
      "WHERE status IN ('partly_rolled_back','rolling_back','recovery_failed'))) "
      "AND EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id "
      "WHERE it.install_id=installs.id AND ft.status IN ('partly_rolled_back','rolling_back','recovery_failed')) "
      "THEN 'partly_rolled_back' "
      "WHEN EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id "
      "WHERE it.install_id=installs.id AND it.action='install' AND ft.status='rolled_back') THEN 'rolled_back' "
      "WHEN NOT EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id "
      "WHERE it.install_id=installs.id AND it.action='install' AND ft.status='committed') THEN 'planned' "
      "WHEN EXISTS(SELECT 1 FROM install_replacements ir JOIN file_transactions ft ON ft.id=ir.transaction_id "
      "WHERE ir.replaced_install_id=installs.id AND ft.status='committed') THEN 'superseded' "
      "WHEN EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id "
      "WHERE it.install_id=installs.id AND it.action='uninstall' AND ft.status='committed' "
      "AND EXISTS(SELECT 1 FROM trash_items ti WHERE ti.transaction_id=ft.id AND EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id "
      "WHERE l.item_id=ti.id AND rt.status='committed')) "
      "AND EXISTS(SELECT 1 FROM trash_items ti WHERE ti.transaction_id=ft.id AND NOT EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id "
      "WHERE l.item_id=ti.id AND rt.status='committed'))) "
      "THEN 'partially_restored' "
      "WHEN EXISTS(SELECT 1 FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id "
      "WHERE it.install_id=installs.id AND it.action='uninstall' AND ft.status='committed' "
      "AND EXISTS(SELECT 1 FROM trash_items ti WHERE ti.transaction_id=ft.id AND NOT EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id "
      "WHERE l.item_id=ti.id AND rt.status='committed'))) "
      "THEN 'uninstalled' "
      "WHEN EXISTS(SELECT 1 FROM install_missing_removals mr WHERE mr.install_id=installs.id) "
      "THEN 'removed_missing' "
      "ELSE 'enabled' END";
  return sql;
}

// An install without any install_transactions row keeps its stored status, since the derived CASE
// would find no committed install for it and answer 'planned'.
const std::string& effective_status_sql() {
  static const std::string sql =
      "CASE WHEN EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) THEN (" +
      derived_status_sql() + ") ELSE installs.status END";
  return sql;
}

// Statuses such as 'planned', 'superseded' and 'partially_restored' give false, and so does any
// word not listed here.
bool inactive(std::string_view status) {
  return status == "purged" || status == "removed_missing" || status == "uninstalled" || status == "rolled_back";
}

Result<void> hide(db::Connection& conn, std::string_view game_id, std::string_view kind, std::string_view item_id) {
  // OR IGNORE makes hiding an already hidden item succeed, and the row count is dropped, so
  // callers cannot tell the two cases apart.
  TVL_TRY(conn.execute("INSERT OR IGNORE INTO removed_mod_items(game_id,kind,item_id) VALUES (?1,?2,?3)", game_id,
                       kind, item_id));
  return {};
}

Result<void> require_archive_visible(db::Connection& conn, std::string_view game_id, std::string_view archive_id) {
  const bool hidden = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM removed_mod_items WHERE game_id=?1 AND kind='archive' AND item_id=?2)", game_id,
      archive_id));
  if (hidden) return std::unexpected(AppError::not_found("此归档已从游戏的管理列表删除"));
  return {};
}

Result<void> restore_membership(db::Connection& conn) {
  // Archives must go first: this statement finds them through the hidden install rows, which the
  // next statement deletes. An archive whose only live install was never hidden therefore stays
  // hidden.
  static const std::string archives =
      "DELETE FROM removed_mod_items WHERE kind='archive' AND EXISTS(SELECT 1 FROM removed_mod_items h "
      "JOIN installs ON installs.id=h.item_id AND installs.game_id=h.game_id WHERE h.kind='install' "
      "AND h.game_id=removed_mod_items.game_id "
      "AND installs.status IN ('enabled','installed','partially_restored') AND " +
      std::string(kArchiveReferenceSql) + "=removed_mod_items.item_id)";
  TVL_TRY(conn.execute_kept(archives));
  // The status list must match the one above, or an install could return to the list while its
  // archive stays hidden.
  TVL_TRY(conn.execute_kept("DELETE FROM removed_mod_items WHERE kind='install' AND EXISTS(SELECT 1 FROM installs i "
                       "WHERE i.id=removed_mod_items.item_id AND i.game_id=removed_mod_items.game_id "
                       "AND i.status IN ('enabled','installed','partially_restored'))"));
  return {};
}

}  // namespace tvl::mod_management
