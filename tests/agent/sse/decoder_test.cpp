// The event-stream decoder, the completion it assembles, and the buffered
// reply reader.

#include <gtest/gtest.h>

#include "agent/sse/sse.h"
#include "result_matchers.h"

namespace {

namespace sse = tvl::agent::sse;
using tvl::AppError;
using tvl::Result;
using tvl::error::Kind;
using tvl::runtime::CancellationToken;

// 64 MiB, far more than these streams need, so the tests that use it fail for their own reason and
// not for memory; the budget tests set small limits of their own.
constexpr std::uint64_t kBudget = 64ull << 20;

// What one decoding run produced.
struct Decoded {
  // Outcome of the last push that ran; with no chunks it stays at its default, success.
  Result<void> result;
  std::string text;       // the deltas' reply text, concatenated
  std::string reasoning;  // the deltas' reasoning text, concatenated
  // Counts calls of the sink, not events: an event that brings no text or reasoning adds nothing
  // here.
  int deltas = 0;
};

// Pushes all chunks through one decoder, so a line or character cut at a chunk's end is finished
// by the next chunk. The completion belongs to the caller and can still be examined after the
// decoder is gone.
Decoded feed(sse::Completion& completion, const std::vector<std::string_view>& chunks,
             const CancellationToken& token = {}, std::optional<std::string_view> key = std::nullopt) {
  Decoded out;
  sse::SseDecoder decoder(kBudget);
  // Always reports success, so a failure in `result` comes from the decoder or the completion, not
  // from the sink.
  sse::DeltaSink sink = [&out](sse::Delta d) -> Result<void> {
    out.text += d.text();
    out.reasoning += d.reasoning();
    ++out.deltas;
    return {};
  };
  for (auto chunk : chunks) {
    out.result = decoder.push(chunk, completion, token, key, sink);
    // Stopping here keeps the first error; another push would overwrite it.
    if (!out.result) break;
  }
  return out;
}

Decoded feed_whole(sse::Completion& completion, std::string_view stream) {
  return feed(completion, {stream});
}

// A recorded reply: reasoning, text with characters of several UTF-8 lengths,
// two tool calls whose ids, names and arguments arrive in fragments (the
// second call's first fragment before the first call's), usage, comments,
// event names and CRLF line ends.
const std::string kRecorded =
    ": keep-alive comment\r\n"
    "\r\n"
    "event: message\r\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"想一想…\"}}]}\r\n"
    "\r\n"
    "data:{\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\" done\"}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Héllo, 世界 🌍\"}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"!\",\"tool_calls\":[{\"index\":1,\"id\":\"call_b\","
    "\"type\":\"function\",\"function\":{\"name\":\"read_\",\"arguments\":\"{\\\"pa\"}}]}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"list_games\","
    "\"arguments\":\"\"}}]}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":"
    "{\"arguments\":\"{}\"}},{\"index\":1,\"id\":\"ignored\",\"function\":{\"name\":\"file\",\"arguments\":"
    "\"th\\\":\\\"C:\\\\\\\\游戏\\\"}\"}}]}}]}\r\n"
    "\r\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\r\n"
    "\r\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34,\"total_tokens\":46}}\r\n"
    "\r\n"
    "data: [DONE]\r\n"
    "\r\n";

// Checks shared by the whole, split and byte-by-byte runs, which must all end in the same state.
// Its ASSERTs leave only this function, so a caller that loops has to ask HasFatalFailure()
// itself.
void expect_recorded(const sse::Completion& c, const Decoded& d) {
  TVL_ASSERT_OK(d.result);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.content(), "Héllo, 世界 🌍!");
  EXPECT_EQ(c.reasoning(), "想一想… done");
  // The sink must have seen the same text that the completion gathered, with no piece lost or sent
  // twice.
  EXPECT_EQ(d.text, c.content());
  EXPECT_EQ(d.reasoning, c.reasoning());
  // Two reasoning events, the greeting, and the "!" that shares its event with a tool call make 4.
  // Events with only tool-call fragments, the finish reason, the usage and [DONE] do not reach the
  // sink.
  EXPECT_EQ(d.deltas, 4);
  EXPECT_EQ(c.finish_reason(), "tool_calls");
  ASSERT_TRUE(c.usage());
  EXPECT_EQ(*c.usage(), *tvl::json::parse(R"({"prompt_tokens":12,"completion_tokens":34,"total_tokens":46})"));
  auto calls = c.calls();
  TVL_ASSERT_OK(calls);
  ASSERT_EQ(calls->size(), 2u);
  // Calls come out by index, not by arrival: index 1 opened first in the stream but is second
  // here. The id of call_a came one event after its name.
  EXPECT_EQ((*calls)[0], (sse::ToolCall{"call_a", "list_games", "{}"}));
  // Name and arguments are joined from their fragments, "read_" + "file", but the id is not: the
  // first one stays and the later "ignored" has no effect.
  EXPECT_EQ((*calls)[1], (sse::ToolCall{"call_b", "read_file", R"({"path":"C:\\游戏"})"}));
}

TEST(SseDecoder, RecordedStreamWhole) {
  sse::Completion c(kBudget);
  auto d = feed_whole(c, kRecorded);
  expect_recorded(c, d);
  // The arguments go out as a JSON string, not as an object, so they are escaped once more: the
  // two backslashes of the path become four.
  auto as_json = (*c.calls())[1].as_json();
  EXPECT_EQ(*tvl::json::to_text(as_json),
            R"({"id":"call_b","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"C:\\\\游戏\"}"}})");
}

TEST(SseDecoder, EverySplitPointDecodesTheSame) {
  // Includes splits inside every multi-byte character and between every CR
  // and its LF.
  for (std::size_t i = 0; i <= kRecorded.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view all = kRecorded;
    sse::Completion c(kBudget);
    auto d = feed(c, {all.substr(0, i), all.substr(i)});
    expect_recorded(c, d);
    // One bad split is enough; without this, each later split could repeat the same failure.
    if (HasFatalFailure()) return;
  }
  // Read after the loop, when its completions and decoders are destroyed: every byte they reserved
  // must have been given back to the shared counter.
  EXPECT_EQ(sse::reserved_model_memory().load(), 0u);
}

// The hardest split: the four bytes of "🌍" come in four pushes, and each CR is seen before its LF.
// The views point into kRecorded, which outlives them.
TEST(SseDecoder, OneByteAtATime) {
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kRecorded.size(); ++i) bytes.push_back(std::string_view(kRecorded).substr(i, 1));
  sse::Completion c(kBudget);
  auto d = feed(c, bytes);
  expect_recorded(c, d);
}

TEST(SseDecoder, LineAndFieldRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;  // expected reply text when the stream decodes
  };
  // The first line feed ends the line; the second makes the empty line that dispatches the event.
  auto event = [](std::string line) { return line + "\n\n"; };
  const std::string done = "data: [DONE]\n\n";
  // Each row would give another text if its rule broke: a counted DATA line would turn "c" into
  // "xc". Of the choice indexes, the number 1 is skipped, while -1 and the string "1" are read.
  // The reasoning row expects no reply text, since reasoning is kept apart. In the last row even a
  // bad UTF-8 byte after [DONE] in the same chunk raises no error.
  const Case cases[] = {
      {"value right after the colon", event(R"(data:{"choices":[{"delta":{"content":"a"}}]})") + done, "a"},
      {"one space is dropped", event(R"(data: {"choices":[{"delta":{"content":"a"}}]})") + done, "a"},
      {"event name, id, retry and comment lines are ignored",
       "event: x\nid: 3\nretry: 10\n: note\n" + event(R"(data: {"choices":[{"delta":{"content":"b"}}]})") + done,
       "b"},
      {"capital DATA is no data line",
       "DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n" + event(R"(data: {"choices":[{"delta":{"content":"c"}}]})") + done,
       "c"},
      {"leading space makes no data line", " data: {}\n\n" + done, ""},
      {"carriage returns alone do not end lines",
       "data: {\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\r\r\n\r\n" + done, "d"},
      {"empty lines without data dispatch nothing", "\n\n\n" + event(R"(data: {"choices":null})") + done, ""},
      {"reasoning field as fallback",
       event(R"(data: {"choices":[{"delta":{"reasoning":"r"}}]})") + done, ""},
      {"index 1 is skipped, -1 is read",
       event(R"(data: {"choices":[{"index":1,"delta":{"content":"no"}},{"index":-1,"delta":{"content":"yes"}}]})") + done,
       "yes"},
      {"index of another type is read", event(R"(data: {"choices":[{"index":"1","delta":{"content":"s"}}]})") + done,
       "s"},
      {"[DONE] with surrounding spaces", event(R"(data: {"choices":[{"delta":{"content":"e"}}]})") + "data:   [DONE]  \n\n",
       "e"},
      {"rest of the chunk after [DONE] is dropped",
       event(R"(data: {"choices":[{"delta":{"content":"f"}}]})") + done + "data: garbage\n\ndata: \xff\n\n", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sse::Completion completion(kBudget);
    auto d = feed_whole(completion, c.stream);
    TVL_ASSERT_OK(d.result);
    // Every stream above ends in [DONE], so this also shows that the odd lines before it did not
    // stop the decoder.
    EXPECT_TRUE(completion.done());
    EXPECT_EQ(completion.content(), c.content);
  }
}

// Three streams on how a data value is built: one space after the colon is dropped, and several
// data lines of one event are joined with a line feed.
TEST(SseDecoder, DataValueKeepsASecondSpace) {
  sse::Completion completion(kBudget);
  // Two spaces: the value starts with one, which JSON accepts as white space.
  auto d = feed_whole(completion, "data:  {\"choices\":[{\"delta\":{\"content\":\"g\"}}]}\n\n");
  ASSERT_TRUE(d.result);
  EXPECT_EQ(completion.content(), "g");
  // Two data lines are joined with a line feed: "a\nb" is not JSON.
  sse::Completion two(kBudget);
  auto joined = feed_whole(two, "data: a\ndata: b\n\n");
  ASSERT_FALSE(joined.result);
  // A parse error inside an event reaches the caller of push() as Kind::Other with its text in the
  // detail. Only the start is compared, as the rest depends on the parser.
  EXPECT_EQ(joined.result.error().kind(), Kind::Other);
  EXPECT_TRUE(joined.result.error().detail().starts_with("序列化错误: ")) << joined.result.error().detail();
  // A data line and a JSON spread over two lines is one event.
  sse::Completion spread(kBudget);
  // The joining line feed falls after "choices":, where JSON allows white space, so the two halves
  // parse as one object.
  auto ok = feed_whole(spread, "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"h\"}}]}\n\n");
  TVL_ASSERT_OK(ok.result);
  EXPECT_EQ(spread.content(), "h");
}

// Errors that end a stream, in two groups. What the decoder finds itself, such as bad UTF-8, stays
// Kind::Invalid. What the completion refuses arrives as Kind::Other, with the first kind left as a
// prefix in the text, unless it is a context length error, which keeps a kind of its own.
TEST(SseDecoder, Failures) {
  struct Case {
    const char* name;
    std::string stream;
    Kind kind;
    std::string detail;  // empty: not checked
  };
  // In the first row 0xc3 opens a two-byte character and 0x28 cannot continue it. The second row
  // has no empty line after it, so UTF-8 is checked as a line ends, before a comment is ignored.
  // Context length is recognised both in metadata.error_type of an error event and in the type of
  // a failed choice's error.
  const Case cases[] = {
      {"invalid UTF-8 in a line", "data: {\"choices\":[{\"delta\":{\"content\":\"\xc3\x28\"}}]}\n\n", Kind::Invalid,
       "SSE UTF-8 无效"},
      {"invalid UTF-8 in an ignored line", ": \xff\n", Kind::Invalid, "SSE UTF-8 无效"},
      {"event after [DONE] in a later chunk is refused by accept", "", Kind::Invalid, ""},
      {"not JSON", "data: {oops\n\n", Kind::Other, ""},
      {"not an object", "data: [1]\n\n", Kind::Other, "无效输入: 模型流事件必须为 JSON 对象"},
      {"choices is an object", "data: {\"choices\":{}}\n\n", Kind::Other, "无效输入: 模型流事件的 choices 不是数组"},
      {"tool call without index", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"x\"}]}}]}\n\n", Kind::Other,
       "无效输入: tool_calls index 无效"},
      {"tool call with negative index", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-1}]}}]}\n\n",
       Kind::Other, "无效输入: tool_calls index 无效"},
      {"error event", "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", Kind::Other,
       "模型服务返回流式错误\n{\n  \"error\": {\n    \"message\": \"overloaded\"\n  }\n}"},
      {"error event with context length metadata",
       "data: {\"error\":{\"message\":\"x\",\"metadata\":{\"error_type\":\"context_length_exceeded\"}}}\n\n",
       Kind::ContextLength, ""},
      {"failed choice with context length type",
       "data: {\"choices\":[{\"index\":0,\"finish_reason\":\"error\",\"error\":{\"type\":\"context_length_exceeded\"}}]}\n\n",
       Kind::ContextLength, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty stream marks the one case that push() cannot show, because the rest of a chunk
    // after [DONE] is dropped; it calls accept() directly.
    if (c.stream.empty()) {
      sse::Completion completion(kBudget);
      // accept() takes the bare value of an event, without "data:" or line ends.
      ASSERT_TRUE(completion.accept("[DONE]"));
      auto again = completion.accept("{}");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().detail(), "SSE 在结束后继续发送数据");
      continue;
    }
    sse::Completion completion(kBudget);
    auto d = feed_whole(completion, c.stream);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().kind(), c.kind) << d.result.error().debug();
    if (!c.detail.empty()) {
      EXPECT_EQ(d.result.error().detail(), c.detail);
    }
  }
}

// An error event is copied into the error's detail, so a key that the service echoes would show up
// there; passing the key to push() has it replaced.
TEST(SseDecoder, KeyIsRedactedFromStreamErrors) {
  sse::Completion completion(kBudget);
  auto d = feed(completion, {"data: {\"error\":{\"message\":\"bad key sk-secret\"}}\n\n"}, {}, "sk-secret");
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().detail().find("sk-secret"), std::string::npos);
  EXPECT_NE(d.result.error().detail().find("[REDACTED]"), std::string::npos);
}

// Two ways to stop early: a token cancelled before the first push, and a sink that returns an
// error.
TEST(SseDecoder, CancellationAndSinkErrorsStopTheStream) {
  const std::string stream = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  CancellationToken token;
  token.cancel();
  sse::Completion cancelled(kBudget);
  auto d = feed(cancelled, {stream}, token);
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().kind(), Kind::Cancelled);
  // The chunk holds a complete event, yet the cancelled token keeps its text from the sink.
  EXPECT_EQ(d.deltas, 0);

  sse::Completion completion(kBudget);
  sse::SseDecoder decoder(kBudget);
  int calls = 0;
  // Two events in one chunk: the sink refuses the first, so the second must not be delivered. The
  // sink's own kind comes back, not Kind::Other as for a bad event.
  auto pushed = decoder.push(stream + stream, completion, {}, std::nullopt, [&](sse::Delta) -> Result<void> {
    ++calls;
    return tvl::fail(AppError::conflict("caller stopped"));
  });
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), Kind::Conflict);  // unchanged
  EXPECT_EQ(calls, 1);
}

// A reply that never ends must be refused by its memory use, while completion and decoder share
// one limit of 1 MiB.
TEST(SseDecoder, EndlessContentHitsTheBudget) {
  constexpr std::uint64_t kSmall = 1 << 20;
  sse::Completion completion(kSmall);
  sse::SseDecoder decoder(kSmall);
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
  Result<void> r;
  int events = 0;
  // At 1000 characters an event, 1049 events already pass 1,048,576 bytes, so the bound of 100,000
  // only keeps the test finite if the budget is not enforced.
  while (r && events < 100'000) {
    r = decoder.push(event, completion, {}, std::nullopt, [](sse::Delta) -> Result<void> { return {}; });
    ++events;
  }
  ASSERT_FALSE(r);
  // Only the end is compared, since push() puts a prefix before the completion's message; the
  // buffered reader gives the same text bare.
  EXPECT_TRUE(r.error().detail().ends_with("模型回复超出本机可安全处理的内存，未执行工具调用")) << r.error().detail();
  // Checked with both objects still alive, so it covers what they hold together at the moment of
  // refusal.
  EXPECT_LE(sse::reserved_model_memory().load(), kSmall);
  // More than 262,144 bytes of text must have fitted, at least 263 events, so bookkeeping may not
  // eat most of the budget.
  EXPECT_GT(completion.content().size(), kSmall / 4);
}

// Text without a line end never becomes an event, so the decoder's own buffer has to be limited
// too.
TEST(SseDecoder, LongLineAcrossChunksIsBudgeted) {
  constexpr std::uint64_t kSmall = 64 * 1024;
  sse::Completion completion(kSmall);
  sse::SseDecoder decoder(kSmall);
  const std::string piece(4096, 'a');
  Result<void> r;
  // Each push adds 4102 bytes to the same line, "data: " included. Fifteen make 61,530 and sixteen
  // 65,632, just over the limit of 65,536. The empty sink is never called, as no event is
  // completed.
  for (int i = 0; r && i < 100; ++i) r = decoder.push("data: " + piece, completion, {}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Invalid);  // the decoder's own refusal, unchanged
  decoder.release();
}

// Checks the assembled reply as a whole: validate() decides whether its finish reason, its calls
// and its end fit together before a tool may run.
TEST(Completion, Validation) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // data texts; "[DONE]" is added unless `unfinished`
    bool unfinished;
    Kind kind;  // Kind::Presented for success
    std::string detail;
  };
  // A fragment may hold several calls separated by a comma, as the repeated id case does.
  auto call = [](std::string fragment) {
    return R"({"choices":[{"delta":{"tool_calls":[)" + fragment + "]}}]}";
  };
  auto finish = [](std::string reason) { return R"({"choices":[{"delta":{},"finish_reason":")" + reason + R"("}]})"; };
  const std::string text = R"({"choices":[{"delta":{"content":"hi"}}]})";
  // The length limits are tested on both sides: an id of 256 bytes and a name of 128 pass, 257 and
  // 129 fail. Empty arguments are a JSON error and are not read as {}. A finish reason of "stop"
  // does not go with calls, nor "tool_calls" with none, and a later null does not erase a reason
  // already given.
  const Case cases[] = {
      {"stop with text", {text, finish("stop")}, false, Kind::Presented, ""},
      {"not done", {text, finish("stop")}, true, Kind::Invalid, "模型流意外断开，工具不会执行"},
      {"stop with a call",
       {call(R"({"index":0,"id":"a","function":{"name":"n","arguments":"{}"}})"), finish("stop")},
       false,
       Kind::Invalid,
       "工具调用未完整结束"},
      {"tool_calls without calls", {text, finish("tool_calls")}, false, Kind::Invalid, "工具调用未完整结束"},
      {"length", {text, finish("length")}, false, Kind::Invalid,
       "模型回复未完整结束，工具不会执行 (finish_reason = length)"},
      {"no finish reason", {text}, false, Kind::Invalid, "模型回复未完整结束，工具不会执行 (finish_reason = 缺失)"},
      {"null finish reason keeps the last",
       {finish("stop"), R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}]})"},
       false,
       Kind::Presented,
       ""},
      {"empty arguments",
       {call(R"({"index":0,"id":"a","function":{"name":"n","arguments":""}})"), finish("tool_calls")},
       false,
       Kind::Json,
       ""},
      {"arguments not an object",
       {call(R"({"index":0,"id":"a","function":{"name":"n","arguments":"[1]"}})"), finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具参数必须为 JSON 对象"},
      {"missing id",
       {call(R"({"index":0,"function":{"name":"n","arguments":"{}"}})"), finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具调用缺少或重复 ID/名称"},
      {"missing name",
       {call(R"({"index":0,"id":"a","function":{"arguments":"{}"}})"), finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具调用缺少或重复 ID/名称"},
      {"repeated id",
       {call(R"({"index":0,"id":"a","function":{"name":"n","arguments":"{}"}},{"index":3,"id":"a","function":{"name":"m","arguments":"{}"}})"),
        finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具调用缺少或重复 ID/名称"},
      {"id of 257 bytes",
       {call(R"({"index":0,"id":")" + std::string(257, 'i') + R"(","function":{"name":"n","arguments":"{}"}})"),
        finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具调用缺少或重复 ID/名称"},
      {"id of 256 bytes, name of 128",
       {call(R"({"index":0,"id":")" + std::string(256, 'i') + R"(","function":{"name":")" + std::string(128, 'n') +
             R"(","arguments":"{}"}})"),
        finish("tool_calls")},
       false,
       Kind::Presented,
       ""},
      {"name of 129 bytes",
       {call(R"({"index":0,"id":"a","function":{"name":")" + std::string(129, 'n') + R"(","arguments":"{}"}})"),
        finish("tool_calls")},
       false,
       Kind::Invalid,
       "工具调用缺少或重复 ID/名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sse::Completion completion(kBudget);
    // Even the faulty replies are accepted event by event, because a missing id or name could
    // still arrive in a later fragment; the fault shows in validate().
    for (const auto& e : c.events) ASSERT_TRUE(completion.accept(e)) << e;
    // Without [DONE] a reply counts as cut off, even when it has text and the finish reason
    // "stop".
    if (!c.unfinished) {
      ASSERT_TRUE(completion.accept("[DONE]"));
    }
    auto v = completion.validate();
    // Kind::Presented stands for success in these tables, so no row can use it for an expected
    // error.
    if (c.kind == Kind::Presented) {
      TVL_EXPECT_OK(v);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), c.kind);
    if (!c.detail.empty()) {
      EXPECT_EQ(v.error().detail(), c.detail);
    }
    // calls() refuses as well, so a caller that forgets validate() still gets no tool calls from a
    // bad reply.
    EXPECT_FALSE(completion.calls());
  }
}

// Events that bring no text: null choices or null usage leave the state as it was, while a new
// usage record replaces the old one and is not added to it.
TEST(Completion, ChoicesNullChangesNothingAndUsageIsReplaced) {
  sse::Completion completion(kBudget);
  auto d = completion.accept(R"({"choices":null})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  ASSERT_TRUE(completion.accept(R"({"usage":{"total_tokens":1}})"));
  // Both usage records have the same size, so an equal reservation after the second one is
  // possible only if the first one's was returned.
  const auto after_first = completion.memory().reserved();
  ASSERT_TRUE(completion.accept(R"({"usage":null})"));
  EXPECT_EQ(*completion.usage(), *tvl::json::parse(R"({"total_tokens":1})"));
  ASSERT_TRUE(completion.accept(R"({"usage":{"total_tokens":2}})"));
  EXPECT_EQ(*completion.usage(), *tvl::json::parse(R"({"total_tokens":2})"));
  EXPECT_EQ(completion.memory().reserved(), after_first);  // the old record's share went back
  EXPECT_TRUE(completion.content().empty());
}

// Replies that come as one JSON body are read more strictly than a stream: role and finish reason
// are required, there must be exactly one choice, and duplicate members are refused.
TEST(Completion, BufferedReplies) {
  struct Case {
    const char* name;
    std::string body;
    Kind kind;  // Kind::Presented for success
    std::string detail;
  };
  // `message` is inserted as raw JSON, so a row can leave members out or give them a wrong value.
  auto reply = [](std::string message, std::string finish = "stop") {
    return R"({"id":"x","choices":[{"index":0,"finish_reason":")" + finish + R"(","message":)" + message +
           R"(}],"usage":{"total_tokens":3}})";
  };
  // A body of the wrong shape is Kind::Json; one that parses but cannot be used is Kind::Invalid.
  // An error member is looked at first: with an empty choices array beside it, the result is
  // ContextLength and not the Json of "empty choices". The detail prints the error member alone,
  // where a stream error prints the whole event. Reasoning without text or calls is no reply.
  const Case cases[] = {
      {"text reply", reply(R"({"role":"assistant","content":"hello"})"), Kind::Presented, ""},
      {"tool call reply",
       reply(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"{\"a\":1}"}}]})",
             "tool_calls"),
       Kind::Presented, ""},
      {"only reasoning", reply(R"({"role":"assistant","content":"","reasoning_content":"hm"})"), Kind::Invalid,
       "模型未返回回复正文或工具调用"},
      {"no choices", R"({"usage":null})", Kind::Invalid, "模型回复缺少 choices"},
      {"null choices", R"({"choices":null})", Kind::Invalid, "模型回复缺少 choices"},
      {"empty choices", R"({"choices":[]})", Kind::Json, ""},
      {"two choices",
       R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"a"}},{"finish_reason":"stop","message":{"role":"assistant","content":"b"}}]})",
       Kind::Json, ""},
      {"missing finish reason", R"({"choices":[{"message":{"role":"assistant","content":"a"}}]})", Kind::Json, ""},
      {"null finish reason", R"({"choices":[{"finish_reason":null,"message":{"role":"assistant","content":"a"}}]})",
       Kind::Json, ""},
      {"missing role", R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}}]})", Kind::Json, ""},
      {"duplicate member", R"({"choices":null,"choices":null})", Kind::Json, ""},
      {"not JSON", "<html>", Kind::Json, ""},
      {"user message", reply(R"({"role":"user","content":"hello"})"), Kind::Invalid, "模型回复不是预期的助手消息"},
      {"second index",
       R"({"choices":[{"index":1,"finish_reason":"stop","message":{"role":"assistant","content":"a"}}]})",
       Kind::Invalid, "模型回复不是预期的助手消息"},
      {"top-level error", R"({"error":{"message":"quota"}})", Kind::Other,
       "模型服务返回错误\n{\n  \"message\": \"quota\"\n}"},
      {"top-level context length error", R"({"error":{"code":"context_length_exceeded"}})", Kind::ContextLength, ""},
      {"error in a body that is not a reply", R"({"choices":[],"error":{"code":"context_length_exceeded"}})",
       Kind::ContextLength, ""},
      {"failed choice",
       R"({"choices":[{"index":0,"finish_reason":"error","message":{"role":"assistant"},"error":{"message":"boom"}}]})",
       Kind::Other, "模型服务返回错误\n{\n  \"message\": \"boom\"\n}"},
      {"other call type",
       reply(R"({"role":"assistant","tool_calls":[{"id":"c","type":"custom","function":{"name":"n","arguments":"{}"}}]})",
             "tool_calls"),
       Kind::Invalid, "不支持的工具调用类型"},
      {"call arguments not JSON",
       reply(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"n","arguments":"{"}}]})",
             "tool_calls"),
       Kind::Json, ""},
      {"length", reply(R"({"role":"assistant","content":"a"})", "length"), Kind::Invalid,
       "模型回复未完整结束，工具不会执行 (finish_reason = length)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A counter for each case, so what other tests reserve cannot disturb the sums below.
    std::atomic<std::uint64_t> counter{0};
    {
      // The inner block destroys the reply before the counter is read again.
      auto r = sse::Completion::from_buffered_json(c.body, counter, kBudget);
      if (c.kind == Kind::Presented) {
        TVL_ASSERT_OK(r);
        EXPECT_TRUE(r->done());
        // What parsing needed for a while must be gone by now, leaving the reply's own share; the
        // next line rules out a match of 0 with 0.
        EXPECT_EQ(counter.load(), r->memory().reserved());
        EXPECT_GT(r->memory().reserved(), 0u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
        if (!c.detail.empty()) {
          EXPECT_EQ(r.error().detail(), c.detail);
        }
      }
    }
    // Zero on both paths: a good reply frees its share when destroyed, and a refused one may leave
    // nothing behind.
    EXPECT_EQ(counter.load(), 0u);
  }
}

// Reads the parts of a good reply, here with its reasoning in the "reasoning" field and two calls.
TEST(Completion, BufferedReplyContentAndDelta) {
  std::atomic<std::uint64_t> counter{0};
  auto r = sse::Completion::from_buffered_json(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":"text","reasoning":"why","tool_calls":[{"id":"a","type":"function","function":{"name":"x","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"y","arguments":"{\"k\":2}"}}]}}],"usage":{"total_tokens":9}})",
      counter, kBudget);
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->content(), "text");
  EXPECT_EQ(r->reasoning(), "why");
  EXPECT_EQ(r->tool_calls().size(), 2u);
  // Calls in a buffered reply carry no index, so their place in the array counts: the second call
  // is at 1.
  EXPECT_EQ(r->tool_calls().at(1).arguments, R"({"k":2})");
  // Gives the whole reply as a single delta, so a caller can treat it like streamed text.
  auto d = r->buffered_delta();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text(), "text");
  EXPECT_EQ(d->reasoning(), "why");
  // A budget too small for the body refuses before parsing.
  std::atomic<std::uint64_t> small{0};
  // The body has 14 bytes against a budget of 10. With enough memory the same body fails as
  // Kind::Json for its empty choices, so the memory message shows that the budget is checked
  // first.
  auto refused = sse::Completion::from_buffered_json(R"({"choices":[]})", small, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "模型回复超出本机可安全处理的内存，未执行工具调用");
}

}  // namespace
