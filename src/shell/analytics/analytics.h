#pragma once
// tvl::analytics — best-effort usage events for the maker's collector.
//
// Owns: one process-wide, set-once queue (a bounded channel of kQueueCapacity
// messages) and the one sender that drains it. `start` fills the slot and
// queues "app_started"; `track` queues one named event; `finish` lets the
// sender flush, waiting at most kFinishWait. While the slot is empty (before
// `start`, or for a whole run with TVL_DISABLE_ANALYTICS set to any value,
// the empty one included) every call returns at once and does nothing.
//
// Reporting never slows down, blocks or fails the operation that reports:
// `track` costs one clock read and one non-waiting queue insertion; a full
// queue or an ended sender drops the event silently. The sender posts batches
// of at most kBatchSize events as one JSON array to the collector's
// kEventsPath with the header "App-Key" (marked sensitive), one request at a
// time, each limited to kRequestTimeout in total, no redirects, no retries.
// Nothing is persisted and nothing is logged: every failure (network, status,
// timeout, full queue) is silent.
//
// Configuration: the collector's base address and the application key are
// deployment values carried by `Config`; their defaults are built in. A key
// that does not have the collector's form (one capital letter, "-", two
// capital letters, "-", ten digits) keeps analytics off for the run rather
// than sending requests that the collector would refuse.
//
// Threads: `start`, `track` and `finish` may be called from any thread.
// The sender runs on a dedicated thread of the runtime handed to `start` and
// watches that runtime's shutdown token, so runtime shutdown also abandons a
// request in flight (later events are then dropped). The only shared structure is the queue (its own mutex, held for
// one insertion or removal); the session id and the system properties belong
// to the sender alone. No lock of this module is held while calling out.
//
// Event names are fixed texts of the program (the constants below). Modules
// below the shell (the file engine's "mod_installed") cannot include this
// header: they need a hook of their own layer that the shell points at
// `track` at start-up.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"

namespace tvl::analytics {

// Placeholder of the collector key's form; a deployment configures its own.
inline constexpr std::string_view kDefaultAppKey = "T-VL-0000000000";
// The collector's base address; the events path is appended. The ".invalid"
// host never resolves, so an unconfigured build sends nothing anywhere.
inline constexpr std::string_view kDefaultCollector = "https://collector.tolvane.invalid";
inline constexpr std::string_view kEventsPath = "/api/v0/events";
inline constexpr std::string_view kDisableVariable = "TVL_DISABLE_ANALYTICS";

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr std::size_t kBatchSize = 25;
inline constexpr std::chrono::milliseconds kRequestTimeout{4000};
inline constexpr std::chrono::milliseconds kFinishWait{500};

// The events of the program.
namespace event {
inline constexpr std::string_view kAppStarted = "app_started";
inline constexpr std::string_view kModInstalled = "mod_installed";
inline constexpr std::string_view kGameRegistered = "game_registered";
inline constexpr std::string_view kGameLaunchRequested = "game_launch_requested";
inline constexpr std::string_view kPluginInstalled = "plugin_installed";
inline constexpr std::string_view kAgentTurnAccepted = "agent_turn_accepted";
inline constexpr std::string_view kAgentTurnRestartAccepted = "agent_turn_restart_accepted";
inline constexpr std::string_view kTransactionRolledBack = "transaction_rolled_back";
inline constexpr std::string_view kModTagsUpdated = "mod_tags_updated";
inline constexpr std::string_view kModArchiveImportCommitted = "mod_archive_import_committed";
inline constexpr std::string_view kTrashRestored = "trash_restored";
}  // namespace event

struct Config {
  // Base address of the collector ("https://host[:port]"); a trailing "/" is
  // ignored.
  std::string collector = std::string(kDefaultCollector);
  // Sent as "App-Key"; must have the form described above.
  std::string app_key = std::string(kDefaultAppKey);
  // The release information file read for `osVersion` (its VERSION_ID).
  // Empty: /etc/os-release, else /usr/lib/os-release.
  std::filesystem::path os_release;
  // Environment lookup for TVL_DISABLE_ANALYTICS. Null: the process
  // environment (std::getenv).
  std::function<const char*(const char*)> getenv;
  // Wall clock for event times. Null: the system clock. A function held by
  // value rather than an Env: the process-wide queue is never destroyed, so
  // it must hold nothing that start-up releases at exit.
  std::function<std::chrono::system_clock::time_point()> clock;
  // TEST ONLY: trusted roots for a TLS collector on 127.0.0.1.
  std::filesystem::path test_ca_file;
};

// Starts analytics for this process with the application's version text and
// queues "app_started"; the sender runs on a dedicated thread of `runtime`.
// Only the first call of a process that passes the checks above can start
// it; later calls do nothing. Never fails.
void start(runtime::Runtime& runtime, std::string version, Config config = {});

// Queues one event with the current time. Never blocks, never fails.
void track(std::string_view name);

// Whether analytics are on for this process: a start filled the slot.
// Stays true once it is.
bool enabled();

// Asks the sender to flush what is queued and waits for its answer for at
// most kFinishWait. Returns at once when analytics is off, the queue is full
// or the sender has ended.
void finish();

}  // namespace tvl::analytics
