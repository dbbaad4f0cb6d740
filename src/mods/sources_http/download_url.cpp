// The download URL rule and the pinned client.
#include "mods/sources_http/download_url.h"

#include "base/utf8/utf8.h"
#include "mods/sources_http/provider_http.h"

namespace tvl::sources::http {
namespace {

using namespace std::chrono_literals;

AppError not_https() { return AppError::denied("下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment")
    .keyed("source.download_url_unsafe", {}); }
AppError not_public_url() { return AppError::denied("拒绝非公网下载地址").keyed("source.download_url_private", {}); }
AppError not_public_host() { return AppError::denied("下载主机解析到非公网地址").keyed("source.host_not_public", {}); }

// Removes the brackets of an IPv6 literal, turning "[::1]" into "::1", the form in which hosts are
// compared and looked up here.
std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<url::Url> validate_download_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(AppError::invalid("无效下载 URL").keyed("source.download_url_invalid", {}));
  const url::Url& u = *parsed;
  const auto kind = u.host_kind();
  if (u.scheme() != "https" || u.has_credentials() || u.fragment().has_value() || kind == url::HostKind::None ||
      kind == url::HostKind::Empty)
    return fail(not_https());
  // Trailing dots go before the comparisons, because "localhost." names the same host as
  // "localhost" and would otherwise match none of the names below.
  const std::string_view host = strip_dots(bare_host(u.host()));
  if (utf8::ascii_iequals(host, "localhost") || utf8::ascii_iends_with(host, ".localhost") ||
      utf8::ascii_iends_with(host, ".local"))
    return fail(not_public_url());
  // A name of a single label, such as "router", can only mean something local. The colon test lets
  // IPv6 literals like "::1", which have no dot, go on to the address check.
  if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
    return fail(not_public_url());
  // The parser has already read every numeric spelling of an IPv4 host; the
  // strict reading catches a literal that only trailing dots kept a name.
  std::optional<url::IpAddress> ip = u.ip();
  if (!ip) ip = url::parse_ip_address(host);
  // An ordinary name yields no address and passes here; what it resolves to is tested in
  // pinned_download_client.
  if (ip && !public_ip(*ip)) return fail(not_public_url());
  return std::move(*parsed);
}

Result<PinnedClient> pinned_download_client(const url::Url& url, std::chrono::milliseconds read_timeout,
                                            const download_dns::Network& network,
                                            const runtime::CancellationToken& token) {
  // The caller promised a checked URL; checking again costs nothing.
  auto checked = TVL_TRY(validate_download_url(url.href()));
  if (token.is_cancelled()) return fail(AppError::cancelled());
  const std::string host(bare_host(checked.host()));
  const std::uint16_t port = checked.port_or_default().value_or(443);

  std::vector<download_dns::SocketAddress> addresses;
  // An address literal needs no lookup, but it must still be admitted by the network, and it
  // becomes the only approved address.
  if (auto ip = checked.ip()) {
    if (!network.admit(*ip)) return fail(not_public_host());
    addresses.push_back({*ip, port});
  } else {
    addresses = TVL_TRY(download_dns::resolve(network, host, port, token));
  }

  tvl::http::Request request;
  request.method = "GET";
  request.url = checked.href();
  request.user_agent = std::string(kUserAgent);
  // A proxy would connect on our behalf and could look the host up itself, which would make the
  // pinned addresses meaningless.
  request.use_environment_proxy = false;
  // The body arrives as the bytes the server sent, which are also what Range offsets count.
  request.decode_content = false;
  request.connect_timeout = 15s;
  request.idle_timeout = read_timeout;
  // There is no limit on the whole transfer, so a large file may take as long as it needs; a
  // stalled one is ended by idle_timeout.
  request.total_timeout.reset();
  request.test_ca_file = network.test_ca_file;
  // Only a name needs a pin, as a literal leaves nothing to look up. The URL keeps the name, and
  // the pin ties that host and port to the approved addresses.
  if (!checked.ip()) {
    tvl::http::AddressPin pin{host, port, {}};
    for (const auto& a : addresses) pin.addresses.push_back(url::to_string(a.ip));
    request.pins.push_back(std::move(pin));
  }
  return PinnedClient(std::move(request), std::move(addresses));
}

// Starts from a copy of the pinned request and takes over just the headers and the body limit. A
// caller that changes the URL, the method, a timeout or the pins sees those changes dropped, so a
// new URL needs a new client.
tvl::http::Request PinnedClient::enforce(tvl::http::Request request) const {
  tvl::http::Request out = request_;
  out.headers = std::move(request.headers);
  out.max_body_bytes = request.max_body_bytes;
  return out;
}

Result<tvl::http::Response> PinnedClient::send(tvl::http::Request request,
                                               const runtime::CancellationToken& token) const {
  return transport_.send(enforce(std::move(request)), token);
}

Result<tvl::http::ResponseHead> PinnedClient::stream(tvl::http::Request request,
                                                     const tvl::http::HeadCallback& on_head,
                                                     const tvl::http::ChunkCallback& on_chunk,
                                                     const runtime::CancellationToken& token) const {
  // Goes through enforce just as send does; any further way of sending must do the same, or the
  // caller's request would replace the policy.
  return transport_.stream(enforce(std::move(request)), on_head, on_chunk, token);
}

}  // namespace tvl::sources::http
