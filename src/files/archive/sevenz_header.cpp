// The 7z header reader: signature and start header, packed headers, streams
// (pack info, folders, substreams) and file properties. Everything it
// allocates is charged to a budget first; counts read from the archive are
// never trusted for an allocation.

#include <zlib.h>

#include "base/utf8/utf8.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "files/archive/archive_impl.h"
#include "files/archive/sevenz_impl.h"

namespace tvl::archive::detail {

// ---- SevenZHeaderInput ---------------------------------------------------------------

Result<void> SevenZHeaderInput::check_time() const {
  if (std::chrono::steady_clock::now() - started_ > kHeaderTimeLimit) return fail(io_text("7z 归档头解析超时"));
  return {};
}

Result<std::size_t> SevenZHeaderInput::read(std::span<std::uint8_t> buffer) {
  TVL_TRY(check_time());
  if (remaining_ == 0 && !buffer.empty()) return fail(io_text("7z 归档头超过压缩元数据读取预算"));
  if (input_.cancelled()) return fail(archive_zip::cancelled_io());
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  const std::size_t n = TVL_TRY(input_.read(buffer.first(want)));
  remaining_ -= n;
  return n;
}

Result<std::uint64_t> SevenZHeaderInput::seek(archive_zip::Whence whence, std::int64_t offset) {
  TVL_TRY(check_time());
  if (input_.cancelled()) return fail(archive_zip::cancelled_io());
  return input_.seek(whence, offset);
}

namespace {

constexpr std::uint8_t kEnd = 0x00;
constexpr std::uint8_t kHeader = 0x01;
constexpr std::uint8_t kArchiveProperties = 0x02;
constexpr std::uint8_t kAdditionalStreamsInfo = 0x03;
constexpr std::uint8_t kMainStreamsInfo = 0x04;
constexpr std::uint8_t kFilesInfo = 0x05;
constexpr std::uint8_t kPackInfo = 0x06;
constexpr std::uint8_t kUnpackInfo = 0x07;
constexpr std::uint8_t kSubStreamsInfo = 0x08;
constexpr std::uint8_t kSize = 0x09;
constexpr std::uint8_t kCrc = 0x0A;
constexpr std::uint8_t kFolder = 0x0B;
constexpr std::uint8_t kCodersUnpackSize = 0x0C;
constexpr std::uint8_t kNumUnpackStream = 0x0D;
constexpr std::uint8_t kEmptyStream = 0x0E;
constexpr std::uint8_t kEmptyFile = 0x0F;
constexpr std::uint8_t kAnti = 0x10;
constexpr std::uint8_t kName = 0x11;
constexpr std::uint8_t kWinAttributes = 0x15;
constexpr std::uint8_t kEncodedHeader = 0x17;
constexpr std::uint8_t kDummy = 0x19;

constexpr std::uint64_t kStructureBudget = 64ull << 20;
constexpr std::uint64_t kMaxCodersParsed = 64;
constexpr std::uint64_t kMaxStreamsPerCoder = 64;
constexpr int kMaxHeaderNesting = 4;
constexpr std::size_t kEndHeaderSearch = 1 << 20;
constexpr int kEndHeaderAttempts = 256;

AppError bad(std::string text) { return io_text(std::move(text)); }

// Memory the parse may allocate for structures and decoded headers.
class Budget {
 public:
  Result<void> charge(std::uint64_t count, std::uint64_t unit) {
    std::uint64_t cost = 0;
    if (__builtin_mul_overflow(count, unit, &cost) || cost > left_)
      return fail(bad("7z header structures exceed the memory budget"));
    left_ -= cost;
    return {};
  }

 private:
  std::uint64_t left_ = kStructureBudget;
};

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t left() const { return data_.size() - pos_; }

  Result<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return fail(bad("truncated 7z header"));
    return data_[pos_++];
  }
  Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    if (n > left()) return fail(bad("truncated 7z header"));
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  Result<std::uint32_t> u32() {
    auto b = TVL_TRY(bytes(4));
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  Result<std::uint64_t> u64() {
    const std::uint64_t lo = TVL_TRY(u32());
    const std::uint64_t hi = TVL_TRY(u32());
    return lo | (hi << 32);
  }
  // The 7z variable-length number: leading one bits of the first byte
  // count the extra little-endian bytes.
  Result<std::uint64_t> number() {
    const std::uint8_t first = TVL_TRY(byte());
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const std::uint64_t high = first & (mask - 1u);
        value |= high << (8 * i);
        return value;
      }
      const std::uint64_t b = TVL_TRY(byte());
      value |= b << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A number used as a count of items that each need at least `min_bytes`
  // of header: larger counts cannot be honest.
  Result<std::uint64_t> count(std::uint64_t min_bytes) {
    const std::uint64_t n = TVL_TRY(number());
    if (min_bytes > 0 && n > left() / min_bytes) return fail(bad("7z header count exceeds the header"));
    return n;
  }
  Result<void> skip(std::uint64_t n) {
    TVL_TRY(bytes(n));
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

Result<std::vector<bool>> bit_vector(Cursor& c, std::uint64_t n, Budget& budget) {
  TVL_TRY(budget.charge(n, 1));
  if ((n + 7) / 8 > c.left()) return fail(bad("truncated 7z header"));
  std::vector<bool> out(static_cast<std::size_t>(n));
  std::uint8_t b = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 8 == 0) b = TVL_TRY(c.byte());
    out[static_cast<std::size_t>(i)] = (b & (0x80 >> (i % 8))) != 0;
  }
  return out;
}

Result<std::vector<bool>> defined_vector(Cursor& c, std::uint64_t n, Budget& budget) {
  const std::uint8_t all = TVL_TRY(c.byte());
  if (all != 0) {
    TVL_TRY(budget.charge(n, 1));
    return std::vector<bool>(static_cast<std::size_t>(n), true);
  }
  return bit_vector(c, n, budget);
}

Result<std::vector<std::optional<std::uint32_t>>> digests(Cursor& c, std::uint64_t n, Budget& budget) {
  auto defined = TVL_TRY(defined_vector(c, n, budget));
  TVL_TRY(budget.charge(n, sizeof(std::optional<std::uint32_t>)));
  std::vector<std::optional<std::uint32_t>> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (defined[i]) out[i] = TVL_TRY(c.u32());
  return out;
}

Result<void> read_pack_info(Cursor& c, SevenZStreams& s, Budget& budget) {
  s.pack_pos = TVL_TRY(c.number());
  const std::uint64_t n = TVL_TRY(c.count(1));
  TVL_TRY(budget.charge(n, sizeof(std::uint64_t)));
  s.pack_sizes.assign(static_cast<std::size_t>(n), 0);
  for (;;) {
    const std::uint8_t id = TVL_TRY(c.byte());
    if (id == kEnd) return {};
    if (id == kSize) {
      for (auto& v : s.pack_sizes) v = TVL_TRY(c.number());
    } else if (id == kCrc) {
      TVL_TRY(digests(c, n, budget));
    } else {
      return fail(bad("unexpected property in 7z pack info"));
    }
  }
}

Result<SevenZFolder> read_folder(Cursor& c, Budget& budget) {
  SevenZFolder f;
  const std::uint64_t num_coders = TVL_TRY(c.count(1));
  if (num_coders == 0 || num_coders > kMaxCodersParsed) return fail(bad("unsupported number of 7z coders"));
  TVL_TRY(budget.charge(num_coders, sizeof(SevenZCoder)));
  f.coders.reserve(static_cast<std::size_t>(num_coders));
  for (std::uint64_t i = 0; i < num_coders; ++i) {
    SevenZCoder coder;
    const std::uint8_t flags = TVL_TRY(c.byte());
    if ((flags & 0x80) != 0) return fail(bad("unsupported 7z coder flags"));
    auto id = TVL_TRY(c.bytes(flags & 0x0F));
    coder.method.assign(id.begin(), id.end());
    if ((flags & 0x10) != 0) {
      coder.num_in = TVL_TRY(c.number());
      coder.num_out = TVL_TRY(c.number());
      if (coder.num_in == 0 || coder.num_out == 0 || coder.num_in > kMaxStreamsPerCoder ||
          coder.num_out > kMaxStreamsPerCoder)
        return fail(bad("unsupported 7z coder streams"));
    }
    if ((flags & 0x20) != 0) {
      const std::uint64_t size = TVL_TRY(c.count(1));
      TVL_TRY(budget.charge(size, 1));
      auto props = TVL_TRY(c.bytes(size));
      coder.props.assign(props.begin(), props.end());
    }
    f.total_in += coder.num_in;
    f.total_out += coder.num_out;
    f.coders.push_back(std::move(coder));
  }
  const std::uint64_t bind_pairs = f.total_out - 1;
  if (bind_pairs >= f.total_in) return fail(bad("invalid 7z coder graph"));
  TVL_TRY(budget.charge(bind_pairs, sizeof(SevenZBindPair)));
  for (std::uint64_t i = 0; i < bind_pairs; ++i) {
    SevenZBindPair bp;
    bp.in_index = TVL_TRY(c.number());
    bp.out_index = TVL_TRY(c.number());
    if (bp.in_index >= f.total_in || bp.out_index >= f.total_out) return fail(bad("invalid 7z bind pair"));
    f.bind_pairs.push_back(bp);
  }
  const std::uint64_t packed = f.total_in - bind_pairs;
  TVL_TRY(budget.charge(packed, sizeof(std::uint64_t)));
  if (packed == 1) {
    for (std::uint64_t i = 0; i < f.total_in; ++i) {
      bool bound = false;
      for (const auto& bp : f.bind_pairs)
        if (bp.in_index == i) bound = true;
      if (!bound) {
        f.packed_streams.push_back(i);
        break;
      }
    }
    if (f.packed_streams.empty()) return fail(bad("invalid 7z coder graph"));
  } else {
    for (std::uint64_t i = 0; i < packed; ++i) {
      const std::uint64_t index = TVL_TRY(c.number());
      if (index >= f.total_in) return fail(bad("invalid 7z packed stream index"));
      f.packed_streams.push_back(index);
    }
  }
  return f;
}

Result<void> read_unpack_info(Cursor& c, SevenZStreams& s, Budget& budget) {
  if (TVL_TRY(c.byte()) != kFolder) return fail(bad("expected 7z folder information"));
  const std::uint64_t n = TVL_TRY(c.count(2));
  TVL_TRY(budget.charge(n, sizeof(SevenZFolder)));
  if (TVL_TRY(c.byte()) != 0) return fail(bad("external 7z folders are not supported"));
  s.folders.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) s.folders.push_back(TVL_TRY(read_folder(c, budget)));
  if (TVL_TRY(c.byte()) != kCodersUnpackSize) return fail(bad("expected 7z coder unpack sizes"));
  for (auto& f : s.folders) {
    TVL_TRY(budget.charge(f.total_out, sizeof(std::uint64_t)));
    for (std::uint64_t i = 0; i < f.total_out; ++i) f.unpack_sizes.push_back(TVL_TRY(c.number()));
  }
  for (;;) {
    const std::uint8_t id = TVL_TRY(c.byte());
    if (id == kEnd) return {};
    if (id == kCrc) {
      auto crcs = TVL_TRY(digests(c, n, budget));
      for (std::size_t i = 0; i < s.folders.size(); ++i) s.folders[i].crc = crcs[i];
    } else {
      return fail(bad("unexpected property in 7z unpack info"));
    }
  }
}

Result<void> read_substreams(Cursor& c, SevenZStreams& s, Budget& budget) {
  s.num_unpack_streams.assign(s.folders.size(), 1);
  std::uint8_t id = TVL_TRY(c.byte());
  std::uint64_t total = s.folders.size();
  if (id == kNumUnpackStream) {
    total = 0;
    for (auto& n : s.num_unpack_streams) {
      n = TVL_TRY(c.number());
      if (__builtin_add_overflow(total, n, &total)) return fail(bad("7z substream count overflows"));
    }
    id = TVL_TRY(c.byte());
  }
  TVL_TRY(budget.charge(total, sizeof(std::uint64_t) + sizeof(std::optional<std::uint32_t>)));
  // Each substream beyond one per folder needs a size in the header.
  if (total > c.left() + s.folders.size()) return fail(bad("7z substream count exceeds the header"));
  s.substream_sizes.reserve(static_cast<std::size_t>(total));
  const bool sizes = id == kSize;
  for (std::size_t f = 0; f < s.folders.size(); ++f) {
    const std::uint64_t n = s.num_unpack_streams[f];
    if (n == 0) continue;
    const std::uint64_t unpack = s.folders[f].unpack_size();
    std::uint64_t sum = 0;
    if (n > 1 && !sizes) return fail(bad("missing 7z substream sizes"));
    for (std::uint64_t j = 0; j + 1 < n; ++j) {
      const std::uint64_t v = TVL_TRY(c.number());
      if (__builtin_add_overflow(sum, v, &sum) || sum > unpack) return fail(bad("7z substream sizes exceed the block"));
      s.substream_sizes.push_back(v);
    }
    s.substream_sizes.push_back(unpack - sum);
  }
  if (sizes) id = TVL_TRY(c.byte());

  // CRCs: a folder with one substream and its own CRC needs none here.
  std::uint64_t needed = 0;
  for (std::size_t f = 0; f < s.folders.size(); ++f)
    if (s.num_unpack_streams[f] != 1 || !s.folders[f].crc) needed += s.num_unpack_streams[f];
  s.substream_crcs.assign(s.substream_sizes.size(), std::nullopt);
  std::vector<std::optional<std::uint32_t>> listed;
  for (;;) {
    if (id == kEnd) break;
    if (id == kCrc) {
      listed = TVL_TRY(digests(c, needed, budget));
    } else {
      const std::uint64_t size = TVL_TRY(c.number());
      TVL_TRY(c.skip(size));
    }
    id = TVL_TRY(c.byte());
  }
  std::size_t k = 0;
  std::size_t next_listed = 0;
  for (std::size_t f = 0; f < s.folders.size(); ++f) {
    const std::uint64_t n = s.num_unpack_streams[f];
    if (n == 1 && s.folders[f].crc) {
      s.substream_crcs[k++] = s.folders[f].crc;
      continue;
    }
    for (std::uint64_t j = 0; j < n; ++j, ++k)
      if (next_listed < listed.size()) s.substream_crcs[k] = listed[next_listed++];
  }
  return {};
}

Result<SevenZStreams> read_streams(Cursor& c, Budget& budget) {
  SevenZStreams s;
  std::uint8_t id = TVL_TRY(c.byte());
  if (id == kPackInfo) {
    TVL_TRY(read_pack_info(c, s, budget));
    id = TVL_TRY(c.byte());
  }
  if (id == kUnpackInfo) {
    TVL_TRY(read_unpack_info(c, s, budget));
    id = TVL_TRY(c.byte());
  }
  bool substreams = false;
  if (id == kSubStreamsInfo) {
    TVL_TRY(read_substreams(c, s, budget));
    substreams = true;
    id = TVL_TRY(c.byte());
  }
  if (!substreams) {
    s.num_unpack_streams.assign(s.folders.size(), 1);
    for (const auto& f : s.folders) {
      s.substream_sizes.push_back(f.unpack_size());
      s.substream_crcs.push_back(f.crc);
    }
  }
  if (id != kEnd) return fail(bad("unexpected property in 7z streams info"));
  return s;
}

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

Result<void> read_names(Cursor& c, std::vector<SevenZFile>& files) {
  if (TVL_TRY(c.byte()) != 0) return fail(bad("external 7z names are not supported"));
  std::vector<char32_t> units;
  for (auto& f : files) {
    units.clear();
    for (;;) {
      auto b = TVL_TRY(c.bytes(2));
      const char32_t unit = static_cast<char32_t>(b[0] | (b[1] << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    // UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
    std::string name;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char32_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        append_utf8(name, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        append_utf8(name, 0xFFFD);
      } else {
        append_utf8(name, u);
      }
    }
    f.name = std::move(name);
  }
  return {};
}

Result<void> read_files(Cursor& c, std::vector<SevenZFile>& files, Budget& budget) {
  const std::uint64_t n = TVL_TRY(c.number());
  // A file record is cheap in the header (a bit in a vector) but not in
  // memory: its record here, its entry and sizes when it is listed.
  TVL_TRY(budget.charge(n, sizeof(SevenZFile) + sizeof(ArchiveEntry) + 2 * sizeof(std::uint64_t)));
  // Files without names, attributes or streams take no header bytes, so the
  // count is bounded by the structure budget alone.
  files.assign(static_cast<std::size_t>(n), SevenZFile{});
  std::vector<bool> empty_stream(files.size(), false);
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::uint64_t num_empty = 0;
  for (;;) {
    const std::uint64_t type = TVL_TRY(c.number());
    if (type == kEnd) break;
    const std::uint64_t size = TVL_TRY(c.number());
    auto data = TVL_TRY(c.bytes(size));
    Cursor p(data);
    switch (type) {
      case kEmptyStream:
        empty_stream = TVL_TRY(bit_vector(p, n, budget));
        num_empty = static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        break;
      case kEmptyFile: empty_file = TVL_TRY(bit_vector(p, num_empty, budget)); break;
      case kAnti: anti = TVL_TRY(bit_vector(p, num_empty, budget)); break;
      case kName: {
        TVL_TRY(budget.charge(size, 2));
        TVL_TRY(read_names(p, files));
        break;
      }
      case kWinAttributes: {
        auto defined = TVL_TRY(defined_vector(p, n, budget));
        if (TVL_TRY(p.byte()) != 0) return fail(bad("external 7z attributes are not supported"));
        for (std::size_t i = 0; i < files.size(); ++i)
          if (defined[i]) files[i].attributes = TVL_TRY(p.u32());
        break;
      }
      case kDummy:
      default: break;  // times, start positions, padding: not needed
    }
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].has_stream = !empty_stream[i];
    if (!files[i].has_stream) {
      files[i].is_dir = !(k < empty_file.size() && empty_file[k]);
      files[i].is_anti = k < anti.size() && anti[k];
      ++k;
    }
  }
  return {};
}

Result<SevenZHeader> read_plain_header(Cursor& c, Budget& budget) {
  SevenZHeader h;
  std::uint8_t id = TVL_TRY(c.byte());
  if (id == kArchiveProperties) {
    for (;;) {
      const std::uint64_t type = TVL_TRY(c.number());
      if (type == 0) break;
      TVL_TRY(c.skip(TVL_TRY(c.number())));
    }
    id = TVL_TRY(c.byte());
  }
  if (id == kAdditionalStreamsInfo) {
    TVL_TRY(read_streams(c, budget));
    id = TVL_TRY(c.byte());
  }
  if (id == kMainStreamsInfo) {
    h.streams = TVL_TRY(read_streams(c, budget));
    id = TVL_TRY(c.byte());
  }
  if (id == kFilesInfo) {
    TVL_TRY(read_files(c, h.files, budget));
    id = TVL_TRY(c.byte());
  }
  if (id != kEnd) return fail(bad("unexpected property in 7z header"));
  return h;
}

// Decodes a packed header: its streams describe blocks whose output, put
// together, is the real header.
Result<std::vector<std::uint8_t>> decode_packed_header(SevenZHeaderInput& input, std::uint64_t length,
                                                       const SevenZStreams& s, Budget& budget) {
  std::uint64_t total = 0;
  for (const auto& f : s.folders)
    if (__builtin_add_overflow(total, f.unpack_size(), &total)) return fail(bad("packed 7z header too large"));
  TVL_TRY(budget.charge(total, 1));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));

  std::uint64_t offset = 32;
  if (__builtin_add_overflow(offset, s.pack_pos, &offset)) return fail(bad("packed 7z header outside the file"));
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t size : s.pack_sizes) {
    offsets.push_back(offset);
    if (__builtin_add_overflow(offset, size, &offset) || offset > length)
      return fail(bad("packed 7z header outside the file"));
  }
  std::size_t next_pack = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (const auto& f : s.folders) {
    const std::size_t n = f.packed_streams.size();
    if (next_pack + n > s.pack_sizes.size()) return fail(bad("invalid packed 7z header"));
    std::size_t dict = 0;
    for (const auto& coder : f.coders)
      if (is_dictionary_coder(coder)) ++dict;
    auto decoder = TVL_TRY(make_folder_decoder(input, f, std::span(offsets).subspan(next_pack, n),
                                               std::span(s.pack_sizes).subspan(next_pack, n),
                                               kDictionaryMemory / std::max<std::size_t>(dict, 1)));
    next_pack += n;
    const std::size_t start = out.size();
    std::uint64_t left = f.unpack_size();
    while (left > 0) {
      const std::size_t got = TVL_TRY(decoder->read(std::span<std::uint8_t>(buffer).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)))));
      if (got == 0) return fail(bad("packed 7z header ends early"));
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      left -= got;
    }
    if (f.crc && static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))) != *f.crc)
      return fail(bad("packed 7z header CRC mismatch"));
  }
  return out;
}

Result<SevenZHeader> parse_header_bytes(SevenZHeaderInput& input, std::uint64_t length,
                                        std::vector<std::uint8_t> bytes, Budget& budget) {
  for (int depth = 0;; ++depth) {
    Cursor c(bytes);
    const std::uint8_t id = TVL_TRY(c.byte());
    if (id == kHeader) return read_plain_header(c, budget);
    if (id != kEncodedHeader || depth >= kMaxHeaderNesting) return fail(bad("invalid 7z header type"));
    const SevenZStreams s = TVL_TRY(read_streams(c, budget));
    bytes = TVL_TRY(decode_packed_header(input, length, s, budget));
  }
}

Result<std::vector<std::uint8_t>> read_bytes(SevenZHeaderInput& input, std::uint64_t offset, std::uint64_t size) {
  if (size > input.remaining()) return fail(io_text("7z 归档头超过压缩元数据读取预算"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  TVL_TRY(archive_zip::read_at(input, offset, out));
  return out;
}

}  // namespace

Result<SevenZHeader> read_7z_header(SevenZHeaderInput& input, std::uint64_t length) {
  TVL_TRY(input.seek(archive_zip::Whence::Start, 0));
  if (length < 32) return fail(bad("not a 7z archive: too short"));
  auto sig = TVL_TRY(read_bytes(input, 0, 32));
  static constexpr std::uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (std::memcmp(sig.data(), kSignature, 6) != 0) return fail(bad("not a 7z archive: bad signature"));
  if (sig[6] != 0) return fail(bad(fmt::format("unsupported 7z version {}.{}", sig[6], sig[7])));

  Cursor start(std::span<const std::uint8_t>(sig).subspan(8));
  const std::uint32_t start_crc = TVL_TRY(start.u32());
  const std::uint64_t next_offset = TVL_TRY(start.u64());
  const std::uint64_t next_size = TVL_TRY(start.u64());
  const std::uint32_t next_crc = TVL_TRY(start.u32());
  Budget budget;

  const bool unfinished = std::all_of(sig.begin() + 8, sig.end(), [](std::uint8_t b) { return b == 0; });
  if (unfinished) {
    // The writer never came back to fill the start header: look for the
    // header near the end, as a bounded number of attempts.
    const std::uint64_t window = std::min<std::uint64_t>(kEndHeaderSearch, length - 32);
    auto tail = TVL_TRY(read_bytes(input, length - window, window));
    int attempts = 0;
    for (std::size_t i = tail.size(); i-- > 0 && attempts < kEndHeaderAttempts;) {
      if (tail[i] != kHeader && tail[i] != kEncodedHeader) continue;
      ++attempts;
      Budget attempt_budget;
      auto h = parse_header_bytes(input, length, std::vector<std::uint8_t>(tail.begin() + static_cast<std::ptrdiff_t>(i), tail.end()),
                                  attempt_budget);
      if (h && !h->files.empty()) return h;
      if (!h && input.cancelled()) return fail(std::move(h).error());
    }
    return fail(bad("7z start header is unfinished and no end header was found"));
  }

  if (static_cast<std::uint32_t>(crc32(0, sig.data() + 12, 20)) != start_crc) return fail(bad("7z start header CRC mismatch"));
  if (next_size == 0) return SevenZHeader{};
  std::uint64_t header_at = 0;
  std::uint64_t header_end = 0;
  if (__builtin_add_overflow(next_offset, 32, &header_at) || __builtin_add_overflow(header_at, next_size, &header_end) ||
      header_end > length)
    return fail(bad("7z header lies outside the file"));
  auto bytes = TVL_TRY(read_bytes(input, header_at, next_size));
  if (static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))) != next_crc)
    return fail(bad("7z header CRC mismatch"));
  return parse_header_bytes(input, length, std::move(bytes), budget);
}

}  // namespace tvl::archive::detail
