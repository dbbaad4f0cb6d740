#pragma once
// tvl::sources::nexus_search — the records and checks of the Nexus Mods name
// search: the fixed GraphQL document, the request body, the strict reading
// of the answer and the checks every hit passes before it is accepted.
//
// A GraphQL endpoint answers whatever its resolvers produce, so nothing is
// taken on trust: the page must fit the requested window and the reported
// total, every node must belong to the requested game, ids must be non-zero
// and unique, and the texts shown to the user must be printable and bounded.
// One failed check rejects the whole answer; no partial hit list is returned.
//
// Pure functions and plain records; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/sources/records.h"

namespace tvl::sources::nexus_search {

// The query sent with every name search, byte for byte.
extern const std::string_view kDocument;

// Other "Nexus 搜索结果格式或游戏范围无效".
AppError invalid_page();

// At most `max_bytes` of UTF-8, every character printable (U+0020 and
// above, none in U+007F..U+009F); `multi_line` also allows TAB, LF and CR.
bool valid_display_text(std::string_view text, std::size_t max_bytes, bool multi_line);

// The answer records. Unknown keys are ignored, a key given twice or a
// missing required key refuses the record, null for an optional key is
// absent; each is accepted as an array of its values too.
struct NexusGame {
  std::string domainName;
};
struct NexusProject {
  std::uint64_t modId = 0;
  std::string name;
  std::optional<std::string> summary;
  std::optional<std::string> author;
  std::optional<std::uint64_t> downloads;
  NexusGame game;
};
struct NexusPage {
  std::uint64_t totalCount = 0;
  std::vector<NexusProject> nodes;
};
struct SearchData {
  NexusPage mods;
};
struct GraphqlResponse {
  std::optional<SearchData> data;
  std::vector<json::Value> errors;  // only their number counts; null is refused
};
Result<void> json_read(json::Node in, NexusGame& out);
Result<void> json_read(json::Node in, NexusProject& out);
Result<void> json_read(json::Node in, NexusPage& out);
Result<void> json_read(json::Node in, SearchData& out);
Result<void> json_read(json::Node in, GraphqlResponse& out);

// The POST body: {"query": kDocument, "variables": {"count", "game",
// "offset", "term"}}, keys in that sorted order.
Result<std::string> request_body(std::string_view domain, std::string_view term, std::uint32_t offset,
                                 std::uint32_t limit);

// The accepted hits of one answer, and whether the site holds more.
struct Page {
  std::vector<ModSummary> mods;
  bool more = false;
};
// Reads and checks an answer to the search of `domain` at `offset`/`limit`:
// Other "Nexus 搜索接口拒绝或未完成查询" when it carries errors, `invalid_page()`
// for anything else it gets wrong. `web_origin` is the website whose mod
// pages become the hits' homepages.
Result<Page> accept(const json::Value& answer, std::string_view source_id, std::string_view domain,
                    std::uint32_t offset, std::uint32_t limit, std::string_view web_origin);

}  // namespace tvl::sources::nexus_search
