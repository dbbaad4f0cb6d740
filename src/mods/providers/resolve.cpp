// Resolving one downloadable file per site.
#include <fmt/format.h>

#include <set>

#include "base/utf8/utf8.h"
#include "mods/download/records.h"
#include "mods/providers/provider.h"
#include "mods/providers/readers.h"
#include "mods/providers/site_files.h"
#include "mods/providers/time_impl.h"
#include "mods/providers/view_impl.h"
#include "mods/r7q/r7q.h"
#include "mods/sources_http/download_url.h"

namespace tvl::sources::providers {
namespace {

// Turns a request for a mod into one downloadable file, or into a status telling the user why the
// choice must be made elsewhere. Provider::resolve checks the key state, then hands over to the
// routine for its site. Each routine normalises the requested IDs, fetches JSON, checks that the
// answer belongs to the request, picks one file and passes a filled ResolvedMod to resolved(). Bad
// input or a contradictory answer ends in an error, while a file that cannot be fetched directly
// ends in a status, often with the homepage. Pointers to chosen entries refer into the fetched
// JSON, so that value stays alive until the fields are copied.
constexpr std::string_view kThunderstoreWarning = "来源未提供 SHA-256/SHA-512；请审查归档和依赖兼容性";
constexpr std::string_view kCurseforgeWarning =
    "CurseForge 仅提供弱 SHA-1/MD5 完整性校验，不证明来源真实性或文件安全；请人工审查归档";
constexpr std::string_view kNexusWarning = "来源未提供 SHA-256/SHA-512；下载链接可能过期，请审查归档";
constexpr std::string_view kR7qBytesWarning = "R7Q 未提供可核验的精确字节数及文件 hash；下载后必须人工审查，尚未安装";
constexpr std::string_view kR7qCompatWarning = "未验证游戏版本、加载器及前置依赖兼容性；不要仅凭 latest 标记安装";
constexpr std::string_view kCurseforgeNoFile = "没有匹配的可下载 CurseForge 文件";
constexpr std::string_view kCurseforgePaging = "CurseForge 返回的文件分页信息无效";

// A missing or non-array list counts as no match, so a file that doesn't state its versions fails
// a requested filter. The comparison is exact: "1.20" does not match "1.20.1".
bool contains_text(const json::Value& list, std::string_view wanted) {
  if (!list.is_array() || list.items().empty()) return false;
  for (const auto& v : list.items())
    if (v.is_string() && v.as_string() == wanted) return true;
  return false;
}

// Absent and non-string fields both read as "", for places where a comparison or an ID check
// follows and decides.
std::string text_or_empty(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  return v.is_string() ? v.as_string() : std::string();
}

// is_true and is_false are not opposites: for a null or non-boolean value both return false.
// Callers pick the one that gives a missing flag the outcome they want.
bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }
bool is_false(const json::Value& v) { return v.is_bool() && !v.as_bool(); }
bool is_unsigned(const json::Value& v, std::uint64_t n) { return v.type() == json::Type::Unsigned && v.as_unsigned() == n; }

// Brings a decimal ID to the form that printing an integer gives, so the two can be compared as
// text: "00123" becomes "123", and "000" keeps its last digit and becomes "0".
std::string without_leading_zeros(std::string digits) {
  const auto first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
  return digits;
}

}  // namespace

// ---- Readers ----

bool modrinth_matches(const json::Value& version, std::optional<std::string_view> game_version,
                      std::optional<std::string_view> loader) {
  // A filter that was not requested passes; when both are given, both must match.
  if (game_version && !contains_text(field(version, "game_versions"), *game_version)) return false;
  if (loader && !contains_text(field(version, "loaders"), *loader)) return false;
  return true;
}

// Absent hashes give an empty result, but a hash of the wrong type is an error, so a malformed
// checksum is not mistaken for one that was not supplied. Names other than sha512 and sha1 are
// ignored.
Result<FileHashes> modrinth_hashes(const json::Value& file) {
  const json::Value& hashes = field(file, "hashes");
  FileHashes out;
  if (hashes.is_null()) return out;
  if (!hashes.is_object()) return fail(AppError::invalid("来源 hashes 格式无效"));
  // Null leaves the slot empty; the reference into the answer is used only while this function
  // runs.
  auto read = [&hashes](std::string_view name, std::optional<std::string>& into) -> Result<void> {
    const json::Value& v = field(hashes, name);
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(AppError::invalid("来源 hash 必须是十六进制字符串"));
    into = v.as_string();
    return {};
  };
  TVL_TRY(read("sha512", out.sha512));
  TVL_TRY(read("sha1", out.sha1));
  return out;
}

// All or nothing: a single unreadable entry drops the whole list, so a caller never takes a
// partial list for the full one. None means the dependencies are unknown, which differs from an
// empty list.
std::optional<std::vector<ModDependency>> modrinth_dependencies(const json::Value& version) {
  const json::Value& list = field(version, "dependencies");
  // Exactly 128 entries are still accepted; 129 give none.
  if (!list.is_array() || list.items().size() > 128) return std::nullopt;
  std::vector<ModDependency> out;
  for (const auto& item : list.items()) {
    auto d = json::from_value<ModDependency>(item);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  if (!valid_modrinth_dependencies(out)) return std::nullopt;
  return out;
}

// Same contract as modrinth_dependencies: either the complete list or none, and an empty array
// gives an empty list.
std::optional<std::vector<ModDependency>> thunderstore_dependencies(const json::Value& listing) {
  const json::Value& list = field(listing, "dependencies");
  if (!list.is_array() || list.items().size() > 128) return std::nullopt;
  std::vector<ModDependency> out;
  for (const auto& item : list.items()) {
    // An explicit flag is needed to reject an entry; one that omits all three flags goes on to the
    // name checks.
    if (is_true(field(item, "is_removed")) || is_true(field(item, "is_unavailable")) ||
        is_false(field(item, "is_active")))
      return std::nullopt;
    auto ns = s(item, "namespace");
    auto name = s(item, "name");
    auto version = s(item, "version_number");
    if (!ns || !name || !version || !http::segment(*ns) || !http::segment(*name) || !http::segment(*version))
      return std::nullopt;
    ModDependency d;
    d.dependency_type = DependencyType::Required;
    // Same "namespace/name" form that thunderstore_package splits, so this ID can serve as the
    // project ID of a later request.
    d.project_id = *ns + "/" + *name;
    d.version_id = *version;
    out.push_back(std::move(d));
  }
  return out;
}

// Unlike the Modrinth reader, which skips unknown names, this one fails on an algorithm number it
// doesn't handle. Absent hashes still give an empty result.
Result<FileHashes> curseforge_hashes(const json::Value& file) {
  const json::Value& hashes = field(file, "hashes");
  FileHashes out;
  if (hashes.is_null()) return out;
  const auto& items = TVL_TRY(array(hashes)).get();
  for (const auto& item : items) {
    const json::Value& algo = field(item, "algo");
    // Points at the member of out that this entry fills, so the duplicate check and the store
    // below serve both algorithms.
    std::optional<std::string>* slot = nullptr;
    if (is_unsigned(algo, 1)) slot = &out.sha1;
    else if (is_unsigned(algo, 2)) slot = &out.md5;
    else return fail(AppError::invalid("来源 hash 算法无效或不支持"));
    // Two entries for one algorithm could disagree, and nothing here tells which one to believe.
    if (*slot) return fail(AppError::invalid("来源提供重复的 hash 算法"));
    *slot = TVL_TRY(s(item, "value"));
  }
  return out;
}

// ---- Dispatch ----

Result<ResolveResult> Provider::resolve(const ResolveRequest& request, const runtime::CancellationToken& token) const {
  // These three sites cannot be asked without a key. The other two go on when it is missing, but a
  // key marked invalid stops any provider, before a request is sent.
  const bool keyed = id_ == "curseforge" || id_ == "nexus" || id_ == "r7q";
  if (key_.kind() == KeyState::Kind::Invalid || (keyed && key_.kind() == KeyState::Kind::Missing)) {
    ResolveResult out;
    out.status = status();
    return out;
  }
  // Dispatched ahead of the empty-project check because Modrinth can resolve from a version ID
  // alone.
  if (id_ == "modrinth") return modrinth_resolve(request, token);
  if (request.project_id.empty()) return fail(AppError::invalid("此来源需要项目 ID").keyed("source.project_id_required", {}));
  if (id_ == "r7q") return r7q_resolve(request, token);
  if (id_ == "nexus") return nexus_resolve(request, token);
  if (id_ == "curseforge") return curseforge_resolve(request, token);
  if (id_ == "thunderstore") return thunderstore_resolve(request, token);
  // Providers exist only for the five built-in ids.
  return fail(AppError::unsupported("未知 Mod 来源").keyed("source.unknown", {{"source", std::string(id_)}}));
}

// For answers that carry no file and no homepage, such as a request that lacks a needed game ID.
ResolveResult Provider::status_only(SourceState state, std::string_view message) const {
  ResolveResult out;
  out.status = SourceStatus::make(id_, state, message);
  return out;
}

// ---- Modrinth ----

Result<json::Value> Provider::modrinth_project_versions(std::string_view project_id,
                                                        std::optional<std::string_view> game_version,
                                                        std::optional<std::string_view> loader,
                                                        const runtime::CancellationToken& token) const {
  auto request = get(fmt::format("{}/v2/project/{}/version", sites_->modrinth_api, project_id));
  // Each filter goes as a one-element JSON array text.
  if (game_version) request.query("game_versions", "[" + TVL_TRY(json::to_text(*game_version)) + "]");
  if (loader) request.query("loaders", "[" + TVL_TRY(json::to_text(*loader)) + "]");
  return fetch_json(std::move(request), token);
}

Result<ResolveResult> Provider::modrinth_resolve(const ResolveRequest& request,
                                                 const runtime::CancellationToken& token) const {
  // An absent game ID is accepted; a different game gets a status, not an error.
  if (request.game_id && *request.game_id != "minecraft")
    return status_only(SourceState::Unsupported, "Modrinth 仅支持 Minecraft 项目");
  // Stays empty when the request names just a version; the project check in the loop below is then
  // skipped.
  std::optional<std::string> project;
  if (!request.project_id.empty()) project = TVL_TRY(modrinth_id(request.project_id));

  json::Value list;
  // An exact version takes precedence over listing the project. Its single object is wrapped in an
  // array so that the loop below applies the same project, ID and filter checks to both kinds of
  // answer.
  if (request.version_id) {
    const std::string version = TVL_TRY(modrinth_id(*request.version_id));
    json::Value one = TVL_TRY(fetch_json(get(fmt::format("{}/v2/version/{}", sites_->modrinth_api, version)), token));
    list = json::Value::array();
    list.push_back(std::move(one));
  } else if (project) {
    list = TVL_TRY(modrinth_project_versions(*project, detail::view(request.game_version), detail::view(request.loader), token));
  } else {
    return fail(AppError::invalid("需要 Modrinth 项目 ID 或精确版本 ID").keyed("source.modrinth_id_required", {}));
  }

  // versions and chosen refer into list, which must not be changed or moved from here on.
  const auto& versions = TVL_TRY(array(list)).get();
  const json::Value* chosen = nullptr;
  // The first match in the site's own order wins; nothing is sorted here.
  for (const auto& v : versions) {
    // Catches a version ID that belongs to another project than the one requested.
    if (project && text_or_empty(v, "project_id") != *project) continue;
    if (request.version_id && (!field(v, "id").is_string() || field(v, "id").as_string() != *request.version_id))
      continue;
    if (!modrinth_matches(v, detail::view(request.game_version), detail::view(request.loader))) continue;
    chosen = &v;
    break;
  }
  if (!chosen)
    return fail(AppError::not_found("没有符合所请求的项目或版本 ID，以及游戏版本和加载器筛选条件的 Modrinth 文件"));
  // Taken from the answer, since the request may have had no project ID, and checked because it
  // becomes part of the homepage URL.
  const std::string project_id = TVL_TRY(modrinth_id(text_or_empty(*chosen, "project_id")));
  const std::string version_id = TVL_TRY(modrinth_id(text_or_empty(*chosen, "id")));

  const auto& files = TVL_TRY(array(field(*chosen, "files"))).get();
  if (files.empty()) return fail(AppError::not_found("版本没有文件"));
  // The first file is the fallback when none is marked primary; the emptiness check above makes
  // front() valid.
  const json::Value* file = &files.front();
  for (const auto& f : files)
    if (is_true(field(f, "primary"))) {
      file = &f;
      break;
    }

  ResolvedMod m;
  m.source_id = id_;
  m.project_id = project_id;
  m.version_id = version_id;
  m.name = TVL_TRY(s(*chosen, "name"));
  m.version = TVL_TRY(s(*chosen, "version_number"));
  m.file_name = TVL_TRY(s(*file, "filename"));
  m.download_url = TVL_TRY(s(*file, "url"));
  m.size = opt_unsigned(*file, "size");
  m.hashes = TVL_TRY(modrinth_hashes(*file));
  m.homepage_url = sites_->modrinth_web + "/mod/" + project_id;
  auto out = TVL_TRY(resolved(std::move(m)));
  // Set after resolved() because the list belongs to the result, not to ResolvedMod. An unreadable
  // list leaves it empty without failing the resolve.
  out.dependencies = modrinth_dependencies(*chosen);
  return out;
}

// ---- Thunderstore ----

Result<ResolveResult> Provider::thunderstore_resolve(const ResolveRequest& request,
                                                     const runtime::CancellationToken& token) const {
  // The listing path starts with the community, so without a game ID there is no address to ask.
  if (!request.game_id) return status_only(SourceState::NeedsConfiguration, "需要 Thunderstore community 标识符");
  const auto [community, ns, name] = TVL_TRY(thunderstore_package(*request.game_id, request.project_id));
  std::optional<std::string> version_id;
  // Checked as a path segment before it is put into the URL.
  if (request.version_id) version_id = TVL_TRY(http::segment(*request.version_id));

  std::string path = fmt::format("{}/api/cyberstorm/listing/{}/{}/{}/", sites_->thunderstore_api, community, ns, name);
  if (version_id) path += "v/" + *version_id + "/";
  json::Value listing = TVL_TRY(fetch_json(get(path), token));

  // The comparisons below tie the answer to the request. Without them a listing for another
  // package or community would be returned under the requested project ID.
  const auto mismatch = [] { return AppError::conflict("Thunderstore 返回的社区、项目或版本与请求不符"); };
  if (TVL_TRY(s(listing, "community_identifier")) != community) return fail(mismatch());
  if (TVL_TRY(s(listing, "namespace")) != ns) return fail(mismatch());
  if (TVL_TRY(s(listing, "name")) != name) return fail(mismatch());
  // The team name is read separately from the namespace: the full version name and the download
  // path are checked against the team, the homepage uses the namespace.
  const std::string team = TVL_TRY(http::segment(TVL_TRY(s(field(listing, "team"), "name"))));
  const std::string full = TVL_TRY(s(listing, "full_version_name"));
  // With team "Foo", name "Bar" and full name "Foo-Bar-1.2.0", the prefix is "Foo-Bar-" and the
  // rest, "1.2.0", is the version. Cutting by prefix and not at a dash keeps names and versions
  // that contain dashes whole.
  const std::string prefix = team + "-" + name + "-";
  if (!full.starts_with(prefix)) return fail(mismatch());
  const std::string version = TVL_TRY(http::segment(full.substr(prefix.size())));
  // Without a requested version, the listing must describe the one it calls latest itself.
  const std::string expected = version_id ? *version_id : TVL_TRY(s(listing, "latest_version_number"));
  if (version != expected) return fail(mismatch());

  const std::string url = TVL_TRY(s(listing, "download_url"));
  TVL_TRY(http::validate_download_url(url));
  // The whole URL must equal the expected one, including the trailing slash, so a valid link to
  // another package or version is refused.
  if (url != fmt::format("{}/package/download/{}/{}/{}/", sites_->thunderstore_web, team, name, version))
    return fail(AppError::conflict("Thunderstore 下载路径与选中的项目或版本不符"));

  ResolvedMod m;
  m.source_id = id_;
  m.project_id = request.project_id;
  m.version_id = version;
  m.name = name;
  m.version = version;
  m.file_name = fmt::format("{}-{}-{}.zip", team, name, version);
  m.download_url = url;
  m.size = opt_unsigned(listing, "size");
  m.homepage_url = fmt::format("{}/c/{}/p/{}/{}/", sites_->thunderstore_web, community, ns, name);
  m.warnings.emplace_back(kThunderstoreWarning);
  auto out = TVL_TRY(resolved(std::move(m)));
  out.dependencies = thunderstore_dependencies(listing);
  return out;
}

Result<Provider::Package> Provider::thunderstore_package(std::string_view game_id, std::string_view project_id) {
  Package p;
  p.community = TVL_TRY(http::segment(game_id));
  // Splits at the first slash: "Foo/Bar" gives "Foo" and "Bar". A second slash would stay in the
  // name half, for http::segment to judge.
  const auto slash = project_id.find('/');
  if (slash == std::string_view::npos)
    return fail(AppError::invalid("Thunderstore project_id 应为 namespace/name")
        .keyed("source.thunderstore_id_form", {}));
  p.ns = TVL_TRY(http::segment(project_id.substr(0, slash)));
  p.name = TVL_TRY(http::segment(project_id.substr(slash + 1)));
  return p;
}

// ---- CurseForge ----

Result<ResolveResult> Provider::curseforge_resolve(const ResolveRequest& request,
                                                   const runtime::CancellationToken& token) const {
  // Needed for the text comparison with num() further down, where a requested "0123" must equal
  // the site's 123.
  const std::string project = without_leading_zeros(TVL_TRY(http::positive_id(request.project_id)));
  std::optional<std::string> file_id;
  if (request.version_id) file_id = without_leading_zeros(TVL_TRY(http::positive_id(*request.version_id)));

  const std::string base = fmt::format("{}/v1/mods/{}", sites_->curseforge_api, project);
  json::Value answer = TVL_TRY(fetch_json(get(base), token));
  const json::Value& data = field(answer, "data");
  if (TVL_TRY(num(data, "id")) != project) return fail(AppError::conflict("CurseForge 返回的项目 ID 与请求不符"));
  // Read before the early returns so that they can offer the user the page.
  const std::optional<std::string> homepage = opt_url(field(data, "links"), "websiteUrl");
  // Stops only on an explicit false; a missing flag lets the resolve continue.
  if (is_false(field(data, "allowModDistribution")))
    return unresolved(SourceState::ManualDownload, "作者禁用第三方分发，请在来源网站下载", homepage);
  // Refused rather than ignored, since a result would otherwise look as if it had met the loader
  // filter.
  if (request.loader) return unresolved(SourceState::Unsupported, "暂不支持 CurseForge loader 枚举筛选", homepage);

  // Shared by the exact-file and the listing branch, so both apply one rule: marked available,
  // owned by this project and, if requested, listing the game version. A missing isAvailable
  // fails.
  const auto passes = [&](const json::Value& f) {
    const json::Value& mod = field(f, "modId");
    if (!is_true(field(f, "isAvailable")) || mod.type() != json::Type::Unsigned ||
        fmt::format("{}", mod.as_unsigned()) != project)
      return false;
    return !request.game_version || contains_text(field(f, "gameVersions"), *request.game_version);
  };

  // Holds a copy, not a pointer, because the JSON it comes from is destroyed at the end of the
  // branch or loop pass.
  json::Value chosen;
  if (file_id) {
    json::Value one = TVL_TRY(fetch_json(get(base + "/files/" + *file_id), token));
    const json::Value& f = field(one, "data");
    if (TVL_TRY(num(f, "id")) != *file_id) return fail(AppError::conflict("CurseForge 返回的文件 ID 与请求不符"));
    // An exact ID doesn't bypass the filter: an unavailable file or the wrong game version is
    // reported as not found.
    if (!passes(f))
      return fail(AppError::not_found(std::string(kCurseforgeNoFile)).keyed("source.curseforge_no_file", {}));
    chosen = f;
  } else {
    // Index of the first entry of the page to fetch. The search ends at the first page with a
    // passing file; later pages are read only while none has passed.
    std::uint64_t position = 0;
    for (;;) {
      auto page = get(base + "/files");
      page.query("pageSize", "50").query("index", fmt::format("{}", position));
      if (request.game_version) page.query("gameVersion", *request.game_version);
      json::Value listing = TVL_TRY(fetch_json(std::move(page), token));
      const auto& files = TVL_TRY(array(field(listing, "data"))).get();
      // The newest passing file of this page, by its instant; a date that
      // does not parse counts as the earliest, and a tie goes to the later.
      const json::Value* best = nullptr;
      std::optional<detail::DateTime> best_date;
      for (const auto& f : files) {
        if (!passes(f)) continue;
        const json::Value& date_field = field(f, "fileDate");
        std::optional<detail::DateTime> date;
        if (date_field.is_string()) date = detail::parse_rfc3339(date_field.as_string());
        // Undated files replace only an undated best, and a dated file replaces an undated one.
        // For dates Jan 1, none, Jan 3, Jan 3 the best moves from the first to the third and then
        // to the fourth.
        const bool not_earlier = !best || (!date ? !best_date : (!best_date || !date->before(*best_date)));
        if (not_earlier) {
          best = &f;
          best_date = date;
        }
      }
      if (best) {
        chosen = *best;
        break;
      }
      const json::Value& paging = field(listing, "pagination");
      // Without paging data there is no next page to ask for, so this page counts as the whole
      // list.
      if (paging.is_null())
        return fail(AppError::not_found(std::string(kCurseforgeNoFile)).keyed("source.curseforge_no_file", {}));
      const json::Value& total = field(paging, "totalCount");
      const json::Value& index = field(paging, "index");
      const json::Value& count = field(paging, "resultCount");
      // The paging data must agree with what was asked and received: same index, same number of
      // entries, no more than the page size. Otherwise advancing by it could skip or repeat files.
      if (total.type() != json::Type::Unsigned || !is_unsigned(index, position) ||
          count.type() != json::Type::Unsigned || count.as_unsigned() != files.size() || count.as_unsigned() > 50)
        return fail(AppError::other(std::string(kCurseforgePaging)).keyed("source.curseforge_paging_invalid", {}));
      // Tested before the addition, which would wrap around to a small index.
      if (position > UINT64_MAX - count.as_unsigned())
        return fail(AppError::other(std::string(kCurseforgePaging)).keyed("source.curseforge_paging_invalid", {}));
      position += count.as_unsigned();
      // With a total of 120, position goes 50, 100, 120 and the search ends after the third page.
      // An empty project, 0 of 0, also ends here as not found.
      if (position >= total.as_unsigned())
        return fail(AppError::not_found(std::string(kCurseforgeNoFile)).keyed("source.curseforge_no_file", {}));
      // An empty page before the total is reached would leave position unchanged and request the
      // same index forever.
      if (count.as_unsigned() == 0)
        return fail(AppError::other(std::string(kCurseforgePaging)).keyed("source.curseforge_paging_invalid", {}));
    }
  }

  const std::string version_id = TVL_TRY(num(chosen, "id"));
  // An absent or empty link is a normal answer that sends the user to the website, not an error.
  auto url = opt(chosen, "downloadUrl");
  if (!url) return unresolved(SourceState::ManualDownload, "来源没有提供第三方下载链接，请在网站下载", homepage);
  ResolvedMod m;
  m.source_id = id_;
  m.project_id = project;
  m.version_id = version_id;
  m.name = TVL_TRY(s(data, "name"));
  m.version = TVL_TRY(s(chosen, "displayName"));
  m.file_name = TVL_TRY(s(chosen, "fileName"));
  m.download_url = std::move(*url);
  m.size = opt_unsigned(chosen, "fileLength");
  m.hashes = TVL_TRY(curseforge_hashes(chosen));
  m.homepage_url = homepage;
  m.warnings.emplace_back(kCurseforgeWarning);
  return resolved(std::move(m));
}

// ---- Nexus Mods ----

Result<ResolveResult> Provider::nexus_resolve(const ResolveRequest& request,
                                              const runtime::CancellationToken& token) const {
  std::string domain, mod;
  // Accepts "domain/mod", or a bare mod ID with the domain taken from the game ID. If both name a
  // game they must agree, ignoring ASCII case.
  if (const auto slash = request.project_id.find('/'); slash != std::string::npos) {
    domain = request.project_id.substr(0, slash);
    mod = request.project_id.substr(slash + 1);
    if (request.game_id && !utf8::ascii_iequals(*request.game_id, domain))
      return fail(AppError::conflict("Nexus 项目所属游戏与请求游戏不一致"));
  } else {
    if (!request.game_id) return status_only(SourceState::NeedsConfiguration, "需要 Nexus 游戏 domain_name");
    domain = *request.game_id;
    mod = request.project_id;
  }
  // Both parts are checked and normalised before they go into the URLs below; lower case also
  // gives one project ID for differently cased requests.
  domain = utf8::ascii_lower(TVL_TRY(http::segment(domain)));
  mod = without_leading_zeros(TVL_TRY(http::positive_id(mod)));

  std::optional<std::string> homepage = fmt::format("{}/{}/mods/{}", sites_->nexus_web, domain, mod);
  const std::string base = fmt::format("{}/v1/games/{}/mods/{}", sites_->nexus_api, domain, mod);
  json::Value listing = TVL_TRY(fetch_json(get(base + "/files.json"), token));
  const auto& files = TVL_TRY(array(field(listing, "files"))).get();

  const json::Value* chosen = nullptr;
  if (request.version_id) {
    const std::string wanted = TVL_TRY(http::positive_id(*request.version_id));
    for (const auto& f : files) {
      const json::Value& id = field(f, "file_id");
      if (id.type() == json::Type::Unsigned && fmt::format("{}", id.as_unsigned()) == wanted) {
        chosen = &f;
        break;
      }
    }
  } else {
    // A default is chosen only when exactly one file has category 1 and the primary mark. With
    // two, chosen points at the second until the count check clears it, and the user must pick.
    std::size_t primaries = 0;
    for (const auto& f : files)
      if (is_unsigned(field(f, "category_id"), 1) && is_true(field(f, "is_primary"))) {
        chosen = &f;
        ++primaries;
      }
    if (primaries != 1) chosen = nullptr;
  }
  if (!chosen) return unresolved(SourceState::ManualDownload, "请在官网选择文件，或指定 version_id=file_id", homepage);
  // Applies to an explicitly requested file too, and comes before the link request.
  if (is_unsigned(field(*chosen, "category_id"), 6) || is_unsigned(field(*chosen, "category_id"), 7))
    return unresolved(SourceState::ManualDownload, "文件已归档或移除", homepage);
  // Refused instead of ignored, since the file could not be shown to match. A missing or archived
  // file is reported first.
  if (request.game_version || request.loader)
    return unresolved(SourceState::Unsupported, "Nexus 文件 API 不提供统一游戏版本/loader 兼容性筛选", homepage);

  const std::string file_id = TVL_TRY(num(*chosen, "file_id"));
  // The error is kept rather than passed straight on, because a denied link request means the user
  // can still download on the website. Other failures are returned as errors.
  auto links = fetch_json(get(base + "/files/" + file_id + "/download_link.json"), token);
  if (!links && links.error().kind() == error::Kind::Denied)
    return unresolved(SourceState::ManualDownload, "账户不具备直接下载权限；请通过 Nexus 网站发起下载", homepage);
  if (!links) return fail(std::move(links).error());
  // list refers into links, which has to live until the URL is copied below.
  const auto& list = TVL_TRY(array(*links)).get();
  if (list.empty()) return unresolved(SourceState::ManualDownload, "来源未提供下载链接", homepage);

  ResolvedMod m;
  m.source_id = id_;
  m.project_id = domain + "/" + mod;
  m.version_id = file_id;
  m.name = TVL_TRY(s(*chosen, "name"));
  m.version = TVL_TRY(s(*chosen, "version"));
  m.file_name = TVL_TRY(s(*chosen, "file_name"));
  // The first link offered is used; the emptiness check above guarantees there is one.
  m.download_url = TVL_TRY(s(list.front(), "URI"));
  m.size = opt_unsigned(*chosen, "size_in_bytes");
  m.homepage_url = homepage;
  m.warnings.emplace_back(kNexusWarning);
  return resolved(std::move(m));
}

// ---- R7Q ----

Result<ResolveResult> Provider::r7q_resolve(const ResolveRequest& request,
                                            const runtime::CancellationToken& token) const {
  // IDs are parsed before the filter check, so a malformed ID is an error even when a filter would
  // have led to a status.
  const std::uint64_t mod = TVL_TRY(r7q::request_id(request.project_id));
  std::optional<std::uint64_t> game, resource;
  if (request.game_id) game = TVL_TRY(r7q::request_id(*request.game_id));
  if (request.version_id) resource = TVL_TRY(r7q::request_id(*request.version_id));
  std::optional<std::string> homepage = fmt::format("{}/mod/{}", sites_->r7q_site, mod);
  // Returns before a request is sent, as no answer could prove compatibility.
  if (request.game_version || request.loader)
    return unresolved(SourceState::ManualDownload,
                      "R7Q 未提供结构化兼容性信息，不能证明满足所选游戏版本/加载器；请在原始页面核对", homepage);

  json::Value data = TVL_TRY(r7q_data(get(fmt::format("{}/mods/{}", sites_->r7q_api(), mod)), token));
  // The object test comes first, ahead of the member lookups on data; the ID must be the requested
  // one.
  if (!data.is_object() || TVL_TRY(r7q::id(data.find("id"))) != mod) return fail(r7q::invalid());
  if (game && !is_unsigned(field(data, "game_id"), *game)) return fail(r7q::invalid());
  // Checks the game ID even when the request names no game, so an answer without a valid one is
  // refused either way.
  TVL_TRY(r7q::id(data.find("game_id")));
  const std::string title = TVL_TRY(r7q::text(data, "mods_title", 512));

  const json::Value* resources = data.find("mods_resource");
  // No resources is a normal state with a page to visit; a value of another type fails in array()
  // below.
  if (!resources || resources->is_null())
    return unresolved(SourceState::ManualDownload, "来源未提供资源，请在原始页面选择", homepage);
  const auto& items = TVL_TRY(array(*resources)).get();
  if (items.size() > 1024) return fail(r7q::invalid());

  // resource points into data, which stays unchanged until the result is built.
  struct Candidate {
    const json::Value* resource;
    std::uint64_t id;
    std::string url;
  };
  std::vector<Candidate> candidates;
  // Records the ID of every row passed, selected or not. It exposes duplicates and later tells
  // whether the requested resource exists at all.
  std::set<std::uint64_t> seen;
  std::set<std::pair<std::string, std::string>> named;
  for (const auto& item : items) {
    if (!item.is_object()) return fail(r7q::invalid());
    const std::uint64_t rid = TVL_TRY(r7q::id(item.find("id")));
    const std::uint64_t owner = TVL_TRY(r7q::id(item.find("mods_id")));
    // A row owned by another mod or a repeated ID makes the whole answer invalid, even if that row
    // would not have been selected.
    if (owner != mod || !seen.insert(rid).second) return fail(r7q::invalid());
    const json::Value& latest = field(item, "mods_resource_latest_version");
    if (!latest.is_null() && !latest.is_bool()) return fail(r7q::invalid());
    // A requested ID overrides the latest mark, so an older resource can be chosen; without one, a
    // missing mark counts as not latest.
    const bool selected = resource ? rid == *resource : is_true(latest);
    if (!selected) continue;
    auto name = TVL_TRY(r7q::text(item, "mods_resource_name", 512));
    auto version = TVL_TRY(r7q::text(item, "mods_resource_version", 128));
    // Recorded before the link is examined, so selected rows without a direct link still count.
    // With "A 1.0" direct and "B 1.0" not, there is one candidate but two names, and the user has
    // to choose.
    named.emplace(std::move(name), std::move(version));
    const std::string url = TVL_TRY(r7q::text(item, "mods_resource_url", 8192));
    if (auto direct = r7q::direct_url(url, sites_->r7q_download_host))
      candidates.push_back(Candidate{&item, rid, std::move(*direct)});
  }
  // Separates an unknown ID from a known resource that has no direct link, which falls to the
  // check below.
  if (resource && !seen.contains(*resource))
    return fail(AppError::not_found("R7Q 未找到指定资源 ID；不会回退到其他文件"));
  // For a requested resource at most one row was selected, so failing here means that its link is
  // not direct.
  if (candidates.size() != 1 || named.size() != 1)
    return unresolved(SourceState::ManualDownload,
                      "没有唯一可核验的直链资源，可能是网盘或多个可选文件；请在原始页面选择", homepage);

  const Candidate& c = candidates.front();
  // The resource name doubles as the file name, hence the tighter limit of 180 instead of 512 and
  // the file name check that follows.
  std::string file_name = TVL_TRY(r7q::text(*c.resource, "mods_resource_name", 180));
  if (!download::safe_filename(file_name)) return fail(r7q::invalid());
  ResolvedMod m;
  m.source_id = "r7q";
  m.project_id = fmt::format("{}", mod);
  m.version_id = fmt::format("{}", c.id);
  m.name = title;
  m.version = TVL_TRY(r7q::text(*c.resource, "mods_resource_version", 128));
  m.download_url = c.url;
  m.file_name = std::move(file_name);
  m.homepage_url = homepage;
  // Size and hashes stay unset for this site, and the first warning tells the user so.
  m.warnings = {std::string(kR7qBytesWarning), std::string(kR7qCompatWarning)};
  return resolved(std::move(m));
}

}  // namespace tvl::sources::providers
