#pragma once
// An Env for tests: the machine's own behaviour except what a test sets. The
// clocks can be moved forward (never by sleeping), a volume can be made full
// or given an exact number of free bytes, the per-user directories can point
// into a temporary home, and the locales and resource directory are fixed
// values (the resource directory is empty until set). Safe from any thread,
// like every Env.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::test {

class TestEnv : public env::Env {
 public:
  // Over the system's behaviour with `runtime` (or a private runtime made on
  // first use when null).
  explicit TestEnv(runtime::Runtime* runtime = nullptr);
  ~TestEnv() override;

  env::WallClock::time_point wall_now() const override;
  env::SteadyClock::time_point steady_now() const override;
  Result<std::uint64_t> free_space(const std::filesystem::path& path) const override;
  env::UserDirs user_dirs() const override;
  std::filesystem::path resource_dir() const override;
  std::vector<std::string> system_locales() const override;
  runtime::Runtime& runtime() const override;
  // Waits, at most `limit`, until the blocking pool of the runtime runs and
  // holds no closure (none made yet: returns at once). A test that forks
  // calls it first: work left on the pool may hold a database connection,
  // which must not be open across a fork.
  void wait_for_blocking_work(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Both clocks jump forward by `by`; the real clocks still run underneath.
  void advance(std::chrono::nanoseconds by);
  // Both clocks stop at their current reading (advance still moves them).
  void freeze();
  // The wall clock reads `at` from now on (frozen there).
  void set_wall(env::WallClock::time_point at);

  // Paths on or below `volume` report `bytes` free (the longest matching
  // volume wins); `fill` reports 0; `fail_free_space` an I/O error.
  void set_free_space(const std::filesystem::path& volume, std::uint64_t bytes);
  void fill(const std::filesystem::path& volume) { set_free_space(volume, 0); }
  void fail_free_space(const std::filesystem::path& volume);

  // home, data = home/.local/share, config = home/.config.
  void set_home(const std::filesystem::path& home);
  void set_user_dirs(env::UserDirs dirs);
  void set_resource_dir(std::filesystem::path dir);
  void set_locales(std::vector<std::string> locales);

 private:
  struct Volume {
    std::optional<std::uint64_t> bytes;  // none: the call fails
  };
  mutable std::mutex mu_;
  runtime::Runtime* runtime_;
  mutable std::unique_ptr<runtime::Runtime> own_runtime_;
  std::chrono::nanoseconds offset_{0};
  std::optional<env::WallClock::time_point> frozen_wall_;
  std::optional<env::SteadyClock::time_point> frozen_steady_;
  std::map<std::filesystem::path, Volume> volumes_;
  std::optional<env::UserDirs> dirs_;
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::vector<std::string>> locales_;
};

}  // namespace tvl::test
