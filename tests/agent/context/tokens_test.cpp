// Token estimates: the profile of a model id, the raw count of a text, and
// the request estimate with its margins.

#include "agent/context/tokens.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/context/context.h"
#include "result_matchers.h"

namespace tvl::agent::context {
namespace {

// A parse failure is reported with its cause but doesn't stop the test: the caller then gets a
// default JSON value, so later mismatches may follow from the first failure.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().debug();
  return v.value_or(json::Value());
}

// Matching ignores case. "gpt" counts anywhere in the id, as in "my-gpt-proxy", while "o3x" shows
// that the o-series needs no separator after the digit. "gpt-claude" is Claude, so that check has
// to win over the GPT one. "o2", "g" and the empty id fall through to Generic.
TEST(TokenProfile, ChosenByModelId) {
  struct Case {
    const char* id;
    TokenProfile::Kind kind;
  } cases[] = {
      {"GPT-4o", TokenProfile::Gpt},         {"X-GPT-1", TokenProfile::Gpt},
      {"gpt4", TokenProfile::Gpt},           {"o3-mini", TokenProfile::Gpt},
      {"o3x", TokenProfile::Gpt},            {"O1", TokenProfile::Gpt},
      {"o4", TokenProfile::Gpt},             {"my-gpt-proxy", TokenProfile::Gpt},
      {"claude-x", TokenProfile::Claude},    {"us.anthropic.x", TokenProfile::Claude},
      {"gpt-claude", TokenProfile::Claude},  {"o2", TokenProfile::Generic},
      {"g", TokenProfile::Generic},          {"", TokenProfile::Generic},
      {"local-chat", TokenProfile::Generic}, {"deepseek-chat", TokenProfile::Generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(TokenProfile::for_model(c.id).kind(), c.kind);
  }
}

TEST(EstimateSerializedTokens, WordRunsAndOtherCharacters) {
  // A run of ASCII letters, digits and underscores is divided by 4, 3 or 2 for GPT, Claude and
  // Generic, rounding up: the 13 characters of "hello_world42" give 4, 5 and 7. Spaces, newlines
  // and punctuation cost one each. A non-ASCII character costs one, or two under Generic, so the
  // two Chinese characters give 2, 2 and 4.
  struct Case {
    const char* text;
    std::uint64_t gpt, claude, generic;
  } cases[] = {
      {"", 0, 0, 0},
      {"你好", 2, 2, 4},
      {"a b", 3, 3, 3},
      {"hello_world42", 4, 5, 7},
      {"{\"k\":\"é\"}", 9, 9, 10},
      {"ab\ncd", 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(estimate_serialized_tokens(TokenProfile::Gpt, c.text), c.gpt);
    EXPECT_EQ(estimate_serialized_tokens(TokenProfile::Claude, c.text), c.claude);
    EXPECT_EQ(estimate_serialized_tokens(TokenProfile::Generic, c.text), c.generic);
  }
}

TEST(EstimateValueTokens, CountsTheCanonicalTextAcrossChunks) {
  // Long enough that the writer hands its text over in several chunks, with
  // word runs and multi-byte characters crossing the chunk boundaries.
  std::string long_text;
  // Each cycle of seven steps is a 4-byte piece followed by 30 letters, about 97 KB in total, so
  // chunk edges can fall at many different places in a run or character.
  for (int i = 0; i < 20000; ++i) long_text += i % 7 == 0 ? "你 " : "abcde";
  auto v = json::Value::object();
  v.add("z", long_text);
  v.add("a", json::Value::array({1, "x y", nullptr}));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_canonical_text(v));
  // "z" was added first, but canonical text sorts keys. This pins the form that the streamed count
  // is compared with.
  ASSERT_EQ(text.substr(0, 5), R"({"a":)");
  for (auto profile : {TokenProfile::Gpt, TokenProfile::Claude, TokenProfile::Generic}) {
    SCOPED_TRACE(static_cast<int>(profile));
    // Equality holds only if the counter carries an unfinished run over to the next chunk.
    // Rounding up at each chunk edge would give a larger number.
    EXPECT_EQ(estimate_value_tokens(profile, v), estimate_serialized_tokens(profile, text));
  }
}

TEST(EstimateRequestTokens, EmptyRequestCarriesOnlyTheFrame) {
  // The raw frame is 8, the first term of the sums in the next test, and each profile's margin
  // turns it into 10, 11 or 12.
  EXPECT_EQ(estimate_request_tokens(TokenProfile::Gpt, {}, {}), 10u);
  EXPECT_EQ(estimate_request_tokens(TokenProfile::Claude, {}, {}), 11u);
  EXPECT_EQ(estimate_request_tokens(TokenProfile::Generic, {}, {}), 12u);
}

TEST(EstimateRequestTokens, MessagesPartsAndTools) {
  const TokenProfile g = TokenProfile::Generic;
  const std::vector<json::Value> parts_message = {parsed(
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"text","text":"look"}]})")};
  // With a list of parts, the role value and each part are counted separately. The URL data
  // doesn't enter the sum, so the image part adds only fixed numbers. Under Generic the quoted
  // role is 4 and the text part 21, so the raw total is 8 + 4 + 4 + 12 + 2048 + 21 = 2097.
  const auto raw_parts = 8 + 4 + estimate_serialized_tokens(g, R"("user")") + 12 + 2048 +
                         estimate_serialized_tokens(g, R"({"text":"look","type":"text"})");
  EXPECT_EQ(estimate_request_tokens(g, parts_message, {}), g.with_margin(raw_parts));

  const std::vector<json::Value> text_message = {parsed(R"({"role":"user","content":"hi"})")};
  // With string content the message is counted whole, keys sorted: 22 under Generic, so 34 with
  // the fixed 12.
  const auto raw_text = 8 + 4 + estimate_serialized_tokens(g, R"({"content":"hi","role":"user"})");
  EXPECT_EQ(estimate_request_tokens(g, text_message, {}), g.with_margin(raw_text));

  const std::vector<json::Value> tools = {parsed(R"({"name":"t","parameters":{}})"),
                                          parsed(R"({"name":"u"})")};
  // Tools add their own canonical text, 8 for each of the two and 16 once; the request without
  // tools above has no such 16. That is 34 + 21 + 10 + 16 + 16 = 97.
  const auto raw_tools = raw_text + estimate_serialized_tokens(g, R"({"name":"t","parameters":{}})") +
                         estimate_serialized_tokens(g, R"({"name":"u"})") + 8 * 2 + 16;
  // The margin is applied once to the complete sum. Applying it to each piece would round up
  // several times.
  EXPECT_EQ(estimate_request_tokens(g, text_message, tools), g.with_margin(raw_tools));
}

TEST(TokenProfile, MarginsRoundUpAndSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    TokenProfile profile;
    std::uint64_t seven;
  } cases[] = {{TokenProfile::Gpt, 9}, {TokenProfile::Claude, 10}, {TokenProfile::Generic, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile.kind()));
    EXPECT_EQ(c.profile.with_margin(7), c.seven);
    EXPECT_EQ(c.profile.with_margin(0), 0u);
    // Adding the margin would pass the 64-bit range here. The result stays at the maximum, since a
    // wrapped value would make a huge request look tiny.
    EXPECT_EQ(c.profile.with_margin(kMax - 5), kMax);
    EXPECT_EQ(c.profile.with_margin(kMax), kMax);
  }
}

TEST(Compression, TokensUseTheProfileOfTheTurnsModel) {
  Compression compression;
  compression.model.model_id = "Claude-3";
  const std::vector<json::Value> messages = {parsed(R"({"role":"user","content":"你好"})")};
  EXPECT_EQ(compression.tokens(messages, {}), estimate_request_tokens(TokenProfile::Claude, messages, {}));
  // The profile follows the model id at the time of the call, so changing it on the same object
  // takes effect: 12 is Generic's empty frame.
  compression.model.model_id = "local";
  EXPECT_EQ(compression.tokens({}, {}), 12u);
}

}  // namespace
}  // namespace tvl::agent::context
