#pragma once
// tvl::mod_library publication — puts one entry's archive in place between
// the ingest's two transactions. A file comes to exist under the archive's
// final name only by a no-replace rename of a file that was verified and
// flushed: a finished download on the same file system is moved with one
// rename, anything else is copied to ".archive-incoming-{filename}" beside
// the entry's "archive" directory, verified, flushed and renamed. Repeating
// it resumes: an archive in place is only verified, a complete temporary
// copy is adopted, a stale one is set aside under ".archive-incomplete_{hex}"
// (never deleted). Every directory touched is flushed.
//
// Copies charge the disk budget (free space through the Env) for the whole
// archive before the first byte is written.
//
// Threads: synchronous, on the blocking pool, with the write lock held by
// the ingest; no database access.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "mods/mod_library/records.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}

namespace tvl::mod_library {

// What a browser-receipt caller proved about its file when it accepted it.
struct ReceivedSource {
  int file = -1;  // open read-only handle, owned by the caller
  safe_fs::FileIdentity identity;
  runtime::CancellationToken cancel;

  // The run is not cancelled, the handle is still the regular file at
  // `path`, and that file has the accepted identity; else the cancelled
  // error, the identity error, or the changed error.
  Result<void> verify_at(const std::filesystem::path& path) const;
};

struct HeldArchive;

struct PublishOptions {
  const ReceivedSource* received = nullptr;
  // The source is a catalogued download that may be moved into place.
  bool relocate = false;
  // The download's file as a hash before the write lock proved it (the
  // start-up filing): a read of that very file, still unchanged, passes on
  // the proof, across its move into place too; any other file is hashed.
  HeldArchive* proven = nullptr;
  // Tested before every chunk a hash or copy reads (the quit).
  const runtime::CancellationToken* cancel = nullptr;
};

// Places and verifies the archive of `entry` at `archive` (payload
// directory `payload`) from `source`.
Result<void> publish(const storage::AppPaths& paths, const env::Env& env, const std::filesystem::path& source,
                     const std::filesystem::path& archive, const std::filesystem::path& payload,
                     const LibraryEntry& entry, const std::optional<std::string>& sha512,
                     const PublishOptions& options);

// Moves a verified download into place: true when moved, false when the
// source is gone or on another file system (the copy takes over).
Result<bool> try_relocate_download(const storage::AppPaths& paths, const std::filesystem::path& source,
                                   const std::filesystem::path& archive, const LibraryEntry& entry,
                                   const std::optional<std::string>& sha512, HeldArchive* proven = nullptr,
                                   const runtime::CancellationToken* cancel = nullptr);

// Writes a verified, flushed copy of the open `source` at `temporary`,
// setting aside whatever was there first; `budget` is charged the archive's
// size before the copy starts.
Result<void> copy_verified(int source, const std::filesystem::path& source_path,
                           const std::filesystem::path& temporary, const LibraryEntry& entry,
                           const std::optional<std::string>& sha512, const runtime::CancellationToken* cancel,
                           safe_fs::DiskBudget& budget);

// Opens the path without links and re-verifies it against the entry; a
// file still held unchanged by `proven` is not read again.
Result<void> verify_file(const std::filesystem::path& path, const LibraryEntry& entry,
                         const std::optional<std::string>& sha512, HeldArchive* proven = nullptr,
                         const runtime::CancellationToken* cancel = nullptr);

// fsync of a stable directory.
Result<void> sync_directory(const storage::AppPaths& paths, const std::filesystem::path& directory);
// Flushes archive, payload, entry and category directories, "Mods" and the
// data folder, in that order.
Result<void> sync_library_directories(const storage::AppPaths& paths, const std::filesystem::path& archive_dir,
                                      const std::filesystem::path& payload_dir,
                                      const std::filesystem::path& entry_dir);

// Denied "模组库只接收明确验证的管理器归档来源".
AppError invalid_source();

}  // namespace tvl::mod_library
