#pragma once
// Private to the zip reader: little-endian field access, error helpers, the
// central directory parser and the member decoders.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "files/archive_zip/archive_zip.h"

namespace tvl::archive::archive_zip::detail {

// Record signatures and fixed sizes of the zip format.
inline constexpr std::uint32_t kEocdSig = 0x06054b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint32_t kZip64RecordSig = 0x06064b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::size_t kEocdSize = 22;
inline constexpr std::size_t kCentralFixed = 46;

inline std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(b, at)) | (static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32);
}

// An Io error with a fixed text.
inline AppError io_text(std::string text) {
  return AppError::io(std::make_error_code(std::errc::io_error), std::move(text));
}
// An error of the zip parser: UnsafeArchive with its own text.
inline AppError zip_error(std::string text) { return AppError::unsafe_archive(std::move(text)); }

struct ParsedDirectory {
  std::vector<FileInfo> files;
  std::uint64_t cd_start = 0;
};

// The parser proper: finds the end record through `view` on its own, reads
// the ZIP64 records it points to and every central header, adding
// `archive_offset` to the offsets stored in the archive.
Result<ParsedDirectory> parse_central_directory(Input& view, std::uint64_t archive_offset);

// The decoder of one member whose data begins at `data_start`.
Result<std::unique_ptr<MemberReader>> member_reader(Input& view, const FileInfo& file, std::uint64_t data_start);

}  // namespace tvl::archive::archive_zip::detail
