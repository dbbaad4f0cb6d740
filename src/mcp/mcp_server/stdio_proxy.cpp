#include "mcp/mcp_server/stdio_proxy.h"

#include <poll.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "base/url/url.h"
#include "mcp/protocol/protocol.h"
#include "platform/util/util.h"

namespace tvl::mcp::mcp_server {

namespace {

constexpr std::string_view kRuleText = "Proxy requires numeric loopback HTTP /mcp and a 256-bit token";

Result<void> check(std::string_view endpoint, std::string_view token) {
  auto url = url::Url::parse(endpoint);
  if (!url)
    return std::unexpected(AppError::invalid("Invalid desktop MCP endpoint").keyed("mcp.proxy_endpoint_invalid", {}));
  const auto host = url->host();
  const bool loopback = (url->host_kind() == url::HostKind::Ipv4 && host.starts_with("127.")) ||
                        (url->host_kind() == url::HostKind::Ipv6 && host == "[::1]");
  const bool hex = util::is_hex(token, 64);
  // The port the user wrote counts, 80 included, which the URL's own form
  // drops as the scheme's default.
  if (url->scheme() != "http" || !loopback || !url->written_port() || url->has_credentials() || url->query() ||
      url->fragment() || url->path() != "/mcp" || !hex)
    return std::unexpected(AppError::invalid(std::string(kRuleText)).keyed("mcp.proxy_endpoint_invalid", {}));
  return {};
}

class Relay final : public protocol::TransportEvents {
 public:
  explicit Relay(int out) : out_(out) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Relay() override {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  void on_message(json::Value message) override {
    std::optional<std::string> version;
    if (const json::Value* id = message.is_object() && !message.find("method") ? message.find("id") : nullptr) {
      std::lock_guard lock(mu_);
      if (!initializing_.empty()) {
        if (auto it = initializing_.find(json::to_text(*id).value_or("")); it != initializing_.end()) {
          version = initialize_version(message);
          initializing_.erase(it);
        }
      }
    }
    if (version && transport) transport->initialized(*version);
    if (!write(json::to_text(message).value_or("{}")))
      end(AppError::other("Cannot write MCP stdio response").keyed("mcp.proxy_write_failed", {}));
  }
  void on_request_failed(const json::Value&, protocol::Failure) override {
    end(AppError::other("Desktop MCP proxy request failed").keyed("mcp.proxy_request_failed", {}));
  }
  void on_closed(std::optional<protocol::Failure>) override {
    end(AppError::other("Desktop MCP session closed").keyed("mcp.proxy_session_closed", {}));
  }
  // A forward is collected when its POST has ended; a failed one, whatever
  // the message, ends the proxy.
  void on_carried(const std::optional<protocol::Failure>& failure) override {
    {
      std::lock_guard lock(mu_);
      if (forwards_ > 0) --forwards_;
    }
    if (failure) end(AppError::other("Desktop MCP proxy request failed").keyed("mcp.proxy_request_failed", {}));
  }

  // One line to the output; false when it cannot be written. Nothing is
  // written once the writer has been taken away.
  bool write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(out_mu_);
    if (out_ < 0) return true;
    return util::write_all(out_, line).has_value();
  }
  void take_writer() {
    std::lock_guard lock(out_mu_);
    out_ = -1;
  }

  // Counts one more forward; false when 8 have not been collected yet,
  // whatever their ids (one id repeated counts each time).
  bool admit(const protocol::Incoming& in) {
    std::lock_guard lock(mu_);
    if (forwards_ >= kMaxProxyInFlight) return false;
    ++forwards_;
    if (in.kind == protocol::Incoming::Kind::Request && in.method == "initialize")
      initializing_.insert(json::to_text(in.id).value_or(""));
    return true;
  }

  void end(AppError error) {
    {
      std::lock_guard lock(mu_);
      if (ended_ || closing_) return;
      ended_ = std::move(error);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }
  std::optional<AppError> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void closing() {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  int wake_fd() const { return wake_[0]; }

  protocol::Transport* transport = nullptr;

 private:
  static std::optional<std::string> initialize_version(const json::Value& message) {
    const json::Value* result = message.find("result");
    const json::Value* version = result && result->is_object() ? result->find("protocolVersion") : nullptr;
    if (!version || !version->is_string()) return std::nullopt;
    return version->as_string();
  }

  std::mutex out_mu_;
  int out_;
  std::mutex mu_;
  // Forwards handed to the transport whose POST has not ended.
  std::size_t forwards_ = 0;
  // Unanswered initialize requests by the compact text of their id: their
  // answer names the session's protocol version.
  std::set<std::string> initializing_;
  std::optional<AppError> ended_;
  bool closing_ = false;
  int wake_[2] = {-1, -1};
};

// What one input line comes to.
enum class Line { Skip, Invalid, Message };

// `line` loses its carriage return; a message is sent as these bytes.
// The proxy needs the line's head (its kind, method and id) and whether it
// is JSON at all; what the message carries is the server's to read, so it
// is checked here but not built.
Line judge(std::string& line, protocol::Incoming& in) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return Line::Skip;
  auto parsed = json::parse_head(line);
  if (!parsed) return Line::Skip;
  in = protocol::classify(std::move(*parsed));
  return in.kind == protocol::Incoming::Kind::Invalid ? Line::Invalid : Line::Message;
}

Result<void> relay(int in, Relay& relay, protocol::Transport& transport) {
  std::string buffer;
  // The size of the last line that came in several reads: a line is handed
  // on with its buffer, and the next one of that size then starts with room
  // for it instead of being copied again at every doubling.
  std::size_t long_line = 0;
  bool discarding = false;
  char chunk[65536];
  for (;;) {
    if (auto ended = relay.ended()) return std::unexpected(*ended);
    pollfd fds[2] = {{in, POLLIN, 0}, {relay.wake_fd(), POLLIN, 0}};
    int ready = ::poll(fds, relay.wake_fd() >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {};
    if (fds[1].revents) continue;  // the ending is read at the top
    auto n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // end of input, or a read error, ends the relay alike
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (discarding) {
        if (nl == std::string_view::npos) break;
        discarding = false;
        data.remove_prefix(nl + 1);
        continue;
      }
      if (nl == std::string_view::npos) {
        if (buffer.empty() && long_line > data.size()) buffer.reserve(std::min(long_line, kMaxProxyLine));
        buffer.append(data);
        // Without its newline the line already counts one byte more.
        if (buffer.size() + 1 > kMaxProxyLine) {
          buffer.clear();
          discarding = true;
        }
        break;
      }
      if (buffer.size() + nl + 1 > kMaxProxyLine) {
        buffer.clear();
        data.remove_prefix(nl + 1);
        continue;
      }
      if (!buffer.empty()) long_line = buffer.size() + nl;
      buffer.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      protocol::Incoming message;
      const Line kind = judge(buffer, message);
      if (kind != Line::Message) buffer.clear();
      if (kind == Line::Skip) continue;
      if (kind == Line::Invalid) {
        if (!relay.write(json::to_text(protocol::make_error(json::Value(), -32600, "Invalid request")).value_or("")))
          return std::unexpected(
              AppError::other("Cannot write MCP stdio response").keyed("mcp.proxy_write_failed", {}));
        continue;
      }
      if (!relay.admit(message))
        return std::unexpected(AppError::invalid("Proxy request limit exceeded").keyed("mcp.proxy_request_limit", {}));
      // The server reads the same JSON the line holds; building it again
      // would only cost time.
      std::string line = std::move(buffer);
      buffer.clear();
      if (auto sent = transport.send_text(std::move(line), message); !sent)
        return std::unexpected(
            AppError::other("Desktop MCP proxy request failed").keyed("mcp.proxy_request_failed", {}));
    }
  }
}

}  // namespace

Result<void> run_proxy_io(int in, int out, std::string_view endpoint, std::string_view token) {
  TVL_TRY(check(endpoint, token));
  protocol::HttpOpsOptions http;
  http.connect_timeout = std::chrono::seconds(5);
  http.idle_timeout = std::chrono::seconds(1860);
  std::vector<protocol::HttpHeaderValue> headers;
  headers.push_back(protocol::bearer_authorization(token));
  auto ops = protocol::curl_http_ops(std::move(headers), http);
  if (!ops)
    return std::unexpected(
        AppError::other("Cannot initialize desktop MCP proxy").keyed("mcp.proxy_request_failed", {}));
  protocol::HttpTransportOptions options;
  options.max_event_size = 2u << 20;
  options.max_posts_in_flight = 4;
  // A lost session ends the proxy; its client starts it again.
  options.reopen_lost_session = false;
  // The local server ends each answer's stream, and the connection is kept.
  options.finish_answered_streams = true;
  auto transport = protocol::http_transport(std::move(ops), std::string(endpoint), options);
  Relay events(out);
  events.transport = transport.get();
  transport->start(events);
  auto result = relay(in, events, *transport);
  // Nothing more is written once the relay has ended, then the transport
  // closes and its POSTs are abandoned.
  events.closing();
  events.take_writer();
  transport->close();
  return result;
}

Result<void> run_stdio_proxy(std::string_view endpoint, std::string_view token) {
  return run_proxy_io(STDIN_FILENO, STDOUT_FILENO, endpoint, token);
}

}  // namespace tvl::mcp::mcp_server
