// The client service: request numbering, answer matching, the server's
// pings, cancellation notices, and the service's stop signal.

#include <condition_variable>
#include <map>
#include <mutex>

#include "mcp/protocol/protocol.h"

namespace tvl::mcp::protocol {

// Matches requests with answers across threads. A request gets a number, is stored in the pending
// map and is then sent; the transport's thread later takes the entry out by id and completes its
// state, which wakes the caller in wait, and take hands the outcome over. Whoever removes the map
// entry decides the request's fate, so an answer, a failed send, an abandoned request and the end
// of the service can race without two of them acting on it. The core must exist before the
// transport starts and stay until it is closed.
struct PendingRequest::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome<json::Value>> answer;
  std::uint64_t id = 0;
  // Weak, because the core's pending map owns this state; a strong link back would form a cycle.
  std::weak_ptr<ClientService::Core> core;
  // The optional stays filled after its value is moved out, so this flag marks the answer as
  // spent.
  bool taken = false;
};

struct ClientService::Core final : TransportEvents {
  std::unique_ptr<Transport> transport;
  runtime::CancellationToken stopped;
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<PendingRequest::State>> pending;
  std::uint64_t next_id = 0;
  // Set when no more answers can come, which the transport may cause by itself. `shut` is
  // separate, so that shutdown still closes a transport that has already ended.
  bool ended = false;
  bool shut = false;

  // The first outcome wins and later ones are dropped. Call it without holding the core's mutex;
  // the waiter is notified after unlocking, so it does not wake into a held lock.
  static void complete(const std::shared_ptr<PendingRequest::State>& s, Outcome<json::Value> outcome) {
    {
      std::lock_guard lock(s->mu);
      if (s->answer) return;
      s->answer = std::move(outcome);
    }
    s->cv.notify_all();
  }

  // Ids are issued as unsigned numbers, so a string "7" or a -1 matches nothing. Lookup and
  // removal share one lock, so a repeated answer finds no entry.
  std::shared_ptr<PendingRequest::State> take_pending(const json::Value& id) {
    if (id.type() != json::Type::Unsigned) return nullptr;
    std::lock_guard lock(mu);
    auto it = pending.find(id.as_unsigned());
    if (it == pending.end()) return nullptr;
    auto s = std::move(it->second);
    pending.erase(it);
    return s;
  }

  void on_message(json::Value message) override {
    Incoming in = classify(std::move(message));
    switch (in.kind) {
      case Incoming::Kind::Result:
        if (auto s = take_pending(in.id)) complete(s, std::move(in.payload));
        return;
      case Incoming::Kind::Error:
        if (auto s = take_pending(in.id)) {
          Failure f{Failure::Kind::Remote, "remote error"};
          if (const json::Value* code = in.payload.find("code"); code && code->type() == json::Type::Signed)
            f.code = code->as_signed();
          complete(s, std::unexpected(std::move(f)));
        }
        return;
      case Incoming::Kind::Request:
        // No client capabilities: a ping is answered, everything else is
        // an unknown method.
        if (in.method == "ping") {
          (void)transport->send(make_result(std::move(in.id), json::Value::object()));
        } else {
          (void)transport->send(make_error(std::move(in.id), -32601, "Method not found"));
        }
        return;
      default:
        return;  // notifications and noise
    }
  }

  void on_request_failed(const json::Value& id, Failure failure) override {
    if (auto s = take_pending(id)) complete(s, std::unexpected(std::move(failure)));
  }

  void on_closed(std::optional<Failure>) override { end(); }

  // Setting `ended` and emptying the map under one lock leaves no gap: a concurrent request is
  // either in `left` or sees `ended` and is refused. A repeated call finds an empty map and
  // completes nothing.
  void end() {
    std::map<std::uint64_t, std::shared_ptr<PendingRequest::State>> left;
    {
      std::lock_guard lock(mu);
      ended = true;
      left.swap(pending);
    }
    stopped.cancel();
    for (auto& [id, s] : left) complete(s, std::unexpected(Failure{Failure::Kind::Closed, "service ended"}));
  }
};

// ---- PendingRequest ------------------------------------------------------------------

PendingRequest::PendingRequest(PendingRequest&& o) noexcept : state_(std::move(o.state_)) {}
PendingRequest& PendingRequest::operator=(PendingRequest&& o) noexcept {
  if (this != &o) {
    // The request being overwritten counts as dropped. Without the self check, assigning an object
    // to itself would cancel its own request.
    abandon();
    state_ = std::move(o.state_);
  }
  return *this;
}
PendingRequest::~PendingRequest() { abandon(); }

void PendingRequest::abandon() {
  if (!state_) return;
  auto s = std::move(state_);
  bool answered;
  {
    std::lock_guard lock(s->mu);
    answered = s->answer.has_value();
  }
  if (answered) return;
  auto core = s->core.lock();
  if (!core) return;
  bool was_pending;
  {
    std::lock_guard lock(core->mu);
    // If an answer arrived after the check above, its entry is already gone, erase returns 0 and
    // no notice is sent.
    was_pending = core->pending.erase(s->id) > 0;
    if (core->ended) was_pending = false;
  }
  if (!was_pending) return;
  json::Value params = json::Value::object();
  params.add("requestId", s->id);
  params.add("reason", "cancelled by the client");
  (void)core->transport->send(make_notification("notifications/cancelled", std::move(params)));
}

PendingRequest::Woken PendingRequest::wait(std::span<const runtime::CancellationToken* const> tokens,
                                           const runtime::Deadline& deadline) {
  // An empty object does not block; take then reports Closed with "no request".
  if (!state_) return {Woken::Kind::Answered};
  auto s = state_;
  std::vector<runtime::CancelRegistration> regs;
  regs.reserve(tokens.size());
  for (const auto* t : tokens)
    regs.push_back(t->on_cancel([s] {
      // Taking the lock keeps a cancellation from falling between the waiter's token check and its
      // sleep, where the notification would be lost.
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }));
  runtime::BlockingRegion blocking;
  std::unique_lock lock(s->mu);
  for (;;) {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i]->is_cancelled()) return {Woken::Kind::Token, i};
    // Checked before the deadline, so an answer already present wins over an expired time.
    // Spurious wake-ups just run the loop again.
    if (s->answer) return {Woken::Kind::Answered};
    if (deadline.expired()) return {Woken::Kind::TimedOut};
    if (deadline.is_never()) {
      s->cv.wait(lock);
    } else {
      s->cv.wait_until(lock, deadline.time_point());
    }
  }
}

Outcome<json::Value> PendingRequest::take() {
  if (!state_) return std::unexpected(Failure{Failure::Kind::Closed, "no request"});
  std::lock_guard lock(state_->mu);
  // A second take gives Closed with "no answer", although wait still reports Answered.
  if (!state_->answer || state_->taken) return std::unexpected(Failure{Failure::Kind::Closed, "no answer"});
  state_->taken = true;
  return std::move(*state_->answer);
}

// ---- ClientService -------------------------------------------------------------------

std::shared_ptr<ClientService> ClientService::start(std::unique_ptr<Transport> transport,
                                                    runtime::CancellationToken shutdown) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<ClientService> service(new ClientService());
  service->core_ = std::make_shared<Core>();
  service->core_->transport = std::move(transport);
  service->stopped_ = service->core_->stopped;
  // Comes after the core is filled in, since events may arrive from transport threads at once.
  service->core_->transport->start(*service->core_);
  // The shutdown token may fire on a transport thread (a frame overflow
  // seen by the reader): only wake things here, never join.
  std::weak_ptr<Core> weak = service->core_;
  service->on_shutdown_ = shutdown.on_cancel([weak] {
    if (auto core = weak.lock()) {
      core->transport->interrupt();
      core->end();
    }
  });
  return service;
}

ClientService::~ClientService() { shutdown(); }

PendingRequest ClientService::begin_initialize(const ClientInfo& info) {
  json::Value params = json::Value::object();
  json::Value client = json::Value::object();
  client.add("name", info.name);
  client.add("version", info.version);
  params.add("capabilities", json::Value::object());
  params.add("clientInfo", std::move(client));
  params.add("protocolVersion", std::string(kProtocolVersion));
  return request("initialize", std::move(params));
}

// The transport learns the version only after the check passed and the notification was accepted.
// "2025-03-26" is accepted although we offered a newer one; a version outside the list gives
// Malformed.
Outcome<void> ClientService::complete_initialize(const json::Value& result) {
  const json::Value* version = result.is_object() ? result.find("protocolVersion") : nullptr;
  if (!version || !version->is_string()) return std::unexpected(Failure{Failure::Kind::Malformed, "no protocol version"});
  if (!supported_version(version->as_string()))
    return std::unexpected(Failure{Failure::Kind::Malformed, "unsupported protocol version"});
  if (auto sent = notify("notifications/initialized", json::Value()); !sent) return sent;
  core_->transport->initialized(version->as_string());
  return {};
}

PendingRequest ClientService::request(std::string_view method, json::Value params) {
  auto s = std::make_shared<PendingRequest::State>();
  s->core = core_;
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) {
      // The refused request comes back already answered, so wait returns at once and dropping it
      // sends no notice.
      s->answer = std::unexpected(Failure{Failure::Kind::Closed, "service ended"});
      return PendingRequest(std::move(s));
    }
    id = ++core_->next_id;
    s->id = id;
    // Stored before sending, as the answer can arrive before send returns. The first id is 1.
    core_->pending.emplace(id, s);
  }
  if (auto sent = core_->transport->send(make_request(id, method, std::move(params))); !sent) {
    // The entry may already be gone if the service ended meanwhile; that earlier outcome then
    // stands.
    if (auto taken = core_->take_pending(json::Value(id))) Core::complete(taken, std::unexpected(std::move(sent.error())));
  }
  return PendingRequest(std::move(s));
}

Outcome<void> ClientService::notify(std::string_view method, json::Value params) {
  return core_->transport->send(make_notification(method, std::move(params)));
}

bool ClientService::running() const {
  std::lock_guard lock(core_->mu);
  return !core_->shut;
}

// Only the first call does the work; later ones, such as the destructor's, return at once. The
// mutex is released before close, which joins threads that may themselves need it in an event
// callback.
void ClientService::shutdown() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mu);
    if (core_->shut) return;
    core_->shut = true;
  }
  // Dropped first, so that the shutdown token no longer triggers an interrupt of its own while the
  // transport closes.
  on_shutdown_.reset();
  core_->transport->close();
  // Fails whatever is still pending, even if the transport reported no close.
  core_->end();
}

}  // namespace tvl::mcp::protocol
