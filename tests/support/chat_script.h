#pragma once
// Scripted chat-completions answers for a test HttpServer on 127.0.0.1:
// streamed event bodies for content, reasoning, tool calls and finish
// reasons, and a handler that sends a body as one event stream.
//
//   server.route("/v1/chat/completions", chat::stream_reply(
//       chat::content_event("{\"displayName\":\"x\",\"tags\":[\"y\"]}") + chat::finish_event("stop") + chat::kDone));
//
// Header-only; the texts are JSON-escaped here so callers pass plain text.

#include <string>
#include <string_view>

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

inline Handler stream_reply(std::string body) {
  return [body](HttpExchange& ex) {
    ex.head(200, {{"Content-Type", "text/event-stream"}});
    ex.write(body);
  };
}

}  // namespace tvl::test::chat
