#pragma once
// tvl::events — named events pushed from the core to the page.
//
// Lower layers (the agent runtime, the organizer, download tasks) emit through
// this module without knowing about windows; the shell registers the real
// sink at start-up. Until then, and whenever no window listens, events are
// dropped silently. emit() is safe from any thread and never waits for the
// page: the sink only queues the event for the main loop. Events emitted from
// one thread reach the sink in order.

#include <memory>
#include <string>
#include <string_view>

namespace tvl::events {

// Event names may hold only letters and digits (of any script), "-", "/",
// ":" and "_".
bool is_valid_event_name(std::string_view name);

class Sink {
 public:
  virtual ~Sink() = default;
  // `payload_json` is one JSON value as text ("null" for no payload).
  virtual void deliver(const std::string& name, const std::string& payload_json) = 0;
};

// Installs the process-wide sink (null removes it).
void set_sink(std::shared_ptr<Sink> sink);

// Sends the event to every webview; an invalid name or a missing sink drops it.
void emit(std::string_view name, std::string payload_json = "null");

}  // namespace tvl::events
