#pragma once
// tvl::transaction::install_history (module transaction_install_history) —
// whether rolling back one install's copy transaction is safe when other
// installs of the same game wrote the same paths.
//
// Several installs may copy onto one path, each parking what it overwrote.
// From an install's committed copy transaction and its journal this module
// rebuilds one copy layer per written path (what the copy put there and what
// it moved away), and judges from the layers of every install sharing a path
// whether the install is the last writer and the writers below it form one
// unbroken chain, each having overwritten exactly the file the previous one
// wrote. Only then is its transaction offered for rollback; the rollback
// itself is the engine's `rollback_desktop_transaction`.
//
// The install records it reads (`InstalledMod`, `InstalledFile`,
// `InstallFileInspection`) and two install-subsystem services
// (`install::checked_manifest`, `install::replacement::path_key`) belong to
// the installs subsystem, which sits above the engine: the records are
// mirrored here as plain structs and the services are seams in `Hooks`.
//
// Thread safety: read-only. The database mutex is held from the query
// through the journal decoding and plan parsing of one install and released
// before the manifest check and the file-system reads of the rollback dry
// runs; no file lock is taken. Callers are install inspections; they need
// not hold the write lock (a concurrent apply can only make the answer
// stale, and the rollback re-checks everything itself).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/safe_fs/safe_fs.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"

namespace tvl::transaction::install_history {

// What one committed copy did at one path.
struct CopyLayer {
  safe_fs::FileIdentity output_identity;  // the file the copy placed, as journaled
  Fingerprint output_content;             // the plan entry's source fingerprint
  std::optional<safe_fs::FileIdentity> retained_identity;  // the file it moved away; none for a new path
  std::optional<Fingerprint> replaced_content;            // the plan entry's `before`
  bool operator==(const CopyLayer&) const = default;

  // The layer of the engine's journal interpretation.
  static CopyLayer from(const transaction::CopyLayer& layer);
};

// The copy layers of one install: its copy transaction and a layer per
// written path, keyed by the path key.
struct CopyLayers {
  std::string transaction_id;
  std::map<std::string, CopyLayer> layers;
};

// The parts of the installs subsystem's records read here.
struct InstalledFile {
  fs::path path;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<Fingerprint> before;
};
struct InstalledMod {
  std::string id;
  std::string game_id;
  std::string status;  // the derived status; "enabled" when fully deployed
  std::vector<InstalledFile> files;
};
struct InstallFileInspection {
  fs::path path;
  std::string state;                           // "owned": the file on disk is this install's output
  std::vector<std::string> other_install_ids;  // other installs that also wrote this path
};

// Seams for the installs subsystem's services. Empty members use the
// built-in behaviour documented on each.
struct Hooks {
  // install::checked_manifest: the install's manifest files keyed by path,
  // after checking them against the install root and the game's registered
  // roots; its error refuses. Empty: the install's own `files` keyed by
  // path, unchecked (passes).
  std::function<Result<std::map<fs::path, InstalledFile>>(const FileEngine&, const InstalledMod&)> checked_manifest;
  // install::replacement::path_key: the comparison key of a path. Empty:
  // the path as text (invalid UTF-8 replaced), "\" turned into "/", ASCII
  // letters lower-cased.
  std::function<std::string(const fs::path&)> path_key;
};

// The one failure of an inconsistent history: Conflict
// "安装清单、复制计划与事务日志无法对应".
AppError incomplete();

// The copy layers of the install's one committed install transaction of its
// game. Plan, journal and manifest must correspond entry by entry (copies
// only, every entry "done", contents and `before` fingerprints equal), else
// incomplete(). With Validation::RollbackDryRuns, the journal must also pass
// the engine's rollback-payload and committed-rollback dry runs. Changes
// nothing.
enum class Validation : std::uint8_t { RecordsOnly, RollbackDryRuns };
Result<CopyLayers> install_copy_layers(const FileEngine& engine, const InstalledMod& install, Validation validation,
                                       const Hooks& hooks = {});

// The install's own copy transaction id when rolling it back is proven safe
// for every path it shares: every file still its own output (Conflict
// "当前文件与此安装的输出不符：<path>"), the other installs of the same game
// and fully deployed (Conflict "共享路径涉及其他游戏或未完整部署的安装"), and
// at every shared path exactly one chain of overwrites from this install's
// layer down through all the others (Conflict
// "无法核实共享文件的覆盖顺序：<path>"). Changes nothing.
Result<std::string> shared_install_rollback(const FileEngine& engine, const InstalledMod& install,
                                            std::span<const InstallFileInspection> inspections,
                                            std::span<const InstalledMod> others, const Hooks& hooks = {});

}  // namespace tvl::transaction::install_history
