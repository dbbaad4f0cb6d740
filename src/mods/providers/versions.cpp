// Version lists: Modrinth paged locally from one listing, Thunderstore page
// by page from the page that holds the offset.
#include <fmt/format.h>

#include <set>

#include "base/utf8/utf8.h"
#include "base/utf8/control.h"
#include "mods/providers/provider.h"
#include "mods/providers/readers.h"
#include "mods/providers/site_files.h"
#include "mods/providers/time_impl.h"
#include "mods/providers/view_impl.h"

namespace tvl::sources::providers {
namespace {

// A text of a version record: at most `limit` bytes, not blank, no C0 or
// C1 control character. Returned as written.
bool metadata_text(const json::Value& v, std::size_t limit) {
  if (!v.is_string()) return false;
  const std::string& t = v.as_string();
  // The size is tested first, so an oversized text is refused before it is trimmed or decoded.
  if (t.size() > limit || utf8::trim_white_space(t).empty()) return false;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = utf8::decode(t, i);
    // Bytes that are not valid UTF-8 refuse the text as well.
    if (!d.valid || utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

// Wraps a status as a result without versions: the whole answer for a refused request, or the
// start of a list that the caller fills.
VersionListResult listing(SourceStatus status) {
  VersionListResult out;
  out.status = std::move(status);
  return out;
}

}  // namespace

// The fields are checked one after another and the first bad one decides the error, so reordering
// the checks changes what is reported. Nothing is repaired or left out: one bad field refuses the
// version, and through list_versions the whole list.
Result<ModVersionSummary> modrinth_version_summary(const json::Value& version, std::string_view version_id) {
  const auto bad = [] { return AppError::other("来源版本元数据格式无效"); };
  ModVersionSummary out;
  const json::Value& type = field(version, "version_type");
  // A type that is not text becomes an empty view, which matches no channel and ends in the
  // unknown-channel error.
  const std::string_view kind = type.is_string() ? std::string_view(type.as_string()) : std::string_view();
  if (kind == "release") out.release_channel = ReleaseChannel::Release;
  else if (kind == "beta") out.release_channel = ReleaseChannel::Beta;
  else if (kind == "alpha") out.release_channel = ReleaseChannel::Alpha;
  else return fail(AppError::other("来源版本发布频道未知"));

  const json::Value& published = field(version, "date_published");
  if (!metadata_text(published, 64)) return fail(bad());
  auto date = detail::parse_rfc3339(published.as_string());
  if (!date) return fail(AppError::other("来源版本发布日期无效"));
  const json::Value& number = field(version, "version_number");
  if (!metadata_text(number, 128)) return fail(bad());
  const json::Value& name = field(version, "name");
  if (!metadata_text(name, 256)) return fail(bad());

  const auto tokens = [&](std::string_view key, std::size_t count) -> Result<std::vector<std::string>> {
    const auto& items = TVL_TRY(array(field(version, key))).get();
    // The length is tested before copying, so an overlong list costs no memory here. It is
    // refused, not cut, because a shortened list would hide compatible versions.
    if (items.size() > count) return fail(AppError::other("来源版本兼容列表过长"));
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (!metadata_text(item, 64)) return fail(bad());
      out.push_back(item.as_string());
    }
    return out;
  };
  out.game_versions = TVL_TRY(tokens("game_versions", 512));
  out.loaders = TVL_TRY(tokens("loaders", 32));
  out.version_id = std::string(version_id);
  out.version = number.as_string();
  out.name = name.as_string();
  out.published_at = detail::format_rfc3339(*date);
  return out;
}

// The version number serves as id, version and name, so it must also pass as a path segment. No
// channel is read from the record; each version is reported as Release.
Result<ModVersionSummary> thunderstore_version_summary(const json::Value& version) {
  const auto bad = [] { return AppError::other("Thunderstore 版本元数据格式无效"); };
  const json::Value& number = field(version, "version_number");
  if (!metadata_text(number, 128)) return fail(bad());
  const std::string id = TVL_TRY(http::segment(number.as_string()));
  const json::Value& created = field(version, "datetime_created");
  if (!metadata_text(created, 64)) return fail(bad());
  auto date = detail::parse_rfc3339(created.as_string());
  if (!date) return fail(AppError::other("Thunderstore 版本发布日期无效"));
  ModVersionSummary out;
  out.version_id = id;
  out.version = id;
  out.name = id;
  out.release_channel = ReleaseChannel::Release;
  out.published_at = detail::format_rfc3339(*date);
  return out;
}

// Modrinth's answer is one listing, so offset and limit are applied here, over the entries that
// survive the checks in the loop. Positions therefore count distinct, matching versions with
// files, not raw entries. Thunderstore is handed to its own paged walk, and any other source
// answers Unsupported.
Result<VersionListResult> Provider::list_versions(const VersionListRequest& request,
                                                  const runtime::CancellationToken& token) const {
  if (id_ == "thunderstore") return thunderstore_list_versions(request, token);
  if (id_ != "modrinth")
    return listing(SourceStatus::make(id_, SourceState::Unsupported, "此来源暂不支持列出版本"));
  if (request.game_id && *request.game_id != "minecraft")
    return listing(SourceStatus::make(id_, SourceState::Unsupported, "Modrinth 仅支持 Minecraft 项目"));

  const std::string project = TVL_TRY(modrinth_id(request.project_id));
  json::Value answer =
      TVL_TRY(modrinth_project_versions(project, detail::view(request.game_version), detail::view(request.loader), token));
  const auto& items = TVL_TRY(array(answer)).get();
  VersionListResult out = listing(status());
  std::set<std::string> seen;
  for (const auto& item : items) {
    const json::Value& owner = field(item, "project_id");
    // Entries of another project are passed over without an error and take no position.
    if (!owner.is_string() || owner.as_string() != project) continue;
    // The filters were already given to the request; they are tested again on each entry, so the
    // list does not depend on the site having applied them.
    if (!modrinth_matches(item, detail::view(request.game_version), detail::view(request.loader))) continue;
    if (TVL_TRY(array(field(item, "files"))).get().empty()) continue;
    const json::Value& id_field = field(item, "id");
    const std::string id = TVL_TRY(modrinth_id(id_field.is_string() ? id_field.as_string() : std::string()));
    if (!seen.insert(id).second) continue;
    // The set now holds this entry too, so its size is the entry's position counted from 1. With
    // offset 10 and limit 5, entries 1 to 10 are passed over and 11 to 15 are returned.
    if (seen.size() <= request.offset) continue;
    // One more matching entry after a full page, the 16th in that example, is enough to prove that
    // more exist; its metadata is not read.
    if (out.versions.size() >= request.limit) {
      out.has_more = true;
      return out;
    }
    out.versions.push_back(TVL_TRY(modrinth_version_summary(item, id)));
  }
  return out;
}

// The version pages are read from the page that holds `offset`. The page
// size is the one the site answers with (the length of a page that has a
// successor), so a site that changes it does not shift every position: the
// first page is read to learn it, and the walk jumps from there.
Result<VersionListResult> Provider::thunderstore_list_versions(const VersionListRequest& request,
                                                               const runtime::CancellationToken& token) const {
  if (!request.game_id)
    return listing(SourceStatus::make(id_, SourceState::NeedsConfiguration, "需要 Thunderstore community 标识符"));
  const auto [community, ns, name] = TVL_TRY(thunderstore_package(*request.game_id, request.project_id));
  json::Value package = TVL_TRY(fetch_json(
      get(fmt::format("{}/api/cyberstorm/listing/{}/{}/{}/", sites_->thunderstore_api, community, ns, name)), token));
  const auto mismatch = [] { return AppError::conflict("Thunderstore 返回的社区或项目与请求不符"); };
  // The versions address below names only the namespace and package, not the community. This
  // listing is therefore the one place where the requested community is confirmed, and it has to
  // be checked before the versions are read.
  if (TVL_TRY(s(package, "community_identifier")) != community) return fail(mismatch());
  if (TVL_TRY(s(package, "namespace")) != ns) return fail(mismatch());
  if (TVL_TRY(s(package, "name")) != name) return fail(mismatch());

  struct Page {
    json::Value answer;
    const std::vector<json::Value>* items = nullptr;
    bool has_next = false;
  };
  const auto read_page = [&](std::uint64_t number) -> Result<Page> {
    auto builder = get(fmt::format("{}/api/cyberstorm/package/{}/{}/versions/", sites_->thunderstore_api, ns, name));
    builder.query("page", fmt::format("{}", number));
    Page p;
    p.answer = TVL_TRY(fetch_json(std::move(builder), token));
    if (const json::Value* results = p.answer.is_object() ? p.answer.find("results") : nullptr) {
      p.items = &TVL_TRY(array(*results)).get();
    } else if (p.answer.is_array()) {
      p.items = &p.answer.items();
    } else {
      return fail(AppError::other("Thunderstore 版本列表格式无效"));
    }
    const json::Value& next = field(p.answer, "next");
    // Only a non-empty text counts as a successor; a null "next" ends the walk.
    p.has_next = next.is_string() && !next.as_string().empty();
    return p;
  };
  const auto repeated = [] { return AppError::other("Thunderstore 返回了重复或空的版本分页"); };

  // Filters do not stop the listing here: the versions come back unfiltered under a Limited status
  // that says so.
  VersionListResult out = listing(request.game_version || request.loader
                                      ? SourceStatus::make(id_, SourceState::Limited,
                                                           "Thunderstore 版本接口不提供游戏版本或加载器筛选；请人工核对兼容性")
                                      : status());
  std::uint64_t number = 1;
  std::uint64_t position = 0;
  Page page = TVL_TRY(read_page(1));
  // Without a successor the first page is the whole list, and an offset beyond it gives an empty
  // result with no second request. An offset inside the first page uses that page as it is.
  if (page.has_next && request.offset >= page.items->size()) {
    const std::uint64_t size = page.items->size();
    // An empty page that claims a successor gives no page size, and the division below would be by
    // zero.
    if (size == 0) return fail(repeated());
    // With pages of 20 and offset 45 the walk jumps to page 3 and starts at position 40, so the
    // loop passes over five versions and returns from 45 on.
    number = request.offset / size + 1;
    position = (request.offset / size) * size;
    page = TVL_TRY(read_page(number));
  }

  std::set<std::string> seen;
  for (;;) {
    const std::size_t before = seen.size();
    for (const auto& item : *page.items) {
      auto summary = TVL_TRY(thunderstore_version_summary(item));
      // A repeated version takes no position, so it uses up neither the offset nor the limit.
      if (!seen.insert(summary.version_id).second) continue;
      const std::uint64_t p = position;
      // Stops at the largest value instead of wrapping to 0, which would make later versions look
      // as if they came before the offset.
      if (position != UINT64_MAX) ++position;
      if (p < request.offset) continue;
      if (out.versions.size() >= request.limit) {
        out.has_more = true;
        return out;
      }
      out.versions.push_back(std::move(summary));
    }
    // The limit was reached exactly at the end of the page, so the successor mark answers whether
    // more exist and saves a request.
    if (out.versions.size() >= request.limit) {
      out.has_more = page.has_next;
      return out;
    }
    if (!page.has_next) return out;
    // A page that brought no new version would let a site that repeats pages keep this loop
    // running forever, so it ends as an error.
    if (seen.size() == before) return fail(repeated());
    page = TVL_TRY(read_page(++number));
  }
}

}  // namespace tvl::sources::providers
