#pragma once
// tvl::events — named events pushed from the core to the page.
//
// The shell makes the one sink that reaches its windows and hands out an
// `Emitter` over it (through managed state, to commands and start-up); code
// that emits takes an Emitter from its caller and never learns about
// windows. An Emitter without a sink drops every event silently, as does a
// sink whose window is gone. emit() is safe from any thread and never waits
// for the page: the sink only queues the event for the main loop. Events
// emitted from one thread reach the sink in order.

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
  // `payload_json` is one JSON value as text ("null" for no payload). Called
  // from any thread; must not wait for the page.
  virtual void deliver(const std::string& name, const std::string& payload_json) = 0;
};

// A handle on one sink, cheap to copy; copies share the sink. A
// default-constructed Emitter has none.
class Emitter {
 public:
  Emitter() = default;
  explicit Emitter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // Sends the event to the sink; an invalid name or a missing sink drops it.
  void emit(std::string_view name, std::string payload_json = "null") const;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace tvl::events
