#pragma once
// tvl::game_identity search — the approved online search that names an
// unknown game folder: one public web search for the confirmed query (or a
// stored search of the same folder contents and query made within a day),
// its first hits kept as candidate names, the whole result stored as sealed
// evidence for the confirmation step.
//
// The folder is listed before the cache lookup, before the web search,
// after it and before the evidence is written: evidence is only stored for
// exactly the contents the user previewed. Storing a search retires every
// earlier search of the folder.
//
// The web search is a parameter: the caller that owns both this module and
// the browser search (the desktop command and the agent tool) passes the
// real one, `sources::web_search::search` bound to the runtime archive and
// the same cancellation token; tests pass a fake. It is run with no lock
// held. `game_identity::search`, that binding made once, joins this header
// with the runtime archive that the browser search runs from; until then
// the callers bind it.
//
// Locks: the database mutex for the cache lookup alone, then the file
// engine's write lock from the storage step to the end, with the database
// mutex inside it for the one storing transaction. Runs on the caller's
// thread (a runtime task); blocking.

#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "mods/game_identity/records.h"
#include "mods/web_search/results.h"
#include "mods/web_search/text_rules.h"
#include "platform/runtime/cancellation.h"

namespace tvl::game_identity {

inline constexpr std::string_view kSearchConfirmation = "SEARCH_GAME_IDENTITY";
inline constexpr std::string_view kSearchProvider = "bing";

// One public web search. Network, browser and search-engine problems are a
// result status and message, not an error; its errors (cancellation, the
// query's validation) are passed on unchanged.
using WebSearch =
    std::function<Result<sources::web_search::SearchPage>(const sources::web_search::WebSearchQuery&)>;

// The stored or new search record of the folder. Refusals (Invalid unless
// noted): "SEARCH_GAME_IDENTITY confirmation required" before anything is
// read; the query's validation error; the snapshot's errors;
// "目录预览已失效，请重新检查目录"; "Directory changed"; "Directory changed before
// search"; "搜索期间目录内容已变化，请重新检查并搜索"; "Oversized evidence";
// "Directory changed before evidence storage"; Cancelled; Db; Unsupported
// "网页搜索尚未接入" for an empty search. Nothing is stored after an error.
Result<GameIdentitySearch> search_with(const transaction::FileEngine& engine, std::string_view directory,
                                       std::string_view expected_fingerprint, std::string_view query,
                                       std::string_view confirmation, const runtime::CancellationToken& cancel,
                                       const WebSearch& web_search);

}  // namespace tvl::game_identity
