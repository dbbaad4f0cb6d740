#include "publishing/manager_publication_auto/snapshot.h"

#include <utility>

#include "games/plugins/plugins.h"
#include "publishing/manager_publication_auto/errors.h"
#include "publishing/manager_publication_auto/version_order.h"

namespace tvl::manager_publication::automatic {

bool lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> json_read(json::Node in, Snapshot& out) {
  std::vector<std::string> hashes;
  json::ObjectReader r(in, "Snapshot");
  r.required("sourceSha256", hashes)
      .required("credentialBinding", out.credential_binding)
      .optional("remoteReleaseId", out.remote_release_id)
      .optional("historicalVersionFloor", out.historical_version_floor);
  TVL_TRY(r.finish());
  if (hashes.size() != 2) {
    return std::unexpected(AppError::json("invalid length " + std::to_string(hashes.size()) + ", expected 2 elements"));
  }
  out.source_sha256 = {std::move(hashes[0]), std::move(hashes[1])};
  return {};
}

void json_write(json::Writer& w, const Snapshot& v) {
  w.begin_object()
      .key("sourceSha256")
      .begin_array()
      .value(v.source_sha256[0])
      .value(v.source_sha256[1])
      .end_array()
      .field("credentialBinding", v.credential_binding)
      .field("remoteReleaseId", v.remote_release_id);
  if (v.historical_version_floor) w.field("historicalVersionFloor", *v.historical_version_floor);
  w.end_object();
}

Result<void> Snapshot::validate(const Subject& p) const {
  // 1. What only the automatic flow writes.
  if (!p.has_listing || !p.original_version->has_value()) return std::unexpected(stale());
  const auto& remote = *p.remote_version;
  // 2. A floor stands above a remote version.
  if (historical_version_floor) {
    if (!remote) return std::unexpected(stale());
    TVL_TRY(plugins::validate_version(*remote));
    TVL_TRY(plugins::validate_version(*historical_version_floor));
    if (version_cmp(*historical_version_floor, *remote) <= 0) return std::unexpected(stale());
  }
  // 3. The tags sent are the listing's, in its order.
  if (*p.tags != *p.listing_tags) return std::unexpected(stale());
  // 4 and 5. A release, and only a release, knows what it replaces.
  if (remote.has_value() != p.release) return std::unexpected(stale());
  if (remote_release_id.has_value() != p.release) return std::unexpected(stale());
  if (remote_release_id && (*remote_release_id < 1 || *remote_release_id > kMaxCatalogId)) {
    return std::unexpected(stale());
  }
  // 6 and 7.
  if (!lower_hex64(credential_binding)) return std::unexpected(stale());
  if (!lower_hex64(source_sha256[0]) || !lower_hex64(source_sha256[1])) return std::unexpected(stale());
  // 8. The version is the one derived again.
  std::optional<std::string_view> base;
  if (historical_version_floor) {
    base = *historical_version_floor;
  } else if (remote) {
    base = *remote;
  }
  const auto derived = TVL_TRY(published_version(**p.original_version, base));
  if (derived != p.version) return std::unexpected(stale());
  return {};
}

}  // namespace tvl::manager_publication::automatic
