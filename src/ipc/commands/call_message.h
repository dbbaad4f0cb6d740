#pragma once
// tvl::commands — one call as the window's bridge and tolvane-headless
// receive it, before it becomes an Invocation: a JSON object
//   {"command": "<name>", "payload": <JSON>}                   (JSON arguments)
//   {"command": "<name>", "bytes": "<base64>", "headers": {}}   (raw payload)
// where the headless driver also reads "window", the calling window's label.
//
// The text goes through the core's strict reader and nothing else: it
// refuses the 128th nested array or object before building anything deeper,
// so a page or a driver that sends a hundred thousand nested brackets is
// answered with a refusal instead of overflowing a recursive parser, writer
// or destructor on the thread that serves every call. The payload comes back
// as compact JSON text with object keys in byte order, a later duplicate
// replacing the earlier, as the command frame reads it.
//
// Thread safety: a pure function.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::commands {

struct CallMessage {
  std::string command;
  // "window" when it is a string.
  std::optional<std::string> window;
  // The string members of "headers" when it is an object, names as given (a
  // later duplicate replaces the earlier); other members are left out.
  std::map<std::string, std::string> headers;
  // "bytes" when it is a string, still in base64; the payload is then unused.
  std::optional<std::string> bytes;
  // "payload" as compact JSON; "{}" when there is none.
  std::string payload = "{}";
};

// Reads a call, or says why it cannot be routed, in an English text naming
// `subject` ("request line", "IPC message"): "{subject} nested too deeply
// (more than 127 levels of arrays and objects)", "malformed {subject}: " and
// the reader's syntax error, "{subject} is not a JSON object", "{subject}
// missing required key command", "{subject} key command is not a string".
std::expected<CallMessage, std::string> read_call_message(std::string_view text, std::string_view subject);

// "{subject} nested too deeply (more than 127 levels of arrays and objects)".
std::string nested_too_deeply_text(std::string_view subject);

}  // namespace tvl::commands
