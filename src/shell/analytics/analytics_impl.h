#pragma once
// Private to tvl::analytics (and its tests): the queue owner, the sender's
// records and the small pure helpers behind them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/analytics/analytics.h"
#include "platform/runtime/channel.h"

namespace tvl::json {
class Writer;
}

namespace tvl::analytics::detail {

using TimePoint = std::chrono::system_clock::time_point;

struct EventMessage {
  std::string name;
  TimePoint at;
};
struct FlushMessage {
  runtime::OneshotSender<bool> reply;
};
using Message = std::variant<EventMessage, FlushMessage>;

// Serialized with exactly these keys, in this order.
struct SystemProps {
  std::string os_name = "Linux";
  std::string os_version = "Unknown";
  std::string app_version;
  std::string sdk_version = "tvl-http@1";
};
void json_write(json::Writer& w, const SystemProps& p);

struct RequestEvent {
  std::string event_name;
  TimePoint timestamp;
  std::string session_id;
  const SystemProps* system_props = nullptr;
};
void json_write(json::Writer& w, const RequestEvent& e);

// The JSON array the collector receives.
std::string request_body(const std::vector<RequestEvent>& events);

// RFC 3339 in UTC with "Z", with 0, 3, 6 or 9 fractional digits: the fewest
// that show the time exactly.
std::string format_timestamp(TimePoint t);

// Whole seconds since the epoch followed by `random` (0..99,999,999) in
// exactly eight digits.
std::string session_id(TimePoint t, std::uint32_t random);
// A uniform number 0..99,999,999 from the system's secure random source.
std::uint32_t session_random();

// The session id rule: one id per UTC day of a run, made from the first
// event of that day.
class Sessions {
 public:
  explicit Sessions(std::function<std::uint32_t()> random = session_random) : random_(std::move(random)) {}
  // The id for an event at `t`, making a new one when none exists or the
  // UTC date changed.
  const std::string& id_for(TimePoint t);

 private:
  std::function<std::uint32_t()> random_;
  std::optional<std::chrono::sys_days> date_;
  std::string id_;
};

// VERSION_ID of an os-release file's text, unquoted; none when absent or
// empty.
std::optional<std::string> os_release_version(std::string_view text);
// VERSION_ID of `path` (empty: the standard locations), or "Unknown".
std::string read_os_version(const std::filesystem::path& path);

// One capital letter, "-", two capital letters, "-", ten digits.
bool valid_app_key(std::string_view key);

// Owns one queue and its sender; the process-wide functions use one
// instance that is never destroyed, tests make their own.
class Reporter {
 public:
  // Null when analytics stays off: TVL_DISABLE_ANALYTICS is set or the key
  // has the wrong form. The sender is not running yet.
  static std::shared_ptr<Reporter> open(Config config);
  // open(), then queue "app_started" and launch the sender on `runtime`.
  static std::shared_ptr<Reporter> start(runtime::Runtime& runtime, std::string version, Config config);

  // Starts the sender on the dedicated thread "analytics" of `runtime`; only
  // the first call does anything.
  void launch(runtime::Runtime& runtime, std::string version);
  // Safe from many threads at once: the sending end is only read; the
  // channel's own mutex orders the insertions.
  void track(std::string_view name);
  void finish(std::chrono::milliseconds wait = kFinishWait);

  Reporter(runtime::Sender<Message> tx, runtime::Receiver<Message> rx, Config config);

 private:
  runtime::Sender<Message> tx_;
  std::mutex launch_mu_;
  std::optional<runtime::Receiver<Message>> rx_;  // until launched
  Config config_;
};

}  // namespace tvl::analytics::detail
