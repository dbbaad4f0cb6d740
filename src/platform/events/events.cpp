#include "platform/events/events.h"

#include "base/regex/regex.h"
#include "base/utf8/utf8.h"

namespace tvl::events {

bool is_valid_event_name(std::string_view name) {
  // Letters and digits of any script by their Unicode categories; invalid
  // UTF-8 never matches.
  static const auto pattern = regex::PcreRegex::compile(R"(^[\p{L}\p{N}\-/:_]+$)");
  if (name.empty() || !pattern || !utf8::is_valid(name)) return false;
  auto matched = pattern->full_match(name);
  return matched && *matched;
}

void Emitter::emit(std::string_view name, std::string payload_json) const {
  if (!sink_ || !is_valid_event_name(name)) return;
  sink_->deliver(std::string(name), payload_json);
}

}  // namespace tvl::events
