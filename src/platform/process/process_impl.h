#pragma once
// Private to tvl::process: the shared state of one child and descriptor
// helpers used by spawning, waiting and `run`.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/process/process.h"

namespace tvl::process::detail {

struct ChildState {
  pid_t pid = -1;
  // Process descriptor for waiting with poll; -1 without kernel support.
  // Closed only when the state goes away, never on reaping, because another
  // thread may be polling it at that moment.
  int pidfd = -1;
  bool leads_group = false;
  bool kill_group_on_exit = false;

  // Guards `status` and every signal sent by pid: once `status` is set the
  // pid is reaped and must not be signalled again.
  std::mutex mu;
  std::optional<ExitStatus> status;

  ~ChildState();
};

// Whether spawned children get a process descriptor. Tests turn it off to
// exercise the polling fallback used on kernels without pidfd_open.
extern std::atomic<bool> use_pidfd;

// close() without retrying on EINTR (on Linux the descriptor is gone even
// then) and keeping errno intact.
void close_fd(int fd) noexcept;

// Sets O_NONBLOCK on our end of a pipe.
Result<void> set_nonblocking(int fd);

// Writes as much as the descriptor takes now (all of it for a blocking one,
// or with `all`), with SIGPIPE blocked on this thread and a SIGPIPE caused by
// the write discarded. EAGAIN on a non-blocking descriptor without `all`
// returns the count written so far.
Result<std::size_t> write_without_sigpipe(int fd, std::string_view bytes, bool all);

// Milliseconds until `deadline` for poll: rounded up so that a wakeup is
// never early, -1 for no deadline, capped at `cap` when `cap` >= 0.
int poll_timeout(std::chrono::steady_clock::time_point deadline, int cap = -1);

}  // namespace tvl::process::detail
