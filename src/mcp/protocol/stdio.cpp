// The stdio transport: one JSON-RPC message per line in both directions.

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "mcp/protocol/protocol.h"

namespace tvl::mcp::protocol {

namespace {

// Input is read on a thread of its own, which makes every call to events_. send runs on its
// caller's thread and shares only the writer, under write_mu_.
class StdioTransport final : public Transport {
 public:
  StdioTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  ~StdioTransport() override { close(); }

  void start(TransportEvents& events) override {
    // Set before the thread starts, since run() uses it without a lock. The events object must
    // outlive that thread, and start must not be called again while the thread is joinable:
    // assigning over such a std::thread terminates the program.
    events_ = &events;
    thread_ = std::thread([this] { run(); });
  }

  Outcome<void> send(const json::Value& message) override {
    auto text = json::to_text(message);
    if (!text) return std::unexpected(Failure{Failure::Kind::Transport, text.error().detail()});
    text->push_back('\n');
    // The message and its newline go out in one write under the lock, so that lines from
    // concurrent senders cannot mix.
    std::lock_guard lock(write_mu_);
    if (!writer_) return std::unexpected(Failure{Failure::Kind::Closed, "stdio transport closed"});
    if (auto w = writer_->write_all(*text); !w) return std::unexpected(Failure{Failure::Kind::Transport, w.error().detail()});
    return {};
  }

  void interrupt() override { reader_->interrupt(); }

  void close() override {
    // Interrupted before the join, because run() may be blocked in read and the join would wait
    // for it.
    interrupt();
    {
      std::lock_guard lock(write_mu_);
      if (writer_) writer_->close();
    }
    if (thread_.joinable()) {
      // A callback may call close on the reader thread itself, and a thread cannot join itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

 private:
  void run() {
    std::string line;
    std::vector<char> buffer(64 * 1024);
    std::optional<Failure> why;
    for (;;) {
      auto n = reader_->read(std::span<char>(buffer.data(), buffer.size()));
      if (!n) {
        why = Failure{Failure::Kind::Transport, n.error().detail()};
        break;
      }
      // Zero bytes mean the end of input: `why` stays empty, and text after the last newline is
      // not delivered.
      if (*n == 0) break;
      std::string_view chunk(buffer.data(), *n);
      while (!chunk.empty()) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (!nl) {
          line.append(chunk);
          break;
        }
        std::size_t at = static_cast<const char*>(nl) - chunk.data();
        line.append(chunk.substr(0, at));
        chunk.remove_prefix(at + 1);
        deliver(line);
        line.clear();
        // clear() keeps the capacity, so one huge message would hold its memory for as long as the
        // thread runs; above 1 MiB it is offered back.
        if (line.capacity() > (1u << 20)) line.shrink_to_fit();
      }
    }
    events_->on_closed(std::move(why));
  }

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto value = json::parse(line);
    if (!value) return;
    events_->on_message(std::move(*value));
  }

  std::unique_ptr<ByteReader> reader_;
  std::mutex write_mu_;
  std::unique_ptr<ByteWriter> writer_;
  TransportEvents* events_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Transport> stdio_transport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer) {
  return std::make_unique<StdioTransport>(std::move(reader), std::move(writer));
}

}  // namespace tvl::mcp::protocol
