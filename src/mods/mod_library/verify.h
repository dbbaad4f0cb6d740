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
#include <string_view>

#include "base/error/error.h"
#include "mods/mod_library/records.h"

namespace tvl::runtime {
class CancellationToken;
}

namespace tvl::mod_library {

// Hashes the open file `file` (read from its current position), proven to
// be the regular file at `path` before and after. A given copy target
// receives every byte read; a given token is tested before every chunk. A
// named crash point is reached once the first chunk is read.
Result<void> hash_file(int file, const std::filesystem::path& path, const LibraryEntry& entry,
                       const std::optional<std::string>& sha512, std::optional<int> copy_target,
                       const runtime::CancellationToken* cancel, std::string_view reached_after_first_chunk = {});

struct HeldArchive;

// What a recorded download's file is against its record: the very bytes,
// changed (other bytes, or longer), or incomplete (shorter).
enum class ArchiveCheck { Same, Changed, Incomplete };

// Reads the regular file at `path` once against the recorded size and
// digests, testing `cancel` before every chunk (its Cancelled error passes
// on, as do failures to open or read). When it is the same, `held` keeps it
// open as a later verification may stand on (see HeldArchive), unless it
// changed in the clock tick the read began in; then `held` stays empty.
Result<ArchiveCheck> check_recorded_archive(const std::filesystem::path& path, std::uint64_t size,
                                            std::string_view sha256, const std::optional<std::string>& sha512,
                                            const runtime::CancellationToken& cancel, HeldArchive& held);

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
