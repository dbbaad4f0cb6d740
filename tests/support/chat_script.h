#pragma once
// Scripted chat-completions answers for a test HttpServer on 127.0.0.1:
// streamed event bodies for content, reasoning, tool calls, usage and finish
// reasons, non-streamed JSON replies, and handlers that send them: one body
// as one event stream (`stream_reply`), or a `Script` of answers served one
// per request in order, each with its own status, content type and ending
// (finished, cut off with a FIN or a reset, or left hanging).
//
//   server.route("/v1/chat/completions", chat::stream_reply(
//       chat::content_event("{\"displayName\":\"x\",\"tags\":[\"y\"]}") + chat::finish_event("stop") + chat::kDone));
//
//   chat::Script script({chat::Answer::sse(chat::tool_call_start(0, "c1", "touch") +
//                                          chat::tool_call_arguments(0, R"({"path":"a"})") +
//                                          chat::finish_event("tool_calls") + chat::kDone),
//                        chat::Answer::sse(chat::answer("done"))});
//   server.route("/v1/chat/completions", script.handler());
//
// Header-only; the texts are JSON-escaped here so callers pass plain text.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"

namespace tvl::test::chat {

inline std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
inline std::string content_event(std::string_view text) {
  return event(R"({"choices":[{"index":0,"delta":{"content":")" + json_escape(text) + R"("}}]})");
}
inline std::string reasoning_event(std::string_view text) {
  return event(R"({"choices":[{"index":0,"delta":{"reasoning_content":")" + json_escape(text) + R"("}}]})");
}
inline std::string tool_call_event(std::string_view name) {
  return event(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
               R"("function":{"name":")" + std::string(name) + R"(","arguments":"{}"}}]}}]})");
}
inline std::string finish_event(std::string_view reason) {
  return event(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) + R"("}]})");
}
inline const std::string kDone = event("[DONE]");

// A whole answer: the content, the finish reason and the end marker.
inline std::string answer(std::string_view content, std::string_view finish = "stop") {
  return content_event(content) + finish_event(finish) + kDone;
}

// The first fragment of tool call `index`: its id and name, no arguments.
inline std::string tool_call_start(int index, std::string_view id, std::string_view name) {
  return event(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" +
               std::string(id) + R"(","type":"function","function":{"name":")" + std::string(name) +
               R"(","arguments":""}}]}}]})");
}
// A piece of the argument text of tool call `index` (plain text, escaped here).
inline std::string tool_call_arguments(int index, std::string_view piece) {
  return event(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
               R"(,"function":{"arguments":")" + json_escape(piece) + R"("}}]}}]})");
}
// One whole tool call in two events (the arguments arrive apart).
inline std::string tool_call(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  return tool_call_start(index, id, name) + tool_call_arguments(index, arguments);
}
// The usage chunk some services send last: `usage` is a JSON object text.
inline std::string usage_event(std::string_view usage) {
  return event(R"({"choices":[],"usage":)" + std::string(usage) + "}");
}
// A reply of tool calls: the calls' events, "tool_calls" and the end marker.
inline std::string tool_calls_answer(const std::string& calls) { return calls + finish_event("tool_calls") + kDone; }

// A non-streamed reply with content text (tool calls as a JSON array text).
inline std::string json_answer(std::string_view content, std::string_view tool_calls = {},
                               std::string_view finish = "stop") {
  std::string message = R"({"role":"assistant","content":")" + json_escape(content) + "\"";
  if (!tool_calls.empty()) message += R"(,"tool_calls":)" + std::string(tool_calls);
  message += "}";
  return R"({"choices":[{"index":0,"message":)" + message + R"(,"finish_reason":")" + std::string(finish) + R"("}]})";
}

// One scripted answer.
struct Answer {
  enum class End {
    Finish,  // the body ends normally
    Fin,     // the connection closes mid-body
    Reset,   // the connection is reset mid-body
    Hang,    // the body stops and the server stays silent until it stops
  };
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  End end = End::Finish;

  static Answer sse(std::string body, End end = End::Finish) {
    return {200, "text/event-stream", std::move(body), end};
  }
  static Answer json(std::string body) { return {200, "application/json", std::move(body), End::Finish}; }
  static Answer error(int status, std::string body, std::string content_type = "application/json") {
    return {status, std::move(content_type), std::move(body), End::Finish};
  }
};

// Answers served one per request, in order; a request beyond the script gets
// 500 "script exhausted". Copies share the position.
class Script {
 public:
  explicit Script(std::vector<Answer> answers) : state_(std::make_shared<State>()) {
    state_->answers = std::move(answers);
  }
  Handler handler() const {
    return [state = state_](HttpExchange& ex) {
      Answer a;
      {
        std::lock_guard lock(state->mutex);
        if (state->next >= state->answers.size()) {
          ex.reply(500, "script exhausted");
          return;
        }
        a = state->answers[state->next++];
      }
      if (a.end == Answer::End::Finish) {
        ex.reply(a.status, a.body, {{"Content-Type", a.content_type}});
        return;
      }
      ex.head(a.status, {{"Content-Type", a.content_type}});
      ex.write(a.body);
      switch (a.end) {
        case Answer::End::Fin: ex.close(); break;
        case Answer::End::Reset: ex.reset(); break;
        case Answer::End::Hang: ex.stall(); break;
        case Answer::End::Finish: break;
      }
    };
  }
  std::size_t served() const {
    std::lock_guard lock(state_->mutex);
    return state_->next;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Answer> answers;
    std::size_t next = 0;
  };
  std::shared_ptr<State> state_;
};

inline Handler stream_reply(std::string body) {
  return [body](HttpExchange& ex) {
    ex.head(200, {{"Content-Type", "text/event-stream"}});
    ex.write(body);
  };
}

}  // namespace tvl::test::chat
