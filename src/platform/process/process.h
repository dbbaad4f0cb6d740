#pragma once
// tvl::process — child processes: starting programs with chosen arguments,
// working directory, environment and standard streams; talking to them over
// pipes; signalling, waiting for and reaping them.
//
// What it owns: every child it starts. A `Child` owns its process until the
// process has been reaped; destroying a `Child` whose process was not reaped
// kills it (its whole process group when it leads one) and reaps it, so no
// zombie and no running descendant in its group is left behind. `run` starts,
// feeds, drains, bounds and reaps one child in one call. `spawn_detached`
// starts a program that belongs to nobody (its own session, reparented to
// init) and is never waited for.
//
// Descriptors: every descriptor this module creates is close-on-exec, and a
// child closes every descriptor above 2 before its program starts, so a child
// receives exactly its three standard streams, whatever the rest of the
// process has open. A program that cannot be started (missing, not
// executable, wrong format, bad working directory) fails `spawn` with
// `AppError::Io` carrying the child's errno (text "<system text> (os error
// N)"), never with a child that exits 127.
//
// Signals: the child starts with an empty signal mask and every signal at its
// default disposition, whatever this process ignores or handles. Writing to
// a child's stdin never raises SIGPIPE in this process: `Pipe::write_all`
// blocks SIGPIPE on the writing thread for the duration of the write and
// discards the one it caused, so a child that closes its stdin early gives an
// `Io` error with EPIPE instead of killing us. Nothing process-wide changes.
//
// Reaping: children are reaped by their pid only. Nothing else in the
// process may reap with waitpid(-1) or set SIGCHLD to SIG_IGN, or children
// vanish from under their owners. The environment given to a child is built
// from this process's environment at spawn time; the process environment
// must not be modified (setenv) once threads run.
//
// Thread safety: `Command` is a plain value. `Child::kill`, `try_wait`,
// `wait*` may be called from different threads at the same time (a reader
// thread may block in `wait` while another thread kills); waiting happens
// without a lock and reaping under a per-child mutex, so a signal never
// reaches a recycled pid. Each `Pipe` is used by one thread at a time; take
// a pipe out of the child to hand it to a reader thread. All calls retry on
// EINTR. Locks: one mutex per child, innermost, never held while waiting for
// a running child (only the destructor reaps under it, after SIGKILL).

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"

namespace tvl::process {

// How long a child that is asked to stop (its work cancelled, the
// application quitting) has to end on SIGTERM before it is killed: enough
// for a program to remove what it wrote and pass the signal on, short
// enough that a quit stays well inside two seconds.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// Where a standard stream of the child goes.
enum class Stdio {
  Inherit,  // this process's own descriptor
  Null,     // the null device
  Pipe,     // a pipe whose other end the `Child` holds
};

// A description of a program to start. Builders return *this for chaining.
class Command {
 public:
  // `program` is a path; it is not looked up in PATH unless `search_path` is
  // set. A relative path is taken relative to this process's working
  // directory (not the child's).
  explicit Command(std::filesystem::path program);

  // Appends one argument (argv[1], argv[2], ... in call order).
  Command& arg(std::string value);
  Command& args(std::vector<std::string> values);
  // argv[0]; defaults to the program exactly as given.
  Command& arg0(std::string value);

  // The child's working directory; by default it inherits ours.
  Command& current_dir(std::filesystem::path dir);

  // Sets, overrides or removes one variable. By default the child inherits
  // this process's environment with these changes applied; the last call
  // for a name wins. After `env_clear` nothing is inherited: the child
  // receives exactly the variables set through `env`, before or after the
  // call (a clean environment: only what the caller gives).
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& env_clear();

  // Standard streams. Unset streams are the null device for `spawn` and
  // `spawn_detached`; `run` pipes unset stdout and stderr (and stdin when it
  // is given input).
  Command& set_stdin(Stdio mode);
  Command& set_stdout(Stdio mode);
  Command& set_stderr(Stdio mode);

  // The child leads a new process group (group id = its pid), so that
  // `Child::kill` reaches everything it starts. On by default; turn it off
  // for a child that must stay in our group (it then is signalled alone).
  Command& new_process_group(bool on);
  // With a process group of its own: when the child's exit is collected,
  // whatever it left running in its group is killed with SIGKILL before the
  // child is reaped (while its zombie still reserves the group id). Off by
  // default for `spawn`; `run` always does it.
  Command& kill_group_on_exit(bool on);

  // A program name without '/' is looked up in the PATH the child will
  // receive (or, when it receives none, ours); the first regular file with
  // execute permission wins. Not found: `Io` ENOENT (EACCES when only
  // non-executable candidates exist).
  Command& search_path(bool on);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::string>& argv0() const { return arg0_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  bool env_cleared() const { return env_clear_; }
  // name → value to set, or nullopt to remove.
  const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_; }
  std::optional<Stdio> stdin_mode() const { return stdin_; }
  std::optional<Stdio> stdout_mode() const { return stdout_; }
  std::optional<Stdio> stderr_mode() const { return stderr_; }
  bool leads_process_group() const { return new_group_; }
  bool kills_group_on_exit() const { return kill_group_on_exit_; }
  bool searches_path() const { return search_path_; }

  // The child's environment as NAME=VALUE entries, built from this process's
  // environment now: inherited entries in their order (unless cleared), then
  // every variable set through `env`, by name.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::optional<std::string> arg0_;
  std::optional<std::filesystem::path> cwd_;
  bool env_clear_ = false;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<Stdio> stdin_, stdout_, stderr_;
  bool new_group_ = true;
  bool kill_group_on_exit_ = false;
  bool search_path_ = false;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(false, code, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) { return ExitStatus(true, signal, core_dumped); }

  bool success() const { return !by_signal_ && value_ == 0; }
  // The exit code, when it exited normally.
  std::optional<int> code() const { return by_signal_ ? std::nullopt : std::optional<int>(value_); }
  // The terminating signal, when killed by one.
  std::optional<int> signal() const { return by_signal_ ? std::optional<int>(value_) : std::nullopt; }
  bool core_dumped() const { return core_; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(bool by_signal, int value, bool core) : by_signal_(by_signal), value_(value), core_(core) {}
  bool by_signal_;
  int value_;
  bool core_;
};

// Our end of one pipe to a child. Owns the descriptor (close-on-exec,
// blocking). Empty when the stream was not piped or was taken.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& o) noexcept : fd_(o.release()) {}
  Pipe& operator=(Pipe&& o) noexcept;
  ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();
  void close();

  // Reads what is available, at most buffer.size() bytes, blocking until
  // something arrives; 0 means end of stream. On a closed Pipe: `Io` EBADF.
  Result<std::size_t> read(std::span<char> buffer);
  // Writes all bytes, blocking as needed. A reader that went away is `Io`
  // EPIPE (no SIGPIPE, see the module comment).
  Result<void> write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

namespace detail {
struct ChildState;
}

// A started child process. Move-only.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills (SIGKILL; the group when it leads one) and reaps a child that was
  // not reaped yet; blocks until the kernel has reaped it.
  ~Child();

  // -1 for an empty (moved-from or default) Child.
  pid_t pid() const;
  bool leads_group() const;
  // A descriptor that becomes readable (poll POLLIN) once the child has
  // exited, for callers that multiplex; owned by the Child, do not close it.
  // -1 when the kernel offers no process descriptors (then poll `try_wait`).
  int exit_descriptor() const;

  Pipe& stdin_pipe() { return stdin_; }
  Pipe& stdout_pipe() { return stdout_; }
  Pipe& stderr_pipe() { return stderr_; }
  Pipe take_stdin() { return std::move(stdin_); }
  Pipe take_stdout() { return std::move(stdout_); }
  Pipe take_stderr() { return std::move(stderr_); }
  // stdin_pipe().write_all / close.
  Result<void> write_stdin(std::string_view bytes);
  void close_stdin() { stdin_.close(); }

  // Sends `signal` to the child's process group when it leads one (and to
  // the child itself, in case it left the group), else to the child. After
  // the child was reaped this does nothing and succeeds: its pid may
  // already name another process.
  Result<void> kill(int signal = SIGKILL);

  // Asks the child to end and makes sure it does: SIGTERM (to its group
  // when it leads one), up to `grace` for it to exit, then SIGKILL, and the
  // child is reaped. When it leads a group, whatever is left running there
  // once the child has exited or the grace has passed is killed before the
  // child is reaped. Returns the exit status; on an already reaped child,
  // the status it had. Blocks for at most `grace` plus the reaping.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);

  // The exit status when the child has exited (reaping it), else nullopt.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child exits and reaps it. Once reaped, every wait
  // returns the same status again.
  Result<ExitStatus> wait();
  // As `wait`, giving up with nullopt when the time passes (the child keeps
  // running). With a token: `AppError::cancelled()` when it is cancelled
  // first (the child keeps running; kill it if it should stop).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline,
                                               const runtime::CancellationToken& token);

 private:
  friend Result<Child> spawn(const Command& command);
  Child(std::unique_ptr<detail::ChildState> state, Pipe in, Pipe out, Pipe err);
  Result<std::optional<ExitStatus>> wait_impl(std::chrono::steady_clock::time_point deadline,
                                              const runtime::CancellationToken* token);
  void shutdown() noexcept;

  std::unique_ptr<detail::ChildState> state_;
  Pipe stdin_, stdout_, stderr_;
};

// Starts the command. Returns once the program image has started (or failed
// to: then `Io` with the child's errno, and the failed child is reaped).
// Invalid input (empty program, NUL bytes, '=' in a variable name): Invalid.
Result<Child> spawn(const Command& command);

// Starts the command in a new session, not as our child (it is reparented to
// init and nobody waits for it), and returns its pid once its program image
// has started. Exec failures are reported as for `spawn`. Pipes make no
// sense here: a stream set to Pipe is Invalid. The process-group settings are
// ignored (a session leader's child leads nothing and belongs to its own
// session).
Result<pid_t> spawn_detached(const Command& command);

struct RunOptions {
  // Watchdog: when the child has not finished (exited and closed its
  // output) within this time, its group is killed and `run` fails with the
  // timeout error (see `is_timeout`).
  std::optional<std::chrono::milliseconds> timeout;
  // Cancelling it kills the group and `run` fails with `AppError::cancelled()`
  // (this wins over a simultaneous timeout).
  std::optional<runtime::CancellationToken> token;
  // At most this many bytes of each stream are kept; the rest is read and
  // discarded (so the child never blocks on a full pipe) and the stream is
  // marked truncated.
  std::size_t stdout_limit = std::size_t{16} << 20;
  std::size_t stderr_limit = std::size_t{1} << 20;
};

struct Output {
  ExitStatus status = ExitStatus::exited(0);
  std::string out;  // captured stdout (empty when not piped)
  std::string err;  // captured stderr (empty when not piped)
  bool out_truncated = false;
  bool err_truncated = false;
};

// Starts the command, writes `input` to its stdin (then closes it), reads
// stdout and stderr concurrently with the writing (one thread, poll), waits
// for the child and reaps it. Streams left unset are piped (stdin only when
// `input` is not empty, else the null device); an explicitly set stream is
// kept as set, and input for a stdin that is not a pipe is Invalid. A child
// that closes stdin before taking all input is not an error (the rest is
// dropped). Whatever the child leaves running in its own process group after
// it exits is killed, so that a lingering descendant can hold neither the
// pipes nor anything else (without a group of its own, a descendant that
// keeps a pipe open keeps `run` waiting, up to the timeout). A non-zero exit is not an error: see
// `Output::status`. Start failures are those of `spawn`.
Result<Output> run(const Command& command, std::string_view input = {}, const RunOptions& options = {});

// True for the error `run` gives when its timeout passes: `Io` with
// std::errc::timed_out.
bool is_timeout(const AppError& error);

}  // namespace tvl::process
