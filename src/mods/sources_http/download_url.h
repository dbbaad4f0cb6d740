#pragma once
// tvl::sources::http download addresses — the two rules that keep a download
// from ever reaching a local or non-public host.
//
// `validate_download_url` is the text rule: a plain HTTPS URL (no user name,
// password or fragment) whose host is neither a local name nor a non-public
// address literal in any spelling the URL Standard accepts ("0x7f.1" is
// 127.0.0.1). Every download URL, redirect target and offered project page
// passes it first.
//
// `pinned_download_client` is the network rule, run right before each
// request (every attempt, every redirect hop): it resolves the host, demands
// that every address be admitted, and pins the connection to exactly those
// addresses, so that no second lookup by the HTTP layer can lead elsewhere.
// The client it returns never follows redirects, never uses a proxy and
// never decodes content.
//
// Threads: any; `pinned_download_client` blocks for the lookup (see
// download_dns.h) and watches the token. Nothing is cached between calls.

#include <chrono>
#include <vector>

#include "base/error/error.h"
#include "base/url/url.h"
#include "mods/download_dns/download_dns.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"

namespace tvl::sources::http {

// The parsed URL, or Invalid "无效下载 URL", Denied "下载 URL 必须使用 HTTPS，
// 且不得包含用户凭据或 fragment" or Denied "拒绝非公网下载地址".
Result<url::Url> validate_download_url(std::string_view text);

// A client for one request to one checked URL.
class PinnedClient {
 public:
  PinnedClient(tvl::http::Request request, std::vector<download_dns::SocketAddress> addresses)
      : request_(std::move(request)), addresses_(std::move(addresses)) {}

  // The approved addresses, in the order they are tried.
  const std::vector<download_dns::SocketAddress>& addresses() const { return addresses_; }
  // A GET of the URL with the download policy set; add headers (Range,
  // If-Range) and hand it to `send` or `stream`.
  const tvl::http::Request& request() const { return request_; }

  Result<tvl::http::Response> send(tvl::http::Request request, const runtime::CancellationToken& token) const;
  Result<tvl::http::ResponseHead> stream(tvl::http::Request request, const tvl::http::HeadCallback& on_head,
                                         const tvl::http::ChunkCallback& on_chunk,
                                         const runtime::CancellationToken& token) const;

 private:
  // The policy of the pinned request wins over anything a caller changed.
  tvl::http::Request enforce(tvl::http::Request request) const;
  tvl::http::Client transport_;
  tvl::http::Request request_;
  std::vector<download_dns::SocketAddress> addresses_;
};

// Resolves and tests the host of a URL that passed `validate_download_url`
// and returns a client whose connections go only to the approved addresses.
// Denied "下载主机解析到非公网地址", DownloadDns "未能获得下载主机的公网地址",
// Other "无法创建下载客户端", or the cancelled error.
Result<PinnedClient> pinned_download_client(const url::Url& url, std::chrono::milliseconds read_timeout,
                                            const download_dns::Network& network,
                                            const runtime::CancellationToken& token);

}  // namespace tvl::sources::http
