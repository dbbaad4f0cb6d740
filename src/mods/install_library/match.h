#pragma once
// tvl::install::library matching: the read-only report of what a library
// entry is and every way the game's adapter could install it, for the agent
// before anything is planned. Writes nothing, takes no write lock (the
// database mutex only for the services' own statements). Blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/fomod/records.h"
#include "mods/install_library/scan.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

// {"modType","rootId","layout","status"}; status "matched",
// "requiresFolderName", "ambiguous", "rootUnavailable" or "requiresUser".
struct LibraryAdapterMatch {
  std::string mod_type;
  std::string root_id;
  std::string layout;
  std::string status;
  bool operator==(const LibraryAdapterMatch&) const = default;
};
void json_write(json::Writer& w, const LibraryAdapterMatch& m);

// Keys in order: gameId, artifactId, filename, artifactSha256,
// activeInstallId, adapterSlug, candidates, archiveFormat, archiveEntries,
// archiveFileCount, archiveEntriesTruncated, readme, fomodStatus, fomod,
// warnings; every key always, absent values null.
struct LibraryInstallMatch {
  std::string game_id;
  std::string artifact_id;
  std::string filename;
  std::string artifact_sha256;
  std::optional<std::string> active_install_id;
  std::optional<std::string> adapter_slug;
  std::vector<LibraryAdapterMatch> candidates;
  std::optional<std::string> archive_format;
  std::vector<std::string> archive_entries;
  std::uint64_t archive_file_count = 0;
  bool archive_entries_truncated = false;
  std::optional<LibraryReadme> readme;
  std::optional<std::string> fomod_status;  // "automatic", "requiresUser", "unavailable"
  std::optional<fomod::FomodPreview> fomod;
  std::vector<std::string> warnings;
};
void json_write(json::Writer& w, const LibraryInstallMatch& m);

struct MatchRequest {
  std::string game_id;
  std::string artifact_id;
};

inline constexpr std::size_t kMatchEntries = 200;
inline constexpr std::size_t kMatchEntryBytes = 32'768;
inline constexpr std::size_t kMatchFomodBytes = 65'536;

Result<LibraryInstallMatch> match_library_install_cancellable(const transaction::FileEngine& engine,
                                                              const MatchRequest& request,
                                                              const runtime::CancellationToken& cancel);

}  // namespace tvl::install::library
