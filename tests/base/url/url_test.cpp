#include "base/url/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

using tvl::url::EncodeSet;
using tvl::url::HostKind;
using tvl::url::IpAddress;
using tvl::url::Ipv4Address;
using tvl::url::Ipv6Address;
using tvl::url::Url;

namespace {

// nullptr as the expected serialisation means the input must be refused.
struct HrefCase {
  const char* name;
  std::string input;
  const char* href;
};

void check_hrefs(std::span<const HrefCase> cases, const Url* base = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = base ? Url::parse(c.input, *base) : Url::parse(c.input);
    if (c.href == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      EXPECT_EQ(parsed.error().kind(), tvl::error::Kind::Invalid);
      EXPECT_EQ(parsed.error().detail().rfind("invalid URL: ", 0), 0u) << parsed.error().detail();
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().detail();
      EXPECT_EQ(parsed->href(), c.href);
      // The serialisation is a fixed point of the parser.
      auto again = Url::parse(parsed->href());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->href(), parsed->href());
    }
  }
}

TEST(UrlHost, NumericIpv4FormsBecomeDottedQuad) {
  const HrefCase cases[] = {
      {"dotted quad", "http://127.0.0.1/", "http://127.0.0.1/"},
      {"two parts", "http://127.1/", "http://127.0.0.1/"},
      {"three parts", "http://192.168.257/", "http://192.168.1.1/"},
      {"hex first part", "http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"upper-case hex prefix", "http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"one hex number", "http://0x7f000001/", "http://127.0.0.1/"},
      {"one decimal number", "http://2130706433/", "http://127.0.0.1/"},
      {"octal part", "http://0177.0.0.1/", "http://127.0.0.1/"},
      {"all octal", "http://017700000001/", "http://127.0.0.1/"},
      {"trailing dot", "http://127.0.0.1./", "http://127.0.0.1/"},
      {"zero", "http://0/", "http://0.0.0.0/"},
      {"bare hex prefix is zero", "http://0x.0x.0x.0x/", "http://0.0.0.0/"},
      {"largest", "http://4294967295/", "http://255.255.255.255/"},
      {"with port", "http://127.1:8080/x", "http://127.0.0.1:8080/x"},
      {"percent-encoded digits", "http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"too large", "http://4294967296/", nullptr},
      {"part over 255", "http://256.0.0.1/", nullptr},
      {"last part too large for its room", "http://1.2.3.256/", nullptr},
      {"three parts, last too large", "http://1.2.65536/", nullptr},
      {"five parts", "http://1.2.3.4.5/", nullptr},
      {"empty part", "http://1..2.3/", nullptr},
      {"bad octal digit", "http://1.2.3.09/", nullptr},
      {"name ending in a number", "http://foo.1/", nullptr},
      {"name ending in hex", "http://foo.0x1f/", nullptr},
      {"endless digits", "http://" + std::string(5000, '9') + "/", nullptr},
      {"name with a digit label inside", "http://1.2.3.example/", "http://1.2.3.example/"},
      {"last label not a number", "http://example.1a/", "http://example.1a/"},
  };
  check_hrefs(cases);

  auto u = Url::parse("http://2130706433/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host_kind(), HostKind::Ipv4);
  EXPECT_EQ(u->host(), "127.0.0.1");
  ASSERT_TRUE(u->ip().has_value());
  EXPECT_EQ(std::get<Ipv4Address>(*u->ip()), Ipv4Address::from_octets(127, 0, 0, 1));
}

TEST(UrlHost, Ipv6LiteralsAreNormalised) {
  const HrefCase cases[] = {
      {"loopback", "http://[::1]/", "http://[::1]/"},
      {"full form", "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"upper case", "http://[2001:DB8::A]/", "http://[2001:db8::a]/"},
      {"leading zeros", "http://[2001:0db8:0000:0000:0000:0000:0000:0001]/", "http://[2001:db8::1]/"},
      {"trailing run", "http://[1:0::]/", "http://[1::]/"},
      {"longest run wins", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"first of equal runs wins", "http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"single zero not compressed", "http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"embedded IPv4", "http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"IPv4-mapped", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"with port", "https://[::1]:8443/", "https://[::1]:8443/"},
      {"default port dropped", "https://[::1]:443/", "https://[::1]/"},
      {"unclosed", "http://[::1/", nullptr},
      {"two compressions", "http://[1::2::3]/", nullptr},
      {"nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"too few pieces", "http://[1:2:3]/", nullptr},
      {"lone leading colon", "http://[:1]/", nullptr},
      {"trailing colon", "http://[1:]/", nullptr},
      {"not hex", "http://[g::]/", nullptr},
      {"five hex digits", "http://[12345::]/", nullptr},
      {"short embedded IPv4", "http://[::1.2.3]/", nullptr},
      {"leading zero in embedded IPv4", "http://[::01.2.3.4]/", nullptr},
      {"embedded IPv4 part over 255", "http://[::1.2.3.256]/", nullptr},
      {"zone id", "http://[fe80::1%25eth0]/", nullptr},
      {"empty brackets", "http://[]/", nullptr},
  };
  check_hrefs(cases);

  auto mapped = Url::parse("https://[::ffff:10.0.0.1]/");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(mapped->host(), "[::ffff:a00:1]");
  const auto v6 = std::get<Ipv6Address>(*mapped->ip());
  ASSERT_TRUE(v6.mapped_ipv4().has_value());
  EXPECT_EQ(*v6.mapped_ipv4(), Ipv4Address::from_octets(10, 0, 0, 1));
  EXPECT_EQ(v6.bytes()[10], 0xFF);
  EXPECT_EQ(v6.bytes()[15], 1);

  auto plain = Url::parse("https://[2001:db8::1]/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(std::get<Ipv6Address>(*plain->ip()).mapped_ipv4().has_value());
}

TEST(UrlHost, DomainsAndRefusals) {
  const HrefCase cases[] = {
      {"lower-cased", "HTTPS://WWW.Example.COM/Path", "https://www.example.com/Path"},
      {"trailing dot kept", "https://example.com./", "https://example.com./"},
      {"percent-decoded", "http://ex%61mple.com/", "http://example.com/"},
      {"punycode label lower-cased", "http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
      {"allowed punctuation", "http://a!b$c.com/", "http://a!b$c.com/"},
      {"three slashes", "http:///example.com/x", "http://example.com/x"},
      {"backslashes as slashes", "http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"space", "http://exa mple.com/", nullptr},
      {"encoded space", "http://exa%20mple.com/", nullptr},
      {"encoded percent", "http://exa%25mple.com/", nullptr},
      {"bad escape leaves a percent", "http://exa%zzmple.com/", nullptr},
      {"less-than", "http://a<b.com/", nullptr},
      {"caret", "http://a^b.com/", nullptr},
      {"pipe", "http://a|b.com/", nullptr},
      {"encoded NUL", "http://a%00b.com/", nullptr},
      {"encoded control", "http://a%01b.com/", nullptr},
      {"DEL", "http://a\x7f" "b.com/", nullptr},
      {"empty host", "http://", nullptr},
      {"empty host before port", "http://:80/", nullptr},
      {"empty host before query", "https://?x", nullptr},
      {"credentials without host", "http://user@/", nullptr},
      {"credentials and port without host", "http://user@:80/", nullptr},
  };
  check_hrefs(cases);

  auto u = Url::parse("https://Example.com/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_FALSE(u->ip().has_value());
}

bool idn_available() {
  auto u = Url::parse("http://\xC3\xBC.de/");
  return u.has_value();
}

TEST(UrlHost, InternationalNamesBecomePunycode) {
  if (!idn_available()) {
    auto u = Url::parse("http://\xC3\xBC.de/");
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().detail(), "invalid URL: internationalized host names are not supported");
    GTEST_SKIP() << "libcurl without IDN support";
  }
  const HrefCase cases[] = {
      {"mixed case umlaut", "http://B\xC3\xBC" "cher.DE/", "http://xn--bcher-kva.de/"},
      {"percent-encoded UTF-8", "http://%C3%BC.de/", "http://xn--tda.de/"},
      {"Japanese", "https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
       "https://xn--r8jz45g.xn--zckzah/"},
      {"full-width letters map to ASCII", "http://\xEF\xBC\xA2\xEF\xBC\xB5\xEF\xBC\xA3\xEF\xBC\xA8.de/",
       "http://buch.de/"},
      // Full-width digits and dots map to an IPv4 literal: the safety rules
      // must see the loopback address, not a name.
      {"full-width loopback",
       "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
       "\xEF\xBC\x91/",
       "http://127.0.0.1/"},
      {"ideographic full stop", "http://a\xE3\x80\x82" "com/", "http://a.com/"},
      {"full-width stop beside a punctuated ASCII label", "http://\xC3\xBC\xEF\xBC\x8E" "a!b/",
       "http://xn--tda.a!b/"},
      {"invalid UTF-8 after decoding", "http://%C3%28.de/", nullptr},
      {"non-ASCII host with a forbidden character", "http://\xC3\xBC%20x.de/", nullptr},
  };
  check_hrefs(cases);
  auto loop = Url::parse("http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
                         "\xEF\xBC\x8E\xEF\xBC\x91/");
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->host_kind(), HostKind::Ipv4);
}

TEST(UrlPort, DefaultPortsDropAndBoundsHold) {
  const HrefCase cases[] = {
      {"http 80", "http://example.com:80/", "http://example.com/"},
      {"https 443", "https://example.com:443/", "https://example.com/"},
      {"leading zeros still default", "http://example.com:0080/", "http://example.com/"},
      {"http 443 kept", "http://example.com:443/", "http://example.com:443/"},
      {"https 80 kept", "https://example.com:80/", "https://example.com:80/"},
      {"ws 80", "ws://example.com:80/", "ws://example.com/"},
      {"wss 443", "wss://example.com:443/", "wss://example.com/"},
      {"ftp 21", "ftp://example.com:21/", "ftp://example.com/"},
      {"non-special keeps 80", "foo://example.com:80/", "foo://example.com:80/"},
      {"empty port", "http://example.com:/x", "http://example.com/x"},
      {"zero", "http://example.com:0/", "http://example.com:0/"},
      {"largest", "http://example.com:65535/", "http://example.com:65535/"},
      {"too large", "http://example.com:65536/", nullptr},
      {"very long", "http://example.com:" + std::string(100, '1') + "/", nullptr},
      {"letters", "http://example.com:8a/", nullptr},
      {"negative", "http://example.com:-1/", nullptr},
      {"port then query", "http://example.com:81?x", "http://example.com:81/?x"},
  };
  check_hrefs(cases);

  auto explicit_port = Url::parse("https://example.com:8443/");
  ASSERT_TRUE(explicit_port.has_value());
  EXPECT_EQ(explicit_port->port(), 8443);
  EXPECT_EQ(explicit_port->port_or_default(), 8443);
  auto implicit = Url::parse("https://example.com:443/");
  ASSERT_TRUE(implicit.has_value());
  EXPECT_FALSE(implicit->port().has_value());
  EXPECT_EQ(implicit->port_or_default(), 443);
  auto none = Url::parse("foo://h/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->port_or_default().has_value());

  // The port as the text wrote it, a default one kept, for rules about
  // what the user typed; the serialisation is unchanged by it.
  const std::pair<const char*, std::optional<std::uint16_t>> written[] = {
      {"http://127.0.0.1:80/mcp", 80}, {"https://h:443/", 443}, {"http://h:0080/", 80},
      {"http://h:8080/", 8080},        {"http://h/", std::nullopt}, {"http://h:/", std::nullopt},
  };
  for (const auto& [text, port] : written) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->written_port(), port) << text;
  }
  EXPECT_EQ(Url::parse("http://127.0.0.1:80/mcp")->href(), "http://127.0.0.1/mcp");
  // A relative reference takes the base's authority, written port and all.
  auto base = Url::parse("http://h:80/a/b").value();
  EXPECT_EQ(Url::parse("c", base)->written_port(), 80);
  EXPECT_EQ(Url::parse("//other/c", base)->written_port(), std::nullopt);
}

TEST(UrlPath, DotSegmentsAndEncoding) {
  const HrefCase cases[] = {
      {"empty path is slash", "https://example.com", "https://example.com/"},
      {"single dot", "http://a/b/./c", "http://a/b/c"},
      {"double dot", "http://a/b/c/../d", "http://a/b/d"},
      {"encoded double dot", "http://a/b/%2e%2E/c", "http://a/c"},
      {"mixed double dot", "http://a/b/.%2e/c", "http://a/c"},
      {"above the root", "http://a/../../x", "http://a/x"},
      {"trailing double dot", "http://a/b/c/..", "http://a/b/"},
      {"trailing dot", "http://a/b/.", "http://a/b/"},
      {"dot-like names kept", "http://a/.../..a/a..", "http://a/.../..a/a.."},
      {"encoded slash kept", "http://a/b%2fc", "http://a/b%2fc"},
      {"space", "http://a/b c", "http://a/b%20c"},
      {"UTF-8", "http://a/\xC3\xA4", "http://a/%C3%A4"},
      {"braces and backtick", "http://a/{x}`", "http://a/%7Bx%7D%60"},
      {"quote and angle brackets", "http://a/\"<>", "http://a/%22%3C%3E"},
      {"existing escapes kept as written", "http://a/%7e%41", "http://a/%7e%41"},
      {"bare percent kept", "http://a/100%", "http://a/100%"},
      {"tabs and newlines removed", "http://a/b\tc\nd\re", "http://a/bcde"},
      {"outer spaces and controls trimmed", " \x01http://a/x \x1f", "http://a/x"},
      {"inner space is kept encoded", "http://a/x y ", "http://a/x%20y"},
      {"not UTF-8", "http://a/\xff", nullptr},
      {"no scheme", "example.com/x", nullptr},
      {"empty", "", nullptr},
  };
  check_hrefs(cases);

  auto u = Url::parse("http://a/b/../c/d");
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->path_segments().size(), 2u);
  EXPECT_EQ(u->path_segments()[0], "c");
  EXPECT_EQ(u->path(), "/c/d");
}

TEST(UrlQueryFragment, EncodingAndPresence) {
  const HrefCase cases[] = {
      {"query space and quote (special)", "http://a/?q=a b'c", "http://a/?q=a%20b%27c"},
      {"query quote (non-special)", "foo://a/?q='", "foo://a/?q='"},
      {"query keeps slash and question", "http://a/?a/b?c", "http://a/?a/b?c"},
      {"query UTF-8", "http://a/?\xE4\xB8\xAD", "http://a/?%E4%B8%AD"},
      {"fragment backtick and space", "http://a/#a b`", "http://a/#a%20b%60"},
      {"fragment keeps hash", "http://a/#a#b", "http://a/#a#b"},
      {"bare question mark", "http://a/?", "http://a/?"},
      {"bare hash", "http://a/#", "http://a/#"},
  };
  check_hrefs(cases);

  auto bare = Url::parse("http://a/?#");
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->query().has_value());
  EXPECT_EQ(*bare->query(), "");
  ASSERT_TRUE(bare->fragment().has_value());
  EXPECT_EQ(*bare->fragment(), "");
  auto none = Url::parse("http://a/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query().has_value());
  EXPECT_FALSE(none->fragment().has_value());

  auto full = Url::parse("https://a/p?q=1#frag");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->href_without_fragment(), "https://a/p?q=1");
  EXPECT_EQ(full->path_and_query(), "/p?q=1");
}

TEST(UrlUserinfo, KeptApartAndEncoded) {
  struct Case {
    const char* name;
    const char* input;
    const char* href;
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"user and password", "https://user:secret@host/", "https://user:secret@host/", "user", "secret"},
      {"user only", "https://user@host/", "https://user@host/", "user", ""},
      {"empty user, password", "https://:pw@host/", "https://:pw@host/", "", "pw"},
      {"empty userinfo dropped", "https://@host/", "https://host/", "", ""},
      {"colon only dropped", "https://:@host/", "https://host/", "", ""},
      {"second colon is in the password", "https://a:b:c@host/", "https://a:b%3Ac@host/", "a", "b%3Ac"},
      {"later at sign wins", "https://a@b@host/", "https://a%40b@host/", "a%40b", ""},
      {"space encoded", "https://us er:p w@host/", "https://us%20er:p%20w@host/", "us%20er", "p%20w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().detail();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->username(), c.username);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->host(), "host");
    EXPECT_EQ(u->has_credentials(), std::string(c.username) != "" || std::string(c.password) != "");
  }
}

TEST(UrlOtherSchemes, PassedThrough) {
  struct Case {
    const char* name;
    const char* input;
    const char* href;
    HostKind kind;
    const char* host;
    const char* path;
    bool opaque;
  };
  const Case cases[] = {
      {"mailto", "MAILTO:Someone@Example.com", "mailto:Someone@Example.com", HostKind::None, "",
       "Someone@Example.com", true},
      {"data", "data:text/plain,a b", "data:text/plain,a b", HostKind::None, "", "text/plain,a b", true},
      {"space before query kept", "data:a ?q", "data:a ?q", HostKind::None, "", "a ", true},
      {"opaque host keeps case", "foo://Host.Example/x", "foo://Host.Example/x", HostKind::Opaque, "Host.Example",
       "/x", false},
      {"opaque host encodes UTF-8", "foo://\xC3\xA4/", "foo://%C3%A4/", HostKind::Opaque, "%C3%A4", "/", false},
      {"empty host", "foo:///x", "foo:///x", HostKind::Empty, "", "/x", false},
      {"no host, path", "foo:/a/b", "foo:/a/b", HostKind::None, "", "/a/b", false},
      {"path that would read as authority", "foo:/a/..//x", "foo:/.//x", HostKind::None, "", "//x", false},
      {"file", "file:///C:/dir/../x", "file:///C:/x", HostKind::Empty, "", "/C:/x", false},
      {"file localhost", "file://localhost/etc/hosts", "file:///etc/hosts", HostKind::Empty, "", "/etc/hosts",
       false},
      {"file drive pipe", "file:///c|/x", "file:///c:/x", HostKind::Empty, "", "/c:/x", false},
      {"file host", "file://Server/share", "file://server/share", HostKind::Domain, "server", "/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().detail();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host_kind(), c.kind);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->has_opaque_path(), c.opaque);
  }

  const HrefCase refusals[] = {
      {"forbidden in opaque host", "foo://a b/", nullptr},
      {"empty opaque host before port", "foo://:1/", nullptr},
  };
  check_hrefs(refusals);
}

TEST(UrlOrigin, TupleAndOpaque) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a?b#c", "https://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"http://user:pw@[::1]:81/", "http://[::1]:81"},
      {"ws://a/", "ws://a"},
      {"ftp://a:21/", "ftp://a"},
      {"blob:https://a.com/uuid", "https://a.com"},
      {"blob:foo://a/", "null"},
      {"file:///x", "null"},
      {"mailto:a@b", "null"},
      {"foo://a/", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->origin(), c.origin);
  }
  auto u = Url::parse("http://Example.com:8080/x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host_port(), "example.com:8080");
  auto v = Url::parse("https://[::1]/");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->host_port(), "[::1]");
}

TEST(UrlJoin, ReferencesResolveAgainstBase) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const HrefCase cases[] = {
      {"name", "g", "http://a/b/c/g"},
      {"dot name", "./g", "http://a/b/c/g"},
      {"name slash", "g/", "http://a/b/c/g/"},
      {"absolute path", "/g", "http://a/g"},
      {"network path", "//g", "http://g/"},
      {"query only", "?y", "http://a/b/c/d;p?y"},
      {"name and query", "g?y", "http://a/b/c/g?y"},
      {"fragment only", "#s", "http://a/b/c/d;p?q#s"},
      {"name and fragment", "g#s", "http://a/b/c/g#s"},
      {"semicolon", ";x", "http://a/b/c/;x"},
      {"empty", "", "http://a/b/c/d;p?q"},
      {"dot", ".", "http://a/b/c/"},
      {"dot dot", "..", "http://a/b/"},
      {"up one", "../g", "http://a/b/g"},
      {"past the root", "../../../g", "http://a/g"},
      {"absolute with dots", "/./g", "http://a/g"},
      {"trailing dot in name", "g.", "http://a/b/c/g."},
      {"same scheme without slashes", "http:g", "http://a/b/c/g"},
      {"backslashes are slashes", "\\\\evil.com/x", "http://evil.com/x"},
      {"other special scheme", "https:evil.com", "https://evil.com/"},
      {"absolute", "https://other.example/x", "https://other.example/x"},
      {"absolute with numeric host", "//0x7f.1/", "http://127.0.0.1/"},
      {"bad host", "//a b/", nullptr},
  };
  check_hrefs(cases, &*base);

  auto redirect = base->join("/next?x=1");
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->href(), "http://a/next?x=1");

  auto opaque = Url::parse("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->join("x").has_value());
  auto frag = opaque->join("#f");
  ASSERT_TRUE(frag.has_value());
  EXPECT_EQ(frag->href(), "mailto:a@b#f");

  auto no_base = Url::parse("/x");
  ASSERT_FALSE(no_base.has_value());
  EXPECT_EQ(no_base.error().detail(), "invalid URL: relative URL without a base");
}

TEST(UrlSetters, FollowComponentRules) {
  auto u = Url::parse("https://a/p?old#f");
  ASSERT_TRUE(u.has_value());
  u->set_query("a b'");
  EXPECT_EQ(u->href(), "https://a/p?a%20b%27#f");
  u->set_query("?x=1");
  EXPECT_EQ(u->href(), "https://a/p?x=1#f");
  u->set_query("");
  EXPECT_EQ(u->href(), "https://a/p?#f");
  u->set_query(std::nullopt);
  EXPECT_EQ(u->href(), "https://a/p#f");
  u->set_fragment("#a b");
  EXPECT_EQ(u->href(), "https://a/p#a%20b");
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->href(), "https://a/p");

  struct PathCase {
    const char* value;
    const char* href;
  };
  const PathCase paths[] = {
      {"/x/../y z", "https://a/y%20z"},
      {"x?y#z", "https://a/x%3Fy%23z"},
      {"", "https://a/"},
      {"\\b\\c", "https://a/b/c"},
      {"/%2e%2e/d", "https://a/d"},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.value);
    u->set_path(c.value);
    EXPECT_EQ(u->href(), c.href);
  }

  auto mail = Url::parse("mailto:x@y");
  ASSERT_TRUE(mail.has_value());
  mail->set_path("/other");
  EXPECT_EQ(mail->href(), "mailto:x@y");
}

TEST(IpAddressText, StrictLiterals) {
  struct Case {
    const char* text;
    const char* normalized;  // nullptr: not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"2130706433", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1234.1.1.1", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = tvl::url::parse_ip_address(c.text);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(tvl::url::to_string(*ip), c.normalized);
    }
  }
  auto v4 = tvl::url::parse_ip_address("10.1.2.3");
  ASSERT_TRUE(v4.has_value());
  const auto octets = std::get<Ipv4Address>(*v4).octets();
  EXPECT_EQ(octets[0], 10);
  EXPECT_EQ(octets[3], 3);
}

TEST(PercentEncoding, SetsDiffer) {
  struct Case {
    const char* name;
    std::string text;
    EncodeSet set;
    const char* encoded;
  };
  const Case cases[] = {
      {"path keeps slash and percent", "/a b/%41/\xC3\xA4?", EncodeSet::Path, "/a%20b/%41/%C3%A4%3F"},
      {"segment encodes slash and percent", "a b/%\\x", EncodeSet::PathSegment, "a%20b%2F%25%5Cx"},
      {"query", "a b\"#<>'", EncodeSet::Query, "a%20b%22%23%3C%3E'"},
      {"special query", "a'b", EncodeSet::SpecialQuery, "a%27b"},
      {"fragment", "a b`#", EncodeSet::Fragment, "a%20b%60#"},
      {"userinfo", "u:p@h/", EncodeSet::Userinfo, "u%3Ap%40h%2F"},
      {"component", "a&b=c+d,e$%", EncodeSet::Component, "a%26b%3Dc%2Bd%2Ce%24%25"},
      {"form", "a b~!'()*-._", EncodeSet::Form, "a+b%7E%21%27%28%29*-._"},
      {"C0 control", std::string("a\x01\x7f b", 5), EncodeSet::C0Control, "a%01%7F b"},
      {"NUL", std::string("\0", 1), EncodeSet::Path, "%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvl::url::percent_encode(c.text, c.set), c.encoded);
  }

  EXPECT_EQ(tvl::url::percent_decode("%41%2f%zz%4%"), "A/%zz%4%");
  EXPECT_EQ(tvl::url::percent_decode("%C3%A4"), "\xC3\xA4");
  EXPECT_EQ(tvl::url::percent_decode("%00"), std::string("\0", 1));
}

TEST(FormEncoding, RoundTrip) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"q", "skyrim mods & more"}, {"page", "2"}, {"\xE4\xB8\xAD", "a=b+c"}, {"empty", ""}};
  const std::string encoded = tvl::url::form_encode(pairs);
  EXPECT_EQ(encoded, "q=skyrim+mods+%26+more&page=2&%E4%B8%AD=a%3Db%2Bc&empty=");
  EXPECT_EQ(tvl::url::form_decode(encoded), pairs);

  const auto loose = tvl::url::form_decode("&a&&b=1=2&=x&");
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", ""}, {"b", "1=2"}, {"", "x"}};
  EXPECT_EQ(loose, expected);
}

TEST(Ipv6Text, Serialisation) {
  struct Case {
    Ipv6Address address;
    const char* text;
  };
  const Case cases[] = {
      {{{0, 0, 0, 0, 0, 0, 0, 0}}, "::"},
      {{{0, 0, 0, 0, 0, 0, 0, 1}}, "::1"},
      {{{1, 0, 0, 0, 0, 0, 0, 0}}, "1::"},
      {{{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}}, "2001:db8::1:0:0:1"},
      {{{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}}, "::ffff:7f00:1"},
      {{{1, 2, 3, 4, 5, 6, 7, 8}}, "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.address.to_string(), c.text);
    auto back = tvl::url::parse_ip_address(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<Ipv6Address>(*back), c.address);
  }
}

}  // namespace
