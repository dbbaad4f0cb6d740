/*
 * Pins down how R7Q input is read and filtered: ids, texts, icon addresses, credential echoes and
 * direct file links. Each function is called directly on a text or a parsed JSON value, so the
 * tests need no server, share no state and can run in any order. The id and text readers report
 * bad input as an Invalid error, while the two link functions give nullopt for a link they will
 * not use.
 */
#include "mods/r7q/r7q.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources::r7q {
namespace {

using error::Kind;
using test::IsError;

// The id and text readers share this one message, so a failure does not say which field was wrong.
constexpr const char* kInvalid = "R7Q 响应字段或关联关系无效";

json::Value parse(std::string_view text) { return TVL_MUST(json::parse(text)); }

TEST(R7q, RequestIds) {
  // The id is read as decimal digits, so leading zeros are dropped: "0042" gives 42.
  TVL_ASSIGN_OR_FAIL(auto v, request_id("0042"));
  EXPECT_EQ(v, 42u);
  // This is 2^53 - 1, the largest value up to which a double holds every integer exactly.
  TVL_ASSIGN_OR_FAIL(auto top, request_id("9007199254740991"));
  EXPECT_EQ(top, kMaxId);
  for (const char* bad : {"0", "-1", "1.5", "", "+3"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(request_id(bad), IsError(Kind::Invalid, "需要来源的正整数 ID"));
  }
  // One above the maximum is still a well-formed positive integer, so it fails with the response
  // message and not with the one about the form.
  EXPECT_THAT(request_id("9007199254740992"), IsError(Kind::Invalid, kInvalid));
}

TEST(R7q, Ids) {
  // Only a JSON integer from 1 to kMaxId is an id here. A fraction form such as 1.0 and a number
  // in quotes are refused although their value would be 1, unlike request_id, which starts from
  // text.
  const auto v = parse(R"({"one":1,"top":9007199254740991,"over":9007199254740992,"zero":0,"neg":-1,
                          "frac":1.0,"text":"1","nul":null})");
  TVL_ASSIGN_OR_FAIL(auto top, id(v.find("top")));
  EXPECT_EQ(top, kMaxId);
  TVL_ASSIGN_OR_FAIL(auto one, id(v.find("one")));
  EXPECT_EQ(one, 1u);
  // The name "missing" is not in the object, so that round tests what id does with the result of a
  // failed find.
  for (const char* bad : {"over", "zero", "neg", "frac", "text", "nul", "missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(id(v.find(bad)), IsError(Kind::Invalid, kInvalid));
  }
}

TEST(R7q, Texts) {
  // One space, 510 letters and one space make exactly 512 characters. The text is accepted at the
  // limit and comes back with its spaces, so nothing is trimmed before or after counting.
  const std::string spaced = " " + std::string(510, 't') + " ";
  const auto v = parse(R"({"spaced":")" + spaced + R"(","long":")" + std::string(513, 't') +
                       R"(","cjk":")" + std::string("茶茶茶") + R"(","blank":"  ","nul":"a\u0000b","empty":"",
                          "number":5,"null":null})");
  TVL_ASSIGN_OR_FAIL(auto kept, text(v, "spaced", 512));
  EXPECT_EQ(kept, spaced);
  // Characters, not bytes.
  TVL_ASSIGN_OR_FAIL(auto cjk, text(v, "cjk", 3));
  EXPECT_EQ(cjk, "茶茶茶");
  // The three characters take nine bytes in UTF-8; they fit a limit of 3 and fail a limit of 2.
  EXPECT_THAT(text(v, "cjk", 2), IsError(Kind::Invalid, kInvalid));
  for (const char* bad : {"long", "blank", "nul", "empty", "number", "null", "missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(text(v, bad, 512), IsError(Kind::Invalid, kInvalid));
  }
  // For an optional field, empty, null and missing all mean absent. Blank text and a wrong type
  // remain errors, so bad data is not silently taken for no data.
  for (const char* none : {"empty", "null", "missing"}) {
    SCOPED_TRACE(none);
    TVL_ASSIGN_OR_FAIL(auto o, optional_text(v, none, 512));
    EXPECT_EQ(o, std::nullopt);
  }
  EXPECT_THAT(optional_text(v, "blank", 512), IsError(Kind::Invalid, kInvalid));
  EXPECT_THAT(optional_text(v, "number", 512), IsError(Kind::Invalid, kInvalid));
}

TEST(R7q, Icons) {
  const std::string origin = "https://r7q.example.test";
  struct Case {
    const char* text;
    std::optional<std::string> icon;
  };
  // A site path is joined to the origin only below the mod upload folder and without a query or
  // fragment. A full address needs https and a host name, which comes back in lower case. Anything
  // else means no icon, not an error.
  const Case cases[] = {
      {"/static/upload/mod/a.png", origin + "/static/upload/mod/a.png"},
      {"/static/upload/mod/a.png?v=2", std::nullopt},
      {"/static/upload/mod/a.png#x", std::nullopt},
      {"/static/upload/other/a.png", std::nullopt},
      {"https://CDN.Example.test/i.png", "https://cdn.example.test/i.png"},
      {"http://cdn.example.test/i.png", std::nullopt},
      {"https://192.168.1.2/i.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(icon(std::string_view(c.text), origin), c.icon);
  }
  EXPECT_EQ(icon(std::nullopt, origin), std::nullopt);
}

TEST(R7q, Credentials) {
  struct Case {
    const char* json;
    const char* key;
    bool found;
  };
  // The key is searched as a part of the text, in member names as well as values and at any depth.
  // Numbers and booleans are compared by their written form: 142424 contains 4242. Case counts, so
  // "Secret" does not match.
  const Case cases[] = {
      {R"({"a":"xx-secret-yy"})", "secret", true},
      {R"({"has-secret-name":1})", "secret", true},
      {R"([[{"deep":["secret"]}]])", "secret", true},
      {R"({"n":142424})", "4242", true},
      {R"({"b":true})", "true", true},
      {R"({"a":"Secret"})", "secret", false},
      {R"({"a":[1,2,null]})", "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(has_credential(parse(c.json), c.key), c.found);
  }
}

TEST(R7q, DirectLinks) {
  constexpr std::string_view kHost = "files.r7q.tvltest";
  EXPECT_EQ(direct_url("https://files.r7q.tvltest/static/upload/resource/2024/tea-house_1.2.zip", kHost),
            "https://files.r7q.tvltest/static/upload/resource/2024/tea-house_1.2.zip");
  // The result is a normal form: host in lower case and the default port 443 left out. The
  // resource folder may also be named resource2.
  EXPECT_EQ(direct_url("https://FILES.r7q.tvltest:443/static/upload/resource2/a.zip", kHost),
            "https://files.r7q.tvltest/static/upload/resource2/a.zip");
  // Each link departs from the accepted form in one respect, such as folder, host, port, query,
  // scheme or a character in the path. The one with ".." would resolve to an accepted path and is
  // refused all the same, so the path must be judged as written.
  const char* refused[] = {
      "https://files.r7q.tvltest/static/upload/resource/a%20b.zip",
      "https://files.r7q.tvltest/static/upload/resource3/a.zip",
      "https://files.r7q.tvltest/static/upload/resourcex/a.zip",
      "https://pan.clouddrive.tvltest/static/upload/resource/a.zip",
      "https://files.r7q.tvltest:8443/static/upload/resource/a.zip",
      "https://files.r7q.tvltest/static/upload/resource/a.zip?sign=1",
      "https://files.r7q.tvltest/static/upload/resource/dir/",
      "https://files.r7q.tvltest/static/upload/resource/a b.zip",
      "https://files.r7q.tvltest/static/upload/resource/Ã©.zip",
      "https://files.r7q.tvltest/static/upload/resource/../resource/a.zip",
      "https://files.r7q.tvltest/static/upload/resource/a\\b.zip",
      "http://files.r7q.tvltest/static/upload/resource/a.zip",
  };
  for (const char* link : refused) {
    SCOPED_TRACE(link);
    EXPECT_EQ(direct_url(link, kHost), std::nullopt);
  }
}

}  // namespace
}  // namespace tvl::sources::r7q
