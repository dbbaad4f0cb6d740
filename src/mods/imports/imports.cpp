#include "mods/imports/imports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/error/texts.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "games/plugins/plugins.h"
#include "mods/imports/import_points.h"
#include "mods/mod_library/received.h"
#include "platform/logging/logging.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/file_stamp.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::imports {

std::mutex IMPORT_LOCK;

namespace import_points {
namespace {
thread_local Hook current_hook;
}
ScopedHook::ScopedHook(Hook hook) : previous_(std::exchange(current_hook, std::move(hook))) {}
ScopedHook::~ScopedHook() { current_hook = std::move(previous_); }
void reach(std::string_view point) {
  if (current_hook) current_hook(point);
}
}  // namespace import_points

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "imports";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kExtensions[] = {".jar", ".zip", ".mrpack", ".7z", ".rar", ".tar.gz", ".tgz"};
// What the review says beside the plan, by catalog key: what the staging did
// (a note) and what the hash does not prove (a warning).
constexpr std::string_view kWarnings[] = {"note.import_snapshot", "warning.import_sha256"};

// The stored reason of a plan the user discarded.
constexpr std::string_view kDiscardedWhy = "用户放弃未执行的导入计划";

AppError changed() {
  return AppError::conflict("Import source changed while reading; retained scratch is not approved")
      .keyed("import.source_changed", {});
}
AppError denied() {
  return AppError::denied("Import staging path was redirected").keyed("import.staging_redirected", {});
}
AppError links() { return AppError::denied("Import paths cannot contain symbolic links").keyed("import.link_in_path", {}); }

// lstat without following a final link: the metadata, none when nothing is
// there, or the Io error.
Result<std::optional<struct stat>> lstat_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail(AppError::io_errno(errno, error::op("lstat", path)));
}

Result<void> regular(std::uint32_t mode, std::uint64_t size, std::uint64_t links_count) {
  if (S_ISLNK(mode)) return fail(links());
  if (!S_ISREG(mode))
    return fail(AppError::denied("Import source must be an ordinary archive file, never a directory or special file")
                    .keyed("import.not_regular", {}));
  if (size > kMaxImportBytes)
    return fail(AppError::invalid("Import archive exceeds the 4 GiB limit").keyed("import.too_large", {}));
  // No name left: the file read was replaced or removed since it was opened.
  if (links_count == 0) return fail(changed());
  if (links_count != 1)
    return fail(AppError::denied("Hard-linked archives are not accepted for import").keyed("import.hard_linked", {}));
  return {};
}

Result<Stamp> stamp(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail(AppError::io_errno(errno, error::op_fd("statx", fd, "import source")));
  TVL_TRY(regular(sx.stx_mode, sx.stx_size, sx.stx_nlink));
  if (!(sx.stx_mask & STATX_MTIME)) return fail(AppError::io(std::make_error_code(std::errc::not_supported)));
  Stamp s;
  s.device = safe_fs::volume_of(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = sx.stx_ino;
  s.links = sx.stx_nlink;
  s.status_change = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  s.mode = sx.stx_mode;
  if (sx.stx_mask & STATX_BTIME) s.birth = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  s.size = sx.stx_size;
  s.modification = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  return s;
}

// The picked file, or a folder on its way, that this user may not read or
// enter: named, so the user knows which permission to give.
AppError unreadable(const fs::path& picked) {
  const std::string shown = paths::display_path(picked);
  return AppError::denied(fmt::format("无法读取文件: {}，当前用户没有读取它或进入其所在文件夹的权限", shown))
      .keyed("import.unreadable", {{"path", shown}});
}

bool permission_refused(int err) { return err == EACCES || err == EPERM; }

// A picked path with nothing there, named.
AppError missing(const fs::path& picked) {
  const std::string shown = paths::display_path(picked);
  return AppError::not_found(fmt::format("文件不存在: {}", shown)).keyed("import.missing", {{"path", shown}});
}

// The disk-space refusal, under the import's key: the same display text as
// the budget's, with the file's name.
AppError short_of_space(std::string_view name, std::uint64_t needed, std::uint64_t available) {
  return AppError::invalid(fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", needed, available))
      .keyed("import.no_space",
             {{"name", std::string(name)}, {"needed", std::to_string(needed)}, {"available", std::to_string(available)}});
}

bool out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// An error of the operating system (its code, nothing carried), told with
// the path it concerns and the system's reason in words; anything else as
// it is.
AppError told_io(AppError e, const fs::path& path) {
  const auto* io = e.io_error();
  if (io == nullptr || io->inner != nullptr || !io->code) return e;
  if (io->code.category() != std::system_category() && io->code.category() != std::generic_category()) return e;
  const std::string shown = paths::display_path(path);
  const std::string reason = io->code.message();
  return AppError::other(fmt::format("导入时无法读写 {}：{}", shown, reason))
      .keyed("import.io_failed", {{"path", shown}, {"reason", reason}});
}

template <typename T>
Result<T> about(Result<T> r, const fs::path& path) {
  if (!r) return fail(told_io(std::move(r).error(), path));
  return r;
}

Result<safe_fs::Fd> open_source(const fs::path& canonical) {
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(links());
    if (permission_refused(errno)) return fail(unreadable(canonical));
    return fail(AppError::io_errno(errno, error::op("open", canonical)));
  }
  return safe_fs::Fd(fd);
}

Result<fs::path> selected_path(const transaction::FileEngine& engine, const fs::path& path) {
  const auto traversing = [&] {
    for (const auto& part : path)
      if (part == "..") return true;
    return false;
  };
  if (!path.is_absolute() || traversing())
    return fail(AppError::denied("Import requires an absolute, non-traversing selected path")
                    .keyed("import.not_absolute", {{"path", paths::display_path(path)}}));

  std::vector<fs::path> parts(path.begin(), path.end());
  // Trailing separators give an empty last component; they add nothing.
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  fs::path prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (permission_refused(errno)) return fail(unreadable(path));
      if (errno == ENOENT) return fail(missing(path));
      return fail(told_io(AppError::io_errno(errno, error::op("lstat", prefix)), path));
    }
    if (S_ISLNK(st.st_mode)) return fail(links());
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
      return fail(AppError::denied("Import path ancestors must be ordinary directories")
                      .keyed("import.ancestor_not_folder", {{"path", paths::display_path(prefix)}}));
  }

  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return fail(missing(path));
  if (ec) return fail(told_io(AppError::io(ec, error::op("canonicalize", path)), path));
  const auto& layout = engine.paths();
  const bool internal = paths::starts_with(canonical, layout.root()) ||
                        (layout.control_root() && paths::starts_with(canonical, *layout.control_root()));
  if (internal)
    return fail(AppError::denied("Manager database, secrets and internal files cannot be imported")
                    .keyed("import.internal_file", {}));

  const auto st = TVL_TRY(about(lstat_at(canonical), path));
  if (!st) return fail(missing(path));
  auto ordinary = regular(st->st_mode, static_cast<std::uint64_t>(st->st_size), st->st_nlink);
  // A folder is told as one, before the refusal of whatever is not a regular file.
  if (S_ISDIR(st->st_mode))
    return fail(AppError::denied("Import source must be an ordinary archive file, never a directory or special file")
                    .keyed("import.folder", {{"path", paths::display_path(path)}}));
  TVL_TRY(std::move(ordinary));
  return canonical;
}

Result<void> unchanged(const transaction::FileEngine& engine, const fs::path& picked, const fs::path& canonical,
                       int source, const Stamp& expected) {
  const auto again = TVL_TRY(selected_path(engine, picked));
  if (!paths::same_path(again, canonical)) return fail(changed());
  if (TVL_TRY(stamp(source)) != expected) return fail(changed());
  const auto fresh = TVL_TRY(open_source(canonical));
  if (TVL_TRY(stamp(fresh.get())) != expected) return fail(changed());
  return {};
}

Result<void> managed_path(const transaction::FileEngine& engine, const fs::path& path) {
  const auto& layout = engine.paths();
  TVL_TRY(layout.stable_directory(layout.root()));
  if (!paths::starts_with(path, layout.staging()))
    // fault: every caller names a path it built below staging
    return fail(AppError::denied("Import output must remain in manager staging"));
  const auto relative = path.lexically_relative(layout.root());
  // fault: a path below staging is below the data folder
  if (relative.empty() || *relative.begin() == "..") return fail(AppError::denied("Invalid staging path"));
  fs::path prefix = layout.root();
  for (const auto& part : relative) {
    prefix /= part;
    const auto st = TVL_TRY(lstat_at(prefix));
    if (!st) break;  // the rest is not created yet
    if (S_ISLNK(st->st_mode)) return fail(links());
  }
  const fs::path staging[] = {layout.staging()};
  const auto resolved = TVL_TRY(paths::ensure_within(path, staging));
  if (!paths::same_path(resolved, path)) return fail(denied());
  return {};
}

Result<void> absent(const fs::path& path) {
  // fault: the folder is named by a fresh random id
  if (TVL_TRY(lstat_at(path))) return fail(AppError::conflict("Import never takes over an existing artifact or namespace"));
  return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  while (true) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(AppError::io_errno(errno, error::op_fd("read", fd, "import source")));
  }
}

// Streams the source from its current offset through a limit of size + 1
// bytes, so that a source that grew is caught without reading it to its
// end. `each` sees every chunk.
Result<std::string> stream(int source, std::uint64_t size, const runtime::CancellationToken& cancel,
                           const std::function<Result<void>(std::span<const std::uint8_t>)>& each) {
  std::vector<std::uint8_t> buffer(kChunk);
  util::Sha256 hash;
  std::uint64_t total = 0;
  const std::uint64_t limit = size + 1;
  while (total < limit) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - total));
    const auto n = TVL_TRY(read_some(source, std::span(buffer.data(), want)));
    if (n == 0) break;
    total += n;
    if (total > size) return fail(changed());
    const std::span<const std::uint8_t> chunk(buffer.data(), n);
    if (each) TVL_TRY(each(chunk));
    hash.update(chunk);
  }
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  if (total != size) return fail(changed());
  return hash.finish_hex();
}

bool tar_name(std::string_view name) {
  const auto lower = utf8::ascii_lower(name);
  return lower.ends_with(".tar.gz") || lower.ends_with(".tgz");
}

struct SourceRead {
  std::string sha256;
  std::optional<error::NativeMessage> tar_problem;
};

// The one read of the source, from its start, hashing it as `stream` does
// and handing every chunk to `each` (the scratch copy). A tar is read by the
// walk of the whole archive, which pulls the bytes it decodes from this same
// read: a compressed stream cut short or altered (its end, its checks) or a
// walk that cannot reach the end marker is told here, where a zip's or 7z's
// heads already tell it, with no further pass over the file. Only a refusal
// the archive module words as one of the archive's own ("archive.…") is
// kept; anything the read of the source or `each` met ends the import.
Result<SourceRead> read_source(const transaction::FileEngine& engine, int source, std::uint64_t size,
                               const runtime::CancellationToken& cancel, bool tar,
                               const std::function<Result<void>(std::span<const std::uint8_t>)>& each) {
  if (!tar) return SourceRead{TVL_TRY(stream(source, size, cancel, each)), std::nullopt};
  util::Sha256 hash;
  std::uint64_t total = 0;
  const std::uint64_t limit = size + 1;
  std::optional<AppError> source_error;
  const archive::ReadFn read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    const auto failed = [&](AppError e) -> Result<std::size_t> {
      if (!source_error) source_error = e;
      return fail(std::move(e));
    };
    if (cancel.is_cancelled()) return failed(AppError::cancelled());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), kChunk, limit - total}));
    if (want == 0) return std::size_t{0};
    auto n = read_some(source, buffer.first(want));
    if (!n) return failed(std::move(n).error());
    total += *n;
    if (total > size) return failed(changed());
    const std::span<const std::uint8_t> chunk(buffer.data(), *n);
    if (each)
      if (auto handed = each(chunk); !handed) return failed(std::move(handed).error());
    hash.update(chunk);
    return *n;
  };
  auto walked = archive::check_tar_whole(read, cancel, engine.env());
  if (source_error) return fail(std::move(*source_error));
  if (!walked && walked.error().is(error::Kind::Cancelled)) return fail(std::move(walked).error());
  SourceRead out;
  if (!walked) {
    auto told = walked.error().presentation();
    if (told.key.starts_with("archive.")) out.tar_problem = std::move(told);
  }
  // Whatever the walk left unread (past a refusal) is copied and hashed all
  // the same.
  std::vector<std::uint8_t> rest(kChunk);
  for (;;) {
    const std::size_t n = TVL_TRY(read(rest));
    if (n == 0) break;
  }
  if (source_error) return fail(std::move(*source_error));
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  if (total != size) return fail(changed());
  out.sha256 = hash.finish_hex();
  return out;
}

Result<safe_fs::Fd> create_scratch(const fs::path& path) {
  auto parent = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Fail));
  const int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  if (fd < 0) return fail(AppError::io_errno(errno, error::op("openat", path)));
  return safe_fs::Fd(fd);
}

// The name checks of step one: one portable UTF-8 name of an archive type.
Result<std::string> import_filename(const fs::path& path) {
  const std::string name = path.filename().native();
  // A folder is told as one whatever its name; only a folder that is there
  // is looked at, so that every other name is checked before the path.
  const auto a_folder = [&] {
    struct stat st {};
    return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The user's path, named in the words of each refusal below; a folder
  // picked is told as one.
  const std::string shown = paths::display_path(path);
  if (name.empty() || !utf8::is_valid(name))
    return fail(AppError::invalid("Import filename must be valid UTF-8")
                    .keyed(a_folder() ? "import.folder" : "import.bad_filename", {{"path", shown}}));
  if (name.size() > 180 || name.starts_with('.') || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return fail(AppError::invalid("Import requires a single portable filename")
                    .keyed("import.bad_filename", {{"path", shown}}));
  TVL_TRY(plugins::validate_relative_path(name, plugins::DotPath::Refused));
  TVL_TRY(paths::safe_join("filename-check", name));
  const auto lower = utf8::ascii_lower(name);
  bool archive = false;
  for (auto ext : kExtensions) archive = archive || lower.ends_with(ext);
  if (!archive)
    return fail(AppError::unsupported("Only jar/zip/mrpack/7z/rar/tar.gz/tgz archives can be imported")
                    .keyed(a_folder() ? "import.folder" : "import.not_archive_type", {{"path", shown}}));
  return name;
}

struct Staged {
  std::string artifact_id;
  std::string sha256;
  std::uint64_t size = 0;
  // What the walk of a whole tar found wrong with it (see read_source).
  std::optional<error::NativeMessage> tar_problem;
  // Removes the scratch directory unless the stored plan comes to read it.
  std::optional<safe_fs::StagingCleanup> cleanup;
  // The source as read, held open, with its canonical path and its stamp;
  // the scratch file as written, held open, with its status once flushed.
  fs::path canonical;
  safe_fs::Fd source;
  Stamp stamp;
  safe_fs::Fd scratch;
  safe_fs::FileStamp written;
};

// Steps five to seventeen: the source is validated, copied into its
// scratch file and checked, in one read, before the write lock is taken: a
// large archive's read (a tar's walk decodes all of it) would otherwise
// hold every other change of files behind it. The source's stamp taken
// before the read is proven again after it, and once more under the write
// lock before the plan is made (see prove_staged). The copy is charged to the staging volume's disk
// budget before each chunk is written, after the whole file was required
// twice (the scratch copy and the plan's copy of it), so that the import
// never eats into the space kept free; the token is looked at between
// chunks. Whatever fails from the scratch directory's making on leaves
// nothing in it (the guard). The scratch folder is this import's alone (a
// new name, IMPORT_LOCK held): nothing else writes there meanwhile.
Result<Staged> stage_copy(const transaction::FileEngine& engine, const fs::path& picked, const fs::path& scratch,
                          const fs::path& destination, const runtime::CancellationToken& cancel) {
  const auto canonical = TVL_TRY(selected_path(engine, picked));
  auto source = TVL_TRY(about(open_source(canonical), picked));
  const auto expected = TVL_TRY(about(stamp(source.get()), picked));
  TVL_TRY(about(unchanged(engine, picked, canonical, source.get(), expected), picked));

  TVL_TRY(managed_path(engine, scratch));
  TVL_TRY(managed_path(engine, destination));
  TVL_TRY(absent(destination.parent_path()));
  const auto scratch_root = scratch.parent_path().parent_path();
  const std::string name = scratch.filename().string();
  TVL_TRY(about(safe_fs::platform::create_dir_all(scratch_root), scratch_root));
  TVL_TRY(managed_path(engine, scratch_root));
  auto budget = TVL_TRY(about(safe_fs::DiskBudget::open(scratch_root, engine.env()), scratch_root));
  const std::uint64_t needed = expected.size * 2 + transaction::kPlanEntrySpaceMargin;
  if (!budget.require(needed)) return fail(short_of_space(name, needed, budget.remaining()));
  TVL_TRY(about(safe_fs::platform::create_dir(scratch.parent_path()), scratch.parent_path()));
  const auto made = TVL_TRY(about(safe_fs::platform::identity(scratch.parent_path()), scratch.parent_path()));
  if (!made) return fail(denied());
  Staged staged;
  staged.cleanup.emplace(*made, scratch.parent_path());
  TVL_TRY(managed_path(engine, scratch));

  // A write the volume refuses for want of room is the shortage it is.
  std::uint64_t written = 0;
  const auto scratch_error = [&](AppError e) {
    const auto* io = e.io_error();
    if (io != nullptr && io->inner == nullptr && out_of_space(io->code.value()))
      return short_of_space(name, expected.size - written,
                            safe_fs::available_data_space(scratch_root, engine.env()).value_or(0));
    return told_io(std::move(e), scratch);
  };
  auto out = create_scratch(scratch);
  if (!out) return fail(scratch_error(std::move(out).error()));
  const auto read = TVL_TRY(about(
      read_source(engine, source.get(), expected.size, cancel, tar_name(name),
                  [&](std::span<const std::uint8_t> chunk) -> Result<void> {
                    if (!budget.charge(chunk.size()))
                      return fail(short_of_space(name, expected.size - written, budget.remaining()));
                    if (auto w = util::write_all(out->get(), chunk); !w)
                      return fail(scratch_error(std::move(w).error()));
                    written += chunk.size();
                    import_points::reach(import_points::kAfterCopyChunk);
                    return {};
                  }),
      picked));
  if (auto synced = safe_fs::platform::sync(out->get()); !synced) return fail(scratch_error(std::move(synced).error()));
  struct stat flushed {};
  if (::fstat(out->get(), &flushed) != 0)
    return fail(told_io(AppError::io_errno(errno, error::op("fstat", scratch)), scratch));
  TVL_TRY(about(unchanged(engine, picked, canonical, source.get(), expected), picked));
  TVL_TRY(managed_path(engine, scratch));
  import_points::reach(import_points::kAfterRead);
  staged.sha256 = read.sha256;
  staged.size = expected.size;
  staged.tar_problem = read.tar_problem;
  staged.canonical = canonical;
  staged.source = std::move(source);
  staged.stamp = expected;
  staged.scratch = std::move(*out);
  staged.written = safe_fs::FileStamp::of(flushed);
  return staged;
}

// Under the write lock, before the plan is made: what the read proved holds
// for the files as they stand now. The source must still be the file read,
// unchanged (the path naming it, its stamp), else the import is refused as
// a source changed while read. The scratch file the read wrote and hashed
// stands for its digest while its path names it and its status is as when
// it was flushed: the plan then carries that reading instead of hashing the
// file again under the lock (the apply proves it against the file before
// anything changes). Otherwise the plan reads it itself.
Result<std::vector<std::optional<transaction::Fingerprint>>> prove_staged(const transaction::FileEngine& engine,
                                                                          const fs::path& picked,
                                                                          const fs::path& scratch,
                                                                          const Staged& staged) {
  TVL_TRY(about(unchanged(engine, picked, staged.canonical, staged.source.get(), staged.stamp), picked));
  std::vector<std::optional<transaction::Fingerprint>> read;
  struct stat held {};
  struct stat named {};
  if (::fstat(staged.scratch.get(), &held) == 0 && ::lstat(scratch.c_str(), &named) == 0 &&
      S_ISREG(named.st_mode) && staged.written.matches(held) && staged.written.matches(named))
    read.push_back(transaction::Fingerprint{"file", staged.size, staged.sha256});
  return read;
}

// The reviewed plan copies exactly the scratch file, as staged, to a new
// destination.
bool plan_matches(const transaction::FilePlan& plan, const fs::path& scratch, const fs::path& destination,
                  const Staged& staged) {
  if (plan.entries.size() != 1) return false;
  const auto& e = plan.entries.front();
  return e.operation.op == transaction::Op::Copy && paths::same_path(e.operation.src, scratch) &&
         paths::same_path(e.operation.dst, destination) && !e.before && e.source && e.source->kind == "file" &&
         e.source->size == staged.size && e.source->sha256 == staged.sha256 && e.impact == "add";
}

// A discard of an import whose plan ran (or runs): its files are the
// change's, which History rolls back.
AppError discard_ran() {
  return AppError::conflict("导入计划已执行，无法放弃；请在历史记录中回滚").keyed("import.discard_ran", {});
}

// So that no reviewable plan is left behind that registration would refuse.
// The plan is this call's own, not handed out yet: nothing can approve or
// apply it meanwhile.
void mark_failed(const transaction::FileEngine& engine, const std::string& id, const AppError& why) {
  auto r = engine.retire_unapplied(id, why.display());
  if (!r) TVL_LOG(logging::Level::Warn, kLog, {{"error", r.error().debug()}}, "未能将导入计划标记为失败");
}

// Removes a file the import left in staging, and its directory once empty;
// nothing is removed through a link. Failures are only logged: the archive
// is in the library by then.
void remove_staged(const transaction::FileEngine& engine, const fs::path& file) {
  const auto log = [](const AppError& e) {
    TVL_LOG(logging::Level::Warn, kLog, {{"error", e.debug()}}, "未能清理导入暂存文件");
  };
  if (auto ok = managed_path(engine, file); !ok) return log(ok.error());
  auto st = lstat_at(file);
  if (!st) return log(st.error());
  if (*st && S_ISREG((*st)->st_mode)) {
    auto parent = safe_fs::platform::parent(file, safe_fs::OnMissing::Fail);
    if (!parent) return log(parent.error());
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0)
      return log(AppError::io_errno(errno, error::op("unlinkat", file)));
  }
  const auto dir = file.parent_path();
  auto grand = safe_fs::platform::parent(dir, safe_fs::OnMissing::Fail);
  if (!grand) return log(grand.error());
  if (::unlinkat(grand->dir.get(), grand->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    log(AppError::io_errno(errno, error::op("unlinkat", dir)));
}

}  // namespace

void json_write(json::Writer& w, const ImportPreview& p) {
  w.begin_object()
      .field("filename", p.filename)
      .field("sourcePath", p.source_path)
      .field("artifactPath", p.artifact_path)
      .field("sha256", p.sha256)
      .field("size", p.size)
      .field("plan", p.plan)
      .field("warnings", p.warnings);
  if (!p.warning_messages.empty()) w.field("warningMessages", p.warning_messages);
  if (p.archive_problem) w.field("archiveProblem", *p.archive_problem);
  w.end_object();
}

namespace {

// Whether the staged copy is an archive the app can read, from its heads
// alone: none when it is, the refusal's keyed form when it is not.
Result<std::optional<error::NativeMessage>> archive_problem(const fs::path& scratch,
                                                            const runtime::CancellationToken& cancel) {
  auto file = TVL_TRY(about(safe_fs::platform::open_regular(scratch), scratch));
  auto readable = archive::check_readable(scratch, file.get(), cancel);
  if (readable) return std::optional<error::NativeMessage>{};
  if (readable.error().is(error::Kind::Cancelled)) return fail(std::move(readable).error());
  return std::optional<error::NativeMessage>(readable.error().presentation());
}

Result<ImportPreview> plan_staged(const transaction::FileEngine& engine, const fs::path& path,
                                  const runtime::CancellationToken& cancel) {
  std::lock_guard import_lock(IMPORT_LOCK);
  const auto filename = TVL_TRY(import_filename(path));
  const auto artifact_id = util::random_uuid();
  const auto staging = engine.paths().staging();
  const auto scratch = staging / "import-scratch" / artifact_id / filename;
  const auto destination = staging / "imports" / artifact_id / filename;

  auto staged = TVL_TRY(stage_copy(engine, path, scratch, destination, cancel));
  staged.artifact_id = artifact_id;
  const auto problem = staged.tar_problem ? staged.tar_problem : TVL_TRY(archive_problem(scratch, cancel));

  TVL_TRY(managed_path(engine, scratch));
  TVL_TRY(managed_path(engine, destination));
  TVL_TRY(absent(destination.parent_path()));
  import_points::reach(import_points::kBeforePlan);
  if (cancel.is_cancelled()) return fail(AppError::cancelled());

  const transaction::FileOp ops[] = {transaction::FileOp::copy(scratch, destination)};
  const auto stored = TVL_TRY([&]() -> Result<transaction::FilePlan> {
    auto lock = transaction::write_lock();
    const auto read = TVL_TRY(prove_staged(engine, path, scratch, staged));
    return engine.plan_file_ops_locked(
        ops, error::NativeMessage::make("plan.import_archive", {{"filename", filename}}), read);
  }());
  const auto settle = [&]() -> Result<transaction::FilePlan> {
    auto plan = TVL_TRY(engine.require_review(stored.id));
    if (!plan_matches(plan, scratch, destination, staged))
      // fault: the plan read back is the one stored just above
      return fail(AppError::conflict("Import scratch or destination changed before planning"));
    auto conn = engine.db().conn();
    TVL_TRY(conn->execute(
        "INSERT INTO desktop_archive_imports(transaction_id,artifact_id,filename,size,sha256) VALUES (?1,?2,?3,?4,?5)",
        plan.id, staged.artifact_id, filename, static_cast<std::int64_t>(staged.size), staged.sha256));
    return plan;
  };
  auto plan = settle();
  if (!plan) {
    // The plan can never be applied: its scratch goes with the guard.
    mark_failed(engine, stored.id, plan.error());
    return fail(std::move(plan).error());
  }
  staged.cleanup->disarm();

  ImportPreview preview;
  preview.filename = filename;
  preview.source_path = path;
  preview.artifact_path = destination;
  preview.sha256 = staged.sha256;
  preview.size = staged.size;
  preview.plan = std::move(*plan);
  for (const auto key : kWarnings) preview.warning_messages.push_back(error::NativeMessage::make(key));
  preview.warnings = error::messages_of(preview.warning_messages);
  preview.archive_problem = problem;
  return preview;
}

}  // namespace

Result<ImportPreview> plan_import_archive(const transaction::FileEngine& engine, const fs::path& path,
                                          const runtime::CancellationToken& cancel) {
  // What the system refused and no step told in its own words is told
  // naming the picked file.
  return about(plan_staged(engine, path, cancel), path);
}

namespace {

// A directory name an import makes: a hyphenated lower-case UUID.
bool artifact_name(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace {

// Removes one directory an import made, through descriptors; a link or
// anything that is not the directory it names is left alone. Failures are
// logged: nothing lists the directory any more.
void remove_import_dir(const fs::path& dir) {
  if (auto r = safe_fs::StagingCleanup::remove_named(dir); !r)
    TVL_LOG(logging::Level::Warn, kLog, {{"error", r.error().debug()}}, "未能清理导入暂存目录");
}

// The artifact directories below `root` whose names an import makes.
std::vector<fs::path> artifact_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;  // no such folder, nothing there
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (artifact_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

}  // namespace

Result<void> sweep_scratch(const transaction::FileEngine& engine) {
  const auto staging = engine.paths().staging();
  // The scratch copies, and the destination folders a rolled back copy
  // leaves behind empty.
  auto candidates = artifact_dirs(staging / "import-scratch");
  for (auto& dir : artifact_dirs(staging / "imports")) candidates.push_back(std::move(dir));
  if (candidates.empty()) return {};
  std::vector<std::string> kept;
  {
    auto conn = engine.db().conn();
    kept = TVL_TRY(conn->query_all<std::string>(
        "SELECT d.artifact_id FROM desktop_archive_imports d JOIN file_transactions t ON t.id=d.transaction_id "
        "WHERE t.status NOT IN ('failed','rolled_back')"));
  }
  const std::set<std::string> live(kept.begin(), kept.end());
  for (const auto& dir : candidates)
    if (!live.contains(dir.filename().string())) remove_import_dir(dir);
  return {};
}

Result<void> discard_import(const transaction::FileEngine& engine, std::string_view transaction_id) {
  const auto write = transaction::write_lock();
  std::optional<std::string> artifact_id;
  {
    auto conn = engine.db().conn();
    artifact_id = TVL_TRY(conn->query_optional<std::string>(
        "SELECT artifact_id FROM desktop_archive_imports WHERE transaction_id=?1", transaction_id));
  }
  if (!artifact_id)
    return fail(AppError::not_found(fmt::format("没有可放弃的导入计划: {}", transaction_id))
                    .keyed("import.discard_missing", {}));
  // The engine retires a plan that never ran; one that ran (or runs) is
  // the change's, which History rolls back.
  using transaction::TransactionStatus;
  const auto status = TVL_TRY(engine.retire_unapplied(std::string(transaction_id), kDiscardedWhy));
  if (status != TransactionStatus::Failed && status != TransactionStatus::RolledBack) return fail(discard_ran());
  // Nothing can apply the plan any more: its copy, and a destination folder
  // a rollback left, go at once, under the write lock no apply runs without.
  const auto staging = engine.paths().staging();
  for (const auto* place : {"import-scratch", "imports"}) {
    const auto dir = staging / place / *artifact_id;
    TVL_TRY(managed_path(engine, dir));
    remove_import_dir(dir);
  }
  return {};
}

Result<mod_library::LibraryEntry> register_imported_mod(const transaction::FileEngine& engine,
                                                        std::string_view game_id, std::string_view transaction_id) {
  using Row = std::tuple<std::string, std::string, std::int64_t, std::string>;
  std::optional<Row> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT d.artifact_id,d.filename,d.size,d.sha256 FROM desktop_archive_imports d "
        "JOIN file_transactions t ON t.id=d.transaction_id WHERE d.transaction_id=?1 AND t.status='committed'",
        transaction_id));
  }
  if (!row) return fail(AppError::denied("仅能归类由桌面文件选择器导入且已提交的归档"));
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  auto& [artifact_id, filename, size, sha256] = *row;
  const auto staging = engine.paths().staging();
  mod_library::ArchiveDescription archive;
  archive.id = artifact_id;
  archive.source = staging / "imports" / artifact_id / filename;
  archive.filename = filename;
  archive.sha256 = sha256;
  archive.size = size;
  auto entry = TVL_TRY(mod_library::ingest_import(engine, archive, game.name, game_id));
  remove_staged(engine, staging / "import-scratch" / artifact_id / filename);
  remove_staged(engine, archive.source);
  return entry;
}

}  // namespace tvl::imports
