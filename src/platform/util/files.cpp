#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::util {

namespace fs = std::filesystem;
namespace platform = safe_fs::platform;

namespace {

AppError exists_conflict(const fs::path& path) {
  return AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(path)))
      .keyed("files.target_exists", {{"path", paths::display_path(path)}});
}

// Plain reads and writes, for file systems without a kernel-side copy.
Result<void> copy_by_reads(int from, int to, const fs::path& source) {
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    ssize_t n = ::read(from, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", source)));
    }
    if (n == 0) return {};
    TVL_TRY(write_all(to, std::string_view(buf.get(), static_cast<std::size_t>(n))));
  }
}

Result<void> copy_contents(int from, int to, const fs::path& source, const fs::path& dest) {
  bool copied_any = false;
  while (true) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1ull << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not offered between these two files: fall back before anything was
    // written (offsets of both descriptors are still at the start).
    if (!copied_any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                        errno == EPERM || errno == ETXTBSY))
      return copy_by_reads(from, to, source);
    return fail(AppError::io_errno(errno, error::op("copy_file_range", source, dest)));
  }
}

}  // namespace

namespace {

// atomic_write's steps for the name `file_name` in the open directory
// `dir_fd` (`path` names it in errors); `flush` says whether the file and its
// directory are synced here or left to a later flush of the whole file system.
Result<void> write_replacing_at(int dir_fd, const std::string& file_name, const fs::path& path,
                                std::string_view bytes, bool flush);

Result<void> write_replacing(const fs::path& path, std::string_view bytes, bool flush) {
  // The temporary file lives in the destination's own directory, so every
  // later step is a rename inside one open directory descriptor.
  auto dir = TVL_TRY(platform::parent(path, safe_fs::OnMissing::Create));
  return write_replacing_at(dir.dir.get(), dir.name, path, bytes, flush);
}

Result<void> write_replacing_at(int dir_fd, const std::string& file_name, const fs::path& path,
                                std::string_view bytes, bool flush) {
  const std::string temp_name = ".metadata_" + uuid_hex();
  {
    auto file = TVL_TRY(platform::create_new_at(dir_fd, temp_name));
    TVL_TRY(write_all(file.get(), bytes));
    if (flush) TVL_TRY(platform::sync(file.get()));
  }
  if (file_name.find('\0') != std::string::npos) return fail(AppError::io_errno(EINVAL, error::op("NUL in name", path)));
  const char* name = file_name.c_str();

  struct stat st {};
  bool exists = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fail(AppError::io_errno(errno, error::op("fstatat", path)));
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(AppError::denied("不支持移动链接或特殊文件"));

  bool exchanged = false;
  if (exists) {
    // One step puts the new content at the path and the old one at the
    // temporary name: there is no instant at which the path names nothing.
    if (::renameat2(dir_fd, temp_name.c_str(), dir_fd, name, RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != ENOENT) {
      return fail(AppError::io_errno(errno, error::op("renameat2", path)));
    }
  }
  if (exchanged) {
    const std::string previous = ".previous_" + uuid_hex();
    if (::renameat2(dir_fd, temp_name.c_str(), dir_fd, previous.c_str(), RENAME_NOREPLACE) != 0)
      return fail(AppError::io_errno(errno, error::op("renameat2", path)));  // the old content stays under the temporary name
  } else if (::renameat2(dir_fd, temp_name.c_str(), dir_fd, name, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(exists_conflict(path));
    return fail(AppError::io_errno(errno, error::op("renameat2", path)));
  }
  if (!flush) return {};
  return platform::sync(dir_fd);
}

}  // namespace

Result<void> atomic_write(const fs::path& path, std::string_view bytes) { return write_replacing(path, bytes, true); }

Result<void> atomic_write_unsynced(const fs::path& path, std::string_view bytes) {
  return write_replacing(path, bytes, false);
}

Result<void> atomic_write_unsynced_at(int dir, const std::string& name, const fs::path& path,
                                      std::string_view bytes) {
  return write_replacing_at(dir, name, path, bytes, false);
}

Result<void> sync_volumes(std::span<const fs::path> paths) {
  std::vector<dev_t> done;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("stat", path)));
    if (std::ranges::find(done, st.st_dev) != done.end()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(AppError::io_errno(errno, error::op("open", path)));
    const int synced = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return fail(AppError::io_errno(err, error::op("syncfs", path)));
    done.push_back(st.st_dev);
  }
  return {};
}

Result<void> atomic_copy(const fs::path& from, const fs::path& to) {
  auto source = TVL_TRY(platform::open_regular(from));
  auto dir = TVL_TRY(platform::parent(to, safe_fs::OnMissing::Create));
  auto dest = TVL_TRY(platform::create_new_at(dir.dir.get(), dir.name));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", from)));
  ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  TVL_TRY(copy_contents(source.get(), dest.get(), from, to));
  if (::fchmod(dest.get(), st.st_mode & 07777) != 0) return fail(AppError::io_errno(errno, error::op("fchmod", to)));
  return platform::sync(dest.get());
}

Result<void> copy_dir(const fs::path& from, const fs::path& to) {
  TVL_TRY(platform::create_dir(to));
  return safe_fs::walk(from, [&](const safe_fs::WalkEntry& e) -> Result<safe_fs::WalkStep> {
    switch (e.type) {
      case safe_fs::EntryType::Regular: TVL_TRY(atomic_copy(from / e.relative, to / e.relative)); break;
      case safe_fs::EntryType::Directory: TVL_TRY(platform::create_dir(to / e.relative)); break;
      default:
        return fail(AppError::denied(
            fmt::format("拒绝复制链接或特殊文件: {}", paths::display_path(from / e.relative)))
            .keyed("files.copy_link_refused", {{"path", paths::display_path(from / e.relative)}}));
    }
    return safe_fs::WalkStep::Continue;
  });
}

void json_write(json::Writer& w, const DirEntryInfo& e) {
  w.begin_object()
      .field("name", e.name)
      .field("path", e.path)
      .field("is_dir", e.is_dir)
      .field("size", e.size)
      .field("modified", e.modified)
      .end_object();
}

DirEntryInfo dir_entry_info(int dir_fd, const fs::path& dir_path, const std::string& name, bool listed_dir) {
  DirEntryInfo info;
  info.name = paths::lossy_utf8(name);
  info.path = paths::display_path(dir_path / name);
  info.is_dir = listed_dir;
  struct stat st {};
  if (name.find('\0') == std::string::npos && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    info.is_dir = listed_dir || S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = format_offset_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  }
  return info;
}

Result<std::vector<DirEntryInfo>> list_dir_shallow(const fs::path& path, std::size_t maximum) {
  std::vector<DirEntryInfo> out;
  // Opened from "/" one name at a time without following links: a link
  // swapped in after a caller checked the path (at the folder or above it)
  // cannot redirect the listing elsewhere. Reached that way, an entry that
  // is no directory (a file, a link, nothing) lists as empty.
  auto opened = platform::directory(path, safe_fs::OnMissing::Fail);
  if (!opened) {
    const auto* io = opened.error().io_error();
    const auto code = io ? io->code : std::error_code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
        code == std::errc::too_many_symbolic_link_levels)
      return out;
    return fail(std::move(opened).error());
  }
  const safe_fs::Fd dir = std::move(*opened);
  auto reader = TVL_TRY(platform::DirReader::open(dir.get()));
  std::vector<safe_fs::DirEntry> entries;
  while (auto item = reader.next()) {
    if (*item) entries.push_back(std::move(**item));
  }
  std::sort(entries.begin(), entries.end(),
            [](const safe_fs::DirEntry& a, const safe_fs::DirEntry& b) { return a.name < b.name; });
  if (entries.size() > maximum) entries.resize(maximum);
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // The listing's type is not trusted for is_dir here: the record says
    // what the entry itself is, read without following links.
    auto info = dir_entry_info(dir.get(), path, e.name, false);
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op_fd("write", fd), std::string(context)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view context) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), context);
}

Result<std::string> read_all(int fd) {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op_fd("read", fd)));
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

void prefer_huge_pages(std::string& text) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (text.capacity() - text.size() < kHugeRoom) return;
  // Only whole huge pages inside the room: the pages around it belong to
  // other allocations, which keep what they had.
  const auto start = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
  const auto end = reinterpret_cast<std::uintptr_t>(text.data() + text.capacity());
  const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = end & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace tvl::util
