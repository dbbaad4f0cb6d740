#pragma once
// tvl::mod_library catalog ingest — files a catalogued download into the
// library: re-confirms the catalog record, settles the classification from
// the intent stored with it (or from metadata given now), checks that the
// file lies where the download engine puts finished downloads, and runs the
// library ingest, which moves the file when it can and relocates the
// catalog entry.
//
// Locks: takes transaction::write_lock itself for the whole call (callers
// must not hold it); the database mutex per statement or transaction
// inside. Threads: synchronous; the blocking pool.

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "mods/library_intent/intent.h"
#include "mods/mod_library/records.h"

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

}  // namespace tvl::mod_library
