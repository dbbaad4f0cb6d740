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
#include "files/archive_zip/records.h"

namespace tvl::archive::archive_zip::detail {

// The record layout is the public one (records.h).
using archive_zip::kCentralFixed;
using archive_zip::kCentralSig;
using archive_zip::kEocdSig;
using archive_zip::kEocdSize;
using archive_zip::kZip64LocatorSig;
using archive_zip::kZip64RecordSig;
using archive_zip::u16_at;
using archive_zip::u32_at;
using archive_zip::u64_at;

// An Io error with a fixed text.
inline AppError io_text(std::string text) {
  return AppError::io(std::make_error_code(std::errc::io_error), std::move(text));
}
// An error of the zip parser: UnsafeArchive with its own text.
// The reader's words on a broken structure; the window says the archive is damaged.
inline AppError zip_error(std::string text) {
  return AppError::unsafe_archive(std::move(text)).keyed("archive.damaged", {});
}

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
