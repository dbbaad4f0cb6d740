#include "events/events.h"

#include <atomic>
#include <mutex>

namespace tvl::events {
namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;

// Decodes one UTF-8 sequence; returns 0 on malformed input.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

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

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp = next_code_point(name, i);
    if (cp == 0) return false;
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
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) sink->deliver(std::string(name), payload_json);
}

}  // namespace tvl::events
