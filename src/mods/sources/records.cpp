/*
 * Defines how the source records pass to and from JSON. Readers hand the record's fields to a
 * json::ObjectReader and let finish() give the verdict; writers chain the fields into a
 * json::Writer. Enums travel as strings, listed by the json_variants overloads. The to_ipc_body
 * functions sit on top: json::to_text takes a whole result, whose writer in turn names nested
 * records that have writers of their own. Value ranges such as page sizes are not tested at this
 * stage; the registry does that once a request has been read.
 */
#include "mods/sources/records.h"

#include <fmt/format.h>

#include <array>

namespace tvl::sources {
namespace {

// The names stand in the order of the enumerators in records.h: Limited has value 6 and kStates[6]
// is "limited". Add or move an enumerator and its name together, and adjust the array size, since
// a size larger than the list leaves empty names at the end.
constexpr std::array<std::string_view, 8> kStates = {
    "available",   "missing_key",     "invalid_key", "unsupported",
    "needs_configuration", "manual_download", "limited", "unavailable"};
constexpr std::array<std::string_view, 3> kChannels = {"release", "beta", "alpha"};
constexpr std::array<std::string_view, 4> kDependencyTypes = {"required", "optional", "incompatible", "embedded"};

// The array form of a record whose table has `needed` leading values that
// the array must carry, although the object form may leave them out.
Result<void> require_leading(json::Node in, std::size_t needed, std::size_t fields, std::string_view name) {
  // Only a complete array that is too short is refused here; an object passes straight on to the
  // reader, which does its own checks for required keys.
  if (!in->is_array() || in->partial() || in->items().size() >= needed) return {};
  // The message gives the full field count, not the minimum: four elements for VersionListRequest
  // yield "invalid length 4, expected struct VersionListRequest with 7 elements", although five
  // would have been enough.
  return fail(json::custom_error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                             in->items().size(), name, fields)));
}

}  // namespace

// The argument only selects the overload and its value is ignored. The span points at a constant
// with static storage, so it stays valid for the whole run.
std::span<const std::string_view> json_variants(SourceState) { return kStates; }
std::span<const std::string_view> json_variants(ReleaseChannel) { return kChannels; }
std::span<const std::string_view> json_variants(DependencyType) { return kDependencyTypes; }

SourceStatus SourceStatus::make(std::string_view source_id, SourceState state, std::string_view message) {
  return SourceStatus{std::string(source_id), state, std::string(message)};
}

void json_write(json::Writer& w, const SourceStatus& s) {
  w.begin_object().field("source_id", s.source_id).field("state", s.state).field("message", s.message).end_object();
}

Result<void> json_read(json::Node in, SearchQuery& out) {
  json::ObjectReader r(in, "SearchQuery");
  // No key is required. A request without "limit" keeps the 20 set in records.h, and one without
  // "source_ids" keeps the empty list, which the search reads as every source.
  r.optional("query", out.query)
      .optional("game_ids", out.game_ids)
      .optional("game_version", out.game_version)
      .optional("loader", out.loader)
      .optional("offset", out.offset)
      .optional("limit", out.limit)
      .optional("source_ids", out.source_ids);
  return r.finish();
}

Result<void> json_read(json::Node in, ResolveRequest& out) {
  json::ObjectReader r(in, "ResolveRequest");
  // Even source_id is optional to this reader, so its absence is no parse error; whether the id
  // names a source is decided later by Sources::provider.
  r.optional("source_id", out.source_id)
      .optional("project_id", out.project_id)
      .optional("version_id", out.version_id)
      .optional("game_id", out.game_id)
      .optional("game_version", out.game_version)
      .optional("loader", out.loader);
  return r.finish();
}

Result<void> json_read(json::Node in, VersionListRequest& out) {
  // The five leading values run from source_id to loader. Only offset and limit may be dropped
  // from the end of an array, and they then keep 0 and 20.
  TVL_TRY(require_leading(in, 5, 7, "VersionListRequest"));
  json::ObjectReader r(in, "VersionListRequest");
  r.required("source_id", out.source_id)
      .required("project_id", out.project_id)
      .optional("game_id", out.game_id)
      .optional("game_version", out.game_version)
      .optional("loader", out.loader)
      .optional("offset", out.offset)
      .optional("limit", out.limit);
  return r.finish();
}

void json_write(json::Writer& w, const ModSummary& m) {
  w.begin_object()
      .field("source_id", m.source_id)
      .field("project_id", m.project_id)
      .field("game_id", m.game_id)
      .field("name", m.name)
      .field("summary", m.summary)
      .field("author", m.author)
      .field("homepage_url", m.homepage_url)
      .field("icon_url", m.icon_url)
      .field("downloads", m.downloads)
      .end_object();
}

void json_write(json::Writer& w, const SearchResult& r) {
  w.begin_object().field("mods", r.mods).field("sources", r.sources).end_object();
}

void json_write(json::Writer& w, const ModVersionSummary& v) {
  w.begin_object()
      .field("version_id", v.version_id)
      .field("version", v.version)
      .field("name", v.name)
      .field("release_channel", v.release_channel)
      .field("published_at", v.published_at)
      .field("game_versions", v.game_versions)
      .field("loaders", v.loaders)
      .end_object();
}

void json_write(json::Writer& w, const VersionListResult& r) {
  w.begin_object().field("status", r.status).field("versions", r.versions).field("has_more", r.has_more).end_object();
}

void json_write(json::Writer& w, const FileHashes& h) {
  w.begin_object()
      .field("sha256", h.sha256)
      .field("sha512", h.sha512)
      .field("sha1", h.sha1)
      .field("md5", h.md5)
      .end_object();
}

Result<void> json_read(json::Node in, ModDependency& out) {
  // Needed and total are both 4, so the array form must spell out even the optional values, while
  // the object form may omit all but dependency_type.
  TVL_TRY(require_leading(in, 4, 4, "ModDependency"));
  // Unlike the request readers, this one tolerates extra keys, so a dependency carrying additional
  // data can still be read.
  json::ObjectReader r(in, "ModDependency", json::Unknown::Ignore);
  r.required("dependency_type", out.dependency_type)
      .optional("project_id", out.project_id)
      .optional("version_id", out.version_id)
      .optional("file_name", out.file_name);
  return r.finish();
}

void json_write(json::Writer& w, const ModDependency& d) {
  w.begin_object()
      .field("dependency_type", d.dependency_type)
      .field("project_id", d.project_id)
      .field("version_id", d.version_id)
      .field("file_name", d.file_name)
      .end_object();
}

Result<std::string> to_ipc_body(const SearchResult& result) { return json::to_text(result); }
Result<std::string> to_ipc_body(const VersionListResult& result) { return json::to_text(result); }

}  // namespace tvl::sources
