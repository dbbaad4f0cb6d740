/*
 * Answers a test's questions about clocks, free space, directories and locales from optional
 * overrides, and falls back to the real clock, file system or process where one of these is unset.
 * Setters write and getters read under the one mutex mu_, which is not recursive, so no method
 * here may call another locking one while holding it. Both clocks are a base, real or frozen, plus
 * the shared offset_, which is why they advance together.
 */
#include "test_env.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/runtime/runtime.h"

namespace tvl::test {
namespace fs = std::filesystem;

TestEnv::TestEnv(runtime::Runtime* rt) : runtime_(rt) {}
// Defined here, where runtime.h is included, because destroying own_runtime_ needs the complete
// Runtime type that the header only declares.
TestEnv::~TestEnv() = default;

env::WallClock::time_point TestEnv::wall_now() const {
  std::lock_guard lock(mu_);
  auto base = frozen_wall_ ? *frozen_wall_ : env::WallClock::now();
  return base + std::chrono::duration_cast<env::WallClock::duration>(offset_);
}

env::SteadyClock::time_point TestEnv::steady_now() const {
  std::lock_guard lock(mu_);
  auto base = frozen_steady_ ? *frozen_steady_ : env::SteadyClock::now();
  return base + std::chrono::duration_cast<env::SteadyClock::duration>(offset_);
}

void TestEnv::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  offset_ += by;
}

void TestEnv::freeze() {
  std::lock_guard lock(mu_);
  // Stores the reading without offset_, since the readers add it: at real time 100 s with offset 5
  // s it keeps 100 and reads 105. A clock already frozen keeps its value, so a second call changes
  // nothing.
  if (!frozen_wall_) frozen_wall_ = env::WallClock::now();
  if (!frozen_steady_) frozen_steady_ = env::SteadyClock::now();
}

void TestEnv::set_wall(env::WallClock::time_point at) {
  std::lock_guard lock(mu_);
  // Takes off the offset that wall_now adds back: for 100 s with offset 5 s it stores 95. The
  // steady clock is left alone.
  frozen_wall_ = at - std::chrono::duration_cast<env::WallClock::duration>(offset_);
}

Result<std::uint64_t> TestEnv::free_space(const fs::path& path) const {
  std::optional<Volume> hit;
  {
    std::lock_guard lock(mu_);
    std::size_t best = 0;
    const fs::path p = path.lexically_normal();
    for (const auto& [volume, v] : volumes_) {
      // Compares whole components without touching the disk, so links are not followed. Against
      // /a/b, /a/b/c gives "c" and matches, /a/b gives "." and matches, and /a/bc gives "../bc"
      // and is skipped.
      auto rel = p.lexically_relative(volume);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (volume.native().size() >= best) {
        best = volume.native().size();
        hit = v;
      }
    }
  }
  if (!hit) return env::statfs_free_space(path);
  // A matched volume without a byte count is a set failure, unlike no match at all, which has
  // already gone to the real file system above, outside the lock.
  if (!hit->bytes) return std::unexpected(AppError::io_errno(EIO, error::op("statfs", path)));
  return *hit->bytes;
}

void TestEnv::set_free_space(const fs::path& volume, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  volumes_[volume.lexically_normal()] = Volume{bytes};
}

void TestEnv::fail_free_space(const fs::path& volume) {
  std::lock_guard lock(mu_);
  volumes_[volume.lexically_normal()] = Volume{std::nullopt};
}

env::UserDirs TestEnv::user_dirs() const {
  std::lock_guard lock(mu_);
  return dirs_ ? *dirs_ : env::user_dirs_from_process();
}

void TestEnv::set_home(const fs::path& home) {
  // Takes no lock itself, because set_user_dirs locks mu_.
  set_user_dirs(env::UserDirs{home, home / ".local/share", home / ".config"});
}

void TestEnv::set_user_dirs(env::UserDirs dirs) {
  std::lock_guard lock(mu_);
  dirs_ = std::move(dirs);
}

fs::path TestEnv::resource_dir() const {
  std::lock_guard lock(mu_);
  return resource_dir_ ? *resource_dir_ : fs::path();
}

void TestEnv::set_resource_dir(fs::path dir) {
  std::lock_guard lock(mu_);
  resource_dir_ = std::move(dir);
}

std::vector<std::string> TestEnv::system_locales() const {
  std::lock_guard lock(mu_);
  return locales_ ? *locales_ : env::locales_from_process();
}

void TestEnv::set_locales(std::vector<std::string> locales) {
  std::lock_guard lock(mu_);
  locales_ = std::move(locales);
}

void TestEnv::wait_for_blocking_work(std::chrono::milliseconds limit) const {
  runtime::Runtime* rt = nullptr;
  {
    std::lock_guard lock(mu_);
    // Looks at own_runtime_ directly, as runtime() would create one just to wait for it. The
    // pointer is copied out so that the lock is not held while polling.
    rt = runtime_ ? runtime_ : own_runtime_.get();
  }
  if (!rt) return;
  // Uses the real clock: with steady_now() a frozen clock would never reach the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto s = rt->stats();
    // An idle thread has dropped its closure; a queued one is still held.
    if (s.blocking_queued == 0 && s.blocking_threads == s.blocking_idle) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

runtime::Runtime& TestEnv::runtime() const {
  std::lock_guard lock(mu_);
  if (runtime_) return *runtime_;
  // Created under the lock, so threads that ask at the same time share one runtime. It is not
  // replaced later, so the reference lasts as long as this object.
  if (!own_runtime_) own_runtime_ = std::make_unique<runtime::Runtime>();
  return *own_runtime_;
}

}  // namespace tvl::test
