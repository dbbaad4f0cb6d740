#pragma once
// tvl::sources::web_search results — what one public web search answers:
// a page of cleaned hits with its status, its fixed message and why it
// stopped. The search itself (search.h) fills these; callers that take a
// search as a parameter (the game identity search) need only these records.
//
// Plain values; no locks; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::sources::web_search {

struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const WebSearchHit&) const = default;
};
Result<void> json_read(json::Node in, WebSearchHit& out);
void json_write(json::Writer& w, const WebSearchHit& h);

enum class WebSearchStatus { Available, NeedsConfiguration, Unavailable };
std::span<const std::string_view> json_variants(WebSearchStatus);

// Why a page stopped; each has its fixed message.
enum class PageEnd {
  MoreResults,
  BingExhausted,
  InvalidPagination,
  QueryRejected,
  BingUnavailable,
  NeedsConfiguration,
  PageTimeout,
};
std::span<const std::string_view> json_variants(PageEnd);
std::string_view message(PageEnd end);

struct SearchPage {
  WebSearchStatus status = WebSearchStatus::Available;
  std::string message;
  std::vector<WebSearchHit> results;
  bool truncated = false;
  std::optional<std::string> next_cursor;
  PageEnd page_end = PageEnd::BingExhausted;
};
// Keys provider ("bing"), status, message, results, truncated, untrusted
// (always true), next_cursor, page_end.
void json_write(json::Writer& w, const SearchPage& p);

}  // namespace tvl::sources::web_search
