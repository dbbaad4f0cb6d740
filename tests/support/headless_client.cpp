// The end-to-end command driver over the built tolvane-headless.

#include "headless_client.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Runs the built driver as a child process and talks to it over two pipes, one JSON line at a
// time. A start builds the environment, forks and hands the output pipe to a reader thread, which
// sorts lines into answers, events, requests and a start-up failure. Those records are guarded by
// one mutex, and a condition variable wakes the waiting calls. Ids are not sent but counted on
// this side, so one line written must stay one request. Finishing closes the input, reaps the
// process and then joins the reader.
extern char** environ;

namespace tvl::test {
namespace {

namespace fs = std::filesystem;

// Takes three bytes as 24 bits and emits four 6-bit digits; one or two bytes left over are padded
// with '='. "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(chars[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {chars[(v >> 18) & 63], chars[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {chars[(v >> 18) & 63], chars[(v >> 12) & 63], chars[(v >> 6) & 63], '='};
  }
  return out;
}

fs::path headless_binary() { return built_program("tolvane-headless"); }

// Root passes over permission bits through these two; without them in the
// bounding set, the program started next has neither.
bool drop_permission_override() {
  // Both drops must succeed, since either capability alone still lets root read past the bits. A
  // drop cannot be undone in the process that makes it, so callers do this in a forked child.
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

}  // namespace

bool permission_bits_can_apply() {
  if (::geteuid() != 0) return true;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // The attempt is made in a throwaway child, so the test process keeps its own bounding set.
  // _exit skips exit handlers and stdio buffers inherited from the parent.
  if (pid == 0) ::_exit(drop_permission_override() ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take fewer bytes than offered, so the loop goes on with the rest until nothing is
    // left.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The JSON text after `key` up to the line's closing brace.
std::string tail_after(const std::string& line, std::string_view key) {
  const auto at = line.find(key);
  // A line without the key yields the JSON text null. For {"id":3,"ok":true,"value":[1]} and the
  // key ,"value": the result is [1], the line's own closing brace being cut off.
  if (at == std::string::npos || line.back() != '}') return "null";
  const auto from = at + key.size();
  return line.substr(from, line.size() - 1 - from);
}

// The text of the JSON string that opens at `at` (a quote), unescaped
// enough for event names (which hold no escapes but \/ and \").
std::string string_at(const std::string& line, std::size_t at) {
  std::string out;
  for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    // Skips the backslash and keeps the character behind it, so an escaped quote does not end the
    // loop.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out.push_back(line[i]);
  }
  return out;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
        // count as a control character. Bytes from 0x20 up pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// canonical() needs an existing path, so it is applied to the temporary folder before "home" is
// appended. tmp_ is declared ahead of home_ and is therefore ready here.
HeadlessClient::HeadlessClient() : home_(fs::canonical(tmp_.path()) / "home") {
  fs::create_directories(home_ / ".local/share");
  fs::create_directories(temp_dir());
  // A driver that ended early must not end the test on a write.
  ::signal(SIGPIPE, SIG_IGN);
}

HeadlessClient::~HeadlessClient() { (void)finish(); }

fs::path HeadlessClient::data_dir() const { return home_ / ".local/share/com.brennix.tvl"; }

std::vector<std::string> HeadlessClient::environment(const Options& options) const {
  // A map keeps one value per name, so the later assignments replace inherited ones instead of
  // adding duplicates.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may itself contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Inherited analytics settings go first; otherwise a disabling variable in the developer's shell
  // would survive when a collector is given.
  for (const char* name : {"TVL_DISABLE_ANALYTICS", "TVL_ANALYTICS_COLLECTOR", "TVL_ANALYTICS_APP_KEY"})
    vars.erase(name);
  vars["HOME"] = home_.string();
  vars["XDG_DATA_HOME"] = (home_ / ".local/share").string();
  vars["TMPDIR"] = temp_dir().string();
  if (options.analytics_collector) {
    vars["TVL_ANALYTICS_COLLECTOR"] = *options.analytics_collector;
    vars["TVL_ANALYTICS_APP_KEY"] = "T-VL-0123456789";
  } else {
    vars["TVL_DISABLE_ANALYTICS"] = "1";
  }
  // Applied last, so a test can override everything set above, HOME included.
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

pid_t HeadlessClient::spawn(const Options& options, int& in_fd, int& out_fd) const {
  const std::string program = headless_binary().string();
  // Checked before the fork, so a missing program shows up as -1 rather than as a child that
  // exits.
  if (::access(program.c_str(), X_OK) != 0) return -1;
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the driver. Were it to inherit in[1],
  // closing that end here would not give it an end of input. dup2 clears the flag on the copies
  // made as 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  const std::string err_path = (tmp_.path() / "stderr").string();
  // Built before the fork, because after it the child of a threaded process should not allocate.
  // envp points into these strings, so env must stay unchanged until the exec.
  auto env = environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Appending lets the output of prepare() and of later starts gather in one file, which
    // errors() reads.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    // The bounding set takes effect at the exec, so the drop has to come before it. Status 126
    // marks a refused drop and 127 a failed exec.
    if (options.permission_bits_apply && !drop_permission_override()) ::_exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
  return pid;
}

bool HeadlessClient::prepare(const Options& options) {
  int in_fd = -1, out_fd = -1;
  const pid_t pid = spawn(options, in_fd, out_fd);
  if (pid < 0) return false;
  ::close(in_fd);
  std::string out;
  char buf[4096];
  // Reads to the end of output before waiting for the process, which could otherwise block on a
  // full pipe and never exit.
  for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(out.find("\"startup\":false"), std::string::npos) << out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(database());
}

bool HeadlessClient::start(const Options& options) {
  // The previous reader must be gone before the records are cleared, or its last lines would land
  // in the new run's records.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(mu_);
    next_id_ = 0;
    answers_.clear();
    events_.clear();
    requests_.clear();
    startup_failure_.reset();
    closed_ = false;
  }
  int out_fd = -1;
  pid_ = spawn(options, in_fd_, out_fd);
  if (pid_ < 0) return false;
  // The thread gets the descriptor by value and read_loop() closes it; no member keeps it.
  reader_ = std::thread([this, out_fd] { read_loop(out_fd); });
  return true;
}

std::optional<std::string> HeadlessClient::startup_failure() const {
  std::lock_guard lock(mu_);
  return startup_failure_;
}

// Runs on the reader thread until end of file or a read error. A read may end in mid-line or bring
// several lines, so pending carries the unfinished rest over; a last piece without a newline is
// dropped.
void HeadlessClient::read_loop(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      if (line.starts_with("{\"id\":")) {
        // Offset 6 is the first digit after {"id": and atoi stops at the comma.
        const int id = std::atoi(line.c_str() + 6);
        answers_[id] = {line.find("\"ok\":true") != std::string::npos, tail_after(line, ",\"value\":")};
      } else if (line.starts_with("{\"event\":\"")) {
        // A quote inside the name is escaped, so the first `,"payload":`
        // ends it.
        events_.push_back({string_at(line, 9), tail_after(line, ",\"payload\":")});
      } else if (line.starts_with("{\"request\":")) {
        requests_.push_back(line);
      } else if (line.starts_with("{\"startup\":false")) {
        startup_failure_ = line;
      }
      // Sent for every complete line, since a waiter may be watching answers or events.
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Lets wait_for() give up at once when the driver ends, rather than sit out its limit.
  closed_ = true;
  cv_.notify_all();
}

int HeadlessClient::send_line(const std::string& line) {
  // The number advances even when the write fails, so the caller gets an id that is not answered
  // and its wait reports the failure too.
  const int id = ++next_id_;
  if (in_fd_ < 0 || !write_all(in_fd_, line + "\n")) ADD_FAILURE() << "the driver does not take requests: " << line;
  return id;
}

int HeadlessClient::send(std::string_view command, std::string_view payload, std::string_view window) {
  // The payload is pasted in as it stands: it must be valid JSON without a raw newline, which
  // would split the request and shift the ids after it.
  return send_line("{\"command\":" + json_quote(command) + ",\"payload\":" + std::string(payload) +
                   ",\"window\":" + json_quote(window) + "}");
}

HeadlessAnswer HeadlessClient::wait_for(int id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The second lookup tells an answer from a timeout or a closed output. An answer that came
  // before the end still counts.
  if (!cv_.wait_for(lock, limit, [&] { return answers_.contains(id) || closed_; }) || !answers_.contains(id)) {
    ADD_FAILURE() << "no answer to request " << id
                  << (startup_failure_ ? " (start-up failed: " + *startup_failure_ + ")" : std::string());
    return {false, "\"no answer\""};
  }
  // Returns a copy and leaves the answer in place, so the same id may be asked for again.
  return answers_.at(id);
}

HeadlessAnswer HeadlessClient::call(std::string_view command, std::string_view payload, std::string_view window) {
  return wait_for(send(command, payload, window));
}

HeadlessAnswer HeadlessClient::call_line(std::string_view line) { return wait_for(send_line(std::string(line))); }

HeadlessAnswer HeadlessClient::call_bytes(std::string_view command, std::string_view bytes,
                                          const std::map<std::string, std::string>& headers,
                                          std::string_view window) {
  std::string h = "{";
  for (const auto& [k, v] : headers) h += (h.size() > 1 ? "," : "") + json_quote(k) + ":" + json_quote(v);
  h += "}";
  return wait_for(send_line("{\"command\":" + json_quote(command) + ",\"bytes\":\"" + base64(bytes) +
                            "\",\"headers\":" + h + ",\"window\":" + json_quote(window) + "}"));
}

std::vector<std::string> HeadlessClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HeadlessEvent> HeadlessClient::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<HeadlessEvent> HeadlessClient::events(std::string_view name) const {
  std::vector<HeadlessEvent> out;
  for (auto& e : events())
    if (e.name == name) out.push_back(std::move(e));
  return out;
}

bool HeadlessClient::wait_for_events(const std::function<bool(const std::vector<HeadlessEvent>&)>& condition,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition runs with mu_ held, so it must use the vector it is given and not call events()
  // or requests(), which would lock again. The end of output does not cut this wait short.
  return cv_.wait_for(lock, limit, [&] { return condition(events_); });
}

bool stopped_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The state letter follows the program name in parentheses. Searching from the right copes
    // with a name that contains ')', as in "12 (a) b) T 1".
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int HeadlessClient::finish() {
  // A second call, or the destructor after an explicit finish(), ends here.
  if (pid_ < 0) return -1;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  int status = 0;
  bool ended = false;
  // Polls up to 300 times, 100 ms apart, which gives the driver about 30 seconds.
  for (int i = 0; i < 300 && !ended; ++i) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) ended = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ADD_FAILURE() << "the driver did not end; killed";
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // The reader sees end of file once the pipe's write ends are closed, so it is joined after the
  // process is gone. Its last lines are then in the records.
  if (reader_.joinable()) reader_.join();
  pid_ = -1;
  // A driver ended by a signal also gives -1, not just one killed here.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string HeadlessClient::errors() const {
  std::error_code ec;
  if (!fs::exists(tmp_.path() / "stderr", ec)) return {};
  return read_file(tmp_.path() / "stderr");
}

}  // namespace tvl::test
