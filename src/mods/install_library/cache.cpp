// The payload cache of library archives: built once, proven on every use.

#include "mods/install_library/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/paths/paths.h"
#include "files/archive_extract/archive_extract.h"
#include "files/transaction/engine.h"
#include "mods/install_library/entry.h"
#include "mods/install_library/library_impl.h"
#include "mods/install_library/scan.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/shared_work.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;
using detail::slashes;

namespace {

constexpr std::size_t kHashChunk = 64 * 1024;
// Threads that hash the files of one cache at once.
constexpr std::size_t kHashThreads = 4;

AppError unverified() { return AppError::conflict("模组库缓存载荷含未验证的文件、目录或链接"); }

void add_ancestors(std::string_view path, std::set<std::string>& dirs) {
  for (auto at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    dirs.insert(std::string(path.substr(0, at)));
}

// Hashes one cached file, proven to be the listed regular file before and
// after, in 64 KiB reads with the token tested before each.
// A file found as its writer left it (`written`) is taken at the digest it
// was written with.
Result<std::string> hash_cached(const fs::path& path, std::uint64_t listed, const runtime::CancellationToken& cancel,
                                const WrittenFile* written) {
  safe_fs::Fd fd = TVL_TRY(safe_fs::platform::open_regular(path));
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path)));
  if (static_cast<std::uint64_t>(st.st_size) != listed) return fail(AppError::conflict("模组库缓存文件大小已变化"));
  if (written && written->stamp.matches(st)) return written->sha256;
  util::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kHashChunk);
  std::uint64_t read_total = 0;
  while (true) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("read", path)));
    }
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  TVL_TRY(safe_fs::platform::verify_regular_at(fd.get(), path));
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, error::op("fstat", path)));
  if (read_total != listed || static_cast<std::uint64_t>(st.st_size) != listed)
    return fail(AppError::conflict("模组库缓存文件大小已变化"));
  return hasher.finish_hex();
}

}  // namespace

fs::path cache_directory(const Entry& entry) { return entry.payload / entry.sha256; }

namespace {

// The expected files (relative path → listed size) and directories.
Result<void> expected_content(const ArchiveScan& scan, std::map<std::string, std::uint64_t>& files,
                              std::set<std::string>& dirs) {
  for (const auto& e : scan.listing.entries) {
    const fs::path joined = TVL_TRY(paths::safe_join("", e.path));
    if (joined.empty()) continue;  // only empty or "." components
    const std::string rel = slashes(joined.native());
    add_ancestors(rel, dirs);
    if (e.is_dir) dirs.insert(rel);
    else files.insert_or_assign(rel, e.size);
  }
  return {};
}

}  // namespace

Result<std::map<std::string, std::uint64_t>> listed_sizes(const ArchiveScan& scan) {
  std::map<std::string, std::uint64_t> files;
  std::set<std::string> dirs;
  TVL_TRY(expected_content(scan, files, dirs));
  return files;
}

Result<CacheFiles> validate_cache(const fs::path& directory, const ArchiveScan& scan,
                                  const runtime::CancellationToken& cancel, const WrittenFiles* written) {
  std::map<std::string, std::uint64_t> files;
  std::set<std::string> dirs;
  TVL_TRY(expected_content(scan, files, dirs));

  // The walk settles the tree and names the files to hash; the hashing,
  // most of the work, then runs on a few threads. A fault of the walk is
  // reported only after the files met before it, so the first fault in walk
  // order is the one returned, as a walk that hashed as it went would.
  struct Job {
    std::string rel;
    fs::path path;
    std::uint64_t size;
    const std::string* expected;
    std::optional<Result<std::string>> digest;
  };
  std::vector<Job> jobs;
  const Result<void> walked = [&]() -> Result<void> {
    std::vector<std::string> stack = {std::string()};
    while (!stack.empty()) {
      const std::string rel_dir = std::move(stack.back());
      stack.pop_back();
      const fs::path dir_path = rel_dir.empty() ? directory : directory / rel_dir;
      const auto identity = TVL_TRY(safe_fs::platform::identity(dir_path));
      if (!identity) return fail(AppError::conflict("模组库载荷含链接或目录已变化"));
      auto reader = TVL_TRY(safe_fs::platform::directory_entries(dir_path, *identity));
      while (auto item = reader.next()) {
        const safe_fs::DirEntry entry = TVL_TRY(std::move(*item));
        if (cancel.is_cancelled()) return fail(AppError::cancelled());
        std::string rel = rel_dir.empty() ? entry.name : rel_dir + "/" + entry.name;
        if (entry.is_dir()) {
          if (dirs.erase(rel) == 0) return fail(unverified());
          stack.push_back(std::move(rel));
          continue;
        }
        const auto hash = scan.hashes.find(rel);
        const auto size = files.find(rel);
        if (hash == scan.hashes.end() || size == files.end()) return fail(unverified());
        jobs.push_back({std::move(rel), dir_path / entry.name, size->second, &hash->second, std::nullopt});
      }
    }
    return {};
  }();

  std::atomic<std::size_t> next{0};
  runtime::run_shared(std::min<std::size_t>({jobs.size(), runtime::hardware_threads(), kHashThreads}), [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const WrittenFile* as_written = nullptr;
      if (written) {
        const auto found = written->find(jobs[i].rel);
        if (found != written->end()) as_written = &found->second;
      }
      jobs[i].digest = hash_cached(jobs[i].path, jobs[i].size, cancel, as_written);
      // Past the first fault the rest cannot change the answer.
      if (!*jobs[i].digest || **jobs[i].digest != *jobs[i].expected) next = jobs.size();
    }
  });

  CacheFiles out;
  for (auto& job : jobs) {
    if (!job.digest) break;  // not reached: an earlier file failed
    if (!*job.digest) return fail(std::move(*job.digest).error());
    if (**job.digest != *job.expected) return fail(unverified());
    out.emplace(std::move(job.rel), std::move(**job.digest));
  }
  if (!walked) return fail(walked.error());
  if (!dirs.empty() || out.size() != scan.hashes.size())
    return fail(AppError::conflict("模组库缓存载荷缺少已验证的文件或目录"));
  return out;
}

Result<CacheFiles> materialize(const transaction::FileEngine& engine, const Entry& entry, const ArchiveScan& scan,
                               const runtime::CancellationToken& cancel, const mod_library::HeldArchive* held,
                               const archive::archive_extract::Snapshot* copy) {
  const storage::AppPaths& layout = engine.paths();
  const fs::path cache = cache_directory(entry);
  TVL_TRY(safe_fs::platform::directory(entry.payload, safe_fs::OnMissing::Create));
  TVL_TRY(layout.stable_directory(entry.payload));

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(cache, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec, error::op("lstat", cache)));
  if (!ec && status.type() != fs::file_type::not_found) {
    TVL_TRY(layout.stable_directory(cache));
    return validate_cache(cache, scan, cancel);
  }

  const fs::path build = entry.payload / (".build_" + util::uuid_hex());
  // The extraction owns the build directory until it is moved into place,
  // and removes it on every other way out.
  std::optional<archive::KnownArchive> known;
  if (held) {
    known.emplace();
    known->unchanged = [&](int fd) { return mod_library::still_held(*held, entry.sha256, fd, entry.archive); };
    known->pass = scan.pass;
    known->copy = copy;
  }
  archive::VerifiedExtraction extraction = TVL_TRY(archive::extract_verified_archive_cancellable(
      entry.archive, build, entry.sha256, cancel, engine.env(), known ? &*known : nullptr));
  bool same = extraction.listing.entries == scan.listing.entries && extraction.members.size() == scan.hashes.size();
  WrittenFiles written;
  if (same) {
    for (const auto& [path, digest] : extraction.members) {
      std::string rel = slashes(path.lexically_relative(build).native());
      const auto found = scan.hashes.find(rel);
      if (found == scan.hashes.end() || found->second != digest) {
        same = false;
        break;
      }
      const auto stamp = extraction.written.find(path);
      if (stamp != extraction.written.end()) written.insert_or_assign(std::move(rel), WrittenFile{digest, stamp->second});
    }
  }
  if (!same) return fail(AppError::conflict("解压结果与已验证归档内容不符"));
  const auto identity = TVL_TRY(safe_fs::platform::identity(build));
  if (!identity) return fail(AppError::conflict("暂存载荷目录已变化"));
  // Keyed by relative path, so the check of the build folder stands for the
  // cache it is renamed to (the rename proves the folder's identity). The
  // files the extraction just wrote and hashed on their way out are taken
  // at those digests while they are still the files it left.
  CacheFiles files = TVL_TRY(validate_cache(build, scan, cancel, &written));
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(safe_fs::platform::rename(build, cache, *identity));
  extraction.cleanup.disarm();
  return files;
}

}  // namespace tvl::install::library
