#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdint>

#include "platform/process/process_impl.h"

namespace tvl::process {

namespace detail {

std::atomic<bool> use_pidfd{true};

ChildState::~ChildState() {
  if (pidfd >= 0) close_fd(pidfd);
}

void close_fd(int fd) noexcept {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

Result<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail(AppError::io_errno(errno, error::op_fd("fcntl", fd, "child pipe")));
  return {};
}

Result<std::size_t> write_without_sigpipe(int fd, std::string_view bytes, bool all) {
  // A write to a pipe whose reader is gone raises SIGPIPE, whose default
  // action ends the whole application. Block it on this thread only, and if
  // this write raised it (it was not pending before), take it back off the
  // thread's pending set before unblocking, so nothing process-wide changes.
  sigset_t pipe_set, pending, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);

  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!all) break;
      struct pollfd p {
        fd, POLLOUT, 0
      };
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    err = errno;
    break;
  }

  if (err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return fail(AppError::io_errno(err, error::op("write", "child stdin pipe")));
  return done;
}

int poll_timeout(std::chrono::steady_clock::time_point deadline, int cap) {
  using namespace std::chrono;
  int ms = -1;
  if (deadline != steady_clock::time_point::max()) {
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
      ms = 0;
    } else {
      auto rounded = ceil<milliseconds>(left).count();
      ms = rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
    }
  }
  if (cap >= 0 && (ms < 0 || ms > cap)) ms = cap;
  return ms;
}

namespace {

ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited(info.si_status);
    case CLD_DUMPED:
      return ExitStatus::signaled(info.si_status, true);
    default:
      return ExitStatus::signaled(info.si_status, false);
  }
}

// Sends `sig` to the child (and its group); the caller holds the lock and
// has checked that the child is not reaped.
int signal_locked(const ChildState& s, int sig) {
  if (s.leads_group) ::kill(-s.pid, sig);  // ESRCH: the group is already empty
  if (::kill(s.pid, sig) < 0 && errno != ESRCH) return errno;
  return 0;
}

// Reaps a child known to have exited (or blocks until it has). Lock held.
Result<ExitStatus> reap_locked(ChildState& s) {
  if (s.status) return *s.status;
  // Stragglers first, while the leader's zombie still reserves the group id.
  if (s.leads_group && s.kill_group_on_exit) ::kill(-s.pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED) < 0) {
    const int err = errno;
    if (err != EINTR) return fail(AppError::io_errno(err, error::op("waitid", fmt::format("pid {}", s.pid))));
  }
  s.status = status_from(info);
  return *s.status;
}

// Looks for the child's exit without reaping it, then reaps under the lock.
// The wait itself runs unlocked so that `kill` stays possible meanwhile;
// WNOWAIT keeps the pid reserved until we hold the lock.
Result<std::optional<ExitStatus>> collect(ChildState& s, bool block) {
  {
    std::lock_guard lock(s.mu);
    if (s.status) return s.status;
  }
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, flags) < 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard lock(s.mu);
    if (s.status) return s.status;  // another thread reaped it just now
    return fail(AppError::io_errno(err, error::op("waitid", fmt::format("pid {}", s.pid))));
  }
  if (!block && info.si_pid == 0) return std::optional<ExitStatus>();
  std::lock_guard lock(s.mu);
  return std::optional<ExitStatus>(TVL_TRY(reap_locked(s)));
}

// fault: a Child moved from or never started is used by this program only
AppError no_child() { return AppError::invalid("no child process"); }

}  // namespace
}  // namespace detail

// ---- Pipe -------------------------------------------------------------------

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

int Pipe::release() { return std::exchange(fd_, -1); }

void Pipe::close() {
  if (fd_ >= 0) detail::close_fd(fd_);
  fd_ = -1;
}

Result<std::size_t> Pipe::read(std::span<char> buffer) {
  if (fd_ < 0) return fail(AppError::io_errno(EBADF, error::op("read", "closed child pipe")));
  while (true) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(AppError::io_errno(errno, error::op("read", "child pipe")));
  }
}

Result<void> Pipe::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(AppError::io_errno(EBADF, error::op("write", "closed child pipe")));
  TVL_TRY(detail::write_without_sigpipe(fd_, bytes, true));
  return {};
}

// ---- Child ------------------------------------------------------------------

Child::Child() = default;

Child::Child(std::unique_ptr<detail::ChildState> state, Pipe in, Pipe out, Pipe err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    shutdown();
    state_ = std::move(o.state_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { shutdown(); }

void Child::shutdown() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->status) {
      detail::signal_locked(*state_, SIGKILL);
      (void)detail::reap_locked(*state_);
    }
  }
  state_.reset();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }
bool Child::leads_group() const { return state_ && state_->leads_group; }
int Child::exit_descriptor() const { return state_ ? state_->pidfd : -1; }

Result<void> Child::write_stdin(std::string_view bytes) { return stdin_.write_all(bytes); }

Result<void> Child::kill(int signal) {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->status) return {};
  if (int err = detail::signal_locked(*state_, signal))
    return fail(AppError::io_errno(err, error::op("kill", fmt::format("pid {}", state_->pid))));
  return {};
}

Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  if (!state_) return fail(detail::no_child());
  TVL_TRY(kill(SIGTERM));
  // Waits for the exit without reaping: the leader's zombie keeps the group
  // id reserved, so the SIGKILL below reaches only what it left running
  // there (a server behind a launcher that ended on SIGTERM alone).
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int backoff_ms = 1;
  while (true) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->status) return *state_->status;
    }
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    struct pollfd p {
      state_->pidfd, POLLIN, 0
    };
    const int timeout = detail::poll_timeout(deadline, state_->pidfd >= 0 ? -1 : backoff_ms);
    if (state_->pidfd < 0) {
      backoff_ms = std::min(backoff_ms * 2, 10);
      ::poll(nullptr, 0, timeout);
    } else {
      ::poll(&p, 1, timeout);
    }
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->status) return *state_->status;
    detail::signal_locked(*state_, SIGKILL);
  }
  return wait();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return fail(detail::no_child());
  return detail::collect(*state_, false);
}

Result<ExitStatus> Child::wait() {
  if (!state_) return fail(detail::no_child());
  auto st = TVL_TRY(detail::collect(*state_, true));
  // fault: a blocking wait always ends with a status
  if (!st) return fail(AppError::other("child process wait returned without a status"));
  return *st;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  return wait_impl(std::chrono::steady_clock::now() + timeout, nullptr);
}

Result<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  return wait_impl(deadline, nullptr);
}

Result<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                                    const runtime::CancellationToken& token) {
  return wait_impl(deadline, &token);
}

Result<std::optional<ExitStatus>> Child::wait_impl(std::chrono::steady_clock::time_point deadline,
                                                   const runtime::CancellationToken* token) {
  if (!state_) return fail(detail::no_child());

  // The cancel callback only bumps an eventfd that the poll below watches;
  // the registration is declared after the descriptor so that it is gone
  // before the descriptor closes.
  Pipe wake;
  runtime::CancelRegistration registration;
  if (token != nullptr) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(AppError::io_errno(errno, error::op("eventfd", "cancel wake-up")));
    wake = Pipe(fd);
    registration = token->on_cancel([fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  // Without a process descriptor the exit cannot be polled for; look again
  // after a pause that grows from 1 ms to 10 ms.
  int backoff_ms = 1;
  while (true) {
    if (token != nullptr && token->is_cancelled()) return fail(AppError::cancelled());
    auto st = TVL_TRY(detail::collect(*state_, false));
    if (st) return st;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();

    struct pollfd fds[2];
    nfds_t n = 0;
    if (state_->pidfd >= 0) fds[n++] = {state_->pidfd, POLLIN, 0};
    if (wake.is_open()) fds[n++] = {wake.fd(), POLLIN, 0};
    const int timeout = detail::poll_timeout(deadline, state_->pidfd >= 0 ? -1 : backoff_ms);
    if (state_->pidfd < 0) backoff_ms = std::min(backoff_ms * 2, 10);
    if (::poll(fds, n, timeout) < 0) {
      const int err = errno;
      if (err != EINTR) return fail(AppError::io_errno(err, error::op("poll", fmt::format("exit of pid {}", state_->pid))));
    }
  }
}

}  // namespace tvl::process
