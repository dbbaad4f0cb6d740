// Member names, formats and the file and tree fingerprints of archive
// operations, with the optional snapshot copy made in the same pass.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "base/utf8/utf8.h"
// The archive layer's full Unicode lower-casing is what its own member
// index uses; case clashes must be judged by the same rule here.
#include "base/paths/paths.h"
#include "files/transaction_archive/transaction_archive.h"
#include "platform/util/util.h"
#include "files/transaction/archive_checks.h"
#include "files/transaction/fingerprint.h"

namespace tvl::transaction::archive_ops {

namespace {

namespace pf = safe_fs::platform;

using utf8::ascii_iequals;
using utf8::ascii_iends_with;

Result<std::uint64_t> open_length(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path), paths::display_path(path)).about(path));
  return static_cast<std::uint64_t>(st.st_size);
}


// The compact record of one tree entry fed into the digest.
struct TreeRecord {
  const fs::path* relative;
  const Fingerprint* fingerprint;
};
void json_write(json::Writer& w, const TreeRecord& r) {
  w.begin_array().value(*r.relative).value(*r.fingerprint).end_array();
}

Result<safe_fs::Fd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return fail(AppError::io_errno(errno, error::op_fd("fcntl", fd, "F_DUPFD_CLOEXEC"), "复制快照目录句柄失败"));
  return safe_fs::Fd(copy);
}

AppError tree_limits() { return AppError::invalid("归档目录的条目数、路径深度或元数据超过限制"); }

std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

}  // namespace

Result<std::string> portable_member(std::string_view name) {
  if (!paths::is_utf8(name)) return fail(AppError::invalid("归档条目名必须是 UTF-8"));
  const fs::path joined = TVL_TRY(paths::safe_join(fs::path(), name));
  if (joined.native() != name) return fail(AppError::denied("归档条目名不能包含路径分隔符"));
  return std::string(name);
}

Result<std::string> directory_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;  // a trailing "/" or "." names no folder of its own
    last = c;
  }
  if (!last || *last == ".." || last->has_root_directory() || *last == "/")
    return fail(AppError::invalid("压缩源必须是普通文件夹"));
  return portable_member(last->native());
}

Result<std::string> compression_format(const fs::path& destination) {
  const auto refuse = [] { return fail(AppError::invalid("压缩目标必须以 .zip 或 .7z 结尾")); };
  const std::string name = destination.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return refuse();
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!paths::is_utf8(extension)) return refuse();
  if (ascii_iequals(extension, "7z")) return std::string("7z");
  if (ascii_iequals(extension, "zip")) return std::string("zip");
  return refuse();
}

namespace {

// Where a file being fingerprinted was opened from, so that it can be proven
// to be still the file at its path: by path from "/" for a single file, or
// by name inside a directory descriptor that the tree walk has already
// proven (which saves re-walking every ancestor for each file of a tree).
struct Origin {
  const fs::path* path;
  int dir = -1;             // -1: open and verify by path
  const std::string* name;  // inside `dir`
};

struct Opened {
  safe_fs::Fd fd;
  std::uint64_t length = 0;
};

bool same_single_file(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_nlink == 1 && b.st_nlink == 1;
}

// Opens the file and proves it is the single-linked regular file at its
// path; returns its length as the open file reports it.
Result<Opened> open_at_origin(const Origin& o) {
  if (o.dir < 0) {
    auto fd = TVL_TRY(pf::open_regular(*o.path));
    TVL_TRY(pf::verify_regular_at(fd.get(), *o.path));
    const std::uint64_t length = TVL_TRY(open_length(fd.get(), *o.path));
    return Opened{std::move(fd), length};
  }
  struct stat before {};
  if (::fstatat(o.dir, o.name->c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(AppError::io_errno(errno, error::op("fstatat", *o.path), paths::display_path(*o.path)).about(*o.path));
  if (!S_ISREG(before.st_mode)) return fail(AppError::denied("只允许打开普通文件"));
  const int raw = ::openat(o.dir, o.name->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail(AppError::io_errno(errno, error::op("openat", *o.path), paths::display_path(*o.path)).about(*o.path));
  safe_fs::Fd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0)
    return fail(AppError::io_errno(errno, error::op("fstat", *o.path), paths::display_path(*o.path)).about(*o.path));
  if (!same_single_file(before, opened)) return fail(safe_fs::wrong_identity(*o.path));
  return Opened{std::move(fd), static_cast<std::uint64_t>(opened.st_size)};
}

// At the end of reading: the path still names the open file, whose length
// is returned.
Result<std::uint64_t> verify_at_origin(int file, const Origin& o) {
  if (o.dir < 0) {
    TVL_TRY(pf::verify_regular_at(file, *o.path));
    return open_length(file, *o.path);
  }
  struct stat open_st {};
  struct stat entry {};
  if (::fstat(file, &open_st) != 0 || ::fstatat(o.dir, o.name->c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_single_file(open_st, entry))
    return fail(safe_fs::wrong_identity(*o.path));
  return static_cast<std::uint64_t>(open_st.st_size);
}

Result<Fingerprint> fingerprint_file(const Origin& origin, TreeCopy* copy, safe_fs::Fd target) {
  const fs::path& path = *origin.path;
  auto [fd, length] = TVL_TRY(open_at_origin(origin));
  if (copy) {
    if (length > copy->remaining) return fail(ownership_conflict(path));
    TVL_TRY(copy->budget.require(length));
  }

  util::Sha256 digest;
  // One buffer per thread, not per file: a tree of many small files would
  // otherwise spend its time clearing fresh buffers.
  thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadChunk]);
  std::uint64_t total = 0;
  for (;;) {
    const auto n = ::read(fd.get(), buffer.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path), paths::display_path(path)).about(path));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    total += got;
    // Growing past the length seen at open means someone is writing to
    // the source while we copy it: what we would pack is not what was
    // reviewed.
    if (total > length) return fail(ownership_conflict(path));
    digest.update(std::span<const std::uint8_t>(buffer.get(), got));
    if (copy) {
      TVL_TRY(copy->budget.charge(got));
      TVL_TRY(util::write_all(target.get(), std::span<const std::uint8_t>(buffer.get(), got), "写入归档快照失败"));
    }
  }
  const std::uint64_t now = TVL_TRY(verify_at_origin(fd.get(), origin));
  if (total != length || now != length) return fail(ownership_conflict(path));
  if (copy) {
    TVL_TRY(pf::sync(target.get()));
    copy->remaining -= length;
    target.reset();
  }
  return Fingerprint{"file", length, digest.finish_hex()};
}

}  // namespace

Result<Fingerprint> file_fingerprint(const fs::path& path, TreeCopy* copy, safe_fs::Fd target) {
  return fingerprint_file(Origin{&path, -1, nullptr}, copy, std::move(target));
}

Result<Fingerprint> tree_fingerprint(const storage::AppPaths& layout, const fs::path& root, const fs::path& logical,
                                     TreeCopy* copy) {
  struct Item {
    fs::path relative;
    safe_fs::FileIdentity identity;
  };
  const auto root_identity = TVL_TRY(pf::identity(root));
  if (!root_identity) return fail(ownership_conflict(root));
  const bool quarantine_rule = paths::starts_with(logical, layout.downloads()) ||
                               paths::starts_with(logical, layout.staging());

  std::vector<Item> work{{fs::path(), *root_identity}};
  std::vector<std::pair<fs::path, Fingerprint>> records;
  std::set<std::string> keys;
  std::uint64_t metadata = 0;
  std::uint64_t total = 0;

  while (!work.empty()) {
    const Item item = std::move(work.back());
    work.pop_back();
    const fs::path dir = item.relative.empty() ? root : root / item.relative;
    {
      auto reader = TVL_TRY(pf::directory_entries(dir, item.identity));
      while (auto next = reader.next()) {
        if (!*next) return fail(next->error());
        const safe_fs::DirEntry& entry = **next;
        const std::string name = TVL_TRY(portable_member(entry.name));
        const fs::path relative = item.relative.empty() ? fs::path(name) : item.relative / name;
        const std::string key = archive::full_lowercase(relative.native());

        // Bounded before anything grows: a hostile tree cannot make the
        // walk hold more than these limits allow.
        if (records.size() >= kMaxTreeEntries) return fail(tree_limits());
        metadata += relative.native().size() + key.size() + 128;
        if (metadata > kMaxTreeMetadata) return fail(tree_limits());
        if (component_count(relative) > kMaxPathComponents) return fail(tree_limits());
        if (!keys.insert(key).second)
          return fail(AppError::unsafe_archive("归档目录包含大小写冲突的路径: " + paths::display_path(relative))
                          .keyed("archive.case_conflict", {{"path", paths::display_path(relative)}}));

        if (copy) TVL_TRY(copy->budget.charge(kEntrySpaceCharge));
        TVL_TRY(validate_names(relative));
        if (quarantine_rule && (ascii_iends_with(name, ".part") || ascii_iends_with(name, ".rejected")))
          return fail(AppError::denied("归档操作不能访问未完成或隔离的载荷"));

        const fs::path full = root / relative;
        Fingerprint fingerprint;
        if (entry.is_dir()) {
          const auto identity = TVL_TRY(pf::identity(full));
          if (!identity) return fail(ownership_conflict(full));
          work.push_back(Item{relative, *identity});
          if (copy) {
            const auto components = TVL_TRY(safe_fs::relative_components(relative));
            TVL_TRY(pf::descend(TVL_TRY(duplicate(copy->target_dir->fd())), components,
                                safe_fs::OnMissing::Create));
          }
          fingerprint = Fingerprint{"dir", 0, ""};
        } else {
          safe_fs::Fd target;
          if (copy) target = TVL_TRY(copy->target_dir->create_file(relative));
          fingerprint = TVL_TRY(fingerprint_file(Origin{&full, reader.fd(), &entry.name}, copy, std::move(target)));
        }
        if (total > std::numeric_limits<std::uint64_t>::max() - fingerprint.size)
          // fault: no archive tree's sizes overflow 64 bits
          return fail(AppError::invalid("归档树大小无法表示"));
        total += fingerprint.size;
        records.emplace_back(relative, std::move(fingerprint));
      }
    }
    const auto now = TVL_TRY(pf::identity(dir));
    if (!now || *now != item.identity) return fail(ownership_conflict(dir));
  }

  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return ComponentLess{}(a.first, b.first); });
  util::Sha256 digest;
  for (const auto& [relative, fingerprint] : records)
    digest.update(TVL_TRY(json::to_text(TreeRecord{&relative, &fingerprint})));
  return Fingerprint{"dir", total, digest.finish_hex()};
}

Result<Fingerprint> source_fingerprint(const storage::AppPaths& layout, const FileOp& op, const fs::path& src,
                                       const fs::path& dst, FormatCheck format) {
  TVL_TRY(validate_names(src));
  if (op.op == Op::Compress) {
    TVL_TRY(compression_format(dst));
    TVL_TRY(directory_name(src));
    return tree_fingerprint(layout, src, src, nullptr);
  }
  if (op.op == Op::Extract) {
    Fingerprint fingerprint = TVL_TRY(file_fingerprint(src));
    if (format == FormatCheck::Detect) {
      auto fd = TVL_TRY(pf::open_regular(src));
      const std::string detected = TVL_TRY(archive::detect_format_from(src, fd.get()));
      if (detected != "zip" && detected != "7z" && detected != "tar" && detected != "rar")
        return fail(AppError::unsupported("无法识别归档格式: " + paths::display_path(src.filename()))
                        .keyed("archive.format_unknown", {{"name", paths::display_path(src.filename())}}));
    }
    return fingerprint;
  }
  // fault: called for archive operations only
  return fail(AppError::invalid(fmt::format("不是归档操作: {}", op_name(op.op))));
}

Result<Fingerprint> output_fingerprint(const storage::AppPaths& layout, const FileOp& op, const fs::path& current) {
  if (op.op == Op::Compress) return file_fingerprint(current);
  return tree_fingerprint(layout, current, op.dst, nullptr);
}

}  // namespace tvl::transaction::archive_ops
