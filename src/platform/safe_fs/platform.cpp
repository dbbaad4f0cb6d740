#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/safe_fs/safe_fs_impl.h"

namespace tvl::safe_fs {

namespace fs = std::filesystem;

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

// ---- Fd -------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd> Fd::dup() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(detail::os_error(errno, error::op_fd("fcntl", fd_, "F_DUPFD_CLOEXEC")));
  return Fd(fd);
}

// ---- helpers --------------------------------------------------------------------

namespace detail {

AppError os_error(int err, error::IoContext what) { return AppError::io_errno(err, std::move(what)); }

Result<std::vector<std::string>> absolute_names(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty() || s.front() != '/') return fail(platform::invalid_path(path));
  std::vector<std::string> names;
  std::size_t pos = 1;
  while (pos <= s.size()) {
    auto next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string piece = s.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return fail(platform::invalid_path(path));
    names.push_back(std::move(piece));
  }
  return names;
}

Result<const char*> c_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail(os_error(EINVAL, error::op("NUL in name", name)));
  return name.c_str();
}

}  // namespace detail

Result<std::vector<std::string>> relative_components(const fs::path& path) {
  auto refused = [] { return AppError::denied("暂存条目必须是无穿越的相对路径"); };
  const std::string& s = path.native();
  if (!s.empty() && s.front() == '/') return fail(refused());
  std::vector<std::string> out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= s.size()) {
    auto next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string piece = s.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty()) continue;
    if (piece == ".") {
      if (first) return fail(refused());  // a leading "." is a component of its own
      continue;
    }
    first = false;
    if (piece == "..") return fail(refused());
    out.push_back(std::move(piece));
  }
  return out;
}

namespace platform {

AppError invalid_path(const fs::path& path) {
  return AppError::denied(fmt::format("操作路径必须是无链接的绝对路径: {}", paths::display_path(path)));
}

Result<Fd> descend(Fd start, std::span<const std::string> names, bool create) {
  Fd current = std::move(start);
  for (const auto& name : names) {
    const char* c = TVL_TRY(detail::c_name(name));
    int fd = ::openat(current.get(), c, kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), c, 0777) != 0 && errno != EEXIST) return fail(detail::os_error(errno, error::op("mkdirat", c)));
      fd = ::openat(current.get(), c, kDirFlags);
    }
    if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
    current = Fd(fd);
  }
  return current;
}

Result<Fd> directory(const fs::path& path, bool create) {
  auto names = TVL_TRY(detail::absolute_names(path));
  int root = ::openat(AT_FDCWD, "/", kDirFlags);
  if (root < 0) return fail(detail::os_error(errno, error::op("openat", "/")));
  return descend(Fd(root), names, create);
}

Result<ParentDir> parent(const fs::path& path, bool create) {
  auto names = TVL_TRY(detail::absolute_names(path));
  if (names.empty()) return fail(invalid_path(path));
  std::string name = std::move(names.back());
  names.pop_back();
  int root = ::openat(AT_FDCWD, "/", kDirFlags);
  if (root < 0) return fail(detail::os_error(errno, error::op("openat", "/")));
  auto dir = TVL_TRY(descend(Fd(root), names, create));
  return ParentDir{std::move(dir), std::move(name)};
}

Result<void> create_dir_all(const fs::path& path) {
  TVL_TRY(directory(path, true));
  return {};
}

Result<void> create_dir(const fs::path& path) {
  auto p = TVL_TRY(parent(path, true));
  const char* c = TVL_TRY(detail::c_name(p.name));
  if (::mkdirat(p.dir.get(), c, 0777) != 0) return fail(detail::os_error(errno, error::op("mkdirat", c)));
  return {};
}

Result<Fd> open_regular(const fs::path& path) {
  auto p = TVL_TRY(parent(path, false));
  const char* c = TVL_TRY(detail::c_name(p.name));
  struct stat before {};
  if (::fstatat(p.dir.get(), c, &before, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", c)));
  if (!S_ISREG(before.st_mode)) return fail(AppError::denied("只允许打开普通文件"));
  int fd = ::openat(p.dir.get(), c, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
  Fd file(fd);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return fail(detail::os_error(errno, error::op("fstat", path)));
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail(AppError::conflict("文件在打开期间被替换"));
  return file;
}

Result<void> verify_regular_at(int file, const fs::path& path) {
  struct stat open_st {};
  if (::fstat(file, &open_st) != 0) return fail(detail::os_error(errno, error::op("fstat", path)));
  auto p = TVL_TRY(parent(path, false));
  const char* c = TVL_TRY(detail::c_name(p.name));
  struct stat entry {};
  if (::fstatat(p.dir.get(), c, &entry, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", c)));
  if (!S_ISREG(open_st.st_mode) || !S_ISREG(entry.st_mode) || open_st.st_dev != entry.st_dev ||
      open_st.st_ino != entry.st_ino || open_st.st_nlink != 1 || entry.st_nlink != 1)
    return fail(wrong_identity(path));
  return {};
}

Result<Fd> open_transfer(const fs::path& path, bool create) {
  auto p = TVL_TRY(parent(path, false));
  const char* c = TVL_TRY(detail::c_name(p.name));
  int fd = -1;
  if (create) {
    fd = ::openat(p.dir.get(), c, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    struct stat st {};
    if (::fstatat(p.dir.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", c)));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(wrong_identity(path));
    fd = ::openat(p.dir.get(), c, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
  Fd file(fd);
  TVL_TRY(verify_regular_at(file.get(), path));
  return file;
}

Result<Fd> create_new_at(int dir, const std::string& name) {
  const char* c = TVL_TRY(detail::c_name(name));
  int fd = ::openat(dir, c, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
  return Fd(fd);
}

Result<Fd> create_new(const fs::path& path) {
  auto p = TVL_TRY(parent(path, true));
  return create_new_at(p.dir.get(), p.name);
}

Result<void> rename(const fs::path& from, const fs::path& to, const std::optional<FileIdentity>& expected) {
  auto src = TVL_TRY(parent(from, false));
  auto dst = TVL_TRY(parent(to, !expected.has_value()));
  const char* sname = TVL_TRY(detail::c_name(src.name));
  const char* dname = TVL_TRY(detail::c_name(dst.name));
  if (expected) {
    auto now = TVL_TRY(identity_at(src.dir.get(), src.name));
    if (!now || *now != *expected) return fail(wrong_identity(from));
  } else {
    struct stat st {};
    if (::fstatat(src.dir.get(), sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", sname)));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(AppError::denied("不支持移动链接或特殊文件"));
  }
  if (::renameat2(src.dir.get(), sname, dst.dir.get(), dname, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(to))));
    return fail(detail::os_error(errno, error::op("renameat2", from, to)));
  }
  return {};
}

Result<void> sync(int fd) {
  if (::fsync(fd) != 0) return fail(detail::os_error(errno, error::op_fd("fsync", fd)));
  return {};
}

}  // namespace platform
}  // namespace tvl::safe_fs
