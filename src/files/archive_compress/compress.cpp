// Compression of a prepared directory through 7-Zip. 7-Zip writes only into
// a private staging directory beside the output; the result reaches the
// output path through one no-replace rename, so an existing file is never
// overwritten and a failed run leaves nothing at the output path.

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive_compress/archive_compress.h"
#include "base/paths/paths.h"
#include "platform/process/process.h"
#include "platform/env/env.h"
#include "platform/seven_zip/seven_zip.h"
#include "platform/util/util.h"

namespace tvl::archive::archive_compress {

namespace fs = std::filesystem;

namespace {

AppError link_or_special() { return AppError::denied("事务快照包含链接或特殊文件"); }

AppError not_a_directory(const fs::path& path) {
  return AppError::denied(fmt::format("目录不存在或不是普通目录: {}", paths::display_path(path)))
      .keyed("archive.folder_missing", {{"path", paths::display_path(path)}});
}

}  // namespace

// Works on the text of the path alone, so neither the path nor its parents need to exist and links
// are not resolved. The current directory is read only for a relative path, which makes that read
// the sole source of an Io error here.
Result<fs::path> absolute_lexical(const fs::path& path) {
  if (path.is_absolute()) return paths::lexical_normalize(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(AppError::io(ec));
  return paths::lexical_normalize(cwd / path);
}

Result<std::string> portable_name(const fs::path& path, std::string_view label) {
  std::string last;
  // The last non-empty part wins, so a trailing slash does no harm: "/a/snap/" ends in an empty
  // part and still gives "snap". The bare root leaves "/" here, which the next check refuses along
  // with an empty path.
  for (const auto& part : path)
    if (!part.empty()) last = part.native();
  if (last.empty() || last == "/" || !paths::is_utf8(last))
    return fail(AppError::invalid(fmt::format("{} 必须包含有效的 UTF-8 文件名", label))
                    .keyed("archive.name_not_utf8", {{"path", paths::display_path(path)}}));
  // Joining to an empty base puts the name through the shared path rules; what comes back must
  // still be exactly one component.
  const fs::path joined = TVL_TRY(paths::safe_join("", last));
  std::size_t components = 0;
  for (const auto& part : joined)
    if (!part.empty()) ++components;
  if (components != 1)
    return fail(AppError::invalid(fmt::format("{} 必须是普通路径名", label))
                    .keyed("archive.name_not_plain", {{"path", paths::display_path(path)}}));
  return last;
}

Result<safe_fs::FileIdentity> directory_identity(const fs::path& path) {
  const auto identity = TVL_TRY(safe_fs::platform::identity(path));
  if (!identity) return fail(not_a_directory(path));
  // The identity rules also accept a regular file with one link; only a
  // real directory will do here.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(not_a_directory(path));
  {
    // The list itself is not used. What counts is that the directory could be opened and read
    // under the identity just taken; a failure is returned as it is.
    auto entries = TVL_TRY(safe_fs::platform::directory_entries(path, *identity));
    (void)entries;
  }
  return *identity;
}

// Adds up file sizes and a per-member metadata estimate in one walk. The root's name is checked
// and charged before the walk starts, since it prefixes every member path.
Result<std::uint64_t> archive_reserve(const fs::path& snapshot_dir, std::string_view root_name) {
  TVL_TRY(check_entry(ArchiveEntry{.path = std::string(root_name), .is_dir = true}));
  std::uint64_t metadata = 3 * static_cast<std::uint64_t>(root_name.size()) + 192;
  std::uint64_t total = 0;
  std::uint64_t count = 0;

  TVL_TRY(safe_fs::walk(
      snapshot_dir,
      [&](const safe_fs::WalkEntry& entry) -> Result<safe_fs::WalkStep> {
        // The count goes up before the comparison, so 99,999 entries pass and the 100,000th is
        // refused.
        if (++count >= kMaxWalkEntries) return fail(AppError::invalid("目录条目数量超过压缩预算"));
        if (entry.type != safe_fs::EntryType::Directory && entry.type != safe_fs::EntryType::Regular)
          return fail(link_or_special());
        const std::string& raw = entry.relative.native();
        if (!paths::is_utf8(raw)) return fail(AppError::invalid("事务快照包含非 UTF-8 路径名"));
        std::string relative = raw;
        // A backslash is an ordinary character in a Linux file name. Turning it into a slash makes
        // the entry rules judge it as a separator: "a\b" below "snap" is checked as "snap/a/b".
        for (char& c : relative)
          if (c == '\\') c = '/';
        const std::string member = fmt::format("{}/{}", root_name, relative);
        const bool is_dir = entry.type == safe_fs::EntryType::Directory;
        std::uint64_t size = 0;
        if (!is_dir) {
          struct stat st {};
          const fs::path full = snapshot_dir / entry.relative;
          if (::lstat(full.c_str(), &st) != 0) return fail(AppError::io_errno(errno, error::op("lstat", full)));
          // Replaced by a link or a special file since it was listed.
          if (!S_ISREG(st.st_mode)) return fail(link_or_special());
          size = static_cast<std::uint64_t>(st.st_size);
        }
        TVL_TRY(check_entry(ArchiveEntry{member, is_dir, size, 0}));
        if (__builtin_add_overflow(total, size, &total)) return fail(AppError::invalid("目录总大小溢出"));
        // For example, the member "snap/a.txt" has 10 bytes of path and costs 3 × 10 + 192 = 222.
        // The limit is tested at each entry, so an oversized tree ends the walk early; exactly 64
        // MiB still passes.
        const std::uint64_t cost = 3 * static_cast<std::uint64_t>(member.size()) + 192;
        if (__builtin_add_overflow(metadata, cost, &metadata) || metadata > kMaxMetadataEstimate)
          return fail(AppError::invalid("目录条目元数据超过压缩预算"));
        return safe_fs::WalkStep::Continue;
      },
      safe_fs::WalkOptions{.children_first = false, .include_root = true}));

  const AppError overflow = AppError::invalid("压缩磁盘预算溢出");
  std::uint64_t sum = 0;
  // The margin is two percent, rounded down. With 1,000,000 bytes of files and 10,000 of metadata
  // the sum is 1,030,000, and the fixed allowance makes the result 1,095,536.
  if (__builtin_add_overflow(total, total / 50, &sum) || __builtin_add_overflow(sum, metadata, &sum))
    return fail(overflow);
  // Compared by subtracting from the maximum, so the addition in the return cannot wrap.
  if (sum > std::numeric_limits<std::uint64_t>::max() - kFixedAllowance) return fail(overflow);
  return sum + kFixedAllowance;
}

Result<void> compress_snapshot(const fs::path& snapshot_dir, const fs::path& output, std::string_view format,
                               const env::Env& env, const runtime::CancellationToken* cancel) {
  if (format != "7z" && format != "zip") return fail(AppError::invalid("压缩格式只能是 zip 或 7z"));
  const fs::path snapshot = TVL_TRY(absolute_lexical(snapshot_dir));
  const fs::path target = TVL_TRY(absolute_lexical(output));
  const std::string root_name = TVL_TRY(portable_name(snapshot, "压缩快照目录"));
  TVL_TRY(portable_name(target, "压缩输出"));
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return fail(AppError::invalid("压缩输出必须有父目录"));
  // The staging directory is created beside the output, so an output inside the snapshot would
  // have 7-Zip packing its own unfinished archive.
  if (paths::overlaps(snapshot, target)) return fail(AppError::denied("压缩快照与输出路径不能重叠"));

  // Kept for the comparison further down, which refuses a snapshot directory swapped while the
  // output side was being checked.
  const safe_fs::FileIdentity snapshot_id = TVL_TRY(directory_identity(snapshot));
  TVL_TRY(directory_identity(parent));

  struct stat st {};
  // lstat does not follow links, so even a dangling link at the output path counts as existing.
  // Only ENOENT lets the run go on; any other failure, such as a denied search permission, is
  // reported.
  if (::lstat(target.c_str(), &st) == 0)
    return fail(AppError::conflict("压缩输出对象已存在").keyed("archive.output_exists", {{"path", paths::display_path(target)}}));
  if (errno != ENOENT) return fail(AppError::io_errno(errno, error::op("lstat", target)));

  const auto again = TVL_TRY(safe_fs::platform::identity(snapshot));
  if (!again || *again != snapshot_id) return fail(AppError::conflict("压缩快照目录已被替换"));

  const std::uint64_t reservation = TVL_TRY(archive_reserve(snapshot, root_name));
  // Measured on the output's parent, because the staging directory and the finished archive both
  // live there.
  const auto budget = TVL_TRY(safe_fs::DiskBudget::open(parent, env));
  TVL_TRY(budget.require(reservation));

  const fs::path staging_path = parent / (".tvl-compress-" + util::random_uuid());
  auto staging = TVL_TRY(safe_fs::platform::StagingDirectory::create(staging_path));
  // Removes the staging directory, with whatever 7-Zip left in it, on every
  // way out; on success it is empty by then.
  safe_fs::StagingCleanup cleanup = TVL_TRY(staging.cleanup_guard());

  const fs::path staged = staging_path / (format == "7z" ? "payload.7z" : "payload.zip");
  auto command = TVL_TRY(seven_zip::command(env.resource_dir()));
  // No "-r": 7-Zip recurses into a directory argument anyway, while "-r"
  // also searches every folder below the working directory for the name
  // and would add a namesake beside the snapshot, unchecked.
  command.current_dir(snapshot.parent_path())
      .args({"a", format == "7z" ? "-t7z" : "-tzip", "-mx=1", "-bd", "-y", "--", staged.native(), "./" + root_name})
      .set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Null)
      .set_stderr(process::Stdio::Null)
      .kill_group_on_exit(true);
  {
    process::Child child = TVL_TRY(process::spawn(command));
    // A cancelled run asks 7-Zip to end, kills its group after the grace
    // and reaps it before the staging directory is removed.
    std::optional<process::ExitStatus> waited;
    if (cancel) {
      // The latest possible time point stands for no deadline: the wait ends when 7-Zip exits, the
      // token is cancelled or waiting fails.
      auto got = child.wait_until(std::chrono::steady_clock::time_point::max(), *cancel);
      if (!got) {
        (void)child.terminate(process::kStopGrace);
        return fail(std::move(got).error());
      }
      waited = *got;
    } else {
      waited = TVL_TRY(child.wait());
    }
    const process::ExitStatus status = *waited;
    if (!status.success())
      return fail(AppError::other(fmt::format("7-Zip 压缩失败: {}", status.text()))
                      .keyed("archive.compress_failed", {{"detail", status.text()}}));
  }

  // Declared outside the block because the rename needs it after the descriptor is closed.
  std::optional<safe_fs::FileIdentity> staged_id;
  {
    safe_fs::Fd file = TVL_TRY(safe_fs::platform::open_regular(staged));
    TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), staged));
    struct stat fst {};
    // Size and identity are both read through the open descriptor, so they describe the same file
    // even if the path changes meanwhile. A successful exit status alone is not enough: a
    // zero-length result is refused.
    if (::fstat(file.get(), &fst) != 0) return fail(AppError::io_errno(errno, error::op("fstat", staged)));
    if (fst.st_size == 0) return fail(AppError::unsafe_archive("7-Zip 生成了空归档"));
    staged_id = TVL_TRY(safe_fs::platform::identity_of(file.get()));
    if (!staged_id) return fail(safe_fs::wrong_identity(staged));
  }
  TVL_TRY(staging.verify_path());
  // The output was absent before 7-Zip ran but may have appeared since; the no-replace rename
  // settles that at the last moment. The identity passed along ties the move to the file examined
  // above.
  TVL_TRY(safe_fs::platform::rename(staged, target, staged_id));
  return {};
}

}  // namespace tvl::archive::archive_compress
