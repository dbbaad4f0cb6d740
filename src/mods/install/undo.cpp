#include "mods/install/undo.h"

#include <tuple>

#include "base/json/native_message.h"
#include "mods/mod_management/install_status.h"
#include "files/transaction/engine.h"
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

RollbackState refused(std::string id, NativeMessage why) { return {std::move(id), false, std::move(why)}; }

// The engine's answer first, as a press of Roll back meets it; past it, an
// install's own change rolls back as long as the install is as it left it.
Result<RollbackState> state_of(const transaction::FileEngine& engine, const std::string& id) {
  if (auto why = TVL_TRY(engine.rollback_refusal(id))) return refused(id, why->presentation());
  static const std::string install_sql = "SELECT " + mod_management::effective_status_sql() +
                                         " FROM install_transactions it JOIN installs ON installs.id=it.install_id "
                                         "WHERE it.transaction_id=?1 AND it.action='install' LIMIT 1";
  std::optional<std::string> install;
  {
    auto conn = engine.db().conn();
    install = TVL_TRY(conn->query_optional<std::string>(install_sql, id));
  }
  // One whose undo stopped midway is finished by its rollback, whatever
  // its install reads as meanwhile.
  const auto status = TVL_TRY(engine.transaction_state(id)).status;
  if (install && status == transaction::TransactionStatus::Committed)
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

Result<std::vector<RollbackState>> rollback_states(const transaction::FileEngine& engine,
                                                  const std::vector<std::string>& ids) {
  std::vector<RollbackState> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(TVL_TRY(state_of(engine, id)));
  return out;
}

}  // namespace tvl::install
