// Private directories and files: the checks, exclusive creation, bounded
// reads and the atomic replacement of the store file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "store/encrypted_store/encrypted_store.h"
#include "store/encrypted_store/files_impl.h"

namespace tvl::encrypted_store {

namespace {

constexpr const char* kNotPlainDirectory = "凭据目录必须是未重定向的普通目录";
constexpr const char* kDirectoryMode = "凭据目录必须仅当前用户可访问；请设置权限为 700";
constexpr const char* kNotPlainFile = "凭据文件必须是大小受限且未重定向的普通文件";
constexpr const char* kFileMode = "凭据文件必须仅当前用户可读写且不能是硬链接；请设置权限为 600";

// The text names the path; what failed also names the call.
AppError os_error(int err, error::IoContext what, const std::filesystem::path& path) {
  const std::error_code code(err, std::system_category());
  return AppError::io(code, std::move(what), fmt::format("{}: {}", code.message(), path.string())).about(path);
}
AppError os_error(int err, std::string_view call, const std::filesystem::path& path) {
  return os_error(err, error::op(call, path), path);
}

// Every link in the path resolved; the path must already be in that form.
Result<bool> is_canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec)
    return fail(
        AppError::io(ec, error::op("canonical", path), fmt::format("{}: {}", ec.message(), path.string())).about(path));
  return canonical == path;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes and reports the close's failure (data can be lost there on some
  // file systems).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> private_directory(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail(os_error(errno, "mkdir", path));
  }
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno, "lstat", path));
  if (!S_ISDIR(st.st_mode) || !TVL_TRY(is_canonical(path))) return fail(failure(kNotPlainDirectory).keyed("secrets.dir_not_plain", {}));
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno, "lstat", path));
  if ((st.st_mode & 077) != 0) return fail(failure(kDirectoryMode).keyed("secrets.dir_mode", {}));
  return {};
}

Result<struct stat> detail::check_private_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno, "lstat", path));
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(failure(kNotPlainFile).keyed("secrets.store_not_plain", {}));
  if (!TVL_TRY(is_canonical(path))) return fail(failure(kNotPlainFile).keyed("secrets.store_not_plain", {}));
  if (st.st_nlink != 1 || (st.st_mode & 077) != 0) return fail(failure(kFileMode).keyed("secrets.file_mode", {}));
  return st;
}

Result<void> private_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  TVL_TRY(detail::check_private_file(path, max_bytes));
  return {};
}

Result<void> detail::read_private(const std::filesystem::path& path, std::uintmax_t max_bytes, std::string& out,
                                  const struct stat& checked) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return fail(os_error(errno, "open", path));
  Fd fd(raw);
  // The file read must be the one just checked: a swap between the check
  // and the open (another file, a new link) is refused.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno, "fstat", path));
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino || !S_ISREG(st.st_mode))
    return fail(failure(kNotPlainFile).keyed("secrets.store_not_plain", {}));
  if (st.st_nlink != 1 || (st.st_mode & 077) != 0) return fail(failure(kFileMode).keyed("secrets.file_mode", {}));
  // One byte more than allowed tells a file that grew after the check.
  out.assign(static_cast<std::size_t>(max_bytes) + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      settings::wipe(out);
      return fail(os_error(err, "read", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Shrinking keeps the capacity, so a later wipe still covers every byte.
  out.resize(got);
  return {};
}

namespace {

// Creates `path` exclusively (mode 600), writes and syncs it. `created` tells
// whether the file now exists because of this call, so that a caller
// cleaning up never removes a file it did not make.
Result<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes, bool& created) {
  created = false;
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail(os_error(errno, "open", path));
  created = true;
  Fd fd(raw);
  TVL_TRY(write_all(fd.get(), bytes, path));
  if (::fsync(fd.get()) != 0) return fail(os_error(errno, "fsync", path));
  if (fd.close() != 0) return fail(os_error(errno, "close", path));
  return {};
}

}  // namespace

Result<void> create_private(const std::filesystem::path& path, std::string_view bytes) {
  bool created = false;
  return create_exclusive(path, bytes, created);
}

Result<void> detail::sync_directory(int dir_fd, const std::filesystem::path& dir) {
  if (::fsync(dir_fd) != 0) return fail(os_error(errno, "fsync", dir));
  return {};
}

Result<void> detail::replace_private(const std::filesystem::path& target, std::string_view bytes,
                                     std::string_view temp_name, const DirectorySync& sync, bool& renamed) {
  renamed = false;
  const auto dir = target.parent_path();
  const auto temp = dir / std::string(temp_name);
  bool created = false;
  if (auto r = create_exclusive(temp, bytes, created); !r) {
    if (created) ::unlink(temp.c_str());  // a partly written file must not linger
    return r;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error(err, error::op("rename", temp, target), target));
  }
  renamed = true;
  // The rename is durable only once the directory entry is on disk.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail(os_error(errno, "open", dir));
  Fd fd(raw);
  return sync ? sync(fd.get(), dir) : sync_directory(fd.get(), dir);
}

}  // namespace tvl::encrypted_store
