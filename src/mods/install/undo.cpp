#include "mods/install/undo.h"

#include <tuple>

#include "base/json/native_message.h"
#include "mods/mod_management/install_status.h"
#include "store/db/db.h"

namespace tvl::install {

namespace {

using error::NativeMessage;

// Why an install's change no longer rolls back, by its derived status; none
// for a status whose change rolls back, or that has no change to roll back.
std::optional<NativeMessage> rollback_refusal(std::string_view status) {
  if (status == "rolled_back") return NativeMessage::make("transaction.already_rolled_back");
  if (status == "uninstalled") return NativeMessage::make("install.rollback_after_uninstall");
  if (status == "partially_restored") return NativeMessage::make("install.rollback_partially_restored");
  if (status == "superseded") return NativeMessage::make("install.rollback_superseded");
  if (status == "removed_missing") return NativeMessage::make("install.rollback_removed_missing");
  if (status == "partly_rolled_back") return NativeMessage::make("install.rollback_unfinished");
  return std::nullopt;
}

void write_message(json::Writer& w, const std::optional<NativeMessage>& m) {
  if (m) w.value(*m);
  else w.null();
}

// The transactions whose undo stopped midway, or was cut short: a rollback
// finishes them.
bool undo_unfinished(std::string_view status) {
  return status == "partly_rolled_back" || status == "rolling_back" || status == "recovery_failed" ||
         status == "applying";
}

RollbackState refused(std::string id, NativeMessage why) { return {std::move(id), false, std::move(why)}; }

Result<RollbackState> state_of(db::Connection& conn, const std::string& id) {
  const auto status = TVL_TRY(conn.query_optional<std::string>("SELECT status FROM file_transactions WHERE id=?1", id));
  if (!status) return refused(id, NativeMessage::make("transaction.rollback_unknown"));
  if (*status == "rolled_back") return refused(id, NativeMessage::make("transaction.already_rolled_back"));
  if (undo_unfinished(*status)) return RollbackState{id, true, std::nullopt};
  if (*status != "committed") return refused(id, NativeMessage::make("transaction.rollback_not_started"));
  const bool purged = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM trash_items t JOIN trash_purges p ON p.item_id=t.id WHERE t.transaction_id=?1)", id));
  if (purged) return refused(id, NativeMessage::make("transaction.rollback_purged"));
  // Everything it moved to the trash came back from there: already undone.
  const bool restored = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM trash_items WHERE transaction_id=?1) AND NOT EXISTS(SELECT 1 FROM trash_items t "
      "WHERE t.transaction_id=?1 AND NOT EXISTS(SELECT 1 FROM trash_restore_links l JOIN file_transactions f ON "
      "f.id=l.transaction_id AND f.status='committed' WHERE l.item_id=t.id))",
      id));
  if (restored) return refused(id, NativeMessage::make("transaction.restored_from_trash"));
  // An install's own change rolls back as long as the install is as it left it.
  static const std::string install_sql = "SELECT " + mod_management::effective_status_sql() +
                                         " FROM install_transactions it JOIN installs ON installs.id=it.install_id "
                                         "WHERE it.transaction_id=?1 AND it.action='install' LIMIT 1";
  if (const auto install = TVL_TRY(conn.query_optional<std::string>(install_sql, id)))
    if (auto why = rollback_refusal(*install)) return refused(id, std::move(*why));
  return RollbackState{id, true, std::nullopt};
}

}  // namespace

void json_write(json::Writer& w, const InstallUndo& u) {
  w.begin_object().field("uninstall", u.uninstall).field("rollback", u.rollback).key("note");
  write_message(w, u.note);
  w.end_object();
}

InstallUndo undo_of(std::string_view status, bool has_files, bool replaced) {
  InstallUndo out;
  if (status == "enabled") {
    out.rollback = true;
    out.uninstall = has_files && !replaced;
    // Its uninstall would take the mod's files away and leave the game
    // without the originals it replaced: rolling its install back puts them back.
    if (replaced) out.note = NativeMessage::make("install.rollback_instead");
    return out;
  }
  out.note = rollback_refusal(status);
  return out;
}

void json_write(json::Writer& w, const RollbackState& s) {
  w.begin_object().field("transactionId", s.transaction_id).field("rollback", s.rollback).key("refusal");
  write_message(w, s.refusal);
  w.end_object();
}

Result<std::vector<RollbackState>> rollback_states(const db::Db& db, const std::vector<std::string>& ids) {
  std::vector<RollbackState> out;
  out.reserve(ids.size());
  auto conn = db.conn();
  // One snapshot for the whole answer.
  auto snapshot = TVL_TRY(conn->begin());
  for (const auto& id : ids) out.push_back(TVL_TRY(state_of(*conn, id)));
  TVL_TRY(snapshot.commit());
  return out;
}

}  // namespace tvl::install
