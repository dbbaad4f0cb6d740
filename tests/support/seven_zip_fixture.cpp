/*
 * Puts a shell script in the place of 7zz and steers it through small files beside it, with
 * helpers that find the real program, make zips and set up private temporary directories. The
 * constructor writes the script, use() writes the mode file, and the script reads that file at the
 * start of each run, so the test process and its children share their state on disk. Record and
 * Sleep runs leave files there that recorded_args and recorded_pid read back. Choose the mode
 * before starting a run, since use() also deletes earlier results.
 */
#include "seven_zip_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tvl::test {

namespace fs = std::filesystem;

namespace {

fs::path make_private_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Removes a directory tree at process exit.
struct RemoveAtExit {
  fs::path path;
  ~RemoveAtExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends the quoted text, adds an escaped quote and opens it again for each quote: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A missing mode file means `real`. Result files are written under a .tmp name and then moved, so
// a polling test doesn't read half of one; `cwd` is moved before `args`, so once `args` exists
// both are there. `exec` keeps the shell's pid, which makes the $$ written by `sleep` the pid of
// the sleeping process. Status 97 marks an unknown mode or a script that ran to its end without
// exiting.
constexpr std::string_view kDispatcher = R"(#!/bin/sh
HERE=$(dirname "$0")
REAL=@REAL@
mode=$(cat "$HERE/mode" 2>/dev/null || echo real)
case "$mode" in
  real) exec "$REAL" "$@" ;;
  extra-byte) "$REAL" "$@"; rc=$?; printf X; exit $rc ;;
  short-by-one) "$REAL" "$@" | head -c -1; exit 0 ;;
  record)
    pwd > "$HERE/cwd.tmp" && mv "$HERE/cwd.tmp" "$HERE/cwd"
    : > "$HERE/args.tmp"
    for a in "$@"; do printf '%s\n' "$a" >> "$HERE/args.tmp"; done
    mv "$HERE/args.tmp" "$HERE/args"
    exit 0 ;;
  sleep) echo $$ > "$HERE/pid.tmp" && mv "$HERE/pid.tmp" "$HERE/pid"; exec sleep 600 ;;
  fail) exit 2 ;;
  script) . "$HERE/script.sh" ;;
esac
exit 97
)";

}  // namespace

std::optional<fs::path> find_real_7zz() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / "7zz";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/usr/bin/7zz", X_OK) == 0) return fs::path("/usr/bin/7zz");
  return std::nullopt;
}

namespace {
std::atomic<int> zip_serial{0};
}  // namespace

bool make_zip(const fs::path& scratch, const std::map<std::string, std::string>& files, const fs::path& out) {
  const auto seven = find_real_7zz();
  if (!seven) return false;
  const fs::path work = scratch / ("zip-work-" + std::to_string(::getpid()) + "-" + std::to_string(++zip_serial));
  for (const auto& [path, content] : files) write_file(work / path, content);
  fs::create_directories(out.parent_path());
  // `out` has to be absolute, because the command changes to `work` before 7zz opens it; that
  // change also makes the entry names relative to `work`.
  const std::string command = "cd '" + work.string() + "' && '" + seven->string() + "' a -tzip -bso0 -bsp0 -bd '" +
                              out.string() + "' . >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

SevenZipStandIn& SevenZipStandIn::instance() {
  // Never deleted, so references stay valid during exit; just the directory is removed, by
  // `cleanup`, which copies root_ and so must come second.
  static SevenZipStandIn* stand_in = new SevenZipStandIn();
  static RemoveAtExit cleanup{stand_in->root_};
  return *stand_in;
}

SevenZipStandIn::SevenZipStandIn() {
  root_ = make_private_dir("tvl-7zz-standin-");
  resource_dir_ = root_ / "resources";
  fs::create_directories(resource_dir_ / "seven-zip");
  if (auto real = find_real_7zz()) real_ = *real;
  std::string script(kDispatcher);
  script.replace(script.find("@REAL@"), 6, shell_quote(real_.string()));
  const fs::path exe = resource_dir_ / "seven-zip" / "7zz";
  write_text(exe, script);
  fs::permissions(exe, fs::perms::owner_all);
  use(Real);
}

void SevenZipStandIn::use(Mode mode) {
  const char* name = "real";
  switch (mode) {
    case Real: name = "real"; break;
    case ExtraByte: name = "extra-byte"; break;
    case ShortByOne: name = "short-by-one"; break;
    case Record: name = "record"; break;
    case Sleep: name = "sleep"; break;
    case Fail: name = "fail"; break;
    case Script: name = "script"; break;
  }
  std::error_code ec;
  // Old results go before the new mode is written, so a pid file from a finished run can't pass
  // for the next one's.
  for (const fs::path& f : {args_file(), cwd_file(), pid_file()}) fs::remove(f, ec);
  write_text(resource_dir_ / "seven-zip" / "mode", name);
}

void SevenZipStandIn::use_script(std::string_view shell_text) {
  // Written before the mode, so a run that sees `script` finds its text in place.
  write_text(resource_dir_ / "seven-zip" / "script.sh", shell_text);
  use(Script);
}

fs::path SevenZipStandIn::args_file() const { return resource_dir_ / "seven-zip" / "args"; }
fs::path SevenZipStandIn::cwd_file() const { return resource_dir_ / "seven-zip" / "cwd"; }
fs::path SevenZipStandIn::pid_file() const { return resource_dir_ / "seven-zip" / "pid"; }

std::vector<std::string> SevenZipStandIn::recorded_args() const {
  std::vector<std::string> out;
  std::istringstream in(read_text(args_file()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<pid_t> SevenZipStandIn::recorded_pid() const {
  std::error_code ec;
  if (!fs::exists(pid_file(), ec)) return std::nullopt;
  const std::string text = read_text(pid_file());
  // stol stops at the newline after the digits and throws when there are none, which becomes
  // nullopt.
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return std::nullopt;
  }
}

fs::path use_private_tmpdir() {
  static const fs::path dir = [] {
    fs::path d = make_private_dir("tvl-tmp-");
    ::setenv("TMPDIR", d.c_str(), 1);
    return d;
  }();
  static RemoveAtExit cleanup{dir};
  return dir;
}

// Signal 0 sends nothing and only tests the pid; EPERM means the process exists but may not be
// signalled by this user.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace tvl::test
