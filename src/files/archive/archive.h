#pragma once
// tvl::archive — in-process listing and verification of untrusted archives
// (zip, 7z, tar; RAR through a backend, see below) under fixed budgets.
//
// Owns:
//  * the listing model: `ArchiveEntry`, `ArchiveListing` (written as JSON
//    only, snake_case keys in declared order) and `ArchiveMemberPrefix`;
//  * the per-member engine `Processing`, which every format reader feeds one
//    member at a time: the entry rules (`check_entry`, `is_root_directory`,
//    `strip_prefix`), the case-folded name index, the metadata budget
//    (64 MiB), the decoded-bytes budget (`disk_limit`), the staging volume's
//    free space, and the bounded copy `copy_bounded` through one 64 KiB
//    buffer. Three modes: listing (data decoded, counted and discarded),
//    capture (every regular member hashed with SHA-256 while it is decoded,
//    and the first bytes of chosen members kept) and staging (members
//    written into a private staging directory and hashed as they are
//    written). A member's data is never held whole in memory.
//  * `CheckedInput`, the wrapper every in-process reader reads the archive
//    file through: the length seen at the start bounds every read and seek,
//    a read budget of 4 × length + 128 KiB bounds re-reading, and the token
//    is checked on every call;
//  * the readers: zip (`process_zip`, over the reader of archive_zip), 7z
//    (`process_7z`: our own header reader, blocks decoded through liblzma —
//    LZMA, LZMA2, and the Copy, Delta and BCJ-family filters as raw filters
//    — bzip2 and deflate) and tar (`process_tar`, `process_tar_stream`: our
//    own walk of ustar, GNU and PAX headers over plain, multi-member gzip and
//    multi-stream bzip2 streams);
//  * format detection, whole-file SHA-256 hashing that notices a file
//    changing underneath, verification against an expected digest, the
//    process-wide lock `ARCHIVE_WORK`, and the two listing operations.
//
// Every budget is charged before the allocation or the decoding it guards:
// a member is refused before any of its bytes are decoded when its declared
// size, name or bookkeeping would not fit, and a copy stops at the first
// byte beyond the declared size or the disk limit.
//
// RAR: the verified private copy of a RAR archive and its decoding through
// the 7-Zip program belong to the extraction layer above this module
// (`archive_extract::make_rar_backend`); whoever needs RAR support hands a
// `RarBackend` to the run. Without one a RAR file is detected but processing
// it fails with UnsafeArchive "缺少已验证的 RAR 副本".
//
// The free space of a volume comes from the Env handed to the run, which
// must outlive it.
//
// Locks: `ARCHIVE_WORK` (one process-wide mutex, no data) is held by
// `process_with_capture` for the whole run, and by the verified extraction
// of the layer above through `lock_archive_work`. It is taken by polling
// (try, then wait 10 ms on the token), so a cancelled caller stops waiting at
// once; no other lock of this module exists. Hashing and verification take
// no lock.
//
// Threads: everything here blocks; run it on the blocking pool. A
// `Processing` and its `CheckedInput` belong to one thread for one run; a
// staging run asked to hash aside has one helper thread of its own, joined
// by `settle` or when the run is dropped.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/archive_zip/archive_zip.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/safe_fs/file_stamp.h"
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

namespace tvl::env {
class Env;
}

namespace tvl::archive {

// ---- the listing model --------------------------------------------------------------

// One member as the reader reports it. `path` is the name as stored (after
// the reader's name decoding), not normalised; a directory may end in "/"
// or "\". `compressed_size`: zip the compressed size; 7z the packed size of
// the member's block on the first member of each block and 0 on the others;
// tar always 0.
struct ArchiveEntry {
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool operator==(const ArchiveEntry&) const = default;
};

struct ArchiveListing {
  std::string format;  // "zip", "7z", "tar" or "rar"
  std::vector<ArchiveEntry> entries;
  std::uint64_t total_size = 0;
  std::optional<std::string> stripped_root;
  bool operator==(const ArchiveListing&) const = default;
};

// {"path","is_dir","size","compressed_size"} and
// {"format","entries","total_size","stripped_root"}; every key always.
void json_write(json::Writer& w, const ArchiveEntry& e);
void json_write(json::Writer& w, const ArchiveListing& l);

// The kept beginning of one captured member.
struct ArchiveMemberPrefix {
  std::vector<std::uint8_t> bytes;
  bool truncated = false;  // fewer bytes kept than the member's declared size
  bool operator==(const ArchiveMemberPrefix&) const = default;
};

// Relative member path (after prefix stripping) → bytes to keep.
using CaptureMap = std::unordered_map<std::string, std::uint64_t>;

// A staged file as its writer left it: identity, size and times, read from
// the open file once its last byte was written. A later look that finds the
// same values finds the bytes the writer hashed on their way out (a write
// changes the modification and change times, a replacement the identity).
using WrittenStamp = safe_fs::FileStamp;

// A hashed member: in staging mode the staged file, in capture mode the
// member's relative path after prefix stripping. `written`: in staging
// mode, the file as its writer left it.
struct MemberHash {
  std::filesystem::path path;
  std::string sha256;  // lower-case hex
  std::optional<WrittenStamp> written;
  bool operator==(const MemberHash&) const = default;
};

inline constexpr std::size_t kMaxMemberPathBytes = 4096;
inline constexpr std::size_t kMaxMemberSeparators = 127;
// The longest name of one path component the file systems take (NAME_MAX).
inline constexpr std::size_t kMaxMemberNameBytes = 255;
inline constexpr std::uint64_t kMetadataBudget = 64ull << 20;
inline constexpr std::uint64_t kSpaceRecheck = 32ull << 20;
inline constexpr std::size_t kCopyBuffer = 64 * 1024;
// The disk cost charged for each new name in staging mode.
inline constexpr std::uint64_t kStagedNameCost = 4096;

// A member's data source: fills the buffer with up to its size, 0 at the end.
using ReadFn = util::ReadFn;

// Where member data goes. `write` may accept fewer bytes than given.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> flush() { return {}; }
};

// ---- the per-member engine ------------------------------------------------------------

// A member a listing for review left out as unsafe (a name that climbs
// out of the archive or is absolute, a link or device): its name as
// stored, the refusal, and how many members were kept before it, so that
// it can be shown in its place.
struct RefusedMember {
  ArchiveEntry entry;
  AppError why;
  std::size_t before = 0;
};

// A member name as check_entry joins it: "/" between its kept components
// (valid UTF-8), or none for the archive's own root directory.
using CheckedName = std::optional<std::string>;

// The state of one archive run (see the module comment). Readers call
// `entry` once per member in archive order; the caller reads `entries`,
// `members`, `captured` and `declared_used` afterwards. A failed run is
// discarded as a whole.
class Processing {
 public:
  // A root prefix must be a single plain component accepted by
  // paths::safe_join (whose refusal is returned as it is), without "/" or
  // "\" and not "."; otherwise UnsafeArchive "无效的根目录前缀". With a
  // staging directory its volume's usable space is measured now, and again
  // while members are staged, through `env`.
  static Result<Processing> create(std::optional<safe_fs::platform::StagingDirectory> staging,
                                   std::optional<std::string> root_prefix, std::uint64_t disk_limit,
                                   runtime::CancellationToken cancel, const env::Env& env);

  // Checks, charges, copies and records one member whose data `data` yields
  // (exactly the member's bytes; the reader bounds it). On failure `entries`
  // is unchanged and the run is over.
  Result<void> entry(ArchiveEntry entry, const ReadFn& data);
  // The same for a member whose name `checked_entry_name` has already
  // passed, handing back `name`: the same checks and outcome, without
  // joining the name again (readers that check every name first).
  Result<void> entry(ArchiveEntry entry, CheckedName name, const ReadFn& data);

  // In a listing for review (`keep_refused`), a member refused for its name
  // or its kind is recorded in `refused` and its data read and discarded
  // within the budgets, and the run goes on; otherwise `why` ends the run.
  // Every other refusal (budgets, name clashes, damage) ends it either way.
  Result<void> refuse(ArchiveEntry entry, AppError why, const ReadFn& data);

  // Charges `cost` bytes of bookkeeping; UnsafeArchive
  // "归档路径与索引超过可用元数据预算" (nothing charged) when it does not fit.
  Result<void> metadata(std::uint64_t cost);

  // Enters a member's relative path and all its parents into the name index
  // (keys are the full Unicode lower-casing of each prefix). A second path
  // that folds to a known key, a file seen twice, or a file and a directory
  // of one name: UnsafeArchive "条目路径冲突: {path}". In staging mode every
  // new name also costs 4096 bytes of the staging volume.
  Result<void> register_path(std::string_view relative, bool is_dir);

  struct NameSlot {
    std::string exact;
    bool is_dir = false;
  };

  std::vector<ArchiveEntry> entries;
  bool keep_refused = false;
  std::vector<RefusedMember> refused;
  std::vector<MemberHash> members;
  std::unordered_map<std::string, NameSlot> names;
  runtime::CancellationToken cancel;
  std::optional<safe_fs::platform::StagingDirectory> staging;
  std::optional<std::string> root_prefix;
  std::optional<CaptureMap> capture;
  std::map<std::string, ArchiveMemberPrefix> captured;
  std::uint64_t declared_used = 0;
  std::uint64_t disk_limit = 0;
  std::optional<std::filesystem::path> space_path;
  std::uint64_t space_available = 0;
  std::uint64_t space_recheck = kSpaceRecheck;
  std::uint64_t metadata_budget = kMetadataBudget;
  const env::Env* env = nullptr;  // where the staging volume is measured

  // Asked for before the first member, in staging mode: the staged files
  // are hashed on a helper thread from the bytes written while the next
  // members are read and written (where a second thread is to be had), so
  // a staged member's `sha256` stays empty until `settle`, which waits for
  // the last digests once the run is over and puts them in.
  void hash_staged_aside() { hash_aside_ = true; }
  void settle();
  // That helper (processing.cpp's own).
  class StagedHasher;

 private:
  Processing() = default;
  // The copy buffer of `entry`, made at its first member.
  std::unique_ptr<std::uint8_t[]> copy_buffer_;
  bool hash_aside_ = false;
  // Made at the first staged file.
  std::shared_ptr<StagedHasher> hasher_;
};

// The name and shape rules of one entry: at most 4,096 bytes and 127
// separators ("/" and "\" both count; UnsafeArchive
// "归档条目路径过长或层级过深"); unless a root directory, accepted by
// paths::safe_join (its refusal as it is), each of its components at most
// 255 bytes as joined (UnsafeArchive "归档条目名称过长，无法写入文件系统:
// {path}", keyed "archive.name_too_long"); a directory without data
// (UnsafeArchive "目录包含数据: {path}").
Result<void> check_entry(const ArchiveEntry& entry);
// check_entry, handing back the name as it joined.
Result<CheckedName> checked_entry_name(const ArchiveEntry& entry);

// A directory whose path, read with "\" as "/", is relative and made only of
// empty and "." segments ("./", "."): the archive's own top folder.
bool is_root_directory(const ArchiveEntry& entry);

// The member path relative to `prefix` ("\" read as "/"): empty for the
// prefix folder itself, the rest for members inside it, unchanged otherwise.
std::string strip_prefix(std::string_view path, const std::optional<std::string>& prefix);

// Copies a member's data into `writer` through one 64 KiB buffer, never
// more than the declared size nor more than `disk_limit − declared_used`
// (each read asks for one byte more than allowed, to see an overrun). Read
// errors: UnsafeArchive "{path} 读取失败: {text}" (interrupted reads are
// retried); early end: UnsafeArchive "{path} 实际大小与声明不符"; overrun:
// UnsafeArchive "{path} 实际读取超过声明大小或可用磁盘预算"; write errors: Io.
Result<void> copy_bounded(const ReadFn& data, ByteSink& writer, std::string_view member_path,
                          std::uint64_t declared_size, std::uint64_t& declared_used, std::uint64_t disk_limit,
                          const runtime::CancellationToken& cancel);

// total_size (UnsafeArchive "归档大小溢出" on overflow) and stripped_root
// (paths::strip_single_root of the names, directories written with one
// trailing "/"). Entries are kept as they are.
Result<ArchiveListing> build_listing(std::string format, std::vector<ArchiveEntry> entries);

// The usable bytes of the volume holding the path's parent directory ("."
// when there is none).
Result<std::uint64_t> disk_space_for(const std::filesystem::path& path, const env::Env& env);

// UnsafeArchive carrying a fixed text.
AppError unsafe_archive(std::string_view text);

// Adds a declared size to a running total; UnsafeArchive "归档大小溢出" on
// overflow.
Result<void> check_declared(std::uint64_t& total, std::uint64_t size);

// ---- the checked input ----------------------------------------------------------------

class CheckedInput final : public archive_zip::Input {
 public:
  // Reads `fd` with pread (its file offset is left alone). The read budget
  // is 4 × length + 131,072, saturating.
  CheckedInput(int fd, std::uint64_t length, runtime::CancellationToken cancel);
  CheckedInput(int fd, std::uint64_t length, std::uint64_t read_budget, runtime::CancellationToken cancel);

  // Cancelled: Io carrying Cancelled. Never past `length`; a spent budget
  // is Io "归档压缩数据重复读取超过字节预算".
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // A target that overflows or lies beyond `length`: Io
  // "归档数据偏移超出文件范围". Seeking costs no budget.
  Result<std::uint64_t> seek(archive_zip::Whence whence, std::int64_t offset) override;
  Result<std::uint64_t> position() override;
  std::uint64_t length() const override { return length_; }
  bool cancelled() const override { return cancel_.is_cancelled(); }

  std::uint64_t read_budget() const { return read_budget_; }
  const runtime::CancellationToken& token() const { return cancel_; }

 private:
  int fd_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::uint64_t read_budget_;
  runtime::CancellationToken cancel_;
};

// ---- the format readers -------------------------------------------------------------------

// Zip: end records and central directory validated by archive_zip::open,
// member types, data ranges and overlaps checked, all declared sizes charged,
// then every member decompressed into `Processing::entry`.
Result<void> process_zip(CheckedInput& input, Processing& processing);

// 7z: header phase (16 MiB of reads, 3,600 s), structure checks, then the
// blocks decoded with 128 MiB of dictionary memory per block, members
// without data last; `length` is the file length of the run.
Result<void> process_7z(CheckedInput& input, std::uint64_t length, Processing& processing);

// Tar: chooses gzip, bzip2 or plain by the first bytes (xz: Unsupported
// "暂不支持 tar.xz") and walks the stream.
Result<void> process_tar(CheckedInput& input, Processing& processing);

// The tar walk over an already decompressed stream (also fed by the
// extraction layer with 7-Zip's output).
Result<void> process_tar_stream(const ReadFn& stream, Processing& processing);

// The heads alone, for a cheap look at whether a file is an archive the
// readers take, with the refusals the full runs give for the same heads:
// the zip's central directory, the 7z header (packed headers decoded), the
// first tar header block after its stream's first bytes are decoded.
Result<void> check_zip_head(CheckedInput& input);
Result<void> check_7z_head(CheckedInput& input, std::uint64_t length);
Result<void> check_tar_head(CheckedInput& input);

// The full Unicode lower-case form of UTF-8 text (multi-character mappings
// and the final-sigma rule included; invalid sequences copied unchanged):
// the key under which member names, and the trees other layers turn into
// archives, are compared for case clashes.
std::string full_lowercase(std::string_view text);

// ---- detection, hashing, verification ---------------------------------------------------

// "zip", "7z", "tar" or "rar": by the lower-cased file name first, then by
// the first bytes (RAR 4/5, zip, 7z, gzip, bzip2). A ".rar" name without a
// RAR signature: UnsafeArchive "RAR 文件头无效、已截断或不受支持"; nothing
// recognised: Unsupported "无法识别归档格式: {path}". When the content is
// read, the file position is left after the bytes read (at most 8).
Result<std::string> detect_format_from(const std::filesystem::path& path, int fd);

// The SHA-256 of the whole open file in 64 KiB reads, rewound to its start
// afterwards. A file that shrinks, grows or changes length meanwhile:
// Conflict "载荷文件长度在完整性校验期间已变化".
Result<std::string> hash_open_file(int fd, const runtime::CancellationToken& cancel);

// Whether the open file is an archive the readers can take, reading only
// its heads (see check_zip_head): detected as detect_format_from does, then
// the format's head; a RAR is taken by its signature. Refusals as a listing
// gives them (keyed "archive.not_archive", "archive.damaged",
// "archive.unreadable"), Cancelled once the token is. Nothing is decoded
// beyond the heads, so a large archive costs a few reads.
Result<void> check_readable(const std::filesystem::path& path, int fd, const runtime::CancellationToken& cancel);

// The whole of a tar read from `raw` (plain, gzip or bzip2 by its first
// bytes), from its start to its end, once: every header and member, the end
// marker and what follows it, and the compressed stream's own end (gzip's
// CRC and length, bzip2's block checks), so that an archive cut short or
// altered is told as a listing tells it ("archive.damaged",
// "archive.not_archive"). Members are decoded and dropped; one whose name
// or kind a listing for review sets aside does not end the run. Errors of
// `raw` itself pass through as they are.
Result<void> check_tar_whole(const ReadFn& raw, const runtime::CancellationToken& cancel, const env::Env& env);

// Opens the path as a regular file without following links and hashes it.
Result<std::string> hash_file_cancellable(const std::filesystem::path& path, const runtime::CancellationToken& cancel);

// Succeeds when the file's digest equals `expected` (64 hex digits, ASCII
// case ignored), with the file rewound; otherwise Conflict
// "载荷 SHA-256 在归档验证期间已变化".
Result<void> verify_open_file_with_work(int fd, std::string_view expected, const runtime::CancellationToken& cancel);

// ---- RAR ----------------------------------------------------------------------------------

// The private, verified copy of a RAR archive, removed when destroyed.
class RarCopy {
 public:
  virtual ~RarCopy() = default;
  // The copy's file; it lies in the copy's own directory.
  virtual const std::filesystem::path& input_path() const = 0;
};

// What the extraction layer supplies for RAR archives.
class RarBackend {
 public:
  virtual ~RarBackend() = default;
  // Copies the open file into a private directory, checking the copy
  // against `expected_sha256` when given.
  virtual Result<std::unique_ptr<RarCopy>> snapshot(int fd, const std::optional<std::string>& expected_sha256,
                                                    const runtime::CancellationToken& cancel) = 0;
  // Lists the copy's members, checks and charges them, decodes them through
  // 7-Zip and feeds each one to `processing.entry`.
  virtual Result<void> process(const RarCopy& copy, Processing& processing) = 0;
};

// ---- runs -----------------------------------------------------------------------------------

// The process-wide lock of archive work (ARCHIVE_WORK).
std::mutex& archive_work();
// Takes ARCHIVE_WORK: try, and while another run holds it wait 10 ms on the
// token; Cancelled as soon as the token is.
Result<std::unique_lock<std::mutex>> lock_archive_work(const runtime::CancellationToken& cancel);

// One whole run under ARCHIVE_WORK: for RAR the backend's private copy is
// made first (checked against `expected_sha256` when given) and discarded
// afterwards; without a backend a RAR run fails as described above. The
// run's token is the processing's. Returns the filled processing.
Result<Processing> process_with_capture(int fd, std::string_view format, Processing processing,
                                        std::optional<CaptureMap> capture,
                                        std::optional<std::string> expected_sha256, RarBackend* rar = nullptr);

// The same run; the caller holds ARCHIVE_WORK and passes, for RAR, the
// private copy and the backend that decodes it (either missing: the RAR
// failure above). Cancellation wins over every other outcome; a file whose
// length changed during the run: Conflict "归档文件长度在读取期间已变化".
Result<Processing> process_locked(int fd, std::string_view format, Processing processing,
                                  std::optional<CaptureMap> capture, const RarCopy* rar_copy,
                                  RarBackend* rar = nullptr);

// Lists any local archive: opened without following links (a relative path
// is taken from the current directory), detected, decoded within the usable
// free space of its own volume as `env` reports it. RAR archives need `rar`.
Result<ArchiveListing> list_archive_cancellable(const std::filesystem::path& path,
                                                const runtime::CancellationToken& cancel, const env::Env& env,
                                                RarBackend* rar = nullptr);

// The same for an archive whose whole-file SHA-256 is known: the file must
// have that digest before the run and still after it.
Result<ArchiveListing> list_verified_archive(const std::filesystem::path& path, std::string_view expected_sha256,
                                             const runtime::CancellationToken& cancel, const env::Env& env,
                                             RarBackend* rar = nullptr);

// A listing for the window to choose members from: `list_archive_cancellable`,
// except that members refused for their name or kind are set aside in
// `refused` (in archive order) rather than failing the run; an archive that
// is refused as a whole (over a budget, two names that clash, damaged, no
// archive) fails as it does there.
struct ReviewListing {
  ArchiveListing listing;
  std::vector<RefusedMember> refused;
};
Result<ReviewListing> list_archive_for_review(const std::filesystem::path& path,
                                              const runtime::CancellationToken& cancel, const env::Env& env,
                                              RarBackend* rar = nullptr);

// ---- a listing in pages ---------------------------------------------------------------

// The page size of a listing read in pages, and the largest page asked for.
inline constexpr std::uint64_t kListingPage = 50;
inline constexpr std::uint64_t kListingPageMax = 200;

// One page of a listing: its entries from `offset` (the whole listing's
// format, size and stripped root kept), how many entries the whole listing
// has, and where the next page starts (none after the last).
struct ListingPage {
  ArchiveListing listing;
  std::uint64_t offset = 0;
  std::uint64_t total_entries = 0;
  std::optional<std::uint64_t> next_offset;
};

// The page size `limit` asks for (kListingPage when none); a limit outside
// 1 to kListingPageMax is Invalid "归档预览 limit 必须在 1 到 200 之间". Checked
// before the archive is read.
Result<std::uint64_t> listing_limit(std::optional<std::uint64_t> limit);

// The page of `listing` from `offset` (past the end: an empty page) with
// `listing_limit(limit)` entries.
Result<ListingPage> listing_page(ArchiveListing listing, std::optional<std::uint64_t> offset,
                                 std::optional<std::uint64_t> limit);

}  // namespace tvl::archive
