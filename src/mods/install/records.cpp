#include "mods/install/records.h"

#include <tuple>

#include <fmt/format.h>

#include "games/games/games.h"
#include "mods/artifacts/records.h"
#include "mods/mod_management/install_status.h"
#include "mods/mod_management/visibility.h"
#include "store/db/db.h"

namespace tvl::install {

Result<void> json_read(json::Node in, InstalledFile& out) {
  out.before.reset();
  json::ObjectReader r(in, "InstalledFile", json::Unknown::Ignore);
  r.required("path", out.path).required("sha256", out.sha256).required("size", out.size).optional("before", out.before);
  return r.finish();
}

void json_write(json::Writer& w, const InstalledFile& f) {
  w.begin_object().field("path", f.path).field("sha256", f.sha256).field("size", f.size).field("before", f.before);
  w.end_object();
}

void json_write(json::Writer& w, const InstalledMod& m) {
  w.begin_object()
      .field("tagIds", m.tag_ids)
      .field("id", m.id)
      .field("gameId", m.game_id)
      .field("name", m.name)
      .field("version", m.version)
      .field("source", m.source)
      .field("downloadOrigin", m.download_origin)
      .field("status", m.status)
      .field("installRoot", m.install_root)
      .field("files", m.files)
      .field("metadata", m.metadata)
      .field("installedAt", m.installed_at)
      .end_object();
}

void json_write(json::Writer& w, const InstallReconciliation& r) {
  w.begin_object()
      .field("recommendedAction", r.recommended_action)
      .field("blockingInstallIds", r.blocking_install_ids)
      .field("rollbackTransactionId", r.rollback_transaction_id)
      .field("successorInstallId", r.successor_install_id)
      .field("reasons", r.reasons)
      .end_object();
}

InstalledMod InstalledMod::into_user_paths() && { return std::move(*this); }

bool active(std::string_view status) {
  return status == "enabled" || status == "installed" || status == "partially_restored";
}

namespace {

using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string, std::string,
                       std::string, std::string, std::string, std::string, std::string>;

Result<InstalledMod> build(Row row) {
  auto& [id, game_id, name, version, source, status, root, files_json, metadata_json, installed_at, tags] = row;
  InstalledMod m;
  m.id = std::move(id);
  m.game_id = std::move(game_id);
  m.name = std::move(name);
  m.version = std::move(version);
  m.source = std::move(source);
  m.status = std::move(status);
  m.install_root = std::move(root);
  m.installed_at = std::move(installed_at);
  m.metadata = TVL_TRY(json::parse(metadata_json));
  if (const json::Value* origin = m.metadata.find("downloadOrigin")) {
    // An origin of the wrong shape lists as null, never as an error.
    if (auto read = json::from_value<artifacts::DownloadOrigin>(*origin))
      m.download_origin = TVL_TRY(json::to_value(*read));
  }
  m.tag_ids = TVL_TRY(json::from_text<std::vector<std::string>>(tags));
  m.files = TVL_TRY(json::from_text<std::vector<InstalledFile>>(files_json));
  return m;
}

}  // namespace

Result<std::vector<InstalledMod>> read_installs(const db::Db& db, std::string_view game_id,
                                                bool include_active_elsewhere) {
  const std::string& status = mod_management::effective_status_sql();
  std::string filter;
  if (include_active_elsewhere) filter = " OR (" + status + ") IN ('enabled','installed','partially_restored')";
  const std::string sql =
      "SELECT installs.id, installs.game_id,"
      " COALESCE((SELECT o.display_name FROM install_organizations o WHERE o.install_id=installs.id), installs.name),"
      " installs.version, installs.source, " +
      status +
      ", installs.install_root, installs.files_json, installs.metadata_json, installs.installed_at,"
      " (SELECT COALESCE(json_group_array(tag_id),'[]') FROM (SELECT tag_id FROM install_mod_tags t"
      " WHERE t.install_id=installs.id ORDER BY tag_id))"
      " FROM installs WHERE installs.game_id=?1" +
      filter + " ORDER BY installs.installed_at DESC, installs.rowid DESC";
  std::vector<Row> rows;
  {
    auto conn = db.conn();
    rows = TVL_TRY(conn->query_all<Row>(sql, game_id));
  }
  std::vector<InstalledMod> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(TVL_TRY(build(std::move(row))));
  return out;
}

Result<InstalledMod> get_install(const db::Db& db, std::string_view install_id) {
  std::optional<std::string> game_id;
  {
    auto conn = db.conn();
    game_id = TVL_TRY(conn->query_optional<std::string>("SELECT game_id FROM installs WHERE id=?1", install_id));
  }
  if (!game_id) return std::unexpected(AppError::not_found(std::string(install_id)));
  TVL_TRY(games::get_game(db, *game_id));
  TVL_TRY(reconcile(db));
  for (auto& m : TVL_TRY(read_installs(db, *game_id, false)))
    if (m.id == install_id) return std::move(m);
  return std::unexpected(AppError::not_found(std::string(install_id)));
}

Result<void> reconcile(const db::Db& db) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  TVL_TRY(reconcile_from(*conn));
  return txn.commit();
}

Result<void> reconcile_from(db::Connection& conn) {
  // Only rows whose status or counters differ are written: every page calls
  // this, and a write of unchanged rows still dirtied their pages and made
  // the commit flush them.
  static const std::string installs =
      "UPDATE installs SET status=(" + mod_management::derived_status_sql() +
      ") WHERE EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=installs.id) AND status IS NOT (" +
      mod_management::derived_status_sql() + ")";
  // Legacy "installed" rows are active everywhere else, so they count as
  // enabled here too.
  static constexpr std::string_view installed =
      "(SELECT COUNT(*) FROM installs i WHERE i.game_id=games.id AND i.status IN "
      "('enabled','installed','partially_restored'))";
  static constexpr std::string_view enabled =
      "(SELECT COUNT(*) FROM installs i WHERE i.game_id=games.id AND i.status IN ('enabled','installed'))";
  static const std::string games = fmt::format(
      "UPDATE games SET installed_mod_count={0}, enabled_mod_count={1}"
      " WHERE installed_mod_count IS NOT {0} OR enabled_mod_count IS NOT {1}",
      installed, enabled);
  TVL_TRY(conn.execute_kept(installs));
  TVL_TRY(conn.execute_kept(games));
  return mod_management::restore_membership(conn);
}

Result<std::optional<std::string>> committed_install_transaction(const db::Db& db, std::string_view install_id) {
  auto conn = db.conn();
  return conn->query_optional<std::string>(
      "SELECT it.transaction_id FROM install_transactions it JOIN file_transactions ft ON ft.id=it.transaction_id"
      " WHERE it.install_id=?1 AND it.action='install' AND ft.status='committed'"
      " ORDER BY ft.created_at DESC, ft.rowid DESC LIMIT 1",
      install_id);
}

}  // namespace tvl::install
