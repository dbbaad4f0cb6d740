#include "mods/web_search/text_rules.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources::web_search {
namespace {

using error::Kind;
using test::IsError;

constexpr std::string_view kBadInput = "搜索词不能为空或包含控制字符，结果数量须为正整数";
constexpr std::string_view kTooLarge = "搜索词超过浏览器传输大小限制";
constexpr std::string_view kPrivatePath = "搜索词中不能包含本地路径或私人文件内容";
constexpr std::string_view kLocalUrl = "搜索词中不能包含本地或带凭据的网址";

TEST(QueryValidate, Table) {
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t count;
    Kind kind;  // Kind::Presented stands for "accepted"
    std::string_view message;
  };
  const Case cases[] = {
      {"plain", "lighting overhaul patch", 5, Kind::Presented, ""},
      {"only spaces", "   ", 5, Kind::Invalid, kBadInput},
      {"only ideographic spaces", "\u3000\u3000", 5, Kind::Invalid, kBadInput},
      {"line feed at the end", "mods\n", 5, Kind::Invalid, kBadInput},
      {"direction override", "mods\u202Eexe", 5, Kind::Invalid, kBadInput},
      {"count zero", "mods", 0, Kind::Invalid, kBadInput},
      {"262,014 letters", std::string(262'014, 'a'), 5, Kind::Presented, ""},
      {"262,015 letters", std::string(262'015, 'a'), 5, Kind::Invalid, kTooLarge},
      {"131,008 quotes", std::string(131'008, '"'), 5, Kind::Invalid, kTooLarge},
      {"drive path", "open C:\\Users\\me", 5, Kind::Denied, kPrivatePath},
      {"home path", "look in ~/saves", 5, Kind::Denied, kPrivatePath},
      {"file address", "file:///etc/passwd", 5, Kind::Denied, kPrivatePath},
      {"absolute path", "read /etc/passwd please", 5, Kind::Denied, kPrivatePath},
      {"network path", "\\\\server\\share", 5, Kind::Denied, kPrivatePath},
      {"slash inside a word", "and/or mods", 5, Kind::Presented, ""},
      {"public address", "see https://www.mods.example.org/game/mods/1", 5, Kind::Presented, ""},
      {"address in parentheses", "(https://mods.example.org/mod/lighting)", 5, Kind::Presented, ""},
      {"credentials", "https://user@mods.example.org/x", 5, Kind::Denied, kLocalUrl},
      {"localhost with port", "http://localhost:8080/x", 5, Kind::Denied, kLocalUrl},
      {"dot local", "https://nas.local/x", 5, Kind::Denied, kLocalUrl},
      {"single label", "https://intranet/x", 5, Kind::Denied, kLocalUrl},
      {"private literal", "https://10.1.2.3/x", 5, Kind::Denied, kLocalUrl},
      {"IPv6 loopback", "https://[::1]/x", 5, Kind::Denied, kLocalUrl},
      {"hex loopback", "HTTP://0x7f.1/x", 5, Kind::Denied, kLocalUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WebSearchQuery::validate({c.query, c.count});
    if (c.kind == Kind::Presented) TVL_EXPECT_OK(r);
    else EXPECT_THAT(r, IsError(c.kind, std::string(c.message)));
  }
}

TEST(PublicUrl, Rules) {
  ASSERT_TRUE(public_url("HTTPS://Mods.Example.ORG:443/mod/x").has_value());
  EXPECT_FALSE(public_url("HTTPS://Mods.Example.ORG:443/mod/a b").has_value());
  EXPECT_EQ(public_url("HTTPS://Mods.Example.ORG:443/mod/x")->href(), "https://mods.example.org/mod/x");
  for (const char* bad : {"ftp://example.org/", "https://a.test/", "https://a.home.arpa/", "https://a.example/",
                          "https://x.invalid/", "https://box.lan/", "https://svc.internal/", "https://a.localhost/",
                          "https://:p@example.org/", "https://example.org/\u3000", "https://[fe80::1]/",
                          "https://192.168.0.1./", "not a url"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(public_url(bad).has_value());
  }
  EXPECT_TRUE(public_url("http://8.8.8.8/").has_value());
  EXPECT_TRUE(public_ipv4(url::Ipv4Address::from_octets(8, 8, 8, 8)));
  EXPECT_FALSE(public_ip(*url::parse_ip_address("::ffff:10.0.0.1")));
}

TEST(CleanText, Rules) {
  EXPECT_EQ(clean_text("a\nb", 512), "ab");
  std::string e_acute;
  for (int i = 0; i < 600; ++i) e_acute += "\u00e9";
  auto cut = clean_text(e_acute, 512);
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(clean_text(std::string(16'385, 'a'), 512), "[OVERSIZED_TEXT_OMITTED]");
  EXPECT_EQ(clean_text("config at /home/me/.config", 512), "[PRIVATE_PATH_OMITTED]");
  EXPECT_EQ(clean_text("\u3000 title \u202E ", 512), "title");
  EXPECT_EQ(clean_text("see https://example.org/a/b", 512), "see https://example.org/a/b");
}

}  // namespace
}  // namespace tvl::sources::web_search
