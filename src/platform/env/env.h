#pragma once
// tvl::env — what the core takes from the machine it runs on: the wall and
// steady clocks, the free space of a volume, the per-user directories, the
// application's resource directory, the system's preferred locales and the
// async runtime.
//
// Start-up builds one `Env` (the system's, `make_system_env`) and hands it
// down; domain code never reads the clock, statfs or $HOME itself, so that a
// test can fill a disk, move time past an expiry or point the home folder at
// a temporary one by handing in its own. `EnvWrapper` forwards everything to
// another Env, so a test overrides only what it changes.
//
// Thread safety: every method may be called from any thread at any time; an
// implementation guards its own state. An Env outlives everything it was
// handed to (start-up owns it until the last component has stopped).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::env {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// The per-user base directories; an absent one is one that cannot be
// determined (no home, or an XDG variable that is not absolute and no home to
// fall back on).
struct UserDirs {
  std::optional<std::filesystem::path> home;    // $HOME, else the password database
  std::optional<std::filesystem::path> data;    // $XDG_DATA_HOME, else home/.local/share
  std::optional<std::filesystem::path> config;  // $XDG_CONFIG_HOME, else home/.config
};

class Env {
 public:
  virtual ~Env() = default;

  virtual WallClock::time_point wall_now() const = 0;
  virtual SteadyClock::time_point steady_now() const = 0;
  // Bytes available to unprivileged users on the volume holding `path`
  // (statfs: free blocks for users × fragment size); Io when it cannot be
  // measured.
  virtual Result<std::uint64_t> free_space(const std::filesystem::path& path) const = 0;
  // Read afresh on every call: the environment may change under a test.
  virtual UserDirs user_dirs() const = 0;
  // Where the bundled programs and archives live ("seven-zip/7zz",
  // "mcp-runtime/runtime.zip").
  virtual std::filesystem::path resource_dir() const = 0;
  // The preferred locales, most preferred first: the entries of LANGUAGE
  // (colon-separated), then LC_ALL, LC_MESSAGES and LANG, empty ones skipped.
  virtual std::vector<std::string> system_locales() const = 0;
  // The runtime that background work of the core runs on.
  virtual runtime::Runtime& runtime() const = 0;
};

// Forwards every call to `target`, which must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(const Env& target) : target_(target) {}

  WallClock::time_point wall_now() const override { return target_.wall_now(); }
  SteadyClock::time_point steady_now() const override { return target_.steady_now(); }
  Result<std::uint64_t> free_space(const std::filesystem::path& path) const override {
    return target_.free_space(path);
  }
  UserDirs user_dirs() const override { return target_.user_dirs(); }
  std::filesystem::path resource_dir() const override { return target_.resource_dir(); }
  std::vector<std::string> system_locales() const override { return target_.system_locales(); }
  runtime::Runtime& runtime() const override { return target_.runtime(); }

  const Env& target() const { return target_; }

 private:
  const Env& target_;
};

// The machine's own: the real clocks, statfs, the process environment, the
// given resource directory and runtime (which must outlive the Env).
std::unique_ptr<Env> make_system_env(std::filesystem::path resource_dir, runtime::Runtime& runtime);

// The helpers the system Env is made of, for code that needs one of them
// before an Env exists (the process's own configuration).
Result<std::uint64_t> statfs_free_space(const std::filesystem::path& path);
UserDirs user_dirs_from_process();
std::vector<std::string> locales_from_process();

}  // namespace tvl::env
