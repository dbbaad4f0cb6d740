/*
 * Checks the way from a download URL to a connection pinned to approved addresses, first rule by
 * rule with tables and then end to end against local TLS servers. A URL passes
 * validate_download_url, its host is resolved through Network, the addresses are judged by policy,
 * and pinned_download_client connects to those that remain. Network carries the runtime, the
 * system resolver, the admit policy, the DoH endpoint and the test CA, so a test swaps any of
 * these without touching the code under test. If the system answer holds only benchmarking
 * addresses, the name is asked again over DoH and that answer faces the same policy.
 */
#include "mods/sources_http/download_url.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "http_server.h"
#include "platform/runtime/runtime.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::sources::http {
namespace {

using namespace std::chrono_literals;
using download_dns::DnsAnswer;
using download_dns::Network;
using error::Kind;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;

constexpr std::string_view kHttpsRule = "下载 URL 必须使用 HTTPS，且不得包含用户凭据或 fragment";
constexpr std::string_view kNotPublicUrl = "拒绝非公网下载地址";
// This message and the next separate two outcomes of a lookup: addresses came back but policy
// refuses them (Denied), or no usable answer came back (DownloadDns).
constexpr std::string_view kNotPublicHost = "下载主机解析到非公网地址";
constexpr std::string_view kUnresolved = "未能获得下载主机的公网地址";

// Dereferences the parse result directly, so the text must be a valid address literal.
url::IpAddress ip(std::string_view text) { return *url::parse_ip_address(text); }

TEST(ValidateDownloadUrl, Table) {
  struct Case {
    const char* url;
    Kind kind;  // Kind::Presented stands for "accepted"
    std::string_view message;
  };
  // Numeric hosts are judged after URL parsing, not by their spelling: 2130706433 is 127 * 2^24 +
  // 1, 0177 is octal for 127, 0x7f is hexadecimal for it, and ::ffff:a00:1 carries 10.0.0.1. An
  // empty fragment ("#" at the end) is refused like a filled one, while a single trailing dot on a
  // public name is accepted.
  const Case cases[] = {
      {"not a url", Kind::Invalid, "无效下载 URL"},
      {"http://example.org/a.zip", Kind::Denied, kHttpsRule},
      {"https://user@example.org/a.zip", Kind::Denied, kHttpsRule},
      {"https://:secret@example.org/a.zip", Kind::Denied, kHttpsRule},
      {"https://example.org/a.zip#part", Kind::Denied, kHttpsRule},
      {"https://example.org/a.zip#", Kind::Denied, kHttpsRule},
      {"ftp://example.org/a.zip", Kind::Denied, kHttpsRule},
      {"https://localhost/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://LOCALHOST./a.zip", Kind::Denied, kNotPublicUrl},
      {"https://mods.localhost/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://printer.local/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://intranet/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://127.0.0.1/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://10.1.2.3/a.zip", Kind::Denied, kNotPublicUrl},
      {"https://[::1]/a.zip", Kind::Denied, kNotPublicUrl},
      // Every spelling the URL Standard reads as loopback or private.
      {"https://0x7f.1/", Kind::Denied, kNotPublicUrl},
      {"https://2130706433/", Kind::Denied, kNotPublicUrl},
      {"https://0177.0.0.1/", Kind::Denied, kNotPublicUrl},
      {"https://127.1/", Kind::Denied, kNotPublicUrl},
      {"https://127.0.0.1./", Kind::Denied, kNotPublicUrl},
      {"https://127.0.0.1../", Kind::Denied, kNotPublicUrl},
      {"https://０x7f.1/", Kind::Denied, kNotPublicUrl},
      {"https://[::ffff:127.0.0.1]/", Kind::Denied, kNotPublicUrl},
      {"https://[::ffff:a00:1]/", Kind::Denied, kNotPublicUrl},
      {"https://[fd00::1]/", Kind::Denied, kNotPublicUrl},
      {"https://169.254.169.254/latest/meta-data", Kind::Denied, kNotPublicUrl},
      {"https://example.org./a.zip", Kind::Presented, ""},
      {"https://8.8.8.8/a.zip", Kind::Presented, ""},
      {"https://[2001:4860::1]/a.zip", Kind::Presented, ""},
      {"https://cdn.example.org:8443/a.zip?x=1", Kind::Presented, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = validate_download_url(c.url);
    if (c.kind == Kind::Presented) TVL_EXPECT_OK(r);
    else EXPECT_THAT(r, IsError(c.kind, std::string(c.message)));
  }
  // The result is the parsed form and not the input: scheme and host become lower case, and port
  // 443 vanishes because it is the default for https.
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url("HTTPS://CDN.Example.ORG:443/a.zip"));
  EXPECT_EQ(u.href(), "https://cdn.example.org/a.zip");
}

TEST(PublicIp, Table) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"100.64.0.1", false},     {"172.31.255.255", false}, {"192.0.2.1", false},  {"198.19.0.1", false},
      {"203.0.113.9", false},    {"224.0.0.1", false},      {"255.255.255.255", false}, {"0.1.2.3", false},
      {"127.0.0.1", false},      {"169.254.1.1", false},    {"192.0.0.8", false},  {"198.51.100.7", false},
      {"10.0.0.1", false},       {"192.168.1.1", false},    {"240.0.0.1", false},
      {"100.128.0.1", true},     {"172.32.0.1", true},      {"8.8.8.8", true},     {"223.255.255.255", true},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2001:db8::1", false}, {"2001:1::1", false},
      {"2001:1ff::1", false},    {"2001:200::1", true},     {"2002::1", false},    {"fe80::1", false},
      {"fd00::1", false},        {"::", false},             {"::1", false},        {"ff02::1", false},
      {"64:ff9b::8.8.8.8", false}, {"2001:4860::1", true},  {"3fff::1", true},     {"4000::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(public_ip(ip(c.address)), c.is_public);
  }
  EXPECT_FALSE(public_v4(url::Ipv4Address::from_octets(198, 18, 0, 5)));
  EXPECT_TRUE(public_v4(url::Ipv4Address::from_octets(198, 20, 0, 5)));
}

TEST(SelectAddresses, Rules) {
  Network net;
  runtime::CancellationToken token;
  // An answer that is public throughout is kept whole and in order, with the requested port
  // attached to the addresses.
  TVL_ASSIGN_OR_FAIL(auto kept, download_dns::select_addresses(net, {ip("8.8.8.8"), ip("2001:4860::1")},
                                                               "cdn.example.org", 443, token));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (download_dns::SocketAddress{ip("8.8.8.8"), 443}));
  EXPECT_THAT(download_dns::select_addresses(net, {ip("8.8.8.8"), ip("10.0.0.1")}, "cdn.example.org", 443, token),
              IsError(Kind::Denied, std::string(kNotPublicHost)));
  // Benchmarking-only answers for names that may not be looked up again.
  for (const char* host : {"nas.lan", "svc.internal", "box.localdomain", "intranet", "198.18.0.5"}) {
    SCOPED_TRACE(host);
    // The error is Denied and not DownloadDns: the benchmarking answer is judged as it stands, as
    // an address that is not public.
    EXPECT_THAT(download_dns::select_addresses(net, {ip("198.18.0.5")}, host, 443, token),
                IsError(Kind::Denied, std::string(kNotPublicHost)));
  }
  EXPECT_TRUE(download_dns::benchmarking_only({ip("198.18.0.5"), ip("198.19.255.1"), ip("2001:2::5"),
                                               ip("::ffff:198.18.0.1")}));
  EXPECT_FALSE(download_dns::benchmarking_only({ip("198.18.0.5"), ip("8.8.8.8")}));
  EXPECT_FALSE(download_dns::benchmarking_only({ip("2001:2:1::5")}));
}

// Parsing must succeed here, so the rows that use this helper test the judgement made by
// addresses() and not the JSON reader.
DnsAnswer answer_of(std::string_view text) { return TVL_MUST(json::from_text<DnsAnswer>(text)); }

std::string cname_chain(int links, std::string_view final_address) {
  std::string records;
  std::string name = "cdn.example.org";
  for (int i = 0; i < links; ++i) {
    std::string next = fmt::format("hop{}.example.net", i);
    // Alias records spell names with a trailing dot and the final A record spells its owner
    // without one, so following the chain depends on names being compared without regard to that
    // dot. The comma at the end is valid because the A record always follows.
    records += fmt::format(R"({{"name":"{}.","type":5,"TTL":60,"data":"{}."}},)", name, next);
    name = next;
  }
  records += fmt::format(R"({{"name":"{}","type":1,"data":"{}"}})", name, final_address);
  return fmt::format(R"({{"Status":0,"TC":false,"Question":[{{"name":"cdn.example.org.","type":1}}],"Answer":[{}]}})",
                     records);
}

TEST(DnsAnswerAddresses, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string q = R"("Question":[{"name":"cdn.example.org","type":1}])";
  // Record types are the DNS numbers: 1 is A, 5 is CNAME, 28 is AAAA. The "case and trailing dot"
  // row has no Answer field and still passes, so a reply without records is not an error at this
  // level. The two aliases for one name differ in spelling only by a dot and must count as a
  // conflict. An A record must hold a plain dotted IPv4 address, so the looser forms that a URL
  // host may use are refused.
  const Case cases[] = {
      {"plain", R"({"Status":0,"TC":false,)" + q + R"(,"Answer":[{"name":"cdn.example.org","type":1,"data":"8.8.8.8"}]})", true},
      {"status 3", R"({"Status":3,"TC":false,)" + q + "}", false},
      {"truncated", R"({"Status":0,"TC":true,)" + q + "}", false},
      {"two questions",
       R"({"Status":0,"TC":false,"Question":[{"name":"cdn.example.org","type":1},{"name":"cdn.example.org","type":1}]})",
       false},
      {"other question name", R"({"Status":0,"TC":false,"Question":[{"name":"evil.example.org","type":1}]})", false},
      {"other question type", R"({"Status":0,"TC":false,"Question":[{"name":"cdn.example.org","type":28}]})", false},
      {"case and trailing dot", R"({"Status":0,"TC":false,"Question":[{"name":"CDN.Example.ORG.","type":1}]})", true},
      {"15 aliases", cname_chain(15, "8.8.8.8"), true},
      {"16 aliases", cname_chain(16, "8.8.8.8"), false},
      {"two aliases for one name",
       R"({"Status":0,"TC":false,)" + q +
           R"(,"Answer":[{"name":"cdn.example.org","type":5,"data":"a.example.net"},{"name":"cdn.example.org.","type":5,"data":"b.example.net"}]})",
       false},
      {"empty alias", R"({"Status":0,"TC":false,)" + q + R"(,"Answer":[{"name":"cdn.example.org","type":5,"data":""}]})", false},
      {"IPv6 in an A record",
       R"({"Status":0,"TC":false,)" + q + R"(,"Answer":[{"name":"cdn.example.org","type":1,"data":"2001:4860::1"}]})", false},
      {"loose IPv4 spelling",
       R"({"Status":0,"TC":false,)" + q + R"(,"Answer":[{"name":"cdn.example.org","type":1,"data":"0x7f.1"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the reason for a refusal, the caller sees the same kind and message; the row name
    // in the trace is what tells failures apart.
    auto r = answer_of(c.text).addresses("cdn.example.org", 1);
    if (c.ok) TVL_EXPECT_OK(r);
    else EXPECT_THAT(r, IsError(Kind::DownloadDns, std::string(kUnresolved)));
  }
  // Records of other owners and other types are not the answer.
  auto mixed = answer_of(R"({"Status":0,"TC":false,)" + q +
                         R"(,"Answer":[{"name":"other.example.org","type":1,"data":"9.9.9.9"},)"
                         R"({"name":"cdn.example.org","type":1,"data":"8.8.8.8"},{"name":"cdn.example.org","type":16,"data":"txt"}]})");
  TVL_ASSIGN_OR_FAIL(auto got, mixed.addresses("cdn.example.org", 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ip("8.8.8.8"));
  // A repeated key is refused while the JSON is read, so the kind is Json and addresses() is never
  // reached.
  EXPECT_THAT(json::from_text<DnsAnswer>(R"({"Status":0,"Status":0,"TC":false,"Question":[]})"),
              IsErrorKind(Kind::Json));
  // A name made only of dots equals the empty name.
  EXPECT_TRUE(download_dns::same_name("", "..."));
  EXPECT_FALSE(download_dns::same_name("a.example", "b.example"));
}

// A TLS download server and a DoH server on 127.0.0.1, reached under names
// of a top-level domain that does not exist (so that a broken pin could not
// reach any real host) through the seam: the policy admits loopback, the system resolver knows
// the test names, and both servers are trusted by the test CA only.
class Pinned : public testing::Test {
 protected:
  // The members are built before this body runs, so both servers already have their ports and CA
  // files when net is filled in.
  Pinned() {
    files.route("/mod.zip", HttpServer::text(200, "PK\x03\x04"));
    net.runtime = &rt;
    net.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      return (v4 && (v4->value >> 24) == 127) || public_ip(a);
    };
    // Each name sets up one path: files resolves to the local server, bench to a benchmarking
    // address that leads to DoH, and mixed to one admitted and one refused address. Any other name
    // is a failed lookup.
    net.system_resolver = [this](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      ++system_lookups;
      if (host == "files.mods.tvltest" || host == "files.mods.tvltest.") return std::vector<url::IpAddress>{ip("127.0.0.1")};
      if (host == "bench.mods.tvltest") return std::vector<url::IpAddress>{ip("198.18.0.5")};
      if (host == "mixed.mods.tvltest") return std::vector<url::IpAddress>{ip("127.0.0.1"), ip("10.0.0.1")};
      return fail(AppError::other("no such host"));
    };
    // The DoH server is given with its addresses because its own name cannot be looked up: the
    // resolver above does not know it.
    net.doh = {"doh.resolver.tvltest", {"127.0.0.1", "127.0.0.1"}, doh.port()};
    // One bundle trusted for both servers, and by nothing outside the test.
    test::write_file(dir / "roots.pem", test::read_file(files.ca_file()) + test::read_file(doh.ca_file()));
    net.test_ca_file = dir / "roots.pem";
  }

  static HttpServer::Options tls_for(std::vector<std::string> names) { return {.tls = true, .tls_names = std::move(names)}; }

  // Puts the local server's port into the URL, and the pinned address then has to carry that same
  // port.
  std::string url_of(std::string_view host, std::string_view path = "/mod.zip") {
    return fmt::format("https://{}:{}{}", host, files.port(), path);
  }

  test::TempDir dir;
  // Declared before net, which keeps a pointer to it, so it is destroyed after net.
  runtime::Runtime rt;
  HttpServer files{tls_for({"files.mods.tvltest", "bench.mods.tvltest", "mixed.mods.tvltest"})};
  HttpServer doh{tls_for({"doh.resolver.tvltest"})};
  Network net;
  std::atomic<int> system_lookups{0};
  runtime::CancellationToken token;
};

TEST_F(Pinned, ConnectsOnlyToTheCheckedAddresses) {
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("files.mods.tvltest")));
  TVL_ASSIGN_OR_FAIL(auto client, pinned_download_client(u, 5s, net, token));
  ASSERT_EQ(client.addresses().size(), 1u);
  EXPECT_EQ(client.addresses()[0].ip, ip("127.0.0.1"));
  // Nothing outside the seam can resolve this name: the request arrives
  // only because the connection is pinned.
  TVL_ASSIGN_OR_FAIL(auto response, client.send(client.request(), token));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "PK\x03\x04");
  EXPECT_EQ(files.requests().at(0).header("User-Agent"), "Tolvane/1.0.1");
  // Without this header the server is not invited to compress the archive, whose bytes are
  // compared as sent.
  EXPECT_FALSE(files.requests().at(0).header("Accept-Encoding").has_value());
}

TEST_F(Pinned, TrailingDotNameIsPinnedToo) {
  // A fully qualified spelling of the name must reach the same pin, not a
  // lookup of the HTTP layer's own.
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("files.mods.tvltest.")));
  TVL_ASSIGN_OR_FAIL(auto client, pinned_download_client(u, 5s, net, token));
  TVL_ASSIGN_OR_FAIL(auto response, client.send(client.request(), token));
  EXPECT_EQ(response.status, 200);
}

TEST_F(Pinned, NeverFollowsRedirectsNorEnvironmentProxies) {
  files.route("/moved", HttpServer::text(302, "", {{"Location", "https://files.mods.tvltest/mod.zip"}}));
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  // The client is both built and used while the proxy variables are set, so it makes no difference
  // at which of the two moments a library would read them. A client that obeyed them would connect
  // to port 9 and the request would not reach files.
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("files.mods.tvltest", "/moved")));
  TVL_ASSIGN_OR_FAIL(auto client, pinned_download_client(u, 5s, net, token));
  auto response = client.send(client.request(), token);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  // Checked only after the variables are removed, so that a failed request does not leave them set
  // for later tests.
  TVL_ASSERT_OK(response);
  EXPECT_EQ(response->status, 302);
  // One request and a 302 show that the redirect was handed back to the caller and its target was
  // not fetched.
  EXPECT_EQ(files.request_count(), 1u);
}

TEST_F(Pinned, RefusesNonPublicAnswers) {
  TVL_ASSIGN_OR_FAIL(auto mixed, validate_download_url(url_of("mixed.mods.tvltest")));
  EXPECT_THAT(pinned_download_client(mixed, 5s, net, token), IsError(Kind::Denied, std::string(kNotPublicHost)));
  TVL_ASSIGN_OR_FAIL(auto unknown, validate_download_url(url_of("nowhere.mods.tvltest")));
  // A failed lookup is DownloadDns and not Denied, and the resolver's own text, "no such host", is
  // replaced by the fixed message.
  EXPECT_THAT(pinned_download_client(unknown, 5s, net, token), IsError(Kind::DownloadDns, std::string(kUnresolved)));
  // The production policy refuses loopback literals without asking anyone.
  Network strict = net;
  strict.admit = [](const url::IpAddress& a) { return public_ip(a); };
  TVL_ASSIGN_OR_FAIL(auto literal, url::Url::parse(fmt::format("https://[::ffff:7f00:1]:{}/", files.port())));
  EXPECT_THAT(pinned_download_client(literal, 5s, strict, token), IsErrorKind(Kind::Denied));
  EXPECT_THAT(pinned_download_client(unknown, 5s, strict, token), IsError(Kind::DownloadDns, std::string(kUnresolved)));
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(Pinned, BenchmarkingAnswerIsAskedAgainOverDoh) {
  std::atomic<int> queries{0};
  doh.route("/dns-query", [&queries](HttpExchange& ex) {
    ++queries;
    const auto& q = ex.request().query;
    const bool aaaa = q.find("type=AAAA") != std::string::npos;
    std::string records = aaaa ? "" : R"({"name":"bench.mods.tvltest","type":1,"data":"127.0.0.1"})";
    ex.reply(200,
             fmt::format(R"({{"Status":0,"TC":false,"Question":[{{"name":"bench.mods.tvltest","type":{}}}],"Answer":[{}]}})",
                         aaaa ? 28 : 1, records),
             {{"Content-Type", "application/dns-json"}});
  });
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("bench.mods.tvltest")));
  TVL_ASSIGN_OR_FAIL(auto client, pinned_download_client(u, 5s, net, token));
  ASSERT_EQ(client.addresses().size(), 1u);
  EXPECT_EQ(client.addresses()[0], (download_dns::SocketAddress{ip("127.0.0.1"), files.port()}));
  // One query for A records and one for AAAA records.
  EXPECT_EQ(queries.load(), 2);
  auto seen = doh.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Accept"), "application/dns-json");
  EXPECT_FALSE(seen[0].header("User-Agent").has_value());
  TVL_ASSIGN_OR_FAIL(auto response, client.send(client.request(), token));
  EXPECT_EQ(response.status, 200);
}

TEST_F(Pinned, DohFailures) {
  struct Case {
    const char* name;
    std::function<void(HttpExchange&)> handler;
    Kind kind;
  };
  // Returns a handler that answers A queries with the given records and AAAA queries with none.
  // The records are captured by value because the handler runs long after this call has returned.
  auto answer = [](std::string a_records) {
    return [a_records](HttpExchange& ex) {
      const bool aaaa = ex.request().query.find("type=AAAA") != std::string::npos;
      ex.reply(200, fmt::format(R"({{"Status":0,"TC":false,"Question":[{{"name":"bench.mods.tvltest","type":{}}}],"Answer":[{}]}})",
                                aaaa ? 28 : 1, aaaa ? "" : a_records));
    };
  };
  // Only the private address gives Denied, since there an answer was understood and then refused;
  // the other rows yield no usable answer and give DownloadDns. The oversized body has 65,537
  // bytes, one more than 64 KiB.
  const Case cases[] = {
      {"no records at all", answer(""), Kind::DownloadDns},
      {"private answer", answer(R"({"name":"bench.mods.tvltest","type":1,"data":"10.0.0.1"})"), Kind::Denied},
      {"not JSON", [](HttpExchange& ex) { ex.reply(200, "<html>"); }, Kind::DownloadDns},
      {"error status", [](HttpExchange& ex) { ex.reply(500, "{}"); }, Kind::DownloadDns},
      {"oversized answer", [](HttpExchange& ex) { ex.reply(200, std::string(65'537, ' ')); }, Kind::DownloadDns},
  };
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("bench.mods.tvltest")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes the same path again, so each row replaces the handler of the row before.
    doh.route("/dns-query", c.handler);
    EXPECT_THAT(pinned_download_client(u, 5s, net, token), IsErrorKind(c.kind));
  }
  // No row got as far as the download server.
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(Pinned, CancellationWhileTheResolverIsSlow) {
  // Shared with the lookup, which outlives this test body on the runtime's
  // blocking pool until the runtime shuts down.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  net.system_resolver = [stop, entered](const std::string&, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
    *entered = true;
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    return std::vector<url::IpAddress>{ip("127.0.0.1")};
  };
  TVL_ASSIGN_OR_FAIL(auto u, validate_download_url(url_of("files.mods.tvltest")));
  runtime::CancellationToken cancel;
  // Waits until the resolver has been entered, so the cancellation arrives during the lookup and
  // not before it starts.
  std::thread canceller([&] {
    if (test::wait_until([&] { return entered->load(); })) cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(pinned_download_client(u, 5s, net, cancel), IsErrorKind(Kind::Cancelled));
  // stop is still false at this point, so the call has returned while the resolver is still
  // blocked; it does not wait for the lookup to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();
  *stop = true;
}

TEST(PublicLookup, RuntimeShuttingDownEndsTheLookup) {
  runtime::Runtime rt;
  // Shut down before the lookup starts, so the lookup has no running runtime to work on. The
  // expected kind is Cancelled, which keeps this case apart from a DNS failure.
  rt.shutdown();
  Network net;
  net.runtime = &rt;
  net.doh = {"doh.resolver.tvltest", {"127.0.0.1", "127.0.0.1"}, 9};
  runtime::CancellationToken token;
  EXPECT_THAT(download_dns::public_lookup(net, "cdn.mods.tvltest", 443, token), IsErrorKind(Kind::Cancelled));
}

TEST(SystemResolver, MachineLookupGoesThroughThePolicy) {
  // "localhost" comes from the hosts file: no query leaves the machine.
  runtime::Runtime rt;
  runtime::CancellationToken token;
  Network strict;
  strict.runtime = &rt;
  // No resolver is set here, so the default one asks the machine, and its loopback answer meets
  // the default policy.
  EXPECT_THAT(download_dns::resolve(strict, "localhost", 443, token), IsError(Kind::Denied, std::string(kNotPublicHost)));
  Network loopback = strict;
  loopback.admit = [](const url::IpAddress& a) {
    const auto* v4 = std::get_if<url::Ipv4Address>(&a);
    return v4 ? (v4->value >> 24) == 127 : a == ip("::1");
  };
  TVL_ASSIGN_OR_FAIL(auto found, download_dns::resolve(loopback, "localhost", 8443, token));
  ASSERT_FALSE(found.empty());
  for (const auto& a : found) EXPECT_EQ(a.port, 8443);
}

}  // namespace
}  // namespace tvl::sources::http
