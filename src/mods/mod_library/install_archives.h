#pragma once
// tvl::mod_library archives for installs — a library archive reaches an
// install only when it is ready, visible to and in scope for the target
// game, unchanged on disk, and named by its canonical path (never through a
// link or alias).
//
// Locks: the database mutex for reading and the scope rule only; hashing
// runs without it; no write lock. Threads: synchronous; the blocking pool.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "mods/artifacts/records.h"
#include "mods/mod_library/records.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::db {
class Connection;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::mod_library {

// The archive an earlier verification hashed, kept open, with its status as
// it was across the whole read. A later verification of the same entry whose
// path still names this very file, with the same size, modification and
// change times and the same recorded digests, stands on that hash: the file
// is held, so its identity cannot pass to another file, and any write moves
// its change time, which no one can set back.
struct HeldArchive {
  safe_fs::Fd file;
  struct stat seen {};
  std::string sha256;
  std::optional<std::string> sha512;
};

// Whether the open `file`, checked to be the regular file at `path`, is the
// archive held there for the digest `sha256`, unchanged since it was hashed.
Result<bool> still_held(const HeldArchive& held, std::string_view sha256, int file, const std::filesystem::path& path);

struct VerifiedLibraryEntry {
  LibraryEntry entry;
  std::filesystem::path archive;
  std::filesystem::path payload;
  // Only for an entry with both a project id and a version id.
  std::optional<artifacts::DownloadOrigin> origin;
};

// The game exists, the archive is not hidden from it, and it is bound to it
// or (unbound) stored for its game key while no other registered game has
// that key.
Result<void> require_scope(db::Connection& conn, std::string_view game_id, const LibraryEntry& entry,
                           std::string_view entry_game_key);

// With `held`, an archive still held there unchanged is not hashed again,
// and an archive hashed here is left held there for the next call. A given
// `alongside` reads the entry, as yet unproven, while its archive is hashed
// (see ReadAlongside in verify.h).
using EntryAlongside = std::function<void(const VerifiedLibraryEntry& unproven)>;
Result<VerifiedLibraryEntry> verify_for_install(const transaction::FileEngine& engine, std::string_view game_id,
                                                std::string_view entry_id, HeldArchive* held = nullptr,
                                                const EntryAlongside* alongside = nullptr);

// None: not a library archive, install the file as it is. A verified entry:
// the path is a ready library archive for this game. A path into "Mods"
// that is not canonical is refused, and a file in "downloads" whose library
// entry is out of scope for the game is refused.
Result<std::optional<VerifiedLibraryEntry>> for_install_path(const transaction::FileEngine& engine,
                                                             std::string_view game_id,
                                                             const std::filesystem::path& path);

}  // namespace tvl::mod_library
