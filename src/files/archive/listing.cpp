// Format detection, whole-file hashing and verification, the archive work
// lock, and the listing runs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive/archive_impl.h"
#include "files/archive/case_fold_impl.h"
#include "base/paths/paths.h"

namespace tvl::archive {

namespace fs = std::filesystem;

namespace {

// Asks the open descriptor and not the path, so the answer stays with the file being read even if
// the path is replaced meanwhile.
Result<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno, error::op_fd("fstat", fd, "archive")));
  return static_cast<std::uint64_t>(st.st_size);
}

// The descriptor's offset is shared by whoever reads it with read(), so a function that reads from
// the start puts it back first instead of trusting its caller.
Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, error::op_fd("lseek", fd, "archive")));
  return {};
}

// One read that may return fewer bytes than asked; 0 means the end of the file. Callers that need
// a full buffer loop over it.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(AppError::io_errno(errno, error::op_fd("read", fd, "archive")));
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

AppError length_changed() { return AppError::conflict("载荷文件长度在完整性校验期间已变化"); }

}  // namespace

// ---- detection -----------------------------------------------------------------------

Result<std::string> detect_format_from(const fs::path& path, int fd) {
  std::string name;
  // The extension decides before any byte is read, so "Pack.ZIP" is "zip" whatever it contains,
  // and wrong contents come to light in the zip reader. ".rar" is left out of these lists because
  // it needs its signature checked below.
  if (path.has_filename()) name = detail::full_lowercase(paths::lossy_utf8(path.filename().native()));
  if (!name.empty()) {
    if (ends_with(name, ".zip") || ends_with(name, ".jar") || ends_with(name, ".mrpack") || ends_with(name, ".pak"))
      return std::string("zip");
    if (ends_with(name, ".7z")) return std::string("7z");
    for (std::string_view s : {".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tar"})
      if (ends_with(name, s)) return std::string("tar");
  }

  TVL_TRY(rewind(fd));
  const std::uint64_t length = TVL_TRY(file_length(fd));
  std::array<std::uint8_t, 8> head{};
  // A file shorter than 8 bytes is read whole and the rest of `head` stays zero, which is why the
  // comparisons below also test `length`.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, head.size()));
  std::size_t have = 0;
  while (have < want) {
    const std::size_t n = TVL_TRY(read_some(fd, std::span<std::uint8_t>(head.data() + have, want - have)));
    // The length was measured just before, so an early end here means the file shrank in between.
    if (n == 0) return fail(AppError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    have += n;
  }
  static constexpr std::uint8_t kRar4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  static constexpr std::uint8_t kRar5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  static constexpr std::uint8_t k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  // The length tests matter because both signatures end in a zero byte: a 6-byte file holding the
  // first six bytes of kRar4 would otherwise match through the zero padding of `head`.
  if ((length >= 7 && std::memcmp(head.data(), kRar4, 7) == 0) || (length >= 8 && std::memcmp(head.data(), kRar5, 8) == 0))
    return std::string("rar");
  // This stands before the other signatures, so a zip file renamed to ".rar" is refused here and
  // not opened as a zip.
  if (ends_with(name, ".rar")) return fail(detail::not_an_archive("RAR 文件头无效、已截断或不受支持"));
  // Six bytes is the longest comparison in this block, so one test covers the shorter signatures
  // too.
  if (length >= 6) {
    if (head[0] == 0x50 && head[1] == 0x4B && ((head[2] == 0x03 && head[3] == 0x04) || (head[2] == 0x05 && head[3] == 0x06)))
      return std::string("zip");
    if (std::memcmp(head.data(), k7z, 6) == 0) return std::string("7z");
    // Gzip and bzip2 data share the name "tar" with the plain form, as the ".tar.gz" and
    // ".tar.bz2" extensions do above, so process_tar receives compressed and plain streams alike.
    if (head[0] == 0x1F && head[1] == 0x8B) return std::string("tar");
    if (head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') return std::string("tar");
  }
  return fail(AppError::unsupported(fmt::format("无法识别归档格式: {}", paths::display_path(path)))
                  .keyed("archive.not_archive", {}));
}

// ---- hashing -------------------------------------------------------------------------

Result<std::string> hash_open_file(int fd, const runtime::CancellationToken& cancel) {
  // The length is fixed before the first byte is read, and exactly that many bytes are hashed. A
  // file that shrinks or grows meanwhile ends in a conflict and not in a digest of mixed contents.
  const std::uint64_t length = TVL_TRY(file_length(fd));
  TVL_TRY(rewind(fd));
  util::Sha256 hash;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  std::uint64_t done = 0;
  while (done < length) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length - done));
    const std::size_t n = TVL_TRY(read_some(fd, std::span<std::uint8_t>(buffer.get(), want)));
    if (n == 0) return fail(length_changed());
    hash.update(std::span<const std::uint8_t>(buffer.get(), n));
    done += n;
  }
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  // One byte past the measured end shows whether data was appended. The second length check also
  // notices a file cut short after its bytes had been read.
  std::uint8_t extra = 0;
  if (TVL_TRY(read_some(fd, std::span<std::uint8_t>(&extra, 1))) != 0) return fail(length_changed());
  if (TVL_TRY(file_length(fd)) != length) return fail(length_changed());
  // Leaves the offset at 0 for whoever reads the descriptor next.
  TVL_TRY(rewind(fd));
  return hash.finish_hex();
}

Result<void> verify_open_file_with_work(int fd, std::string_view expected, const runtime::CancellationToken& cancel) {
  const std::string digest = TVL_TRY(hash_open_file(fd, cancel));
  // Digits of `expected` are accepted in either case. Only that side is folded, so the comparison
  // relies on finish_hex writing lower-case hex. A wrong length fails before any character is
  // compared, which also keeps the index within `expected`.
  bool same = expected.size() == digest.size();
  for (std::size_t i = 0; same && i < digest.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == digest[i];
  }
  if (!same) return fail(AppError::conflict("载荷 SHA-256 在归档验证期间已变化"));
  TVL_TRY(rewind(fd));
  return {};
}

// ---- the lock ----------------------------------------------------------

std::mutex& archive_work() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together. The whole process shares this one mutex.
  static std::mutex ARCHIVE_WORK;
  return ARCHIVE_WORK;
}

// Tries the lock and waits in steps of 10 ms, because a blocking lock() on a std::mutex could not
// notice a cancellation while another archive run holds it. The returned lock releases the mutex
// when it is destroyed.
Result<std::unique_lock<std::mutex>> lock_archive_work(const runtime::CancellationToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    std::unique_lock<std::mutex> lock(archive_work(), std::try_to_lock);
    if (lock.owns_lock()) return lock;
    cancel.wait_for(std::chrono::milliseconds(10));
  }
}

// ---- runs ---------------------------------------------------------------------------------

Result<Processing> process_locked(int fd, std::string_view format, Processing processing,
                                  std::optional<CaptureMap> capture, const RarCopy* rar_copy, RarBackend* rar) {
  // Expects the caller to hold the archive work lock. The length measured here bounds the readers
  // and is compared again at the end.
  TVL_TRY(rewind(fd));
  const std::uint64_t length = TVL_TRY(file_length(fd));
  processing.capture = std::move(capture);

  Result<void> run;
  if (format == "rar") {
    // A RAR file is read through the copy made by the backend, not through `fd`, so both the copy
    // and the backend must be present.
    run = rar_copy != nullptr && rar != nullptr ? rar->process(*rar_copy, processing)
                                                : fail(unsafe_archive("缺少已验证的 RAR 副本"));
  } else if (format == "7z" || format == "zip" || format == "tar") {
    // CheckedInput keeps a position of its own and refuses to go past `length`, so the three
    // readers may seek freely without moving the descriptor's offset.
    CheckedInput input(fd, length, processing.cancel);
    if (format == "7z")
      run = process_7z(input, length, processing);
    else if (format == "zip")
      run = process_zip(input, processing);
    else
      run = process_tar(input, processing);
  } else {
    run = fail(unsafe_archive("不支持的归档格式"));
  }

  // Cancellation is tested before the run's result, because a cancelled reader reports it as some
  // I/O or archive error. The caller then sees a plain cancellation whatever the reader made of
  // it.
  if (processing.cancel.is_cancelled()) return fail(AppError::cancelled());
  if (!run) return fail(std::move(run).error());
  // Entries read from a file that changed size may mix two states, so a successful run is thrown
  // away as a conflict.
  if (TVL_TRY(file_length(fd)) != length) return fail(AppError::conflict("归档文件长度在读取期间已变化"));
  return processing;
}

Result<Processing> process_with_capture(int fd, std::string_view format, Processing processing,
                                        std::optional<CaptureMap> capture,
                                        std::optional<std::string> expected_sha256, RarBackend* rar) {
  // The lock is the first local and therefore the last destroyed: the snapshot, the run and the
  // removal of the copy happen under it.
  auto lock = TVL_TRY(lock_archive_work(processing.cancel));
  std::unique_ptr<RarCopy> copy;
  // The snapshot uses processing.cancel, so it has to come before `processing` is moved into the
  // run. For other formats `copy` stays null.
  if (format == "rar" && rar != nullptr) copy = TVL_TRY(rar->snapshot(fd, expected_sha256, processing.cancel));
  auto result = process_locked(fd, format, std::move(processing), std::move(capture), copy.get(), rar);
  // Dropped here at the latest, while the lock is still held, so the next run does not start
  // beside this copy.
  copy.reset();
  return result;
}

namespace {

Result<ArchiveListing> list_open(const fs::path& path, int fd, const runtime::CancellationToken& cancel,
                                 const env::Env& env, RarBackend* rar,
                                 const std::optional<std::string>& expected_sha256) {
  const std::string format = TVL_TRY(detect_format_from(path, fd));
  // Without a staging directory nothing is unpacked to disk, yet the free space beside the archive
  // still serves as the ceiling on how many bytes the members may expand to.
  const std::uint64_t limit = TVL_TRY(disk_space_for(path, env));
  auto processing = TVL_TRY(Processing::create(std::nullopt, std::nullopt, limit, cancel, env));
  auto done = TVL_TRY(process_with_capture(fd, format, std::move(processing), std::nullopt, expected_sha256, rar));
  return build_listing(format, std::move(done.entries));
}

Result<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return fail(AppError::io(ec, error::op("absolute", path)));
  return out;
}

// A run of one file that the system would not let us read is told as such.
template <typename T>
Result<T> told(Result<T> r) {
  // Applied at the outermost call, so an operating system error from opening, detecting or reading
  // alike gets the same key, while other errors pass through.
  if (!r) return fail(detail::unreadable_if_os(std::move(r).error()));
  return r;
}

Result<ReviewListing> review_file(const fs::path& path, const runtime::CancellationToken& cancel, const env::Env& env,
                                  RarBackend* rar) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(TVL_TRY(absolute_path(path))));
  const std::string format = TVL_TRY(detect_format_from(path, fd.get()));
  const std::uint64_t limit = TVL_TRY(disk_space_for(path, env));
  auto processing = TVL_TRY(Processing::create(std::nullopt, std::nullopt, limit, cancel, env));
  // Members with an unacceptable name are collected in `refused` instead of ending the run, so the
  // review can show them next to the good ones. Other failures still end it.
  processing.keep_refused = true;
  auto done = TVL_TRY(process_with_capture(fd.get(), format, std::move(processing), std::nullopt, std::nullopt, rar));
  ReviewListing out;
  out.refused = std::move(done.refused);
  out.listing = TVL_TRY(build_listing(format, std::move(done.entries)));
  return out;
}

Result<ArchiveListing> list_file(const fs::path& path, const runtime::CancellationToken& cancel, const env::Env& env,
                                 RarBackend* rar) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(TVL_TRY(absolute_path(path))));
  return list_open(path, fd.get(), cancel, env, rar, std::nullopt);
}

Result<ArchiveListing> list_verified_file(const fs::path& path, std::string_view expected_sha256,
                                          const runtime::CancellationToken& cancel, const env::Env& env,
                                          RarBackend* rar) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(TVL_TRY(absolute_path(path))));
  // Hashed before and after the listing through one descriptor, so the entries returned lie
  // between two matches of the expected digest. The digest is also handed to the RAR snapshot,
  // which reads the file on its own.
  TVL_TRY(verify_open_file_with_work(fd.get(), expected_sha256, cancel));
  auto listing = TVL_TRY(list_open(path, fd.get(), cancel, env, rar, std::string(expected_sha256)));
  TVL_TRY(verify_open_file_with_work(fd.get(), expected_sha256, cancel));
  return listing;
}

}  // namespace

Result<std::string> hash_file_cancellable(const fs::path& path, const runtime::CancellationToken& cancel) {
  auto fd = TVL_TRY(safe_fs::platform::open_regular(TVL_TRY(absolute_path(path))));
  return hash_open_file(fd.get(), cancel);
}

// A quick test of the head that takes no archive lock and lists nothing. For RAR the signature
// found by detection is all that is looked at.
Result<void> check_readable(const fs::path& path, int fd, const runtime::CancellationToken& cancel) {
  // The body is a lambda so that each early return inside it still passes through told().
  return told([&]() -> Result<void> {
    const std::string format = TVL_TRY(detect_format_from(path, fd));
    if (format == "rar") return {};
    const std::uint64_t length = TVL_TRY(file_length(fd));
    CheckedInput input(fd, length, cancel);
    // Detection yields four names, and "rar" has already returned, so the last branch is "tar".
    Result<void> run = format == "zip"  ? check_zip_head(input)
                       : format == "7z" ? check_7z_head(input, length)
                                        : check_tar_head(input);
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    return run;
  }());
}

Result<ArchiveListing> list_archive_cancellable(const fs::path& path, const runtime::CancellationToken& cancel,
                                                const env::Env& env, RarBackend* rar) {
  return told(list_file(path, cancel, env, rar));
}

Result<ReviewListing> list_archive_for_review(const fs::path& path, const runtime::CancellationToken& cancel,
                                              const env::Env& env, RarBackend* rar) {
  return told(review_file(path, cancel, env, rar));
}

Result<ArchiveListing> list_verified_archive(const fs::path& path, std::string_view expected_sha256,
                                             const runtime::CancellationToken& cancel, const env::Env& env,
                                             RarBackend* rar) {
  return told(list_verified_file(path, expected_sha256, cancel, env, rar));
}

// An absent limit takes the default page size. Zero and oversized values are refused and not
// clamped, so a caller learns of its mistake.
Result<std::uint64_t> listing_limit(std::optional<std::uint64_t> limit) {
  const std::uint64_t size = limit.value_or(kListingPage);
  if (size < 1 || size > kListingPageMax) return fail(AppError::invalid("归档预览 limit 必须在 1 到 200 之间"));
  return size;
}

// Cuts one page out of a full listing; the format, total size and stripped root still describe the
// whole archive. With 450 entries, offset 400 and limit 100, `end` is 450 and there is no next
// offset.
Result<ListingPage> listing_page(ArchiveListing listing, std::optional<std::uint64_t> offset,
                                 std::optional<std::uint64_t> limit) {
  const std::uint64_t size = TVL_TRY(listing_limit(limit));
  ListingPage out;
  out.total_entries = listing.entries.size();
  // An offset past the end becomes the end and gives an empty page. Clamping it first also keeps
  // the sum below from overflowing.
  out.offset = std::min(offset.value_or(0), out.total_entries);
  const std::uint64_t end = std::min(out.total_entries, out.offset + size);
  std::vector<ArchiveEntry> page(std::make_move_iterator(listing.entries.begin() + out.offset),
                                 std::make_move_iterator(listing.entries.begin() + end));
  listing.entries = std::move(page);
  out.listing = std::move(listing);
  if (end < out.total_entries) out.next_offset = end;
  return out;
}

}  // namespace tvl::archive
