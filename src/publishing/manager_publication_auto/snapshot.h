#pragma once
// tvl::manager_publication::automatic snapshot — what an automatic preview
// remembers about the moment it was prepared: the hashes of the two source
// files, the credential binding of the key, the release it replaces and
// the historical version floor. It is stored inside the preview and covered
// by its digest; `validate` holds the rules a preview with a snapshot must
// meet before its digest is accepted.
//
// Pure values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::manager_publication::automatic {

// The catalog's largest id (2^53 - 1); ids are 1 to this.
inline constexpr std::int64_t kMaxCatalogId = 9'007'199'254'740'991;

// Lower-case hexadecimal SHA-256 form: 64 of 0-9 and a-f.
bool lower_hex64(std::string_view text);

// Written in this member order, "remoteReleaseId" as null when absent and
// "historicalVersionFloor" left out when absent. Read from an object with
// these members only (repeated or unknown refused; the first two required;
// a missing "remoteReleaseId" reads as absent) or from the four values as
// an array in this order.
struct Snapshot {
  std::array<std::string, 2> source_sha256;              // "sourceSha256": adapter.json, SKILL.md
  std::string credential_binding;                        // "credentialBinding"
  std::optional<std::int64_t> remote_release_id;         // "remoteReleaseId"
  std::optional<std::string> historical_version_floor;   // "historicalVersionFloor"

  bool operator==(const Snapshot&) const = default;

  // The fields of the preview holding the snapshot that the rules read.
  struct Subject {
    bool has_listing = false;
    const std::vector<std::string>* listing_tags = nullptr;  // set when has_listing
    const std::optional<std::string>* original_version = nullptr;
    const std::optional<std::string>* remote_version = nullptr;
    bool release = false;  // the target is a release of an existing plugin
    const std::vector<std::string>* tags = nullptr;
    std::string_view version;
  };

  // The eight rules in order, the first broken one's error: a listing and
  // an original version; with a floor, a remote version, both valid
  // versions (the version rule's Invalid error) and the floor above the
  // remote one; the preview's tags equal to the listing's, in order; a
  // remote version exactly for a release; a remote release id exactly for
  // a release, within the catalog's id range; a 64-digit lower-case binding;
  // two such source hashes; and the preview's version equal to
  // `published_version` of the original version over the floor (else the
  // remote version, else none), whose error passes through. Every other
  // refusal is `stale()`.
  Result<void> validate(const Subject& preview) const;
  // The same for a preview record (`listing`, `original_version`,
  // `remote_version`, `target.release()`, `tags`, `version`).
  template <typename Preview>
  Result<void> validate(const Preview& preview) const {
    Subject s;
    s.has_listing = preview.listing.has_value();
    if (preview.listing) s.listing_tags = &preview.listing->tags;
    s.original_version = &preview.original_version;
    s.remote_version = &preview.remote_version;
    s.release = preview.target.release().has_value();
    s.tags = &preview.tags;
    s.version = preview.version;
    return validate(s);
  }
};
Result<void> json_read(json::Node in, Snapshot& out);
void json_write(json::Writer& w, const Snapshot& v);

}  // namespace tvl::manager_publication::automatic
