#pragma once
// The end-to-end command driver: the built `tolvane-headless` in a private
// home (HOME, XDG_DATA_HOME and TMPDIR under a temporary folder), called by
// command name with camelCase JSON through the same dispatcher the window
// uses.
//
//   test::HeadlessClient driver;
//   driver.prepare();                         // start-up once: "manager.db" exists
//   ... write rows into driver.database() ...
//   driver.start();
//   auto created = driver.call("create_conversation", R"({"title":"t"})");
//   EXPECT_TRUE(created.ok) << created.value;
//   driver.wait_for_events([](const auto& seen) { return seen.size() >= 2; });
//
// One request per line ({"command","payload"}, or {"command","bytes",
// "headers"} for raw calls, each with its "window"); an answer is matched to
// its request by the id the driver counts (input lines from 1). Event lines
// are kept in arrival order. Answers and events are kept as the JSON text the
// driver wrote. A call that gets no answer within the limit fails the test
// and answers {ok false, value "\"no answer\""}.
//
// The process runs in its own process group; the destructor closes its
// input, waits for it to end and kills the group only when it does not.
// One test thread calls; the reader thread only fills the records.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace tvl::test {

struct HeadlessAnswer {
  bool ok = false;
  std::string value;  // one JSON value as the driver wrote it
};

struct HeadlessEvent {
  std::string name;
  std::string payload;  // one JSON value
};

// How a driver is started.
struct HeadlessOptions {
  // Where analytics report (TVL_ANALYTICS_COLLECTOR, with a valid
  // application key); none turns analytics off.
  std::optional<std::string> analytics_collector;
  // Further environment of the driver.
  std::vector<std::pair<std::string, std::string>> env;
  // The driver runs without the capabilities that let root pass over
  // permission bits (dropped from its bounding set before it starts), so
  // a folder this user may not read or write is refused as it would be to
  // any other user. Ask `permission_bits_can_apply()` first.
  bool permission_bits_apply = false;
};

// Whether the process `pid` has stopped (SIGSTOP, as the stops of the test
// overrides do), waiting at most `limit`.
bool stopped_within(pid_t pid, std::chrono::seconds limit);

// True when a driver started with `permission_bits_apply` is held to the
// permission bits: this process is no root, or may drop those capabilities.
bool permission_bits_can_apply();

class HeadlessClient {
 public:
  using Options = HeadlessOptions;

  HeadlessClient();
  ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The data folder and its "manager.db" (they exist once prepare() ran).
  std::filesystem::path data_dir() const;
  std::filesystem::path database() const { return data_dir() / "manager.db"; }
  // The running driver's process id (-1 when none runs), for a test that
  // stops or signals it.
  pid_t pid() const { return pid_; }
  // The driver's temporary directory (its TMPDIR).
  std::filesystem::path temp_dir() const { return home_ / "tmp"; }

  // Runs the driver once with no requests, to its end, so that the data
  // folder and "manager.db" exist before rows are written; false when the
  // start-up failed.
  bool prepare(const Options& options = {});
  // Starts the driver that the calls go to; false when it did not start.
  // After finish() it starts again in the same home, as the next start of
  // the desktop, with its ids counted afresh and its records emptied.
  bool start(const Options& options = {});

  // Sends one request and waits for its answer.
  HeadlessAnswer call(std::string_view command, std::string_view payload = "{}", std::string_view window = "main");
  HeadlessAnswer call_bytes(std::string_view command, std::string_view bytes,
                            const std::map<std::string, std::string>& headers, std::string_view window = "main");
  // Sends one line exactly as given (one a well-formed call never makes)
  // and waits for its answer.
  HeadlessAnswer call_line(std::string_view line);
  // Sends without waiting; the id to wait for.
  int send(std::string_view command, std::string_view payload = "{}", std::string_view window = "main");
  HeadlessAnswer wait_for(int id, std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<HeadlessEvent> events() const;
  // The events of one name, in arrival order.
  std::vector<HeadlessEvent> events(std::string_view name) const;
  // What the driver asked of the application (its restart and opener
  // lines, {"request":…}), as written, in arrival order.
  std::vector<std::string> requests() const;
  // Waits until `condition` holds over the events received so far.
  bool wait_for_events(const std::function<bool(const std::vector<HeadlessEvent>&)>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Closes the input and waits for the driver to end; its exit status, or
  // -1 when it had to be killed. Later calls fail.
  int finish();
  // What the driver wrote on standard error so far.
  std::string errors() const;
  // The driver's start-up refusal ({"startup":false,...}) as written, once
  // it has been read; none while it started or runs.
  std::optional<std::string> startup_failure() const;

 private:
  int send_line(const std::string& line);
  void read_loop(int fd);
  std::vector<std::string> environment(const Options& options) const;
  pid_t spawn(const Options& options, int& in_fd, int& out_fd) const;

  TempDir tmp_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int, HeadlessAnswer> answers_;
  std::vector<HeadlessEvent> events_;
  std::vector<std::string> requests_;
  std::optional<std::string> startup_failure_;
  bool closed_ = false;
};

// A JSON string literal of `text` (for building payloads).
std::string json_quote(std::string_view text);

}  // namespace tvl::test
