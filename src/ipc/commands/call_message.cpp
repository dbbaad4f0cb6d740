/*
 * Turns the text of one call into a `CallMessage`, or into an English reason why it cannot be
 * routed. The text is parsed once, and the fields are then picked from the parsed object. Only the
 * command is mandatory: a window, headers or bytes member of the wrong type is passed over rather
 * than refused.
 */
#include "ipc/commands/call_message.h"

#include <fmt/format.h>

#include "base/json/json.h"

namespace tvl::commands {

std::string nested_too_deeply_text(std::string_view subject) {
  return fmt::format("{} nested too deeply (more than {} levels of arrays and objects)", subject, json::kMaxNesting);
}

std::expected<CallMessage, std::string> read_call_message(std::string_view text, std::string_view subject) {
  auto parsed = json::parse(text);
  if (!parsed) {
    // Excess nesting is told apart from bad syntax so that the sender reads the limit instead of a
    // parser position.
    if (json::nested_too_deeply(parsed.error())) return std::unexpected(nested_too_deeply_text(subject));
    return std::unexpected(fmt::format("malformed {}: {}", subject, parsed.error().detail()));
  }
  const json::Value& msg = *parsed;
  if (!msg.is_object()) return std::unexpected(fmt::format("{} is not a JSON object", subject));
  // Objects keep every member in document order; as elsewhere in the
  // frame, the last of a key given twice is the one that counts.
  auto last = [&msg](std::string_view key) -> const json::Value* {
    // The scan runs to the end instead of stopping at the first match, which is what makes the
    // last duplicate win.
    const json::Value* found = nullptr;
    for (const auto& m : msg.members())
      if (m.key == key) found = &m.value;
    return found;
  };
  const json::Value* command = last("command");
  if (command == nullptr) return std::unexpected(fmt::format("{} missing required key command", subject));
  if (!command->is_string()) return std::unexpected(fmt::format("{} key command is not a string", subject));
  CallMessage call;
  call.command = std::string(command->as_string());
  if (const auto* window = last("window"); window != nullptr && window->is_string())
    call.window = std::string(window->as_string());
  if (const auto* headers = last("headers"); headers != nullptr && headers->is_object()) {
    for (const auto& m : headers->members()) {
      // A later duplicate that is not a string also cancels the earlier one: {"a":"x","a":1}
      // leaves no header "a".
      if (m.value.is_string()) call.headers.insert_or_assign(m.key, std::string(m.value.as_string()));
      else call.headers.erase(m.key);
    }
  }
  // A string under "bytes" wins over any "payload" beside it. With neither, the payload keeps its
  // default of an empty object.
  if (const auto* bytes = last("bytes"); bytes != nullptr && bytes->is_string()) {
    call.bytes = std::string(bytes->as_string());
  } else if (const auto* payload = last("payload"); payload != nullptr) {
    // Cannot fail: the reader took only valid UTF-8.
    call.payload = TVL_MUST(json::to_canonical_text(*payload));
  }
  return call;
}

}  // namespace tvl::commands
