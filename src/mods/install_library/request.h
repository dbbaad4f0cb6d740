#pragma once
// tvl::install::library request and binding: the JSON form of an install
// from the game's mod library, and the facts a planned library install is
// bound to (stored as top-level keys of the install's metadata and read
// back by the apply check). Plain records; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/install/request.h"

namespace tvl::install::library {

// "singleFile": the library file itself; "archive": members of the
// verified archive, copied from the payload cache.
enum class LibrarySourceKind : std::uint8_t { SingleFile, Archive };
std::span<const std::string_view> json_variants(LibrarySourceKind);

struct AdapterMode {
  std::string mod_type;                     // "modType"
  std::optional<std::string> folder_name;   // "folderName"
  std::optional<FomodSelection> fomod_selection;  // "fomodSelection"
  bool operator==(const AdapterMode&) const = default;
};
struct ApprovedMappingsMode {
  std::optional<std::string> mod_type;  // "modType"
  LibrarySourceKind source_kind = LibrarySourceKind::Archive;  // "sourceKind"
  std::vector<ManualMapping> mappings;
  bool operator==(const ApprovedMappingsMode&) const = default;
};
using LibraryInstallMode = std::variant<AdapterMode, ApprovedMappingsMode>;

// {"gameId", "artifactId" (or "libraryEntryId", not both), "mode":
// "adapter" | "approvedMappings", and the mode's keys}; nothing else.
struct LibraryInstallRequest {
  std::string game_id;
  std::string artifact_id;
  LibraryInstallMode mode;
  bool operator==(const LibraryInstallRequest&) const = default;
};
Result<void> json_read(json::Node in, LibraryInstallRequest& out);

// The mod type id a request names, if any.
std::optional<std::string> requested_mod_type(const LibraryInstallRequest& request);

// What a planned library install was built against. Written with every key
// ("libraryEntryId","artifactSha256","sourceKind","modType","adapterSlug",
// "adapterVersion","rootId"), absent values as null; read from the whole
// metadata object, other keys ignored.
struct InstallBinding {
  std::string library_entry_id;
  std::string artifact_sha256;
  LibrarySourceKind source_kind = LibrarySourceKind::Archive;
  std::string mod_type;
  std::optional<std::string> adapter_slug;
  std::optional<std::string> adapter_version;
  std::optional<std::string> root_id;
  bool operator==(const InstallBinding&) const = default;
};
void json_write(json::Writer& w, const InstallBinding& b);
Result<void> json_read(json::Node in, InstallBinding& out);

}  // namespace tvl::install::library
