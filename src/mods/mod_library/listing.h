#pragma once
// tvl::mod_library listing and binding — the archives a registered game
// sees (bound to it, or unbound and stored for a game of the same game key,
// and not hidden from its managed list), and the binding that records the
// game's id on an unbound archive after re-reading it from disk, so that no
// other game can claim it.
//
// Locks: the listing takes the database mutex for its one query. The
// binding takes transaction::write_lock for its whole run, then the
// database mutex for its checks and its update, and releases the mutex
// while the archive is hashed. Threads: synchronous; the blocking pool.
//
// The IPC commands come with the command layer: `list_downloads` answers
// the JSON array of `list_finished_downloads`, `list_mod_library`
// (argument `gameId`) answers the JSON array of `list_for_game`, and
// `bind_mod_library_entry` (`gameId`, `artifactId`) the bound entry's JSON,
// each run as one task on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/artifacts/records.h"
#include "mods/mod_library/records.h"

namespace tvl::db {
class Db;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_library {

// A finished download as the window lists it: the catalog's record, the
// registered game it belongs to (its library entry's, else the one it was
// classified for) and the library entry it was filed as, while that entry
// is ready and not taken off the game's list.
struct FinishedDownload {
  artifacts::ArtifactRecord record;
  std::optional<std::string> game_id;
  // The game's name as the library entry (else the classification) keeps it.
  std::optional<std::string> game_name;
  std::optional<std::string> library_entry_id;
  // Why it must be downloaded again: its file was found changed
  // ("download.file_changed") or shorter or gone ("download.file_incomplete")
  // when it was to be filed, and its bytes were removed.
  std::optional<error::NativeMessage> problem;
};
// The record's keys, then "gameId", "gameName", "libraryEntryId" and
// "problem" (null when none).
void json_write(json::Writer& w, const FinishedDownload& d);

// Every catalogued download, in the catalog's order, each once.
Result<std::vector<FinishedDownload>> list_finished_downloads(const transaction::FileEngine& engine);

// Newest first, ties by id.
Result<std::vector<LibraryEntry>> list_for_game(const db::Db& db, std::string_view game_id);

// The entry bound to the game (unchanged when it already was).
Result<LibraryEntry> bind_entry(const transaction::FileEngine& engine, std::string_view game_id,
                                std::string_view entry_id);

}  // namespace tvl::mod_library
