#pragma once
// Shared helpers for the test executables: temporary directories, waiting for
// a condition with a deadline, and reading/writing small files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tvl::test {

// A fresh private directory under the system temp dir, removed (with all
// contents) when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tvl-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` over the start of the existing file in place (same object,
// same size when they fit) and puts its access and modification times back:
// only its change time shows the write. Throws when a step fails.
void rewrite_keeping_times(const std::filesystem::path& path, std::string_view bytes);

// The repository root. A test reads nothing above it: a user's clone has
// nothing beside it (scripts/checkout-alone.sh hides what is, in the test run).
std::filesystem::path source_dir();

// A program of the build tree (tolvane, tolvane-headless): in the folder CTest
// names, or, run by hand, the nearest folder above the test that holds it.
std::filesystem::path built_program(const std::string& name);

// True while `pid` names a process that runs. A zombie counts as ended: an
// orphan killed with its group waits for init to reap it, which a test
// cannot hurry.
bool process_running(pid_t pid);
// The processes of group `pgid` that still run (zombies left out).
std::vector<pid_t> running_in_group(pid_t pgid);

}  // namespace tvl::test
