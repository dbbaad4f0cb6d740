#pragma once
// tvl::install::library archive scan: the one description of a library
// archive that matching, planning and the payload cache compare against.
// The archive is proven to be the verified entry (SHA-256 before and after),
// streamed once to hash every member, and at most two small members are
// captured without extracting anything: a readme excerpt and the FOMOD
// configuration, which becomes a FOMOD preview.
//
// Writes nothing; takes no lock but the archive layer's own. Blocking; the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "mods/fomod/records.h"
#include "mods/install/mapping.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::env {
class Env;
}
namespace tvl::mod_library {
struct HeldArchive;
}

namespace tvl::install::library {

struct Entry;

inline constexpr std::uint64_t kReadmeCapture = 32'768;
inline constexpr std::uint64_t kFomodCapture = 262'145;

// {"path","text","truncated"}: a member path with "/" separators, the
// filtered text, whether the member was longer than the capture.
struct LibraryReadme {
  std::string path;
  std::string text;
  bool truncated = false;
  bool operator==(const LibraryReadme&) const = default;
};
void json_write(json::Writer& w, const LibraryReadme& r);

struct ArchiveScan {
  archive::ArchiveListing listing;
  // Logical path -> the member's normalised relative path (LogicalFiles
  // over an empty base).
  LogicalFiles files;
  // Normalised member path ("/"-separated) -> SHA-256, every file member.
  std::map<std::string, std::string> hashes;
  std::optional<LibraryReadme> readme;
  // None: no FOMOD configuration shown (or not asked); else the preview or
  // why there is none.
  std::optional<Result<fomod::FomodPreview>> fomod;
  // The capture pass as it ran, kept when the archive stayed the held,
  // unchanged file across it: an extraction of the same held file compares
  // its output with this pass instead of decoding the archive once more.
  std::optional<archive::KnownArchive::Pass> pass;
};

// `with_readme` and `with_fomod` switch the two captures (and the first,
// listing pass) on. FOMOD trouble never fails the scan: it is the result.
// With `held`, the archive the entry's load left held: while the capture
// pass's file is that file, unchanged, before and after, its digest stands
// on the load's hash instead of two more reads.
Result<ArchiveScan> scan_archive(const Entry& entry, bool with_readme, bool with_fomod,
                                 const runtime::CancellationToken& cancel, const env::Env& env,
                                 const mod_library::HeldArchive* held = nullptr);

// A capture pass (no readme, no FOMOD) run while the entry's archive is
// still being hashed (load_entry's `alongside`), so with neither digest
// check of its own: it keeps the file it read open for its proof. With
// `with_copy`, the extraction's private copy of that file is made next
// (none when it cannot be: the extraction then makes its own).
struct UnprovenScan {
  ArchiveScan scan;
  safe_fs::Fd file;
  std::filesystem::path archive;
  std::string sha256;
  std::optional<archive::archive_extract::Snapshot> copy;
};
Result<UnprovenScan> scan_unproven(const Entry& entry, bool with_copy, const runtime::CancellationToken& cancel,
                                   const env::Env& env);
// The scan taken out of `unproven`, when it read `entry`'s archive and its
// file is the one `held` holds for that digest at that path, unchanged
// since before the hash began (and so since before the scan and the copy
// began); none otherwise, also when the file cannot be looked at, and the
// caller scans again the proven way, which meets whatever fault there is
// as if nothing had run before. Only then does the copy stand for the
// archive's bytes (see archive::KnownArchive::copy).
std::optional<ArchiveScan> proven_scan(UnprovenScan& unproven, const Entry& entry,
                                       const mod_library::HeldArchive& held);

}  // namespace tvl::install::library
