#pragma once
// tvl::game_identity snapshot — whether a folder may be examined at all,
// and a bounded listing of its top level with the fingerprint that later
// steps compare to prove that the folder has not changed.
//
// Admission (`safe_root`): a real directory (not a link), canonical, UTF-8,
// at most 4096 bytes, not a file-system root, not overlapping the data
// folder or the control root, not a system, credential, broad or sensitive
// user directory. The fingerprint is the SHA-256 of length-prefixed fields:
// "game-identity-v1", the root, the root's metadata stamp, then name, kind
// and stamp of every regular file and directory at the top level, sorted
// by name bytes. At most 512 entries are read (links and special files
// count but are neither hashed nor listed); the root is stamped and
// admitted again at the end, so a change during the scan is refused.
//
// Messages are English invalid-input errors (records.h `invalid`); I/O
// failures keep their Io kind. No lock; reads the file system only;
// blocking, so call it from the blocking pool.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/games/sensitive.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::game_identity {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxRootBytes = 4096;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kMaxSignals = 32;

struct Snapshot {
  fs::path root;                     // canonical
  std::string fingerprint;           // 64 lower-case hex digits
  std::vector<std::string> signals;  // "file: x", "directory: y", the first 32 by name
};

// The admitted canonical folder. `home` is the user's home directory, when
// the platform names one (the user-profile rule is skipped without it).
Result<fs::path> safe_root(const storage::AppPaths& paths, const std::optional<fs::path>& home,
                           std::string_view directory);

// The user-profile rule and its two known game locations under "Library"
// are the registry's, shared with every writer of a game root.
using games::known_user_game;
using games::sensitive_user_path;

// Appends one field of the fingerprint stream: its byte length as an
// unsigned 64-bit little-endian number, then its bytes.
void field(util::Sha256& hash, std::string_view bytes);

// "size:mtime_ns:dev:ino:ctime_s:ctime_ns:mode" of a status read without
// following links; Invalid "Unsupported directory timestamp" before 1970.
Result<std::string> metadata_stamp(const struct stat& st);

// Admits and lists the folder; the user's home comes from the engine's Env.
Result<Snapshot> snapshot(const transaction::FileEngine& engine, std::string_view directory);

}  // namespace tvl::game_identity
