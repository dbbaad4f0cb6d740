#pragma once
// tvl::manager_publication preview — the exact content of one catalog
// publication, fixed before anything is sent and approved by its digest,
// and the tests that decide whether an answer of the catalog matches it.
//
// The digest is SHA-256 over the schema text, one zero byte and the compact
// JSON of the digest input (a version-1 preview: the seven-element array of
// source, target, slug, version, tags, files and destination; a version-2
// preview, one with a snapshot: that array, listing, original version,
// remote version and snapshot). The JSON is written straight into the hash;
// the text is never held. The preview's own `digest` is never part of it.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "publishing/manager_publication_auto/snapshot.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish/source.h"
#include "publishing/publication_copy/listing.h"

namespace tvl::manager_publication {

using automatic::kMaxCatalogId;

inline constexpr std::string_view kSchemaV1 = "tvl.manager-plugin-publication.v1";
inline constexpr std::string_view kSchemaV2 = "tvl.manager-plugin-publication.v2";

// A new catalog plugin ({"kind":"first"}; other members ignored when read),
// or a new release of the plugin `pluginId` ({"kind":"release","pluginId":N};
// any further member refused). Any integer reads; the digest checks the
// range.
struct PublicationTarget {
  std::optional<std::int64_t> plugin_id;  // set for a release
  std::optional<std::int64_t> release() const { return plugin_id; }
  bool operator==(const PublicationTarget&) const = default;
};
Result<void> json_read(json::Node in, PublicationTarget& out);
void json_write(json::Writer& w, const PublicationTarget& v);

// Members in this order; the first eight always written and required, the
// last four written only when present and read as absent when missing or
// null; any other member refused. Also read from the values as an array in
// this order (the last four may be left off the end). `files` holds
// "adapter.json" then "SKILL.md".
struct PublicationPreview {
  plugin_publish::PublicationSource source;
  PublicationTarget target;
  std::string slug;
  std::string version;
  std::vector<std::string> tags;
  plugin_publish::FilePair files;
  std::string destination;
  std::string digest;
  std::optional<publication_copy::PublicationListing> listing;
  std::optional<std::string> original_version;  // "originalVersion"
  std::optional<std::string> remote_version;    // "remoteVersion"
  std::optional<automatic::Snapshot> snapshot;

  bool operator==(const PublicationPreview&) const = default;

  // Verifies the preview and gives its digest (64 lower-case hexadecimal
  // digits), never reading `digest`. In order: a release id outside 1 to
  // kMaxCatalogId, a tag list `tags_set` refuses or tags over 65,536 bytes
  // together: Invalid "管理器插件 ID 或标签无效"; files not named adapter.json
  // and SKILL.md in that order or whose size or SHA-256 disagree with their
  // text: `stale()`; `plugins::parse_package` (its error); a listing without
  // pixel cover whose `coverUrl` differs from the manifest's, a manifest
  // version other than `version`, a destination other than `site`'s
  // endpoint, a version-1 preview with a listing, original or remote
  // version: `stale()`; a version-2 preview's `Snapshot::validate` (its
  // error).
  Result<std::string> checked_digest(const plugin_publish::MakerSite& site) const;
};
Result<void> json_read(json::Node in, PublicationPreview& out);
void json_write(json::Writer& w, const PublicationPreview& v);

// One plugin of the account as the catalog describes it. Written with all
// eight members in this order; `name` and `reason` read as "" when absent
// or null (no other member is read more loosely); unknown members ignored.
struct PublishedPlugin {
  std::int64_t id = 0;
  std::int64_t release_id = 0;  // "releaseId"
  std::string slug;
  std::string version;
  std::vector<std::string> tags;
  bool hidden = false;
  std::string name;
  std::string reason;
  bool operator==(const PublishedPlugin&) const = default;
};
Result<void> json_read(json::Node in, PublishedPlugin& out);
void json_write(json::Writer& w, const PublishedPlugin& v);

// The answer of a publish tool: `plugin`, other members ignored.
struct Receipt {
  PublishedPlugin plugin;
};
Result<void> json_read(json::Node in, Receipt& out);

inline constexpr std::size_t kMaxTags = 256;
inline constexpr std::size_t kMaxTagBytes = 8192;
inline constexpr std::size_t kMaxTagListBytes = 65536;
inline constexpr std::size_t kMaxNameBytes = 8192;
inline constexpr std::size_t kMaxReasonBytes = 65536;

// The set of the tags (byte-exact), or none when the list has more than
// kMaxTags, a tag of 0 or over kMaxTagBytes bytes, one with a control
// character (U+0000..U+001F, U+007F..U+009F) or surrounding Unicode white
// space, or one tag twice. Stops at the first failing tag.
std::optional<std::set<std::string>> tags_set(const std::vector<std::string>& tags);
// A tag's key for comparing with the catalog: its white-space-separated
// words in ASCII lower case, joined by "-".
std::string tag_match_key(std::string_view tag);
// Both lists pass `tags_set` and give the same set of keys, so a catalog
// that changes letter case or the blanks between words still matches.
bool same_tags(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Ids within 1..kMaxCatalogId, a valid slug and version, a valid tag set of
// at most kMaxTagListBytes, a name and a reason within their limits.
bool valid_plugin(const PublishedPlugin& plugin);
// An acceptable receipt for publishing `preview`: valid; the same slug and
// version; for a release the target's plugin; no more tags than the
// preview and tags exactly when it has tags; the listing's title as name;
// a release other than the snapshot's remote one.
bool matches_receipt(const PublishedPlugin& plugin, const PublicationPreview& preview);
// `matches_receipt` and `same_tags` of both tag lists.
bool matches_preview(const PublishedPlugin& plugin, const PublicationPreview& preview);

}  // namespace tvl::manager_publication
