/*
 * Answers questions about the machine from the process environment, the password database, statfs
 * and the standard clocks. SystemEnv keeps just the resource directory and a runtime reference,
 * and passes its other calls to free functions that also work before an Env exists. Nothing is
 * cached, so each call sees the current state.
 */
#include "platform/env/env.h"

#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace tvl::env {
namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value gives nothing, which lets the caller move on to its fallback.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

class SystemEnv final : public Env {
 public:
  SystemEnv(fs::path resource_dir, runtime::Runtime& rt) : resource_dir_(std::move(resource_dir)), runtime_(rt) {}

  WallClock::time_point wall_now() const override { return WallClock::now(); }
  SteadyClock::time_point steady_now() const override { return SteadyClock::now(); }
  Result<std::uint64_t> free_space(const fs::path& path) const override { return statfs_free_space(path); }
  UserDirs user_dirs() const override { return user_dirs_from_process(); }
  fs::path resource_dir() const override { return resource_dir_; }
  std::vector<std::string> system_locales() const override { return locales_from_process(); }
  runtime::Runtime& runtime() const override { return runtime_; }

 private:
  const fs::path resource_dir_;
  runtime::Runtime& runtime_;
};

}  // namespace

std::unique_ptr<Env> make_system_env(fs::path resource_dir, runtime::Runtime& rt) {
  return std::make_unique<SystemEnv>(std::move(resource_dir), rt);
}

Result<std::uint64_t> statfs_free_space(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::unexpected(AppError::io_errno(errno, error::op("statfs", path)));
  // Block counts are in fragment units; the block size stands in when the file system reports a
  // fragment size of zero.
  const std::uint64_t unit =
      st.f_frsize != 0 ? static_cast<std::uint64_t>(st.f_frsize) : static_cast<std::uint64_t>(st.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  std::uint64_t bytes = 0;
  // A huge network volume must not wrap around to "nearly full".
  if (__builtin_mul_overflow(blocks, unit, &bytes)) bytes = std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

UserDirs user_dirs_from_process() {
  UserDirs out;
  out.home = absolute_variable("HOME");
  if (!out.home) {
    // The strings in `pw` point into this buffer, so the home path is copied out while it still
    // exists. If the lookup fails or finds no entry, home stays absent.
    std::string buffer(16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      out.home = fs::path(found->pw_dir);
    }
  }
  out.data = absolute_variable("XDG_DATA_HOME");
  // With HOME=/home/u and a relative XDG_DATA_HOME the result is /home/u/.local/share; without a
  // home it stays absent.
  if (!out.data && out.home) out.data = *out.home / ".local/share";
  out.config = absolute_variable("XDG_CONFIG_HOME");
  if (!out.config && out.home) out.config = *out.home / ".config";
  return out;
}

std::vector<std::string> locales_from_process() {
  std::vector<std::string> out;
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string_view rest(language);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto item = rest.substr(0, colon);
      if (!item.empty()) out.emplace_back(item);
      // The last entry must leave the loop here: npos + 1 wraps to 0, so remove_prefix would
      // remove nothing and the loop would never end. "de::fr" gives "de" and "fr".
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Values are added as they stand and duplicates are kept, so the same locale in LC_ALL and LANG
  // appears twice.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) out.emplace_back(v);
  }
  return out;
}

}  // namespace tvl::env
