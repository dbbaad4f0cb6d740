#pragma once
// tvl::transaction archive operations: the one interface through which the
// engine fingerprints the sources of compress and extract entries, builds
// their outputs and fingerprints those outputs again before a rollback.
//
// The archive layer (format detection, the tree rules, 7-Zip) sits beside
// the engine and depends on it, so the engine cannot call it; it is handed
// an implementation at construction instead (the module transaction_archive
// provides it). Without one, the engine falls back to its built-in checks
// (archive name rules, a ".zip"/".7z" target for compress, a directory
// source for compress and a file for extract, the plain fingerprint), and an
// approved plan holding an archive entry is refused before anything is
// written (Unsupported "归档操作尚不支持: <op>").
//
// Locks: every method runs under the engine's write lock, never with the
// database mutex held. Threads: the blocking-pool thread that plans or
// applies; an implementation is shared by every engine copy and keeps no
// state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}

namespace tvl::storage {
class AppPaths;
}

namespace tvl::transaction {

// The output of a compress or extract entry, built inside the entry's
// staging directory and not yet moved to its destination.
struct StagedOutput {
  fs::path path;            // "payload.7z", "payload.zip" or the "payload" tree
  Fingerprint fingerprint;  // recorded as the content expected at the destination
};

// Whether a source fingerprint also proves the archive's format. Planning
// detects it; the re-check before apply compares fingerprints only, the
// format having been proven for that very content.
enum class FormatCheck : std::uint8_t { Detect, Skip };

class ArchiveOps {
 public:
  virtual ~ArchiveOps() = default;

  // The source fingerprint of a compress or extract operation (`source` and
  // `target` are the guarded paths), stored in the plan entry and computed
  // again before apply.
  virtual Result<Fingerprint> source_fingerprint(const storage::AppPaths& paths, const FileOp& op,
                                                 const fs::path& source, const fs::path& target,
                                                 FormatCheck format) const = 0;

  // Builds the output of `entry` inside `staging` (a fresh private directory
  // the engine made for the entry and removes when the entry is finished),
  // proving on the way that the source is still the one fingerprinted at
  // plan time (`source`). Free space and the runtime come from `env`.
  // Writes nothing outside `staging`.
  virtual Result<StagedOutput> stage_output(const storage::AppPaths& paths, const env::Env& env,
                                            const PlannedEntry& entry, const std::optional<Fingerprint>& source,
                                            const safe_fs::platform::StagingDirectory& staging) const = 0;

  // The fingerprint of a written output now at `current`, for the rollback
  // content check: the archive file of a compress, the tree of an extract
  // (with `op.dst` as the place the tree counts as living).
  virtual Result<Fingerprint> output_fingerprint(const storage::AppPaths& paths, const FileOp& op,
                                                 const fs::path& current) const = 0;
};

}  // namespace tvl::transaction
