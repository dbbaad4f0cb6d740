#include "store/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/paths/names.h"
#include "base/paths/paths.h"
#include "platform/env/env.h"
#include "platform/safe_fs/no_links.h"
#include "platform/safe_fs/safe_fs.h"
#include "base/utf8/utf8.h"

namespace tvl::storage {

namespace fs = std::filesystem;

namespace {

AppError credential_denied() { return AppError::denied("凭据目录和 .env 不可通过文件或 Agent 工具访问"); }

bool plain_absolute(const std::string& s);

enum class Object : std::uint8_t { Any, Directory };

// True when `path` (plain absolute) names an existing object (of the kind
// asked for) reached through no symbolic link: then it is its own canonical
// form. One system call instead of the one per component realpath makes;
// when that call is unavailable the answer is false and the caller resolves
// the path the usual way.
bool resolves_to_itself(const std::string& path, int* error = nullptr, Object object = Object::Any) {
  auto opened = safe_fs::platform::open_no_links(path, O_PATH | (object == Object::Directory ? O_DIRECTORY : 0));
  if (error) *error = opened.error;
  return opened.fd.valid();
}

Result<fs::path> real(const fs::path& p) {
  if (plain_absolute(p.native()) && resolves_to_itself(p.native())) return p;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(AppError::io_errno(errno, error::op("realpath", p)));
  return fs::path(buf);
}

// The credential places are refused in every ASCII spelling: on a
// case-insensitive volume (exFAT, casefold ext4) "PRIVATE" is "private",
// and the resolved path keeps whatever spelling the caller chose.
// paths::starts_with of the two paths after utf8::ascii_lower; with `then`,
// of `prefix` / `then`.
bool starts_with_folded(const fs::path& path, const fs::path& prefix, std::string_view then = {}) {
  paths::Names a(path.native());
  paths::Names b(prefix.native());
  std::string_view x;
  std::string_view y;
  while (b.next(y))
    if (!a.next(x) || !utf8::ascii_iequals(x, y)) return false;
  return then.empty() || (a.next(x) && utf8::ascii_iequals(x, then));
}

bool has_env_component(const fs::path& p) {
  paths::Names names(p.native());
  // Only a name that starts with a dot can be one.
  for (std::string_view name; names.next(name);)
    if (name.front() == '.' && env_name(name)) return true;
  return false;
}

// An absolute path spelled without ".", ".." or empty components, whose
// last component is a plain name.
bool plain_absolute(const std::string& s) {
  if (s.size() < 2 || s.front() != '/' || s.back() == '/') return false;
  for (std::size_t pos = 1; pos <= s.size();) {
    auto next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    const std::string_view piece(s.data() + pos, next - pos);
    if (piece.empty() || piece == "." || piece == "..") return false;
    pos = next + 1;
  }
  return true;
}

// paths::canonicalize_lenient, with a shortcut for the common case of a
// path that does not exist yet below a directory that does: the lenient
// walk would resolve every prefix once per component, which is what new
// targets cost most. For such a path the walk's answer is the resolved
// parent joined with the name, so that is returned directly; every other
// case takes the walk itself.
Result<fs::path> canonical_lenient(const fs::path& path) {
  const std::string& s = path.native();
  if (plain_absolute(s)) {
    int error = 0;
    if (resolves_to_itself(s, &error)) return path;
    char buf[PATH_MAX];
    // A missing entry met before any link would stop realpath at the same
    // place, so it is only asked when a link (or anything else) got in the
    // way.
    if (error != ENOENT && ::realpath(s.c_str(), buf) != nullptr) return fs::path(buf);
    // Climb to the nearest ancestor that exists; each missing level must be
    // missing for want of an entry (ENOENT), not because an ancestor is a
    // file, and the ancestor found must be a directory. The walk would give
    // that ancestor resolved, joined with the missing rest.
    std::size_t cut = s.size();
    bool found = false;
    struct stat st {};
    while (cut > 0) {
      if (::lstat(s.substr(0, cut).c_str(), &st) == 0) {
        found = true;
        break;
      }
      if (errno != ENOENT) break;
      cut = s.rfind('/', cut - 1);
    }
    // Nothing below "/" exists: the walk keeps the whole path as spelled.
    if (cut == 0) return path;
    if (found && cut < s.size()) {
      const std::string ancestor = s.substr(0, cut);
      std::optional<fs::path> resolved;
      struct stat dir {};
      // Opened as a directory through no link: resolved and a directory.
      if (resolves_to_itself(ancestor, nullptr, Object::Directory)) {
        resolved = fs::path(ancestor);
      } else if (::realpath(ancestor.c_str(), buf) != nullptr && ::stat(buf, &dir) == 0 && S_ISDIR(dir.st_mode)) {
        resolved = fs::path(buf);
      }
      if (resolved) {
        fs::path out = *resolved;
        out += s.substr(cut);
        return out;
      }
    }
  }
  return paths::canonicalize_lenient(path);
}

// paths::ensure_within for roots that are already known to be canonical.
// When none of them holds the path, the original is asked, so that its
// refusal (and anything a root that changed meanwhile would show) is
// exactly what it always was.
Result<fs::path> within_canonical_roots(const fs::path& path, std::span<const fs::path> roots) {
  const fs::path canonical = TVL_TRY(canonical_lenient(path));
  for (const auto& root : roots)
    if (paths::starts_with(canonical, root)) return canonical;
  return paths::ensure_within(path, roots);
}

}  // namespace

Result<AppPaths> AppPaths::create(const fs::path& data_folder) {
  const fs::path normalized = paths::lexical_normalize(data_folder);
  std::error_code ec;
  fs::create_directories(normalized, ec);
  if (ec) return fail(AppError::io(ec, error::op("create_directories", normalized)));
  AppPaths out(TVL_TRY(real(normalized)));
  for (auto dir : kManagedDirectories)
    TVL_TRY(safe_fs::platform::directory(out.root_ / dir, safe_fs::OnMissing::Create));
  return out;
}

AppPaths AppPaths::with_control_root(const fs::path& control_root) && {
  if (paths::same_path(control_root, root_)) return std::move(*this);
  control_root_ = control_root;
  return std::move(*this);
}

Result<void> AppPaths::stable_directory(const fs::path& directory) const {
  // A directory reached through no link is its own canonical path.
  if (plain_absolute(directory.native()) && resolves_to_itself(directory.native(), nullptr, Object::Directory))
    return {};
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return fail(AppError::io_errno(errno, error::op("lstat", directory)).about(directory));
  if (S_ISDIR(st.st_mode)) {
    auto canonical = TVL_TRY(real(directory));
    if (paths::same_path(canonical, directory)) return {};
  }
  return fail(AppError::denied(fmt::format("管理器目录已被链接或其他文件替换: {}", paths::display_path(directory)))
                  .keyed("files.app_folder_replaced", {{"path", paths::display_path(directory)}}));
}

Result<fs::path> AppPaths::kept_file(const fs::path& path, std::span<const fs::path> folders,
                                     const AppError& not_regular) const {
  TVL_TRY(stable_directory(root()));
  for (const auto& folder : folders) TVL_TRY(stable_directory(folder));

  // The caller's own path is judged before anything resolves it: a link
  // anywhere on the way (or as the file itself) would otherwise be followed
  // into whatever it points at.
  std::error_code ec;
  const fs::path given = paths::lexical_normalize(fs::absolute(path, ec));
  if (ec) return fail(AppError::io(ec, error::op("absolute", path)));
  // A file gone since it was named (a staged import cleaned up) is said so,
  // not as the failure of resolving it.
  const fs::file_status own = fs::symlink_status(given, ec);
  if (own.type() == fs::file_type::not_found) {
    for (const auto& folder : folders)
      if (paths::starts_with(given, folder))
        return fail(AppError::not_found(paths::display_path(given))
                        .keyed("io.path_missing", {{"path", paths::display_path(given)}}));
  } else if (ec) {
    return fail(AppError::io(ec, error::op("lstat", given)));
  }
  const fs::path guarded = TVL_TRY(guard_file_path(given, {}, false));
  if (guarded != given || !fs::is_regular_file(own)) return fail(not_regular);

  const fs::path canonical = TVL_TRY(paths::ensure_within(guarded, folders));
  const fs::file_status status = fs::symlink_status(canonical, ec);
  if (ec) return fail(AppError::io(ec, error::op("lstat", canonical)));
  if (!fs::is_regular_file(status)) return fail(not_regular);
  return canonical;
}

Result<fs::path> AppPaths::guard_file_path(const fs::path& path, std::span<const fs::path> registered_roots,
                                           bool allow_outside) const {
  std::vector<std::optional<fs::path>> real_roots;
  return guard_file_path(path, registered_roots, allow_outside, real_roots);
}

Result<fs::path> AppPaths::guard_file_path(const fs::path& path, std::span<const fs::path> registered_roots,
                                           bool allow_outside, std::vector<std::optional<fs::path>>& real_roots) const {
  TVL_TRY(stable_directory(root_));
  std::vector<fs::path> allowed{root_};
  std::vector<std::optional<fs::path>> resolved_roots;
  resolved_roots.reserve(registered_roots.size());
  for (const auto& registered : registered_roots) {
    // A root reached as a directory through no link is healthy as it is.
    const bool direct =
        plain_absolute(registered.native()) && resolves_to_itself(registered.native(), nullptr, Object::Directory);
    auto canonical = direct ? Result<fs::path>(registered) : real(registered);
    struct stat st {};
    const bool healthy = direct || (canonical && paths::same_path(*canonical, registered) &&
                                    ::stat(registered.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (healthy) {
      allowed.push_back(registered);
    } else if (paths::starts_with(path, registered)) {
      const std::string root = paths::display_path(registered);
      return fail(AppError::denied(fmt::format("已登记管理根缺失或已被链接替换: {}", root))
                      .keyed("storage.root_missing", {{"root", root}}));
    }
    resolved_roots.push_back(canonical ? std::optional<fs::path>(std::move(*canonical)) : std::nullopt);
  }
  // Every allowed root was just proven to be its own canonical path (the
  // data folder by stable_directory, the others by the health test), so
  // they need not be resolved once more to be compared with.
  const fs::path resolved =
      allow_outside ? TVL_TRY(canonical_lenient(path)) : TVL_TRY(within_canonical_roots(path, allowed));
  TVL_TRY(refuse_credential_places(resolved));
  real_roots = std::move(resolved_roots);
  return resolved;
}

Result<void> AppPaths::refuse_credential_places(const fs::path& resolved) const {
  if (control_root_ && starts_with_folded(resolved, *control_root_)) return fail(credential_denied());
  if (starts_with_folded(resolved, root_, kPrivateDirectory)) return fail(credential_denied());
  if (has_env_component(resolved)) return fail(credential_denied());
  return {};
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
  const std::string lower = utf8::ascii_lower(component);
  return lower == ".env" || (lower.size() > 4 && lower.starts_with(".env."));
}

fs::path incoming_downloads(const fs::path& data_folder) { return data_folder / "downloads" / "incoming"; }

Result<fs::path> user_data_directory(std::string_view identifier, const env::UserDirs& dirs) {
  if (!dirs.data) return fail(AppError::invalid("无法确定用户数据目录"));
  return *dirs.data / identifier;
}

}  // namespace tvl::storage
