#pragma once
// tvl::util — identifiers, time stamps, content hashes and the few file
// operations every subsystem shares.
//
// Conventions carried here: identifiers are a type prefix, "_" and the 32
// lower-case hex digits of a random version-4 UUID; time stamps are RFC 3339
// UTC with milliseconds and "Z"; content hashes are lower-case hex SHA-256
// (OpenSSL EVP, so the processor's SHA extensions are used); a replaced file
// is never deleted but kept beside the target as ".previous_<hex>"; copies
// never overwrite and never follow links.
//
// atomic_write: the new content goes to ".metadata_<hex>" beside the target
// and is synced; an existing target is then exchanged with it in one
// renameat2(RENAME_EXCHANGE), the old content moved to ".previous_<hex>"
// without replacing anything, and the directory synced. At every instant the
// path names either the old or the complete new content. The target must be
// a regular file or a directory; a link is refused ("不支持移动链接或特殊文件")
// and stays as it is, with the temporary file left beside it.
//
// Nothing is cleaned up after a failure: a temporary file of atomic_write, a
// partial destination of atomic_copy and a partial tree of copy_dir stay.
// Callers that need clean-up work inside staging directories.
//
// Thread safety: no shared state; all functions are synchronous and safe to
// call from any thread. Two concurrent atomic_writes of one new path never
// overwrite each other: the loser gets "目标已存在: …".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

struct evp_md_ctx_st;

namespace tvl::env {
class Env;
}

namespace tvl::util {

// ---- identifiers and time -----------------------------------------------------

// The environment's wall clock as 2026-03-09T14:05:07.042Z (always three
// fractional digits, UTC): what stored time stamps use.
std::string timestamp(const env::Env& env);
// The same form for a given time (truncated to milliseconds).
std::string format_timestamp(std::chrono::system_clock::time_point when);
// The system wall clock in that form, for the stores whose handle holds only
// the database (the conversation store, the agent event log).
std::string now();
// RFC 3339 UTC with the numeric offset "+00:00" and as many fractional
// digits as needed (none, 3, 6 or 9), as directory listings show times.
std::string format_offset_time(std::int64_t seconds, std::uint32_t nanoseconds);
// The environment's wall clock in that form.
std::string offset_timestamp(const env::Env& env);
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (month 1..12, day 1..31, not checked against the month).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// prefix + "_" + 32 lower-case hex digits of a random version-4 UUID.
std::string new_id(std::string_view prefix);
// `count` such ids, their random bytes drawn from the kernel at once.
std::vector<std::string> new_ids(std::string_view prefix, std::size_t count);
// The 32 hex digits alone.
std::string uuid_hex();
// A random version-4 UUID in its hyphenated form.
std::string random_uuid();
// True for exactly the canonical text of a UUID: 36 characters, lower-case
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-". Ids the
// core handed out and gets back as text are accepted only in this form.
bool is_canonical_uuid(std::string_view text);

// ---- SHA-256 ------------------------------------------------------------------

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // 64 lower-case hex digits; the hasher is reset for reuse.
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The size of the read buffer of sha256_reader.
inline constexpr std::size_t kHashBufferBytes = 128 * 1024;

// Fills `buffer` with up to its size; 0 means the end.
using ReadFn = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// Hashes an open file from its current offset to the end in 128 KiB reads.
// A read interrupted by a signal is retried; other read errors are Io.
Result<std::string> sha256_reader(int fd);
// The same over any byte source.
Result<std::string> sha256_reader(const ReadFn& read);
// Bytes in memory.
std::string sha256_bytes(std::string_view bytes);
// Bytes fed to every Sha256 of this process since it started, for
// benchmarks that count how often a piece of work reads the same data.
std::uint64_t sha256_bytes_hashed();
// Exactly `digits` hexadecimal digits of either case (a digest as text:
// 64 for SHA-256).
bool is_hex(std::string_view text, std::size_t digits);

// ---- file operations ----------------------------------------------------------

// Writes every byte to `fd`, retrying interrupted and short writes; a failure
// is Io with the system error and `context` as its text.
Result<void> write_all(int fd, std::string_view bytes, std::string_view context = {});
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view context = {});
// Reads `fd` from its current offset to the end, retrying interrupted reads.
Result<std::string> read_all(int fd);

// Replaces or creates `path` atomically (see the module comment). Missing
// parent directories are created. A target that reappears between the
// check and the move: Conflict "目标已存在: {path}".
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// atomic_write without its two flushes, for many files written together:
// the same steps, so the path still names the old or the whole new content
// at every instant, but neither is durable until a sync_volumes of the path
// returns. A crash before that may leave the old content, the new one or the
// temporary file.
Result<void> atomic_write_unsynced(const std::filesystem::path& path, std::string_view bytes);
// atomic_write_unsynced of the name `name` in the open directory `dir`, for
// many files written into folders the caller holds; `path` names it in
// errors.
Result<void> atomic_write_unsynced_at(int dir, const std::string& name, const std::filesystem::path& path,
                                      std::string_view bytes);
// Waits until everything written to the file systems holding `paths` is on
// disk: one syncfs each, however many paths share one.
Result<void> sync_volumes(std::span<const std::filesystem::path> paths);

// Copies one regular file reached without links to a new path (parents
// created; anything already there fails with Io), with the source's
// permission bits, synced to disk. Kernel-side copy where possible.
Result<void> atomic_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `to` (it must not exist) and copies the tree below `from` into it
// without following links; a link or special file fails with Denied
// "拒绝复制链接或特殊文件: {full path}" after what was listed before it.
Result<void> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// One entry of a directory listing. JSON keys in this order: name, path,
// is_dir, size, modified.
struct DirEntryInfo {
  std::string name;      // lossy UTF-8
  std::string path;      // display form of the full path
  bool is_dir = false;   // the entry itself (links not followed)
  std::uint64_t size = 0;
  std::string modified;  // format_offset_time, or empty when unknown
  bool operator==(const DirEntryInfo&) const = default;
};
void json_write(json::Writer& w, const DirEntryInfo& e);

// The record of entry `name` (raw bytes) of directory `dir_path`, its
// metadata read relative to `dir_fd` without following links; `listed_dir`
// is the type the listing reported (either saying directory counts).
// Unreadable metadata gives size 0 and an empty `modified`.
DirEntryInfo dir_entry_info(int dir_fd, const std::filesystem::path& dir_path, const std::string& name,
                            bool listed_dir);

// One level of a directory for the interface and the agent: empty when the
// path, reached without following links in any component, is not a
// directory; entries sorted by raw name bytes; the first `maximum` of them.
// Unreadable entries are skipped.
Result<std::vector<DirEntryInfo>> list_dir_shallow(const std::filesystem::path& path, std::size_t maximum);

// Asks the kernel to back the room `text` has reserved beyond what it holds
// with huge pages, where that room spans whole ones and is at least
// kHugeRoom. A text of megabytes written into fresh memory (the trim after
// each large answer hands the last one's back) otherwise takes a page fault
// per 4 KiB, which under a hypervisor cost more than writing the bytes.
// Advice only: nothing changes when the kernel declines it.
inline constexpr std::size_t kHugeRoom = std::size_t{4} << 20;
void prefer_huge_pages(std::string& text);

}  // namespace tvl::util
