#pragma once
// tvl::mod_library catalog ingest — files a catalogued download into the
// library: re-confirms the catalog record, settles the classification from
// the intent stored with it (or from metadata given now), checks that the
// file lies where the download engine puts finished downloads, and runs the
// library ingest, which moves the file when it can and relocates the
// catalog entry.
//
// At start-up `file_interrupted_downloads` files again, the way the
// download retry does, every download whose filing a stop (a crash, a kill)
// interrupted, so that none stays finished but out of the library.
//
// Locks: takes transaction::write_lock itself for the whole call (callers
// must not hold it); the database mutex per statement or transaction
// inside. Threads: synchronous; the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mods/library_intent/intent.h"
#include "mods/mod_library/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::artifacts {
struct ArtifactRecord;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_library {

// Fresh: the finishing download gives its metadata. Retry: the record must
// carry its stored intent.
struct CatalogIngestMode {
  enum class Kind { Fresh, Retry };
  Kind kind = Kind::Retry;
  DownloadMetadata metadata;

  static CatalogIngestMode fresh(DownloadMetadata metadata) { return {Kind::Fresh, std::move(metadata)}; }
  static CatalogIngestMode retry() { return {Kind::Retry, {}}; }
};

Result<LibraryEntry> ingest_catalog(const transaction::FileEngine& engine, const artifacts::ArtifactRecord& record,
                                    std::string_view game_name, std::optional<std::string_view> game_id,
                                    const CatalogIngestMode& mode);

// Files every catalogued download with a stored intent whose filing was
// interrupted: its library entry is still pending (the archive may already
// be whole in the library, the catalog still naming "downloads"), or it has
// no entry yet and its file still lies where the download put it. Each goes
// through `ingest_catalog` in mode Retry for the intent's game, which
// verifies the archive's size and digests before the entry is made ready;
// one that fails is logged (target "tvl::mod_library") and left as it was.
// `stop` is checked before each. The ids filed, in catalog order.
Result<std::vector<std::string>> file_interrupted_downloads(const transaction::FileEngine& engine,
                                                           const runtime::CancellationToken& stop);

}  // namespace tvl::mod_library
