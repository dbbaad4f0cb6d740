// The credential filter of an MCP connection.

#include <gtest/gtest.h>

#include "mcp/redaction/redaction.h"
#include "result_matchers.h"

namespace {

using tvl::json::Value;
using tvl::mcp::redaction::ConnectionSecrets;
using tvl::test::IsError;
using Kind = tvl::error::Kind;

ConnectionSecrets filter(std::vector<std::string> secrets) { return *ConnectionSecrets::create(secrets); }
Value parse(std::string_view t) { return *tvl::json::parse(t); }
std::string text(const Value& v) { return *tvl::json::to_text(v); }

TEST(Redaction, NoSecretsPassEverything) {
  // Empty secrets are dropped. As a pattern an empty string would match at every position, so a
  // list holding nothing else must behave like an empty list.
  for (auto f : {filter({}), filter({"", ""})}) {
    EXPECT_FALSE(f.has_pattern());
    EXPECT_FALSE(f.contains("anything"));
    EXPECT_EQ(text(*f.redact_value(parse(R"({"a":"b"})"))), R"({"a":"b"})");
  }
}

TEST(Redaction, TheLongestSecretWinsAndRepeatsAreEachReplaced) {
  // One secret is a prefix of the other. If the shorter one won, "xabcdefy" would become
  // "x[REDACTED]defy" and leave the tail readable.
  auto f = filter({"abc", "abcdef"});
  EXPECT_EQ(f.redact_text("xabcdefy abc"), "x[REDACTED]y [REDACTED]");
  EXPECT_EQ(f.redact_text("abcabc"), "[REDACTED][REDACTED]");
  EXPECT_EQ(f.redact_text("ABC"), "ABC");  // case counts
}

TEST(Redaction, EverySpellingOfASecretIsMasked) {
  // The secret is 12 bytes long, so its base64 form is 16 characters without padding, and none of
  // them differ between the two alphabets.
  const std::string secret = "s3cr\"t/+ key";
  auto f = filter({secret});
  struct Case {
    const char* name;
    std::string spelled;
  } cases[] = {
      {"raw", secret},
      {"json-escaped", "s3cr\\\"t/+ key"},
      {"percent upper", "s3cr%22t%2F%2B%20key"},
      {"percent lower", "s3cr%22t%2f%2b%20key"},
      {"base64", "czNjciJ0Lysga2V5"},
      {"base64 url-safe", "czNjciJ0Lysga2V5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.redact_text("<" + c.spelled + ">"), "<[REDACTED]>");
  }
  // Padding and the URL-safe alphabet where they differ.
  auto g = filter({"ab?>"});
  for (auto spelled : {"YWI/Pg==", "YWI/Pg", "YWI_Pg==", "YWI_Pg"}) {
    SCOPED_TRACE(spelled);
    EXPECT_EQ(g.redact_text(std::string("[") + spelled + "]"), "[[REDACTED]]");
  }
}

TEST(Redaction, ValuesKeysAndScalarsAreVisited) {
  auto f = filter({"k1", "k2", "42", "true"});
  auto v = f.redact_value(parse(R"({"k1":"a","k2":"b","n":42,"m":142,"t":true,"f":false,"z":null})"));
  ASSERT_TRUE(v);
  // Both masked keys become the same name and the later value "b" stays. The number 142 contains
  // 42, so it turns into the string "1[REDACTED]"; false matches nothing and stays a boolean.
  EXPECT_EQ(text(*v), R"({"[REDACTED]":"b","f":false,"m":"1[REDACTED]","n":"[REDACTED]","t":"[REDACTED]","z":null})");
}

TEST(Redaction, ASecretAcrossValuesWithholdsTheResult) {
  auto f = filter({"12,34"});
  // Neither number holds the secret, but the serialized text [12,34] does. There is no single
  // value to mask, so the whole result is refused; inside one string the same text is simply
  // replaced.
  EXPECT_THAT(f.redact_value(parse("[12,34]")), IsError(Kind::Other, "MCP result withheld by credential filter"));
  EXPECT_EQ(text(*f.redact_value(parse(R"(["12,34"])"))), R"(["[REDACTED]"])");
}

}  // namespace
