#pragma once
// tvl::install inspection (module install_inspection): what became of each
// file an install placed, which other live installs claim the same paths,
// and what to do about the install as a whole; with the manifest checks
// that inspection, uninstalls and the file engine's shared-rollback proof
// have in common.
//
// Sits above install_replacement: it uses the ownership scan and the path
// keys, which read the install records below.
//
// Reads only. Takes no write lock (callers that need a stable picture, the
// uninstall planner and the rollback check, hold it); each database
// statement locks the connection for its own run, and files are read with
// the database free. Blocking-pool threads.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/records.h"
#include "mods/install/records.h"
#include "mods/mod_management/managed_list.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}
namespace tvl::transaction::install_history {
struct Hooks;
}

namespace tvl::install {

// One manifest file. JSON keys in order: path, expectedFingerprint,
// currentFingerprint (or null), state, replaced, otherInstallIds, reasons.
struct InstallFileInspection {
  std::string path;
  transaction::Fingerprint expected_fingerprint;
  std::optional<transaction::Fingerprint> current_fingerprint;
  std::string state;  // "owned", "modified", "missing" or "unreadable"
  bool replaced = false;
  std::vector<std::string> other_install_ids;
  std::vector<std::string> reasons;
};
void json_write(json::Writer& w, const InstallFileInspection& f);

// JSON keys in order: installId, gameId, status, canUninstall, files,
// reconciliation.
struct InstallInspection {
  std::string install_id;
  std::string game_id;
  std::string status;
  bool can_uninstall = false;
  std::vector<InstallFileInspection> files;
  InstallReconciliation reconciliation;
};
void json_write(json::Writer& w, const InstallInspection& i);

// A file the engine placed and will prove again before anything moves:
// the fingerprint its transaction copied there and the identity of the
// object it placed.
struct ProvenCopy {
  transaction::Fingerprint content;
  safe_fs::FileIdentity identity;
};
using ProvenCopies = std::map<std::filesystem::path, ProvenCopy>;

// An inspection that runs while the write lock is held (the rollback
// checks) polls the token before each file, so that a huge install can be
// cancelled. Every file is read in full whatever the install's size (the
// bounded look is the agent's evidence pass, not this), except, when
// `proven` is given, a file that is still the very object the engine
// placed, at the size and with the fingerprint the manifest records: it
// counts as owned unread, because the caller goes on to the engine's
// rollback proof, which hashes exactly those files and refuses a changed
// one. Read twice, a large install would cost twice. An inspection given
// `proven` runs under the write lock too: its path guard is remembered over
// the files (FileEngine::StablePaths).
struct InspectionLimits {
  const runtime::CancellationToken* token = nullptr;
  const ProvenCopies* proven = nullptr;
};

// NotFound carrying the id for an unknown install or one the list does not
// return; errors of the records, the roots and the committed-transaction
// lookup pass through. Per-file trouble is the file's state.
Result<InstallInspection> inspect_install(const transaction::FileEngine& engine, std::string_view install_id);
Result<InstallInspection> inspect_install(const transaction::FileEngine& engine, std::string_view install_id,
                                          const InspectionLimits& limits);

struct FileState {
  std::string state;
  std::optional<transaction::Fingerprint> current;
  std::vector<std::string> reasons;
};
FileState inspect_file_state(const transaction::FileEngine& engine, const std::filesystem::path& path,
                             const transaction::Fingerprint& expected,
                             std::span<const std::filesystem::path> managed_roots);

// The manifest as a clean set of regular files inside the install root and
// the game's registered roots, keyed by path (Conflict otherwise).
Result<std::map<std::filesystem::path, InstalledFile>> checked_manifest(const transaction::FileEngine& engine,
                                                                        const InstalledMod& install);

// Path -> the fingerprint each file must still have, for a fully deployed
// install that owns every path alone.
using ExclusiveSources = std::map<std::filesystem::path, transaction::Fingerprint>;
Result<ExclusiveSources> uninstall_sources(const transaction::FileEngine& engine, const InstalledMod& install);

// A record whose files are all gone may be dropped: its one committed
// install transaction created exactly its files and overwrote nothing.
Result<void> verify_missing_manifest(const transaction::FileEngine& engine, const InstalledMod& install);

// The inspection as the managed-mod list reads it (ManagedInstalls'
// `Inspect` seam): the game, the recommended action and its reasons.
Result<mod_management::InstallVerdict> inspection_verdict(const transaction::FileEngine& engine,
                                                          std::string_view install_id);

// The install services the file engine's install history calls.
transaction::install_history::Hooks history_hooks();

}  // namespace tvl::install
