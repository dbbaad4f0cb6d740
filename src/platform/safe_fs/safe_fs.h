#pragma once
// tvl::safe_fs — file access under the managed roots that no link can
// redirect, file identity, staging directories and the disk budget.
//
// Owns:
//  * `Fd`, an owned descriptor (closed on destruction).
//  * `FileIdentity` (device, inode, birth time) with its JSON form, and the
//    errors `wrong_identity`, `relative_components`, `platform::invalid_path`.
//  * `platform`: the no-follow primitives. A path is never resolved in one
//    system call: it is opened from "/" one directory at a time, each step
//    relative to the descriptor before it with O_NOFOLLOW, so a link planted
//    anywhere along the way ends the walk with an Io error. Type and identity
//    are read through the descriptor that is then used, and recorded
//    identities are compared right before acting, so a swap between check
//    and use is refused. Renames never replace an existing entry.
//  * a descriptor-based directory reader and a recursive walk that never
//    follows links inside the walked tree (an entry type the file system does
//    not report is asked of fstatat without following links), and
//    descriptor-relative removal of a tree.
//  * `platform::StagingDirectory` (a new 0700 directory; files created only
//    relative to its descriptor), `StagingCleanup` (removes the staging tree
//    when dropped, only while the path still names the object it created,
//    and only through descriptors), `DiskBudget` and `available_data_space`
//    (free space minus a reserve of max(64 MiB, 5 %)). Free space is what
//    the caller's Env reports, so that a test can make the disk "full".
//
// Every path handed to `platform` must be absolute with plain names only
// ("." and repeated separators disappear; ".." is refused). Failing system
// calls are Io errors carrying the OS error number; those of a call given a
// path are told as that path's failure (`AppError::about`), the names met
// on the way meaning nothing to the user.
//
// Thread safety: no shared state; every call is synchronous on the calling
// thread and takes no lock. A StagingDirectory or a guard is owned by one
// thread at a time. Logging (a failed staging clean-up) is the only side
// channel.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

struct stat;

namespace tvl::env {
class Env;
}

namespace tvl::safe_fs {

// An owned file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;
  // A close-on-exec duplicate (the same open file description).
  Result<Fd> dup() const;

 private:
  int fd_ = -1;
};

struct Birth {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Birth&) const = default;
};

// The identity of one directory, or one regular file with exactly one link.
struct FileIdentity {
  // Device of the file system: major << 32 | minor.
  std::uint64_t volume = 0;
  // Inode number as 8 little-endian bytes, then 8 zero bytes.
  std::array<std::uint8_t, 16> object{};
  // Creation time, when the file system reports one. An absent birth equals
  // only an absent birth.
  std::optional<Birth> birth;

  bool operator==(const FileIdentity&) const = default;
};

// A device number as FileIdentity's `volume` writes it, from its two halves
// (statx gives them apart) or from a stat's `st_dev`.
std::uint64_t volume_of(std::uint64_t major_number, std::uint64_t minor_number);
std::uint64_t volume_of(dev_t device);

// {"volume": n, "object": [16 bytes], "birth": [s, ns] | null}; reading also
// accepts the three-element array form, an absent birth, and unknown keys.
Result<void> json_read(json::Node in, FileIdentity& out);
void json_write(json::Writer& w, const FileIdentity& id);

// Conflict "文件对象已改变: {path}".
AppError wrong_identity(const std::filesystem::path& path);

// The plain-name components of a relative path (empty path: none). A root,
// a leading "." or any ".." fails with Denied "暂存条目必须是无穿越的相对路径".
Result<std::vector<std::string>> relative_components(const std::filesystem::path& path);

enum class EntryType : std::uint8_t { Directory, Regular, Symlink, Other };

// One directory entry: raw name bytes and its own type (links not followed).
struct DirEntry {
  std::string name;
  EntryType type = EntryType::Other;
  bool is_dir() const { return type == EntryType::Directory; }
};

class StagingCleanup;

// What opening a path does about directories that do not exist.
enum class OnMissing : std::uint8_t { Fail, Create };

namespace platform {

// Denied "操作路径必须是无链接的绝对路径: {path}".
AppError invalid_path(const std::filesystem::path& path);

struct ParentDir {
  Fd dir;
  std::string name;  // the final component
};

// Opens the directory at `path` from "/" step by step; a missing directory
// fails with an Io error (ENOENT), or with OnMissing::Create is made (0777
// under the umask).
Result<Fd> directory(const std::filesystem::path& path, OnMissing missing);
// Continues from an owned directory descriptor through plain names.
Result<Fd> descend(Fd start, std::span<const std::string> names, OnMissing missing);
// The parent directory (opened like `directory`) and the final name. The
// root alone, or a path ending in "..", is invalid.
Result<ParentDir> parent(const std::filesystem::path& path, OnMissing missing);
Result<void> create_dir_all(const std::filesystem::path& path);
// Creates the last directory (its parents when missing); an existing entry
// is an Io error (EEXIST).
Result<void> create_dir(const std::filesystem::path& path);

// The identity of `name` inside `dir` ("." for the directory itself), none
// when the entry is absent, a link, a special file or a hard-linked file.
Result<std::optional<FileIdentity>> identity_at(int dir, const std::string& name);
// The same, with the status of the very object it names (type, links,
// device, inode, size, modification and change times) from the same reading
// in `status`, whenever the entry is there; all zero when it is absent.
Result<std::optional<FileIdentity>> identity_at(int dir, const std::string& name, struct stat& status);
// The same by path; a missing parent gives none. "/" is the root's identity.
Result<std::optional<FileIdentity>> identity(const std::filesystem::path& path);
// The identity of an open descriptor, by the same rules.
Result<std::optional<FileIdentity>> identity_of(int fd);
// The same, with its permission bits (mode & 07777) in `permissions`.
Result<std::optional<FileIdentity>> identity_of(int fd, mode_t& permissions);

// A read-only descriptor of a regular file reached without links. A link or
// special file as the final name: Denied "只允许打开普通文件"; replaced while
// opening: Conflict "文件在打开期间被替换".
Result<Fd> open_regular(const std::filesystem::path& path);
// Proves that `path` still names the open regular file `file` and that both
// have exactly one link; else wrong_identity(path).
Result<void> verify_regular_at(int file, const std::filesystem::path& path);
// The same for the name `name` inside the open directory `dir` (`path`
// names it in errors): a walk that holds the directory open proves each of
// its files without resolving the path again.
Result<void> verify_regular_in(int dir, const std::string& name, int file, const std::filesystem::path& path);
// The same for an open file whose fstat the caller has just read (`opened`),
// which spares reading it again.
Result<void> verify_regular_in(int dir, const std::string& name, const struct ::stat& opened,
                               const std::filesystem::path& path);
// A read-write descriptor of the file a download writes (Transfer::Start: a
// new file, mode 0600) or resumes (Transfer::Resume: the existing file with
// one link), verified against the path.
enum class Transfer : std::uint8_t { Start, Resume };
Result<Fd> open_transfer(const std::filesystem::path& path, Transfer transfer);
// A write-only descriptor of a new file (mode 0666 under the umask); any
// existing entry fails (EEXIST).
Result<Fd> create_new_at(int dir, const std::string& name);
// The same under `parent(path, OnMissing::Create)`.
Result<Fd> create_new(const std::filesystem::path& path);
// The folder `name` inside the open directory `dir`, opened without
// following a link, as `descend` opens one step (made first with
// OnMissing::Create, where a new name spares the failed open).
Result<Fd> open_dir_at(int dir, const std::string& name, OnMissing missing);

// Reads the entries of an open directory on a fresh open file description,
// in the order the file system returns them; "." and ".." skipped. An entry
// whose type the file system does not report is examined with fstatat
// without following links.
class DirReader {
 public:
  // Opens a reader on the directory `dir` (the descriptor stays the caller's).
  static Result<DirReader> open(int dir);
  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry, an Io error item, or none at the end.
  std::optional<Result<DirEntry>> next();
  // The descriptor the reader reads (valid while the reader lives).
  int fd() const;

 private:
  explicit DirReader(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*
};

// The entries of the directory at `path`, after proving it is the object
// identified by `expected` (else wrong_identity(path)).
Result<DirReader> directory_entries(const std::filesystem::path& path, const FileIdentity& expected);

// Moves `from` to `to` without ever replacing an existing entry
// (renameat2 RENAME_NOREPLACE; Conflict "目标已存在: {to}"). With `expected`
// the source must still be that object (else wrong_identity(from)) and the
// destination's parent must exist; without it the source must be a directory
// or a regular file (Denied "不支持移动链接或特殊文件") and missing
// destination directories are created.
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::optional<FileIdentity>& expected);

// fsync of an open descriptor (Io on failure).
Result<void> sync(int fd);

// Whether the absolute path `path` (a C string) now names the directory
// `device`/`inode`, reached from "/" without following a link at any step:
// the kernel's own walk with every link refused (open_no_links, one call),
// or, where that call is not there, one no-follow openat a component, each
// below the one before. A plain lstat
// would follow a link swapped in for any folder above and still find the
// folder where it was moved. False for anything else, errors included.
bool names_directory(const char* path, dev_t device, ino_t inode);

// Where the directory held open as `dir` is now, by the kernel's own name
// of it: the path, when a link-free walk from "/" names that very folder
// again; none when it was removed, or its name cannot be proven (a folder
// moved away keeps its descriptor, so this is how the walk learns where).
std::optional<std::filesystem::path> directory_now(int dir);

// Descriptors of directories opened from "/" without following links, kept
// so that the entries of one directory do not each walk the whole path
// again. Before each use the path is proven (names_directory) to still name
// the very directory the descriptor holds (same device and inode, which
// cannot be reused while the descriptor is open); otherwise the directory
// is opened again. A miss opens the directory below its cached parent when
// that is held. At most kEntries are held; a descriptor handed out stays
// valid until kEntries - 1 further lookups. Not thread-safe: one per task.
//
// A caller that only reads through the folders (never creates, renames or
// removes anything in them) may ask for Proof::OncePerPass: a folder proven
// or opened since the last begin_pass is then used as held, without another
// proof. What it reads is the content of a folder that was at the path when
// the pass began; any step that changes something later proves its folders
// again as always.
class DirCache {
 public:
  static constexpr std::size_t kEntries = 8;

  enum class Proof : std::uint8_t { Always, OncePerPass };

  // The directory at `path` (as `directory` with OnMissing::Fail).
  Result<int> dir(const std::filesystem::path& path);
  // The parent of `path` and its final name (as `parent` with
  // OnMissing::Fail).
  struct Parent {
    int dir = -1;
    std::string name;
  };
  Result<Parent> parent(const std::filesystem::path& path, Proof proof = Proof::Always);

  // The held parent of `path` and its final name once something was just
  // moved into it, proven again now (names_directory) against the very
  // folder held, and so proven in this pass; none when that folder is not
  // held or the path no longer names it. Nothing is opened again: a folder
  // moved away took what was moved into it along, which the caller then
  // looks for the plain way.
  std::optional<Parent> held_parent(const std::filesystem::path& path);
  // The folder of `path` that held_parent last found no longer at its path,
  // still held (until the next such find): where it went can be read from
  // it (directory_now). None for any other folder.
  std::optional<int> let_go_parent(const std::filesystem::path& path) const;

  // The held parent of `path` and its final name once something was just
  // moved into it through that folder, not proven again now: the folder is
  // marked with `tag` instead, and its proof is owed. Its next use proves it
  // whatever the pass (and clears the mark when the path still names it),
  // as does prove_marked, and so does dropping it to make room. None when
  // the folder is not held. Many moves into one folder then cost one proof
  // of it after the last, the proofs before each further move (which every
  // change makes) standing for those after the moves before it.
  std::optional<Parent> mark_moved_into(const std::filesystem::path& path, std::uint64_t tag);
  // Whether a marked folder was found no longer at its path (and let go)
  // since the last prove_marked: what was moved into it went with it.
  bool lost_marked() const { return !lost_.empty(); }
  // The tags of the marked folders found gone so far, in the order found.
  const std::vector<std::uint64_t>& lost_tags() const { return lost_; }
  // Proves every marked folder now and clears the marks: the tags of those
  // whose proof failed, now or at an earlier use since the last call, in
  // ascending order.
  std::vector<std::uint64_t> prove_marked();

  // Starts a pass: every folder is proven again at its next use.
  void begin_pass() { ++pass_; }

 private:
  struct Entry {
    std::string path;  // lexically normal
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    // The pass in which the folder was last proven or opened.
    std::uint64_t proven = 0;
    // Set by mark_moved_into: a proof is owed.
    std::optional<std::uint64_t> mark;
  };
  // Proves `e` (names_directory); a failed proof of a marked folder is
  // noted in lost_. Clears the mark either way.
  bool prove(Entry& e);
  // dir for a path already lexically normal.
  Result<int> dir_normal(std::string_view key, Proof proof = Proof::Always);
  Result<int> keep(std::string path, Fd fd);
  std::vector<Entry> entries_;  // least recently used first
  // 0 until the first pass begins: OncePerPass proves every use until then.
  std::uint64_t pass_ = 0;
  std::vector<std::uint64_t> lost_;
  // See let_go_parent.
  std::string let_go_path_;
  Fd let_go_;
};

// open_regular for the name `name` inside the open directory `dir`
// (`path` names it in errors). With `opened`, what fstat read of the opened
// file through its descriptor.
Result<Fd> open_regular_at(int dir, const std::string& name, const std::filesystem::path& path,
                           struct ::stat* opened = nullptr);
// The same for a caller that has just read the name's own metadata
// (`before`, by fstatat without following a link): the file opened must
// still be that object.
Result<Fd> open_regular_seen(int dir, const std::string& name, const std::filesystem::path& path,
                             const struct ::stat& before, struct ::stat* opened = nullptr);

// rename for two open parents: moves `from_name` in `from_dir` to `to_name`
// in `to_dir`, never replacing (Conflict "目标已存在: {to}"), after proving
// the source is still `expected` (else wrong_identity(from)). `from` and
// `to` name the paths in errors.
Result<void> rename_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                       const FileIdentity& expected, const std::filesystem::path& from,
                       const std::filesystem::path& to);

// A private directory the application creates itself (mode 0700), with an
// open descriptor through which files are created. Dropping it closes the
// descriptor and removes nothing.
class StagingDirectory {
 public:
  // The parent must exist; the directory must not (EEXIST is Io).
  static Result<StagingDirectory> create(const std::filesystem::path& path);

  // A new file at a relative path of plain names (missing directories made,
  // 0777 under the umask); Denied "暂存条目必须是无穿越的相对路径" otherwise.
  Result<Fd> create_file(const std::filesystem::path& relative) const;
  Result<void> create_dir_all(const std::filesystem::path& relative) const;
  // Proves the path still names the open directory; Conflict
  // "解压暂存目录已被替换" otherwise.
  Result<void> verify_path() const;
  // A guard that removes the directory when dropped.
  Result<StagingCleanup> cleanup_guard() const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  StagingDirectory(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  Fd fd_;
};

}  // namespace platform

// Removes the staging tree when dropped, unless disarmed: only when the path
// still names the identified directory (checked twice), and only through
// descriptors (the directory is opened without following links, proven to
// be the object, emptied with descriptor-relative unlinks, then removed
// from its parent). Anything else at the path is left alone; a directory
// already gone needs no work. A failure is logged as a warning ("could not
// clean owned staging"), never reported.
class StagingCleanup {
 public:
  StagingCleanup(FileIdentity identity, std::filesystem::path path)
      : staging_identity_(std::move(identity)), staging_path_(std::move(path)) {}
  StagingCleanup(StagingCleanup&& other) noexcept;
  StagingCleanup& operator=(StagingCleanup&& other) noexcept;
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup();

  // Keeps the staged directory: dropping the guard then does nothing.
  void disarm() { disarmed_ = true; }
  bool disarmed() const { return disarmed_; }
  const FileIdentity& staging_identity() const { return staging_identity_; }
  const std::filesystem::path& staging_path() const { return staging_path_; }

  // The removal the destructor does, reporting its failure; disarms the
  // guard either way. Absent or foreign objects are not failures.
  Result<void> remove_now();
  // Removes the directory `path` names now, as remove_now does; a path that
  // is gone, or names anything but a plain directory, is left alone.
  static Result<void> remove_named(const std::filesystem::path& path);

 private:
  FileIdentity staging_identity_;
  std::filesystem::path staging_path_;
  bool disarmed_ = false;
};

// Removes everything inside the open directory `dir` without following
// links, through descriptor-relative unlinks. The directory itself stays.
Result<void> remove_tree_contents(int dir);

// ---- Recursive walk ---------------------------------------------------------

struct WalkEntry {
  std::filesystem::path relative;  // relative to the walked root; empty for the root
  EntryType type = EntryType::Other;
  std::size_t depth = 0;  // 1 for entries directly inside the root
};

enum class WalkStep : std::uint8_t { Continue, SkipSubtree };

struct WalkOptions {
  // Directories are visited after their children (SkipSubtree is then
  // meaningless).
  bool children_first = false;
  // The root itself is visited too (first, or last with children_first).
  bool include_root = false;
};

using WalkVisitor = std::function<Result<WalkStep>(const WalkEntry&)>;

// Walks below `root` in the order the file system lists each directory. The
// root may be reached through a link; nothing inside it is followed. A
// failure to open or read a directory is an Io error ("walk" text naming the
// path); the visitor's error ends the walk and is returned as it is.
Result<void> walk(const std::filesystem::path& root, const WalkVisitor& visit, WalkOptions options = {});

// ---- Free space and the disk budget -----------------------------------------

// Bytes available to unprivileged users on the volume holding the path, as
// a bare function: the form the file engine's hooks keep. Everything else
// takes the measurement from an Env.
using FreeSpace = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// `env.free_space` as a FreeSpace; the Env must outlive the function.
FreeSpace free_space_of(const env::Env& env);

inline constexpr std::uint64_t kMinimumReserve = 64ull << 20;
inline constexpr std::uint64_t kRecheckBytes = 32ull << 20;

// What may be used of `available` bytes: available − max(available/20,
// 64 MiB), or 0.
std::uint64_t usable_of(std::uint64_t available);
// usable_of what the Env reports for the volume holding `path`.
Result<std::uint64_t> available_data_space(const std::filesystem::path& path, const env::Env& env);

// Charged by one copy or write operation before each chunk it writes.
class DiskBudget {
 public:
  // remaining = available_data_space(target), until_recheck = 32 MiB,
  // measured through the Env (which must outlive the budget) or a bare
  // function.
  static Result<DiskBudget> open(std::filesystem::path target, const env::Env& env);
  static Result<DiskBudget> open(std::filesystem::path target, FreeSpace free_space);
  DiskBudget(std::filesystem::path target, std::uint64_t remaining, std::uint64_t until_recheck, const env::Env& env);
  DiskBudget(std::filesystem::path target, std::uint64_t remaining, std::uint64_t until_recheck,
             FreeSpace free_space);

  // Measures again when `bytes` ≥ until_recheck (never raising the budget);
  // Invalid "磁盘空间不足：需要 {bytes} 字节，可用 {remaining} 字节" when it
  // does not fit (budget unchanged).
  Result<void> charge(std::uint64_t bytes);
  // The same test without deducting or measuring.
  Result<void> require(std::uint64_t bytes) const;

  const std::filesystem::path& target_path() const { return target_path_; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t until_recheck() const { return until_recheck_; }

 private:
  std::filesystem::path target_path_;
  std::uint64_t remaining_;
  std::uint64_t until_recheck_;
  FreeSpace free_space_;
};

}  // namespace tvl::safe_fs
