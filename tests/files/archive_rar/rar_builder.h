/*
 * Builds archives from the inside out. The put functions append integers low byte first, block4
 * and block5 wrap a body with its size and header CRC, and file4 and file5 lay out a member's
 * fields from a struct and put its data behind the block. rar4 and rar5 join the signature, a
 * default main block and the given blocks; an end block appears only if the caller passes one.
 * Overridden fields go in before the CRC is taken, so a bent header still has a matching CRC
 * unless break_crc is set.
 */
#pragma once
// Byte builders for RAR 4 and RAR 5 archives with stored members. Nothing on
// the build machines can write RAR, so the tests assemble the blocks
// themselves (header CRC-32 through zlib) and then bend single fields.

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test::rar {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc32(const Bytes& b) {
  return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}
inline std::uint32_t crc32(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value, so it can grow in place while the caller's vector stays as it
// was. Bytes is a std::vector, so argument-dependent lookup does not find this operator: code in
// another namespace has to name it with a using.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Minimal vint, or padded to `width` bytes with continuation bits.
inline void put_vint(Bytes& b, std::uint64_t v, std::size_t width = 0) {
  // Counts the bytes written, to compare with width. The loop body runs before the test, so zero
  // still gives one byte, and a width below the needed length changes nothing.
  std::size_t n = 0;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    ++n;
    // The top bit says that another byte follows. 300 becomes AC 02; 5 with width 3 becomes 85 80
    // 00, the same value in a longer form.
    if (v != 0 || n < width) byte |= 0x80;
    b.push_back(byte);
  } while (v != 0 || n < width);
}
inline Bytes vint(std::uint64_t v) {
  Bytes b;
  put_vint(b, v);
  return b;
}

// ---- RAR 4 ----------------------------------------------------------------------

inline const Bytes kSig4 = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

// One block: HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE and the body.
inline Bytes block4(std::uint8_t type, std::uint16_t flags, const Bytes& body, bool break_crc = false) {
  Bytes h;
  h.push_back(type);
  put16(h, flags);
  // The 7 is the two CRC bytes, the type, two flag bytes and these two size bytes. Member data is
  // appended later and is not counted. The cast keeps 16 bits, so a body above 65528 bytes would
  // wrap.
  put16(h, static_cast<std::uint16_t>(7 + body.size()));
  h = h + body;
  Bytes out;
  // The low half of the CRC-32 over everything from the type on, leaving out the CRC field itself.
  // Flipping one bit guarantees a mismatch.
  put16(out, static_cast<std::uint16_t>((crc32(h) & 0xFFFF) ^ (break_crc ? 1 : 0)));
  return out + h;
}

inline Bytes main4(std::uint16_t flags = 0, Bytes body = Bytes(6, 0)) { return block4(0x73, flags, body); }
inline Bytes end4(std::uint16_t flags = 0x4000, Bytes body = {}) { return block4(0x7B, flags, body); }

// Fields of one member. An optional left empty is derived from name or data; one that is set is
// written as given and does not alter the data that follows, so a header can claim sizes or a CRC
// its data does not have.
struct File4 {
  std::string name = "a.txt";
  Bytes data = bytes("hello");
  std::uint16_t flags = 0x8000;
  std::uint8_t host = 3;  // Unix
  // Octal: a regular file with permissions rw-r--r--.
  std::uint32_t attr = 0100644;
  std::uint8_t unp_ver = 29;
  std::uint8_t method = 0x30;
  std::optional<std::uint32_t> crc;          // default: the data's
  std::optional<std::uint64_t> unpacked;     // default: data size
  std::optional<std::uint64_t> packed;       // default: data size
  std::optional<Bytes> raw_name;             // replaces `name` in the field
  std::optional<std::uint16_t> name_size;    // default: field size
  Bytes after_name;                          // extended time and friends
  bool large = false;                        // HIGH_PACK_SIZE / HIGH_UNP_SIZE present
  bool break_crc = false;
};

inline Bytes file4(const File4& f) {
  const std::uint64_t packed = f.packed.value_or(f.data.size());
  const std::uint64_t unpacked = f.unpacked.value_or(f.data.size());
  const Bytes name = f.raw_name.value_or(bytes(f.name));
  Bytes body;
  // Only the low 32 bits go here. The upper halves are written when large is set; without it they
  // are dropped.
  put32(body, static_cast<std::uint32_t>(packed));
  put32(body, static_cast<std::uint32_t>(unpacked));
  body.push_back(f.host);
  put32(body, f.crc.value_or(crc32(f.data)));
  put32(body, 0x5A2B3C4D);  // FTIME
  body.push_back(f.unp_ver);
  body.push_back(f.method);
  put16(body, f.name_size.value_or(static_cast<std::uint16_t>(name.size())));
  put32(body, f.attr);
  // A copy, so that the bit for the high size words and the words themselves are added together.
  // With large, a packed size of 0x100000005 is stored as 5 here and 1 in the high word.
  std::uint16_t flags = f.flags;
  if (f.large) {
    flags |= 0x0100;
    put32(body, static_cast<std::uint32_t>(packed >> 32));
    put32(body, static_cast<std::uint32_t>(unpacked >> 32));
  }
  // The name length field above does not count after_name, but the block size does.
  body = body + name + f.after_name;
  // The data lies behind the block, outside both its size and its CRC.
  return block4(0x74, flags, body, f.break_crc) + f.data;
}

inline Bytes rar4(std::initializer_list<Bytes> blocks) {
  Bytes out = kSig4 + main4();
  for (const auto& b : blocks) out = out + b;
  return out;
}

// ---- RAR 5 ----------------------------------------------------------------------

inline const Bytes kSig5 = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

struct Block5 {
  std::uint64_t type = 2;
  std::uint64_t flags = 0;  // 0x1 and 0x2 are added when extra / data size are set
  Bytes body;
  Bytes extra;
  // Only declares a size: block5 appends no data, so the caller has to, as file5 does.
  std::optional<std::uint64_t> data_size;
  std::size_t size_width = 0;  // pads the header-size vint
  bool break_crc = false;
};

inline Bytes block5(const Block5& b) {
  Bytes inner;
  std::uint64_t flags = b.flags;
  // Bits are added and never cleared. A caller can therefore set 0x1 with an empty extra area and
  // get a size field of 0.
  if (!b.extra.empty()) flags |= 0x1;
  if (b.data_size) flags |= 0x2;
  put_vint(inner, b.type);
  put_vint(inner, flags);
  if (flags & 0x1) put_vint(inner, b.extra.size());
  if (flags & 0x2) put_vint(inner, b.data_size.value_or(0));
  inner = inner + b.body + b.extra;
  Bytes sized;
  // The header size counts from the type onwards, not itself or the CRC.
  put_vint(sized, inner.size(), b.size_width);
  sized = sized + inner;
  Bytes out;
  // Unlike in block4, the CRC takes in the size field and keeps all 32 bits. main5() gives four
  // CRC bytes followed by 03 01 00 00.
  put32(out, crc32(sized) ^ (b.break_crc ? 1u : 0u));
  return out + sized;
}

inline Bytes main5(std::uint64_t archive_flags = 0, Bytes extra = {}) {
  return block5({.type = 1, .body = vint(archive_flags), .extra = std::move(extra)});
}
inline Bytes end5(std::uint64_t end_flags = 0) { return block5({.type = 5, .body = vint(end_flags)}); }

struct File5 {
  std::uint64_t type = 2;
  std::string name = "a.txt";
  Bytes data = bytes("hello");
  std::uint64_t file_flags = 0x4;  // CRC present
  std::optional<std::uint64_t> unpacked;
  std::uint64_t attributes = 0x20;  // Windows "archive"
  std::optional<std::uint32_t> crc;
  std::uint64_t compression = 0;  // version 0, stored, smallest dictionary
  std::uint64_t host = 0;         // Windows
  Bytes extra;
  std::uint64_t header_flags = 0;
  std::optional<std::uint64_t> data_size;  // default: data size
  Bytes after_name;
  bool mtime = false;
};

inline Bytes file5(const File5& f) {
  Bytes body;
  // The fields below are chosen from the combined flags, so setting 0x2 in file_flags writes the
  // time just as mtime does.
  std::uint64_t ff = f.file_flags | (f.mtime ? 0x2 : 0);
  put_vint(body, ff);
  put_vint(body, f.unpacked.value_or(f.data.size()));
  put_vint(body, f.attributes);
  if (ff & 0x2) put32(body, 0x61000000);
  if (ff & 0x4) put32(body, f.crc.value_or(crc32(f.data)));
  put_vint(body, f.compression);
  put_vint(body, f.host);
  put_vint(body, f.name.size());
  body = body + bytes(f.name) + f.after_name;
  // data_size is given even for empty data, so the block carries a data size field of 0 for
  // directories too.
  return block5({.type = f.type,
                 .flags = f.header_flags,
                 .body = body,
                 .extra = f.extra,
                 .data_size = f.data_size.value_or(f.data.size())}) +
         f.data;
}

inline File5 dir5(std::string name) {
  // Replacing the default flags also drops 0x4, so no CRC field is written. The data must be
  // emptied here because File5 starts out with "hello".
  return File5{.name = std::move(name), .data = {}, .file_flags = 0x1, .attributes = 0x10};
}

inline Bytes service5(std::string name, Bytes data = {}) {
  return file5({.type = 3, .name = std::move(name), .data = std::move(data), .file_flags = 0, .attributes = 0});
}

// An extra-area record: size, type, data.
inline Bytes record(std::uint64_t type, const Bytes& data) {
  // The size covers the type as well as the data: type 1 with the single byte AA gives 02 01 AA.
  const Bytes typed = vint(type) + data;
  return vint(typed.size()) + typed;
}

inline Bytes rar5(std::initializer_list<Bytes> blocks) {
  Bytes out = kSig5 + main5();
  for (const auto& b : blocks) out = out + b;
  return out;
}

}  // namespace tvl::test::rar
