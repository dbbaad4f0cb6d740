#pragma once
// tvl::sources::web_search text rules — what may leave the machine as a web
// search, and what of the web's answers may be read.
//
// `WebSearchQuery::validate` keeps empty queries, control and
// direction-control characters, oversized texts, local or network file paths
// and non-public or credentialed addresses from ever reaching the search.
// `clean_text` bounds a text taken from the web, drops control and
// direction-control characters, and replaces an oversized or path-like text
// by a marker before anything else reads it. `public_url` accepts only
// http(s) addresses of public hosts.
//
// "White space" is Unicode White_Space as PCRE2 reads \s with UCP (U+3000
// included). The two patterns are compiled once, on first use, and shared
// read-only; everything else is pure. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/url/url.h"

namespace tvl::sources::web_search {

struct WebSearchQuery {
  std::string query;  // sent as it is; the rules look at it trimmed where they say so
  std::uint64_t count = 0;

  // Invalid "搜索词不能为空或包含控制字符，结果数量须为正整数" or
  // "搜索词超过浏览器传输大小限制"; Denied "搜索词中不能包含本地路径或私人文件内容"
  // or "搜索词中不能包含本地或带凭据的网址"; a JSON error if encoding fails.
  static Result<void> validate(const WebSearchQuery& query);
};

// The largest query, in bytes, alone and as a JSON string.
inline constexpr std::size_t kMaxQueryBytes = 262'016;

std::string clean_text(std::string_view text, std::size_t limit);
std::optional<url::Url> public_url(std::string_view text);
bool public_ipv4(const url::Ipv4Address& address);
bool public_ip(const url::IpAddress& address);
bool private_path(std::string_view text);

}  // namespace tvl::sources::web_search
