/*
 * Takes plans, install records and archives off a game's managed list by hiding them, and produces
 * the list without the hidden installs. A removal runs through remove_inner, which holds the write
 * lock, checks and changes everything in one database transaction, and reports a retired plan only
 * after the commit. The record path ends in the archive path, so hiding an archive's last visible
 * install can hide the archive too. Both list readers reconcile the install records before they
 * read them, because the status they filter on depends on that.
 */
#include "mods/mod_management/managed_list.h"

#include "files/transaction/approval.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "mods/library_intent/game_key.h"
#include "mods/mod_management/install_status.h"
#include "mods/mod_management/visibility.h"
#include "platform/util/util.h"
#include "store/db/db.h"

namespace tvl::mod_management {
namespace {

// The position of a name is cast straight to Target::Kind, so this order must stay that of the
// enumerators: "archive" is read as the value 2.
constexpr std::array<std::string_view, 3> kKinds = {"plan", "record", "archive"};

Result<Target::Kind> read_kind(json::Node in) {
  const auto index = TVL_TRY(json::read_variant(in, kKinds));
  return static_cast<Target::Kind>(index);
}

// The install's plan, now failed (retired here or before) and hidden.
Result<std::string> plan_removal(const transaction::FileEngine& engine, db::Connection& conn, std::string_view game_id,
                                 std::string_view install_id) {
  using Row = std::tuple<std::string, std::string>;
  // Several install transactions give several rows, and an unknown install or a transaction of
  // another game gives none; both cases are refused below. A transaction without a game id is
  // accepted.
  const auto rows = TVL_TRY(conn.query_all<Row>(
      "SELECT f.id,f.status FROM installs i JOIN install_transactions it ON it.install_id=i.id AND "
      "it.action='install' JOIN file_transactions f ON f.id=it.transaction_id AND "
      "(f.game_id IS NULL OR f.game_id=?1) WHERE i.game_id=?1 AND i.id=?2",
      game_id, install_id));
  if (rows.size() != 1) return std::unexpected(AppError::conflict("无法核对该安装计划，请刷新列表"));
  const auto& [txn, status] = rows[0];
  // A plan that had already failed only needs hiding, but its transaction id is still returned, so
  // plan_retired runs for it as well.
  if (status == "failed") {
    TVL_TRY(hide(conn, game_id, "install", install_id));
    return txn;
  }
  if (status != "planned") return std::unexpected(AppError::conflict("安装计划状态已变化，请刷新列表"));
  // The plan's id may stand at the top of an approval's payload or under "plan". The json_valid
  // test is there because json_extract raises an error on malformed text.
  const bool waiting = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM approvals WHERE status='pending' AND json_valid(payload_json) AND "
      "(json_extract(payload_json,'$.id')=?1 OR json_extract(payload_json,'$.plan.id')=?1))",
      txn));
  if (waiting)
    return std::unexpected(AppError::conflict("此计划仍在会话中等待审批，请先在对应会话拒绝，再删除记录"));
  // The update repeats the "planned" test and adds that nothing was journaled, so a plan with
  // recorded steps is refused here even though its status passed above.
  const bool ended = TVL_TRY(
      end_unrun_plan(conn, txn, "planned", util::timestamp(engine.env()), "用户取消未执行的安装计划"));
  if (!ended) return std::unexpected(AppError::conflict("该计划已有执行记录，无法作为待审批项删除"));
  TVL_TRY(hide(conn, game_id, "install", install_id));
  return txn;
}

// The archive half of a removal: for kind "archive" it must be in the game's
// scope and hides it with its installs; after a record it hides the archive
// only when every install made from it is hidden and none blocks.
Result<void> archive_follow_up(db::Connection& conn, const games::Game& game, std::string_view archive_id,
                               bool record) {
  // The name key counts only for entries without a game id; an entry bound to another game stays
  // out of scope even when the names match.
  const bool in_scope = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM mod_library_entries WHERE id=?1 AND state='ready' AND "
      "(game_id=?2 OR (game_id IS NULL AND game_name_key=?3)))",
      archive_id, game.id, mod_library::game_key(game.name)));
  // After a record removal an archive out of scope is no error: the record is already hidden, and
  // failing here would undo that.
  if (!in_scope) {
    if (record) return {};
    return std::unexpected(AppError::not_found("此游戏没有该归档"));
  }
  using Row = std::tuple<std::string, std::string, bool>;
  // The table must appear as `installs`, without an alias, because the shared SQL fragments
  // qualify their columns with that name.
  const auto installs = TVL_TRY(conn.query_all<Row>(
      "SELECT installs.id,(" + effective_status_sql() +
          "),EXISTS(SELECT 1 FROM removed_mod_items h WHERE h.game_id=?1 AND h.kind='install' AND "
          "h.item_id=installs.id) FROM installs WHERE installs.game_id=?1 AND " +
          std::string(kArchiveReferenceSql) + "=?2",
      game.id, archive_id));
  bool blocked = false;
  bool all_hidden = true;
  for (const auto& [id, status, hidden] : installs) {
    // A plan stops blocking once it is hidden, while a status such as "enabled" or "superseded"
    // blocks whether hidden or not.
    if (!(inactive(status) || (status == "planned" && hidden))) blocked = true;
    if (!hidden) all_hidden = false;
  }
  if (!record) {
    if (blocked)
      return std::unexpected(AppError::conflict("此归档仍有关联安装或待处理计划，请先卸载或取消计划"));
    for (const auto& row : installs) TVL_TRY(hide(conn, game.id, "install", std::get<0>(row)));
    return hide(conn, game.id, "archive", archive_id);
  }
  // With two uninstalled installs A and B of one archive, removing A leaves the archive listed
  // because B is not hidden; removing B then hides the archive as well.
  if (blocked || !all_hidden) return {};
  return hide(conn, game.id, "archive", archive_id);
}

Result<void> record_removal(const transaction::FileEngine& engine, const InstallRecords& installs,
                            db::Connection& conn, const games::Game& game, std::string_view install_id,
                            std::optional<std::string_view> approved) {
  using Row = std::tuple<std::string, std::optional<std::string>>;
  auto row = TVL_TRY(conn.query_optional<Row>("SELECT " + effective_status_sql() + "," +
                                                  std::string(kArchiveReferenceSql) +
                                                  " FROM installs WHERE game_id=?1 AND id=?2",
                                              game.id, install_id));
  if (!row) return std::unexpected(AppError::not_found("此游戏没有这条安装记录"));
  const auto& [status, archive] = *row;
  // The status is derived again inside the transaction, so an approval given for an earlier state
  // cannot be applied to a later one.
  if (approved && *approved != status) return std::unexpected(AppError::conflict("安装状态与批准时不符，请重新核对"));
  if (approved && *approved == "enabled" && status == "enabled") {
    // Missing-file removals feed the derived status, so this row is what moves the install out of
    // "enabled". Reconciling on the same connection sees the uncommitted row and shares its fate.
    TVL_TRY(conn.execute("INSERT INTO install_missing_removals(install_id,removed_at) VALUES (?1,?2)", install_id,
                         util::timestamp(engine.env())));
    TVL_TRY(installs.reconcile_from(conn));
  } else if (!inactive(status)) {
    return std::unexpected(AppError::conflict("请先完成卸载或回滚，再从管理列表删除"));
  }
  // Must come before the archive step, which reads the hidden flags; the other way round this
  // install would count as still visible and keep its archive listed.
  TVL_TRY(hide(conn, game.id, "install", install_id));
  if (archive) TVL_TRY(archive_follow_up(conn, game, *archive, true));
  return {};
}

}  // namespace

// Test and change are one statement. False means that no row matched: the id is unknown, the
// status has moved on, or something was journaled.
Result<bool> end_unrun_plan(db::Connection& conn, std::string_view transaction_id, std::string_view status,
                            std::string_view finished_at, std::string_view why) {
  static const std::string sql =
      "UPDATE file_transactions SET status='failed',finished_at=?3,error=?4 WHERE id=?1 AND status=?2 AND " +
      std::string(transaction::kNothingJournaledSql);
  const auto changed = TVL_TRY(conn.execute(sql, transaction_id, status, finished_at, why));
  return changed == 1;
}

// Accepts two shapes for the same target: ["record","abc"] and {"kind":"record","id":"abc"}. An
// array of any other length is an error.
Result<void> json_read(json::Node in, Target& out) {
  if (in->is_array()) {
    const auto& items = in->items();
    if (items.size() != 2) return std::unexpected(json::invalid_value(in, "a sequence of 2 elements"));
    out.kind = TVL_TRY(read_kind(in.child(items[0])));
    return json::read_into(in.child(items[1]), out.id);
  }
  json::ObjectReader r(in, "Target");
  r.required_with("kind", [&out](json::Node n) -> Result<void> {
    out.kind = TVL_TRY(read_kind(n));
    return {};
  });
  r.required("id", out.id);
  return r.finish();
}

// Passes only when the inspection names this game and recommends forgetting the record; otherwise
// its reasons, joined by "；", go into the conflict.
Result<void> require_missing_files(const transaction::FileEngine& engine, const InstallRecords& installs,
                                   std::string_view game_id, std::string_view install_id) {
  auto verdict = TVL_TRY(installs.inspect_install(engine, install_id));
  if (verdict.game_id == game_id && verdict.recommended_action == "forget_missing_files") return {};
  std::string reasons;
  for (std::size_t i = 0; i < verdict.reasons.size(); ++i) {
    if (i) reasons += "；";
    reasons += verdict.reasons[i];
  }
  return std::unexpected(AppError::conflict("不能仅删除这条安装记录：" + reasons)
                             .keyed("mod_management.record_files_remain", {{"reasons", reasons}}));
}

Result<void> remove_inner(const transaction::FileEngine& engine, const InstallRecords& installs,
                          std::string_view game_id, const Target& target,
                          std::optional<std::string_view> approved_status) {
  // Held to the end, so no work under the same lock can put files back between the missing-files
  // check and the commit.
  const auto write = transaction::write_lock();
  if (target.kind == Target::Kind::Record && approved_status == std::optional<std::string_view>("enabled"))
    TVL_TRY(require_missing_files(engine, installs, game_id, target.id));
  std::optional<std::string> retired;
  {
    auto conn = engine.db().conn();
    // An immediate transaction takes SQLite's write lock at the start, so the statuses read below
    // cannot be changed by another connection before they are acted on.
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
    const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
    switch (target.kind) {
      case Target::Kind::Plan: retired = TVL_TRY(plan_removal(engine, *conn, game_id, target.id)); break;
      case Target::Kind::Record:
        TVL_TRY(record_removal(engine, installs, *conn, game, target.id, approved_status));
        break;
      case Target::Kind::Archive: TVL_TRY(archive_follow_up(*conn, game, target.id, false)); break;
    }
    TVL_TRY(txn.commit());
  }
  // What the retired plan staged goes at once, not at the next start.
  if (retired) installs.plan_retired(engine, *retired);
  return {};
}

void InstallRecords::plan_retired(const transaction::FileEngine&, std::string_view) const {}

// The reviewed status becomes the approved one: "enabled" also demands that the files are missing,
// any other value must simply still match.
Result<void> remove_reviewed_record(const transaction::FileEngine& engine, const InstallRecords& installs,
                                    std::string_view game_id, std::string_view install_id, std::string_view status) {
  return remove_inner(engine, installs, game_id, Target{Target::Kind::Record, std::string(install_id)}, status);
}

// Takes no write lock, so the answer can go stale; the returned status is what a later removal
// compares with the current one.
Result<RecordPreview> preview_record_removal(const transaction::FileEngine& engine, const InstallRecords& installs,
                                             std::string_view game_id, std::string_view install_id) {
  std::optional<std::tuple<std::string, std::string>> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY((conn->query_optional<std::tuple<std::string, std::string>>(
        "SELECT name," + effective_status_sql() + " FROM installs WHERE game_id=?1 AND id=?2", game_id,
        install_id)));
  }
  if (!row) return std::unexpected(AppError::not_found("此游戏没有这条安装记录"));
  auto& [name, status] = *row;
  if (!inactive(status)) {
    if (status != "enabled") return std::unexpected(AppError::conflict("请先完成卸载或回滚，再从管理列表删除"));
    TVL_TRY(require_missing_files(engine, installs, game_id, install_id));
  }
  return RecordPreview{std::move(name), std::move(status)};
}

// Records are inserted verbatim, so each must already be valid JSON. Two records of 10 and 20
// bytes reserve 2 + 2 + 30 = 34 bytes and fill 33, as there is one comma fewer than records; an
// empty list gives "[]".
std::string records_text(const std::vector<ListedInstall>& listed) {
  std::size_t size = 2 + listed.size();
  for (const auto& i : listed) size += i.record.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t k = 0; k < listed.size(); ++k) {
    if (k) out += ',';
    out += listed[k].record;
  }
  out += ']';
  return out;
}

// A hidden id alone is not enough: an install whose status is "enabled" or "partly_rolled_back",
// for example, is listed again despite its hidden mark.
bool RemovedInstalls::hides(std::string_view id, std::string_view status) const {
  return (status == "purged" || status == "planned" || status == "uninstalled" || status == "rolled_back" ||
          status == "removed_missing") &&
         ids.contains(id);
}

Result<RemovedInstalls> removed_installs(const db::Db& db, std::string_view game_id) {
  auto conn = db.conn();
  auto ids = TVL_TRY(
      conn->query_all<std::string>("SELECT item_id FROM removed_mod_items WHERE game_id=?1 AND kind='install'", game_id));
  return RemovedInstalls{{std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end())}};
}

Result<std::vector<ListedInstall>> visible_installs(const transaction::FileEngine& engine,
                                                    const InstallRecords& installs, std::string_view game_id) {
  TVL_TRY(games::get_game(engine.db(), game_id));
  TVL_TRY(installs.reconcile(engine));
  auto listed = TVL_TRY(installs.read_installs(engine, game_id));
  const auto removed = TVL_TRY(removed_installs(engine.db(), game_id));
  std::erase_if(listed, [&](const ListedInstall& i) { return removed.hides(i.id, i.status); });
  return listed;
}

// Filters by the same rule as visible_installs; the caller passes the hidden ids in and must have
// reconciled first, since nothing here does.
Result<std::string> InstallRecords::write_installs(const transaction::FileEngine& engine, std::string_view game_id,
                                                   const RemovedInstalls& removed) const {
  auto listed = TVL_TRY(read_installs(engine, game_id));
  std::erase_if(listed, [&](const ListedInstall& i) { return removed.hides(i.id, i.status); });
  return records_text(listed);
}

Result<std::string> visible_installs_text(const transaction::FileEngine& engine, const InstallRecords& installs,
                                          std::string_view game_id) {
  TVL_TRY(games::get_game(engine.db(), game_id));
  TVL_TRY(installs.reconcile(engine));
  const auto removed = TVL_TRY(removed_installs(engine.db(), game_id));
  return installs.write_installs(engine, game_id, removed);
}

}  // namespace tvl::mod_management
