// Fingerprints, identity checks, the write lock and the archive name rules.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/paths/paths.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "files/transaction/write_lock.h"
#include "store/storage/storage.h"
#include "base/utf8/utf8.h"
#include "platform/util/util.h"

namespace tvl::transaction {

namespace {

using utf8::ascii_iequals;

// Hashes through the opened descriptor, so the bytes belong to the object that was opened even if
// its name is replaced meanwhile.
Result<std::string> hash_regular(const fs::path& path) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(path));
  return util::sha256_reader(fd.get());
}

// The compact record fed into a directory digest for one entry.
struct TreeRecord {
  // Both pointers are borrowed, so a record must not outlive the entry and the fingerprint it was
  // built from.
  const fs::path* relative;
  const Fingerprint* fingerprint;
};
// This array form and its order are digest input: changing either changes the digest of each
// directory that has entries.
void json_write(json::Writer& w, const TreeRecord& r) {
  w.begin_array().value(*r.relative).value(*r.fingerprint).end_array();
}

// Two passes: the walk only gathers relative paths, then each entry is checked, hashed and fed to
// the digest in sorted order. The first failure ends it, so no partial digest gets out.
Result<Fingerprint> fingerprint_tree(const fs::path& root, ProtectedNames names) {
  std::vector<fs::path> entries;
  auto walked = safe_fs::walk(root, [&entries](const safe_fs::WalkEntry& e) -> Result<safe_fs::WalkStep> {
    entries.push_back(e.relative);
    return safe_fs::WalkStep::Continue;
  });
  if (!walked) {
    // An I/O error keeps its own kind; other walk failures are rewrapped as a walk error carrying
    // their detail.
    if (walked.error().is(error::Kind::Io)) return fail(std::move(walked).error());
    return fail(AppError::walk(walked.error().detail()));
  }
  // Order must not depend on how the file system lists a directory.
  std::sort(entries.begin(), entries.end(), ComponentLess{});

  util::Sha256 digest;
  std::uint64_t total = 0;
  for (const auto& relative : entries) {
    // fault: the walk never yields an empty relative path
    if (relative.empty()) return fail(AppError::invalid("prefix not found"));
    const fs::path full = root / relative;
    if (names == ProtectedNames::Refuse) {
      // The last component is enough, because the folders above it inside the tree are entries of
      // their own. The root's own name is not tested.
      const std::string name = relative.filename().native();
      if (storage::env_name(name) || ascii_iequals(name, ".tvl-retained"))
        return fail(AppError::denied("目录含受保护的 .env 文件或事务保留目录"));
    }
    struct stat st {};
    // lstat does not follow links, so a link shows as neither folder nor file and ends in the
    // refusal below.
    if (::lstat(full.c_str(), &st) != 0)
      return fail(AppError::io_errno(errno, error::op("lstat", full), paths::display_path(full)).about(full));
    Fingerprint record;
    if (S_ISDIR(st.st_mode)) {
      // A folder counts as size 0 but still gets a record, so adding or renaming an empty folder
      // changes the digest.
      record = {"dir", 0, ""};
    } else if (S_ISREG(st.st_mode)) {
      record = {"file", static_cast<std::uint64_t>(st.st_size), TVL_TRY(hash_regular(full))};
    } else {
      return fail(AppError::denied(fmt::format("目录包含链接或特殊文件: {}", paths::display_path(full)))
                      .keyed("files.folder_holds_link", {{"path", paths::display_path(full)}}));
    }
    const std::string text = TVL_TRY(json::to_text(TreeRecord{&relative, &record}));
    digest.update(text);
    total += record.size;  // wraps on overflow by design
  }
  // The size sums the files only: files of 10 and 5 bytes beside a subfolder give 15. An empty
  // directory gives 0 and the hash of no input, which still differs from the empty result for a
  // missing path.
  return Fingerprint{"dir", total, digest.finish_hex()};
}

}  // namespace

Result<std::optional<Fingerprint>> fingerprint_checked(const fs::path& path, ProtectedNames names) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. A parent that is a regular file gives ENOTDIR, which is
    // reported as an error.
    if (errno == ENOENT) return std::optional<Fingerprint>{};
    return fail(AppError::io_errno(errno, error::op("lstat", path), paths::display_path(path)).about(path));
  }
  if (S_ISREG(st.st_mode))
    return std::optional<Fingerprint>(
        Fingerprint{"file", static_cast<std::uint64_t>(st.st_size), TVL_TRY(hash_regular(path))});
  if (S_ISDIR(st.st_mode)) return std::optional<Fingerprint>(TVL_TRY(fingerprint_tree(path, names)));
  return fail(AppError::denied(fmt::format("不支持链接或特殊文件: {}", paths::display_path(path)))
                  .keyed("files.link_or_special", {{"path", paths::display_path(path)}}));
}

// File times are stamped from the coarse clock, so a finer one would not compare. If the last tick
// was 10.000, a write at 10.003 is stamped 10.000 and would look older than a reading started at a
// precise 10.002.
std::optional<struct timespec> file_clock() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return now;
}

std::optional<HeldReading> HeldReading::of(const struct stat& before, const struct stat& after,
                                           const struct timespec& started) {
  const HeldReading seen{safe_fs::FileStamp::of(before)};
  // A write in the tick the reading began in could leave the times as they
  // were: the change time must lie before it.
  if (!S_ISREG(after.st_mode) || !seen.holds(after) || !safe_fs::earlier(after.st_ctim, started)) return std::nullopt;
  return seen;
}

bool HeldReading::holds(const struct stat& now) const { return matches(now); }

// Each failure on the way gives an empty result without an error; fingerprint_in then repeats the
// work by path and reports what went wrong.
std::optional<Fingerprint> fingerprint_through_folder(safe_fs::platform::DirCache& dirs, const fs::path& path,
                                                      std::optional<safe_fs::FileIdentity>* identity,
                                                      safe_fs::platform::DirCache::Proof proof,
                                                      std::optional<HeldReading>* held) {
  // Cleared first, so an early return cannot leave the reading of an earlier file behind.
  if (held) held->reset();
  auto up = dirs.parent(path, proof);
  if (!up) return std::nullopt;
  struct stat st {};
  // Must be taken before the file is opened and its first status read; a later start would let a
  // write during the reading pass as older than it.
  const auto started = held ? file_clock() : std::nullopt;
  auto fd = safe_fs::platform::open_regular_at(up->dir, up->name, path, &st);
  if (!fd) return std::nullopt;
  auto hex = util::sha256_reader(fd->get());
  if (!hex) return std::nullopt;
  if (identity) {
    // Failing to get the identity does not fail the reading: the fingerprint is still returned,
    // with no identity.
    auto id = safe_fs::platform::identity_of(fd->get());
    *identity = id ? *id : std::nullopt;
  }
  // The second status comes from the same descriptor after hashing, so it brackets the bytes read.
  // A missing clock value or a failed fstat leaves the reading empty.
  if (struct stat after {}; started && ::fstat(fd->get(), &after) == 0) *held = HeldReading::of(st, after, *started);
  return Fingerprint{"file", static_cast<std::uint64_t>(st.st_size), std::move(*hex)};
}

Result<std::optional<Fingerprint>> fingerprint_in(safe_fs::platform::DirCache& dirs, const fs::path& path,
                                                  ProtectedNames names, std::optional<safe_fs::FileIdentity>* identity,
                                                  safe_fs::platform::DirCache::Proof proof,
                                                  std::optional<HeldReading>* held) {
  // Skipping `names` here loses nothing: this path yields regular files only, and the
  // protected-names check applies only to entries inside a directory.
  if (auto read = fingerprint_through_folder(dirs, path, identity, proof, held)) return read;
  return fingerprint_checked(path, names);
}

Result<void> check_fingerprint(const fs::path& path, const std::optional<Fingerprint>& expected) {
  const auto now = TVL_TRY(fingerprint_checked(path));
  // Compares the optionals themselves, so absent matches absent, while a file that appeared or
  // vanished is a conflict.
  if (now == expected) return {};
  return fail(content_changed(path));
}

AppError content_changed(const fs::path& path) {
  const std::string shown = paths::display_path(path);
  return AppError::conflict(fmt::format("事务文件内容已变化: {}", shown))
      .keyed("transaction.content_changed", {{"path", shown}});
}

AppError ownership_conflict(const fs::path& path) {
  const std::string shown = paths::display_path(path);
  return AppError::conflict(fmt::format("不能确认事务文件的身份，已保留原位等待恢复: {}", shown))
      .keyed("transaction.ownership_conflict", {{"path", shown}});
}

AppError ownership_conflict_in_root(const fs::path& data_root, const fs::path& at, const fs::path& other) {
  // With data root /d, `at` /d/t/1 and `other` /g/a.txt, the message names /g/a.txt first. An
  // empty `other`, or one inside /d as well, falls back to naming `at`.
  if (!paths::starts_with(at, data_root) || other.empty() || paths::starts_with(other, data_root))
    return ownership_conflict(at);
  const std::string shown = paths::display_path(other);
  const std::string kept = paths::display_path(at);
  return AppError::conflict(fmt::format("游戏目录中的 {} 在更改进行时被移动或替换，不能确认事务文件的身份，已保留原位等待恢复"
                                        "（数据文件夹中的位置: {}）",
                                        shown, kept))
      .keyed("transaction.changed_in_root", {{"path", shown}, {"kept", kept}});
}

Result<safe_fs::FileIdentity> require_identity(const fs::path& path) {
  auto id = TVL_TRY(safe_fs::platform::identity(path));
  if (!id) return fail(ownership_conflict(path));
  return *id;
}

Result<safe_fs::Fd> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // Refuses "/" (its own parent), an empty path and a bare name such as "a.txt", none of which has
  // a parent folder to open.
  if (parent.empty() || parent == path || !path.has_relative_path())
    return fail(AppError::path_escape(paths::display_path(path)));
  return safe_fs::platform::directory(parent, safe_fs::OnMissing::Create);
}

bool has_path_overlap(const PathSet& set, const fs::path& path) {
  // For /a/b/c this tests /a/b, /a and "/". The root is its own parent, hence the break; a
  // relative path ends at the empty one.
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (set.contains(p)) return true;
    if (p == p.parent_path()) break;
  }
  // Finds the path itself or its first descendant, and one look is enough because descendants sort
  // directly after it. With /a/b/x and /a/b-c in the set, /a/b lands on /a/b/x; plain text order
  // would put /a/b-c first.
  auto it = set.lower_bound(path);
  return it != set.end() && paths::starts_with(*it, path);
}

// ---- the write lock ------------------------------------------------------------

namespace {
std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: exit paths may still take it
  return *m;
}
}  // namespace

// Blocks until the mutex is free. It is not recursive, so a thread already holding the guard must
// not call this again.
WriteGuard write_lock() { return WriteGuard(write_mutex()); }

std::optional<WriteGuard> try_write_lock() {
  // An empty result means the lock was not obtained now; the standard lets try_lock fail even on a
  // free mutex.
  WriteGuard guard(write_mutex(), std::try_to_lock);
  if (!guard.owns_lock()) return std::nullopt;
  return guard;
}

// Lets several owners keep one lock: it is released when the last copy goes, which std::mutex
// requires to happen on the thread that took it.
std::shared_ptr<void> shared_write_lock() { return std::make_shared<WriteGuard>(write_lock()); }

// ---- archive name rules ---------------------------------------------------------

namespace archive_ops {

Result<void> validate_names(const fs::path& path) {
  // Every component is tested, not just the last, so a path below a protected folder is refused
  // too. The root and the empty part after a trailing slash are skipped.
  for (const auto& component : path) {
    if (!component.has_filename() || component == "." || component == "..") continue;
    // Cut at the first ":" and strip trailing dots and blanks, so that the
    // alternate-stream and trailing-dot spellings of a protected name other
    // file systems accept are refused too.
    std::string name = paths::lossy_utf8(component.native());
    // ".ENV:x" becomes ".ENV" and ".env. ." becomes ".env"; both are then refused.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // ".env.local" matches by its first five characters, while ".environment" passes because its
    // fifth is "i".
    const bool env = ascii_iequals(name, ".env") || (name.size() > 5 && ascii_iequals(name.substr(0, 5), ".env."));
    if (env || ascii_iequals(name, ".tvl-retained") || ascii_iequals(name, "private"))
      return fail(AppError::denied("归档操作不能访问受保护的路径"));
  }
  return {};
}

Result<void> require_new_destination(const fs::path& path) {
  TVL_TRY(validate_names(path));
  struct stat st {};
  // lstat makes a dangling link count as an existing target.
  if (::lstat(path.c_str(), &st) == 0)
    return fail(AppError::conflict(fmt::format("归档操作的目标必须不存在: {}", paths::display_path(path)))
                    .keyed("files.archive_target_exists", {{"path", paths::display_path(path)}}));
  if (errno != ENOENT) return fail(AppError::io_errno(errno, error::op("lstat", path), paths::display_path(path)).about(path));
  return {};
}

Result<void> validate_plan_overlaps(std::span<const PlannedEntry> entries) {
  const bool any_archive =
      std::any_of(entries.begin(), entries.end(), [](const PlannedEntry& e) { return e.operation.is_archive(); });
  if (!any_archive) return {};
  PathSet changed;
  PathSet changed_twice;
  // The second set keeps paths noted more than once, since `changed` alone cannot tell an entry's
  // own destination from another entry's.
  const auto note = [&](const fs::path& p) {
    if (!changed.insert(p).second) changed_twice.insert(p);
  };
  for (const auto& e : entries) {
    note(e.operation.dst);
    // An archive's source is only read, so it is not noted, and two archives may share a source
    // nothing changes.
    if (e.operation.op == Op::Move) note(e.operation.src);
  }
  const auto refuse = [] { return fail(AppError::conflict("归档的源或目标不能同时被本计划修改")); };
  for (const auto& e : entries) {
    const FileOp& op = e.operation;
    if (!op.is_archive()) continue;
    // The entry's own destination is in the set, so a destination inside
    // the source (or an archive inside its extraction folder) fails here.
    if (has_path_overlap(changed, op.src)) return refuse();
    if (changed_twice.contains(op.dst)) return refuse();
    // has_path_overlap would always hit here, as the destination itself is in the set, so
    // ancestors and descendants are tested separately.
    for (fs::path p = op.dst.parent_path(); !p.empty(); p = p.parent_path()) {
      if (changed.contains(p)) return refuse();
      if (p == p.parent_path()) break;
    }
    // upper_bound steps past the destination itself: for /out with /out/a.txt also changed, it
    // lands on /out/a.txt and the plan is refused.
    auto after = changed.upper_bound(op.dst);
    if (after != changed.end() && paths::starts_with(*after, op.dst)) return refuse();
  }
  return {};
}

}  // namespace archive_ops

}  // namespace tvl::transaction
