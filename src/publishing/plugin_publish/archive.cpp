// The stored two-entry ZIP of a legacy publication.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "publishing/plugin_publish/archive_impl.h"

namespace tvl::plugin_publish::detail {
namespace {

// Little-endian, as ZIP requires; bits above the low 16 are dropped without an error. Through
// `u32`, 0x04034B50 goes out as 50 4B 03 04.
void u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xffff);
  u16(out, v >> 16);
}

// The views borrow the caller's texts. The first pass of `write_archive` fills `crc` and `offset`,
// and the second copies them into the directory.
struct Entry {
  std::string_view name;
  std::string_view text;
  std::uint32_t crc = 0;
  std::uint32_t offset = 0;
};

constexpr std::uint32_t kDosTime = 0x0000;
// Year minus 1980 from bit 9, month from bit 5, day below: 0 + (1 << 5) + 1 = 0x21.
constexpr std::uint32_t kDosDate = 0x0021;  // 1980-01-01

std::uint32_t crc_of(std::string_view text) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    // zlib takes a `uInt` length, so a longer text is fed in several runs. An empty text skips the
    // loop and has CRC 0.
    const auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    crc = ::crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

Result<void> write_archive(std::string& out, std::string_view adapter_json, std::string_view skill_markdown) {
  Entry entries[] = {{"adapter.json", adapter_json}, {"SKILL.md", skill_markdown}};
  // Every offset and size must fit the 32-bit fields.
  if (adapter_json.size() > std::numeric_limits<std::uint32_t>::max() - 214 - skill_markdown.size() ||
      skill_markdown.size() > std::numeric_limits<std::uint32_t>::max()) {
    // fault: a package is capped far below 4 GiB before it is archived
    return std::unexpected(AppError::unsafe_archive("ZIP 条目超过 4 GiB，存储格式无法容纳"));
  }
  // Offsets count from here, not from the start of `out`, which may already hold bytes.
  const std::size_t start = out.size();
  for (auto& e : entries) {
    e.crc = crc_of(e.text);
    e.offset = static_cast<std::uint32_t>(out.size() - start);
    const auto size = static_cast<std::uint32_t>(e.text.size());
    u32(out, 0x04034B50);
    u16(out, 10);
    u16(out, 0);
    // Method 0 stores the text as it is, which is why the same size is written twice below.
    u16(out, 0);
    u16(out, kDosTime);
    u16(out, kDosDate);
    u32(out, e.crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out.append(e.name);
    out.append(e.text);
  }
  const auto directory = static_cast<std::uint32_t>(out.size() - start);
  for (const auto& e : entries) {
    const auto size = static_cast<std::uint32_t>(e.text.size());
    u32(out, 0x02014B50);
    // High byte 3 marks a Unix maker, which gives the mode in the external attributes its meaning;
    // low byte 10 is format version 1.0.
    u16(out, 0x030A);
    u16(out, 10);
    u16(out, 0);
    u16(out, 0);
    u16(out, kDosTime);
    u16(out, kDosDate);
    u32(out, e.crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    // The upper half, 0x81A4, is octal 0100644: a regular file with rw-r--r--.
    u32(out, 0x81A40000u);
    u32(out, e.offset);
    out.append(e.name);
  }
  // Always 2 × 46 + 20 name bytes = 112. With 80 bytes of local headers and 22 for the end record,
  // that makes the fixed 214.
  const auto directory_size = static_cast<std::uint32_t>(out.size() - start) - directory;
  u32(out, 0x06054B50);
  u16(out, 0);
  u16(out, 0);
  u16(out, 2);
  u16(out, 2);
  u32(out, directory_size);
  u32(out, directory);
  u16(out, 0);
  return {};
}

}  // namespace tvl::plugin_publish::detail
