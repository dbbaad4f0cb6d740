#pragma once
// tvl::sources::http::download_dns — resolving a download host to addresses
// the download may connect to, right before each request.
//
// The system resolver answers first. Every address must pass the address
// policy (public addresses only); a mix is refused, never looked up again.
// Only when the system answer is nothing but benchmarking addresses
// (198.18.0.0/15, 2001:2::/48, which some resolvers and proxies hand out as
// stand-ins) is the host asked again over DNS over HTTPS, in the JSON form,
// from a resolver reached at fixed addresses.
//
// The seam: `Network` carries the policy, the system resolver, the DoH
// resolver and the trusted roots. Production uses `Network::system`; tests
// admit 127.0.0.0/8 and point the DoH resolver at a server on 127.0.0.1.
//
// Every call blocks its thread (system lookups run on the runtime's
// blocking pool, the two DoH queries concurrently) and watches the token: a
// cancellation ends it at once with AppError::cancelled(), abandoning the
// lookups in flight. Nothing is cached: every request resolves again. No
// locks, no shared state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "mods/download_dns/public_address.h"
#include "platform/runtime/cancellation.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::sources::http::download_dns {

struct SocketAddress {
  url::IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// Whether a download may connect to an address.
using AddressPolicy = std::function<bool(const url::IpAddress&)>;
// The system resolver: every address of (host, port), or an error.
using SystemResolver = std::function<Result<std::vector<url::IpAddress>>(const std::string& host, std::uint16_t port)>;

// A DNS-over-HTTPS resolver offering the JSON form at "/dns-query".
struct DohServer {
  std::string host;
  std::vector<std::string> addresses;  // pinned, so reaching it needs no DNS
  std::uint16_t port = 443;
};

struct Network {
  // Where system lookups and DoH queries run; without one they run on the
  // calling thread, one after the other.
  runtime::Runtime* runtime = nullptr;
  AddressPolicy admit = [](const url::IpAddress& a) { return public_ip(a); };
  SystemResolver system_resolver;  // empty: getaddrinfo
  DohServer doh;
  // TEST ONLY: the roots trusted for the DoH resolver and the downloads.
  std::filesystem::path test_ca_file;

  // The machine's resolver, the public-address policy and the configured
  // DoH resolver.
  static Network system(runtime::Runtime& runtime);
};

// The resolver built into this executable (TVL_DOH_HOST, TVL_DOH_ADDRESSES).
DohServer configured_doh_server();

// DownloadDns "未能获得下载主机的公网地址".
AppError unresolved();

// Trailing dots stripped, equal ignoring ASCII case.
bool same_name(std::string_view a, std::string_view b);

// Every address in 198.18.0.0/15 (also IPv4-mapped) or 2001:2::/48.
bool benchmarking_only(const std::vector<url::IpAddress>& addresses);

// The approved addresses of (host, port): the system resolver's within 10 s,
// then `select_addresses`. DownloadDns when it fails, times out or answers
// nothing; Denied "下载主机解析到非公网地址" for a non-public answer.
Result<std::vector<SocketAddress>> resolve(const Network& network, const std::string& host, std::uint16_t port,
                                           const runtime::CancellationToken& token);

// Keeps an answer whose every address the policy admits; replaces a
// benchmarking-only answer of a dotted, non-special name by `public_lookup`;
// refuses the rest (Denied "下载主机解析到非公网地址").
Result<std::vector<SocketAddress>> select_addresses(const Network& network, const std::vector<url::IpAddress>& system,
                                                    const std::string& host, std::uint16_t port,
                                                    const runtime::CancellationToken& token);

// The host's A and AAAA addresses over DNS over HTTPS, each admitted.
Result<std::vector<SocketAddress>> public_lookup(const Network& network, const std::string& name, std::uint16_t port,
                                                 const runtime::CancellationToken& token);

// One question to the resolver: the addresses of `name` of `type` (1 for A,
// 28 for AAAA). Every failure is `unresolved()`, cancellation aside.
Result<std::vector<url::IpAddress>> query(const Network& network, const std::string& name, std::uint16_t type,
                                          const runtime::CancellationToken& token);

// The resolver's JSON answer. Unknown keys are ignored; a known key given
// twice is refused.
struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
};
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;  // 1 A, 5 CNAME, 28 AAAA
  std::string data;
};
struct DnsAnswer {
  std::uint16_t status = 0;
  bool tc = false;
  std::vector<DnsQuestion> question;
  std::vector<DnsRecord> answer;

  // The addresses the answer gives for `name` of `type`, following at most
  // 15 CNAME records; `unresolved()` for a failed, truncated, mismatched or
  // contradictory answer or an address of the wrong family.
  Result<std::vector<url::IpAddress>> addresses(std::string_view name, std::uint16_t type) const;
};
Result<void> json_read(json::Node in, DnsQuestion& out);
Result<void> json_read(json::Node in, DnsRecord& out);
Result<void> json_read(json::Node in, DnsAnswer& out);

}  // namespace tvl::sources::http::download_dns
