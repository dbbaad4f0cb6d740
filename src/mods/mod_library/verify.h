#pragma once
// tvl::mod_library re-verification — an archive is trusted only while its
// bytes still match its row: every hand-over (binding, installs) and every
// copy or adoption by the ingest reads it again, comparing size, SHA-256
// and, when recorded, SHA-512, while the file's identity and modification
// time are watched across the read. One read in 128 KiB chunks feeds both
// digests and an optional copy target; at most size + 1 bytes are read.
//
// Every mismatch is the one changed error; nothing is written but the copy
// target. Threads: synchronous, no locks; the blocking pool.

#include <functional>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "mods/mod_library/records.h"

namespace tvl::runtime {
class CancellationToken;
}

namespace tvl::mod_library {

// Hashes the open file `file` (read from its current position), proven to
// be the regular file at `path` before and after. A given copy target
// receives every byte read; a given token is tested before every chunk.
Result<void> hash_file(int file, const std::filesystem::path& path, const LibraryEntry& entry,
                       const std::optional<std::string>& sha512, std::optional<int> copy_target,
                       const runtime::CancellationToken* cancel);

struct HeldArchive;

// Work that reads the archive while its hash runs, on a thread of its own.
// It is handed the locations before the hash has proven anything, so what
// it finds stands only once the caller has seen the archive held, unchanged,
// by the hash's `held` (see HeldArchive) and the work's own file to be it.
using ReadAlongside = std::function<void(const Locations& unproven)>;

// The entry's locations after its archive passed hash_file: "Mods" and an
// existing payload still real directories, the archive opened without links.
// With `held`: an archive held there unchanged passes without a new read,
// and one hashed here is held there afterwards. A given `alongside` is
// started once the hash's first look at the file is taken and joined before
// the answer, whatever it is; it is not run when nothing is hashed here.
Result<Locations> verified_locations(const storage::AppPaths& paths, const LibraryEntry& entry,
                                     const std::optional<std::string>& sha512, HeldArchive* held = nullptr,
                                     const ReadAlongside* alongside = nullptr);

}  // namespace tvl::mod_library
