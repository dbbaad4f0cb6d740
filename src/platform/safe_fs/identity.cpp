/*
 * Derives a FileIdentity (volume, object and, where the kernel gives one, birth time) from a
 * directory entry or an open descriptor, and converts it to and from JSON. The look-ups end in
 * stat_identity(), which asks statx first and fstatat second; both routes build volume and object
 * with the same helpers, so their numbers agree. An empty optional is not an error: the entry is
 * absent, or it is a link, a special file or a file with several links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Stores the inode number in the first eight bytes, lowest byte first, and leaves the other eight
// zero. Inode 0x0102 gives 0x02, 0x01 and then zeros, whatever the byte order of the machine.
std::array<std::uint8_t, 16> object_of(std::uint64_t ino) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(ino >> (8 * i));
  return out;
}

// A regular file counts only while it has a single name. Directories are exempt from the link
// count, because on many file systems it grows with their subdirectories.
bool has_identity(mode_t mode, std::uint64_t links) { return S_ISDIR(mode) || (S_ISREG(mode) && links == 1); }

// What a statx gives of a stat's fields that callers compare.
void status_from_statx(const struct statx& sx, struct stat& out) {
  out = {};
  out.st_mode = sx.stx_mode;
  out.st_nlink = sx.stx_nlink;
  out.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.st_ino = static_cast<ino_t>(sx.stx_ino);
  out.st_size = static_cast<off_t>(sx.stx_size);
  out.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  out.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
}

// statx without following a final link; falls back to fstatat where statx
// is missing or incomplete (that path never yields a birth time).
// `permissions`, when given, receives the entry's permission bits; `status`
// the entry's status from the same reading (zero when it is absent).
Result<std::optional<FileIdentity>> stat_identity(int dir, const char* name, int flags,
                                                  mode_t* permissions = nullptr, struct stat* status = nullptr) {
  if (status) *status = {};
  struct statx sx {};
  // Only what the caller asked for becomes a requirement. The birth time is requested in the call
  // below but left out of `wanted`, so a file system without one still takes the statx route.
  const unsigned wanted = STATX_TYPE | STATX_NLINK | STATX_INO | (permissions ? STATX_MODE : 0u) |
                          (status ? STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_CTIME : 0u);
  int rc = ::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, wanted | STATX_BTIME, &sx);
  // statx may succeed and yet leave fields out, and stx_mask says which ones it filled. If a
  // wanted field is missing, the code goes on to fstatat rather than use a zero as a value.
  if (rc == 0 && (sx.stx_mask & wanted) == wanted) {
    // Permissions and status are filled before the identity test, so a caller gets them for a link
    // or a file with several links too, although the identity comes back empty.
    if (permissions) *permissions = sx.stx_mode & 07777;
    if (status) status_from_statx(sx, *status);
    if (!has_identity(sx.stx_mode, sx.stx_nlink)) return std::optional<FileIdentity>{};
    FileIdentity id;
    id.volume = volume_of(sx.stx_dev_major, sx.stx_dev_minor);
    id.object = object_of(sx.stx_ino);
    if (sx.stx_mask & STATX_BTIME)
      id.birth = Birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return std::optional<FileIdentity>(id);
  }
  if (rc != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<FileIdentity>{};
    // These four errors are taken to mean that statx cannot be used here, as with an old kernel or
    // a system call filter, and lead to fstatat. Any other is reported as it is.
    if (err != ENOSYS && err != EPERM && err != EINVAL && err != EOPNOTSUPP)
      return fail(detail::os_error(err, error::op("statx", name)));
  }
  struct stat st {};
  if (::fstatat(dir, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>{};
    return fail(detail::os_error(errno, error::op("fstatat", name)));
  }
  if (permissions) *permissions = st.st_mode & 07777;
  if (status) *status = st;
  return detail::identity_from_stat(st);
}

}  // namespace

std::uint64_t volume_of(std::uint64_t major_number, std::uint64_t minor_number) {
  // The major number takes the upper 32 bits and the minor number the lower. Major 8 and minor 1
  // give 0x800000001, which is 34359738369. The result is exact as long as the minor number fits
  // in 32 bits.
  return (major_number << 32) | minor_number;
}

// Splits the device number first, so that a stat and a statx of the same file give the same
// volume.
std::uint64_t volume_of(dev_t device) { return volume_of(major(device), minor(device)); }

namespace detail {

std::optional<FileIdentity> identity_from_stat(const struct stat& st) {
  if (!has_identity(st.st_mode, st.st_nlink)) return std::nullopt;
  FileIdentity id;
  id.volume = volume_of(st.st_dev);
  id.object = object_of(st.st_ino);
  return id;
}

}  // namespace detail

AppError wrong_identity(const fs::path& path) {
  return AppError::conflict(fmt::format("文件对象已改变: {}", paths::display_path(path)))
      .keyed("files.object_changed", {{"path", paths::display_path(path)}});
}

namespace platform {

Result<std::optional<FileIdentity>> identity_at(int dir, const std::string& name) {
  const char* c = TVL_TRY(detail::c_name(name));
  return stat_identity(dir, c, 0);
}

Result<std::optional<FileIdentity>> identity_at(int dir, const std::string& name, struct stat& status) {
  const char* c = TVL_TRY(detail::c_name(name));
  return stat_identity(dir, c, 0, nullptr, &status);
}

// AT_EMPTY_PATH makes the query about the object behind fd itself, so it still answers after the
// file has been renamed.
Result<std::optional<FileIdentity>> identity_of(int fd) { return stat_identity(fd, "", AT_EMPTY_PATH); }

Result<std::optional<FileIdentity>> identity_of(int fd, mode_t& permissions) {
  return stat_identity(fd, "", AT_EMPTY_PATH, &permissions);
}

Result<std::optional<FileIdentity>> identity(const fs::path& path) {
  auto names = TVL_TRY(detail::absolute_names(path));
  // The root has no entry in a parent directory that could be looked up, so it is opened and asked
  // about as ".".
  if (names.empty()) {
    auto root = TVL_TRY(directory("/", OnMissing::Fail));
    return identity_at(root.get(), ".");
  }
  auto p = parent(path, OnMissing::Fail);
  if (!p) {
    const auto* io = p.error().io_error();
    // A missing parent means that the entry is absent too, so this gives the same empty result as
    // a missing last name. Other failures, such as a link on the way, stay errors.
    if (io && io->code == std::errc::no_such_file_or_directory) return std::optional<FileIdentity>{};
    return fail(std::move(p).error());
  }
  return detail::named(identity_at(p->dir.get(), p->name), path);
}

}  // namespace platform

// ---- JSON form ----------------------------------------------------------------

namespace {

Result<void> read_object(json::Node in, std::array<std::uint8_t, 16>& out) {
  std::vector<std::uint8_t> bytes;
  TVL_TRY(json::read_into(in, bytes));
  // The bytes go into a vector first so that their number can be checked; `out` is left as it was
  // when the length is not 16.
  if (bytes.size() != out.size())
    return fail(json::custom_error(fmt::format("invalid length {}, expected an array of length 16", bytes.size())));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

Result<void> read_birth(json::Node in, std::optional<Birth>& out) {
  // null is what json_write() puts for an identity without a birth time, and it reads back as
  // none. Otherwise the value must be an array of exactly two numbers, seconds and then
  // nanoseconds.
  if (in->is_null()) {
    out.reset();
    return {};
  }
  if (!in->is_array()) return fail(json::invalid_type(in, "a tuple of size 2"));
  const auto& items = in->items();
  if (items.size() != 2)
    return fail(json::custom_error(fmt::format("invalid length {}, expected a tuple of size 2", items.size())));
  Birth b;
  TVL_TRY(json::read_into(in.child(items[0]), b.seconds));
  TVL_TRY(json::read_into(in.child(items[1]), b.nanoseconds));
  out = b;
  return {};
}

}  // namespace

Result<void> json_read(json::Node in, FileIdentity& out) {
  // Fields are collected in a local and handed over after finish() has succeeded, so a failed read
  // leaves `out` unchanged.
  FileIdentity id;
  json::ObjectReader r(in, "FileIdentity", json::Unknown::Ignore);
  r.required("volume", id.volume);
  r.required_with("object", [&id](json::Node n) { return read_object(n, id.object); });
  r.optional_with("birth", [&id](json::Node n) { return read_birth(n, id.birth); });
  TVL_TRY(r.finish());
  out = std::move(id);
  return {};
}

// Writes the form json_read() accepts: `volume` as a number, `object` as an array of 16 numbers,
// and `birth` as a pair or null. The key `birth` is written even when there is no birth time.
void json_write(json::Writer& w, const FileIdentity& id) {
  w.begin_object().field("volume", id.volume).key("object").begin_array();
  for (auto b : id.object) w.value(static_cast<unsigned>(b));
  w.end_array().key("birth");
  if (id.birth) w.begin_array().value(id.birth->seconds).value(id.birth->nanoseconds).end_array();
  else w.null();
  w.end_object();
}

}  // namespace tvl::safe_fs
