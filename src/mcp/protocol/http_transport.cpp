// The streamable-HTTP transport: one POST per message, answers as one JSON
// message or an event stream, the session id, the standalone GET stream and
// the DELETE that ends the session. Messages wait in a queue that a few
// persistent workers drain: `send` never blocks its caller.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "mcp/protocol/protocol.h"

namespace tvl::mcp::protocol {

Outcome<void> Transport::send_text(std::string text, const Incoming&) {
  auto message = json::parse(text);
  if (!message) return std::unexpected(Failure{Failure::Kind::Transport, message.error().detail()});
  return send(*message);
}

namespace {

bool is_request(const json::Value& m) { return m.is_object() && m.find("method") && m.find("id"); }

// What a POST needs to know of the message it carries.
struct Sent {
  bool request = false;
  json::Value id;  // a request's
  bool initialize = false;
};
bool is_response_for(const json::Value& m, const json::Value& id) {
  if (!m.is_object() || m.find("method")) return false;
  const json::Value* got = m.find("id");
  return got && *got == id;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::shared_ptr<HttpOps> ops, std::string url, HttpTransportOptions options)
      : ops_(std::move(ops)), url_(std::move(url)), options_(options) {}
  ~HttpTransport() override { close(); }

  void start(TransportEvents& events) override { events_ = &events; }

  Outcome<void> send(const json::Value& message) override {
    auto text = json::to_text(message);
    if (!text) return std::unexpected(Failure{Failure::Kind::Transport, text.error().detail()});
    Sent sent;
    sent.request = is_request(message);
    if (sent.request) {
      sent.id = *message.find("id");
      sent.initialize = message.find("method")->as_string() == "initialize";
    }
    return launch(std::move(*text), std::move(sent));
  }

  // The line's bytes go out as they came; the message is not built again.
  Outcome<void> send_text(std::string text, const Incoming& head) override {
    Sent sent;
    sent.request = head.kind == Incoming::Kind::Request;
    if (sent.request) {
      sent.id = head.id;
      sent.initialize = head.method == "initialize";
    }
    return launch(std::move(text), std::move(sent));
  }

  void initialized(std::string_view version) override {
    std::lock_guard lock(mu_);
    version_ = std::string(version);
    if (closing_) return;
    threads_.emplace_back([this] { listen(); });
  }

  void interrupt() override {
    std::lock_guard lock(mu_);
    closing_ = true;
    token_.cancel();
    wake_all_locked();
  }

  void close() override {
    std::list<std::thread> threads;
    std::optional<std::string> session;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      closing_ = true;
      token_.cancel();
      wake_all_locked();
      threads.swap(threads_);
      session = session_id_;
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    if (session) {
      // Ending the session is a courtesy to the server; its own time limit
      // bounds it, and a failure changes nothing for us.
      HttpExchange ex = exchange_base();
      ex.session_id = session;
      (void)ops_->delete_session(ex, runtime::CancellationToken());
    }
    if (events_ && !reported_closed_.exchange(true)) events_->on_closed(std::nullopt);
  }

 private:
  struct Job {
    std::string body;
    Sent sent;
  };
  // Requests and the short messages (notifications, responses) have lanes
  // of their own, so that a cancellation passes requests that wait long.
  // A worker is free from its start until it takes a job, and again once
  // that job's POST has ended. Taking a job and leaving the free count
  // happen under one lock, so every queued job beyond the free workers is
  // one that no worker will take: such a job starts a worker, up to the
  // lane's limit, whatever the arrival pattern.
  struct Lane {
    std::deque<Job> queue;
    std::size_t workers = 0;
    std::size_t free = 0;
    // One message wakes one waiting worker of its lane, not every thread.
    std::condition_variable ready;
  };

  void wake_all_locked() {
    requests_.ready.notify_all();
    short_.ready.notify_all();
  }

  // Queues the message's bytes; a worker of its lane POSTs them.
  Outcome<void> launch(std::string body, Sent sent) {
    const bool request = sent.request;
    Lane& lane = request ? requests_ : short_;
    {
      std::lock_guard lock(mu_);
      if (closing_) return std::unexpected(Failure{Failure::Kind::Closed, "HTTP transport closed"});
      lane.queue.push_back(Job{std::move(body), std::move(sent)});
      const std::size_t most = request ? std::max<std::size_t>(1, options_.max_posts_in_flight) : 1;
      if (lane.queue.size() > lane.free && lane.workers < most) {
        ++lane.workers;
        ++lane.free;
        threads_.emplace_back([this, &lane] { work(lane); });
        return {};
      }
    }
    // Woken once the lock is free, so that the worker does not wake only to
    // wait for it. The lane and its condition live as long as the
    // transport, which outlives every sender.
    lane.ready.notify_one();
    return {};
  }

  // One persistent worker: its own connection, one POST at a time, until
  // the transport closes. Requests still queued then are abandoned; the
  // short messages still go, each within its own limit, so that a
  // cancellation sent just before the end reaches the server.
  void work(Lane& lane) {
    std::shared_ptr<HttpOps> own = ops_->connection();
    HttpOps& ops = own ? *own : *ops_;
    const bool drain = &lane == &short_;
    std::unique_lock lock(mu_);
    for (;;) {
      lane.ready.wait(lock, [&] { return closing_ || !lane.queue.empty(); });
      if (closing_ && (!drain || lane.queue.empty())) return;
      Job job = std::move(lane.queue.front());
      lane.queue.pop_front();
      --lane.free;
      lock.unlock();
      post(ops, std::move(job.body), job.sent);
      lock.lock();
      ++lane.free;
    }
  }

  HttpExchange exchange_base() {
    HttpExchange ex;
    ex.url = url_;
    ex.max_event_size = options_.max_event_size;
    std::lock_guard lock(mu_);
    ex.session_id = session_id_;
    if (!version_.empty()) ex.protocol_version = version_;
    return ex;
  }

  // Whether a message's outcome went out already. A request's goes out as
  // soon as its answer is in hand, before the answer is delivered, so that
  // whoever reads the answer finds the request carried and no longer
  // waiting; anything else's when its POST ends.
  struct Report {
    bool sent = false;
  };
  void carried(Report& report) {
    if (report.sent) return;
    report.sent = true;
    events_->on_carried(std::nullopt);
  }

  // Delivers one event's message; true when it was the answer awaited.
  // With `hold` the answer is kept there instead of delivered.
  bool deliver(const SseEvent& ev, const json::Value* awaited, Report& report,
               std::optional<json::Value>* hold = nullptr) {
    if (ev.data.empty()) return false;
    auto value = json::parse(ev.data);
    if (!value) return false;
    bool answer = awaited && is_response_for(*value, *awaited);
    if (answer && hold) {
      *hold = std::move(*value);
      return true;
    }
    if (answer) carried(report);
    events_->on_message(std::move(*value));
    return answer;
  }
  void deliver_held(std::optional<json::Value>& held, Report& report) {
    if (!held) return;
    carried(report);
    events_->on_message(std::move(*held));
  }

  void post(HttpOps& ops, std::string body, const Sent& sent) {
    Report report;
    std::optional<Failure> failed = carry(ops, std::move(body), sent, report);
    if (!report.sent) events_->on_carried(failed);
  }

  // The POST of one message; the failure, if any, that was reported.
  std::optional<Failure> carry(HttpOps& ops, std::string body, const Sent& sent, Report& report) {
    HttpExchange ex = exchange_base();
    ex.body = std::move(body);
    const bool request = sent.request;
    const json::Value& id = sent.id;
    const bool initialize = sent.initialize;
    std::string last_id;
    std::optional<std::uint64_t> retry;
    bool answered = false;
    // The initialize answer waits for the session id of its response: the
    // client sends its next message as soon as it has the answer, and that
    // message must carry the id.
    std::optional<json::Value> held;
    auto sink = [&](SseEvent ev) {
      if (!ev.id.empty()) last_id = ev.id;
      if (ev.retry_ms) retry = ev.retry_ms;
      if (answered) return true;  // read on to the stream's end
      if (deliver(ev, request ? &id : nullptr, report, initialize ? &held : nullptr)) answered = true;
      return !answered || options_.finish_answered_streams;
    };
    // A notification (a cancellation among them) is sent even while the
    // transport shuts down, within a short limit of its own.
    if (!request) ex.total_timeout = std::chrono::seconds(2);
    auto answer = ops.post(ex, sink, request ? token_ : runtime::CancellationToken());
    if (!answer && answer.error().status == 404 && ex.session_id && !initialize && !answered &&
        reopen(ops, *ex.session_id)) {
      HttpExchange again = exchange_base();
      ex.session_id = again.session_id;
      answer = ops.post(ex, sink, request ? token_ : runtime::CancellationToken());
    }
    if (!answer) {
      deliver_held(held, report);
      if (request) events_->on_request_failed(id, answer.error());
      return std::move(answer.error());
    }
    if (answer->session_id && initialize) {
      std::lock_guard lock(mu_);
      session_id_ = answer->session_id;
      if (options_.reopen_lost_session) init_body_ = ex.body;
    }
    deliver_held(held, report);
    auto fail = [&](Failure f) -> std::optional<Failure> {
      if (request) events_->on_request_failed(id, f);
      return f;
    };
    switch (answer->form) {
      case HttpAnswer::Form::Json: {
        auto value = json::parse(answer->body);
        if (!value) return fail(Failure{Failure::Kind::Malformed, "answer is not JSON"});
        if (request) carried(report);
        events_->on_message(std::move(*value));
        return std::nullopt;
      }
      case HttpAnswer::Form::Stream:
        if (!answered && request) {
          if (auto lost = resume(ops, id, std::move(last_id), retry, answered, report)) return lost;
        }
        if (!answered && request) return fail(Failure{Failure::Kind::Transport, "event stream ended before the answer"});
        return std::nullopt;
      case HttpAnswer::Form::Accepted:
        if (request) return fail(Failure{Failure::Kind::Malformed, "request accepted without an answer"});
        return std::nullopt;
      default:
        return fail(Failure{Failure::Kind::Malformed, "request accepted without an answer"});
    }
  }

  // A stream that broke off after an event id is resumed with GET and
  // Last-Event-ID, a few times, waiting as the server's retry field asks.
  // The server no longer knows session `stale` (it answered 404): opens a
  // new one with the first initialize's bytes, unless another worker did
  // already. Its answer is not delivered: the client has had one.
  bool reopen(HttpOps& ops, const std::string& stale) {
    std::lock_guard reopening(reopen_mu_);
    {
      std::lock_guard lock(mu_);
      if (closing_ || init_body_.empty()) return false;
      if (session_id_ != stale) return session_id_.has_value();
    }
    HttpExchange ex = exchange_base();
    ex.session_id.reset();
    ex.body = init_body_;
    auto answer = ops.post(ex, [](const SseEvent& ev) { return ev.data.empty(); }, token_);
    if (!answer || !answer->session_id) return false;
    {
      std::lock_guard lock(mu_);
      session_id_ = answer->session_id;
    }
    HttpExchange note = exchange_base();
    note.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    note.total_timeout = std::chrono::seconds(2);
    (void)ops.post(note, [](const SseEvent&) { return true; }, runtime::CancellationToken());
    return true;
  }

  // A failure that was reported already, if any.
  std::optional<Failure> resume(HttpOps& ops, const json::Value& id, std::string last_id,
                                std::optional<std::uint64_t> retry, bool& answered, Report& report) {
    if (!options_.reopen_streams) return std::nullopt;
    for (int attempt = 0; attempt < 3 && !answered && !last_id.empty(); ++attempt) {
      auto wait = std::chrono::milliseconds(retry.value_or(0));
      if (wait.count() > 0 && !runtime::sleep_for(wait, token_)) return std::nullopt;
      if (token_.is_cancelled()) return std::nullopt;
      HttpExchange ex = exchange_base();
      ex.last_event_id = last_id;
      auto sink = [&](SseEvent ev) {
        if (!ev.id.empty()) last_id = ev.id;
        if (ev.retry_ms) retry = ev.retry_ms;
        if (deliver(ev, &id, report)) answered = true;
        return !answered;
      };
      auto r = ops.open_stream(ex, sink, token_);
      if (!r) {
        events_->on_request_failed(id, r.error());
        answered = true;  // reported
        return std::move(r.error());
      }
      if (r->form != HttpAnswer::Form::Stream) return std::nullopt;
    }
    return std::nullopt;
  }

  // The standalone stream of server messages; a server that refuses it
  // (405) simply has none.
  void listen() {
    std::string last_id;
    int failures = 0;
    while (!token_.is_cancelled() && failures < 3) {
      HttpExchange ex = exchange_base();
      if (!last_id.empty()) ex.last_event_id = last_id;
      std::optional<std::uint64_t> retry;
      auto sink = [&](SseEvent ev) {
        if (!ev.id.empty()) last_id = ev.id;
        if (ev.retry_ms) retry = ev.retry_ms;
        Report none{true};
        deliver(ev, nullptr, none);
        return true;
      };
      auto r = ops_->open_stream(ex, sink, token_);
      if (!r) {
        if (token_.is_cancelled()) return;
        // An over-size event closes the connection; the HTTP operations
        // already said so. Anything else is retried a few times.
        if (r.error().text.starts_with("SSE event exceeded")) return;
        ++failures;
      } else if (r->form != HttpAnswer::Form::Stream) {
        return;
      } else {
        failures = 0;
      }
      if (!options_.reopen_streams) return;
      auto wait = std::chrono::milliseconds(retry.value_or(options_.reconnect_delay.count()));
      if (!runtime::sleep_for(wait, token_)) return;
    }
  }

  std::shared_ptr<HttpOps> ops_;
  std::string url_;
  HttpTransportOptions options_;
  TransportEvents* events_ = nullptr;
  runtime::CancellationToken token_;
  std::atomic<bool> reported_closed_{false};

  std::mutex mu_;
  std::list<std::thread> threads_;
  Lane requests_;
  Lane short_;
  bool closing_ = false;
  bool closed_ = false;
  std::optional<std::string> session_id_;
  std::string version_;
  // The initialize that opened the session, to open it again.
  std::string init_body_;
  std::mutex reopen_mu_;
};

}  // namespace

std::unique_ptr<Transport> http_transport(std::shared_ptr<HttpOps> ops, std::string url, HttpTransportOptions options) {
  return std::make_unique<HttpTransport>(std::move(ops), std::move(url), options);
}

}  // namespace tvl::mcp::protocol
