#pragma once
// tvl::sources::web_search results — what one public web search answers:
// its status, its message and the hits it kept. The search itself (the
// browser script run with the runtime's Node) fills these; callers above it
// that take a search as a parameter (the game identity search) see only
// these records.
//
// Plain values; no locks; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::sources::web_search {

// "available", "needs_configuration", "unavailable", in this order.
enum class WebSearchStatus : std::uint8_t { Available, NeedsConfiguration, Unavailable };
std::span<const std::string_view> json_variants(WebSearchStatus);

// One kept result: a cleaned title and snippet and a public address.
struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const WebSearchHit&) const = default;
};

struct WebSearchResult {
  std::string provider;  // "bing"
  WebSearchStatus status = WebSearchStatus::Unavailable;
  std::string message;  // one of the search's fixed outcome texts
  std::vector<WebSearchHit> hits;
  bool operator==(const WebSearchResult&) const = default;
};

}  // namespace tvl::sources::web_search
