// The reviewed removal of a game's registration.

#include "games/game_actions/removal.h"

#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/conflicts.h"
#include "games/game_actions/review.h"
#include "store/db/db.h"

namespace tvl::game_actions::review {
namespace {

// The effective status of an `installs` row as the install history derives
// it from its transactions. The installs subsystem shares this rule; it is
// spelled out here until that subsystem offers it.
constexpr std::string_view kDerivedInstallStatus =
    "CASE"
    " WHEN EXISTS (SELECT 1 FROM install_transactions it JOIN file_transactions t ON t.id=it.transaction_id"
    " WHERE it.install_id=installs.id AND it.action='install' AND t.status='rolled_back') THEN 'rolled_back'"
    " WHEN NOT EXISTS (SELECT 1 FROM install_transactions it JOIN file_transactions t ON t.id=it.transaction_id"
    " WHERE it.install_id=installs.id AND it.action='install' AND t.status='committed') THEN 'planned'"
    " WHEN EXISTS (SELECT 1 FROM install_replacements r JOIN file_transactions t ON t.id=r.transaction_id"
    " WHERE r.replaced_install_id=installs.id AND t.status='committed') THEN 'superseded'"
    " WHEN EXISTS (SELECT 1 FROM install_transactions it JOIN file_transactions t ON t.id=it.transaction_id"
    " WHERE it.install_id=installs.id AND it.action='uninstall' AND t.status='committed'"
    " AND EXISTS (SELECT 1 FROM trash_items ti WHERE ti.transaction_id=t.id AND EXISTS (SELECT 1 FROM"
    " trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id WHERE l.item_id=ti.id AND"
    " rt.status='committed'))"
    " AND EXISTS (SELECT 1 FROM trash_items ti WHERE ti.transaction_id=t.id AND NOT EXISTS (SELECT 1 FROM"
    " trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id WHERE l.item_id=ti.id AND"
    " rt.status='committed'))) THEN 'partially_restored'"
    " WHEN EXISTS (SELECT 1 FROM install_transactions it JOIN file_transactions t ON t.id=it.transaction_id"
    " WHERE it.install_id=installs.id AND it.action='uninstall' AND t.status='committed'"
    " AND EXISTS (SELECT 1 FROM trash_items ti WHERE ti.transaction_id=t.id AND NOT EXISTS (SELECT 1 FROM"
    " trash_restore_links l JOIN file_transactions rt ON rt.id=l.transaction_id WHERE l.item_id=ti.id AND"
    " rt.status='committed'))) THEN 'uninstalled'"
    " WHEN EXISTS (SELECT 1 FROM install_missing_removals m WHERE m.install_id=installs.id) THEN 'removed_missing'"
    " ELSE 'enabled' END";

// The game's workspace list without the game, in list order, and its
// `game_id` when exactly one game remains. The list is ordered in a
// subquery: aggregate ORDER BY needs SQLite 3.44, Debian 12 ships 3.40.
constexpr std::string_view kLeaveConversations =
    "WITH affected AS MATERIALIZED ( SELECT c.id, ( SELECT json_group_array(value) FROM ( SELECT j.value AS value"
    " FROM json_each(c.workspace_game_ids_json) j WHERE j.value<>?1 ORDER BY j.key ) ) AS game_ids FROM"
    " conversations c WHERE c.game_id=?1 OR EXISTS ( SELECT 1 FROM json_each(c.workspace_game_ids_json) WHERE"
    " value=?1 ) ) UPDATE conversations AS c SET workspace_game_ids_json=affected.game_ids, game_id=CASE WHEN"
    " json_array_length(affected.game_ids)=1 THEN json_extract(affected.game_ids,'$[0]') END FROM affected WHERE"
    " c.id=affected.id";

using review::changed;

}  // namespace

// Works as a chain of read-only gates: the game row, its installs, unfinished file transactions,
// pending reviews. The first gate that objects ends the call, and the preview is built only once
// all have passed. Nothing is written here, so prepare and commit share it, and equal rows give
// equal previews on both roads.
Result<RemovalPreview> review_removal(db::Connection& conn, std::string_view game_id) {
  using GameRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                             std::optional<std::string>, std::optional<std::string>>;
  // The tuple's order must follow the column list. The two adapter columns may be NULL, hence the
  // optionals. metadata_json and updated_at are not read, so a change to those alone leaves the
  // digest as it was.
  auto row = TVL_TRY(conn.query_optional<GameRow>(
      "SELECT name,root_path,created_at,slug,platform,adapter_slug,adapter_version FROM games WHERE id=?1",
      game_id));
  if (!row) return std::unexpected(AppError::not_found(fmt::format("游戏: {}", game_id)).keyed("game.not_found", {{"id", std::string(game_id)}}));
  const auto& [name, root_path, created_at, slug, platform, adapter_slug, adapter_version] = *row;

  // An install blocks removal when its stored status is 'installed', or when its effective status
  // is 'enabled' or 'partially_restored'. The effective status is derived from the install's
  // transactions if it has any, else it is the stored one. Example: install and uninstall both
  // committed with two trash items gives 'uninstalled' while neither is restored (not counted),
  // 'partially_restored' after one is restored (counted), and 'enabled' after both are, unless a
  // missing-removal row exists.
  const auto installed = TVL_TRY(conn.query_row<std::int64_t>(
      fmt::format("SELECT count(*) FROM installs WHERE game_id=?1 AND ( status='installed' OR (CASE WHEN EXISTS("
                  " SELECT 1 FROM install_transactions it WHERE it.install_id=installs.id ) THEN {} ELSE status END)"
                  " IN ('enabled','partially_restored'))",
                  kDerivedInstallStatus),
      game_id));
  if (installed > 0) {
    return std::unexpected(AppError::conflict(
        fmt::format("该游戏仍有 {} 个已安装的 Mod，请先在游戏详情中卸载后再移除", installed))
                               .keyed("game.remove_has_installs", {{"count", std::to_string(installed)}}));
  }
  // No game_id condition here: one transaction in any of these three states holds back the removal
  // of every game.
  if (TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN "
                                   "('applying','rolling_back','recovery_failed'))"))) {
    return std::unexpected(AppError::conflict("存在待恢复的文件事务，请先恢复后再移除游戏"));
  }
  if (TVL_TRY(has_pending_review(conn, game_id, fs::path(root_path), true))) {
    return std::unexpected(AppError::conflict("该游戏仍有待审批或待执行的计划，请先处理后再移除"));
  }
  using RootRow = std::tuple<std::string, std::string>;
  // The fixed order matters because the rows go into the digest as a list. Without ORDER BY the
  // same roots could come back in another sequence and look like a change.
  const auto roots = TVL_TRY(conn.query_all<RootRow>(
      "SELECT root_id,path FROM game_user_roots WHERE game_id=?1 ORDER BY root_id", game_id));

  // Each root is kept twice: the stored text in pairs for the digest, the display form in the
  // preview for the reader. A difference that the display form does not show still changes the
  // digest.
  std::vector<std::array<std::string, 2>> pairs;
  RemovalPreview preview;
  for (const auto& [root_id, path] : roots) {
    pairs.push_back({root_id, path});
    preview.user_roots.push_back({root_id, paths::display_path(fs::path(path))});
  }
  // Argument order is part of the digest, so reordering it makes previews prepared earlier fail at
  // commit. Two roots enter as [["a","/x"],["b","/y"]], none as []; a missing adapter enters as
  // null, which differs from an empty text.
  preview.state_sha256 = TVL_TRY(digest(std::string(game_id), name, root_path, created_at, slug, platform,
                                        adapter_slug, adapter_version, pairs));
  preview.game_id = std::string(game_id);
  preview.game_name = name;
  preview.root_path = paths::display_path(fs::path(root_path));
  return preview;
}

Result<RemovalPreview> prepare_removal(const transaction::FileEngine& engine, std::string_view game_id) {
  // Same lock order as commit_removal; taking the two in opposite orders could deadlock. Both are
  // released on return, so the preview may be out of date by the time it is approved.
  auto write = transaction::write_lock();
  auto conn = engine.db().conn();
  return review_removal(*conn, game_id);
}

Result<void> commit_removal(const db::Db& db, std::string_view game_id,
                            const std::optional<RemovalPreview>& expected) {
  auto write = transaction::write_lock();
  auto conn = db.conn();
  // Rolled back on every early return.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  // The refusals are checked again even without an approved preview, so a mod installed since the
  // prepare step still stops the removal.
  const auto fresh = TVL_TRY(review_removal(*conn, game_id));
  // Compares whole previews, digest included. A user root added after approval changes the digest
  // and ends in Conflict before any row is deleted.
  if (expected && *expected != fresh) return std::unexpected(changed());
  TVL_TRY(conn->execute("DELETE FROM game_user_roots WHERE game_id=?1", game_id));
  // Removing "a" turns the list ["a","b"] into ["b"] with game_id "b"; ["a","b","c"] becomes
  // ["b","c"] and ["a"] becomes [], both with game_id NULL.
  TVL_TRY(conn->execute(kLeaveConversations, game_id));
  TVL_TRY(conn->execute("DELETE FROM games WHERE id=?1", game_id));
  TVL_TRY(txn.commit());
  return {};
}

}  // namespace tvl::game_actions::review
