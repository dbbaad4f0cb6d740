/*
 * Passes named events with a JSON payload to one process-wide sink that can be swapped at run
 * time. An event is dropped silently when its name fails the check or no sink is set.
 */
#include "events/events.h"

#include "utf8/utf8.h"

#include <atomic>
#include <mutex>

namespace tvl::events {
namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;

bool is_alnum_any_script(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Outside ASCII accept letters and digits broadly: everything except
  // controls, spaces, punctuation blocks and surrogates/private use.
  if (cp < 0xa0) return false;
  if (cp >= 0x2000 && cp <= 0x206f) return false;  // general punctuation, spaces
  if (cp >= 0x3000 && cp <= 0x303f) return false;  // CJK symbols and punctuation
  if (cp >= 0xfe30 && cp <= 0xfe4f) return false;
  if (cp >= 0xff00 && cp <= 0xff0f) return false;
  if (cp >= 0xd800 && cp <= 0xf8ff) return false;
  if (cp == 0xa0 || cp == 0xfeff) return false;
  return true;
}
}  // namespace

// Walks the name by code point, so "a:é" advances 1, 1 and 2 bytes. Malformed UTF-8, a space or
// "." rejects the whole name; the four separators pass in any position, even alone.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto d = utf8::decode(name, i);
    if (!d.valid) return false;
    i += d.length;
    char32_t cp = d.cp;
    if (cp == '-' || cp == '/' || cp == ':' || cp == '_') continue;
    if (!is_alnum_any_script(cp)) return false;
  }
  return true;
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void emit(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return;
  std::shared_ptr<Sink> sink;
  {
    // The lock covers only the pointer copy. Delivery runs unlocked, so a sink may call back into
    // this module, and the copy keeps it alive if set_sink replaces it meanwhile.
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) sink->deliver(std::string(name), payload_json);
}

}  // namespace tvl::events
