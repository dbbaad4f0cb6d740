// The resolutions registry, its previews and the id rule.
#include "mods/resolutions/resolutions.h"

#include <algorithm>

#include "mods/download/records.h"
#include "mods/sources_http/download_url.h"
#include "platform/env/env.h"
#include "platform/util/util.h"

namespace tvl::sources::resolutions {
namespace {

// Holds resolved files in a map from random id to file, scope and expiry. publish cleans and
// checks an answer, builds the preview and stores the file; preview looks at the entry and take
// removes it. Both find it through check, which sweeps expired entries first. sweep and check take
// no lock themselves and rely on the caller holding mu_.
constexpr std::string_view kUnavailable = "下载解析 ID 不可用，请从来源重新解析版本";

// Sizes are in bytes and the limits are inclusive: a URL of 8192 bytes passes and one of 8193
// fails. In UTF-8, a name of 171 Chinese characters at 3 bytes each makes 513 and is refused.
bool within_limits(const ResolvedMod& f) {
  if (f.download_url.size() > 8192) return false;
  if (f.homepage_url && f.homepage_url->size() > 2048) return false;
  for (const std::string* s : {&f.source_id, &f.project_id, &f.version_id, &f.name, &f.version})
    if (s->size() > 512) return false;
  return true;
}

}  // namespace

// Copies field by field and leaves out download_url; a field added to ResolvedMod stays hidden
// until it is copied here and written in json_write.
DownloadPreview DownloadPreview::make(std::string_view resolution_id, const ResolvedMod& file) {
  DownloadPreview p;
  p.resolution_id = std::string(resolution_id);
  p.source_id = file.source_id;
  p.project_id = file.project_id;
  p.version_id = file.version_id;
  p.name = file.name;
  p.version = file.version;
  p.filename = file.file_name;
  p.size = file.size;
  p.hashes = file.hashes;
  p.homepage_url = homepage(file.homepage_url);
  p.warnings = file.warnings;
  return p;
}

void json_write(json::Writer& w, const DownloadPreview& p) {
  w.begin_object()
      .field("resolution_id", p.resolution_id)
      .field("source_id", p.source_id)
      .field("project_id", p.project_id)
      .field("version_id", p.version_id)
      .field("name", p.name)
      .field("version", p.version)
      .field("filename", p.filename)
      .field("size", p.size)
      .field("hashes", p.hashes)
      .field("homepage_url", p.homepage_url)
      .field("warnings", p.warnings)
      .end_object();
}

void json_write(json::Writer& w, const ResolutionResult& r) {
  w.begin_object()
      .field("status", r.status)
      .field("download", r.download)
      .field("homepage_url", r.homepage_url)
      .field("dependencies", r.dependencies)
      .end_object();
}

Result<void> json_read(json::Node in, AgentResolutionId& out) {
  json::ObjectReader r(in, "AgentResolutionId");
  r.required("resolution_id", out.resolution_id);
  return r.finish();
}

Result<std::string> resolution_id(std::string_view text) {
  if (!util::is_canonical_uuid(text))
    return fail(AppError::invalid("下载只接受 resolve_mod 返回的 resolution_id").keyed("resolution.id_invalid", {}));
  return std::string(text);
}

std::optional<std::string> homepage(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto url = http::validate_download_url(*text);
  if (!url) return std::nullopt;
  // Drops the whole query, so "/mod?id=7" is shown as "/mod" and no parameter reaches a preview.
  url->set_query(std::nullopt);
  return url->href();
}

Resolutions::Resolutions(const env::Env& env) : env_(env) {}

std::size_t Resolutions::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// An entry is gone at the very instant it expires: stored at 1000 s, it can be used before 1600 s
// but not at 1600 s.
void Resolutions::sweep(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
}

// A foreign scope takes the same exit as an unknown id. The iterator returned is good only while
// the caller keeps the lock, since another operation could erase the entry.
Result<Resolutions::Map::iterator> Resolutions::check(const ResolutionScope& scope, std::string_view id) {
  sweep(env_.steady_now());
  auto it = entries_.find(id);
  if (it == entries_.end() || !(it->second.scope == scope))
    return fail(AppError::denied(std::string(kUnavailable)).keyed("resolution.unavailable", {}));
  return it;
}

Result<ResolutionResult> Resolutions::publish(const ResolutionScope& scope, ResolveResult answer) {
  ResolutionResult out;
  out.status = std::move(answer.status);
  out.homepage_url = homepage(answer.homepage_url);
  out.dependencies = std::move(answer.dependencies);
  // A resolve without a file is a valid answer: status, homepage and dependencies go back, and the
  // registry is neither locked nor swept.
  if (!answer.file) return out;

  ResolvedMod& file = *answer.file;
  // Serves as a check only; the name is stored as the source gave it.
  TVL_TRY(download::safe_filename(file.file_name));
  if (!within_limits(file)) return fail(AppError::invalid("下载解析信息超过大小限制").keyed("resolution.too_large", {}));
  const std::string id = util::random_uuid();
  // Must come before the emplace below, which moves the file out of answer.
  out.download = DownloadPreview::make(id, file);

  std::lock_guard lock(mu_);
  const auto now = env_.steady_now();
  sweep(now);
  // The sweep has just run, so only live entries count. With 256 held, one goes and the new one
  // brings the count back to 256. Every entry gets the same lifetime from a clock read under the
  // lock, so the earliest expiry belongs to the oldest publication.
  if (entries_.size() >= kCapacity) {
    auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    entries_.erase(earliest);
  }
  entries_.emplace(id, Entry{std::move(file), scope, now + kLifetime});
  return out;
}

// Look-up and removal share one lock, so of two simultaneous calls with the same id only one gets
// the file. A wrong scope fails in check and leaves the entry for its owner.
Result<ResolvedMod> Resolutions::take(const ResolutionScope& scope, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = TVL_TRY(check(scope, id));
  // The file is moved out first because erase destroys the entry that holds it.
  ResolvedMod file = std::move(it->second.file);
  entries_.erase(it);
  return file;
}

// Rebuilds the preview from the stored file and does not touch expires, so repeated previews
// cannot prolong an id's life.
Result<DownloadPreview> Resolutions::preview(const ResolutionScope& scope, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = TVL_TRY(check(scope, id));
  return DownloadPreview::make(it->first, it->second.file);
}

}  // namespace tvl::sources::resolutions
