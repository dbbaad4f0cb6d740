/*
 * Runs the slug, version, relative path, cover URL and platform rules over tables of literals,
 * with no fixture and no file system. A row holds an input and its expected verdict; the loop puts
 * the row's name in SCOPED_TRACE, so that a failure tells which row it came from, and then calls
 * the rule. Four of the rules return a Result whose error text is compared in full, while the
 * cover rule answers with a plain bool. Several rows stand in pairs on both sides of a length
 * limit, so shifting such a limit by one byte breaks a row.
 */
#include <gtest/gtest.h>

#include <string>

#include "games/plugins/plugins.h"

using namespace tvl;
using namespace tvl::plugins;

namespace {

// Row shared by the slug, version and cover URL tables. The path and platform tables declare their
// own row types because they need more than one string and a verdict.
struct Case {
  const char* name;
  std::string value;
  bool ok;
};

TEST(SlugRule, Table) {
  // Device names are matched as whole words: con, nul, lpt3 and com9 are refused, while console
  // passes although it starts with con, and com0 passes because 0 is not taken as a port digit.
  // The length limit lies between 64 and 65 bytes.
  const Case cases[] = {
      {"one letter", "a", true},       {"hyphenated", "a-b", true},     {"digit first", "0ad", true},
      {"com0", "com0", true},          {"console", "console", true},    {"64 bytes", std::string(64, 'a'), true},
      {"leading hyphen", "-a", false}, {"trailing hyphen", "a-", false}, {"double hyphen", "a--b", false},
      {"capital", "A", false},         {"underscore", "a_b", false},    {"65 bytes", std::string(65, 'a'), false},
      {"empty", "", false},            {"con", "con", false},           {"lpt3", "lpt3", false},
      {"com9", "com9", false},         {"nul", "nul", false},           {"separator", "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_slug(c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().is(error::Kind::Invalid));
      EXPECT_EQ(r.error().detail(), "无效或保留的适配包 slug: " + c.value);
    }
  }
}

TEST(VersionRule, Table) {
  // Leading zeros are judged by position: 01.0.0 and the numeric pre-release 01 are refused, but
  // 0a passes because it holds a letter, and build.007 passes because build identifiers may start
  // with zeros. The 20-digit major number is beyond a signed 64-bit integer, so a rule that parsed
  // the parts into one would break that row.
  const Case cases[] = {
      {"plain", "1.0.0", true},
      {"zeros", "0.0.0", true},
      {"pre-release", "1.2.3-rc.1", true},
      {"alphanumeric pre-release with zero", "1.2.3-0a", true},
      {"hyphen in pre-release", "1.2.3-rc-1", true},
      {"build with leading zeros", "1.2.3+build.007", true},
      {"pre-release and build", "1.2.3-alpha+sha.5114f85", true},
      {"large numbers", "12345678901234567890.0.1", true},
      {"two parts", "1.0", false},
      {"leading zero", "01.0.0", false},
      {"empty pre-release", "1.0.0-", false},
      {"numeric pre-release leading zero", "1.0.0-01", false},
      {"empty build", "1.0.0+", false},
      {"two plus signs", "1.0.0+a+b", false},
      {"v prefix", "v1.0.0", false},
      {"empty pre-release identifier", "1.0.0-rc..1", false},
      {"underscore", "1.0.0-rc_1", false},
      {"129 bytes", "1.0.0+" + std::string(123, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_version(c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().detail(), "适配包版本必须符合 SemVer: " + c.value);
    }
  }
  // The accepting side of the length limit: the 6 bytes of "1.0.0+" plus 122 letters pass, while
  // the last table row has 6 + 123 = 129 bytes and is refused.
  EXPECT_TRUE(validate_version("1.0.0+" + std::string(122, 'a')));  // exactly 128 bytes
}

TEST(RelativePathRule, Table) {
  // The flag admits the lone path "." and nothing more: "./a" stays refused with allow_dot set.
  struct PathCase {
    const char* name;
    std::string path;
    bool allow_dot;
    const char* message;  // null when valid
  };
  // This message goes with empty or overlong input and with characters refused wherever they
  // stand, such as a colon, a backslash or a control character. The next one goes with a component
  // refused for its form: empty, "..", ending in a blank or dot, or a device name.
  const char* kFixed = "不是固定相对路径: ";
  const char* kUnsafe = "路径含不安全组件: ";
  // Device names are compared without regard to case or extension, so Com1.log and nul.txt are
  // refused, while com10 is an ordinary name. In the C1 row the literal is split before "b"
  // because a hex escape takes in every hex digit that follows, and b is one.
  const PathCase cases[] = {
      {"nested", "Data/Textures", false, nullptr},
      {"tilde mods any case", "~MODS/x", false, nullptr},
      {"plugins", "BepInEx/plugins", false, nullptr},
      {"hidden directory", ".hidden/a", false, nullptr},
      {"blank inside", "a b/c", false, nullptr},
      {"com10 and console", "com10/console.log", false, nullptr},
      {"dot with allow_dot", ".", true, nullptr},
      {"1024 bytes", std::string(1024, 'a'), false, nullptr},
      {"dot without allow_dot", ".", false, kUnsafe},
      {"empty", "", false, kFixed},
      {"1025 bytes", std::string(1025, 'a'), false, kFixed},
      {"absolute", "/abs", false, kUnsafe},
      {"double separator", "a//b", false, kUnsafe},
      {"trailing separator", "a/", false, kUnsafe},
      {"parent", "../x", false, kUnsafe},
      {"dot component", "a/./b", false, kUnsafe},
      {"dot then slash with allow_dot", "./a", true, kUnsafe},
      {"drive letter", "C:/x", false, kFixed},
      {"backslash", "a\\b", false, kFixed},
      {"percent", "100%", false, kFixed},
      {"dollar", "$x", false, kFixed},
      {"star", "a*", false, kFixed},
      {"question mark", "a?", false, kFixed},
      {"quote", "a\"", false, kFixed},
      {"angle brackets", "a<b>", false, kFixed},
      {"pipe", "a|b", false, kFixed},
      {"tab", "a\tb", false, kFixed},
      {"C1 control", "a\xc2\x85" "b", false, kFixed},
      {"DEL", "a\x7f", false, kFixed},
      {"bytes that are not UTF-8", "a\xff/b", false, kFixed},
      {"trailing blank", "a/b ", false, kUnsafe},
      {"trailing dot", "a/b.", false, kUnsafe},
      {"device with extension", "nul.txt", false, kUnsafe},
      {"device alone", "aux", false, kUnsafe},
      {"device in capitals", "Com1.log", false, kUnsafe},
      {"device deeper", "a/LPT9", false, kUnsafe},
      {"tilde elsewhere", "~x/y", false, kUnsafe},
      {"tilde inside", "a~b", false, kUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_relative_path(c.path, c.allow_dot ? DotPath::Allowed : DotPath::Refused);
    // ASSERT, not EXPECT: if a row meant to be valid were refused, the branch below would build a
    // std::string from a null message. A mismatch therefore ends the test, and the later rows do
    // not run.
    ASSERT_EQ(r.has_value(), c.message == nullptr);
    if (!r) {
      EXPECT_TRUE(r.error().is(error::Kind::PathEscape));
      // The refused path is appended byte for byte, even in the row whose bytes are not UTF-8.
      EXPECT_EQ(r.error().detail(), std::string(c.message) + c.path);
    }
  }
}

TEST(CoverUrlRule, Table) {
  const Case cases[] = {
      {"public domain with path and query", "https://cdn.example.com/covers/a.png?w=300", true},
      {"port allowed", "https://cdn.example.com:8443/a.png", true},
      {"not an image path", "https://cdn.example.com/cover", true},
      {"trailing dot on a public domain", "https://cdn.example.com./a.png", true},
      {"http", "http://cdn.example.com/a.png", false},
      {"scheme in capitals", "HTTPS://cdn.example.com/a.png", false},
      {"localhost", "https://localhost/a.png", false},
      {"under localhost", "https://img.localhost/a.png", false},
      {"under local", "https://nas.local/a.png", false},
      {"under internal", "https://cdn.corp.internal/a.png", false},
      {"under internal with trailing dot", "https://cdn.corp.internal./a.png", false},
      {"under internal in capitals", "https://CDN.Corp.INTERNAL/a.png", false},
      {"under local with trailing dots", "https://nas.local../a.png", false},
      {"single label", "https://intranet/a.png", false},
      {"single label with trailing dot", "https://intranet./a.png", false},
      {"dotted-quad", "https://127.0.0.1/a.png", false},
      {"short IPv4", "https://127.1/a.png", false},
      {"hexadecimal IPv4", "https://0x7f.0.0.1/a.png", false},
      {"octal IPv4", "https://0177.0.0.1/a.png", false},
      {"single-number IPv4", "https://2130706433/a.png", false},
      {"IPv4 with trailing dot", "https://127.0.0.1./a.png", false},
      {"public IPv4", "https://93.184.216.34/a.png", false},
      {"full-width digits", "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/a.png", false},
      {"IPv6", "https://[::1]/a.png", false},
      {"IPv4-mapped IPv6", "https://[::ffff:127.0.0.1]/a.png", false},
      {"user name", "https://user@cdn.example.com/a.png", false},
      {"password", "https://user:pw@cdn.example.com/a.png", false},
      {"fragment", "https://cdn.example.com/a.png#x", false},
      {"empty fragment", "https://cdn.example.com/a.png#", false},
      {"blank", "https://cdn.example.com/a b.png", false},
      {"no-break space", "https://cdn.example.com/a\xc2\xa0" "b.png", false},
      {"ideographic space", "https://cdn.example.com/a\xe3\x80\x80" "b.png", false},
      {"backslash", "https://cdn.example.com\\a.png", false},
      {"tab", "https://cdn.example.com/\ta.png", false},
      {"too short", "https://", false},
      {"too long", "https://cdn.example.com/" + std::string(2030, 'a'), false},
      {"unparsable", "https://exa mple.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_cover_url(c.value), c.ok);
  }
}

TEST(PlatformRule, Table) {
  using P = Platform;
  // Both arrays must outlive the table below, because a row keeps its allowed platforms as a span
  // that does not own them, whereas its list is a vector with its own copy.
  const P all[] = {P::Windows, P::Macos, P::Linux};
  const P windows[] = {P::Windows};
  struct PlatformCase {
    const char* name;
    std::vector<P> list;
    std::span<const P> allowed;
    bool ok;
  };
  // The order of the list is free: Linux, Windows, Macos passes against a set ordered differently.
  // An empty list, a repeat and a platform outside the set share one message.
  const PlatformCase cases[] = {
      {"one", {P::Linux}, all, true},
      {"all", {P::Linux, P::Windows, P::Macos}, all, true},
      {"empty", {}, all, false},
      {"duplicate", {P::Windows, P::Windows}, all, false},
      {"outside allowed", {P::Linux}, windows, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_platforms(c.list, c.allowed);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().detail(), "platforms 不能为空、重复或超出适配包支持范围");
    }
  }
}

}  // namespace
