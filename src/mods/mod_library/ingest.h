#pragma once
// tvl::mod_library ingest — the one way an archive enters the library.
//
// A caller describes one archive (id, source file, name, size, digests,
// origin) and names its game. The ingest records a 'pending' row in a first
// short transaction, publishes the file outside any transaction, then in a
// second one moves the catalog entry of a download to the library path and
// switches the row to 'ready'. Entries are keyed by id: repeating an ingest
// of an id with the same content completes an interrupted one or confirms a
// finished one and answers the stored entry.
//
// Locks: the caller holds transaction::write_lock for the whole call; the
// database mutex is held only for the two transactions (and the game
// lookup before them), never while a file is hashed or copied.
// Threads: synchronous; the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "mods/mod_library/publish.h"
#include "mods/mod_library/records.h"

namespace tvl::artifacts {
struct ArtifactRecord;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_library {

// Borrowed from the caller for the duration of the call.
struct IngestRequest {
  std::string_view id;
  std::filesystem::path source;
  std::string_view filename;
  std::string_view sha256;  // 64 hex digits, either case
  std::int64_t size = 0;
  std::string_view name;  // proposed display name
  std::string_view source_id;
  std::string_view version;
  std::optional<std::string_view> sha512;  // 128 hex digits, either case
  std::optional<std::string_view> project_id;
  std::optional<std::string_view> version_id;
  std::optional<std::string_view> project_page;
  std::optional<std::string_view> author_hint;
  // A finished download of the catalog: its entry is relocated to the
  // library and the file may be moved there.
  const artifacts::ArtifactRecord* catalog_record = nullptr;
  // A file received from a browser.
  const ReceivedSource* received = nullptr;
  bool integrity_verified = false;
  // The catalogued download's file as a hash before the lock proved it
  // (PublishOptions::proven), and the token its reads test (the quit).
  HeldArchive* proven = nullptr;
  const runtime::CancellationToken* cancel = nullptr;
};

// Stores (or confirms) the archive for the game `game_name`, or for the
// registered game `game_id` (whose name is then used).
Result<LibraryEntry> ingest_locked(const transaction::FileEngine& engine, const IngestRequest& request,
                                   std::string_view game_name, std::optional<std::string_view> game_id);

}  // namespace tvl::mod_library
