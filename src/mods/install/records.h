#pragma once
// tvl::install records: the install rows as the user interface and the
// agent see them, with the status derived from the file transactions that
// touched each install (mod_management::derived_status_sql, one text for
// every reader), and the write-back of that status into the stored column.
//
// Locks: every call locks the database for its own statements only;
// `reconcile` holds it from BEGIN to COMMIT, so callers must not hold it.
// `reconcile_from` runs on a connection the caller has locked. Run on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/records.h"
#include "games/games/games.h"
#include "mods/install/undo.h"
#include "mods/mod_management/managed_list.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db

namespace tvl::install {

// One manifest entry of `files_json`: {"path","sha256","size","before"}.
struct InstalledFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<transaction::Fingerprint> before;  // what the install overwrote
};
Result<void> json_read(json::Node in, InstalledFile& out);
void json_write(json::Writer& w, const InstalledFile& f);

// One install as listed. JSON keys in order: tagIds, id, gameId, name,
// version, source, downloadOrigin, status, installRoot, files, metadata,
// installedAt, undo.
struct InstalledMod {
  std::vector<std::string> tag_ids;
  std::string id;
  std::string game_id;
  std::string name;
  std::optional<std::string> version;
  std::string source;
  json::Value download_origin;  // an artifacts::DownloadOrigin object, or null
  std::string status;
  std::string install_root;
  std::vector<InstalledFile> files;
  json::Value metadata;
  std::string installed_at;
  InstallUndo undo;  // from the status and the manifest as read

  // The paths shown to users. On Linux the stored form is the display form.
  InstalledMod into_user_paths() &&;
};
void json_write(json::Writer& w, const InstalledMod& m);

// What inspection recommends for an install. JSON keys in order:
// recommendedAction, blockingInstallIds, rollbackTransactionId (or null),
// successorInstallId (or null), reasons.
struct InstallReconciliation {
  std::string recommended_action;
  std::vector<std::string> blocking_install_ids;
  std::optional<std::string> rollback_transaction_id;
  std::optional<std::string> successor_install_id;
  std::vector<std::string> reasons;
};
void json_write(json::Writer& w, const InstallReconciliation& r);

// "enabled", "installed" (legacy rows) and "partially_restored".
bool active(std::string_view status);

// The game's installs, newest first; with `include_active_elsewhere` also
// the active installs of every other game.
Result<std::vector<InstalledMod>> read_installs(const db::Db& db, std::string_view game_id,
                                                bool include_active_elsewhere);
// As above, with the file lists of only `files_of` and the active installs
// read; every other install comes with an empty list.
Result<std::vector<InstalledMod>> read_installs(const db::Db& db, std::string_view game_id,
                                                bool include_active_elsewhere,
                                                std::optional<std::string_view> files_of);

// The game's installs as read_installs lists them, each record written
// straight from its row as the compact text json_write gives its
// InstalledMod (no record is built). Holds the database for the whole read.
Result<std::vector<mod_management::ListedInstall>> list_records(const db::Db& db, std::string_view game_id);

// records_text of list_records without the installs `removed` hides,
// each record written straight into the one text.
Result<std::string> write_records(const db::Db& db, std::string_view game_id,
                                  const mod_management::RemovedInstalls& removed);

// One install by id, read after a reconcile. NotFound for an unknown id,
// the game's NotFound when its game is no longer registered.
Result<InstalledMod> get_install(const db::Db& db, std::string_view install_id);

// Writes the derived status of every install with install transactions,
// refreshes the per-game counters and restores managed-list membership of
// installs that are active again, in one database transaction. `reconcile`
// does nothing while the connection reads the data version its last run
// left (nothing was committed since, by it or another connection), and a
// listing read in that version takes the stored statuses as they stand.
Result<void> reconcile(const db::Db& db);
Result<void> reconcile_from(db::Connection& conn);

// A registered game's folder, as the readers found it there (its path
// checked for links and for being a folder).
struct GameFolder {
  std::string game_id;
  std::filesystem::path root;
  // The folder as that check read it; none: read here.
  std::optional<games::FolderStamp> stamp;
};
// The enabled installs (counted in a game's enabled_mod_count) whose files
// are not all there, by game id, of the games whose folders are given (those
// that are there: a folder that is gone took every file with it).
//
// The folder is told by its identity on the file system
// (games::folder_stamp), never by comparing times with the clock. The
// identity recorded for the game (at registration, then by the last look
// here) still being the folder's: the count remembered against it stands
// and no file is looked at. A folder with another identity (made again,
// or a copy put in its place) or none recorded: every file of every
// enabled install of the game is looked at (one lstat each, links not
// followed); an install counts as there only when each file it placed is a
// regular file at its path. The outcome is remembered against the folder's
// identity, with the directories where the missing files would come back
// (each missing file's nearest existing parent) and what they read then: a
// file copied back changes its directory, and the next read looks again at
// the installs that were missing, only them. Installs found there stay so
// until the folder changes again; a file removed by hand from a folder that
// stays the same is the diagnostics' finding, not this count's.
//
// Writes what it found in a transaction of its own; the reconciliation's
// mark stays valid across it (no install status changes).
Result<std::map<std::string, std::int64_t>> enabled_without_files(const db::Db& db,
                                                                  const std::vector<GameFolder>& folders);

// The install's most recent committed "install" transaction.
Result<std::optional<std::string>> committed_install_transaction(const db::Db& db, std::string_view install_id);

}  // namespace tvl::install
