#include "shell/analytics/analytics.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "shell/analytics/analytics_impl.h"
#include "platform/http/http.h"
#include "base/json/json.h"

namespace tvl::analytics {
namespace detail {
namespace {

using namespace std::chrono;

// Everything the sender owns; moved onto its thread.
struct SenderState {
  runtime::Receiver<Message> rx;
  Config config;
  std::string version;
};

std::string events_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kEventsPath);
}

void post(const http::Client& client, const Config& config, const std::string& url, std::string body,
          const runtime::CancellationToken& token) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.header("Content-Type", "application/json");
  req.header("App-Key", config.app_key, true);
  req.body = std::move(body);
  req.total_timeout = kRequestTimeout;
  req.test_ca_file = config.test_ca_file;
  // The answer does not matter: stop at its head, never read its body.
  (void)client.stream(
      req, [](const http::ResponseHead&) -> Result<http::Flow> { return http::Flow::Stop; },
      [](std::string_view) -> Result<http::Flow> { return http::Flow::Stop; }, token);
}

void run_sender(SenderState state, runtime::CancellationToken stop) {
  const http::Client client;
  SystemProps props;
  props.os_version = read_os_version(state.config.os_release);
  props.app_version = state.version;
  const std::string url = events_url(state.config.collector);
  Sessions sessions;

  for (;;) {
    auto first = state.rx.recv(stop);
    if (!first) return;  // every sender gone and drained, or runtime shutdown
    std::vector<Message> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kBatchSize) {
      auto next = state.rx.try_recv();
      if (!next) break;
      batch.push_back(std::move(*next));
    }

    std::vector<RequestEvent> events;
    std::optional<runtime::OneshotSender<bool>> reply;
    for (auto& message : batch) {
      if (auto* flush = std::get_if<FlushMessage>(&message)) {
        // Whatever follows a flush in the same batch is dropped: the exit
        // that asked for it is about to end the process.
        reply = std::move(flush->reply);
        break;
      }
      auto& ev = std::get<EventMessage>(message);
      events.push_back(RequestEvent{ev.name, ev.at, sessions.id_for(ev.at), &props});
    }
    if (!events.empty()) post(client, state.config, url, request_body(events), stop);
    if (reply) (void)reply->send(true);
  }
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Shell-like value of os-release: "double" (with \ escapes), 'single' or
// bare text.
std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // Release files are a few hundred bytes; a larger one is not one.
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

void json_write(json::Writer& w, const SystemProps& p) {
  w.begin_object()
      .field("osName", p.os_name)
      .field("osVersion", p.os_version)
      .field("appVersion", p.app_version)
      .field("sdkVersion", p.sdk_version)
      .end_object();
}

void json_write(json::Writer& w, const RequestEvent& e) {
  w.begin_object()
      .field("eventName", e.event_name)
      .field("timestamp", format_timestamp(e.timestamp))
      .field("sessionId", e.session_id);
  w.key("systemProps");
  if (e.system_props) w.value(*e.system_props);
  else w.null();
  w.end_object();
}

std::string request_body(const std::vector<RequestEvent>& events) {
  std::string out;
  json::Writer w(out);
  w.value(events);
  // Event names are program literals and the version is ours: the text is
  // always valid UTF-8, but a failed write must still not send half a body.
  if (!w.finish()) return "[]";
  return out;
}

std::string format_timestamp(TimePoint t) {
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto day = floor<days>(sys_time<nanoseconds>(ns_total));
  const year_month_day ymd(day);
  const auto in_day = sys_time<nanoseconds>(ns_total) - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms(secs);
  const auto frac = (in_day - secs).count();  // 0 ..= 999,999,999

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  out.push_back('Z');
  return out;
}

std::string session_id(TimePoint t, std::uint32_t random) {
  const auto secs = floor<seconds>(t).time_since_epoch().count();
  return fmt::format("{}{:08}", secs, random % 100'000'000u);
}

std::uint32_t session_random() {
  // Rejection keeps the draw uniform: 4,200,000,000 is the largest multiple
  // of 10^8 that fits in 32 bits.
  for (;;) {
    std::uint32_t r = 0;
    ssize_t got = -1;
    do {
      got = getrandom(&r, sizeof r, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof r)) r = std::random_device{}();
    if (r < 4'200'000'000u) return r % 100'000'000u;
  }
}

const std::string& Sessions::id_for(TimePoint t) {
  const auto date = floor<days>(t);
  if (!date_ || *date_ != date) {
    id_ = session_id(t, random_());
    date_ = date;
  }
  return id_;
}

std::optional<std::string> os_release_version(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != "VERSION_ID") continue;
    // The last assignment wins, as when the file is sourced by a shell.
    found = unquote(line.substr(eq + 1));
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string read_os_version(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> candidates;
  if (!path.empty()) candidates.push_back(path);
  else candidates = {"/etc/os-release", "/usr/lib/os-release"};
  for (const auto& p : candidates) {
    auto text = read_small_file(p);
    if (!text) continue;
    if (auto v = os_release_version(*text)) return *v;
    return "Unknown";
  }
  return "Unknown";
}

bool valid_app_key(std::string_view k) {
  if (k.size() != 15) return false;
  if (!is_upper(k[0]) || k[1] != '-' || !is_upper(k[2]) || !is_upper(k[3]) || k[4] != '-') return false;
  return std::all_of(k.begin() + 5, k.end(), is_digit);
}

Reporter::Reporter(runtime::Sender<Message> tx, runtime::Receiver<Message> rx, Config config)
    : tx_(std::move(tx)), rx_(std::move(rx)), config_(std::move(config)) {}

std::shared_ptr<Reporter> Reporter::open(Config config) {
  const char* value = config.getenv ? config.getenv(kDisableVariable.data()) : std::getenv(kDisableVariable.data());
  if (value != nullptr) return nullptr;
  if (!valid_app_key(config.app_key)) return nullptr;
  auto [tx, rx] = runtime::channel<Message>(kQueueCapacity);
  return std::make_shared<Reporter>(std::move(tx), std::move(rx), std::move(config));
}

std::shared_ptr<Reporter> Reporter::start(runtime::Runtime& runtime, std::string version, Config config) {
  auto r = open(std::move(config));
  if (!r) return nullptr;
  r->track(event::kAppStarted);
  r->launch(runtime, std::move(version));
  return r;
}

void Reporter::launch(runtime::Runtime& rt, std::string version) {
  std::optional<runtime::Receiver<Message>> rx;
  {
    std::lock_guard lock(launch_mu_);
    if (!rx_) return;
    rx.swap(rx_);
  }
  SenderState state{std::move(*rx), config_, std::move(version)};
  auto stop = rt.shutdown_token();
  // A refused spawn (runtime shutting down) drops the receiver with the
  // closure; the queue then refuses everything, as an ended sender does.
  (void)rt.spawn_thread("analytics", [state = std::move(state), stop]() mutable {
    run_sender(std::move(state), stop);
  });
}

void Reporter::track(std::string_view name) {
  const auto at = config_.clock ? config_.clock() : std::chrono::system_clock::now();
  // The sending end is only read here, so concurrent calls are safe.
  (void)tx_.try_send(EventMessage{std::string(name), at});
}

void Reporter::finish(std::chrono::milliseconds wait) {
  auto [reply_tx, reply_rx] = runtime::oneshot<bool>();
  if (!tx_.try_send(FlushMessage{std::move(reply_tx)})) return;
  (void)reply_rx.recv(runtime::Deadline(wait));
}

}  // namespace detail

namespace {

// The process-wide queue: filled once, by the first start that opens one,
// and never emptied. The reporter is never destroyed, so that a late `track`
// from any thread (one still running while the process exits) never meets a
// destroyed queue.
class Slot {
 public:
  // Takes `reporter` into the empty slot and returns it; null when another
  // start filled the slot first (`reporter` is then released).
  detail::Reporter* fill(std::shared_ptr<detail::Reporter> reporter) {
    detail::Reporter* const filled = reporter.get();
    detail::Reporter* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, filled, std::memory_order_acq_rel)) return nullptr;
    // Only the start that won writes the owner, once; nothing reads it.
    owner_ = std::move(reporter);
    return filled;
  }
  // The reporter, or null while the slot is empty.
  detail::Reporter* get() const { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<detail::Reporter*> current_{nullptr};
  std::shared_ptr<detail::Reporter> owner_;
};

// The one way to the slot. Made on first use and never destroyed: a static
// destructor would run while other threads may still track.
Slot& slot() {
  static Slot* const instance = new Slot();
  return *instance;
}

}  // namespace

void start(runtime::Runtime& runtime, std::string version, Config config) {
  auto opened = detail::Reporter::open(std::move(config));
  if (!opened) return;
  detail::Reporter* r = slot().fill(std::move(opened));
  if (!r) return;
  r->track(event::kAppStarted);
  r->launch(runtime, std::move(version));
}

void track(std::string_view name) {
  if (auto* r = slot().get()) r->track(name);
}

bool enabled() { return slot().get() != nullptr; }

void finish() {
  if (auto* r = slot().get()) r->finish(kFinishWait);
}

}  // namespace tvl::analytics
