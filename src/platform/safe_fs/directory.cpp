/*
 * Lists, removes and walks directory trees through open descriptors, taking each step below the
 * starting directory by name from the one above and without following links. DirReader wraps a DIR
 * stream and yields entries whose type classify() has settled; removal and walk both loop over it
 * and recurse into the subdirectories they open. Removal collects a directory's names before it
 * unlinks and takes a vanished entry as done, while a walk stops at the first error, whether from
 * the system or from the visitor.
 */
#include <dirent.h>
#include <fcntl.h>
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

namespace detail {

Result<EntryType> classify(int dir, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryType::Directory;
    case DT_REG: return EntryType::Regular;
    case DT_LNK: return EntryType::Symlink;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK: return EntryType::Other;
    default: break;
  }
  // Some file systems (and overlay setups) leave the type out; taking such
  // an entry for a non-directory would hide whole subtrees from a walk.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link show as a link. Without it a link to a directory would be
  // classified as Directory, and a dangling one would fail with ENOENT.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno, error::op("fstatat", name)));
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISLNK(st.st_mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// The walk's own text for the log and the agent; the error keeps the
// system's number so that the window can say what is wrong with the path.
AppError walk_error(const fs::path& path, int err) {
  return AppError::io(std::error_code(err, std::system_category()), error::op("walk", path),
                      fmt::format("IO error for operation on {}: {} (os error {})", paths::display_path(path),
                                  std::strerror(err), err))
      .about(path);
}

}  // namespace detail

namespace platform {

Result<DirReader> DirReader::open(int dir) {
  // A fresh open file description, so that reading never moves the
  // caller's own directory offset.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(detail::os_error(errno, error::op("openat", ".")));
  // On success the stream owns fd, and closedir() in the destructor closes both. On failure fd
  // still belongs to this function and has to be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(detail::os_error(err, error::op_fd("fdopendir", fd)));
  }
  return DirReader(d);
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

int DirReader::fd() const { return ::dirfd(static_cast<DIR*>(dir_)); }

// Gives nullopt at the end of the listing, otherwise an entry or an error. The "." and ".."
// entries are passed over, so a recursive caller cannot loop back into the same directory or climb
// out of it.
std::optional<Result<DirEntry>> DirReader::next() {
  auto* d = static_cast<DIR*>(dir_);
  while (true) {
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared before each call because classify() may have left a value from the round before.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0)
        return Result<DirEntry>(fail(detail::os_error(errno, error::op_fd("readdir", ::dirfd(d), "directory"))));
      return std::nullopt;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    auto type = detail::classify(::dirfd(d), e->d_name, e->d_type);
    if (!type) {
      // Removed between the listing and the look-up: no longer an entry.
      const auto* io = type.error().io_error();
      if (io && io->code == std::errc::no_such_file_or_directory) continue;
      return Result<DirEntry>(fail(std::move(type).error()));
    }
    return Result<DirEntry>(DirEntry{e->d_name, *type});
  }
}

Result<DirReader> directory_entries(const fs::path& path, const FileIdentity& expected) {
  auto dir = TVL_TRY(directory(path, OnMissing::Fail));
  // The identity is read from the descriptor that is then listed, not from the path again, so the
  // directory compared with `expected` is the one whose entries are returned.
  auto now = TVL_TRY(identity_at(dir.get(), "."));
  if (!now || *now != expected) return fail(wrong_identity(path));
  return DirReader::open(dir.get());
}

}  // namespace platform

// ---- removal --------------------------------------------------------------------

Result<void> remove_tree_contents(int dir) {
  // Names are collected first: unlinking while reading may make readdir
  // skip entries.
  std::vector<DirEntry> entries;
  {
    // The enclosing block closes the reader before anything is unlinked, so a level of recursion
    // holds just the child's descriptor open while it works below.
    auto reader = TVL_TRY(platform::DirReader::open(dir));
    while (auto item = reader.next()) entries.push_back(TVL_TRY(std::move(*item)));
  }
  for (const auto& e : entries) {
    const char* name = TVL_TRY(detail::c_name(e.name));
    if (e.is_dir()) {
      int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        Fd fd(child);
        // A directory has to be empty before AT_REMOVEDIR succeeds, so its contents go first,
        // through the descriptor just opened. ENOENT afterwards means someone else removed it,
        // which is the wanted result.
        TVL_TRY(remove_tree_contents(fd.get()));
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(detail::os_error(errno, error::op("unlinkat", name)));
        continue;
      }
      if (errno == ENOENT) continue;
      // Replaced by a link or a file since it was listed: the entry itself
      // is removed below, never followed.
      if (errno != ENOTDIR && errno != ELOOP) return fail(detail::os_error(errno, error::op("openat", name)));
    }
    // Reached by non-directories and by listed directories that turned out to be links or files.
    // unlinkat() without AT_REMOVEDIR removes a link itself and leaves its target alone.
    if (::unlinkat(dir, name, 0) != 0) {
      if (errno == ENOENT) continue;
      if (errno == EISDIR) {
        // Became a directory since it was listed.
        int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return fail(detail::os_error(errno, error::op("openat", name)));
        Fd fd(child);
        TVL_TRY(remove_tree_contents(fd.get()));
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(detail::os_error(errno, error::op("unlinkat", name)));
        continue;
      }
      return fail(detail::os_error(errno, error::op("unlinkat", name)));
    }
  }
  return {};
}

// ---- walk -----------------------------------------------------------------------

namespace {

// Holds references to the root path and the visitor, so both must outlive it; walk() keeps it on
// the stack for one call.
struct Walker {
  const fs::path& root;
  const WalkVisitor& visit;
  WalkOptions options;

  // Visits what lies in the directory `fd`, whose path below the root is `rel`. For a root holding
  // b, which holds c, the visitor sees "b" at depth 1 and then "b/c" at depth 2; with
  // children_first it sees "b/c" before "b". The reader and the child's descriptor stay open
  // during the recursion, so nesting costs two descriptors a level.
  Result<void> dir(int fd, const fs::path& rel, std::size_t depth) {
    auto reader = platform::DirReader::open(fd);
    if (!reader) return fail(detail::walk_error(root / rel, error_number(reader.error())));
    while (auto item = reader->next()) {
      if (!*item) return fail(detail::walk_error(root / rel, error_number(item->error())));
      DirEntry& e = **item;
      WalkEntry entry{rel / e.name, e.type, depth};
      WalkStep step = WalkStep::Continue;
      if (!options.children_first) step = TVL_TRY(visit(entry));
      if (e.is_dir() && step == WalkStep::Continue) {
        // The type comes from the listing and may be out of date. If a link has taken the
        // directory's place, O_NOFOLLOW makes the open fail and the walk ends with that error.
        int child = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return fail(detail::walk_error(root / entry.relative, errno));
        Fd child_fd(child);
        TVL_TRY(dir(child_fd.get(), entry.relative, depth + 1));
      }
      // The returned step has no effect here, as the subtree has already been walked; an error
      // still ends the walk.
      if (options.children_first) TVL_TRY(visit(entry));
    }
    return {};
  }

  static int error_number(const AppError& e) {
    if (const auto* io = e.io_error()) return io->code.value();
    // Stands in when the error carries no system number, since walk_error() needs one for its
    // text.
    return EIO;
  }
};

}  // namespace

Result<void> walk(const fs::path& root, const WalkVisitor& visit, WalkOptions options) {
  // Opened without O_NOFOLLOW, so a root that is itself a link is followed; links met below it are
  // not.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(detail::walk_error(root, errno));
  Fd root_fd(fd);
  const WalkEntry root_entry{fs::path(), EntryType::Directory, 0};
  if (options.include_root && !options.children_first) {
    if (TVL_TRY(visit(root_entry)) == WalkStep::SkipSubtree) return {};
  }
  Walker w{root, visit, options};
  TVL_TRY(w.dir(root_fd.get(), fs::path(), 1));
  if (options.include_root && options.children_first) TVL_TRY(visit(root_entry));
  return {};
}

}  // namespace tvl::safe_fs
