#pragma once
// tvl::transaction fingerprints: how files and trees are fingerprinted and
// re-checked, and the identity helpers the engine uses around each rename.
//
// Locks: none (the database mutex is never held while a file is hashed).
// Threads: synchronous and blocking (file hashing); call it from the
// blocking pool, never from the window thread.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "platform/safe_fs/file_stamp.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::transaction {

// Paths ordered component by component (`std::filesystem::path` order), so
// that a path's descendants sort directly after it.
using PathSet = std::set<fs::path>;

// The fingerprint of what is at `path`: none when nothing is there; a
// regular file's length and SHA-256; a directory's total file size and the
// digest of the compact records ["<relative path>", {kind,size,sha256}] of
// every entry, sorted component by component. Links and special files are
// refused (Denied "不支持链接或特殊文件: {path}" at the path,
// "目录包含链接或特殊文件: {path}" inside). With ProtectedNames::Refuse, an
// entry named like the credential key file or ".tvl-retained" anywhere in
// the tree is refused (Denied "目录含受保护的 .env 文件或事务保留目录"): a key
// file must never move unseen inside a directory. Reads only.
enum class ProtectedNames : std::uint8_t { Allow, Refuse };
Result<std::optional<Fingerprint>> fingerprint_checked(const fs::path& path,
                                                       ProtectedNames names = ProtectedNames::Allow);

// fingerprint_checked, with a regular file read through the folders `dirs`
// holds: its folder is proven to be the one opened without links (one
// lstat) instead of being walked from "/" again for every file, and the
// file is opened below it as open_regular opens it. Whatever else is met (a
// missing file, a folder, a link, a special file, any failure) takes the
// plain reading, so that the answer and its errors are the ones it gives.
// With `identity`, a file read through its folder also gives the identity
// of that very file, read from the same descriptor (none is set otherwise).
// `proof` as DirCache::parent takes it: only a reading, so a folder proven
// once in the cache's pass may serve. With `held`, a file read through its
// folder also gives what it saw of that file when nothing wrote to it from
// before the reading began to its end (none is set otherwise).
struct HeldReading;
Result<std::optional<Fingerprint>> fingerprint_in(
    safe_fs::platform::DirCache& dirs, const fs::path& path, ProtectedNames names = ProtectedNames::Allow,
    std::optional<safe_fs::FileIdentity>* identity = nullptr,
    safe_fs::platform::DirCache::Proof proof = safe_fs::platform::DirCache::Proof::Always,
    std::optional<HeldReading>* held = nullptr);

// fingerprint_in's reading through the folder alone: none wherever it would
// take the plain reading, so that a caller can leave that to itself.
std::optional<Fingerprint> fingerprint_through_folder(safe_fs::platform::DirCache& dirs, const fs::path& path,
                                                      std::optional<safe_fs::FileIdentity>* identity,
                                                      safe_fs::platform::DirCache::Proof proof,
                                                      std::optional<HeldReading>* held);

// A regular file as a reading of it saw it: the same object, size and
// modification and change times. Taken only when the file's change time lies
// before the clock tick in which the reading began and nothing changed
// until it ended, so that any later write shows in the change time: a
// status of the same file that still matches it holds the bytes read.
struct HeldReading : safe_fs::FileStamp {

  // From the statuses before and after a reading that began at `started`
  // (the coarse clock file times come from); none when a write may have
  // come in between or in that tick.
  static std::optional<HeldReading> of(const struct stat& before, const struct stat& after,
                                       const struct timespec& started);
  // Whether `now` is still that file as it was read.
  bool holds(const struct stat& now) const;
};

// The coarse clock that file times are taken from; none when unreadable.
std::optional<struct timespec> file_clock();

// Succeeds when the path (fingerprinted without the protected-names check)
// still matches `expected` (none: still absent); else Conflict
// "事务文件内容已变化: {path}".
Result<void> check_fingerprint(const fs::path& path, const std::optional<Fingerprint>& expected);

// check_fingerprint's Conflict for `path`.
AppError content_changed(const fs::path& path);

// The identity of the entry at `path`; nothing there (or its parent gone):
// ownership_conflict(path).
Result<safe_fs::FileIdentity> require_identity(const fs::path& path);

// Conflict "不能确认事务文件的身份，已保留原位等待恢复: {path}".
AppError ownership_conflict(const fs::path& path);

// ownership_conflict for a step that moves an object between `at` and
// `other`, named by the path the user knows: when `at` lies in the data
// folder `data_root` (a backup, a trash payload) and `other` does not, the
// refusal names `other` (the file or folder of the game root that changed),
// followed by `at`; otherwise ownership_conflict(at).
AppError ownership_conflict_in_root(const fs::path& data_root, const fs::path& at, const fs::path& other);

// The parent directory of `path`, created when missing, opened from "/"
// without links. A path without parent: PathEscape carrying the path.
Result<safe_fs::Fd> create_parent(const fs::path& path);

// True when `set` holds the path, one of its ancestors or a descendant.
bool has_path_overlap(const PathSet& set, const fs::path& path);

}  // namespace tvl::transaction
