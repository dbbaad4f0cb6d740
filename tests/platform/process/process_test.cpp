/*
 * Starts real programs through the process library and checks what they received, what came back
 * and that nothing stays behind. run() feeds stdin, collects both outputs and waits in one call;
 * the tests built on spawn() drive the pipes, waits and kills themselves. Tests with background
 * grandchildren learn their pids from a file or from stdout, then poll alive() until they are
 * gone. expect_no_children() looks at the whole test process, so a Child left unreaped by one test
 * also fails later ones. The tests need /proc and the usual tools at fixed paths.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process/process_impl.h"
#include "test_support.h"
#include "result_matchers.h"

namespace {

using namespace std::chrono_literals;
using tvl::AppError;
using tvl::process::Child;
using tvl::process::Command;
using tvl::process::ExitStatus;
using tvl::process::RunOptions;
using tvl::process::Stdio;
using tvl::runtime::CancellationToken;
namespace fs = std::filesystem;

// The shell takes the word after the script as $0, so the fixed "sh" fills that place and args
// begin at $1: sh("touch \"$1\"", {p}) touches p. They arrive as separate words and need no
// quoting for the shell.
Command sh(std::string script, std::vector<std::string> args = {}) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script)).arg("sh");
  c.args(std::move(args));
  return c;
}

// A process counts as gone once it no longer runs: absent, or a zombie that
// init has not reaped yet.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // Without a /proc entry the open fails, then the read, and the process counts as gone.
  if (!std::getline(in, stat)) return false;
  // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a) b) S 1" the last ')' is the one after b, and the state S stands two
  // characters on.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Every child we started has been reaped: no zombie, nothing running.
void expect_no_children() {
  siginfo_t info{};
  // WNOWAIT leaves a child that is found in place, so the check does not reap it itself. A child
  // still running gives 0, and si_pid then stays 0 from the initialiser. Only a process with no
  // children at all gets -1 with ECHILD.
  int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_EQ(r, -1) << "a child process is left, pid " << info.si_pid;
  EXPECT_EQ(errno, ECHILD);
}

// Gives -1 for empty text, which callers can tell from a real pid. stol stops at the newline that
// echo adds.
pid_t read_pid_file(const fs::path& file) {
  std::string text = tvl::test::read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of stream and a
// read error also end the line and return what has come so far, so a child that printed nothing
// gives an empty string.
std::string read_line(tvl::process::Pipe& pipe) {
  std::string line;
  char c;
  while (true) {
    auto n = pipe.read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

// An error without an I/O cause gives the default code, which equals none of the codes expected
// below.
std::error_code io_code(const AppError& e) { return e.io_error() ? e.io_error()->code : std::error_code(); }

// ---- Pipes -------------------------------------------------------------------

TEST(Run, CarriesBytesThroughPipes) {
  std::string big(1 << 20, '\0');
  // i * 7 repeats every 256 bytes, and i >> 9 shifts the pattern by one every 512, so a lost or
  // doubled block changes the content: byte 0 is 0 and byte 512 is 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  struct Case {
    const char* name;
    Command command;
    // The binary case builds its strings with explicit lengths, 4 bytes in and 6 out, since a
    // plain literal would end at the first NUL.
    std::string input;
    std::string out;
    std::string err;
  };
  // cat with 1 MiB both ways only finishes when writing and reading overlap:
  // the pipes hold far less than that.
  const Case cases[] = {
      {"cat echoes a megabyte", Command("/bin/cat"), big, big, ""},
      {"cat with no input", Command("/bin/cat"), "", "", ""},
      {"streams stay apart", sh("printf out; printf err >&2"), "", "out", "err"},
      {"binary bytes and NULs", sh("cat; printf '\\000x'"), std::string("a\0b\n", 4), std::string("a\0b\n\0x", 6), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::process::run(c.command, c.input);
    TVL_ASSERT_OK(r);
    EXPECT_TRUE(r->status.success()) << r->status.text();
    // Compared inside EXPECT_TRUE so that a failure prints a size and not a megabyte of bytes.
    EXPECT_TRUE(r->out == c.out) << "stdout of " << r->out.size() << " bytes";
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->out_truncated);
    EXPECT_FALSE(r->err_truncated);
  }
  expect_no_children();
}

TEST(Child, TalksOverPipesWithAReaderThread) {
  auto child =
      tvl::process::spawn(Command("/bin/cat").set_stdin(Stdio::Pipe).set_stdout(Stdio::Pipe).set_stderr(Stdio::Null));
  TVL_ASSERT_OK(child);
  // Moves the read end out of the child, so the reader thread owns it alone and the main thread
  // can go on using the child.
  tvl::process::Pipe out = child->take_stdout();
  EXPECT_FALSE(child->stdout_pipe().is_open());

  std::string received;
  std::thread reader([&] {
    char buf[256];
    while (true) {
      auto n = out.read(buf);
      if (!n || *n == 0) return;
      received.append(buf, *n);
    }
  });
  ASSERT_TRUE(child->write_stdin("first line\n"));
  ASSERT_TRUE(child->write_stdin("second line\n"));
  // cat ends only at the end of its input; with stdin left open, the wait below would never
  // return.
  child->close_stdin();
  auto status = child->wait();
  // received is filled without a lock, so it may be read only after the join. The join also comes
  // before the assertion on status, which could return with the thread still joinable.
  reader.join();
  TVL_ASSERT_OK(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(received, "first line\nsecond line\n");
}

TEST(Run, StdinRules) {
  // Input for a stdin that is not a pipe is refused before anything starts.
  auto refused = tvl::process::run(Command("/bin/cat").set_stdin(Stdio::Null), "data");
  ASSERT_FALSE(refused);
  // Invalid, not Io: the combination of options is wrong, and nothing was tried.
  EXPECT_TRUE(refused.error().is(tvl::error::Kind::Invalid));

  // An explicitly null stdout is not captured.
  auto quiet = tvl::process::run(sh("echo hidden; echo shown >&2").set_stdout(Stdio::Null));
  TVL_ASSERT_OK(quiet);
  EXPECT_EQ(quiet->out, "");
  EXPECT_EQ(quiet->err, "shown\n");
}

// ---- Environment ---------------------------------------------------------------

std::set<std::string> env_lines(const std::string& text) {
  // A set, because the order of the variables is no part of what is tested.
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(Run, Environment) {
  ASSERT_EQ(::setenv("TVL_PROCESS_TEST_VAR", "inherited", 1), 0);
  ASSERT_EQ(::setenv("TVL_PROCESS_TEST_OTHER", "kept", 1), 0);
  struct Case {
    const char* name;
    Command command;
    std::set<std::string> present;
    std::set<std::string> absent;
    // Left false when the child inherits, since the rest of this process's environment differs
    // from machine to machine and only the named entries can be checked.
    bool exact;  // nothing but `present`
  };
  // The cases start env directly, because a shell would add variables of its own, such as PWD, and
  // spoil the exact ones.
  const Case cases[] = {
      {"clean environment holds only what was given",
       Command("/usr/bin/env").env_clear().env("A", "1").env("B", "two words"),
       {"A=1", "B=two words"},
       {},
       true},
      {"clean environment given nothing", Command("/usr/bin/env").env_clear(), {}, {}, true},
      {"variables set before the clear count too",
       Command("/usr/bin/env").env("EARLY", "x").env_clear().env("LATE", "y"),
       {"EARLY=x", "LATE=y"},
       {},
       true},
      {"removal in a clean environment is harmless",
       Command("/usr/bin/env").env_clear().env("A", "1").env_remove("PATH"),
       {"A=1"},
       {},
       true},
      {"inherited",
       Command("/usr/bin/env"),
       {"TVL_PROCESS_TEST_VAR=inherited", "TVL_PROCESS_TEST_OTHER=kept"},
       {},
       false},
      {"overridden",
       Command("/usr/bin/env").env("TVL_PROCESS_TEST_VAR", "changed"),
       {"TVL_PROCESS_TEST_VAR=changed", "TVL_PROCESS_TEST_OTHER=kept"},
       {"TVL_PROCESS_TEST_VAR=inherited"},
       false},
      {"removed",
       Command("/usr/bin/env").env_remove("TVL_PROCESS_TEST_VAR"),
       {"TVL_PROCESS_TEST_OTHER=kept"},
       {"TVL_PROCESS_TEST_VAR=inherited"},
       false},
      {"last call wins",
       Command("/usr/bin/env").env_remove("TVL_PROCESS_TEST_VAR").env("TVL_PROCESS_TEST_VAR", "back"),
       {"TVL_PROCESS_TEST_VAR=back"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::process::run(c.command);
    TVL_ASSERT_OK(r);
    auto lines = env_lines(r->out);
    if (c.exact) {
      EXPECT_EQ(lines, c.present);
    }
    for (const auto& p : c.present) EXPECT_TRUE(lines.contains(p)) << p;
    for (const auto& a : c.absent) EXPECT_FALSE(lines.contains(a)) << a;
    // What the command reports is what the child got.
    auto expected = c.command.environment();
    // Covers the inherited variables as well, so this has to happen while the two test variables
    // are still set.
    EXPECT_EQ(lines, std::set<std::string>(expected.begin(), expected.end()));
  }
  ::unsetenv("TVL_PROCESS_TEST_VAR");
  ::unsetenv("TVL_PROCESS_TEST_OTHER");
}

// ---- Descriptors ----------------------------------------------------------------

std::set<int> open_fds(pid_t pid) {
  // Each entry in the directory is named after one descriptor. The iterator throws if the process
  // is already gone, so pid must belong to a child not yet reaped.
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

TEST(Spawn, ChildGetsOnlyItsStandardStreams) {
  // Descriptors this process holds without close-on-exec, as a library
  // might: one low, one high, and the pipes of another live child.
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // dup2 never passes close-on-exec on to the copy. The high number catches a child that closes
  // only the first few descriptors.
  ASSERT_EQ(::dup2(plain, 200), 200);
  auto other = tvl::process::spawn(Command("/bin/cat").set_stdin(Stdio::Pipe).set_stdout(Stdio::Pipe));
  TVL_ASSERT_OK(other);
  // Close-on-exec on our own ends matters beyond this child: a later child that inherited the
  // write end would keep cat from ever seeing the end of its input.
  for (int fd : {other->stdin_pipe().fd(), other->stdout_pipe().fd()})
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "our pipe end is not close-on-exec";

  struct Case {
    const char* name;
    Stdio in, out, err;
  };
  const Case cases[] = {
      {"all piped", Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
      {"all null", Stdio::Null, Stdio::Null, Stdio::Null},
      {"inherited", Stdio::Inherit, Stdio::Inherit, Stdio::Inherit},
      {"mixed", Stdio::Pipe, Stdio::Null, Stdio::Inherit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child =
        tvl::process::spawn(Command("/bin/sleep").arg("1000").set_stdin(c.in).set_stdout(c.out).set_stderr(c.err));
    TVL_ASSERT_OK(child);
    // The program itself may open and close files while it starts (locale
    // data, say); a leaked descriptor stays, so wait for the table to settle.
    std::set<int> fds;
    EXPECT_TRUE(tvl::test::wait_until([&] {
      // Stores the set on each poll, so that the last one seen is there for the failure message.
      return (fds = open_fds(child->pid())) == std::set<int>{0, 1, 2};
    })) << "child holds "
        << fds.size() << " descriptors";
  }
  ::close(200);
  ::close(plain);
  // This child ends by itself once its input closes. The sleeping children of the loop were ended
  // by their destructors at each turn, which the check below depends on.
  other->close_stdin();
  ASSERT_TRUE(other->wait());
  expect_no_children();
}

// ---- Start failures -------------------------------------------------------------

TEST(Spawn, StartFailuresAreErrors) {
  tvl::test::TempDir dir;
  tvl::test::write_file(dir / "plain.txt", "not a program\n");
  tvl::test::write_file(dir / "no-interpreter", "just text\n");
  // Executable but without "#!", so the kernel refuses it with ENOEXEC. Some exec functions then
  // hand the file to a shell; here the refusal must reach the caller.
  fs::permissions(dir / "no-interpreter", fs::perms::owner_all);
  tvl::test::write_file(dir / "path" / "readonly-tool", "#!/bin/sh\necho no\n");

  struct Case {
    const char* name;
    Command command;
    std::errc code;
  };
  // Without search_path a bare name is a path relative to the current directory, so "true" is not
  // found. When a search meets only a file it may not execute, the answer is permission denied,
  // which tells the user more than "not found".
  const Case cases[] = {
      {"missing program", Command(dir / "missing"), std::errc::no_such_file_or_directory},
      {"directory", Command(dir.path()), std::errc::permission_denied},
      {"file without execute permission", Command(dir / "plain.txt"), std::errc::permission_denied},
      {"executable text without interpreter line", Command(dir / "no-interpreter"), std::errc::executable_format_error},
      {"missing working directory", Command("/bin/true").current_dir(dir / "gone"),
       std::errc::no_such_file_or_directory},
      {"bare name is not searched", Command("true"), std::errc::no_such_file_or_directory},
      {"searched name not found", Command("tvl-no-such-tool").search_path(true).env("PATH", dir.path().string()),
       std::errc::no_such_file_or_directory},
      {"searched name found only without execute permission",
       Command("readonly-tool").search_path(true).env("PATH", (dir / "path").string()), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = tvl::process::spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().is(tvl::error::Kind::Io)) << child.error().debug();
    EXPECT_TRUE(io_code(child.error()) == c.code) << child.error().debug();
    // run must pass on the same cause that spawn reports, not wrap it into something without an
    // I/O code.
    auto ran = tvl::process::run(c.command);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(io_code(ran.error()) == c.code) << ran.error().debug();
    // Checked per case, so that a zombie left by a failed start is blamed on the command that
    // caused it.
    expect_no_children();
  }

  // The error reads as the system's own text, for messages built from it.
  auto format = tvl::process::spawn(Command(dir / "no-interpreter"));
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().io_error()->text(), "Exec format error (os error 8)");
  auto cwd = tvl::process::spawn(Command("/bin/true").current_dir(dir / "gone"));
  // A missing directory and a missing program share one error code, so the path in the text is
  // what tells them apart.
  EXPECT_NE(cwd.error().io_error()->text().find((dir / "gone").string()), std::string::npos);
}

TEST(Spawn, RefusesMalformedCommands) {
  struct Case {
    const char* name;
    Command command;
    // A configured server's command reaches here as the user wrote it: the
    // window names what is wrong in its own language.
    const char* key;
  };
  // Arguments and variables reach a program as C strings, so a NUL would silently cut them short.
  // An '=' in a name would shift the border: "A=B" set to "c" would arrive as A with the value
  // "B=c". The explicit length of 3 keeps the NUL in the test strings.
  const Case cases[] = {
      {"empty program", Command(""), "process.program_empty"},
      {"NUL in an argument", Command("/bin/echo").arg(std::string("a\0b", 3)), "process.argument_nul"},
      {"NUL in argv0", Command("/bin/echo").arg0(std::string("a\0b", 3)), "process.argument_nul"},
      {"'=' in a variable name", Command("/bin/echo").env("A=B", "c"), "process.env_name_invalid"},
      {"empty variable name", Command("/bin/echo").env("", "c"), "process.env_name_invalid"},
      {"NUL in a value", Command("/bin/echo").env("A", std::string("a\0b", 3)), "process.env_value_nul"},
      {"empty working directory", Command("/bin/echo").current_dir(""), "process.working_dir_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = tvl::process::spawn(c.command);
    ASSERT_FALSE(child);
    // Invalid tells a command that cannot be expressed from one the system refused, which is Io in
    // the test before.
    EXPECT_TRUE(child.error().is(tvl::error::Kind::Invalid)) << child.error().debug();
    EXPECT_EQ(child.error().presentation().key, c.key);
  }
  expect_no_children();
}

TEST(Spawn, ProgramLookupAndArguments) {
  tvl::test::TempDir dir;
  tvl::test::write_file(dir / "first" / "tvl-tool", "#!/bin/sh\necho from-first\n");  // not executable
  tvl::test::write_file(dir / "second" / "tvl-tool", "#!/bin/sh\necho from-second \"$@\"\n");
  fs::permissions(dir / "second" / "tvl-tool", fs::perms::owner_all);
  // The leading ':' makes an empty first entry, which traditionally means the current directory.
  // The search has to get past it and past the file in "first" that may not be executed.
  const std::string path_list = ":" + (dir / "first").string() + ":" + (dir / "second").string();

  struct Case {
    const char* name;
    Command command;
    std::string out;
  };
  // printf repeats its format for each argument, so the brackets show the borders: "one two" stays
  // whole, an empty argument is [], and * and $HOME arrive unexpanded. The working directory is
  // compared in canonical form because the temporary directory may be reached through a symbolic
  // link.
  const Case cases[] = {
      {"searched in our PATH", Command("sh").search_path(true).args({"-c", "echo found"}), "found\n"},
      {"searched in the child's PATH, skipping what cannot run",
       Command("tvl-tool").search_path(true).env("PATH", path_list).args({"a b", "c"}), "from-second a b c\n"},
      {"clean environment without PATH searches ours",
       Command("sh").search_path(true).env_clear().args({"-c", "echo clean"}), "clean\n"},
      {"argv0 defaults to the program as given", Command("/bin/sh").args({"-c", "echo $0"}), "/bin/sh\n"},
      {"argv0 set", Command("/bin/sh").arg0("tvl-shell").args({"-c", "echo $0"}), "tvl-shell\n"},
      {"arguments arrive unsplit", sh("printf '[%s]' \"$@\"", {"one two", "", "*", "$HOME"}), "[one two][][*][$HOME]"},
      {"working directory", Command("/bin/pwd").current_dir(dir / "second"),
       fs::canonical(dir / "second").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::process::run(c.command);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->out, c.out);
  }

  // A relative program path is ours, not the child's working directory's.
  auto here = fs::current_path();
  fs::current_path(dir / "second");
  // The tool exists under our current directory and not under "/", so resolving the path after the
  // child has changed directory would fail.
  auto r = tvl::process::run(Command("./tvl-tool").current_dir("/"));
  // The current directory is shared by the whole process, so it is put back before an assertion
  // can leave the test.
  fs::current_path(here);
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->out, "from-second\n");
}

// ---- Exit status ------------------------------------------------------------------

TEST(Run, ReportsExitCodesAndSignals) {
  struct Case {
    const char* name;
    Command command;
    ExitStatus status;
    const char* text;
  };
  // $$ is the shell's own pid, so the last two scripts signal themselves. They must be reported as
  // ended by a signal, not as an exit code such as 143, which is how a shell would show SIGTERM.
  const Case cases[] = {
      {"success", sh("exit 0"), ExitStatus::exited(0), "exit status: 0"},
      {"exit code", sh("exit 3"), ExitStatus::exited(3), "exit status: 3"},
      {"largest exit code", sh("exit 255"), ExitStatus::exited(255), "exit status: 255"},
      {"terminated", sh("kill -TERM $$"), ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)"},
      {"killed", sh("kill -KILL $$"), ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvl::process::run(c.command);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status.text(), c.text);
    // Also requires that code() of a signalled status is not 0; otherwise a killed program would
    // look successful here.
    EXPECT_EQ(r->status.success(), c.status.code() == 0);
  }
  // Built by hand, because whether a real crash leaves a core depends on the machine's limits.
  EXPECT_EQ(ExitStatus::signaled(SIGSEGV, true).text(), "signal: 11 (SIGSEGV) (core dumped)");
}

// ---- Watchdog and cancellation ---------------------------------------------------

// A shell that starts a grandchild in the background, records its pid and
// waits for it.
Command shell_with_grandchild(const fs::path& pid_file) {
  // The pid is written under another name and then moved, so a file that exists is complete and a
  // watcher can never read half a number. The final wait keeps the shell running, so both leader
  // and grandchild are alive when the group is killed.
  return sh("sleep 1000 & echo $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; wait", {pid_file.string()});
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  tvl::test::TempDir dir;
  RunOptions options;
  // Has to leave the shell time to record its grandchild, or there would be no pid to check below.
  options.timeout = 1000ms;
  auto r = tvl::process::run(shell_with_grandchild(dir / "pid"), {}, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(tvl::process::is_timeout(r.error())) << r.error().debug();
  // A cancelled run also ends early but must not be taken for a timeout.
  EXPECT_FALSE(tvl::process::is_timeout(AppError::cancelled()));
  pid_t grandchild = read_pid_file(dir / "pid");
  ASSERT_GT(grandchild, 0) << "the shell never started its grandchild";
  // The grandchild is not our child, so waitid cannot see it and /proc has to be polled. The kill
  // may also take a moment to show.
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(grandchild); })) << "grandchild " << grandchild << " survived";
  expect_no_children();
}

TEST(Run, CancelFromAnotherThreadKillsTheWholeGroup) {
  tvl::test::TempDir dir;
  CancellationToken token;
  RunOptions options;
  // Derived from token, so the test also covers a cancel that arrives through a parent.
  options.token = token.child();
  std::thread canceller([&] {
    // Cancelling only after the file exists makes sure that the whole group is running; an earlier
    // cancel would test less.
    tvl::test::wait_until([&] { return fs::exists(dir / "pid"); });
    token.cancel();
  });
  auto r = tvl::process::run(shell_with_grandchild(dir / "pid"), {}, options);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(tvl::error::Kind::Cancelled)) << r.error().debug();
  pid_t grandchild = read_pid_file(dir / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(grandchild); })) << "grandchild " << grandchild << " survived";
  expect_no_children();

  // A token cancelled beforehand starts nothing.
  auto early = tvl::process::run(sh("touch \"$1\"", {(dir / "started").string()}), {}, options);
  // The options still carry the token that was cancelled above.
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(tvl::error::Kind::Cancelled));
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(Run, LeavesNothingBehindInItsGroup) {
  // The shell exits at once, but its background child still holds stdout;
  // run must neither wait for it nor let it live on.
  RunOptions options;
  options.timeout = 60s;  // only a backstop against a hang
  auto r = tvl::process::run(sh("sleep 1000 & echo $!"), {}, options);
  TVL_ASSERT_OK(r);
  // The status is the shell's own, so killing the straggler must not turn a good run into a failed
  // one.
  EXPECT_TRUE(r->status.success());
  // The pid arrives through the captured output, so ending the group must not lose what the shell
  // had already written.
  pid_t straggler = static_cast<pid_t>(std::stol(r->out));
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(straggler); }));
  expect_no_children();
}

// ---- Output caps -------------------------------------------------------------------

TEST(Run, OutputCaps) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t out_limit, err_limit;
    std::size_t out_size, err_size;
    bool out_truncated, err_truncated;
  };
  // The flag is set only by bytes beyond the cap: 100 of 100 is complete, 101 keeps 100 and sets
  // it. Five million bytes are far more than a pipe holds, so run must go on reading and
  // discarding or head would never exit. In the last case stdout holds "done" and a newline, 5
  // bytes, while stderr is cut to 10.
  const Case cases[] = {
      {"under the caps", "head -c 10 /dev/zero; head -c 5 /dev/zero >&2", 100, 100, 10, 5, false, false},
      {"exactly the cap", "head -c 100 /dev/zero", 100, 100, 100, 0, false, false},
      {"one over the cap", "head -c 101 /dev/zero", 100, 100, 100, 0, true, false},
      {"far over the cap, the child is not blocked", "head -c 5000000 /dev/zero", 1000, 100, 1000, 0, true, false},
      {"zero cap", "echo x", 0, 100, 0, 0, true, false},
      {"stderr over its cap", "head -c 300000 /dev/zero >&2; echo done", 100, 10, 5, 10, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stdout_limit = c.out_limit;
    options.stderr_limit = c.err_limit;
    auto r = tvl::process::run(sh(c.script), {}, options);
    TVL_ASSERT_OK(r);
    EXPECT_TRUE(r->status.success()) << r->status.text();
    EXPECT_EQ(r->out.size(), c.out_size);
    EXPECT_EQ(r->err.size(), c.err_size);
    EXPECT_EQ(r->out_truncated, c.out_truncated);
    EXPECT_EQ(r->err_truncated, c.err_truncated);
  }
}

// ---- Child lifetime ------------------------------------------------------------------

TEST(Child, DestructorKillsAndReapsTheGroup) {
  // Kept outside the scope, because the pids are needed after the child object is gone.
  pid_t leader = -1;
  pid_t grandchild = -1;
  {
    auto child = tvl::process::spawn(sh("sleep 1000 & echo $!; wait").set_stdout(Stdio::Pipe));
    TVL_ASSERT_OK(child);
    leader = child->pid();
    // Reading the line also makes sure that the grandchild exists before the destructor runs.
    grandchild = static_cast<pid_t>(std::stol(read_line(child->stdout_pipe())));
    ASSERT_TRUE(alive(grandchild));
  }
  siginfo_t info{};
  // Not polled: the leader must be reaped by the time the destructor returns, and then waiting for
  // its pid fails with ECHILD. The grandchild is not ours to reap, so its end is awaited below.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the leader was not reaped";
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(grandchild); }));
  expect_no_children();

  // Moving over a live child ends the old one the same way.
  auto a = tvl::process::spawn(Command("/bin/sleep").arg("1000"));
  auto b = tvl::process::spawn(Command("/bin/sleep").arg("1000"));
  ASSERT_TRUE(a && b);
  // Saved first, because after the move a holds the other child's pid.
  pid_t old = a->pid();
  *a = std::move(*b);
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOHANG), -1);
  // A moved-from child is empty, so its destructor has nothing to kill. The process it held now
  // ends with a.
  EXPECT_EQ(b->pid(), -1);
}

TEST(Child, WaitingAndKilling) {
  auto child = tvl::process::spawn(Command("/bin/sleep").arg("1000"));
  TVL_ASSERT_OK(child);
  EXPECT_TRUE(child->leads_group());
  // A group leader's group id is its own pid, which is what lets one signal reach all its
  // descendants that stay in the group.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());

  auto running = child->try_wait();
  ASSERT_TRUE(running);
  // Two layers: the result says whether asking worked, the optional whether the child has ended. A
  // running child is a success without a value.
  EXPECT_FALSE(running->has_value());
  auto timed_out = child->wait_for(10ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out->has_value());

  // A kill from another thread while this one blocks in wait.
  std::thread killer([&] { EXPECT_TRUE(child->kill(SIGTERM)); });
  // The kill may come before or during this call, and both orders must give the same status.
  auto status = child->wait();
  killer.join();
  TVL_ASSERT_OK(status);
  EXPECT_EQ(*status, ExitStatus::signaled(SIGTERM));

  // Reaped: the status stays, and signals go nowhere.
  EXPECT_EQ(child->try_wait().value(), std::optional(ExitStatus::signaled(SIGTERM)));
  EXPECT_EQ(child->wait_for(0ms).value(), std::optional(ExitStatus::signaled(SIGTERM)));
  // The system may hand a reaped pid to another process, so kill must send nothing and still
  // report success.
  EXPECT_TRUE(child->kill(SIGKILL));
  expect_no_children();

  // Without a group of its own the child is in ours.
  auto same_group = tvl::process::spawn(Command("/bin/sleep").arg("1000").new_process_group(false));
  ASSERT_TRUE(same_group);
  EXPECT_FALSE(same_group->leads_group());
  EXPECT_EQ(::getpgid(same_group->pid()), ::getpgrp());
  // With no group of its own the child shares ours, so the signal must go to the child alone; sent
  // to the group, it would end the test program too. The status below shows that the default
  // signal is SIGKILL.
  ASSERT_TRUE(same_group->kill());
  EXPECT_EQ(same_group->wait().value(), ExitStatus::signaled(SIGKILL));

  // An empty child has nothing to wait for.
  Child empty;
  EXPECT_EQ(empty.pid(), -1);
  // Waiting on nothing is an error, while killing nothing counts as done.
  EXPECT_FALSE(empty.wait());
  EXPECT_TRUE(empty.kill());
}

TEST(Child, WaitIsCancellable) {
  auto child = tvl::process::spawn(Command("/bin/sleep").arg("1000"));
  ASSERT_TRUE(child);
  CancellationToken token;
  // May fire before the wait begins or in the middle of it; either way the wait has to report the
  // cancel.
  std::thread canceller([&] { token.cancel(); });
  // The largest time point stands for no deadline, so working out the time left must not overflow.
  auto r = child->wait_until(std::chrono::steady_clock::time_point::max(), token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(tvl::error::Kind::Cancelled));
  // Cancelling the wait left the child running; the caller decides.
  EXPECT_TRUE(alive(child->pid()));
  ASSERT_TRUE(child->kill());
  // A fresh token that nobody cancels, as the first one would end this wait at once. The 60
  // seconds are only a bound against a hang.
  auto done = child->wait_until(std::chrono::steady_clock::now() + 60s, CancellationToken());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional(ExitStatus::signaled(SIGKILL)));
}

TEST(Child, KillGroupOnExitEndsStragglers) {
  auto child = tvl::process::spawn(sh("sleep 1000 & echo $!").set_stdout(Stdio::Pipe).kill_group_on_exit(true));
  ASSERT_TRUE(child);
  pid_t straggler = static_cast<pid_t>(std::stol(read_line(child->stdout_pipe())));
  // The shell ends at once and only the background sleep is left. The child object lives until the
  // end of the test, so it is the option and not the destructor that must end the straggler.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(straggler); }));
}

// Asked to stop, a child gets SIGTERM with its group and the grace to end;
// what ignores it, and whatever a leader that ended left in its group, is
// killed; the child is reaped. With and without process descriptors.
TEST(Child, TerminateAsksFirstThenKillsWhatStays) {
  struct Case {
    const char* name;
    const char* script;  // prints the pid of the group member it starts
    ExitStatus status;
    // True only where nothing in the group ends on SIGTERM, so that SIGKILL has to wait for the
    // full grace.
    bool waits_out_the_grace;
  };
  // In the first script the trapped signal interrupts wait, so the shell exits with 3 at once. In
  // the second the ignored signal passes on to sleep, and the whole group holds out until SIGKILL.
  // In the third only the subshell ignores it, and exec keeps that, so the leader dies of SIGTERM
  // while the member remains to be killed.
  const Case cases[] = {
      {"heeds SIGTERM", "trap 'exit 3' TERM; sleep 1000 & echo $!; wait", ExitStatus::exited(3), false},
      {"ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $!; wait", ExitStatus::signaled(SIGKILL), true},
      {"ends, leaving a member that ignores it", "(trap '' TERM; exec sleep 1000) & echo $!; wait",
       ExitStatus::signaled(SIGTERM), false},
  };
  constexpr auto kGrace = 1000ms;
  // The switch is global, and a fatal assertion leaves the function early, so a destructor puts it
  // back.
  struct Restore {
    ~Restore() { tvl::process::detail::use_pidfd = true; }
  } restore;
  for (bool descriptors : {true, false}) {
    tvl::process::detail::use_pidfd = descriptors;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (descriptors ? "" : ", without process descriptors"));
      auto child = tvl::process::spawn(sh(c.script).set_stdout(Stdio::Pipe));
      ASSERT_TRUE(child);
      // The first two scripts set their trap before they print, so once the pid is read SIGTERM
      // cannot arrive too early.
      const pid_t member = static_cast<pid_t>(std::stol(read_line(child->stdout_pipe())));
      ASSERT_TRUE(alive(member));
      const auto began = std::chrono::steady_clock::now();
      auto status = child->terminate(kGrace);
      const auto took = std::chrono::steady_clock::now() - began;
      TVL_ASSERT_OK(status);
      EXPECT_EQ(*status, c.status) << status->text();
      // Only a lower bound: an upper one would fail on a busy machine.
      if (c.waits_out_the_grace) EXPECT_GE(took, kGrace);
      EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(member); })) << "member " << member << " survived";
      // Reaped: asked again, the same status, and nothing is signalled.
      EXPECT_EQ(child->terminate(kGrace).value(), c.status);
      expect_no_children();
    }
  }
}

// ---- SIGPIPE -----------------------------------------------------------------------------

TEST(Child, WritingToAChildThatStoppedReadingIsAnError) {
  auto child = tvl::process::spawn(Command("/bin/true").set_stdin(Stdio::Pipe));
  ASSERT_TRUE(child);
  // Once the child is reaped nobody holds the read end, so the write below must fail, not merely
  // fill the pipe.
  ASSERT_TRUE(child->wait());
  // Reaching the next line at all means SIGPIPE did not end the test.
  auto w = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(io_code(w.error()) == std::errc::broken_pipe) << w.error().debug();
  sigset_t pending, mask;
  ::sigpending(&pending);
  // Keeping the signal away by blocking it could leave it pending, to strike when it is next
  // unblocked. This and the mask check below make sure that the write leaves the thread's signal
  // state as it was.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the SIGPIPE was left pending";
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE stayed blocked";

  // run: a child that takes one byte of a large input and exits.
  auto r = tvl::process::run(Command("/usr/bin/head").args({"-c", "1"}), std::string(4 << 20, 'y'));
  TVL_ASSERT_OK(r);
  // Four megabytes do not fit in the pipe, so feeding head breaks off partway. A child may stop
  // reading whenever it likes, so run must report its status and output and not the broken pipe.
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "y");
}

TEST(Spawn, ChildStartsWithDefaultSignals) {
  // Even when we ignore SIGPIPE and block SIGTERM, the child does not.
  struct sigaction ignore {
  }, previous{};
  // Ignored signals and the signal mask both survive exec, unlike handlers, so the child has them
  // at their defaults only if they are reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  // The child reads its own status: a shell's would show what the shell
  // itself blocks for a moment around starting a command.
  auto r = tvl::process::run(Command("/usr/bin/grep").args({"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // By now our own mask and SIGPIPE setting are back, so a failed assertion cannot pass them on to
  // later tests.
  TVL_ASSERT_OK(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  // The child ignores nothing it was not told to; SIGPIPE is bit 13.
  auto ign = r->out.substr(r->out.find("SigIgn:\t") + 8, 16);
  // The 8 skips "SigIgn:" and its tab, and 16 hex digits follow. Signal 13 has the mask 1 << 12,
  // or 0x1000, so a field of 0000000000001000 would mean that SIGPIPE is still ignored.
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << r->out;
}

// ---- Detached --------------------------------------------------------------------------

TEST(Spawn, DetachedProgramBelongsToNobody) {
  tvl::test::TempDir dir;
  auto pid = tvl::process::spawn_detached(
      sh("cat /proc/$$/stat > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", {(dir / "stat").string()}));
  TVL_ASSERT_OK(pid);
  expect_no_children();  // the middle process is reaped, the program is not ours
  // The program is not our child and cannot be waited for, so its file is the only sign that it
  // ran. The move in the script makes the file appear complete.
  ASSERT_TRUE(tvl::test::wait_until([&] { return fs::exists(dir / "stat"); }));
  std::string stat = tvl::test::read_file(dir / "stat");
  // Skips the pid and the command name, which may contain spaces, so the fields read next are
  // state, parent, group and session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state;
  pid_t ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  // The text begins with the program's own pid, so this shows that the caller got that one and not
  // the pid of the process in between.
  EXPECT_EQ(std::stol(stat), *pid);
  EXPECT_NE(ppid, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(session, *pid) << "a session leader could take a controlling terminal";

  struct Case {
    const char* name;
    Command command;
    tvl::error::Kind kind;
  };
  // The caller gets back only a pid, so nobody could hold the other end of a pipe, and asking for
  // one is refused. A missing program still has to be reported, although the process that tries it
  // is not our direct child.
  const Case failures[] = {
      {"missing program", Command(dir / "missing"), tvl::error::Kind::Io},
      {"pipes", Command("/bin/true").set_stdout(Stdio::Pipe), tvl::error::Kind::Invalid},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto r = tvl::process::spawn_detached(c.command);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().debug();
  }
  expect_no_children();
}

// ---- Kernels without process descriptors -------------------------------------------------

TEST(Fallback, WorksWithoutProcessDescriptors) {
  tvl::process::detail::use_pidfd = false;
  // Put back by a destructor, because the fatal assertions below can leave the test early and
  // later tests would then run on the fallback.
  struct Restore {
    ~Restore() { tvl::process::detail::use_pidfd = true; }
  } restore;

  auto r = tvl::process::run(Command("/bin/cat"), "through");
  TVL_ASSERT_OK(r);
  EXPECT_EQ(r->out, "through");

  auto child = tvl::process::spawn(Command("/bin/sleep").arg("1000"));
  ASSERT_TRUE(child);
  // Without a descriptor there is nothing to poll for the exit, and -1 confirms that the fallback
  // is really in use. Timed waits have to notice the end of the child some other way.
  EXPECT_EQ(child->exit_descriptor(), -1);
  EXPECT_FALSE(child->wait_for(10ms).value().has_value());
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait_until(std::chrono::steady_clock::now() + 60s).value(),
            std::optional(ExitStatus::signaled(SIGKILL)));

  tvl::test::TempDir dir;
  CancellationToken token;
  RunOptions options;
  options.token = token;
  std::thread canceller([&] {
    tvl::test::wait_until([&] { return fs::exists(dir / "pid"); });
    token.cancel();
  });
  // Covers the group kill once more, since here run must notice both the cancel and the exit
  // without a descriptor.
  auto cancelled = tvl::process::run(shell_with_grandchild(dir / "pid"), {}, options);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(tvl::error::Kind::Cancelled));
  pid_t grandchild = read_pid_file(dir / "pid");
  EXPECT_TRUE(tvl::test::wait_until([&] { return !alive(grandchild); }));
  expect_no_children();
}

}  // namespace
