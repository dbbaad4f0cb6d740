// The chat-completions client against a real HTTP server on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/client/client.h"
#include "http_server.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using namespace std::chrono_literals;
namespace client = tvl::agent::client;
namespace sse = tvl::agent::sse;
using tvl::AppError;
using tvl::Result;
using tvl::error::Kind;
using tvl::json::Value;
using tvl::runtime::CancellationToken;
using tvl::test::Framing;
using tvl::test::HttpExchange;
using tvl::test::HttpServer;

// The configured base path is /v1, and the client has to add the rest. A wrongly joined URL would
// miss the route registered here.
constexpr std::string_view kPath = "/v1/chat/completions";

// The blank line is what ends an event in the SSE format. The data must hold no line break, as the
// rest would then be read as another field.
std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
// The text goes into the JSON literal without escaping, so pass none with quotes, backslashes or
// control characters.
std::string content_event(std::string_view text) {
  return event(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}
std::string finish_event(std::string_view reason) {
  return event(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) + R"("}]})");
}
const std::string kDone = event("[DONE]");

// The shortest stream that counts as complete: some content, a finish reason and [DONE]. Tests
// that want a broken stream leave out the end of it.
std::string good_stream(std::string_view text = "hello") { return content_event(text) + finish_event("stop") + kDone; }

tvl::test::HeaderList sse_headers() { return {{"Content-Type", "text/event-stream"}}; }

tvl::test::Handler stream_reply(std::string body) {
  // The body is captured by value because the handler is kept by the server and runs after this
  // function has returned. Every request gets the same answer.
  return [body](HttpExchange& ex) {
    ex.head(200, sse_headers());
    ex.write(body);
  };
}

client::ModelConfig config_for(const HttpServer& server, std::optional<std::string> key = std::nullopt,
                               std::string base_path = "/v1") {
  client::ModelConfig c;
  c.base_url = server.url(base_path);
  c.model_id = "test-model";
  // No key and an empty key are different states: without one the field stays unset and no
  // Authorization header is expected, while an empty one still yields a header.
  if (key) c.api_key = tvl::settings::SecretText(*key);
  return c;
}

// Delays of 1 to 4 ms keep the tests that go through retries fast.
client::ClientOptions fast_options() {
  client::ClientOptions o;
  o.first_retry_delay = 1ms;
  o.max_retry_delay = 4ms;
  return o;
}

// The order of the add calls matters, since RequestShape compares the request body as text and
// expects role before content.
const std::vector<Value> kMessages = [] {
  Value m = Value::object();
  m.add("role", "user");
  m.add("content", "hi");
  return std::vector<Value>{m};
}();

// Records every delta with the flags it came with, acting on each one.
struct Recorder {
  // Holds the flags as they were on entry, before the callback changes them.
  struct Seen {
    std::string text;
    std::string reasoning;
    bool replace;
    bool delivered;
  };
  std::vector<Seen> seen;
  client::DeltaCallback callback() {
    // The flags work in both directions: the client says whether earlier output must be replaced,
    // and the callback reports back what it has done. They are recorded first, then replace is
    // cleared and delivery is set. The lambda holds this, so the Recorder must outlive the
    // request.
    return [this](sse::Delta d, client::Delivery& flags) -> Result<void> {
      seen.push_back({d.text(), d.reasoning(), flags.replace_previous_output, flags.output_delivered});
      flags.replace_previous_output = false;
      flags.output_delivered = true;
      return {};
    };
  }
};

// Sends the shared messages. By default there is no callback, no tools and a fresh token that
// nobody cancels.
Result<sse::Completion> run(const client::ModelClient& c, const client::ModelConfig& config,
                            client::DeltaCallback cb = {}, std::span<const Value> tools = {},
                            const CancellationToken& token = {}) {
  return c.stream(config, kMessages, tools, token, cb);
}

// The body is compared as text, which fixes the order of its members too: reasoning_effort and
// tools follow the stream options and are left out when not set. The base paths with one and with
// three trailing slashes must reach the same target.
TEST(ModelClient, RequestShape) {
  struct Case {
    const char* name;
    std::string base_path;
    std::optional<std::string> key;
    std::optional<tvl::settings::ReasoningEffort> effort;
    bool with_tools;
    std::optional<std::string> authorization;  // expected header, none when absent
    std::string body;
  };
  const std::string messages = R"([{"role":"user","content":"hi"}])";
  const std::string tools = R"([{"type":"function","function":{"name":"f","parameters":{}}}])";
  const Case cases[] = {
      {"no key, no effort, no tools, three trailing slashes", "/v1///", std::nullopt, std::nullopt, false, std::nullopt,
       R"({"model":"test-model","messages":)" + messages +
           R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"empty key sends a bare bearer", "/v1", "", std::nullopt, false, "Bearer",
       R"({"model":"test-model","messages":)" + messages +
           R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"key, effort and tools", "/v1/", "sk-1", tvl::settings::ReasoningEffort::High, true, "Bearer sk-1",
       R"({"model":"test-model","messages":)" + messages +
           R"(,"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high","tools":)" + tools +
           "}"},
  };
  // Input and expected body come from one string: the array is parsed and its single element
  // handed to the client, which must write it back unchanged.
  const auto tool_values = std::vector<Value>{*tvl::json::parse(tools)->items().begin()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list, so requests[0] belongs to this
    // case.
    HttpServer server;
    server.route(std::string(kPath), stream_reply(good_stream()));
    auto config = config_for(server, c.key, c.base_path);
    config.reasoning_effort = c.effort;
    client::ModelClient model;
    auto r = model.stream(config, kMessages, c.with_tools ? std::span<const Value>(tool_values) : std::span<const Value>(),
                          {}, {});
    TVL_ASSERT_OK(r);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kPath);
    EXPECT_EQ(req.header("Accept"), "text/event-stream");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Both sides are optional, so this also checks that the header is absent when no key was
    // configured.
    EXPECT_EQ(req.header("Authorization"), c.authorization);
    EXPECT_FALSE(req.header("User-Agent"));
    EXPECT_EQ(req.body, c.body);
  }
}

TEST(ModelClient, StreamedReplyReachesTheCallbackInOrder) {
  HttpServer server;
  const std::string body =
      event(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") + content_event("Hel") +
      content_event("lo") +
      event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"list","arguments":"{\"a\""}}]}}]})") +
      event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})") +
      event(R"({"choices":[],"usage":{"total_tokens":7}})") + kDone;
  // Split into odd pieces so that events straddle the chunks.
  std::vector<std::string> pieces;
  // The 37-byte steps ignore event and line boundaries, so the client must join the pieces before
  // it parses. With a delay of 0 ms they may still arrive together.
  for (std::size_t i = 0; i < body.size(); i += 37) pieces.push_back(body.substr(i, 37));
  server.route(std::string(kPath), HttpServer::pieces(200, pieces, 0ms, Framing::Chunked, sse_headers()));
  client::ModelClient model;
  Recorder rec;
  auto r = run(model, config_for(server), rec.callback());
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->content(), "Hello");
  EXPECT_EQ(r->reasoning(), "think");
  EXPECT_EQ(*r->usage(), *tvl::json::parse(R"({"total_tokens":7})"));
  auto calls = r->calls();
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  // The first fragment brings id, name and the text {"a" and the second only :1}. They share index
  // 0 and are joined to {"a":1}.
  EXPECT_EQ((*calls)[0], (sse::ToolCall{"c1", "list", R"({"a":1})"}));
  // The reasoning and the two pieces of text reach the callback. Tool-call fragments and usage do
  // not; they are found in the completion.
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].reasoning, "think");
  EXPECT_EQ(rec.seen[1].text, "Hel");
  EXPECT_EQ(rec.seen[2].text, "lo");
  for (const auto& s : rec.seen) EXPECT_FALSE(s.replace);
  // The first delta finds nothing delivered. The second sees true because the recorder set the
  // flag, which shows that the client keeps it between calls.
  EXPECT_FALSE(rec.seen[0].delivered);
  EXPECT_TRUE(rec.seen[1].delivered);
  // Overwriting the result destroys the completion and with it the memory it had reserved. The
  // counter can be expected at zero only after that.
  r = tvl::fail(AppError::other("dropped"));
  EXPECT_EQ(sse::reserved_model_memory().load(), 0u);
}

// The type is matched without regard to case or parameters. A wrong or missing type fails despite
// status 200, and the message shows the JSON body indented.
TEST(ModelClient, ContentTypeOfAStreamedAttempt) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    bool accepted;
    std::string message;
  };
  const Case cases[] = {
      {"with charset", "text/event-stream; charset=utf-8", true, ""},
      {"in capitals", "TEXT/EVENT-STREAM", true, ""},
      {"json instead", "application/json", false,
       "模型服务未返回 SSE 流 (HTTP 200, Content-Type = application/json)\n{\n  \"ok\": true\n}"},
      {"missing", std::nullopt, false, "模型服务未返回 SSE 流 (HTTP 200, Content-Type = 缺失)\n{\n  \"ok\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route(std::string(kPath), [&c](HttpExchange& ex) {
      tvl::test::HeaderList headers;
      if (c.type) headers.push_back({"Content-Type", *c.type});
      ex.head(200, headers);
      ex.write(c.accepted ? good_stream() : R"({"ok":true})");
    });
    client::ModelClient model(fast_options());
    auto r = run(model, config_for(server));
    // One request in the refused cases as well: a wrong content type is an answer, not a broken
    // connection, and is not tried again.
    EXPECT_EQ(server.request_count(), 1u);
    if (c.accepted) {
      TVL_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Other);
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
}

// Answers nested past what the core's reader takes (at 100,000 levels
// enough to overflow a recursive parser's stack): as a whole event, inside
// an event, and as a tool call's arguments. Each ends its request with the
// reader's text, and the same client streams the next answer.
TEST(ModelClient, DeeplyNestedAnswersAreRefusedAndTheClientGoesOn) {
  HttpServer server;
  // The handler is registered once but has to give a different answer for each case, so it shares
  // this string with the test. The mutex is needed because the server calls the handler on another
  // thread.
  auto body = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  server.route(std::string(kPath), [body, mu](HttpExchange& ex) {
    std::string now;
    {
      std::lock_guard lock(*mu);
      // Copied under the lock and sent after it is released, so a slow write of a large body
      // cannot hold up serve.
      now = *body;
    }
    ex.head(200, sse_headers());
    ex.write(now);
  });
  auto serve = [&](std::string text) {
    std::lock_guard lock(*mu);
    *body = std::move(text);
  };
  client::ModelClient model(fast_options());
  for (std::size_t levels : {128u, 1000u, 100000u}) {
    const std::string nested = std::string(levels, '[') + std::string(levels, ']');
    struct Case {
      std::string name;
      std::string stream;
      // The reader stops at the 128th level however deep the input goes. In the second case 53
      // characters precede the brackets and the outer object is level one, so the 127th bracket is
      // one too many: 53 + 127 = 180. Tool-call arguments are a document of their own, so their
      // column counts from the start of the arguments, not of the event.
      std::string column;  // where the reader stops
    };
    const Case cases[] = {
        {"the event", event(nested) + kDone, "128"},
        {"inside the event", event(R"({"choices":[{"index":0,"delta":{"content":"a"}}],"x":)" + nested + "}") + kDone,
         "180"},
        {"tool-call arguments",
         event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"list","arguments":")" +
               nested + R"("}}]},"finish_reason":"tool_calls"}]})") +
             kDone,
         "128"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(levels) + " levels in " + c.name);
      serve(c.stream);
      // All cases share one server, so the count is taken relative to its value before the
      // request.
      const auto before = server.request_count();
      auto refused = run(model, config_for(server));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().detail(), "序列化错误: recursion limit exceeded at line 1 column " + c.column);
      EXPECT_EQ(server.request_count(), before + 1) << "a refused answer is not asked for again";
      // The good answer must be set before the next run. It shows that nothing of the refused
      // reply stays behind in the client.
      serve(good_stream("next"));
      Recorder seen;
      TVL_EXPECT_OK(run(model, config_for(server), seen.callback()));
      ASSERT_FALSE(seen.seen.empty());
      EXPECT_EQ(seen.seen.front().text, "next");
    }
  }
}

TEST(ModelClient, FailureStatusesAreNotRetried) {
  // 429 and 503 are the telling ones, as they are often treated as temporary; here they end the
  // request at once like the others.
  for (int status : {429, 503, 401, 500}) {
    SCOPED_TRACE(status);
    HttpServer server;
    server.route(std::string(kPath), HttpServer::text(status, R"({"error":{"message":"busy"}})",
                                                      {{"Content-Type", "application/json"}}));
    client::ModelClient model(fast_options());
    auto r = run(model, config_for(server));
    ASSERT_FALSE(r);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(r.error().kind(), Kind::Other);
    // The doubled braces are fmt's escape for single ones. The JSON body is expected indented by
    // two spaces below the status line.
    EXPECT_EQ(r.error().detail(), fmt::format("模型服务请求失败 (HTTP {})\n{{\n  \"error\": {{\n    \"message\": \"busy\"\n  }}\n}}", status));
  }
}

// Streams one content event and then breaks the connection.
void broken_stream(HttpExchange& ex, bool reset) {
  ex.head(200, sse_headers());
  ex.write(content_event("partial"));
  // Both branches cut the connection after a status and some text have gone out. That makes it a
  // broken stream, unlike a connection closed before any response.
  if (reset) ex.reset();
  else ex.close();
}

TEST(ModelClient, TwoBrokenStreamsThenANonStreamedRequest) {
  struct Case {
    const char* name;
    std::function<void(HttpExchange&)> first;
    std::function<void(HttpExchange&)> second;
  };
  const Case cases[] = {
      {"two resets", [](HttpExchange& ex) { broken_stream(ex, true); }, [](HttpExchange& ex) { broken_stream(ex, true); }},
      {"closed mid-body, then a body that ends before [DONE]", [](HttpExchange& ex) { broken_stream(ex, false); },
       [](HttpExchange& ex) {
         ex.head(200, sse_headers());
         // A finish reason alone does not complete a stream. Without [DONE] this attempt counts as
         // the second break.
         ex.write(content_event("partial") + finish_event("stop"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    std::atomic<int> calls{0};
    server.route(std::string(kPath), [&](HttpExchange& ex) {
      // Numbers the attempts from 0: the first two break, and the third, the non-streamed one,
      // gets the 500. The counter is atomic because the handler runs on the server's side.
      int n = calls++;
      if (n == 0) return c.first(ex);
      if (n == 1) return c.second(ex);
      ex.reply(500, R"({"error":{"message":"down"}})", {{"Content-Type", "application/json"}});
    });
    client::ModelClient model(fast_options());
    Recorder rec;
    auto r = run(model, config_for(server), rec.callback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Other);
    // The status error of the last request is kept whole, and the line about the interrupted
    // streams is put in front of it.
    EXPECT_EQ(r.error().detail(),
              "模型流连续中断，非流式请求未完成。\n模型服务请求失败 (HTTP 500)\n{\n  \"error\": {\n    \"message\": \"down\"\n  }\n}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);
    EXPECT_NE(requests[1].body.find(R"("stream":true)"), std::string::npos);
    // The third request asks for a plain JSON reply, so both the stream options and the
    // event-stream Accept header have to go.
    EXPECT_NE(requests[2].body.find(R"("stream":false)"), std::string::npos);
    EXPECT_EQ(requests[2].body.find("stream_options"), std::string::npos);
    EXPECT_EQ(requests[2].header("Accept"), "application/json");
    // The second attempt's text came with the request to replace the first's.
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_FALSE(rec.seen[0].replace);
    EXPECT_TRUE(rec.seen[1].replace);
    // Delivery is remembered across attempts: text from the first one was already shown, which is
    // why the second has to replace it. The failed third request adds no delta.
    EXPECT_TRUE(rec.seen[1].delivered);
  }
}

TEST(ModelClient, NonStreamedReplyAfterTwoBreaksIsOneDelta) {
  HttpServer server;
  std::atomic<int> calls{0};
  server.route(std::string(kPath), [&](HttpExchange& ex) {
    // After two broken streams the third request gets the complete reply as JSON.
    if (calls++ < 2) return broken_stream(ex, true);
    ex.reply(200,
             R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"whole reply","reasoning_content":"r"}}],"usage":{"total_tokens":2}})",
             {{"Content-Type", "application/json; charset=utf-8"}});
  });
  client::ModelClient model(fast_options());
  Recorder rec;
  auto r = run(model, config_for(server), rec.callback());
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->content(), "whole reply");
  EXPECT_EQ(server.request_count(), 3u);
  // Two partial texts, then the whole reply as a single delta with text and reasoning together. It
  // too asks for the earlier partial output to be replaced.
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[2].text, "whole reply");
  EXPECT_EQ(rec.seen[2].reasoning, "r");
  EXPECT_TRUE(rec.seen[2].replace);
}

// The prefix changes the message but not the kind, so a context-length error can still be
// recognised by its kind after two breaks.
TEST(ModelClient, NonStreamedFailuresCarryThePrefix) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    Kind kind;
    std::string detail;
  };
  // A non-streamed request must be answered with JSON, so the event-stream type is wrong here. The
  // second case is well-formed but has neither text nor tool calls, which makes it an invalid
  // reply.
  const Case cases[] = {
      {"wrong content type", "text/event-stream", "data: x", Kind::Other,
       "模型流连续中断，非流式请求未完成。\n模型服务未返回 JSON 响应 (HTTP 200, Content-Type = text/event-stream)\ndata: x"},
      {"invalid reply", "application/json", R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":""}}]})",
       Kind::Other, "模型流连续中断，非流式请求未完成。\n无效输入: 模型未返回回复正文或工具调用"},
      {"context length in the reply", "application/json", R"({"error":{"code":"context_length_exceeded"}})",
       Kind::ContextLength,
       "模型流连续中断，非流式请求未完成。\n模型服务返回错误\n{\n  \"code\": \"context_length_exceeded\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    std::atomic<int> calls{0};
    server.route(std::string(kPath), [&](HttpExchange& ex) {
      if (calls++ < 2) return broken_stream(ex, true);
      ex.reply(200, c.body, {{"Content-Type", c.type}});
    });
    client::ModelClient model(fast_options());
    auto r = run(model, config_for(server));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    // Two broken streams and one plain request; the failure of the last is final.
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(ModelClient, FailuresBeforeAResponseAreRetriedButNotCountedAsBreaks) {
  HttpServer server;
  std::atomic<int> calls{0};
  server.route(std::string(kPath), [&](HttpExchange& ex) {
    // Three such failures would be enough to cause the switch to a non-streamed request if they
    // counted as breaks. All four requests must therefore still ask for a stream.
    if (calls++ < 3) return ex.close();  // no response at all
    stream_reply(good_stream("late"))(ex);
  });
  client::ModelClient model(fast_options());
  auto r = run(model, config_for(server));
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->content(), "late");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& req : requests) EXPECT_NE(req.body.find(R"("stream":true)"), std::string::npos);
}

// Sorts provider errors into context length and the rest. Status, body form and wording all count:
// the same code that decides a 400 is ignored under 429, and plain text that decides a 413 is
// ignored under 500.
TEST(ModelClient, ProviderErrorTable) {
  struct Case {
    const char* name;
    int status;
    std::string type;
    std::string body;
    Kind kind;
  };
  const std::string json = "application/json";
  const std::string text = "text/plain";
  // A message has to open with a known phrase; the same words after "Error: " do not count. A bare
  // message is accepted under 400 but not beside a choices member, and not under 200, where an
  // error object is required. Text that is not valid UTF-8 is never matched.
  const Case cases[] = {
      {"400 code", 400, json, R"({"error":{"code":"context_length_exceeded","message":"x"}})", Kind::ContextLength},
      {"400 other code", 400, json, R"({"error":{"code":"invalid_request","message":"bad field"}})", Kind::Other},
      {"400 message opens with phrase", 400, json,
       R"({"error":{"message":"This model's maximum context length is 8,192 tokens"}})", Kind::ContextLength},
      {"400 message names it later", 400, json,
       R"({"error":{"message":"Error: This model's maximum context length is 8,192 tokens"}})", Kind::Other},
      {"400 bare body message", 400, json, R"({"message":"prompt is too long: 210000 tokens > 200000 maximum"})",
       Kind::ContextLength},
      {"400 bare body with choices", 400, json,
       R"({"choices":[],"message":"prompt is too long: 210000 tokens > 200000 maximum"})", Kind::Other},
      {"400 failed choice", 400, json,
       R"({"error":null,"choices":[{"index":0,"finish_reason":"error","error":{"type":"context_length_exceeded"}}]})",
       Kind::ContextLength},
      {"413 plain text", 413, text, "Request exceeds the context window", Kind::ContextLength},
      {"500 plain text", 500, text, "Request exceeds the context window", Kind::Other},
      {"429 with the code", 429, json, R"({"error":{"code":"context_length_exceeded"}})", Kind::Other},
      {"400 text not UTF-8", 400, text, "maximum context length exceeded \xff", Kind::Other},
      {"200 with JSON content type", 200, json, R"({"error":{"code":"context_length_exceeded"}})", Kind::ContextLength},
      {"200 JSON without envelope", 200, json, R"({"message":"maximum context length exceeded"})", Kind::Other},
      {"200 plain text", 200, text, "maximum context length exceeded", Kind::Other},
      {"stream event with metadata", 200, "text/event-stream",
       event(R"({"error":{"message":"x","metadata":{"error_type":"context_length_exceeded"}}})"), Kind::ContextLength},
      {"stream event with a message", 200, "text/event-stream",
       event(R"({"error":{"message":"context window limit has been exceeded"}})"), Kind::ContextLength},
      {"stream event rate limit", 200, "text/event-stream", event(R"({"error":{"message":"rate limited"}})"),
       Kind::Other},
      {"stream event failed choice", 200, "text/event-stream",
       content_event("part") +
           event(R"({"choices":[{"index":0,"finish_reason":"error","error":{"code":"context_length_exceeded"}}]})"),
       Kind::ContextLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    // One route serves all rows: the stream events are sent as a fixed body with the event-stream
    // type, just like the plain error bodies.
    server.route(std::string(kPath), HttpServer::text(c.status, c.body, {{"Content-Type", c.type}}));
    client::ModelClient model(fast_options());
    auto r = run(model, config_for(server));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().detail();
    // An error reported inside a stream ends the request too, even after some content; it is not
    // taken for a broken stream.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(ModelClient, ErrorBodiesAreCutAt64KiB) {
  HttpServer server;
  std::string body = "maximum context length exceeded ";
  // Pads the 32-character phrase with x to a size above 65,536 bytes. The phrase stands at the
  // front and survives the cut, so the kind checked below depends on the cut and not on lost
  // wording.
  body.resize(70'000, 'x');
  ASSERT_EQ(body.size(), 70'000u);
  server.route(std::string(kPath), HttpServer::text(413, body, {{"Content-Type", "text/plain"}}));
  client::ModelClient model(fast_options());
  auto r = run(model, config_for(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Other);  // a cut body is never taken as context length
  const std::string note(sse::kTruncatedNote);
  const auto& detail = r.error().detail();
  EXPECT_TRUE(detail.ends_with(note));
  // The detail includes the status line, so the limit covers the message as a whole, with just the
  // truncation note on top.
  EXPECT_LE(detail.size(), 65536 + note.size());
  EXPECT_TRUE(detail.starts_with("模型服务请求失败 (HTTP 413)\nmaximum context length exceeded xxx"));
}

TEST(ModelClient, ErrorBodyReadStopsAfterTwoSeconds) {
  HttpServer server;
  server.route(std::string(kPath), [](HttpExchange& ex) {
    ex.head(400, {{"Content-Type", "text/plain"}});
    ex.write("maximum context length exceeded");
    // Keeps the connection open without sending more, so the client's own time limit has to end
    // the read. This test therefore takes about that long.
    ex.stall();
  });
  client::ModelClient model(fast_options());
  auto r = run(model, config_for(server));
  ASSERT_FALSE(r);
  // Only part of the body arrived: never compact on it.
  EXPECT_EQ(r.error().kind(), Kind::Other);
  // What did arrive is still shown, although it does not decide the kind.
  EXPECT_EQ(r.error().detail(), "模型服务请求失败 (HTTP 400)\nmaximum context length exceeded");
}

TEST(ModelClient, KeyIsRedactedRawAndEscaped) {
  // The quote and the backslash make the raw key differ from its JSON-escaped form, so a search
  // for the raw text alone would miss the second copy.
  const std::string key = R"(sk-"q\z)";
  HttpServer server;
  server.route(std::string(kPath), [&key](HttpExchange& ex) {
    // Sends the key once as it is and once as it looks inside a JSON string, sk-\"q\\z. The quotes
    // around the second copy are not part of the key and must remain.
    ex.reply(401, "bad key " + key + " echo {\"key\":\"sk-\\\"q\\\\z\"}", {{"Content-Type", "text/plain"}});
  });
  client::ModelClient model(fast_options());
  auto r = run(model, config_for(server, key));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), R"(模型服务请求失败 (HTTP 401)
bad key [REDACTED] echo {"key":"[REDACTED]"})");
  // The window's keyed form carries the body too, redacted the same way.
  const auto shown = r.error().presentation();
  EXPECT_EQ(shown.key, "model.request_failed");
  EXPECT_EQ(shown.args.at("status"), "401");
  EXPECT_EQ(shown.args.at("details"), R"(bad key [REDACTED] echo {"key":"[REDACTED]"})");
  // Redaction applies to what is shown; the request itself must carry the real key.
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + key);
}

TEST(ModelClient, ASilentServiceWaitsUntilCancelled) {
  HttpServer server;
  server.route(std::string(kPath), [](HttpExchange& ex) { ex.stall(); });
  client::ModelClient model(fast_options());
  CancellationToken token;
  // Waits until the request has reached the server, so the cancellation hits a client that is
  // waiting for a response and not one that has yet to start.
  std::thread canceller([&] {
    server.wait_for_requests(1);
    token.cancel();
  });
  auto r = run(model, config_for(server), {}, {}, token);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ModelClient, CancellationDuringBackOff) {
  HttpServer server;
  std::atomic<bool> broken{false};
  server.route(std::string(kPath), [&broken](HttpExchange& ex) {
    broken_stream(ex, true);
    // Set after the reset, so the canceller cannot act while the stream is still being served.
    broken = true;
  });
  client::ClientOptions options;
  options.first_retry_delay = 1h;
  client::ModelClient model(options);
  CancellationToken token;
  std::thread canceller([&] {
    // Once the connection is reset the client is (or is about to be) in
    // its hour-long back-off; cancelling must end it.
    tvl::test::wait_until([&] { return broken.load(); });
    token.cancel();
  });
  auto r = run(model, config_for(server), {}, {}, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);
  // The cancelled wait must not lead to a second attempt.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ModelClient, CallbackErrorEndsTheRequestUnchanged) {
  HttpServer server;
  server.route(std::string(kPath), stream_reply(content_event("a") + content_event("b") + finish_event("stop") + kDone));
  client::ModelClient model(fast_options());
  int calls = 0;
  // Fails on the first delta although a second one is in the same stream. The error must come back
  // with its Io kind, and the client must neither call again nor take it for a broken connection
  // and retry.
  auto r = run(model, config_for(server), [&](sse::Delta, client::Delivery&) -> Result<void> {
    ++calls;
    return tvl::fail(AppError::io_errno(ENOSPC, tvl::error::op("write", "events"), "events"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ModelClient, InvalidReplyIsFinal) {
  HttpServer server;
  // The stream itself is complete, with finish reason and [DONE], so there is no break to retry.
  // The reason length marks the reply as cut short, which makes it invalid.
  server.route(std::string(kPath), stream_reply(content_event("a") + finish_event("length") + kDone));
  client::ModelClient model(fast_options());
  auto r = run(model, config_for(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Other);
  EXPECT_EQ(r.error().detail(), "无效输入: 模型回复未完整结束，工具不会执行 (finish_reason = length)");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ModelClient, RefusesBadConfigurationBeforeAnyRequest) {
  HttpServer server;
  client::ModelClient model(fast_options());
  auto config = config_for(server);
  // U+3000 is the ideographic space. The name counts as blank only if the check knows Unicode
  // spaces, not just the ASCII ones.
  config.model_id = " \t\u3000";
  auto blank = run(model, config);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().detail(), "请先在设置中选择模型");
  // Starts again from a good configuration, so the URL is the only fault in the second half.
  config = config_for(server);
  config.base_url = "ftp://127.0.0.1/v1";
  auto bad = run(model, config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "base_url 仅支持无认证信息的 HTTP(S) 地址");
  EXPECT_EQ(server.request_count(), 0u);
}

// The first two fields of statm are the total and the resident size in pages, hence the factor of
// the page size. If the file cannot be read, both stay 0 and so does the result.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ModelClient, EndlessContentEndsWithinTheBudget) {
  constexpr std::uint64_t kBudget = 8ull << 20;
  HttpServer server;
  const std::string chunk = content_event(std::string(16 * 1024, 'x'));
  server.route(std::string(kPath), [chunk](HttpExchange& ex) {
    ex.head(200, sse_headers());
    // Ends when a write fails, that is once the client has given up and closed the connection. If
    // the client never stopped reading, the test would not end.
    while (ex.write(chunk)) {
    }
  });
  client::ClientOptions options = fast_options();
  options.memory_budget = [] { return kBudget; };
  client::ModelClient model(options);
  const std::uint64_t before = resident_bytes();
  // Starting from the baseline keeps the unsigned difference peak - before from wrapping when no
  // sample is higher.
  std::uint64_t peak = before;
  std::uint64_t received = 0;
  auto r = run(model, config_for(server), [&](sse::Delta d, client::Delivery&) -> Result<void> {
    received += d.text().size();
    // Takes a sample about once per 256 KiB, when the running total has just passed a multiple.
    // With deltas of 16 KiB that is every sixteenth one, which avoids reading /proc for each.
    if (received % (256 * 1024) < d.text().size()) peak = std::max(peak, resident_bytes());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().ends_with("模型回复超出本机可安全处理的内存，未执行工具调用")) << r.error().detail();
  EXPECT_EQ(server.request_count(), 1u);
  // More than 2 MiB must have come through, so the refusal is due to the growing reply and not to
  // the budget as such.
  EXPECT_GT(received, kBudget / 4);
  // A refused reply must give back its reservation as well, or later requests would find less
  // room.
  EXPECT_EQ(sse::reserved_model_memory().load(), 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // The reply is held within the budget; the rest is the stream's own
  // buffers and the allocator's slack.
  EXPECT_LE(peak - before, kBudget + (24ull << 20));
#endif
}

TEST(ModelClient, RetryDelaysDoubleUpToThirtySeconds) {
  std::vector<long> waits;
  std::chrono::milliseconds d{1000};
  for (int i = 0; i < 8; ++i) {
    // Noted before the step, so the list starts with the initial second. After 16 the doubling
    // gives 32, which the limit turns into 30, where it stays.
    waits.push_back(static_cast<long>(d.count() / 1000));
    d = client::next_retry_delay(d, 30'000ms);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(ModelClient, TransientTransportClasses) {
  using tvl::error::NetErrorKind;
  struct Case {
    AppError error;
    bool transient;
  };
  // The kind alone does not settle it: a refused connection and an unresolved host are both
  // Connect, but only the first is worth another try. Errors that did not come from the transport
  // are never transient.
  const Case cases[] = {
      {AppError::net(NetErrorKind::Timeout, "request to h:1 timed out"), true},
      {AppError::net(NetErrorKind::Reset, "connection to h:1 broke off"), true},
      {AppError::net(NetErrorKind::Connect, "could not connect to h:1: Connection refused"), true},
      {AppError::net(NetErrorKind::Connect, "could not resolve host h"), false},
      {AppError::net(NetErrorKind::Request, "invalid request URL"), false},
      {AppError::net(NetErrorKind::Tls, "TLS with h:1 failed"), false},
      {AppError::net(NetErrorKind::Body, "too large"), false},
      {AppError::other("not a transport error"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.detail());
    EXPECT_EQ(client::is_transient_transport(c.error), c.transient);
  }
  // Puts the caller's heading on the first line and the transport error's own text on the second;
  // cases[1] is the reset.
  EXPECT_EQ(client::transport_details("模型流连接中断", cases[1].error), "模型流连接中断\nconnection to h:1 broke off");
}

TEST(ModelClient, ContentTypeMatching) {
  EXPECT_TRUE(client::content_type_matches("text/event-stream", "text/event-stream"));
  // Case, surrounding spaces and parameters are ignored, but the type must otherwise match whole:
  // a longer name with the same beginning fails, and so does a trailing control character, which
  // is not trimmed like a space.
  EXPECT_TRUE(client::content_type_matches(" Text/Event-Stream ;charset=x", "text/event-stream"));
  EXPECT_FALSE(client::content_type_matches("text/event-streams", "text/event-stream"));
  EXPECT_FALSE(client::content_type_matches("text/event-stream\x01", "text/event-stream"));
  EXPECT_FALSE(client::content_type_matches(std::nullopt, "application/json"));
}

}  // namespace
