/*
 * Settles the root of the application's data folder and decides which paths file operations may
 * touch. Creation resolves the folder to its real path and makes the managed directories below it.
 * Each later guard call checks that root again, adds the registered roots that are still intact,
 * resolves the requested path and then refuses the credential areas. The guard reads the file
 * system afresh on every call and keeps no result.
 */
#include "storage/storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "paths/paths.h"
#include "safe_fs/safe_fs.h"

namespace tvl::storage {

namespace fs = std::filesystem;

namespace {

AppError credential_denied() { return AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"); }

// realpath needs the path to exist, so a missing one fails here with its errno instead of being
// normalized as text.
Result<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(AppError::io_errno(errno));
  return fs::path(buf);
}

// Every component counts, not just the last: "a/.env/b" is refused as well as "a/.env".
bool has_env_component(const fs::path& p) {
  for (const auto& part : p)
    if (env_name(part.native())) return true;
  return false;
}

}  // namespace

Result<AppPaths> AppPaths::create(const fs::path& data_folder) {
  const fs::path normalized = paths::lexical_normalize(data_folder);
  std::error_code ec;
  fs::create_directories(normalized, ec);
  if (ec) return fail(AppError::io(ec));
  // Resolving comes after the creation, since realpath fails on a missing folder. The root
  // therefore holds no symbolic link, which stable_directory relies on when it compares the path
  // with its canonical form.
  AppPaths out(TVL_TRY(real(normalized)));
  for (auto dir : kManagedDirectories) TVL_TRY(safe_fs::platform::directory(out.root_ / dir, true));
  return out;
}

AppPaths AppPaths::with_control_root(const fs::path& control_root) && {
  // A control root equal to the data root stays unset; if it were stored, guard_file_path would
  // refuse every path below the data root.
  if (paths::same_path(control_root, root_)) return std::move(*this);
  control_root_ = control_root;
  return std::move(*this);
}

Result<void> AppPaths::stable_directory(const fs::path& directory) const {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  // lstat does not follow a link in the last component, so a link put in place of the directory
  // fails this test. The canonical comparison below finds a link higher up in the path.
  if (S_ISDIR(st.st_mode)) {
    auto canonical = TVL_TRY(real(directory));
    if (paths::same_path(canonical, directory)) return {};
  }
  return fail(AppError::denied(fmt::format("管理器目录已被链接或其他文件替换: {}", paths::display_path(directory))));
}

Result<fs::path> AppPaths::guard_file_path(const fs::path& path, std::span<const fs::path> registered_roots,
                                           bool allow_outside) const {
  TVL_TRY(stable_directory(root_));
  std::vector<fs::path> allowed{root_};
  for (const auto& registered : registered_roots) {
    auto canonical = real(registered);
    struct stat st {};
    const bool healthy = canonical && paths::same_path(*canonical, registered) &&
                         ::stat(registered.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (healthy) {
      allowed.push_back(registered);
    } else if (paths::starts_with(path, registered)) {
      return fail(AppError::denied(fmt::format("已登记管理根缺失或已被链接替换: {}", paths::display_path(registered))));
    }
  }
  // allow_outside lifts only the containment rule; the credential refusals below apply to the
  // resolved path in both cases.
  const fs::path resolved =
      allow_outside ? TVL_TRY(paths::canonicalize_lenient(path)) : TVL_TRY(paths::ensure_within(path, allowed));
  if (control_root_ && paths::starts_with(resolved, *control_root_)) return fail(credential_denied());
  if (paths::starts_with(resolved, root_ / kPrivateDirectory)) return fail(credential_denied());
  if (has_env_component(resolved)) return fail(credential_denied());
  return resolved;
}

std::vector<fs::path> AppPaths::managed_roots(std::span<const fs::path> extra) const {
  std::vector<fs::path> out{root_};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool AppPaths::overlaps_storage(const fs::path& path) const {
  if (paths::overlaps(path, root_)) return true;
  return control_root_ && paths::overlaps(path, *control_root_);
}

bool env_name(std::string_view component) {
  if (!paths::is_utf8(component)) return false;
  std::string lower(component);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // ".ENV" and ".env.local" match, ".envrc" and "my.env" do not.
  return lower == ".env" || (lower.size() > 4 && lower.starts_with(".env."));
}

fs::path incoming_downloads(const fs::path& data_folder) { return data_folder / "downloads" / "incoming"; }

Result<fs::path> user_data_directory(std::string_view identifier, GetEnv getenv_fn) {
  auto get = [&](const char* name) -> std::string_view {
    if (getenv_fn) return getenv_fn(name);
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  fs::path base;
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME: "/home/u" gives
  // "/home/u/.local/share" plus the identifier.
  if (auto xdg = get("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    base = fs::path(std::string(xdg));
  } else if (auto home = get("HOME"); !home.empty() && home.front() == '/') {
    base = fs::path(std::string(home)) / ".local" / "share";
  } else {
    return fail(AppError::invalid("无法确定用户数据目录"));
  }
  return base / identifier;
}

}  // namespace tvl::storage
