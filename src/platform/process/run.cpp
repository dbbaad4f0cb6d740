// `run`: one thread drives the child's three pipes with poll, so a child
// that fills stdout while we are still writing its stdin cannot deadlock us,
// and a watchdog (the deadline and the cancellation token) can interrupt
// every wait.

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/process/process_impl.h"

namespace tvl::process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

struct Capture {
  Pipe pipe;
  std::string* data;
  bool* truncated;
  std::size_t limit;
};

// Reads one chunk; keeps what fits under the limit and drops the rest.
Result<void> drain(Capture& c, char* buf) {
  ssize_t n;
  do {
    n = ::read(c.pipe.fd(), buf, kReadChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return fail(AppError::io_errno(errno, error::op("read", "child output pipe")));
  }
  if (n == 0) {
    c.pipe.close();
    return {};
  }
  const std::size_t got = static_cast<std::size_t>(n);
  const std::size_t room = c.limit > c.data->size() ? c.limit - c.data->size() : 0;
  const std::size_t keep = std::min(room, got);
  c.data->append(buf, keep);
  if (keep < got) *c.truncated = true;
  return {};
}

}  // namespace

Result<Output> run(const Command& command, std::string_view input, const RunOptions& options) {
  Command c = command;
  if (!c.stdout_mode()) c.set_stdout(Stdio::Pipe);
  if (!c.stderr_mode()) c.set_stderr(Stdio::Pipe);
  if (!c.stdin_mode()) {
    c.set_stdin(input.empty() ? Stdio::Null : Stdio::Pipe);
  } else if (!input.empty() && *c.stdin_mode() != Stdio::Pipe) {
    // fault: the caller set up this command itself
    return fail(AppError::invalid("input given for a child whose stdin is not a pipe"));
  }
  c.kill_group_on_exit(true);

  if (options.token && options.token->is_cancelled()) return fail(AppError::cancelled());
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();

  Child child = TVL_TRY(spawn(c));

  // Wake-up descriptor for the token, declared before the registration so
  // that the callback is unregistered before the descriptor closes.
  Pipe wake;
  runtime::CancelRegistration registration;
  if (options.token) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On failure the child dies with `child`.
    if (fd < 0) return fail(AppError::io_errno(errno, error::op("eventfd", "cancel wake-up")));
    wake = Pipe(fd);
    registration = options.token->on_cancel([fd] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  Output result;
  Pipe in = child.take_stdin();
  Capture out{child.take_stdout(), &result.out, &result.out_truncated, options.stdout_limit};
  Capture err{child.take_stderr(), &result.err, &result.err_truncated, options.stderr_limit};
  for (Pipe* p : {&in, &out.pipe, &err.pipe})
    if (p->is_open()) TVL_TRY(detail::set_nonblocking(p->fd()));
  if (input.empty()) in.close();

  // On every failure the child and everything in its group die and are
  // reaped before we return.
  auto stop = [&](AppError e) -> Result<Output> {
    in.close();
    out.pipe.close();
    err.pipe.close();
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return fail(std::move(e));
  };

  std::string buffer(kReadChunk, '\0');
  std::size_t written = 0;
  bool exited = false;
  int backoff_ms = 1;
  while (true) {
    if (options.token && options.token->is_cancelled()) return stop(AppError::cancelled());

    if (!exited) {
      auto st = child.try_wait();
      if (!st) return stop(std::move(st.error()));
      if (*st) {
        // Reaping killed what it left in its group, so the pipes reach end
        // of stream once drained; input nobody will read is dropped.
        exited = true;
        result.status = **st;
        in.close();
      }
    }
    if (exited && !out.pipe.is_open() && !err.pipe.is_open()) break;

    if (std::chrono::steady_clock::now() >= deadline) {
      return stop(AppError::io(std::make_error_code(std::errc::timed_out),
                               fmt::format("child process did not finish within {} ms", options.timeout->count())));
    }

    struct pollfd fds[5];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in.is_open()) {
      in_at = static_cast<int>(n);
      fds[n++] = {in.fd(), POLLOUT, 0};
    }
    if (out.pipe.is_open()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out.pipe.fd(), POLLIN, 0};
    }
    if (err.pipe.is_open()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err.pipe.fd(), POLLIN, 0};
    }
    const int exit_fd = child.exit_descriptor();
    if (!exited && exit_fd >= 0) fds[n++] = {exit_fd, POLLIN, 0};
    if (wake.is_open()) fds[n++] = {wake.fd(), POLLIN, 0};

    const bool must_poll_exit = !exited && exit_fd < 0;
    const int timeout = detail::poll_timeout(deadline, must_poll_exit ? backoff_ms : -1);
    if (must_poll_exit) backoff_ms = std::min(backoff_ms * 2, 10);
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      return stop(AppError::io_errno(errno, error::op("poll", "child pipes")));
    }

    constexpr short kReady = POLLIN | POLLHUP | POLLERR;
    if (out_at >= 0 && (fds[out_at].revents & kReady) != 0) {
      if (auto r = drain(out, buffer.data()); !r) return stop(std::move(r.error()));
    }
    if (err_at >= 0 && (fds[err_at].revents & kReady) != 0) {
      if (auto r = drain(err, buffer.data()); !r) return stop(std::move(r.error()));
    }
    if (in_at >= 0 && (fds[in_at].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      auto w = detail::write_without_sigpipe(in.fd(), input.substr(written), false);
      if (!w) {
        const auto* io = w.error().io_error();
        // The child stopped reading its input; that is its business.
        if (io == nullptr || io->code != std::errc::broken_pipe) return stop(std::move(w.error()));
        in.close();
      } else {
        written += *w;
        if (written == input.size()) in.close();
      }
    }
  }
  return result;
}

}  // namespace tvl::process
