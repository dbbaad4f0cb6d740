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
// Locks: `ingest_catalog` takes transaction::write_lock itself for the
// whole call (callers must not hold it); the start-up filing takes it for
// each download's filing or clean-up only, never while it reads a file for
// the first time. The database mutex per statement or transaction inside.
// Threads: synchronous; the blocking pool.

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

struct HeldArchive;

// Fresh: the finishing download gives its metadata. Retry: the record must
// carry its stored intent.
struct CatalogIngestMode {
  enum class Kind { Fresh, Retry };
  Kind kind = Kind::Retry;
  DownloadMetadata metadata;

  static CatalogIngestMode fresh(DownloadMetadata metadata) { return {Kind::Fresh, std::move(metadata)}; }
  static CatalogIngestMode retry() { return {Kind::Retry, {}}; }
};

// `proven` and `cancel` as IngestRequest's (the start-up filing's).
Result<LibraryEntry> ingest_catalog(const transaction::FileEngine& engine, const artifacts::ArtifactRecord& record,
                                    std::string_view game_name, std::optional<std::string_view> game_id,
                                    const CatalogIngestMode& mode, HeldArchive* proven = nullptr,
                                    const runtime::CancellationToken* cancel = nullptr);

// Files every catalogued download still marked due for filing (recorded
// with an intent, not yet ready in the library: its entry may be pending
// with the archive already in the library, or absent with the file where
// the download put it). Only those rows are read. Each file is first read
// against its record without the write lock, testing `stop`; one that is
// the same goes through `ingest_catalog` in mode Retry for the intent's
// game, standing on that read while the file stays unchanged. One that is
// changed, shorter or gone has its bytes removed (the file, a pending
// entry's directory and row) and its record marked "changed" or
// "incomplete", which the downloads list shows as to be downloaded again.
// A place that holds no regular file (a link, a FIFO, a folder) counts as
// changed without being followed or opened: a link or special file there
// is removed by its name, a folder is left as it is.
// Any other failure is logged (target "tvl::mod_library") and left due for
// the next start; a stop leaves the rest due. The ids filed, newest first.
Result<std::vector<std::string>> file_interrupted_downloads(const transaction::FileEngine& engine,
                                                           const runtime::CancellationToken& stop);

}  // namespace tvl::mod_library
