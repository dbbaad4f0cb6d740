/*
 * Opens, creates, checks and renames files by way of directory descriptors, so that no link is
 * followed on the way to a name. directory() and parent() split an absolute path and descend from
 * "/" one component at a time; the file operations then act on a last name relative to the
 * descriptor they got. DirCache keeps such directories open between calls and compares a path with
 * the held device and inode before reuse, at most once a pass where the caller allows that. The
 * descriptors it returns are borrowed and last only while their entry is held.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "platform/safe_fs/no_links.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/safe_fs/safe_fs_impl.h"

namespace tvl::safe_fs {

namespace fs = std::filesystem;

namespace {
// O_NOFOLLOW guards just the last component of a path, which is why these flags are used with
// single names and the descent is made step by step.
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
  // Marks the object as empty, so that a later reset() or the destructor does not close a number
  // the system may have given to another file by then.
  fd_ = -1;
}

Result<Fd> Fd::dup() const {
  // Sets close-on-exec in the same call, leaving no moment in which another thread's exec could
  // inherit the copy. The copy shares its file offset with the original.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(detail::os_error(errno, error::op_fd("fcntl", fd_, "F_DUPFD_CLOEXEC")));
  return Fd(fd);
}

// ---- helpers --------------------------------------------------------------------

namespace detail {

AppError os_error(int err, error::IoContext what) { return AppError::io_errno(err, std::move(what)); }

// Splits an absolute path into names, dropping empty pieces and ".": "/a//./b/" gives a and b, and
// "/" gives an empty list. A relative path or a ".." is refused, not resolved, since taking ".."
// away in the text can lead elsewhere than the file system would.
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

// The pointer returned points into `name`, which must outlive it and stay unchanged. A NUL inside
// is refused because the system call would stop there and act on a shorter name.
Result<const char*> c_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail(os_error(EINVAL, error::op("NUL in name", name)));
  return name.c_str();
}

}  // namespace detail

// Splits a relative path by nearly the same rules as absolute_names(): "a/./b/" gives a and b,
// while "/a", "./a" and "a/../b" are refused. An empty path is accepted and gives an empty list.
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
  return AppError::denied(fmt::format("操作路径必须是无链接的绝对路径: {}", paths::display_path(path)))
      .keyed("files.path_not_plain", {{"path", paths::display_path(path)}});
}

// Takes over `start` and replaces it with each directory opened below it; the assignment closes
// the one before. As a step starts from a descriptor and not from a path, renaming a directory
// already passed does not redirect the rest. With no names it returns `start` itself.
Result<Fd> descend(Fd start, std::span<const std::string> names, OnMissing missing) {
  Fd current = std::move(start);
  for (const auto& name : names) {
    const char* c = TVL_TRY(detail::c_name(name));
    int fd = ::openat(current.get(), c, kDirFlags);
    if (fd < 0 && errno == ENOENT && missing == OnMissing::Create) {
      // EEXIST means that another thread or process made the entry in between. The openat() that
      // follows decides whether it is a directory that can be used.
      if (::mkdirat(current.get(), c, 0777) != 0 && errno != EEXIST) return fail(detail::os_error(errno, error::op("mkdirat", c)));
      fd = ::openat(current.get(), c, kDirFlags);
    }
    if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
    current = Fd(fd);
  }
  return current;
}

Result<Fd> open_dir_at(int dir, const std::string& name, OnMissing missing) {
  const char* c = TVL_TRY(detail::c_name(name));
  // Creates first and opens afterwards, the reverse of descend(). An existing entry is accepted
  // here, and if it is a link or a file the open below fails.
  if (missing == OnMissing::Create && ::mkdirat(dir, c, 0777) != 0 && errno != EEXIST)
    return fail(detail::os_error(errno, error::op("mkdirat", c)));
  const int fd = ::openat(dir, c, kDirFlags);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
  return Fd(fd);
}

namespace {
Result<Fd> directory_from_root(const fs::path& path, OnMissing missing) {
  auto names = TVL_TRY(detail::absolute_names(path));
  int root = ::openat(AT_FDCWD, "/", kDirFlags);
  if (root < 0) return fail(detail::os_error(errno, error::op("openat", "/")));
  return descend(Fd(root), names, missing);
}

Result<ParentDir> parent_from_root(const fs::path& path, OnMissing missing) {
  auto names = TVL_TRY(detail::absolute_names(path));
  // "/" has no last name that could be looked up in a parent, so it is refused.
  if (names.empty()) return fail(invalid_path(path));
  std::string name = std::move(names.back());
  names.pop_back();
  int root = ::openat(AT_FDCWD, "/", kDirFlags);
  if (root < 0) return fail(detail::os_error(errno, error::op("openat", "/")));
  auto dir = TVL_TRY(descend(Fd(root), names, missing));
  return ParentDir{std::move(dir), std::move(name)};
}
}  // namespace

Result<Fd> directory(const fs::path& path, OnMissing missing) {
  return detail::named(directory_from_root(path, missing), path);
}

Result<ParentDir> parent(const fs::path& path, OnMissing missing) {
  return detail::named(parent_from_root(path, missing), path);
}

Result<void> create_dir_all(const fs::path& path) {
  TVL_TRY(directory(path, OnMissing::Create));
  return {};
}

// Makes missing parents but insists on creating the last directory itself: if it exists already
// the result is an error, unlike in create_dir_all().
Result<void> create_dir(const fs::path& path) {
  auto p = TVL_TRY(parent(path, OnMissing::Create));
  const char* c = TVL_TRY(detail::c_name(p.name));
  if (::mkdirat(p.dir.get(), c, 0777) != 0) return fail(detail::os_error(errno, error::op("mkdirat", c)).about(path));
  return {};
}

Result<Fd> open_regular(const fs::path& path) {
  auto p = TVL_TRY(parent(path, OnMissing::Fail));
  return open_regular_at(p.dir.get(), p.name, path);
}

Result<Fd> open_regular_at(int dir, const std::string& name, const fs::path& path, struct ::stat* opened) {
  const char* c = TVL_TRY(detail::c_name(name));
  struct stat before {};
  // The type is looked at before the open because opening a device or a FIFO can have effects of
  // its own.
  if (::fstatat(dir, c, &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(detail::os_error(errno, error::op("fstatat", c)).about(path));
  return open_regular_seen(dir, name, path, before, opened);
}

// `before` must be a status of this same name taken without following links. The file is returned
// only if the opened object is the one that status showed.
Result<Fd> open_regular_seen(int dir, const std::string& name, const fs::path& path, const struct ::stat& before,
                             struct ::stat* opened) {
  const char* c = TVL_TRY(detail::c_name(name));
  if (!S_ISREG(before.st_mode)) return fail(AppError::denied("只允许打开普通文件"));
  // Something else may have taken the name since the status was read. O_NONBLOCK keeps the open
  // from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::openat(dir, c, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)).about(path));
  Fd file(fd);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return fail(detail::os_error(errno, error::op("fstat", path)).about(path));
  // Device and inode together name the object, so a different regular file put under the same name
  // is noticed as well as a change of type.
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail(AppError::conflict("文件在打开期间被替换"));
  if (opened) *opened = after;
  return file;
}

Result<void> verify_regular_at(int file, const fs::path& path) {
  auto p = TVL_TRY(parent(path, OnMissing::Fail));
  return verify_regular_in(p.dir.get(), p.name, file, path);
}

Result<void> verify_regular_in(int dir, const std::string& name, int file, const fs::path& path) {
  struct stat open_st {};
  if (::fstat(file, &open_st) != 0) return fail(detail::os_error(errno, error::op("fstat", path)));
  return verify_regular_in(dir, name, open_st, path);
}

Result<void> verify_regular_in(int dir, const std::string& name, const struct stat& open_st, const fs::path& path) {
  const char* c = TVL_TRY(detail::c_name(name));
  struct stat entry {};
  if (::fstatat(dir, c, &entry, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", c)));
  // Both the open file and the entry must be regular, be the same object and have exactly one
  // link. A file that has gained a second hard link is therefore refused even though it is the
  // same object.
  if (!S_ISREG(open_st.st_mode) || !S_ISREG(entry.st_mode) || open_st.st_dev != entry.st_dev ||
      open_st.st_ino != entry.st_ino || open_st.st_nlink != 1 || entry.st_nlink != 1)
    return fail(wrong_identity(path));
  return {};
}

Result<Fd> open_transfer(const fs::path& path, Transfer transfer) {
  auto p = TVL_TRY(parent(path, OnMissing::Fail));
  const char* c = TVL_TRY(detail::c_name(p.name));
  int fd = -1;
  if (transfer == Transfer::Start) {
    // O_EXCL makes an existing entry an error, so a start never takes over a file that is already
    // there. Mode 0600 keeps the new file to its owner.
    fd = ::openat(p.dir.get(), c, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    struct stat st {};
    // Any other transfer needs a file that exists already, and its type and link count are checked
    // before it is opened for writing.
    if (::fstatat(p.dir.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(detail::os_error(errno, error::op("fstatat", c)).about(path));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(wrong_identity(path));
    fd = ::openat(p.dir.get(), c, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)).about(path));
  Fd file(fd);
  // Walks the path from "/" once more, so it also notices when a parent directory or the entry was
  // exchanged around the open.
  TVL_TRY(verify_regular_at(file.get(), path));
  return file;
}

Result<Fd> create_new_at(int dir, const std::string& name) {
  const char* c = TVL_TRY(detail::c_name(name));
  // With O_CREAT and O_EXCL an existing name fails, even if it is a dangling link. The umask
  // narrows the mode 0666.
  int fd = ::openat(dir, c, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
  return Fd(fd);
}

Result<Fd> create_new(const fs::path& path) {
  auto p = TVL_TRY(parent(path, OnMissing::Create));
  return detail::named(create_new_at(p.dir.get(), p.name), path);
}

namespace {

// renameat2 without replacing: an existing target is Conflict "目标已存在".
Result<void> rename_noreplace(int from_dir, const char* from_name, int to_dir, const char* to_name,
                              const fs::path& from, const fs::path& to) {
  // The kernel tests for the target and renames in one step. A separate look-up beforehand would
  // leave a gap in which a new target could be overwritten.
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST)
      return fail(AppError::conflict(fmt::format("目标已存在: {}", paths::display_path(to)))
                      .keyed("files.target_exists", {{"path", paths::display_path(to)}}));
    return fail(detail::os_error(errno, error::op("renameat2", from, to)));
  }
  return {};
}

}  // namespace

Result<void> rename(const fs::path& from, const fs::path& to, const std::optional<FileIdentity>& expected) {
  auto src = TVL_TRY(parent(from, OnMissing::Fail));
  // Without an expected object missing destination directories are made.
  auto dst = TVL_TRY(parent(to, expected ? OnMissing::Fail : OnMissing::Create));
  const char* sname = TVL_TRY(detail::c_name(src.name));
  const char* dname = TVL_TRY(detail::c_name(dst.name));
  // With an expected object the identity check in rename_at() stands in for the type check below,
  // since links and special files have no identity and cannot match.
  if (expected) return rename_at(src.dir.get(), src.name, dst.dir.get(), dst.name, *expected, from, to);
  struct stat st {};
  if (::fstatat(src.dir.get(), sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(detail::os_error(errno, error::op("fstatat", sname)));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return fail(AppError::denied("不支持移动链接或特殊文件"));
  return rename_noreplace(src.dir.get(), sname, dst.dir.get(), dname, from, to);
}

// The descriptors and names do the work; `from` and `to` serve the error texts.
Result<void> rename_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                       const FileIdentity& expected, const fs::path& from, const fs::path& to) {
  const char* sname = TVL_TRY(detail::c_name(from_name));
  const char* dname = TVL_TRY(detail::c_name(to_name));
  auto now = TVL_TRY(identity_at(from_dir, from_name));
  if (!now || *now != expected) return fail(wrong_identity(from));
  return rename_noreplace(from_dir, sname, to_dir, dname, from, to);
}

namespace {

// An O_PATH descriptor of the directory at `path`, no link followed at any
// step: one kernel call where it can be made, else a no-follow openat a
// component, each below the one before. -1 with errno set otherwise.
int open_without_links(const char* path) {
  // O_PATH is enough for fstat() and for further openat() steps, and needs no read permission on
  // the directory.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  NoLinkOpen opened = open_no_links(path, kFlags);
  // release() hands the descriptor over to the caller, who has to close it.
  if (opened.fd) return opened.fd.release();
  // A refusal by the kernel is final and is passed on through errno. The descent below is taken
  // just when the single call cannot be made at all.
  if (!opened.unavailable) {
    errno = opened.error;
    return -1;
  }
  if (path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string name;
  for (const char* at = path; current >= 0 && *at != '\0';) {
    while (*at == '/') ++at;
    const char* end = at;
    while (*end != '\0' && *end != '/') ++end;
    name.assign(at, end);
    at = end;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(current);
      errno = EINVAL;
      return -1;
    }
    const int next = ::openat(current, name.c_str(), kFlags | O_CLOEXEC);
    // close() may change errno, so the value from openat() is put back for the caller. When the
    // step failed, `next` is -1 and ends the loop.
    const int err = errno;
    ::close(current);
    errno = err;
    current = next;
  }
  return current;
}

}  // namespace

// True if `path` leads, without any link, to the directory with this device and inode. A path that
// cannot be opened counts as a no, so the caller cannot tell a missing directory from a replaced
// one.
bool names_directory(const char* path, dev_t device, ino_t inode) {
  const int fd = open_without_links(path);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
  ::close(fd);
  return same;
}

std::optional<fs::path> directory_now(int dir) {
  struct stat st {};
  // This status is what the name read below is checked against, so it is taken from the descriptor
  // itself.
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  std::string name(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
  // readlink() cuts a long name without an error, so a result that fills the whole buffer may be
  // incomplete and is refused. It also adds no terminator, hence the resize to the bytes written.
  if (n <= 0 || static_cast<std::size_t>(n) >= name.size()) return std::nullopt;
  name.resize(static_cast<std::size_t>(n));
  // A removed folder's name ends so, and an odd name may too: only a name
  // that leads back to this folder counts.
  if (!name.starts_with('/') || !names_directory(name.c_str(), st.st_dev, st.st_ino)) return std::nullopt;
  return fs::path(std::move(name));
}

// Checks that the entry's path still leads to the directory held open. A failed proof moves the
// entry's mark, if any, to lost_ for prove_marked() to return; the mark is cleared in both cases,
// so one mark is settled once. Taking the entry out of the cache is left to the caller.
bool DirCache::prove(Entry& e) {
  const bool same = names_directory(e.path.c_str(), e.dev, e.ino);
  if (!same && e.mark) lost_.push_back(*e.mark);
  e.mark.reset();
  return same;
}

// Adds a directory as the most recently used and returns its descriptor, which the cache still
// owns. At the limit the front entry, the least recently used, is closed, so descriptors returned
// earlier may become invalid.
Result<int> DirCache::keep(std::string path, Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(detail::os_error(errno, error::op("fstat", path)));
  if (entries_.size() >= kEntries) {
    // A folder whose proof is owed is proven before it is let go.
    if (entries_.front().mark) (void)prove(entries_.front());
    entries_.erase(entries_.begin());
  }
  // The current pass is noted as its proof, because the directory has just been opened by this
  // path.
  entries_.push_back(Entry{std::move(path), std::move(fd), st.st_dev, st.st_ino, pass_});
  return entries_.back().fd.get();
}

Result<int> DirCache::dir(const fs::path& path) {
  // Plan paths are mostly plain already; normalising them would only copy.
  if (paths::is_plain_absolute(path.native())) return dir_normal(path.native());
  return dir_normal(path.lexically_normal().native());
}

// Finds a directory by its exact text, so `key` must be in normal form already. A hit is proven
// and returned; a miss, or a hit that fails its proof, is opened again, from the held parent where
// there is one.
Result<int> DirCache::dir_normal(std::string_view key, Proof proof) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != key) continue;
    // The check may be skipped only within a numbered pass that has already proven the entry. Pass
    // 0 does not count, and an entry with a mark is checked regardless so that the mark gets
    // settled.
    const bool proven = proof == Proof::OncePerPass && pass_ != 0 && it->proven == pass_ && !it->mark;
    if (proven || prove(*it)) {
      it->proven = pass_;
      // Most recently used last.
      std::rotate(it, it + 1, entries_.end());
      return entries_.back().fd.get();
    }
    // The path no longer leads to the held directory, so the entry is dropped and the path is
    // looked up as if it had never been held.
    entries_.erase(it);
    break;
  }
  // A miss: only now is the key copied (a hit, most lookups, copies nothing).
  const std::string owned(key);
  std::string up;
  std::string name;
  if (paths::is_plain_absolute(owned)) {
    // "/a/b" splits into "/a" and "b". For "/a" the slash is at 0, and the parent has to be "/"
    // instead of an empty text.
    const std::size_t cut = owned.rfind('/');
    up = cut == 0 ? std::string("/") : owned.substr(0, cut);
    name = owned.substr(cut + 1);
  } else {
    const fs::path k(owned);
    up = k.parent_path().native();
    name = k.filename().native();
  }
  bool parent_held = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == up; });
  // False for "/", whose parent is "/" itself; this is what ends the recursion below.
  const bool plain_step = !name.empty() && name != "." && name != ".." && up != owned;
  if (!parent_held && plain_step) {
    // The parent is opened and held too: its other folders (many new
    // folders side by side) are then one step each.
    TVL_TRY(keep(up, TVL_TRY(directory(fs::path(up), OnMissing::Fail))));
    parent_held = true;
  }
  if (parent_held && plain_step) {
    // Below a held parent: one step from it (proven before the step, as the
    // caller asks for its folders to be proven).
    const int held = TVL_TRY(dir_normal(up, proof));
    const char* c = TVL_TRY(detail::c_name(name));
    // The step is made before keep() is called, since keep() may close an entry to make room.
    const int fd = ::openat(held, c, kDirFlags);
    if (fd < 0) return fail(detail::os_error(errno, error::op("openat", c)));
    return keep(owned, Fd(fd));
  }
  return keep(owned, TVL_TRY(directory(fs::path(owned), OnMissing::Fail)));
}

Result<DirCache::Parent> DirCache::parent(const fs::path& path, Proof proof) {
  const std::string& s = path.native();
  if (paths::is_plain_absolute(s)) {
    const std::size_t cut = s.rfind('/');
    // For "/a/b/c" this looks up "/a/b" and returns its descriptor with the name "c". The view
    // points into `path`, so no text is copied on a hit.
    const int fd = TVL_TRY(dir_normal(cut == 0 ? std::string_view("/") : std::string_view(s).substr(0, cut), proof));
    return Parent{fd, s.substr(cut + 1)};
  }
  // Paths that are not plain are split with the strict rules first, so a relative one or one with
  // ".." is refused before anything is opened.
  auto names = TVL_TRY(detail::absolute_names(path));
  if (names.empty()) return fail(invalid_path(path));
  const fs::path up = path.lexically_normal().parent_path();
  const int fd = TVL_TRY(dir(up));
  return Parent{fd, std::move(names.back())};
}

namespace {

// Where the last "/" of a plain absolute path is, and the folder before it
// (the cache's key); none for any other path.
std::optional<std::pair<std::size_t, std::string_view>> folder_key(const std::string& s) {
  if (!paths::is_plain_absolute(s)) return std::nullopt;
  const std::size_t cut = s.rfind('/');
  return std::pair{cut, cut == 0 ? std::string_view("/") : std::string_view(s).substr(0, cut)};
}

}  // namespace

// Answers from the cache alone: a parent that is not held gives none and is not opened. The proof
// is made on each call, even within a pass that has proven the entry before.
std::optional<DirCache::Parent> DirCache::held_parent(const fs::path& path) {
  const std::string& s = path.native();
  const auto folder = folder_key(s);
  if (!folder) return std::nullopt;
  const auto [cut, key] = *folder;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end()) return std::nullopt;
  if (!prove(*it)) {
    // The directory stays open under its old path so that let_go_parent() can still reach it.
    // There is one such place, and the next entry that fails here replaces it.
    let_go_path_ = it->path;
    let_go_ = std::move(it->fd);
    entries_.erase(it);
    return std::nullopt;
  }
  it->proven = pass_;
  std::rotate(it, it + 1, entries_.end());
  return Parent{entries_.back().fd.get(), s.substr(cut + 1)};
}

// Gives the directory that held_parent() last dropped, if it was the parent of `path`. The path no
// longer led to it at that time, so the descriptor stands for the old directory and not for what
// is there now.
std::optional<int> DirCache::let_go_parent(const fs::path& path) const {
  const auto folder = folder_key(path.native());
  if (!folder || !let_go_ || folder->second != let_go_path_) return std::nullopt;
  return let_go_.get();
}

// Notes `tag` on the held parent and returns it without a proof. The proof is owed from then on
// and is made by prove_marked(), or earlier by a look-up or an eviction; if it fails, the tag is
// reported as lost.
std::optional<DirCache::Parent> DirCache::mark_moved_into(const fs::path& path, std::uint64_t tag) {
  const std::string& s = path.native();
  const auto folder = folder_key(s);
  if (!folder) return std::nullopt;
  const auto [cut, key] = *folder;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end()) return std::nullopt;
  it->mark = tag;
  return Parent{it->fd.get(), s.substr(cut + 1)};
}

// Settles the proofs still owed, drops the directories that fail, and returns the lost tags in
// ascending order. Unmarked entries are kept unchecked.
std::vector<std::uint64_t> DirCache::prove_marked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->mark || prove(*it)) {
      ++it;
      continue;
    }
    // erase() returns the entry after the one removed, so the loop must not advance again here.
    it = entries_.erase(it);
  }
  // Includes tags whose proof failed before this call, for example when a marked entry was
  // evicted. The list is emptied, so a tag is not returned again by the next call.
  std::vector<std::uint64_t> lost = std::move(lost_);
  lost_.clear();
  std::sort(lost.begin(), lost.end());
  return lost;
}

Result<void> sync(int fd) {
  if (::fsync(fd) != 0) return fail(detail::os_error(errno, error::op_fd("fsync", fd)));
  return {};
}

}  // namespace platform
}  // namespace tvl::safe_fs
