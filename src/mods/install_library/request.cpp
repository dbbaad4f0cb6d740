// The JSON forms of the library install request and of its binding.

#include "mods/install_library/request.h"

#include <array>

namespace tvl::install::library {

namespace {

// Listed in the order of the enumerators, SingleFile then Archive; a new kind goes at the same
// position in both.
constexpr std::array<std::string_view, 2> kSourceKinds = {"singleFile", "archive"};
// The position is the variant number that the request reader tests: 0 takes the adapter branch and
// 1 the other, so swapping these two swaps the parsers.
constexpr std::array<std::string_view, 2> kModes = {"adapter", "approvedMappings"};

}  // namespace

std::span<const std::string_view> json_variants(LibrarySourceKind) { return kSourceKinds; }

// The fields are written as they are read, so a failure part way can leave `out` partly filled;
// use it only after success.
Result<void> json_read(json::Node in, LibraryInstallRequest& out) {
  json::TaggedReader tagged(in, "mode", kModes, "LibraryInstallMode");
  const std::size_t variant = TVL_TRY(tagged.variant());
  std::optional<std::string> artifact;
  // "libraryEntryId" is another name of "artifactId": one of them, once.
  auto entry_id = [&artifact](json::Node n) -> Result<void> {
    // Both spellings share this reader, so {"artifactId":"a","libraryEntryId":"a"} fails even
    // though the values agree, and the error says `artifactId` whichever key came second.
    if (artifact) return fail(json::custom_error("duplicate field `artifactId`"));
    std::string id;
    TVL_TRY(json::read_into(n, id));
    artifact = std::move(id);
    return {};
  };
  if (variant == 0) {
    AdapterMode mode;
    auto r = tagged.fields("Adapter", json::Unknown::Refuse);
    r.required("gameId", out.game_id)
        .optional_with("artifactId", entry_id)
        .optional_with("libraryEntryId", entry_id)
        .required("modType", mode.mod_type)
        .optional("folderName", mode.folder_name)
        .optional("fomodSelection", mode.fomod_selection);
    TVL_TRY(r.finish());
    out.mode = std::move(mode);
  } else {
    ApprovedMappingsMode mode;
    auto r = tagged.fields("ApprovedMappings", json::Unknown::Refuse);
    r.required("gameId", out.game_id)
        .optional_with("artifactId", entry_id)
        .optional_with("libraryEntryId", entry_id)
        .optional("modType", mode.mod_type)
        .required("sourceKind", mode.source_kind)
        .required("mappings", mode.mappings);
    TVL_TRY(r.finish());
    out.mode = std::move(mode);
  }
  // Each spelling is optional to the field reader, which cannot demand one of two keys; this check
  // makes the id mandatory for both modes.
  if (!artifact) return fail(json::custom_error("missing field `artifactId`"));
  out.artifact_id = std::move(*artifact);
  return {};
}

std::optional<std::string> requested_mod_type(const LibraryInstallRequest& request) {
  // Adapter mode always yields a value, because its mod type is a required key; only approved
  // mappings can yield none.
  if (const auto* a = std::get_if<AdapterMode>(&request.mode)) return a->mod_type;
  return std::get<ApprovedMappingsMode>(request.mode).mod_type;
}

void json_write(json::Writer& w, const InstallBinding& b) {
  w.begin_object()
      .field("libraryEntryId", b.library_entry_id)
      .field("artifactSha256", b.artifact_sha256)
      .field("sourceKind", b.source_kind)
      .field("modType", b.mod_type)
      .field("adapterSlug", b.adapter_slug)
      .field("adapterVersion", b.adapter_version)
      .field("rootId", b.root_id)
      .end_object();
}

Result<void> json_read(json::Node in, InstallBinding& out) {
  json::ObjectReader r(in, "InstallBinding", json::Unknown::Ignore);
  // The first four keys must be present or the read fails; the adapter and root keys may be
  // missing, as a binding need not have them.
  r.required("libraryEntryId", out.library_entry_id)
      .required("artifactSha256", out.artifact_sha256)
      .required("sourceKind", out.source_kind)
      .required("modType", out.mod_type)
      .optional("adapterSlug", out.adapter_slug)
      .optional("adapterVersion", out.adapter_version)
      .optional("rootId", out.root_id);
  return r.finish();
}

}  // namespace tvl::install::library
