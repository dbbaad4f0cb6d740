#pragma once
// tvl::sources::web_search search — the public web search through the
// runtime's search script ("bin/bing-search.cjs", run by the runtime's own
// Node): one child process per result page, one JSON request line in, one
// JSON answer out; the hits filtered to public http(s) addresses and
// cleaned; pages walked until a caller's page is full; and short-lived
// cursors that continue the same search.
//
// Everything that comes back is untrusted: only public addresses survive,
// texts are bounded and cleaned, and every page says `untrusted`. A child is
// started for one page and never outlives it: past its time limit, on
// cancellation or when its page ran out of time it gets a short grace to
// exit and is then killed and reaped before the call returns.
//
// Threads: any number of searches may run at once, each with its own
// session and child. `fetch_page` and the searches block their thread (run
// them on the blocking pool) and watch the caller's token. `SearchSessions`
// is one mutex around its map, held only for a sweep and one insertion or
// removal, never while a page is read.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/web_search/results.h"
#include "mods/web_search/text_rules.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"

namespace tvl::env {
class Env;
}

namespace tvl::sources::web_search {

// Where a Bing result page starts; a search starts at {1, 0}.
struct BingPosition {
  std::uint64_t first = 1;
  std::uint64_t row_offset = 0;
  bool operator==(const BingPosition&) const = default;
};
Result<void> json_read(json::Node in, BingPosition& out);
void json_write(json::Writer& w, const BingPosition& p);

enum class BrowserReason { InvalidPagination, QueryRejected };
std::span<const std::string_view> json_variants(BrowserReason);

// The script's answer. Unknown keys are ignored; anything else wrong makes
// the whole answer unreadable.
struct BrowserResponse {
  WebSearchStatus status = WebSearchStatus::Unavailable;
  std::optional<BrowserReason> reason;
  std::vector<WebSearchHit> results;
  bool truncated = false;
  std::optional<BingPosition> next;
};
Result<void> json_read(json::Node in, BrowserResponse& out);

using HitKey = std::array<std::uint8_t, 32>;

// One search across Bing pages, kept between pages in a cursor.
struct SearchSession {
  std::optional<BingPosition> next_position = BingPosition{};
  std::deque<WebSearchHit> pending;  // read from Bing, not yet returned
  std::set<HitKey> seen;             // SHA-256 of every returned address up to its "#"
  bool received = false;             // at least one page was read
  bool degraded = false;             // the last page read was cut or cleaned
  PageEnd end_code = PageEnd::BingExhausted;
};

// Where the search script lives. Seam: the MCP runtime (which verifies and
// unpacks the runtime archive) implements this with its prepare_root and
// bing_root selector and its browser_node command; until it exists,
// `RuntimeRoot` serves an unpacked runtime directory.
class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;
  // The runtime root holding "bin/node" and "bin/bing-search.cjs"; the
  // cancelled error, or any error when the runtime is not usable.
  virtual Result<std::filesystem::path> prepare_root(const runtime::CancellationToken& token) const = 0;
  // The runtime's Node running `script` (relative to the root), with a
  // cleared, allow-listed environment; not started.
  virtual process::Command browser_node(const std::filesystem::path& root, std::string_view script) const = 0;
};

// An unpacked runtime directory: usable when "bin/node" and the script are
// regular files. The child gets exactly `environment` (the caller's
// allow-listed variables) and the arguments "--no-global-search-paths" and
// the script's absolute path.
class RuntimeRoot final : public BrowserRuntime {
 public:
  explicit RuntimeRoot(std::filesystem::path root, std::map<std::string, std::string> environment = {});
  Result<std::filesystem::path> prepare_root(const runtime::CancellationToken& token) const override;
  process::Command browser_node(const std::filesystem::path& root, std::string_view script) const override;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> environment_;
};

// The time limits of a search; tests shorten them.
struct SearchTimes {
  std::chrono::milliseconds page_budget{45'000};   // one call's wait for Bing
  std::chrono::milliseconds script_limit{45'000};  // one script exchange
  std::chrono::milliseconds stop_grace{3'000};     // before a stopping script is killed
  std::chrono::milliseconds cancel_grace{1'000};   // the same when the call was cancelled
};

inline constexpr std::string_view kScript = "bin/bing-search.cjs";

// Reads exactly one Bing page. A runtime that cannot provide the script
// gives status "needs_configuration" without starting anything. Errors:
// cancelled, Io (the child could not start, a read or wait failed), Other
// "搜索进程返回异常" (over 256 KiB of output, a failed exit) or "Bing 搜索超时",
// the JSON reader's error for an unreadable answer.
Result<BrowserResponse> fetch_page(const BrowserRuntime& runtime, std::string_view query, BingPosition position,
                                   const runtime::CancellationToken& token, const SearchTimes& times = {});

// One page of a new search; never a cursor. The query rule's errors, the
// cancelled error, a JSON writer's error.
Result<SearchPage> search(const BrowserRuntime& runtime, const WebSearchQuery& query,
                          const runtime::CancellationToken& token, const SearchTimes& times = {});

// The cursor store: at most 16 cursors, each living 900 s on the Env's
// steady clock and used once.
class SearchSessions {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  // `env` must outlive the store.
  explicit SearchSessions(const env::Env& env);

  // A new search without a cursor; with one, the continuation of the
  // stored search of the same query. A cursor is stored when more may
  // follow. NotFound "搜索游标已结束、过期或不属于此搜索词，请重新搜索" for a
  // cursor that is unknown, expired, used or of another query.
  Result<SearchPage> search_page(const BrowserRuntime& runtime, const WebSearchQuery& query,
                                 std::optional<std::string_view> cursor, const runtime::CancellationToken& token,
                                 const SearchTimes& times = {});
  // The same with the runtime handle of the caller, which may be empty: then
  // every page read fails and the page ends "bing_unavailable".
  Result<SearchPage> search_page(const BrowserRuntime* runtime, const WebSearchQuery& query,
                                 std::optional<std::string_view> cursor, const runtime::CancellationToken& token,
                                 const SearchTimes& times = {});

  std::string save(SearchSession session, const Digest& digest);
  // A cursor of another query stays stored for its own.
  Result<SearchSession> take(std::string_view id, const Digest& digest);

 private:
  struct IdleCursor {
    SearchSession session;
    std::chrono::steady_clock::time_point stored_at;
    Digest query_digest;
  };
  void sweep();
  const env::Env& env_;
  std::mutex mu_;
  std::map<std::string, IdleCursor, std::less<>> cursors_;
};

}  // namespace tvl::sources::web_search
