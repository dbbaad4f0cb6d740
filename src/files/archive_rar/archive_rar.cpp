/*
 * Walks the headers of a RAR 4 or RAR 5 archive and lists its file members without decompressing
 * anything. inventory() checks the signature and hands one Scan to rar4() or rar5(), which read
 * header after header, match its checksum, and then parse the fields through a bounded Cursor.
 * Scan holds the position and a budget that header bytes, stored records and RAR 5 service data
 * all draw on. Member data is seeked over, so the position must land on the next header after each
 * member. Unknown flags, types and leftover header bytes are refused, and the walk must end
 * exactly at the archive's length.
 */
#include "files/archive_rar/archive_rar.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <limits>
#include <system_error>
#include <utility>

#include "base/utf8/utf8.h"

namespace tvl::archive::archive_rar {

namespace {

// Both formats share these six bytes; the seventh, read along with them, selects the format in
// inventory().
constexpr std::uint8_t kSignature7[6] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // Headers are below 2 MiB (RAR5) or 64 KiB (RAR4), so one call suffices.
  return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Does no bounds check: the caller must already know that at + 1 is inside b. The bytes 34 12 give
// 0x1234.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, because a plain byte would be promoted to a signed int
  // and shifting it by 24 could reach the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

AppError over_limit() { return AppError::unsafe_archive(std::string(kLimit)).keyed("archive.rar_limit", {}); }
AppError refuse(std::string_view text) { return AppError::unsafe_archive(std::string(text)); }

// Compares by subtraction so that position + n is never formed and cannot wrap. With limit 100 and
// position 90, n = 10 is accepted (90 > 90 is false) and n = 11 is refused (90 > 89).
bool overflows_limit(std::uint64_t position, std::uint64_t n, std::uint64_t limit) {
  return n > limit || position > limit - n;
}

}  // namespace

AppError invalid() { return refuse(kInvalid).keyed("archive.rar_invalid", {}); }
AppError encrypted() { return refuse(kEncrypted).keyed("archive.rar_encrypted", {}); }
AppError multi_volume() { return refuse(kVolumes).keyed("archive.rar_volumes", {}); }

// ---- the scan -----------------------------------------------------------------------

Result<std::vector<std::uint8_t>> Scan::read(std::size_t n) {
  // A length that runs past the limit is reported as a malformed archive, and one that merely
  // costs too much as over the limit, so this test comes first.
  if (overflows_limit(position_, n, limit_)) return fail(invalid());
  if (budget_ < n) return fail(over_limit());
  budget_ -= n;
  // Allocated only after both checks, so a huge declared size cannot claim memory the budget does
  // not cover.
  std::vector<std::uint8_t> out(n);
  std::size_t filled = 0;
  while (filled < n) {
    const std::size_t got = TVL_TRY(input_.read(std::span(out).subspan(filled)));
    // The range was within the limit, so running dry here means that the input is shorter than
    // expected: an I/O error, not a format error.
    if (got == 0)
      return fail(AppError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    filled += got;
  }
  position_ += n;
  return out;
}

// Reads the n bytes that follow prefix and returns both joined, because the header checksums also
// cover bytes that had to be read first to learn the size. The prefix was charged when it was read
// and is not charged again.
Result<std::vector<std::uint8_t>> Scan::read_header(std::span<const std::uint8_t> prefix, std::size_t n) {
  if (overflows_limit(position_, n, limit_)) return fail(invalid());
  if (budget_ < n) return fail(over_limit());
  auto rest = TVL_TRY(read(n));
  std::vector<std::uint8_t> out;
  out.reserve(prefix.size() + rest.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Charges the record's memory to the same budget as the header bytes, so a great number of tiny
// members runs into the limit as well.
Result<void> Scan::push(InventoryRecord record) {
  const std::uint64_t path = record.entry.path.size();
  // Tested in two steps: once path fits, budget_ - path cannot wrap, and the sum of the two costs
  // is not formed until it is known to fit.
  if (path > budget_ || budget_ - path < kRecordCost) return fail(over_limit());
  budget_ -= kRecordCost + path;
  entries_.push_back(std::move(record));
  return {};
}

// Takes n from the budget without reading; rar5_service() uses it for data that is then skipped.
Result<void> Scan::charge(std::uint64_t n) {
  if (budget_ < n) return fail(over_limit());
  budget_ -= n;
  return {};
}

// Moves past member data by seeking, so packed bytes cost no budget. A length of zero returns at
// once, without a seek or a cancellation check.
Result<void> Scan::skip_data(std::uint64_t n) {
  if (n == 0) return {};
  if (overflows_limit(position_, n, limit_)) return fail(invalid());
  const std::uint64_t target = position_ + n;
  if (input_.cancelled()) return fail(archive_zip::cancelled_io());
  // A target equal to the length is accepted, since data may end exactly where the input does.
  if (target > input_.length()) return fail(archive_zip::offset_out_of_range());
  if (target > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(archive_zip::offset_out_of_range());
  TVL_TRY(input_.seek(archive_zip::Whence::Start, static_cast<std::int64_t>(target)));
  // Updated only after the seek succeeded, so position_ keeps matching the input.
  position_ = target;
  return {};
}

// ---- the cursor ---------------------------------------------------------------------

Result<std::uint64_t> vint(Cursor& c) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (c.at >= c.bytes.size()) return fail(invalid());
    const std::uint8_t b = c.bytes[c.at++];
    // Nine bytes have supplied 63 bits, so the tenth has room for bit 63 alone. A value above 1
    // would overflow or ask for an eleventh byte.
    if (i == 9) {
      if (b > 1) return fail(invalid());
      return value | (static_cast<std::uint64_t>(b) << 63);
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return fail(invalid());  // not reached: the tenth byte always returns
}

Result<std::uint16_t> word(Cursor& c) {
  if (c.left() < 2) return fail(invalid());
  const auto v = le16(c.bytes, c.at);
  c.at += 2;
  return v;
}

Result<std::uint32_t> dword(Cursor& c) {
  if (c.left() < 4) return fail(invalid());
  const auto v = le32(c.bytes, c.at);
  c.at += 4;
  return v;
}

// The length is compared as 64 bits before it is narrowed, so a huge value from a header can
// neither be truncated nor push the cursor past its end. On failure the cursor stays where it was.
Result<void> take(Cursor& c, std::uint64_t n) {
  if (n > c.left()) return fail(invalid());
  c.at += static_cast<std::size_t>(n);
  return {};
}

// Returns a view into the cursor's bytes, not a copy, so the header buffer must outlive the
// result.
Result<std::span<const std::uint8_t>> bytes(Cursor& c, std::uint64_t n) {
  if (n > c.left()) return fail(invalid());
  auto out = c.bytes.subspan(c.at, static_cast<std::size_t>(n));
  c.at += static_cast<std::size_t>(n);
  return out;
}

// ---- names --------------------------------------------------------------------------

Result<std::string> utf8_name(std::span<const std::uint8_t> field) {
  // An empty name is refused here, which covers RAR 5 names and the RAR 4 names that are not
  // packed.
  if (field.empty() || field.size() > kMaxNameBytes) return fail(invalid());
  std::string name(field.begin(), field.end());
  if (name.find('\0') != std::string::npos || !utf8::is_valid(name)) return fail(invalid());
  return name;
}

namespace {

// The packed UTF-16 form of RAR 2.x to 4.x: a high byte, then groups of a
// flags byte and four operations that either give a unit directly or copy
// (and optionally shift) a run from the ASCII name before the zero byte.
Result<std::vector<std::uint16_t>> rar4_packed_units(std::span<const std::uint8_t> ascii,
                                                     std::span<const std::uint8_t> enc, std::size_t field_size) {
  // The cap on decoded units; a run can add up to 129 units in one step, but the check against
  // ascii.size() bounds that too.
  const std::size_t max_units = std::min<std::size_t>(field_size, 1024);
  std::vector<std::uint16_t> units;
  // enc[0] is read unchecked: rar4_name() passes at least two bytes, this one and the first flags
  // byte.
  const std::uint16_t high = static_cast<std::uint16_t>(enc[0] << 8);
  std::size_t pos = 1;
  auto next = [&]() -> Result<std::uint8_t> {
    if (pos >= enc.size()) return fail(invalid());
    return enc[pos++];
  };
  // Example: enc = 04 50 1F 30 has high byte 04 and flags 0x50, whose top two pairs are 1 and 1.
  // They yield 0x041F and 0x0430, and decoding then ends because the input is used up.
  for (;;) {
    const std::uint8_t flags = TVL_TRY(next());
    for (int shift = 6; shift >= 0; shift -= 2) {
      switch ((flags >> shift) & 3) {
        case 0:
          units.push_back(TVL_TRY(next()));
          break;
        case 1:
          units.push_back(static_cast<std::uint16_t>(TVL_TRY(next()) | high));
          break;
        case 2: {
          const std::uint8_t lo = TVL_TRY(next());
          const std::uint8_t hi = TVL_TRY(next());
          units.push_back(static_cast<std::uint16_t>(lo | (hi << 8)));
          break;
        }
        // Copies a run from the ASCII name, starting at the index equal to the number of units
        // produced so far. A length byte of 0x03 copies 5 units. With bit 0x80 set, a correction
        // is added to each byte modulo 256 and the high byte is put on top.
        default: {
          const std::uint8_t length = TVL_TRY(next());
          std::uint8_t correction = 0;
          const bool shifted = (length & 0x80) != 0;
          if (shifted) correction = TVL_TRY(next());
          const std::size_t count = static_cast<std::size_t>(length & 0x7F) + 2;
          // Guards the unchecked ascii[units.size()] below, which advances as units are pushed.
          if (units.size() + count > ascii.size()) return fail(invalid());
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t a = ascii[units.size()];
            units.push_back(shifted ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(a + correction) | high)
                                    : a);
          }
          break;
        }
      }
      // Comes before the normal exit, so a name that reaches the cap is refused even if its input
      // ends at that point.
      if (units.size() >= max_units) return fail(invalid());
      // Tested after each operation, so unused pairs in the last flags byte are ignored. A flags
      // byte with nothing after it fails in next() instead.
      if (pos >= enc.size()) return units;
    }
  }
}

Result<std::string> rar4_packed_name(std::span<const std::uint8_t> ascii, std::span<const std::uint8_t> enc,
                                     std::size_t field_size) {
  const auto units = TVL_TRY(rar4_packed_units(ascii, enc, field_size));
  if (units.empty()) return fail(invalid());
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    if (u == 0) return fail(invalid());
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600, and the extra ++i then steps over the second half.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return fail(invalid());
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00));
      utf8::append(out, cp);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate on its own is no character and has no valid UTF-8 form.
      return fail(invalid());
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

}  // namespace

// Without the unicode flag, nothing says which code page high bytes belong to, so only plain ASCII
// is taken. With it, the field is either UTF-8 throughout or, if it contains a zero byte, an ASCII
// name followed by packed units.
Result<std::string> rar4_name(std::span<const std::uint8_t> field, bool unicode) {
  if (!unicode) {
    for (const std::uint8_t b : field)
      if (b == 0 || b >= 0x80) return fail(invalid());
    return utf8_name(field);
  }
  std::size_t zero = 0;
  while (zero < field.size() && field[zero] != 0) ++zero;
  if (zero == field.size()) return utf8_name(field);
  // Needs at least two bytes after the zero, because the decoder reads the high byte without a
  // check and then wants a flags byte.
  if (field.size() - zero <= 2) return fail(invalid());
  return rar4_packed_name(field.first(zero), field.subspan(zero + 1), field.size());
}

// ---- members and attributes ---------------------------------------------------------

Result<InventoryRecord> regular_member(std::string name, std::uint64_t unpacked, std::uint64_t packed,
                                       bool directory, std::optional<std::uint32_t> crc) {
  // Directories and empty files must carry no packed data, and a checksum, if present, must be
  // zero, which is the CRC-32 of no bytes. A directory that declares an unpacked size passes here
  // but fails the next test, as its packed size is zero.
  if (directory || unpacked == 0) {
    if (packed != 0 || (crc && *crc != 0)) return fail(invalid());
  }
  if (unpacked != 0 && packed == 0) return fail(invalid());
  InventoryRecord record{ArchiveEntry{std::move(name), directory, unpacked, packed}, crc};
  TVL_TRY(check_entry(record.entry));
  return record;
}

// The masks leave one file-type bit free: 0x4000 for directories, 0x8000 for other members. A
// regular file 0x81A4 passes, while a symbolic link 0xA1FF has 0x2000 set and is refused. A mode
// without type bits passes in both cases.
Result<void> unix_attributes(std::uint64_t mode, bool directory, std::string_view name) {
  if (mode > 0xFFFF) return fail(invalid());
  const std::uint64_t forbidden = directory ? 0xB000 : 0x7000;
  if ((mode & forbidden) != 0)
    return fail(AppError::unsafe_archive(std::string(kSpecialPrefix) + std::string(name))
                    .keyed("archive.special_member", {{"name", std::string(name)}}));
  return {};
}

Result<void> windows_attributes(std::uint64_t attributes, bool directory) {
  // The 0x3FB7 mask below lets 0x0400 through, so this test is what keeps reparse points out.
  if (attributes & 0x0400) return fail(refuse(kReparse).keyed("archive.rar_reparse", {}));
  // Also refuses a directory attribute on a member not taken as a directory. The reverse, a
  // directory without 0x10, is accepted.
  if ((attributes & ~std::uint64_t{0x3FB7}) != 0 || ((attributes & 0x10) && !directory))
    return fail(refuse(kAttributes).keyed("archive.rar_attributes", {}));
  return {};
}

// ---- RAR 4 --------------------------------------------------------------------------

namespace {

// Volume and encryption flags are tested before the general mask so that they produce their own
// messages.
Result<void> rar4_archive_header(std::uint16_t flags, std::span<const std::uint8_t> body) {
  if (flags & 0x0101) return fail(multi_volume());
  if (flags & 0x0080) return fail(encrypted());
  if (flags & 0xFE62) return fail(invalid());
  if (body.size() != 6) return fail(invalid());
  for (const std::uint8_t b : body)
    if (b != 0) return fail(invalid());
  return {};
}

Result<void> rar4_file_header(Scan& scan, std::uint16_t flags, std::span<const std::uint8_t> body) {
  if (flags & 0x0003) return fail(multi_volume());
  if (flags & 0x0404) return fail(encrypted());
  if (flags & 0x2808) return fail(invalid());
  // The fixed fields end at offset 25, and le16 and le32 do not check bounds, so this must precede
  // them.
  if (body.size() < 25) return fail(invalid());

  std::uint64_t packed = le32(body, 0);
  std::uint64_t unpacked = le32(body, 4);
  const std::uint8_t host = body[8];
  const std::uint32_t file_crc = le32(body, 9);
  const std::uint8_t unp_ver = body[17];
  const std::uint8_t method = body[18];
  const std::size_t name_size = le16(body, 19);
  const std::uint32_t attr = le32(body, 21);
  std::size_t at = 25;
  if (flags & 0x0100) {
    if (body.size() < 33) return fail(invalid());
    // These are the high halves of the two sizes, eight more bytes ahead of the name.
    packed |= static_cast<std::uint64_t>(le32(body, 25)) << 32;
    unpacked |= static_cast<std::uint64_t>(le32(body, 29)) << 32;
    at = 33;
  } else if (unpacked == 0xFFFFFFFFu) {
    // Without the high halves, an unpacked size of all ones is refused; the 64-bit counterpart is
    // refused in the next check.
    return fail(invalid());
  }
  // Method 0x30 stores data unchanged, so its two sizes must agree.
  if (method < 0x30 || method > 0x35 || unp_ver < 10 || unp_ver > 40 || name_size > kMaxNameBytes ||
      unpacked == std::numeric_limits<std::uint64_t>::max() || (method == 0x30 && unpacked != packed))
    return fail(invalid());
  // body.size() - at cannot wrap, because the body was checked to hold at least 25 or 33 bytes.
  if (name_size > body.size() - at) return fail(invalid());
  std::string name = TVL_TRY(rar4_name(body.subspan(at, name_size), (flags & 0x0200) != 0));

  Cursor rest{body, at + name_size};
  // Optional time data after the name: a mask word, then as many bytes as the mask implies. For
  // 0xB800, bit 0x8000 takes 3 bytes and bit 0x0800 takes 4 + 0, so 7 must follow. The flag with
  // nothing after the name is accepted.
  if ((flags & 0x1000) && rest.left() > 0) {
    const std::uint16_t x = TVL_TRY(word(rest));
    if (x & 0x000F) return fail(invalid());
    if (x & 0x8000) TVL_TRY(take(rest, (x >> 12) & 3));
    if (x & 0x0800) TVL_TRY(take(rest, 4 + ((x >> 8) & 3)));
    if (x & 0x0080) TVL_TRY(take(rest, 4 + ((x >> 4) & 3)));
  }
  if (rest.left() != 0) return fail(invalid());

  const bool dir_flag = (flags & 0x00E0) == 0x00E0;
  bool directory = false;
  switch (host) {
    case 0:
    case 1:
    case 2:
      directory = dir_flag || (attr & 0x10);
      TVL_TRY(windows_attributes(attr, directory));
      break;
    case 3:
    case 5:
      // If the flags say directory but the mode says regular file, unix_attributes() refuses the
      // member, as its directory mask includes 0x8000.
      directory = dir_flag || (attr & 0xF000) == 0x4000;
      TVL_TRY(unix_attributes(attr, directory, name));
      break;
    default:
      return fail(invalid());
  }
  auto record = TVL_TRY(regular_member(std::move(name), unpacked, packed, directory, file_crc));
  // Leaves the scan at the next header, where rar4() continues reading.
  TVL_TRY(scan.skip_data(packed));
  return scan.push(std::move(record));
}

Result<void> rar4_end(std::uint16_t flags, std::span<const std::uint8_t> body) {
  if (flags & 0x0009) return fail(multi_volume());
  if (flags & 0xBFF4) return fail(invalid());
  // Flag 0x0002 announces four more bytes; only their presence is checked, not their value.
  if (body.size() != ((flags & 0x0002) ? 4u : 0u)) return fail(invalid());
  return {};
}

}  // namespace

// The first block must be the archive header, and the end block is the only successful way out. An
// archive without one keeps the loop reading until the limit refuses it.
Result<void> rar4(Scan& scan) {
  bool first = true;
  for (;;) {
    const auto base = TVL_TRY(scan.read(7));
    const std::uint16_t head_crc = le16(base, 0);
    const std::uint8_t type = base[2];
    const std::uint16_t flags = le16(base, 3);
    const std::uint16_t size = le16(base, 5);
    // The size includes the seven bytes already read, so a smaller value would wrap the
    // subtraction below.
    if (size < 7) return fail(invalid());
    // The checksum does not cover its own two bytes, so the prefix starts at the type.
    const auto header = TVL_TRY(scan.read_header(std::span(base).subspan(2), size - 7u));
    if ((crc32_of(header) & 0xFFFF) != head_crc) return fail(refuse(kCrc4).keyed("archive.damaged", {}));
    const auto body = std::span<const std::uint8_t>(header).subspan(5);

    if (first) {
      if (type != 0x73) return fail(invalid());
      TVL_TRY(rar4_archive_header(flags, body));
      first = false;
      continue;
    }
    if (type == 0x74) {
      TVL_TRY(rar4_file_header(scan, flags, body));
    } else if (type == 0x7B) {
      return rar4_end(flags, body);
    } else {
      return fail(invalid());
    }
  }
}

// ---- RAR 5 --------------------------------------------------------------------------

Result<void> rar5_extras(std::span<const std::uint8_t> area, Rar5Header type) {
  Cursor c{area};
  std::array<bool, 8> seen{};
  while (c.left() > 0) {
    const std::uint64_t size = TVL_TRY(vint(c));
    // A cursor of its own keeps the fields of a record from running into the next one.
    Cursor r{TVL_TRY(bytes(c, size))};
    const std::uint64_t record = TVL_TRY(vint(r));
    // The range test must come before seen[record], which has eight slots. A repeated record is
    // refused.
    if (record < 1 || record > 7 || seen[record]) return fail(invalid());
    seen[record] = true;

    if (type == Rar5Header::Main) {
      if (record == 1) {  // locator: quick-open and recovery offsets
        const std::uint64_t flags = TVL_TRY(vint(r));
        if (flags > 3) return fail(invalid());
        for (int bit = 0; bit < 2; ++bit)
          if (flags & (1u << bit)) TVL_TRY(vint(r));
      } else if (record == 2) {  // metadata: original archive name and time
        const std::uint64_t flags = TVL_TRY(vint(r));
        if (flags > 15) return fail(invalid());
        if (flags & 0x1) TVL_TRY(take(r, TVL_TRY(vint(r))));
        if (flags & 0x2) {
          // The time takes 4 bytes when bit 0x4 is set without 0x8, otherwise 8: flags 0x6 want 4,
          // flags 0x2 and 0xE want 8.
          const std::size_t want = (flags & 0xC) == 0x4 ? 4 : 8;
          if (r.left() != want) return fail(invalid());
          r.at += want;
        }
      } else {
        return fail(invalid());
      }
      if (r.left() != 0) return fail(invalid());
      continue;
    }

    switch (record) {
      case 1:
        return fail(encrypted());
      case 2: {  // hash: BLAKE2sp only
        // The digest's form is checked, but it is not kept or compared here.
        if (TVL_TRY(vint(r)) != 0 || r.left() != 32) return fail(invalid());
        break;
      }
      case 3: {  // times
        const std::uint64_t flags = TVL_TRY(vint(r));
        if (flags > 0x1F || (flags & 0x11) == 0x10) return fail(invalid());
        // Bits 0x0E each announce one time. Flags 0x07 mean 2 times of 4 bytes, so 8 must remain;
        // flags 0x1F mean 3 of 8 bytes, so 24.
        const std::uint64_t each = (flags & 0x11) == 0x01 ? 4 : 8;
        const std::uint64_t count = static_cast<std::uint64_t>(std::popcount(flags & 0x0E));
        if (r.left() != each * count) return fail(invalid());
        break;
      }
      case 4:
        return fail(invalid());
      case 5:
        return fail(refuse(kRedirect).keyed("archive.rar_redirect", {}));
      case 6: {  // owner names and ids
        if (type != Rar5Header::File) return fail(invalid());
        const std::uint64_t flags = TVL_TRY(vint(r));
        if (flags > 15) return fail(invalid());
        for (int bit = 0; bit < 2; ++bit)
          if (flags & (1u << bit)) TVL_TRY(take(r, TVL_TRY(vint(r))));
        for (int bit = 2; bit < 4; ++bit)
          if (flags & (1u << bit)) TVL_TRY(vint(r));
        if (r.left() != 0) return fail(invalid());
        break;
      }
      default:  // 7: service data
        if (type != Rar5Header::Service) return fail(invalid());
        break;
    }
  }
  return {};
}

namespace {

struct Rar5Member {
  std::uint64_t file_flags = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t attributes = 0;
  // Empty when the header carries no checksum, which regular_member() treats differently from a
  // checksum of zero.
  std::optional<std::uint32_t> crc;
  std::uint64_t compression = 0;
  std::uint64_t host = 0;
  std::string name;
};

// Parses the body that file and service headers share. The cursor is taken by value, so the
// caller's copy does not move, and the fields must be read in exactly this order.
Result<Rar5Member> rar5_member_body(Cursor body, std::uint64_t data_size) {
  Rar5Member m;
  m.file_flags = TVL_TRY(vint(body));
  if (m.file_flags > 7) return fail(invalid());
  m.unpacked = TVL_TRY(vint(body));
  m.attributes = TVL_TRY(vint(body));
  if (m.file_flags & 0x2) TVL_TRY(take(body, 4));
  if (m.file_flags & 0x4) m.crc = TVL_TRY(dword(body));
  m.compression = TVL_TRY(vint(body));
  m.host = TVL_TRY(vint(body));
  const std::uint64_t name_length = TVL_TRY(vint(body));
  m.name = TVL_TRY(utf8_name(TVL_TRY(bytes(body, name_length))));
  if (body.left() != 0) return fail(invalid());

  const std::uint64_t c = m.compression;
  const std::uint64_t version = c & 0x3F;
  const std::uint64_t method = (c >> 7) & 7;
  if (version > 1 || method > 5 || (method == 0 && data_size != m.unpacked) || c > 0x1FFFFF ||
      (version == 0 && c >= 0x4000))
    return fail(invalid());
  // For compression 0x1580 the shift is 5 + 12, giving 0x20 << 17 = 4 MiB. The check above holds c
  // to 21 bits, so the largest result, 0x3F << 43, still fits in 64 bits.
  const std::uint64_t dictionary = (0x20 | (c >> 15)) << (((c >> 10) & 0x1F) + 12);
  if (dictionary > kMaxDictionary) return fail(refuse(kDictionary).keyed("archive.rar_dictionary", {}));
  return m;
}

// Remembers which service blocks a walk has met, so that each may occur once and files cannot
// follow quick-open or recovery data.
struct Rar5State {
  bool comment = false;
  bool quick_open = false;
  bool recovery = false;
};

Result<void> rar5_file(Scan& scan, const Rar5Member& m, std::uint64_t data_size, const Rar5State& state) {
  // Refuses backslashes, which some platforms read as path separators, and the noncharacter
  // U+FFFE.
  if (m.name.find('\\') != std::string::npos || m.name.find("\xEF\xBF\xBE") != std::string::npos)
    return fail(invalid());
  if (state.quick_open || state.recovery) return fail(invalid());
  const bool directory = (m.file_flags & 0x1) != 0;
  if (m.host == 0)
    TVL_TRY(windows_attributes(m.attributes, directory));
  else if (m.host == 1)
    TVL_TRY(unix_attributes(m.attributes, directory, m.name));
  else
    return fail(invalid());
  auto record = TVL_TRY(regular_member(m.name, m.unpacked, data_size, directory, m.crc));
  // Recorded before the data is skipped, so a member the budget cannot hold stops the walk without
  // a seek.
  TVL_TRY(scan.push(std::move(record)));
  return scan.skip_data(data_size);
}

Result<void> rar5_service(Scan& scan, const Rar5Member& m, std::uint64_t data_size, Rar5State& state) {
  bool* seen = nullptr;
  if (m.name == "CMT") {
    // The comment may be at most 256 KiB and must come before the first file member.
    if (data_size > 262144 || !scan.entries().empty()) return fail(invalid());
    seen = &state.comment;
  } else if (m.name == "QO") {
    seen = &state.quick_open;
  } else if (m.name == "RR") {
    seen = &state.recovery;
  } else {
    return fail(invalid());
  }
  if (*seen) return fail(invalid());
  *seen = true;
  // Method 0 is required, so rar5_member_body() has already made the data size equal to the
  // unpacked size.
  if ((m.compression & 0x40) || (m.file_flags & 0x1) || ((m.compression >> 7) & 7) != 0) return fail(invalid());
  // Unlike file data, service data counts against the budget even though it is not read.
  TVL_TRY(scan.charge(data_size));
  return scan.skip_data(data_size);
}

}  // namespace

Result<void> rar5(Scan& scan) {
  bool first = true;
  Rar5State state;
  for (;;) {
    const auto crc_bytes = TVL_TRY(scan.read(4));
    const std::uint32_t stored_crc = le32(crc_bytes, 0);
    // The size field is read byte by byte: three bytes at most, so a header
    // is below 2 MiB.
    std::vector<std::uint8_t> size_field;
    for (;;) {
      const auto b = TVL_TRY(scan.read(1));
      size_field.push_back(b[0]);
      if ((b[0] & 0x80) == 0) break;
      // A third byte that still asks for more is refused, so the header size stays at or below
      // 0x1FFFFF.
      if (size_field.size() == 3) return fail(invalid());
    }
    Cursor size_cursor{size_field};
    const std::uint64_t header_size = TVL_TRY(vint(size_cursor));
    // The checksum covers the size field too, so its bytes go in as the prefix.
    const auto header = TVL_TRY(scan.read_header(size_field, static_cast<std::size_t>(header_size)));
    if (crc32_of(header) != stored_crc) return fail(refuse(kCrc5).keyed("archive.damaged", {}));

    Cursor c{header};
    // Steps over the size field, whose value is already known.
    TVL_TRY(vint(c));
    const std::uint64_t type = TVL_TRY(vint(c));
    const std::uint64_t flags = TVL_TRY(vint(c));
    if (type == 4) return fail(encrypted());
    if (flags & 0x0018) return fail(multi_volume());
    if (flags >= 0x0020) return fail(invalid());
    const std::uint64_t extra_size = (flags & 0x0001) ? TVL_TRY(vint(c)) : 0;
    const std::uint64_t data_size = (flags & 0x0002) ? TVL_TRY(vint(c)) : 0;
    // Keeps body_end from falling before c.at, on which the split below depends.
    if (extra_size > c.left()) return fail(invalid());
    // The extra area occupies the tail of the header. With 40 bytes, an extra size of 10 and the
    // cursor at 6, the body is bytes 6 to 29 and the extra area 30 to 39.
    const std::size_t body_end = header.size() - static_cast<std::size_t>(extra_size);
    Cursor body{std::span<const std::uint8_t>(header).first(body_end), c.at};
    const auto extra = std::span<const std::uint8_t>(header).subspan(body_end);

    if (first) {
      if (type != 1 || (flags & 0x0002)) return fail(invalid());
      const std::uint64_t archive_flags = TVL_TRY(vint(body));
      if (archive_flags & 0x0003) return fail(multi_volume());
      if (archive_flags > 0x1F || body.left() != 0) return fail(invalid());
      TVL_TRY(rar5_extras(extra, Rar5Header::Main));
      first = false;
      continue;
    }

    if (type == 2 || type == 3) {
      // Extras are checked before the body, so an encrypted or redirected member gets its specific
      // message even when the body would fail as well.
      TVL_TRY(rar5_extras(extra, type == 2 ? Rar5Header::File : Rar5Header::Service));
      const auto member = TVL_TRY(rar5_member_body(body, data_size));
      if (type == 2)
        TVL_TRY(rar5_file(scan, member, data_size, state));
      else
        TVL_TRY(rar5_service(scan, member, data_size, state));
    } else if (type == 5) {
      if (flags & 0x0003) return fail(invalid());
      const std::uint64_t end_flags = TVL_TRY(vint(body));
      if (end_flags & 0x1) return fail(multi_volume());
      if (end_flags != 0 || body.left() != 0) return fail(invalid());
      return {};
    } else {
      return fail(invalid());
    }
  }
}

// ---- the whole walk -----------------------------------------------------------------

Result<Inventory> inventory(archive_zip::Input& input, std::uint64_t length) {
  if (input.cancelled()) return fail(archive_zip::cancelled_io());
  // The input may stand anywhere when handed in, while the walk reads from the signature onwards.
  TVL_TRY(input.seek(archive_zip::Whence::Start, 0));
  Scan scan(input, length);
  const auto signature = TVL_TRY(scan.read(7));
  if (!std::equal(std::begin(kSignature7), std::end(kSignature7), signature.begin())) return fail(invalid());
  if (signature[6] == 0x01) {
    // RAR 5 has an eighth signature byte, which must be consumed here so that rar5() starts on the
    // first header.
    if (TVL_TRY(scan.read(1))[0] != 0x00) return fail(invalid());
    TVL_TRY(rar5(scan));
  } else if (signature[6] == 0x00) {
    TVL_TRY(rar4(scan));
  } else {
    return fail(invalid());
  }
  // Bytes left after the end header were not looked at by the walk, so they make the archive fail
  // rather than being ignored.
  if (scan.position() != length) return fail(refuse(kTrailing).keyed("archive.damaged", {}));
  return scan.take_entries();
}

}  // namespace tvl::archive::archive_rar
