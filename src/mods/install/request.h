#pragma once
// tvl::install request and preview: what the page and the agent send to ask
// for an install of a verified download, and the reviewed result planning
// sends back. Plain records; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/records.h"

namespace tvl::install {

// One reviewed mapping {"source","destination"} or [source, destination]:
// a member path inside the payload to a path under the install root.
struct ManualMapping {
  std::string source;
  std::string destination;
  bool operator==(const ManualMapping&) const = default;
};
Result<void> json_read(json::Node in, ManualMapping& out);
void json_write(json::Writer& w, const ManualMapping& m);

// "automatic" (or {"automatic": null}); the one value there is.
enum class FomodSelection : std::uint8_t { Automatic };
std::span<const std::string_view> json_variants(FomodSelection);

// "local": the source of a request that names none.
std::string local_source();

// The request, exactly these keys (or an array of the thirteen values).
struct InstallRequest {
  std::string game_id;        // "gameId"
  std::string artifact_path;  // "artifactPath"
  std::string filename;       // "filename"
  std::string name;
  std::string mod_type;  // "modType"
  std::optional<std::string> version;
  std::optional<std::string> expected_sha256;  // "expectedSha256"
  std::optional<std::string> folder_name;      // "folderName"
  std::vector<ManualMapping> mappings;
  std::optional<FomodSelection> fomod_selection;  // "fomodSelection"
  std::string source = local_source();
  std::optional<std::string> source_mod_id;       // "sourceModId"
  std::optional<std::string> replace_install_id;  // "replaceInstallId"
};
Result<void> json_read(json::Node in, InstallRequest& out);

// The planned install for review. Keys in order: installId, gameId,
// modType, installRoot, artifactSha256, downloadOrigin, plan, warnings,
// ignoredFiles, requiresReview.
struct InstallPreview {
  std::string install_id;
  std::string game_id;
  std::string mod_type;
  std::string install_root;
  std::string artifact_sha256;
  json::Value download_origin;  // an artifacts::DownloadOrigin object, or null
  transaction::FilePlan plan;
  std::vector<std::string> warnings;
  // The warnings keyed, one for each text of `warnings` ("warningMessages",
  // after "warnings", written only when there are any): a key under "note."
  // is a note, "error.raw" a text shown as it is (an adapter's own notes).
  std::vector<error::NativeMessage> warning_messages;
  std::vector<std::string> ignored_files;
  bool requires_review = true;
};
void json_write(json::Writer& w, const InstallPreview& p);

// The invalid-input error carrying `message` unchanged.
AppError invalid(std::string message);

}  // namespace tvl::install
