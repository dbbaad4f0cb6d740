/*
 * Tells a web page about a project from a link that delivers a file, and puts the page's address
 * into a storable form. project_page_url does the checking, by host and by path.
 * public_project_page and explicit_project_page build on it and differ in how they treat a query:
 * the first drops it, the second refuses it. same_public_endpoint stands apart and only compares
 * two addresses.
 */
#include "mods/project_page/project_page.h"

#include <array>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "mods/sources_http/download_url.h"

namespace tvl::artifacts {
namespace {

// Applied to the given text and again to the serialised address, which can be longer because
// percent-encoding turns one byte into three.
constexpr std::size_t kMaxPageBytes = 2048;

// Domains whose hosts deliver files, never the page about them.
constexpr std::array<std::string_view, 5> kCdnDomains = {
    "forgecdn.net", "nexus-cdn.com", "cloudfront.net", "akamaized.net", "r2.dev",
};
constexpr std::array<std::string_view, 3> kGithubDownloadHosts = {
    "codeload.github.com",
    "release-assets.githubusercontent.com",
    "objects.githubusercontent.com",
};
constexpr std::array<std::string_view, 18> kDownloadSuffixes = {
    ".zip", ".jar", ".mrpack", ".7z",  ".rar", ".tar", ".gz",  ".tgz", ".pak",
    ".dll", ".exe", ".asi",    ".esp", ".esm", ".esl", ".bsa", ".ba2", ".bin",
};

// Valid UTF-8 without surrounding white space, backslash or control
// characters.
bool plain_text(std::string_view text) {
  std::size_t pos = 0;
  // first and last let one pass check both ends. Empty text never sets last, so it passes.
  bool first = true;
  char32_t last = 0;
  while (pos < text.size()) {
    auto d = utf8::decode(text, pos);
    if (!d.valid) return false;
    if (first && utf8::is_white_space(d.cp)) return false;
    if (d.cp == U'\\' || utf8::is_control(d.cp)) return false;
    first = false;
    last = d.cp;
    pos += d.length;
  }
  return !utf8::is_white_space(last);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Trailing dots are removed because "forgecdn.net." names the same host as "forgecdn.net" and
// would miss the comparisons.
bool transport_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto first_label = host.substr(0, host.find('.'));
  if (first_label == "cdn" || first_label.starts_with("cdn-")) return true;
  for (auto domain : kCdnDomains) {
    if (host == domain) return true;
    // The character before the suffix must be a dot: "edge.forgecdn.net" matches, "myforgecdn.net"
    // does not.
    if (host.size() > domain.size() && ends_with(host, domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  for (auto github : kGithubDownloadHosts)
    if (host == github) return true;
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the searched text
  // cannot loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Lower-casing comes first so that "%2E" and "%2e" are both decoded. "/files/Mod%2EZIP" is then
// seen as ending in ".zip"; other escapes stay encoded.
bool download_path(std::string_view serialised_path) {
  auto path = utf8::ascii_lower(serialised_path);
  path = replace_all(std::move(path), "%2e", ".");
  path = replace_all(std::move(path), "%2f", "/");
  if (path.find("/releases/download/") != std::string::npos) return true;
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Only the last segment is compared, with trailing slashes already gone, so "/files/5/download/"
  // counts as a download while "/download/guide" does not.
  const auto slash = trimmed.rfind('/');
  const auto last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last == "download" || last == "downloadfile") return true;
  for (auto suffix : kDownloadSuffixes)
    if (ends_with(last, suffix)) return true;
  return false;
}

}  // namespace

std::optional<url::Url> project_page_url(std::string_view text) {
  auto parsed = sources::http::validate_download_url(text);
  if (!parsed) return std::nullopt;
  // Looks at the text as given, because URL parsing may drop or rewrite white space and
  // backslashes that should refuse it.
  if (text.size() > kMaxPageBytes || !plain_text(text)) return std::nullopt;
  if (parsed->scheme() != "https" || parsed->port()) return std::nullopt;
  if (!parsed->has_host() || parsed->host().empty()) return std::nullopt;
  if (transport_host(parsed->host())) return std::nullopt;
  if (download_path(parsed->path())) return std::nullopt;
  return std::move(*parsed);
}

// A page with "?tab=files" is accepted and returned without it. The size is measured after the
// query is removed, on the form that is returned.
std::optional<std::string> public_project_page(std::string_view text) {
  auto page = project_page_url(text);
  if (!page) return std::nullopt;
  page->set_query(std::nullopt);
  if (page->href().size() > kMaxPageBytes) return std::nullopt;
  return page->href();
}

// Any query refuses the page instead of being dropped silently, so the caller gets an error to
// show.
Result<std::string> explicit_project_page(std::string_view text) {
  auto page = project_page_url(text);
  if (!page || page->query() || page->href().size() > kMaxPageBytes)
    return fail(AppError::invalid("项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接").keyed("web.project_page_invalid", {}));
  return page->href();
}

// Two addresses differing only in query or fragment are equal. Text that does not parse equals
// nothing, not even an identical text.
bool same_public_endpoint(std::string_view a, std::string_view b) {
  auto ua = url::Url::parse(a);
  auto ub = url::Url::parse(b);
  if (!ua || !ub) return false;
  ua->set_query(std::nullopt);
  ua->set_fragment(std::nullopt);
  ub->set_query(std::nullopt);
  ub->set_fragment(std::nullopt);
  return ua->href() == ub->href();
}

}  // namespace tvl::artifacts
