// Resolution of download hosts: the system resolver under a time limit, the
// choice of addresses, and the DNS-over-HTTPS fallback.
#include "mods/download_dns/download_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "base/utf8/utf8.h"
#include "platform/http/http.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

#ifndef TVL_DOH_HOST
#define TVL_DOH_HOST ""
#endif
#ifndef TVL_DOH_ADDRESSES
#define TVL_DOH_ADDRESSES ""
#endif

namespace tvl::sources::http::download_dns {
namespace {

using namespace std::chrono_literals;

// Bounds the wait for the system lookup in resolve() and, separately, each HTTPS query, so a
// fallback can add its own time on top of the first lookup.
constexpr auto kLookupLimit = 10s;
constexpr std::uint64_t kDohBodyLimit = 65'536;

AppError non_public() { return AppError::denied("下载主机解析到非公网地址").keyed("source.host_not_public", {}); }

std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

constexpr std::string_view kSpecialLastLabels[] = {"lan",     "corp",    "home",     "arpa",
                                                   "test",    "local",   "onion",    "invalid",
                                                   "example", "internal", "localhost", "localdomain"};

// Compares the whole last label: "nas.local" matches, "nas.mylocal" does not. A name without a dot
// is its own last label.
bool special_last_label(std::string_view name) {
  auto dot = name.rfind('.');
  auto last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (auto s : kSpecialLastLabels)
    if (last == s) return true;
  return false;
}

Result<std::vector<url::IpAddress>> getaddrinfo_resolver(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets only keeps getaddrinfo from listing the same address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(unresolved());
  // The list is owned only from here on, after success is known, and is freed on every later
  // return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::vector<url::IpAddress> out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Entries of other families or without a text form are skipped, so the result can be empty;
    // resolve() turns that into unresolved().
    if (src == nullptr || ::inet_ntop(ai->ai_family, src, text, sizeof text) == nullptr) continue;
    if (auto ip = url::parse_ip_address(text)) out.push_back(*ip);
  }
  return out;
}

// Runs `fn` on the blocking pool within `limit`, watching `token`; inline
// without a runtime.
template <typename T, typename Fn>
Result<T> bounded(const Network& network, Fn fn, std::chrono::milliseconds limit,
                  const runtime::CancellationToken& token) {
  if (token.is_cancelled()) return fail(AppError::cancelled());
  // Without a runtime fn runs to its end on this thread, and neither limit nor token can interrupt
  // the wait.
  if (network.runtime == nullptr) return fn();
  // The task takes fn over. After a timeout or cancellation this function returns without the
  // result while the resolver may still be running, so fn must not refer to the caller's locals.
  auto task = network.runtime->spawn_blocking(std::move(fn));
  auto waited = task.wait(runtime::Deadline(limit), token);
  if (!waited) {
    if (waited.error() == runtime::WaitError::Cancelled) return fail(AppError::cancelled());
    return fail(unresolved());
  }
  return task.get();
}

}  // namespace

Network Network::system(runtime::Runtime& runtime) {
  Network n;
  n.runtime = &runtime;
  n.doh = configured_doh_server();
  return n;
}

DohServer configured_doh_server() {
  DohServer s;
  s.host = TVL_DOH_HOST;
  std::string_view list = TVL_DOH_ADDRESSES;
  // Splits at commas and skips empty items, so "a,,b" gives two addresses. Without a comma, substr
  // takes the whole rest and the loop ends.
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    if (!item.empty()) s.addresses.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return s;
}

AppError unresolved() { return AppError::download_dns("未能获得下载主机的公网地址").keyed("source.host_unresolved", {}); }

bool same_name(std::string_view a, std::string_view b) { return utf8::ascii_iequals(strip_dots(a), strip_dots(b)); }

// An empty list yields true, so select_addresses tests for emptiness separately.
bool benchmarking_only(const std::vector<url::IpAddress>& addresses) {
  auto bench_v4 = [](const url::Ipv4Address& a) { return (a.value & 0xFFFE0000u) == 0xC6120000u; };
  for (const auto& ip : addresses) {
    if (const auto* a = std::get_if<url::Ipv4Address>(&ip)) {
      if (!bench_v4(*a)) return false;
      continue;
    }
    const auto& a6 = std::get<url::Ipv6Address>(ip);
    if (auto mapped = a6.mapped_ipv4()) {
      if (!bench_v4(*mapped)) return false;
      continue;
    }
    // Three 16-bit pieces are compared, which makes the 48-bit prefix 2001:2:0.
    if (!(a6.pieces[0] == 0x2001 && a6.pieces[1] == 0x0002 && a6.pieces[2] == 0)) return false;
  }
  return true;
}

Result<std::vector<SocketAddress>> resolve(const Network& network, const std::string& host, std::uint16_t port,
                                           const runtime::CancellationToken& token) {
  SystemResolver resolver = network.system_resolver ? network.system_resolver : SystemResolver(getaddrinfo_resolver);
  // The closure copies resolver, host and port because the pool task may outlive this call when
  // the wait is given up.
  auto answer = bounded<std::vector<url::IpAddress>>(
      network, [resolver, host, port]() { return resolver(host, port); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kLookupLimit), token);
  // Cancellation keeps its own kind so that callers can tell a stop from a failed lookup; every
  // other error becomes unresolved().
  if (!answer) {
    if (answer.error().is(error::Kind::Cancelled)) return fail(std::move(answer).error());
    return fail(unresolved());
  }
  if (answer->empty()) return fail(unresolved());
  return select_addresses(network, *answer, host, port, token);
}

Result<std::vector<SocketAddress>> select_addresses(const Network& network, const std::vector<url::IpAddress>& system,
                                                    const std::string& host, std::uint16_t port,
                                                    const runtime::CancellationToken& token) {
  // Starting from non-emptiness keeps an empty answer from counting as admitted. One refused
  // address is enough to make the whole answer fail.
  bool all_admitted = !system.empty();
  for (const auto& ip : system) all_admitted = all_admitted && network.admit(ip);
  if (all_admitted) {
    std::vector<SocketAddress> out;
    for (const auto& ip : system) out.push_back({ip, port});
    return out;
  }
  const std::string_view name = strip_dots(host);
  const bool fallback = !system.empty() && benchmarking_only(system) && name.find('.') != std::string_view::npos &&
                        !url::parse_ip_address(name) && !special_last_label(name);
  if (!fallback) return fail(non_public());
  return public_lookup(network, std::string(name), port, token);
}

Result<std::vector<SocketAddress>> public_lookup(const Network& network, const std::string& name, std::uint16_t port,
                                                 const runtime::CancellationToken& token) {
  if (network.doh.host.empty() || network.doh.addresses.empty()) return fail(unresolved());
  // Both questions at once; the first failure ends the lookup and the
  // child token stops the other.
  using Answer = Result<std::vector<url::IpAddress>>;
  // Cancelling the child stops the sibling question without cancelling the caller's own token.
  const auto child = token.child();
  std::optional<Answer> a, aaaa;
  if (network.runtime == nullptr) {
    a = query(network, name, 1, child);
    if (!*a) return fail(a->error());
    aaaa = query(network, name, 28, child);
    if (!*aaaa) return fail(aaaa->error());
  } else {
    // Each question holds one sender: a question the runtime drops unrun
    // (it is shutting down) closes the channel instead of leaving the
    // lookup waiting.
    auto [answers, receiver] = runtime::channel<std::pair<std::uint16_t, Answer>>(2);
    // Everything is captured by value: an early return below can leave a question running after
    // this function's locals are gone.
    auto ask = [network, name, child](std::uint16_t type, runtime::Sender<std::pair<std::uint16_t, Answer>> out) {
      (void)out.send({type, query(network, name, type, child)});
    };
    auto a_task = network.runtime->spawn_blocking([ask, answers] { ask(1, answers); });
    auto aaaa_task = network.runtime->spawn_blocking([ask, answers] { ask(28, answers); });
    // Drops this thread's own sender. While it existed the channel could not close, and recv would
    // go on waiting if both tasks were dropped unrun.
    answers = {};
    runtime::BlockingRegion blocking;
    // Answers may arrive in either order; the type sent with each one selects its slot, and the
    // loop ends once both are filled.
    while (!a || !aaaa) {
      auto got = receiver.recv(token);
      // Covers a cancelled token and a channel closed without an answer; both are reported as a
      // cancellation.
      if (!got) {
        child.cancel();
        return fail(AppError::cancelled());
      }
      auto& [type, answer] = *got;
      if (!answer) {
        child.cancel();
        return fail(answer.error());
      }
      (type == 1 ? a : aaaa) = std::move(answer);
    }
  }
  // The double dereference goes through the optional and then the Result; both branches above have
  // established that each holds a value. A addresses come before AAAA ones.
  std::vector<url::IpAddress> addresses = **a;
  addresses.insert(addresses.end(), (**aaaa).begin(), (**aaaa).end());
  // One family may be empty, as for an IPv4-only host; only a name with neither kind is
  // unresolved.
  if (addresses.empty()) return fail(unresolved());
  std::vector<SocketAddress> out;
  for (const auto& ip : addresses) {
    // The policy applies to this answer as well, and a single refused address rejects all of it,
    // with no further fallback.
    if (!network.admit(ip)) return fail(non_public());
    out.push_back({ip, port});
  }
  return out;
}

Result<std::vector<url::IpAddress>> query(const Network& network, const std::string& name, std::uint16_t type,
                                          const runtime::CancellationToken& token) {
  const auto& doh = network.doh;
  tvl::http::Request req;
  std::string authority = doh.port == 443 ? doh.host : fmt::format("{}:{}", doh.host, doh.port);
  std::pair<std::string, std::string> params[] = {{"name", name}, {"type", type == 1 ? "A" : "AAAA"}};
  req.url = fmt::format("https://{}/dns-query?{}", authority, url::form_encode(params));
  req.header("Accept", "application/dns-json");
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLookupLimit);
  // Pinning ties the resolver's name to its configured addresses, so this request does not depend
  // on the system resolver whose answer was just set aside.
  req.pins.push_back({doh.host, doh.port, doh.addresses});
  req.max_body_bytes = kDohBodyLimit;
  req.test_ca_file = network.test_ca_file;
  // No user agent of our own, no proxy, redirects never followed: the
  // platform client's defaults.
  tvl::http::Client client;
  auto response = client.send(req, token);
  if (!response) {
    if (response.error().is(error::Kind::Cancelled)) return fail(std::move(response).error());
    return fail(unresolved());
  }
  // Redirects are not followed, so a 3xx reply arrives here and counts as a failure.
  if (response->status < 200 || response->status > 299) return fail(unresolved());
  auto answer = json::from_text<DnsAnswer>(response->body);
  if (!answer) return fail(unresolved());
  return answer->addresses(name, type);
}

Result<void> json_read(json::Node in, DnsQuestion& out) {
  json::ObjectReader r(in, "Question", json::Unknown::Ignore);
  r.required("name", out.name).required("type", out.type);
  return r.finish();
}

Result<void> json_read(json::Node in, DnsRecord& out) {
  json::ObjectReader r(in, "Record", json::Unknown::Ignore);
  r.required("name", out.name).required("type", out.type).required("data", out.data);
  return r.finish();
}

Result<void> json_read(json::Node in, DnsAnswer& out) {
  json::ObjectReader r(in, "DnsAnswer", json::Unknown::Ignore);
  // Answer may be absent, as when a name has no record of the asked type; the vector then stays
  // empty and addresses() returns an empty list, not an error.
  r.required("Status", out.status).required("TC", out.tc).required("Question", out.question).optional("Answer", out.answer);
  return r.finish();
}

Result<std::vector<url::IpAddress>> DnsAnswer::addresses(std::string_view name, std::uint16_t type) const {
  // The echoed question must match the one asked, so a reply about another name or type is not
  // used.
  if (status != 0 || tc || question.size() != 1 || question[0].type != type || !same_name(question[0].name, name))
    return fail(unresolved());
  std::string current(name);
  // Walks the alias chain regardless of record order: each CNAME (type 5) for the current name
  // replaces it with its target. The counter also ends cycles: a to b to a fails on the sixteenth
  // step.
  for (int followed = 0;; ) {
    auto it = std::find_if(answer.begin(), answer.end(),
                           [&](const DnsRecord& r) { return r.type == 5 && same_name(r.name, current); });
    if (it == answer.end()) break;
    // Two aliases for one name contradict each other.
    if (std::any_of(std::next(it), answer.end(),
                    [&](const DnsRecord& r) { return r.type == 5 && same_name(r.name, it->name); }))
      return fail(unresolved());
    if (it->data.empty()) return fail(unresolved());
    if (++followed == 16) return fail(unresolved());
    current = it->data;
  }
  std::vector<url::IpAddress> out;
  for (const auto& r : answer) {
    // Only records of the final name count. If "a.example" is an alias of "b.example", an A record
    // still listed under "a.example" is passed over.
    if (r.type != type || !same_name(r.name, current)) continue;
    auto ip = url::parse_ip_address(r.data);
    const bool family = ip && (type == 1 ? std::holds_alternative<url::Ipv4Address>(*ip)
                                         : std::holds_alternative<url::Ipv6Address>(*ip));
    // A malformed address or one of the wrong family, such as IPv6 text in an A record, voids the
    // whole answer instead of being skipped.
    if (!family) return fail(unresolved());
    out.push_back(*ip);
  }
  return out;
}

}  // namespace tvl::sources::http::download_dns
