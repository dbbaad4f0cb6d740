#include "platform/events/events.h"

#include "base/regex/regex.h"
#include "base/utf8/utf8.h"

#include <atomic>
#include <mutex>

namespace tvl::events {
namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;

}  // namespace

bool is_valid_event_name(std::string_view name) {
  // Letters and digits of any script by their Unicode categories; invalid
  // UTF-8 never matches.
  static const auto pattern = regex::PcreRegex::compile(R"(^[\p{L}\p{N}\-/:_]+$)");
  if (name.empty() || !pattern || !utf8::is_valid(name)) return false;
  auto matched = pattern->full_match(name);
  return matched && *matched;
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void emit(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) sink->deliver(std::string(name), payload_json);
}

}  // namespace tvl::events
