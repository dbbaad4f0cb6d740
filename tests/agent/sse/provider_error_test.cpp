// Provider error envelopes, context-length detection and key redaction.

#include <gtest/gtest.h>

#include "agent/sse/sse.h"
#include "json_text.h"

namespace {

namespace sse = tvl::agent::sse;
using tvl::error::Kind;

using tvl::test::json_of;

// The match ignores letter case and leading blanks and takes a straight or curly apostrophe, but
// it is tied to the start of the text, so an error that merely mentions the limit later is not
// classed as one.
TEST(ContextLength, MessagesThatOpenWithThePhrase) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The accepted wordings carry either a token count or a form of "exceed". Counts may have
  // thousands commas, and blanks around the colon and the ">" are optional. The near misses show
  // the edges: "is large" has no count, "exceededly" is not the whole word, and "prompt is too
  // long" lacks the two numbers.
  const Case cases[] = {
      {"This model's maximum context length is 128,000 tokens. However, you requested 130,000 tokens.", true},
      {"this model’s maximum context length is 8192 tokens", true},
      {"The model's maximum context length is 1 token", true},
      {"maximum context length exceeded", true},
      {"the maximum context length of 4096 tokens has been exceeded", true},
      {"  \n MAXIMUM CONTEXT LENGTH EXCEEDED", true},
      {"Your input (5000 tokens) exceeds the model's context window", true},
      {"Request exceeds the context window", true},
      {"prompt length exceeds maximum context length", true},
      {"input exceed this maximum context length", true},
      {"context window limit has been exceeded", true},
      {"Context size exceeded", true},
      {"context length exceeded, please shorten", true},
      {"prompt is too long: 210000 tokens > 200000 maximum", true},
      {"Prompt is too long:210,000 tokens>200,000 maximum", true},
      // The phrase must open the message.
      {"Error: This model's maximum context length is 8192 tokens", false},
      {"Error: maximum context length exceeded", false},
      // Near misses.
      {"maximum context length is large", false},
      {"maximum context length exceededly", false},
      {"context window is fine", false},
      {"prompt is too long", false},
      {"Your input exceeds the limit", false},
      {"rate limit exceeded", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text itself is the trace name, so a failing row shows which wording was misjudged.
    EXPECT_EQ(sse::is_context_length_message(c.text), c.expected);
  }
}

// Two ways lead to a match: the identifier context_length_exceeded in code, type, error_type or
// metadata.error_type, compared exactly, or a message that passes the wording test above.
TEST(ContextLength, ErrorObjects) {
  struct Case {
    const char* name;
    const char* json;
    bool expected;
  };
  // An unrelated code does not match by itself, and neither does the plain message beside it. A
  // bare string is treated as the message, but a message that is an object is not searched for
  // text inside it.
  const Case cases[] = {
      {"code", R"({"code":"context_length_exceeded","message":"whatever"})", true},
      {"type", R"({"type":"context_length_exceeded"})", true},
      {"error_type", R"({"error_type":"context_length_exceeded"})", true},
      {"metadata error_type", R"({"metadata":{"error_type":"context_length_exceeded"}})", true},
      {"code is case-sensitive", R"({"code":"Context_Length_Exceeded","message":"no"})", false},
      {"other code, plain message", R"({"code":"rate_limited","message":"slow down"})", false},
      {"message opens with the phrase", R"({"message":"This model's maximum context length is 8,192 tokens"})", true},
      {"message names it later", R"({"message":"Error: the maximum context length is 8,192 tokens"})", false},
      {"the value is the message", R"("prompt is too long: 3 tokens > 2 maximum")", true},
      {"message not a string", R"({"message":{"text":"maximum context length exceeded"}})", false},
      {"number", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse::is_provider_context_length_error(json_of(c.json)), c.expected);
  }
}

// The error member at the top comes first; a null there counts as absent and the choices are
// looked at. A choice qualifies only with finish_reason "error" and an error that is not null.
TEST(ProviderError, EnvelopeIsTheErrorMemberOrAFailedChoice) {
  struct Case {
    const char* name;
    const char* json;
    const char* envelope;  // null: none
  };
  // A choice without an index is accepted like index 0, while -1 is not. When two choices failed,
  // the one with index 0 is taken even if it stands second in the array.
  const Case cases[] = {
      {"top-level error", R"({"error":{"message":"x"}})", R"({"message":"x"})"},
      {"null error, failed choice", R"({"error":null,"choices":[{"index":0,"finish_reason":"error","error":{"type":"t"}}]})",
       R"({"type":"t"})"},
      {"choice without index", R"({"choices":[{"finish_reason":"error","error":"e"}]})", R"("e")"},
      {"second choice index 0 wins over index 1",
       R"({"choices":[{"index":1,"finish_reason":"error","error":"one"},{"index":0,"finish_reason":"error","error":"zero"}]})",
       R"("zero")"},
      {"choice with null error", R"({"choices":[{"index":0,"finish_reason":"error","error":null}]})", nullptr},
      {"choice that stopped", R"({"choices":[{"index":0,"finish_reason":"stop","error":"e"}]})", nullptr},
      {"signed index", R"({"choices":[{"index":-1,"finish_reason":"error","error":"e"}]})", nullptr},
      {"empty choices", R"({"choices":[]})", nullptr},
      {"not an object", R"([{"error":"x"}])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the result is a pointer to a value, which must not outlive
    // the reply it was found in.
    auto v = json_of(c.json);
    const auto* envelope = sse::provider_error_envelope(v);
    // Rows without an envelope stop here, since there is no expected JSON to parse.
    if (!c.envelope) {
      EXPECT_EQ(envelope, nullptr);
    } else {
      ASSERT_NE(envelope, nullptr);
      // Compares the values, not the addresses or the original spelling.
      EXPECT_EQ(*envelope, json_of(c.envelope));
    }
  }
}

// The first value is printed below the label, and the pointer names the error object that decides
// the kind.
TEST(ProviderError, TextAndKind) {
  auto details = json_of(R"({"type":"context_length_exceeded","b":1,"a":[true]})");
  auto e = sse::provider_error(sse::kStreamErrorLabel, details, &details);
  EXPECT_EQ(e.kind(), Kind::ContextLength);
  // The members come out sorted by key with an indent of two: the input order type, b, a is
  // printed as a, b, type. The text is therefore the same however the provider ordered them.
  EXPECT_EQ(e.detail(), "模型服务返回流式错误\n{\n  \"a\": [\n    true\n  ],\n  \"b\": 1,\n  \"type\": \"context_length_exceeded\"\n}");

  auto other = json_of(R"({"message":"overloaded"})");
  auto o = sse::provider_error(sse::kReplyErrorLabel, other, &other);
  EXPECT_EQ(o.kind(), Kind::Other);
  EXPECT_EQ(o.detail(), "模型服务返回错误\n{\n  \"message\": \"overloaded\"\n}");
  // The same details without an error object give Other: the kind is not read from the printed
  // details.
  EXPECT_EQ(sse::provider_error(sse::kReplyErrorLabel, details, nullptr).kind(), Kind::Other);

  // Details whose pretty form passes 64 KiB are left out entirely.
  tvl::json::Value big = tvl::json::Value::object();
  big.add("code", "context_length_exceeded");
  // 70,000 characters pass the limit of 65,536 bytes before the rest of the object is even
  // counted.
  big.add("message", std::string(70'000, 'x'));
  auto cut = sse::provider_error(sse::kReplyErrorLabel, big, &big);
  // Leaving out the text must not lose the kind, which is still read from the object's code.
  EXPECT_EQ(cut.kind(), Kind::ContextLength);
  EXPECT_EQ(cut.detail(), "模型服务返回错误（错误详情超过 64 KiB，已省略）");
}

// The key is replaced wherever it appears, both as written and as it looks inside a JSON string,
// and the text is then held to 64 KiB with a note when something was cut.
TEST(Redaction, RemovesRawAndEscapedKeyAndCutsLongTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> key;
    // Says that the source was already cut before it came here, so the note is added even to a
    // short text.
    bool truncated;
    std::string expected;
  };
  const std::string note(sse::kTruncatedNote);
  const std::string limit(65536, 'a');
  const std::string over(65537, 'a');
  // With the two three-byte characters added below, the text is 65,541 bytes, and byte 65,536
  // falls inside the first of them.
  std::string split(65535, 'a');
  split.append("你好");
  const std::string kept(65535, 'a');
  // For the key k"\y the second row holds it once raw and once with the quote and the backslash
  // escaped. Replacing only the raw form would leave the escaped one readable. An empty key must
  // be skipped, because an empty text matches at every position.
  const std::vector<Case> cases = {
      {"plain key", "bad key sk-123 given, sk-123!", "sk-123", false, "bad key [REDACTED] given, [REDACTED]!"},
      {"quote and backslash, raw and escaped", R"(raw k"\y and json "k\"\\y")", R"(k"\y)", false,
       R"(raw [REDACTED] and json "[REDACTED]")"},
      {"no key", "sk-123", std::nullopt, false, "sk-123"},
      {"empty key redacts nothing", "abc", "", false, "abc"},
      {"truncated source always gets the note", "short", std::nullopt, true, "short" + note},
      {"exactly 64 KiB is left alone", limit, std::nullopt, false, limit},
      {"longer is cut", over, std::nullopt, false, limit + note},
      // 65,535 ASCII bytes then a three-byte character: the cut moves back
      // to the character's start instead of splitting it.
      {"cut on a character boundary", split, std::nullopt, false, kept + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A view into the case's own string, which outlives the call. It stays nullopt when the row
    // has no key, which is kept apart from the row with an empty key.
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    EXPECT_EQ(sse::redact_model_error(c.text, key, c.truncated), c.expected);
  }
}

// Cancelled and ContextLength keep their kind, and the other kinds tried here turn into Other.
// Details and presentation arguments both pass through the redaction.
TEST(Redaction, CompletionErrorKeepsOnlyCancelledAndContextLengthAndTheKey) {
  EXPECT_TRUE(sse::completion_error(tvl::AppError::cancelled(), "k").is(Kind::Cancelled));
  auto ctx = sse::completion_error(tvl::AppError::context_length("too long for key k1"), "k1");
  EXPECT_EQ(ctx.kind(), Kind::ContextLength);
  // A context-length error keeps its bare detail, without a prefix.
  EXPECT_EQ(ctx.detail(), "too long for key [REDACTED]");
  auto inv = sse::completion_error(tvl::AppError::invalid("工具调用未完整结束"), std::nullopt);
  EXPECT_EQ(inv.kind(), Kind::Other);
  // As the kind changes to Other, the prefix that the old kind showed is written into the detail,
  // so the reader still sees that it was invalid input.
  EXPECT_EQ(inv.detail(), "无效输入: 工具调用未完整结束");
  // Retold, a refusal keeps the key the window renders it by, its arguments redacted.
  EXPECT_EQ(inv.presentation().key, "model.tool_call_unfinished");
  // The secret stands in both the message and a presentation argument, so redacting the detail
  // alone would still show it in the window.
  auto keyed = sse::completion_error(
      tvl::AppError::invalid("cut k1").keyed("model.reply_unfinished", {{"reason", "k1 length"}}), "k1");
  EXPECT_EQ(keyed.detail(), "无效输入: cut [REDACTED]");
  // The key given by keyed() survives the change of kind unchanged.
  EXPECT_EQ(keyed.presentation().key, "model.reply_unfinished");
  EXPECT_EQ(keyed.presentation().args.at("reason"), "[REDACTED] length");
  auto js = sse::completion_error(tvl::AppError::json("expected value", 1, 1), std::nullopt);
  EXPECT_EQ(js.kind(), Kind::Other);
  // Other adds no prefix of its own, so the retold text is shown once and not prefixed a second
  // time.
  EXPECT_EQ(js.detail(), js.display());
  // Only the start is compared, which leaves the way the position is written open.
  EXPECT_TRUE(js.detail().starts_with("序列化错误: expected value"));
}

}  // namespace
