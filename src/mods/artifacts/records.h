#pragma once
// tvl::artifacts records — one finished, verified download as the catalog
// keeps it: the download artifact, where it came from, its public project
// page, the path it had before it was filed into the mod library, and the
// intent with which it is to be filed. Plain values; any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/download/records.h"
#include "mods/library_intent/intent.h"

namespace tvl::artifacts {

// The identity of a catalogued download from a mod source, embedded in
// install previews and records as `downloadOrigin`.
struct DownloadOrigin {
  std::string artifact_id;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  bool operator==(const DownloadOrigin&) const = default;
};
// {"artifactId","sourceId","projectId","versionId"}; reading takes an object
// (other keys ignored) or an array of the four strings.
void json_write(json::Writer& w, const DownloadOrigin& origin);
Result<void> json_read(json::Node in, DownloadOrigin& out);

// What `artifact_json` holds: the artifact's ten keys, then "project_page",
// "transport_path" and "native_library_intent", each left out when absent.
struct CatalogArtifact {
  download::DownloadArtifact artifact;
  std::optional<std::string> project_page;
  std::optional<std::filesystem::path> transport_path;
  std::optional<mod_library::NativeDownloadIntent> native_library_intent;
};
void json_write(json::Writer& w, const CatalogArtifact& a);
Result<void> json_read(json::Node in, CatalogArtifact& out);

// What a record operation stores besides the artifact.
struct CatalogMetadata {
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::optional<std::string> project_page;  // as the caller passes it
  std::optional<mod_library::NativeDownloadIntent> native_library_intent;
};

// One catalog row as read back.
struct ArtifactRecord {
  download::DownloadArtifact artifact;
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string created_at;
  std::optional<std::string> project_page;
  std::optional<std::filesystem::path> transport_path;
  std::optional<mod_library::NativeDownloadIntent> native_library_intent;

  // The origin of a download from a mod source: not a web download, a
  // canonical UUID id, a file named "{id}-{filename}" (the transport path's
  // name after relocation) and three ids of plain segments of at most 512
  // bytes; else none.
  std::optional<DownloadOrigin> origin() const;

  // Transport paths compare as paths; everything else exactly.
  bool operator==(const ArtifactRecord& other) const;
};
// The `list_downloads` form: "artifact", "sourceId", "projectId",
// "versionId", "name", "version", "createdAt", "projectPage" (null when
// absent); the transport path and the intent are not written.
void json_write(json::Writer& w, const ArtifactRecord& record);
// The same keys inside an object the caller opened and closes.
void write_fields(json::Writer& w, const ArtifactRecord& record);

}  // namespace tvl::artifacts
