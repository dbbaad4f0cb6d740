#include "mods/install/request.h"

#include <array>

namespace tvl::install {

namespace {
constexpr std::array<std::string_view, 1> kFomodSelections = {"automatic"};
}  // namespace

std::span<const std::string_view> json_variants(FomodSelection) { return kFomodSelections; }

std::string local_source() { return "local"; }

AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }

Result<void> json_read(json::Node in, ManualMapping& out) {
  json::ObjectReader r(in, "ManualMapping");
  r.required("source", out.source).required("destination", out.destination);
  return r.finish();
}

void json_write(json::Writer& w, const ManualMapping& m) {
  w.begin_object().field("source", m.source).field("destination", m.destination).end_object();
}

Result<void> json_read(json::Node in, InstallRequest& out) {
  json::ObjectReader r(in, "InstallRequest");
  // `mappings` and `source` are plain targets: null is refused for them,
  // while their defaults apply when the key is absent.
  r.required("gameId", out.game_id)
      .required("artifactPath", out.artifact_path)
      .required("filename", out.filename)
      .required("name", out.name)
      .required("modType", out.mod_type)
      .optional("version", out.version)
      .optional("expectedSha256", out.expected_sha256)
      .optional("folderName", out.folder_name)
      .optional("mappings", out.mappings)
      .optional("fomodSelection", out.fomod_selection)
      .optional("source", out.source)
      .optional("sourceModId", out.source_mod_id)
      .optional("replaceInstallId", out.replace_install_id);
  return r.finish();
}

void json_write(json::Writer& w, const InstallPreview& p) {
  w.begin_object()
      .field("installId", p.install_id)
      .field("gameId", p.game_id)
      .field("modType", p.mod_type)
      .field("installRoot", p.install_root)
      .field("artifactSha256", p.artifact_sha256)
      .field("downloadOrigin", p.download_origin)
      .field("plan", p.plan)
      .field("warnings", p.warnings);
  if (!p.warning_messages.empty()) w.field("warningMessages", p.warning_messages);
  w.field("ignoredFiles", p.ignored_files)
      .field("requiresReview", p.requires_review)
      .end_object();
}

}  // namespace tvl::install
