/*
 * Decides which queries may go out and which addresses and texts may come in. A query passes
 * control, size, path and address checks in turn, and every address found inside it must satisfy
 * the same public_url rule that callers use directly. Path detection is shared by outgoing queries
 * and incoming texts. When a pattern check itself fails, the answer is refusal.
 */
#include "mods/web_search/text_rules.h"

#include "base/json/json.h"
#include "base/regex/regex.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "mods/download_dns/public_address.h"

namespace tvl::sources::web_search {
namespace {

// Besides control characters this catches the embedding and override marks (U+202A to U+202E) and
// the isolates (U+2066 to U+2069), which can make text display in another order than it is stored.
bool control_or_direction(char32_t cp) {
  return utf8::is_control(cp) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

const regex::PcreRegex& address_pattern() {
  static const regex::PcreRegex kAddress = TVL_MUST(regex::PcreRegex::compile(R"((?i)https?://[^\s\x22'<>]*)"));
  return kAddress;
}

const regex::PcreRegex& path_pattern() {
  // A slash or "~/" counts only at the start or after white space, a quote, "(", "<", "=" or ">",
  // so "/etc" matches while "and/or" does not.
  static const regex::PcreRegex kPath = TVL_MUST(
      regex::PcreRegex::compile(R"((?i)(?:file://|[a-z]:[\\/]|\\\\|(?:^|[\s\x22'(<=>])(?:~[\\/]|/[^\s/])))"));
  return kPath;
}

const regex::PcreRegex& white_space() {
  static const regex::PcreRegex kSpace = TVL_MUST(regex::PcreRegex::compile(R"(\s)"));
  return kSpace;
}

// Unicode white space removed at both ends; invalid UTF-8 is the caller's
// to rule out first.
std::string trim(std::string_view text) {
  static const regex::PcreRegex kEnds = TVL_MUST(regex::PcreRegex::compile(R"(^\s+|\s+$)"));
  auto out = kEnds.replace_all_literal(text, "");
  return out ? std::move(*out) : std::string(text);
}

// An invalid sequence counts as a control character, so text that passes is valid UTF-8 and can go
// to the patterns.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    if (!d.valid || control_or_direction(d.cp)) return true;
    i += d.length;
  }
  return false;
}

// Removing trailing dots makes "localhost." compare equal to "localhost" in the name checks.
std::string_view strip_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

}  // namespace

bool public_ipv4(const url::Ipv4Address& address) { return http::public_v4(address); }
bool public_ip(const url::IpAddress& address) { return http::public_ip(address); }

bool private_path(std::string_view text) {
  // Text that is not UTF-8 cannot be checked, so it counts as private.
  auto without_addresses = address_pattern().replace_all_literal(text, " ");
  if (!without_addresses) return true;
  auto found = path_pattern().search(*without_addresses);
  return !found || *found;
}

std::optional<url::Url> public_url(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  auto space = white_space().search(text);
  if (!space || *space) return std::nullopt;
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "https" && parsed->scheme() != "http") return std::nullopt;
  if (parsed->has_credentials()) return std::nullopt;
  if (parsed->host_kind() != url::HostKind::Domain && parsed->host_kind() != url::HostKind::Ipv4 &&
      parsed->host_kind() != url::HostKind::Ipv6)
    return std::nullopt;
  const std::string_view host = strip_host(parsed->host());
  if (utf8::ascii_iequals(host, "localhost")) return std::nullopt;
  // The leading dot ties each suffix to a whole label: "nas.lan" is refused, "nas.wlan" is not
  // caught here.
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".test", ".internal", ".home.arpa", ".example",
                                  ".invalid"})
    if (utf8::ascii_iends_with(host, suffix)) return std::nullopt;
  // A name without a dot, such as "intranet", is refused; the colon test lets IPv6 hosts through
  // to the address check.
  if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return std::nullopt;
  std::optional<url::IpAddress> ip = parsed->ip();
  // When the parser reports no address, the stripped host is read as one, so a numeric host still
  // meets the public-address rule.
  if (!ip) ip = url::parse_ip_address(host);
  if (ip && !public_ip(*ip)) return std::nullopt;
  return std::move(*parsed);
}

Result<void> WebSearchQuery::validate(const WebSearchQuery& q) {
  const auto bad_input = [] {
    return fail(AppError::invalid("搜索词不能为空或包含控制字符，结果数量须为正整数").keyed("web.query_invalid", {}));
  };
  // The control check runs before trim, which needs valid UTF-8.
  if (has_control(q.query) || q.count == 0 || trim(q.query).empty()) return bad_input();
  if (q.query.size() > kMaxQueryBytes) return fail(AppError::invalid("搜索词超过浏览器传输大小限制").keyed("web.query_too_long", {}));
  auto encoded = TVL_TRY(json::to_text(q.query));
  // Encoding adds at least the two quotes, so a plain query of exactly 262,016 bytes passes the
  // raw check but fails here.
  if (encoded.size() > kMaxQueryBytes) return fail(AppError::invalid("搜索词超过浏览器传输大小限制").keyed("web.query_too_long", {}));
  if (private_path(q.query)) return fail(AppError::denied("搜索词中不能包含本地路径或私人文件内容").keyed("web.query_private_path", {}));
  auto matches = address_pattern().all_matches(q.query);
  if (!matches) return fail(AppError::denied("搜索词中不能包含本地或带凭据的网址").keyed("web.query_private_address", {}));
  for (const auto& m : *matches) {
    std::string_view address = m.str();
    while (!address.empty() && (address.back() == ')' || address.back() == '}')) address.remove_suffix(1);
    if (!public_url(address)) return fail(AppError::denied("搜索词中不能包含本地或带凭据的网址").keyed("web.query_private_address", {}));
  }
  return {};
}

std::string clean_text(std::string_view raw, std::size_t limit) {
  if (raw.size() > 16'384) return "[OVERSIZED_TEXT_OMITTED]";
  const std::string text = utf8::lossy(raw);
  // Checked on the whole text before the cut, so a path beyond the limit still replaces
  // everything.
  if (private_path(text)) return "[PRIVATE_PATH_OMITTED]";
  std::string copy;
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    if (!control_or_direction(d.cp)) {
      // The limit is in bytes and never splits a character: with a limit of 4, two three-byte
      // characters give only the first.
      if (copy.size() + d.length > limit) break;
      copy.append(text, i, d.length);
    }
    i += d.length;
  }
  return trim(copy);
}

}  // namespace tvl::sources::web_search
