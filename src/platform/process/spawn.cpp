// Starting children: fork, set the child up with async-signal-safe calls
// only (everything it needs is prepared before the fork), exec, and learn
// the outcome through a close-on-exec status pipe: end of file means the
// program image started; a message carries the errno of the step that failed.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process/process_impl.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tvl::process {
namespace {

using detail::close_fd;

// What the child writes to the status pipe. Eight bytes, so each message is
// written and read whole (well below PIPE_BUF).
enum class Stage : std::int32_t { Exec = 1, Chdir = 2, Setup = 3, Fork = 4, Pid = 5 };
struct StatusMessage {
  std::int32_t stage;
  std::int32_t value;  // errno, or the started pid for Stage::Pid
};

AppError errno_error(int err, error::IoContext what, std::string message = {}) {
  return AppError::io_errno(err, std::move(what), std::move(message));
}

// The step a status message names, for what failed.
std::string_view stage_call(std::int32_t stage) {
  switch (static_cast<Stage>(stage)) {
    case Stage::Exec: return "execve";
    case Stage::Chdir: return "chdir";
    case Stage::Fork: return "fork";
    default: return "child setup";
  }
}

// Owns a descriptor until released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close_fd(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Descriptors handed to the child must not be 0, 1 or 2: when this process
// runs with a standard stream closed, a new descriptor can land there and
// the child's dup2 sequence would overwrite one source with another.
Result<Fd> above_stdio(int fd) {
  if (fd >= 3) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close_fd(fd);
  if (moved < 0) return fail(errno_error(err, error::op_fd("fcntl", fd, "F_DUPFD_CLOEXEC")));
  return Fd(moved);
}

struct PipePair {
  Fd read, write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(errno_error(errno, error::op("pipe2", "child process pipe")));
  Fd r(fds[0]), w(fds[1]);
  PipePair p;
  p.read = TVL_TRY(above_stdio(r.release()));
  p.write = TVL_TRY(above_stdio(w.release()));
  return p;
}

Result<Fd> open_null() {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno, error::op("open", "/dev/null")));
  return above_stdio(fd);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Finds `name` in the directories of `path_list` as execvp would, but
// without running anything: the first regular file we may execute wins.
Result<std::string> search(const std::string& name, std::string_view path_list) {
  bool denied = false;
  while (true) {
    auto colon = path_list.find(':');
    auto dir = path_list.substr(0, colon);
    // An empty entry would mean the working directory; a launcher looked up
    // by name must not be picked up from wherever we happen to be.
    if (!dir.empty()) {
      std::error_code ec;
      auto candidate = std::filesystem::absolute(std::filesystem::path(std::string(dir)) / name, ec);
      struct stat st {};
      if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return fail(errno_error(denied ? EACCES : ENOENT, error::op("search PATH for", name)));
}

// Everything the child needs, built before the fork so that the child
// itself allocates nothing.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::string cwd;
  bool has_cwd = false;
};

Result<Prepared> prepare(const Command& c) {
  Prepared p;
  const std::string program = c.program().string();
  if (program.empty()) return fail(AppError::invalid("program path is empty").keyed("process.program_empty", {}));
  if (has_nul(program))
    return fail(AppError::invalid("program path contains a NUL byte").keyed("process.program_nul", {}));
  for (const auto& a : c.arguments())
    if (has_nul(a)) return fail(AppError::invalid("argument contains a NUL byte").keyed("process.argument_nul", {}));
  if (c.argv0() && has_nul(*c.argv0()))
    return fail(AppError::invalid("argument contains a NUL byte").keyed("process.argument_nul", {}));
  for (const auto& [name, value] : c.env_changes()) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fail(AppError::invalid(fmt::format("invalid environment variable name: {:?}", name))
                      .keyed("process.env_name_invalid", {{"name", name}}));
    if (value && has_nul(*value))
      return fail(AppError::invalid(fmt::format("environment variable {} contains a NUL byte", name))
                      .keyed("process.env_value_nul", {{"name", name}}));
  }
  if (c.working_dir()) {
    p.cwd = c.working_dir()->string();
    if (p.cwd.empty() || has_nul(p.cwd))
      return fail(AppError::invalid("invalid working directory").keyed("process.working_dir_invalid", {}));
    p.has_cwd = true;
  }

  p.env_store = c.environment();

  if (c.searches_path() && program.find('/') == std::string::npos) {
    std::optional<std::string_view> path_list;
    for (const auto& e : p.env_store)
      if (e.starts_with("PATH=")) path_list = std::string_view(e).substr(5);
    if (!path_list) {
      if (const char* own = std::getenv("PATH")) path_list = own;
    }
    if (!path_list) return fail(errno_error(ENOENT, error::op("search PATH for", program)));
    p.path = TVL_TRY(search(program, *path_list));
  } else {
    std::error_code ec;
    auto abs = std::filesystem::absolute(c.program(), ec);
    if (ec) return fail(AppError::io(ec, error::op("absolute", c.program())));
    p.path = abs.string();
  }

  p.argv_store.push_back(c.argv0() ? *c.argv0() : program);
  for (const auto& a : c.arguments()) p.argv_store.push_back(a);
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Plain data for the child side of the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: keep ours
  int stdio[3];     // -1: inherit
  int status_fd;
  bool new_group;
  bool detached;
  int max_fd;  // for the close loop on kernels without close_range
};

void report(int fd, Stage stage, int value) noexcept {
  StatusMessage m{static_cast<std::int32_t>(stage), value};
  while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void child_fail(const ChildPlan& p, Stage stage, int err) noexcept {
  report(p.status_fd, stage, err);
  ::_exit(127);
}

// Nothing but the three standard streams may reach the program. Marking
// every other descriptor close-on-exec keeps the status pipe usable until
// exec; older kernels get explicit closes around it.
void close_other_descriptors(const ChildPlan& p) noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const unsigned s = static_cast<unsigned>(p.status_fd);
  bool ok = true;
  if (s > 3) ok = ::close_range(3, s - 1, 0) == 0;
  if (ok && ::close_range(s + 1, ~0U, 0) == 0) return;
  for (int fd = 3; fd < p.max_fd; ++fd)
    if (fd != p.status_fd) ::close(fd);
}

[[noreturn]] void child_main(const ChildPlan& p) noexcept {
  // Handlers and ignored signals of this process are not the program's
  // business; a program started with SIGPIPE ignored, for one, misbehaves
  // in pipelines. Dispositions first, while every signal is still blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);  // fails harmlessly for reserved numbers
  }

  if (p.detached) {
    if (::setsid() < 0) child_fail(p, Stage::Setup, errno);
    // Fork once more and let the middle process exit at once: the program
    // is then nobody's child here and is reaped by init, never a zombie of
    // ours, and as a non-leader of its session it can never acquire a
    // controlling terminal.
    // _Fork: this process is a copy of a threaded one; atfork handlers could
    // wait for locks whose owners were not copied.
    pid_t grandchild = ::_Fork();
    if (grandchild < 0) child_fail(p, Stage::Fork, errno);
    if (grandchild > 0) {
      report(p.status_fd, Stage::Pid, grandchild);
      ::_exit(0);
    }
  } else if (p.new_group) {
    if (::setpgid(0, 0) < 0) child_fail(p, Stage::Setup, errno);
  }

  for (int i = 0; i < 3; ++i) {
    if (p.stdio[i] < 0) continue;
    while (::dup2(p.stdio[i], i) < 0) {
      if (errno != EINTR && errno != EBUSY) child_fail(p, Stage::Setup, errno);
    }
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) < 0) child_fail(p, Stage::Chdir, errno);
  close_other_descriptors(p);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(p.path, p.argv, p.envp);
  child_fail(p, Stage::Exec, errno);
}

int descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1U << 20))
    return static_cast<int>(rl.rlim_cur);
  return 1 << 20;
}

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

struct Started {
  pid_t pid = -1;
  Pipe in, out, err;
};

Result<Started> start(const Command& c, bool detached) {
  Prepared prep = TVL_TRY(prepare(c));

  const std::optional<Stdio> modes[3] = {c.stdin_mode(), c.stdout_mode(), c.stderr_mode()};
  Fd null_fd;
  Fd child_side[3];
  Pipe ours[3];
  int stdio[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const Stdio mode = modes[i].value_or(Stdio::Null);
    switch (mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        if (null_fd.fd < 0) null_fd = TVL_TRY(open_null());
        stdio[i] = null_fd.fd;
        break;
      case Stdio::Pipe: {
        // fault: the caller asked for both on its own command
        if (detached) return fail(AppError::invalid("a detached process cannot have pipes"));
        PipePair pp = TVL_TRY(make_pipe());
        if (i == 0) {
          child_side[i] = std::move(pp.read);
          ours[i] = Pipe(pp.write.release());
        } else {
          child_side[i] = std::move(pp.write);
          ours[i] = Pipe(pp.read.release());
        }
        stdio[i] = child_side[i].fd;
        break;
      }
    }
  }

  PipePair status = TVL_TRY(make_pipe());

  ChildPlan plan{};
  plan.path = prep.path.c_str();
  plan.argv = prep.argv.data();
  plan.envp = prep.envp.data();
  plan.cwd = prep.has_cwd ? prep.cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = stdio[i];
  plan.status_fd = status.write.fd;
  plan.new_group = c.leads_process_group();
  plan.detached = detached;
  plan.max_fd = descriptor_limit();

  // No handler of ours may run in the child between fork and exec: block
  // everything across the fork; the child unblocks after resetting them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  int fork_err = errno;
  if (pid == 0) child_main(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(errno_error(fork_err, error::op("fork", prep.path)));

  status.write.reset();
  for (auto& fd : child_side) fd.reset();
  null_fd.reset();

  // Also set from this side, so that the group exists before spawn returns
  // and a kill right away reaches it. Fails harmlessly once the child has
  // exec'd (it did it itself by then).
  if (!detached && plan.new_group) ::setpgid(pid, pid);

  std::optional<StatusMessage> failure;
  pid_t started_pid = detached ? -1 : pid;
  {
    char buf[64];
    std::size_t have = 0;
    while (true) {
      ssize_t n = ::read(status.read.fd, buf + have, sizeof buf - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      while (have >= sizeof(StatusMessage)) {
        StatusMessage m;
        std::memcpy(&m, buf, sizeof m);
        std::memmove(buf, buf + sizeof m, have - sizeof m);
        have -= sizeof m;
        if (m.stage == static_cast<std::int32_t>(Stage::Pid))
          started_pid = m.value;
        else if (!failure)
          failure = m;
      }
    }
  }

  // The middle process of a detached start exits at once; a failed child
  // has exited too. Reap either before reporting.
  if (detached || failure) reap(pid);

  if (failure) {
    const int err = failure->value;
    if (failure->stage == static_cast<std::int32_t>(Stage::Chdir)) {
      const std::error_code ec(err, std::system_category());
      return fail(errno_error(
          err, error::op("chdir", prep.cwd),
          fmt::format("cannot change to working directory {}: {} (os error {})", prep.cwd, ec.message(), err)));
    }
    return fail(errno_error(err, error::op(stage_call(failure->stage), prep.path)));
  }
  // fault: the start pipe of this program reports either a pid or a failure
  if (started_pid <= 0) return fail(AppError::other("child process ended before reporting its start"));

  Started s;
  s.pid = started_pid;
  s.in = std::move(ours[0]);
  s.out = std::move(ours[1]);
  s.err = std::move(ours[2]);
  return s;
}

}  // namespace

Result<Child> spawn(const Command& command) {
  Started s = TVL_TRY(start(command, false));
  auto state = std::make_unique<detail::ChildState>();
  state->pid = s.pid;
  state->leads_group = command.leads_process_group();
  state->kill_group_on_exit = command.kills_group_on_exit();
  if (detail::use_pidfd.load()) {
    // Safe right after the fork: the child is ours and unreaped, so its pid
    // cannot name anyone else yet.
    long fd = ::syscall(SYS_pidfd_open, s.pid, 0);
    state->pidfd = fd >= 0 ? static_cast<int>(fd) : -1;
  }
  return Child(std::move(state), std::move(s.in), std::move(s.out), std::move(s.err));
}

Result<pid_t> spawn_detached(const Command& command) {
  Started s = TVL_TRY(start(command, true));
  return s.pid;
}

}  // namespace tvl::process
