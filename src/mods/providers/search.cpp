// The search of each site behind the common key gate.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/utf8/utf8.h"
#include "base/utf8/control.h"
#include "mods/nexus_search/nexus_search.h"
#include "mods/providers/provider.h"
#include "mods/providers/readers.h"
#include "mods/r7q/r7q.h"

namespace tvl::sources::providers {
namespace {

// The listing's fixed page size; the site has no offset parameter.
constexpr std::uint64_t kThunderstorePage = 20;

// The returned view points into the query's own map, so it is good only while that query lives;
// the searches below use it within the call. None means the query names no game for this source:
// Modrinth and R7Q then search without one, while CurseForge, Thunderstore and Nexus answer
// NeedsConfiguration.
std::optional<std::string_view> game_entry(const SearchQuery& query, std::string_view id) {
  auto it = query.game_ids.find(std::string(id));
  if (it == query.game_ids.end()) return std::nullopt;
  return std::string_view(it->second);
}

// A missing or non-text summary becomes an empty string, so a poor description never fails a
// search. Fields read through TVL_TRY, such as names and ids, do fail it.
std::string summary_text(const json::Value& value, std::string_view name) {
  const json::Value& v = field(value, name);
  return v.is_string() ? v.as_string() : std::string();
}

std::string decimal(std::uint64_t n) { return fmt::format("{}", n); }

}  // namespace

// The key is judged first, so a source that cannot be used answers with its status and no mods,
// before any request is built. After that the id alone picks the site's search. A new source needs
// a branch here, and a place in `keyed` if it cannot work without a key; an id without a branch
// ends in the "source.unknown" error.
Result<SearchResult> Provider::search(const SearchQuery& query, const runtime::CancellationToken& token) const {
  const bool keyed = id_ == "curseforge" || id_ == "nexus" || id_ == "r7q";
  // An Invalid key stops any source, even one that could run without a key. A Missing key stops
  // only the three keyed ones, so Modrinth and Thunderstore still search.
  if (key_.kind() == KeyState::Kind::Invalid || (keyed && key_.kind() == KeyState::Kind::Missing)) {
    SearchResult out;
    out.sources.push_back(status());
    return out;
  }
  if (id_ == "modrinth") return modrinth_search(query, token);
  if (id_ == "curseforge") return curseforge_search(query, token);
  if (id_ == "thunderstore") return thunderstore_search(query, token);
  if (id_ == "r7q") return r7q_search(query, token);
  if (id_ == "nexus") return nexus_search(query, token);
  return fail(AppError::unsupported("未知 Mod 来源").keyed("source.unknown", {{"source", std::string(id_)}}));
}

// ---- Modrinth ----

Result<SearchResult> Provider::modrinth_search(const SearchQuery& query, const runtime::CancellationToken& token) const {
  // Only a game that is given and differs is refused; a query without an entry for this source
  // goes on as Minecraft.
  if (auto game = game_entry(query, id_); game && *game != "minecraft")
    return empty(SourceState::Unsupported, "Modrinth 仅支持 Minecraft 项目");

  // Modrinth joins the outer lists with AND and the texts inside one list with OR, so each filter
  // gets a list of its own. Loader "fabric" and version "1.20.1" give
  // [["project_type:mod"],["categories:fabric"],["versions:1.20.1"]]. Putting both into one list
  // would widen the search instead of narrowing it.
  std::vector<std::vector<std::string>> facets{{"project_type:mod"}};
  if (query.loader) facets.push_back({"categories:" + TVL_TRY(http::segment(*query.loader))});
  if (query.game_version) facets.push_back({"versions:" + TVL_TRY(http::segment(*query.game_version))});
  auto facets_text = TVL_TRY(json::to_text(facets));

  auto request = get(sites_->modrinth_api + "/v2/search");
  request.query("query", query.query)
      .query("offset", decimal(query.offset))
      .query("limit", decimal(query.limit))
      .query("facets", facets_text);
  json::Value answer = TVL_TRY(fetch_json(std::move(request), token));

  const auto& hits = TVL_TRY(array(field(answer, "hits"))).get();
  SearchResult out;
  for (const json::Value& hit : hits) {
    ModSummary m;
    m.source_id = id_;
    // One hit without a text id or title fails the whole search; the hit is not skipped. The
    // optional fields below are simply left unset.
    m.project_id = TVL_TRY(s(hit, "project_id"));
    m.game_id = "minecraft";
    m.name = TVL_TRY(s(hit, "title"));
    m.summary = summary_text(hit, "description");
    m.author = opt(hit, "author");
    m.homepage_url = sites_->modrinth_web + "/mod/" + TVL_TRY(http::segment(m.project_id));
    m.icon_url = opt_url(hit, "icon_url");
    m.downloads = opt_unsigned(hit, "downloads");
    out.mods.push_back(std::move(m));
  }
  out.sources.push_back(status());
  return out;
}

// ---- CurseForge ----

Result<SearchResult> Provider::curseforge_search(const SearchQuery& query,
                                                 const runtime::CancellationToken& token) const {
  auto game = game_entry(query, id_);
  if (!game) return empty(SourceState::NeedsConfiguration, "需要 CurseForge 数字 gameId");
  // The id is checked before the loader filter is looked at, so a bad gameId is reported as an
  // error even when a loader would make the answer Unsupported anyway.
  const std::string game_id = TVL_TRY(http::positive_id(*game));
  // The site's loader filter is an enumeration of its own; a loader name
  // cannot be mapped onto it safely, so nothing is sent.
  if (query.loader)
    return empty(SourceState::Unsupported, "CurseForge loader 使用专有枚举；请省略 loader 后审查文件兼容性");

  auto request = get(sites_->curseforge_api + "/v1/mods/search");
  request.query("gameId", game_id)
      .query("searchFilter", query.query)
      .query("index", decimal(query.offset))
      .query("pageSize", decimal(query.limit));
  if (query.game_version) request.query("gameVersion", *query.game_version);
  json::Value answer = TVL_TRY(fetch_json(std::move(request), token));

  const auto& mods = TVL_TRY(array(field(answer, "data"))).get();
  SearchResult out;
  for (const json::Value& mod : mods) {
    ModSummary m;
    m.source_id = id_;
    m.project_id = TVL_TRY(num(mod, "id"));
    m.game_id = game_id;
    m.name = TVL_TRY(s(mod, "name"));
    m.summary = summary_text(mod, "summary");
    const json::Value& authors = field(mod, "authors");
    // Only the first listed author is kept. The empty check must come before front(), which has no
    // defined result on an empty list.
    if (authors.is_array() && !authors.items().empty()) m.author = opt(authors.items().front(), "name");
    m.homepage_url = opt_url(field(mod, "links"), "websiteUrl");
    m.icon_url = opt_url(field(mod, "logo"), "thumbnailUrl");
    m.downloads = opt_unsigned(mod, "downloadCount");
    out.mods.push_back(std::move(m));
  }
  out.sources.push_back(status());
  return out;
}

// ---- Thunderstore ----

Result<SearchResult> Provider::thunderstore_search(const SearchQuery& query,
                                                   const runtime::CancellationToken& token) const {
  auto entry = game_entry(query, id_);
  if (!entry) return empty(SourceState::NeedsConfiguration, "需要 Thunderstore community 标识符，如 valheim");
  const std::string community = TVL_TRY(http::segment(*entry));
  // The search across sources refuses these too; a caller that reaches the
  // source directly must not make it walk millions of pages (or, for 0,
  // wrap the last page index around).
  if (query.limit < 1 || query.limit > 100)
    return fail(AppError::invalid("搜索分页大小必须为 1..100").keyed("source.search_limit", {}));

  const std::uint64_t start = query.offset;
  const std::uint64_t end = start + query.limit;  // both 32-bit: no overflow
  SearchResult out;
  // The site serves whole pages of 20, so the walk covers the pages that hold positions start to
  // end - 1. Offset 30 and limit 20 give start 30 and end 50: indexes 1 and 2, sent as pages 2 and
  // 3 because the site counts from 1. With end in place of end - 1, a window closing on a page
  // border, such as 0 to 20, would fetch one page too many.
  for (std::uint64_t index = start / kThunderstorePage; index <= (end - 1) / kThunderstorePage; ++index) {
    auto request = get(sites_->thunderstore_api + "/api/cyberstorm/listing/" + community + "/");
    request.query("q", query.query).query("page", decimal(index + 1));
    json::Value answer = TVL_TRY(fetch_json(std::move(request), token));
    const auto& results = TVL_TRY(array(field(answer, "results"))).get();
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::uint64_t position = index * kThunderstorePage + i;
      // The position counts over the whole listing, not within the page. In the example above,
      // page 2 holds 20 to 39 and gives 30 to 39, and page 3 gives 40 to 49. Entries outside the
      // window are dropped before their fields are read, so a malformed one there does not fail
      // the search.
      if (position < start || position >= end) continue;
      const json::Value& result = results[i];
      const std::string ns = TVL_TRY(s(result, "namespace"));
      const std::string name = TVL_TRY(s(result, "name"));
      ModSummary m;
      m.source_id = id_;
      m.project_id = ns + "/" + name;
      m.game_id = community;
      m.name = name;
      m.summary = summary_text(result, "description");
      m.author = ns;
      m.icon_url = opt_url(result, "icon_url");
      m.downloads = opt_unsigned(result, "download_count");
      // Called for the failure alone; the returned text is dropped. Both names go into the page
      // address below as path parts, so they must pass first.
      TVL_TRY(http::segment(ns));
      TVL_TRY(http::segment(name));
      m.homepage_url = fmt::format("{}/c/{}/p/{}/{}/", sites_->thunderstore_web, community, ns, name);
      out.mods.push_back(std::move(m));
    }
    // A null "next" marks the last page, so a window reaching past the end returns fewer mods and
    // asks for no further pages.
    if (field(answer, "next").is_null()) break;
  }
  // This status replaces status() because the query's game version and loader are never sent: the
  // mods come back unfiltered, and the text tells the user so.
  out.sources.push_back(
      SourceStatus::make(id_, SourceState::Available, "公共 API；游戏版本/loader 不受此 API 筛选，需审查依赖兼容性"));
  return out;
}

// ---- R7Q ----

Result<SearchResult> Provider::r7q_search(const SearchQuery& query, const runtime::CancellationToken& token) const {
  // The length is counted in Unicode scalars, not bytes, so 100 Chinese characters pass although
  // they take 300 bytes. The lower bound on limit also protects the division and remainder below
  // from zero.
  if (utf8::count_scalars(query.query) > 100 || query.limit < 1 || query.limit > 100)
    return fail(AppError::invalid("R7Q 搜索最多 100 字，limit 1..100").keyed("source.r7q_search_limits", {}));
  std::optional<std::uint64_t> game_id;
  // The game is optional here, but an entry that is given must be a valid id; a bad one fails the
  // search instead of widening it to every game.
  if (auto entry = game_entry(query, id_)) game_id = TVL_TRY(r7q::request_id(*entry));
  if (query.game_version || query.loader)
    return empty(SourceState::Unsupported, "R7Q 未提供可核验的游戏版本/加载器筛选；请移除筛选后人工核对兼容性");

  // R7Q is asked by page number, so an offset inside a page needs parts of two pages. Offset 25
  // and limit 10 give page 3 and skip 5: the last five of page 3 are positions 25 to 29, and the
  // first five of page 4 are 30 to 34.
  const std::uint64_t page = query.offset / query.limit + 1;
  const std::uint64_t skip = query.offset % query.limit;
  auto first = TVL_TRY(r7q_page(query, page, game_id, token));
  // Taken before the entries are moved out. A page shorter than the limit is treated as the last
  // one, so no second request follows it.
  const bool full = first.size() == query.limit;
  std::vector<ModSummary> mods;
  if (first.size() > skip) mods.assign(std::make_move_iterator(first.begin() + static_cast<std::ptrdiff_t>(skip)),
                                       std::make_move_iterator(first.end()));
  if (full && skip != 0) {
    auto second = TVL_TRY(r7q_page(query, page + 1, game_id, token));
    // The second page fills exactly the gap left by the skipped entries, which keeps the result
    // within the limit; it may itself be shorter than that.
    const std::size_t take = std::min<std::size_t>(skip, second.size());
    for (std::size_t i = 0; i < take; ++i) mods.push_back(std::move(second[i]));
  }
  // The two pages come from separate requests, so a listing that shifts in between can show a
  // project twice. A repeated id fails the search as an invalid answer; it is not quietly dropped.
  std::set<std::string> seen;
  for (const auto& m : mods)
    if (!seen.insert(m.project_id).second) return fail(r7q::invalid());

  SearchResult out;
  out.mods = std::move(mods);
  out.sources.push_back(status());
  return out;
}

// ---- Nexus Mods ----

Result<SearchResult> Provider::nexus_search(const SearchQuery& query, const runtime::CancellationToken& token) const {
  auto entry = game_entry(query, id_);
  if (!entry) return empty(SourceState::NeedsConfiguration, "需要 Nexus 游戏 domain_name");
  const std::string domain = TVL_TRY(http::segment(*entry));

  // The term is a view into query.query, so it must not outlive the query. Trimming comes first,
  // so " 123 " counts as a number and a term of blanks counts as empty.
  const std::string_view term = utf8::trim_white_space(query.query);
  bool printable = !term.empty();
  // An empty term leaves this true, so `printable` has to be tested before it.
  bool digits = true;
  for (std::size_t i = 0; printable && i < term.size();) {
    const auto d = utf8::decode(term, i);
    if (utf8::is_control(d.cp)) printable = false;
    if (d.cp < '0' || d.cp > '9') digits = false;
    i += d.length;
  }
  if (!printable) return empty(SourceState::Limited, "Nexus 搜索词为空或包含不可用字符");
  if (!digits) return nexus_text_search(domain, term, query, token);

  // A numeric term names one mod exactly.
  if (!http::positive_id(term)) return empty(SourceState::Limited, "Nexus 数字模组 ID 无效");
  // Leading zeros are cut so that one mod has one project id: "00123" becomes "123". The min keeps
  // substr in range when find_first_not_of finds nothing and returns npos.
  const std::string mod_id(term.substr(std::min(term.find_first_not_of('0'), term.size())));
  // The exact lookup has a single result at position 0, so a later page is answered as empty
  // without a request.
  if (query.offset != 0) return empty(SourceState::Limited, "数字模组 ID 查询只有一项");

  json::Value answer =
      TVL_TRY(fetch_json(get(fmt::format("{}/v1/games/{}/mods/{}.json", sites_->nexus_api, domain, mod_id)), token));
  ModSummary m;
  m.source_id = id_;
  m.project_id = domain + "/" + mod_id;
  m.game_id = domain;
  m.name = TVL_TRY(s(answer, "name"));
  m.summary = opt(answer, "summary").value_or("");
  m.author = opt(answer, "author");
  m.homepage_url = fmt::format("{}/{}/mods/{}", sites_->nexus_web, domain, mod_id);
  m.icon_url = opt_url(answer, "picture_url");
  m.downloads = opt_unsigned(answer, "mod_downloads");
  SearchResult out;
  out.mods.push_back(std::move(m));
  out.sources.push_back(SourceStatus::make(id_, SourceState::Limited, "按数字模组 ID 精确查询"));
  return out;
}

Result<SearchResult> Provider::nexus_text_search(std::string_view domain, std::string_view term,
                                                 const SearchQuery& query,
                                                 const runtime::CancellationToken& token) const {
  // The filters are refused, not ignored, so the user does not take unfiltered mods for matching
  // ones.
  if (query.game_version || query.loader)
    return empty(SourceState::Unsupported, "Nexus 搜索不支持游戏版本或加载器筛选；请清除筛选后按名称搜索");
  auto body = TVL_TRY(nexus_search::request_body(domain, term, query.offset, query.limit));
  // A POST never enters the response cache.
  auto request = authenticate(http::RequestBuilder::post(client_, sites_->nexus_graphql + "/v2/graphql"));
  request.body("application/json", std::move(body));
  json::Value answer = TVL_TRY(fetch_json(std::move(request), token));
  // The answer is read against the same domain, offset and limit that went into the request body,
  // so a change to one call must be made in the other.
  auto page = TVL_TRY(nexus_search::accept(answer, id_, domain, query.offset, query.limit, sites_->nexus_web));
  SearchResult out;
  out.mods = std::move(page.mods);
  out.sources.push_back(SourceStatus::make(id_, SourceState::Limited,
                                           page.more ? "已按游戏搜索模组名称；还有更多结果。直接下载受账户权限限制"
                                                     : "已按游戏搜索 Mod 名称；直接下载受账户权限限制"));
  return out;
}

}  // namespace tvl::sources::providers
