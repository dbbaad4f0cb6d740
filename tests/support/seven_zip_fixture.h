#pragma once
// A stand-in for the bundled 7-Zip, one per test process.
//
// A test points its Env's resource directory at the stand-in's and changes
// what "7zz" does between tests: the resource directory's "seven-zip/7zz"
// is a small shell dispatcher that reads the behaviour the test chose from a
// file beside it. Tests of one executable run one after another, so the
// choice is per test.
//
//   auto& sz = tvl::test::SevenZipStandIn::instance();
//   env.set_resource_dir(sz.resource_dir());  // a tvl::test::TestEnv
//   sz.use(tvl::test::SevenZipStandIn::Real);
//
// Behaviours (all but Real and Script need nothing from the real program):
//   Real       runs the real 7zz with the same arguments
//   ExtraByte  the real 7zz, then one more byte "X" on standard output
//   ShortByOne the real 7zz's standard output without its last byte
//   Record     writes its arguments (one per line) to args_file() and its
//              working directory to cwd_file(), prints nothing, exits 0
//   Sleep      writes its pid to pid_file(), then sleeps (exec, same pid)
//   Fail       exits with status 2
//   Script     runs the shell text given to use_script ("$@" are the
//              arguments, $REAL the real 7zz, $HERE the dispatcher's folder)
//
// Also: a private TMPDIR for the process (`use_private_tmpdir`), so that
// tests can check that nothing "tvl-extract-*" is left behind without
// seeing other processes' directories.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test {

// The real 7zz: on PATH, else /usr/bin/7zz; none when neither exists.
std::optional<std::filesystem::path> find_real_7zz();

// A zip made by the real 7zz at `out` (its folder made) from `files`
// (relative path -> content), written first into a fresh folder below
// `scratch`. False, with a test failure, when 7zz fails; false alone when
// there is no 7zz.
bool make_zip(const std::filesystem::path& scratch, const std::map<std::string, std::string>& files,
              const std::filesystem::path& out);

class SevenZipStandIn {
 public:
  enum Mode { Real, ExtraByte, ShortByOne, Record, Sleep, Fail, Script };

  // Created on first use in a fresh temporary directory, removed at exit.
  static SevenZipStandIn& instance();

  // The resource directory to give the test's Env.
  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  // The real program the dispatcher runs (empty when there is none).
  const std::filesystem::path& real_7zz() const { return real_; }

  // Chooses the behaviour of the next runs and removes the files of
  // earlier ones (args, cwd, pid).
  void use(Mode mode);
  void use_script(std::string_view shell_text);

  std::filesystem::path args_file() const;
  std::filesystem::path cwd_file() const;
  std::filesystem::path pid_file() const;
  // The arguments of the last Record run (empty when it did not run).
  std::vector<std::string> recorded_args() const;
  // The pid written by the last Sleep run, once the file is complete.
  std::optional<pid_t> recorded_pid() const;

 private:
  SevenZipStandIn();
  std::filesystem::path root_;
  std::filesystem::path resource_dir_;
  std::filesystem::path real_;
};

// Points TMPDIR at a fresh directory of this process (removed at exit) and
// returns it. The environment must not change once threads run: call it
// from a namespace-scope initializer of the test executable.
std::filesystem::path use_private_tmpdir();

// True while a process with this pid exists (a zombie counts).
bool process_exists(pid_t pid);

}  // namespace tvl::test
