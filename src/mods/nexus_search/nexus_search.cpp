// Reading and checking the Nexus Mods name search's GraphQL answer.
#include "mods/nexus_search/nexus_search.h"

#include <fmt/format.h>

#include <set>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::sources::nexus_search {

// The game filter is exact while the term is matched against stemmed names. The variables are
// those request_body writes, and the selected fields are those the json_read functions look for.
// domainName is requested so that accept can check the game of each hit, and totalCount so that it
// can check the window.
const std::string_view kDocument = R"(
query FindMods($game: String!, $term: String!, $count: Int!, $offset: Int!) {
  mods(
    viewUploaderHidden: false
    filter: { op: AND, filter: [
      { gameDomainName: { value: $game, op: EQUALS } }
      { nameStemmed: { value: $term, op: MATCHES } }
    ] }
    sort: [{ relevance: { direction: DESC } }]
    count: $count
    offset: $offset
  ) {
    totalCount
    nodes { modId name summary downloads author game { domainName } }
  }
}
)";

AppError invalid_page() { return AppError::other("Nexus 搜索结果格式或游戏范围无效").keyed("source.nexus_search_malformed", {}); }

// The limit counts bytes, not characters: 512 bytes hold at most 170 three-byte characters. Empty
// text passes, which is why accept tests for a blank name separately.
bool valid_display_text(std::string_view text, std::size_t max_bytes, bool multi_line) {
  if (text.size() > max_bytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (!d.valid) return false;
    const bool allowed_control = multi_line && (d.cp == '\t' || d.cp == '\n' || d.cp == '\r');
    if (!allowed_control && utf8::is_control(d.cp)) return false;
    i += d.length;
  }
  return true;
}

Result<void> json_read(json::Node in, NexusGame& out) {
  json::ObjectReader r(in, "NexusGame", json::Unknown::Ignore);
  r.required("domainName", out.domainName);
  return r.finish();
}

// Only the id, name and game are indispensable. A hit without summary, author or downloads is
// still read.
Result<void> json_read(json::Node in, NexusProject& out) {
  json::ObjectReader r(in, "NexusProject", json::Unknown::Ignore);
  r.required("modId", out.modId)
      .required("name", out.name)
      .optional("summary", out.summary)
      .optional("author", out.author)
      .optional("downloads", out.downloads)
      .required("game", out.game);
  return r.finish();
}

Result<void> json_read(json::Node in, NexusPage& out) {
  json::ObjectReader r(in, "NexusPage", json::Unknown::Ignore);
  r.required("totalCount", out.totalCount).required("nodes", out.nodes);
  return r.finish();
}

Result<void> json_read(json::Node in, SearchData& out) {
  json::ObjectReader r(in, "SearchData", json::Unknown::Ignore);
  r.required("mods", out.mods);
  return r.finish();
}

// Both members are optional so that an answer holding only errors can still be read, which lets
// accept tell a refused query from a malformed one.
Result<void> json_read(json::Node in, GraphqlResponse& out) {
  json::ObjectReader r(in, "GraphqlResponse", json::Unknown::Ignore);
  r.optional("data", out.data).optional("errors", out.errors);
  return r.finish();
}

// Pass the same domain, offset and limit to accept afterwards, since it judges the answer against
// them.
Result<std::string> request_body(std::string_view domain, std::string_view term, std::uint32_t offset,
                                 std::uint32_t limit) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("query", kDocument)
      .key("variables")
      .begin_object()
      .field("count", limit)
      .field("game", domain)
      .field("offset", offset)
      .field("term", term)
      .end_object()
      .end_object();
  TVL_TRY(w.finish());
  return out;
}

// Errors are looked at before data, so an answer carrying both is reported as refused and its
// partial data is not used.
Result<Page> accept(const json::Value& answer, std::string_view source_id, std::string_view domain,
                    std::uint32_t offset, std::uint32_t limit, std::string_view web_origin) {
  auto read = json::from_value<GraphqlResponse>(answer);
  if (!read) return fail(invalid_page());
  GraphqlResponse& response = *read;
  if (!response.errors.empty())
    return fail(AppError::other("Nexus 搜索接口拒绝或未完成查询").keyed("source.nexus_search_refused", {}));
  if (!response.data) return fail(invalid_page());

  const NexusPage& page = response.data->mods;
  const std::uint64_t n = page.nodes.size();
  const std::uint64_t total = page.totalCount;
  // Widened to 64 bits so that offset plus hit count cannot wrap around.
  const std::uint64_t off = offset;
  // With limit 20, offset 40 and total 45, five hits fit. Six would reach 46 and are refused, and
  // so is an empty page, because 40 is still below 45.
  if (n > limit) return fail(invalid_page());
  // An empty page is only believable at or past the end of the listing.
  if (n > 0 ? off + n > total : off < total) return fail(invalid_page());

  Page out;
  std::set<std::uint64_t> seen;
  for (const NexusProject& node : page.nodes) {
    if (node.game.domainName != domain) return fail(invalid_page());
    // insert reports false for an id already seen, so a repeated hit rejects the page just as a
    // zero id does.
    if (node.modId == 0 || !seen.insert(node.modId).second) return fail(invalid_page());
    if (utf8::trim_white_space(node.name).empty() || !valid_display_text(node.name, 512, false))
      return fail(invalid_page());
    if (node.summary && !valid_display_text(*node.summary, 2048, true)) return fail(invalid_page());
    if (node.author && !valid_display_text(*node.author, 512, false)) return fail(invalid_page());
    ModSummary m;
    m.source_id = std::string(source_id);
    // The id joins domain and number, so domain "abc" and modId 42 give "abc/42". The homepage
    // adds its own slash after web_origin, which is therefore expected without one.
    m.project_id = fmt::format("{}/{}", domain, node.modId);
    m.game_id = std::string(domain);
    m.name = node.name;
    m.summary = node.summary.value_or("");
    // A blank author is treated as absent; any other is stored untrimmed.
    if (node.author && !utf8::trim_white_space(*node.author).empty()) m.author = node.author;
    m.homepage_url = fmt::format("{}/{}/mods/{}", web_origin, domain, node.modId);
    m.downloads = node.downloads;
    out.mods.push_back(std::move(m));
  }
  // With total 45, offset 20 and 20 hits there is more (40 < 45); at offset 40 with 5 hits there
  // is not.
  out.more = off + n < total;
  return out;
}

}  // namespace tvl::sources::nexus_search
