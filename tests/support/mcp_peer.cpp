// Starting the SDK's MCP servers for tests.

#include "mcp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace tvl::test {

std::string node_program() {
  // The first path this user may execute wins, so with both present /usr/bin/node is used.
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return "node";
}

// The path is a macro, fixed when this file is compiled.
std::filesystem::path node_modules_dir() { return TVL_NODE_MODULES; }

std::filesystem::path mcp_peer_script() { return source_dir() / "tests" / "support" / "mcp" / "peer.mjs"; }

// The arguments after the program name, in the order the HTTP peer below also uses, with "stdio"
// in place of "http".
std::vector<std::string> mcp_stdio_args(const std::string& mode, const std::string& options) {
  return {mcp_peer_script().string(), node_modules_dir().string(), "stdio", mode, options};
}

McpHttpPeer::McpHttpPeer(const std::string& mode, const std::string& options) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of node; the dup2 copy on descriptor 1 lacks the flag
  // and stays open as its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Built before the fork, so the child allocates nothing between fork and exec; argv points into
  // these strings.
  std::string node = node_program(), script = mcp_peer_script().string(), modules = node_modules_dir().string();
  pid_ = ::fork();
  // The child leads its own process group, which lets the destructor kill whatever it started as
  // well.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    const char* argv[] = {node.c_str(), script.c_str(), modules.c_str(), "http", mode.c_str(), options.c_str(), nullptr};
    ::execv(node.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocks until the peer prints its first line or its output closes. "PORT 40123" gives port
  // 40123; a failed exec closes the pipe, leaves the line empty and ends in the throw below.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (!line.starts_with("PORT ")) throw std::runtime_error("MCP peer did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

McpHttpPeer::~McpHttpPeer() {
  // A failed fork leaves -1, and negating that would aim the kill at process 1; 0 would hit the
  // test's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string McpHttpPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

namespace {

// Starts client.mjs in `mode` with its output on `out` (none: dropped),
// optionally as the leader of a group of its own.
pid_t start_client(const std::string& mode, const std::string& options, int out, bool own_group) {
  std::string node = node_program(), modules = node_modules_dir().string();
  std::string script = (source_dir() / "tests" / "support" / "mcp" / "client.mjs").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Needed where a destructor kills the whole group; run_mcp_client() leaves the child in the
    // test's group and just waits for it.
    if (own_group) ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 0);
    const char* argv[] = {node.c_str(), script.c_str(), modules.c_str(), mode.c_str(), options.c_str(), nullptr};
    ::execv(node.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

McpClientProcess::McpClientProcess(const std::string& mode, const std::string& options)
    : pid_(start_client(mode, options, -1, true)) {}

McpClientProcess::~McpClientProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Runs the client to its end and returns its non-empty output lines; the exit status is not
// reported.
std::vector<std::string> run_mcp_client(const std::string& mode, const std::string& options) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = start_client(mode, options, out[1], false);
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  // Read to the end before waiting: a client that fills the pipe would block in its write and
  // never exit.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  // "a\n\nb" yields "a" and "b": the empty line is skipped, and a last line without a newline
  // still counts.
  for (std::size_t from = 0; from < text.size();) {
    auto end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    if (end > from) lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Lists direct children only, as pid, state and command name. A child that exited but was not
// waited for still appears, with state Z. The result is also empty when popen fails.
std::vector<std::string> child_processes() {
  std::vector<std::string> out;
  std::string cmd = "ps --no-headers -o pid=,stat=,comm= --ppid " + std::to_string(::getpid());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    // The ps started by popen (and its shell) list themselves.
    if (line.find(" ps") != std::string::npos || line.find(" sh") != std::string::npos) continue;
    if (!line.empty()) out.push_back(line);
  }
  ::pclose(p);
  return out;
}

}  // namespace tvl::test
