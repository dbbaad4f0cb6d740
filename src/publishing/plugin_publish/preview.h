#pragma once
// tvl::plugin_publish preview: what a legacy work upload published, fixed
// beforehand and stored with every legacy record. The package (listing,
// the two files, the stored ZIP archive's name, size and SHA-256, and the
// maker site's endpoint as its destination), the source it was proven from,
// and the digest over both.
//
// `build_preview` is pure and deterministic: the same inputs give the same
// archive bytes, package and digest in every version, because stored
// records are verified by rebuilding their preview. The digest is SHA-256
// over "tvl.plugin-publication.v1", a zero byte and the compact JSON array
// [source, package], fed to the hash as the writer produces it.
//
// Records are read strictly (unknown and repeated keys refused; a package's
// `draftId` may be missing) and written compact in field order.
//
// No locks, no I/O; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "publishing/plugin_publish/source.h"

namespace tvl::plugin_publish {

inline constexpr std::string_view kDigestSchema = "tvl.plugin-publication.v1";

// The maker site a legacy package names as its destination and the legacy
// connection talks to: one value for both, so that a test can name its
// loopback peer for both.
struct MakerSite {
  std::string endpoint;
  // The configured endpoint of the build.
  static MakerSite configured();
};

struct PublicationMetadata {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::int64_t> game_ids;

  // Lengths in scalar values; Invalid "Publication title/summary/description
  // exceeds its bounds", "Publication tags must be distinct, nonempty, at
  // most 5 x 20 characters" or "Publication game IDs must be distinct
  // positive integers, at most 10", the first failing rule winning.
  Result<void> validate() const;
};

struct PublicPackage {
  std::optional<std::string> draft_id;  // "draftId"
  std::string slug;
  std::string version;
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::int64_t> game_ids;  // "gameIds"
  FilePair files;
  std::string archive_name;    // "archiveName"
  std::string archive_sha256;  // "archiveSha256"
  std::uint64_t archive_size = 0;  // "archiveSize"
  std::string content_type;    // "contentType"
  std::string work_status;     // "workStatus"
  std::string destination;

  PublicationMetadata metadata() const;
  bool operator==(const PublicPackage&) const = default;
};
Result<void> json_read(json::Node in, PublicPackage& out);
void json_write(json::Writer& w, const PublicPackage& v);

struct PublicationPreview {
  PublicPackage package;
  PublicationSource source;
  std::string digest;
  bool operator==(const PublicationPreview&) const = default;
};
Result<void> json_read(json::Node in, PublicationPreview& out);
void json_write(json::Writer& w, const PublicationPreview& v);

struct BuiltPreview {
  PublicationPreview preview;
  std::string archive;
};

// Validates the listing, parses the package (its error unchanged), checks
// the files (Invalid "Publication file name, size or digest is invalid"),
// builds the archive in one buffer reserved at the two texts plus 1,024
// bytes, and hashes.
Result<BuiltPreview> build_preview(PublicationSource source, std::string slug, FilePair files,
                                   PublicationMetadata listing, const MakerSite& site);

}  // namespace tvl::plugin_publish
