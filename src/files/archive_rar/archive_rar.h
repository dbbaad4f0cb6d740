#pragma once
// tvl::archive::archive_rar — our own reader of RAR 4.x and RAR 5.0 block
// headers: it builds the member inventory of an archive and refuses every
// structure it does not fully understand. It never decompresses member data;
// the extraction layer decodes that through 7-Zip and checks it against this
// inventory (sizes and CRC-32).
//
// Owns:
//  * `InventoryRecord` / `Inventory`: one member as its header declares it
//    (path as stored after name decoding, unpacked size, packed size, the
//    directory flag) and the header's CRC-32 of the data when it has one
//    (always for RAR4, when flagged for RAR5);
//  * `inventory`, the whole header walk, and the building blocks it is made
//    of (`Scan`, the `Cursor` operations, the name and attribute checks),
//    exposed for the tests and the fuzz target.
//
// Refused, each with its own UnsafeArchive text (see the error builders
// below): encrypted archives and members, volumes and members split across
// volumes, links, reparse points and redirections, devices and other special
// files, every RAR4 block but the archive header, files and the end, every
// RAR5 service header but one comment before the first member, one
// quick-open index and one recovery record (no file after either), unknown
// flags, unknown extra records, RAR5 dictionaries above 128 MiB, and any byte
// after the end-of-archive block.
//
// Bounds: header reads never go past the archive's length, and header bytes,
// member records (112 bytes plus the path) and RAR5 service data together
// may not exceed 64 MiB. Member data areas are skipped by seeking, never read.
//
// Threads: everything blocks and belongs to one thread for one call. No locks.
// The cancellation token of the input is checked at the start and before
// every data-area skip; cancellation is reported as an Io error carrying
// Cancelled, which the caller reports as Cancelled.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/archive/archive.h"
#include "files/archive_zip/archive_zip.h"
#include "base/error/error.h"

namespace tvl::archive::archive_rar {

// ---- the inventory ------------------------------------------------------------------

// One member: `entry.compressed_size` is the length of the member's data area.
struct InventoryRecord {
  ArchiveEntry entry;
  std::optional<std::uint32_t> crc32;
  bool operator==(const InventoryRecord&) const = default;
};

using Inventory = std::vector<InventoryRecord>;

// Reads the block headers of the archive in `input` (normally the run's
// archive::CheckedInput over the private copy) from offset 0; `length` is the
// archive's length in bytes. Returns the members in archive order, every one
// of them already accepted by archive::check_entry, or the first refusal.
Result<Inventory> inventory(archive_zip::Input& input, std::uint64_t length);

// ---- errors -------------------------------------------------------------------------

inline constexpr std::string_view kInvalid = "RAR 归档损坏或含有不受支持的结构";
inline constexpr std::string_view kLimit = "RAR 归档元数据超过限制";
inline constexpr std::string_view kCrc4 = "RAR4 归档头 CRC32 不匹配";
inline constexpr std::string_view kCrc5 = "RAR5 归档头 CRC32 不匹配";
inline constexpr std::string_view kVolumes = "不支持分卷 RAR 归档或跨卷条目";
inline constexpr std::string_view kEncrypted = "不支持加密 RAR 归档或加密条目";
inline constexpr std::string_view kReparse = "RAR 含有链接或重解析点";
inline constexpr std::string_view kAttributes = "RAR 含有特殊或不受支持的文件属性";
inline constexpr std::string_view kSpecialPrefix = "链接、设备或特殊条目被拒绝: ";
inline constexpr std::string_view kRedirect = "RAR 含有文件重定向或链接条目";
inline constexpr std::string_view kDictionary = "RAR5 解压字典超过限制";
inline constexpr std::string_view kTrailing = "RAR 归档结束标记后存在额外数据";

AppError invalid();
AppError encrypted();
AppError multi_volume();

// ---- building blocks ----------------------------------------------------------------

inline constexpr std::uint64_t kMetadataBudget = 64ull << 20;
inline constexpr std::uint64_t kRecordCost = 112;
inline constexpr std::uint64_t kMaxDictionary = 128ull << 20;
inline constexpr std::size_t kMaxNameBytes = 4096;

// The parser's state over one archive. Position only moves forward.
class Scan {
 public:
  Scan(archive_zip::Input& input, std::uint64_t limit) : input_(input), limit_(limit) {}

  // Reads exactly `n` header bytes: past the limit INVALID, beyond the
  // metadata budget LIMIT (nothing charged), I/O errors as they are.
  Result<std::vector<std::uint8_t>> read(std::size_t n);
  // `prefix` followed by read(n), as one buffer.
  Result<std::vector<std::uint8_t>> read_header(std::span<const std::uint8_t> prefix, std::size_t n);
  // Appends a record, charging 112 bytes plus its path (LIMIT when it does
  // not fit).
  Result<void> push(InventoryRecord record);
  // Charges bytes that are not header bytes (RAR5 service data).
  Result<void> charge(std::uint64_t n);
  // Skips a data area of `n` bytes by seeking: past the limit INVALID,
  // cancelled token Io carrying Cancelled, beyond the input's length Io
  // "归档数据偏移超出文件范围".
  Result<void> skip_data(std::uint64_t n);

  std::uint64_t position() const { return position_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t budget() const { return budget_; }
  bool cancelled() const { return input_.cancelled(); }
  Inventory take_entries() { return std::move(entries_); }
  const Inventory& entries() const { return entries_; }

 private:
  Inventory entries_;
  archive_zip::Input& input_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  std::uint64_t budget_ = kMetadataBudget;
};

// The two block loops, each on a scan positioned after its signature (RAR5:
// the 8 bytes, RAR4: the 7); both end after the end-of-archive block.
Result<void> rar5(Scan& scan);
Result<void> rar4(Scan& scan);

// A read position inside one header buffer. Every operation fails with
// INVALID when too few bytes are left.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::size_t left() const { return bytes.size() - at; }
};

// RAR5 variable-length integer: 7 bits per byte, least significant first, at
// most 10 bytes (the 10th only 0 or 1, giving bit 63).
Result<std::uint64_t> vint(Cursor& c);
// 2 bytes, little-endian.
Result<std::uint16_t> word(Cursor& c);
// 4 bytes, little-endian.
Result<std::uint32_t> dword(Cursor& c);
// Skips `n` bytes.
Result<void> take(Cursor& c, std::uint64_t n);
// The next `n` bytes, skipped.
Result<std::span<const std::uint8_t>> bytes(Cursor& c, std::uint64_t n);

// A RAR4 file-name field: plain ASCII without the Unicode flag; with it,
// UTF-8 when the field has no zero byte, else an ASCII name followed by the
// packed UTF-16 encoding, decoded to UTF-8.
Result<std::string> rar4_name(std::span<const std::uint8_t> field, bool unicode);
// 1 to 4,096 bytes of valid UTF-8 without zero bytes.
Result<std::string> utf8_name(std::span<const std::uint8_t> bytes);

enum class Rar5Header : std::uint8_t { Main = 1, File = 2, Service = 3 };
// Checks the extra area of a RAR5 main, file or service header.
Result<void> rar5_extras(std::span<const std::uint8_t> area, Rar5Header type);

// The record of a member that is a plain file or directory with consistent
// sizes (a directory or empty file has no data and a zero CRC), accepted by
// archive::check_entry.
Result<InventoryRecord> regular_member(std::string name, std::uint64_t unpacked, std::uint64_t packed,
                                       bool directory, bool crc_present, std::uint32_t crc);
// Unix mode of a member: files carry type 0x8000 or none, directories 0x4000
// or none; anything else SPECIAL with the name.
Result<void> unix_attributes(std::uint64_t mode, bool directory, std::string_view name);
// Windows attributes: reparse points REPARSE; volume labels, devices,
// encrypted files, unknown bits, or the directory bit on a file ATTRIBUTES.
Result<void> windows_attributes(std::uint64_t attributes, bool directory);

}  // namespace tvl::archive::archive_rar
