#pragma once
// tvl::archive::archive_extract — decoding archives through the bundled
// 7-Zip program, and the verified extraction built on it.
//
// Owns:
//  * `Snapshot`: the private copy of an archive that 7-Zip reads (a fresh
//    0700 directory "tvl-extract-XXXXXX" in the system temporary directory
//    holding the file "input"), checked against an expected SHA-256 while
//    it is copied and removed with its directory when dropped. It is the
//    archive layer's `RarCopy`, so the RAR path of `process_locked` reads it.
//  * `make_rar_backend`: the archive layer's `RarBackend`, for whoever lists
//    or verifies RAR archives.
//  * `Decoder` and `with_decoder`: one 7-Zip decoding run ("x <type> -so
//    -bso0 -bsp0 -mmt1 [-smemx256m] -- input" in the snapshot directory).
//    The caller's thread reads the pipe through an 8 KiB buffer and runs the
//    body; a scoped watchdog thread owns the child, polls it every 20 ms,
//    kills it when the token is cancelled or the reader sends a stop, and
//    always reaps it before `with_decoder` returns: no child, zombie or
//    descendant of its process group outlives a run.
//  * `process_rar`: the body that feeds RAR members to the entry engine and
//    checks each against its header CRC-32.
//  * `extract`: the body that cuts 7-Zip's output into the verified
//    listing's members (or, for gzip and bzip2 tar, parses the tar stream).
//  * in namespace tvl::archive: `VerifiedExtraction`,
//    `extract_verified_archive_cancellable` and `extract_open_file_with_work`:
//    an archive of known SHA-256 turned into a private staging directory
//    whose files are, member for member, what the in-process verification
//    listed (same paths, order, sizes and SHA-256).
//
// 7-Zip is the one under the resource directory the caller passes (the
// Env's `resource_dir()`, see seven_zip.h); free space is what the Env
// reports. The Env must outlive the call, and a backend made from it.
//
// Locks: the verified extraction holds `archive::ARCHIVE_WORK` (taken by
// polling with the token, see archive.h) from its first step to its last;
// `with_decoder` and `Snapshot::create` take no lock and expect their caller
// to hold it. No other lock exists here.
//
// Threads: everything blocks; run it on the blocking pool. Each decoding run
// uses the calling thread and one watchdog thread it joins.
//
// Failure: nothing is left behind — no child process, no snapshot
// directory, no staging directory (after its creation the staging directory
// belongs to a cleanup guard), no held lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/archive/archive.h"
#include "files/archive_rar/archive_rar.h"
#include "base/error/error.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::env {
class Env;
}

namespace tvl::archive::archive_extract {

// The private copy of an archive. Move-only; dropping it removes its
// directory with everything in it.
class Snapshot final : public RarCopy {
 public:
  // Copies the open file from offset 0 into a new "tvl-extract-XXXXXX"
  // directory of the system temporary directory, in 64 KiB chunks charged to
  // a disk budget of that volume (measured through `env`). Cancelled before
  // each chunk; Invalid
  // "磁盘空间不足：需要 {} 字节，可用 {} 字节" when the file is larger than
  // the usable space; Conflict "归档在复制期间已变化" when the source grew;
  // Conflict "归档副本 SHA-256 与预期不符" when `expected_sha256` (ASCII case
  // ignored) is given and differs. The directory is removed on every error.
  static Result<Snapshot> create(int fd, const std::optional<std::string>& expected_sha256,
                                 const runtime::CancellationToken& cancel, const env::Env& env);

  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() override;

  // The copy: directory() / "input".
  const std::filesystem::path& input_path() const override { return input_path_; }
  const std::filesystem::path& directory() const { return directory_; }
  // The first 8 bytes copied (zero-filled for a shorter archive).
  const std::array<std::uint8_t, 8>& magic() const { return magic_; }

 private:
  Snapshot(std::filesystem::path directory, std::array<std::uint8_t, 8> magic);
  void remove() noexcept;

  std::filesystem::path input_path_;
  std::filesystem::path directory_;
  std::array<std::uint8_t, 8> magic_{};
};

// Owns one running 7-Zip child. Dropping it kills the child (its process
// group) and reaps it, ignoring errors of both.
class Decoder {
 public:
  explicit Decoder(process::Child child) : child_(std::move(child)) {}
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  ~Decoder();

  process::Child& child() { return child_; }

 private:
  process::Child child_;
};

// The decode arguments for a type switch, in order: "x", the switch, "-so",
// "-bso0", "-bsp0", "-mmt1", "-smemx256m" (only for "-trar" and "-trar5"),
// "--", "input".
std::vector<std::string> decode_arguments(std::string_view type_switch);

// The body of a decoding run: reads 7-Zip's decoded output from `stream`
// (0 at its end).
using DecodeBody = std::function<Result<void>(const ReadFn& stream)>;

// Runs the 7-Zip of `resource_dir` on `working_dir` / "input" and calls
// `body` with its output. Errors of seven_zip::command pass through; a start
// failure is Io. After a
// successful body one more byte of output is UnsafeArchive
// "7-Zip 输出超过已验证的归档大小". A failed body (or that surplus) stops the
// child. Outcome, first match: the token cancelled → Cancelled; the watchdog
// thread died → Other "7-Zip 监控线程异常结束"; the body's error; the
// watchdog's error; an unsuccessful exit → UnsafeArchive
// "7-Zip 解压失败（{exit status text}）".
Result<void> with_decoder(const std::filesystem::path& resource_dir, const std::filesystem::path& working_dir,
                          std::string_view type_switch, const runtime::CancellationToken& cancel,
                          const DecodeBody& body);

// Body B-rar: every member of the header inventory, in archive order, goes
// to `processing.entry` with exactly its size of the stream, CRC-32 computed
// on the way; a header CRC-32 that differs is UnsafeArchive
// "RAR 条目 CRC32 校验失败".
Result<void> process_rar(const archive_rar::Inventory& inventory, Processing& processing, const ReadFn& stream);

// The 7-Zip type switch for a verified format and the snapshot's magic:
// "7z" → "-t7z", "zip" → "-tzip", "rar" → "-trar5" / "-trar" by signature
// (UnsafeArchive "RAR 文件头无效" without one), "tar" → "-tgzip" (1F 8B),
// "-tbzip2" ("BZh") or "-ttar"; any other format UnsafeArchive
// "不支持的 7-Zip 解压类型".
Result<std::string> type_switch_for(std::string_view format, const std::array<std::uint8_t, 8>& magic);

// Decodes the snapshot with the chosen switch (the 7-Zip of `resource_dir`)
// and feeds `processing` (in staging mode): the tar stream for gzip and bzip2
// tar, otherwise each of `entries` in order with exactly its size of the
// output.
Result<void> extract(const std::filesystem::path& resource_dir, const Snapshot& snapshot, std::string_view format,
                     std::span<const ArchiveEntry> entries, Processing& processing);

}  // namespace tvl::archive::archive_extract

namespace tvl::archive {

// A staged, verified extraction. While `cleanup` lives (and is not
// disarmed) the staged files exist; dropping it removes the staging tree.
struct VerifiedExtraction {
  safe_fs::StagingCleanup cleanup;
  ArchiveListing listing;
  // Absolute staged path of every regular file → lower-case hex SHA-256,
  // sorted by path. Directories have no record.
  std::map<std::filesystem::path, std::string> members;
  // The same paths → each file as its writer left it.
  std::map<std::filesystem::path, WrittenStamp> written;
};

// The same before the members become a map: (staged path, SHA-256) pairs in
// extraction order.
struct StagedExtraction {
  safe_fs::StagingCleanup cleanup;
  ArchiveListing listing;
  std::vector<MemberHash> members;
};

// What the caller already proved of the archive it hands to an extraction,
// so that the extraction need not read the same bytes again.
struct KnownArchive {
  // True while the open file is still the one whose SHA-256 the caller
  // proved: the same file, unchanged, held open since (the caller's rule).
  // Asked before the file is read and after each reading that relies on
  // it; false sends the extraction back to hashing the file itself.
  std::function<Result<bool>(int fd)> unchanged;
  // The caller's own in-process pass over those same bytes, run as the
  // verification pass would be (capture mode, no member prefix): its raw
  // entries and member digests in archive order and how many names it
  // registered. Given, and the file unchanged across the private copy,
  // 7-Zip's output is compared with it instead of with a pass of its own.
  struct Pass {
    std::vector<ArchiveEntry> entries;
    std::vector<MemberHash> members;
    std::size_t names = 0;
  };
  std::optional<Pass> pass;
  // The caller's private copy of the file (Snapshot::create without a
  // digest), made after the proof `unchanged` stands on began: while
  // `unchanged` still holds it is the file's bytes, and 7-Zip decodes it
  // instead of a new copy. The caller keeps it until the extraction returns.
  const archive_extract::Snapshot* copy = nullptr;
};

// The public entry: opens `archive_path` as a regular file without
// following links, proves its SHA-256 (Conflict
// "载荷 SHA-256 在归档验证期间已变化"), detects its format and runs
// `extract_open_file_with_work` into `staging_path` (a directory that must
// not exist yet; its parent must). Relative paths are taken from the current
// directory. `env` gives the free space and the resource directory of 7-Zip.
// With `known`, the file's digest is proven once by the caller: every
// reading of it here that `known->unchanged` vouches for is skipped (the
// private copy is still made, or the caller's `known->copy` taken, and
// checked as it is made whenever the file did not stay unchanged across the
// copy).
Result<VerifiedExtraction> extract_verified_archive_cancellable(const std::filesystem::path& archive_path,
                                                                const std::filesystem::path& staging_path,
                                                                std::string_view expected_sha256,
                                                                const runtime::CancellationToken& cancel,
                                                                const env::Env& env,
                                                                const KnownArchive* known = nullptr);

// The work behind the entry, under ARCHIVE_WORK: snapshot, verification pass
// over the copy (every regular member hashed under its relative path),
// space check (UnsafeArchive "归档磁盘预算溢出",
// "磁盘空间不足，无法创建解压暂存"), staging directory, extraction pass
// through 7-Zip, comparison of the passes (UnsafeArchive
// "7-Zip 解压结果与预检的文件清单或 SHA-256 不符"), the caller's file hashed
// again when `expected_sha256` is given, the staging directory proven
// unchanged (Conflict "解压暂存目录已被替换"). `member_prefix` is stripped
// in both passes. A RAR archive is decoded by a backend of `env`.
Result<StagedExtraction> extract_open_file_with_work(int fd, std::string_view format,
                                                     const std::filesystem::path& staging_path,
                                                     const std::optional<std::string>& member_prefix,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const runtime::CancellationToken& cancel, const env::Env& env,
                                                     const KnownArchive* known = nullptr);

}  // namespace tvl::archive

// ---- RAR backend ----------------------------------------------------------------------
// (rar_backend.cpp) The RAR branch of archive::process_locked, handed to
// the runs that may meet a RAR archive. `snapshot` is Snapshot::create
// (free space from `env`); `process` reads the copy's header inventory
// (archive_rar::inventory through a CheckedInput over the copy), checks every
// entry (archive::check_entry) and charges its declared size against what is
// left of the processing's disk limit (UnsafeArchive
// "RAR 声明解压大小超过可用磁盘预算"), chooses "-trar5" / "-trar" from the
// copy's signature (UnsafeArchive "RAR 文件头无效") and decodes the copy with
// `with_decoder` (the 7-Zip of `env.resource_dir()`) and the body
// `process_rar`. Holds nothing but `env`, which must outlive it; thread-safe;
// the caller holds ARCHIVE_WORK.

namespace tvl::archive::archive_extract {

std::unique_ptr<RarBackend> make_rar_backend(const env::Env& env);

}  // namespace tvl::archive::archive_extract
