#pragma once
// tvl::sources records — the requests and answers that cross the mod-source
// interface, and the small validators applied to what sites send.
//
// Keys are snake_case on the wire. Requests (`SearchQuery`, `ResolveRequest`,
// `VersionListRequest`) are only read, answers only written; writers emit
// every key in the order of the fields below, an absent value as null.
// `ModDependency` is read and written; `ResolvedMod` and `ResolveResult` stay
// in memory. The request readers refuse any key they do not know, so a
// caller's typo cannot silently fall back to a default.
//
// Plain values: copy or move them between threads freely.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::sources {

enum class SourceState {
  Available,
  MissingKey,
  InvalidKey,
  Unsupported,
  NeedsConfiguration,
  ManualDownload,
  Limited,
  Unavailable,
};
std::span<const std::string_view> json_variants(SourceState);

struct SourceStatus {
  std::string source_id;
  SourceState state = SourceState::Available;
  std::string message;  // zh-CN, may be empty

  // The one way the program makes a status.
  static SourceStatus make(std::string_view source_id, SourceState state, std::string_view message);
  bool operator==(const SourceStatus&) const = default;
};
void json_write(json::Writer& w, const SourceStatus& s);

struct SearchQuery {
  std::string query;
  std::map<std::string, std::string> game_ids;  // source id -> that site's game id
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  std::uint32_t offset = 0;
  std::uint32_t limit = 20;  // the search refuses values outside 1..100
  std::vector<std::string> source_ids;  // empty: every source
  bool operator==(const SearchQuery&) const = default;
};
Result<void> json_read(json::Node in, SearchQuery& out);

struct ResolveRequest {
  std::string source_id;
  std::string project_id;
  std::optional<std::string> version_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  bool operator==(const ResolveRequest&) const = default;
};
Result<void> json_read(json::Node in, ResolveRequest& out);

struct VersionListRequest {
  std::string source_id;
  std::string project_id;
  std::optional<std::string> game_id;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  std::uint64_t offset = 0;
  std::uint64_t limit = 20;  // the listing refuses values outside 1..50
  bool operator==(const VersionListRequest&) const = default;
};
Result<void> json_read(json::Node in, VersionListRequest& out);

struct ModSummary {
  std::string source_id;
  std::string project_id;
  std::optional<std::string> game_id;
  std::string name;
  std::string summary;
  std::optional<std::string> author;
  std::optional<std::string> homepage_url;
  std::optional<std::string> icon_url;
  std::optional<std::uint64_t> downloads;
  bool operator==(const ModSummary&) const = default;
};
void json_write(json::Writer& w, const ModSummary& m);

struct SearchResult {
  std::vector<ModSummary> mods;
  std::vector<SourceStatus> sources;
};
void json_write(json::Writer& w, const SearchResult& r);

enum class ReleaseChannel { Release, Beta, Alpha };
std::span<const std::string_view> json_variants(ReleaseChannel);

struct ModVersionSummary {
  std::string version_id;
  std::string version;
  std::string name;
  ReleaseChannel release_channel = ReleaseChannel::Release;
  std::string published_at;
  std::vector<std::string> game_versions;
  std::vector<std::string> loaders;
};
void json_write(json::Writer& w, const ModVersionSummary& v);

struct VersionListResult {
  SourceStatus status;
  std::vector<ModVersionSummary> versions;
  bool has_more = false;
};
void json_write(json::Writer& w, const VersionListResult& r);

// Hexadecimal digests a site publishes for one file.
struct FileHashes {
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
  std::optional<std::string> sha1;
  std::optional<std::string> md5;

  // Each present value must have its digest's hex length (64, 128, 40, 32);
  // else Invalid "来源 hash 格式无效". Case is left as the site wrote it.
  static Result<void> validate(const FileHashes& hashes);
  bool operator==(const FileHashes&) const = default;
};
void json_write(json::Writer& w, const FileHashes& h);

enum class DependencyType { Required, Optional, Incompatible, Embedded };
std::span<const std::string_view> json_variants(DependencyType);

struct ModDependency {
  DependencyType dependency_type = DependencyType::Required;
  std::optional<std::string> project_id;
  std::optional<std::string> version_id;
  std::optional<std::string> file_name;
  bool operator==(const ModDependency&) const = default;
};
Result<void> json_read(json::Node in, ModDependency& out);
void json_write(json::Writer& w, const ModDependency& d);

// One downloadable file as a source resolved it. Never serialized: the
// download preview is derived from it without the URL.
struct ResolvedMod {
  std::string source_id;
  std::string project_id;
  std::string version_id;
  std::string name;
  std::string version;
  std::string file_name;
  std::string download_url;
  std::optional<std::uint64_t> size;
  FileHashes hashes;
  std::optional<std::string> homepage_url;
  std::vector<std::string> warnings;
};

struct ResolveResult {
  std::optional<ResolvedMod> file;  // none: nothing downloadable was found
  SourceStatus status;
  std::optional<std::string> homepage_url;
  std::optional<std::vector<ModDependency>> dependencies;
};

// The compact JSON bodies of IPC replies.
Result<std::string> to_ipc_body(const SearchResult& result);
Result<std::string> to_ipc_body(const VersionListResult& result);

// ---- Validators of source data ------------------------------------------------

// 1 to 32 ASCII letters and digits, returned unchanged; else Invalid
// "Modrinth 项目和版本须使用来源 ID". Applied before an id goes into a
// request or a stored record.
Result<std::string> modrinth_id(std::string_view text);
// 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool valid_version_filter(std::string_view text);
// At most 128 entries, each naming something by a valid Modrinth id or a
// plain file name.
bool valid_modrinth_dependencies(std::span<const ModDependency> dependencies);

}  // namespace tvl::sources
