#include "files/archive_zip/archive_zip.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>


#include "files/archive_zip/archive_zip_impl.h"
#include "files/archive_zip/records.h"
#include "base/paths/paths.h"

namespace tvl::archive::archive_zip {


AppError offset_out_of_range() { return detail::io_text("归档数据偏移超出文件范围"); }

AppError cancelled_io() {
  error::IoError e;
  e.code = std::make_error_code(std::errc::operation_canceled);
  e.inner = std::make_shared<const AppError>(AppError::cancelled());
  return AppError::io(std::move(e));
}

Result<void> read_at(Input& input, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (input.cancelled()) return fail(cancelled_io());
  if (offset > input.length() || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(offset_out_of_range());
  TVL_TRY(input.seek(Whence::Start, static_cast<std::int64_t>(offset)));
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = TVL_TRY(input.read(buffer.subspan(done)));
    if (n == 0) return fail(detail::io_text("failed to fill whole buffer"));
    done += n;
  }
  return {};
}

// ---- ZipView ---------------------------------------------------------------------

namespace {
constexpr std::uint64_t kZeroRunBeforeRegion = 131072;
constexpr std::size_t kReadAheadWindow = 128 * 1024;
}

ZipView::ZipView(Input& input, std::vector<std::uint8_t> region, std::uint64_t region_start)
    : input_(input), region_(std::move(region)), region_start_(region_start), length_(input.length()) {}

void ZipView::pass_through() {
  metadata_ = false;
  std::vector<std::uint8_t>().swap(region_);
}

void ZipView::read_ahead(std::uint64_t limit, unsigned passes) {
  if (metadata_ || passes == 0) return;
  ahead_ = true;
  ahead_limit_ = std::min(limit, length_);
  passes_left_ = passes;
  window_.clear();
  window_start_ = 0;
  frontier_ = 0;
  auto now = input_.position();
  at_ = now ? *now : 0;
}

Result<std::size_t> ZipView::read_windowed(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (at_ >= window_start_ && at_ - window_start_ < window_.size()) {
    const std::size_t off = static_cast<std::size_t>(at_ - window_start_);
    const std::size_t n = std::min(buffer.size(), window_.size() - off);
    std::memcpy(buffer.data(), window_.data() + off, n);
    at_ += n;
    return n;
  }
  // Behind what this pass has read: another pass begins, or, with none
  // left, the input is read as asked from now on.
  if (at_ < frontier_ && passes_left_ > 0 && --passes_left_ == 0) {
    window_.clear();
    std::vector<std::uint8_t>().swap(window_);
  }
  if (at_ < frontier_) frontier_ = at_;
  if (passes_left_ == 0 || buffer.size() >= kReadAheadWindow || at_ >= ahead_limit_) {
    TVL_TRY(input_.seek(Whence::Start, static_cast<std::int64_t>(at_)));
    const std::size_t n = TVL_TRY(input_.read(buffer));
    at_ += n;
    frontier_ = std::max(frontier_, at_);
    return n;
  }
  window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAheadWindow, ahead_limit_ - at_)));
  window_start_ = at_;
  TVL_TRY(input_.seek(Whence::Start, static_cast<std::int64_t>(at_)));
  std::size_t got = 0;
  while (got < window_.size()) {
    auto n = input_.read(std::span<std::uint8_t>(window_).subspan(got));
    if (!n) {
      window_.clear();
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    got += *n;
  }
  window_.resize(got);
  frontier_ = std::max(frontier_, window_start_ + got);
  if (got == 0) return std::size_t{0};
  return read_windowed(buffer);
}

Result<std::size_t> ZipView::read(std::span<std::uint8_t> buffer) {
  if (!metadata_) return ahead_ ? read_windowed(buffer) : input_.read(buffer);
  if (buffer.empty()) return std::size_t{0};
  if (position_ >= region_start_) {
    const std::uint64_t at = position_ - region_start_;
    if (at >= region_.size()) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), region_.size() - at));
    std::memcpy(buffer.data(), region_.data() + at, n);
    position_ += n;
    return n;
  }
  const std::uint64_t gap = region_start_ - position_;
  if (gap > kZeroRunBeforeRegion) return fail(detail::io_text("ZIP footer search outside the metadata region"));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), gap));
  std::memset(buffer.data(), 0, n);
  position_ += n;
  return n;
}

Result<std::uint64_t> ZipView::seek(Whence whence, std::int64_t offset) {
  if (!metadata_ && ahead_) {
    // The input judges the target; reads start from it.
    if (whence == Whence::Current) {
      TVL_TRY(input_.seek(Whence::Start, static_cast<std::int64_t>(at_)));
    }
    at_ = TVL_TRY(input_.seek(whence, offset));
    return at_;
  }
  if (!metadata_) return input_.seek(whence, offset);
  std::uint64_t base = 0;
  switch (whence) {
    case Whence::Start: base = 0; break;
    case Whence::Current: base = position_; break;
    case Whence::End: base = length_; break;
  }
  std::uint64_t target = 0;
  if (offset >= 0) {
    if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &target))
      return fail(detail::io_text("invalid ZIP seek"));
  } else {
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return fail(detail::io_text("invalid ZIP seek"));
    target = base - back;
  }
  position_ = target;
  return position_;
}

Result<std::uint64_t> ZipView::position() {
  if (!metadata_ && ahead_) return at_;
  if (!metadata_) return input_.position();
  return position_;
}

// ---- FileInfo ----------------------------------------------------------------------

std::optional<std::uint32_t> FileInfo::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  const std::uint8_t system = static_cast<std::uint8_t>(version_made_by >> 8);
  if (system == 0) {
    std::uint32_t mode = (external_attributes & 0x10) ? 040775 : 0100664;
    if (external_attributes & 0x01) mode &= ~0222u;
    return mode;
  }
  const std::uint32_t upper = external_attributes >> 16;
  if (system != 3 && upper == 0) return std::nullopt;
  return upper & ~07000u;
}

// ---- names -------------------------------------------------------------------------

namespace {
// Code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string decode_name(std::string_view raw) {
  if (paths::is_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      append_utf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

// ---- open --------------------------------------------------------------------------

namespace {

constexpr std::size_t kTailMax = kEocdSize + 65535;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64RecordFixed = 56;
constexpr std::uint64_t kMaxCentralDirectory = 32ull << 20;
constexpr std::uint64_t kMaxMetadata = 128ull << 20;
constexpr std::uint64_t kPerEntryAllowance = 512;

AppError invalid_directory() {
  return AppError::unsafe_archive("无效或不受支持的 ZIP 中央目录").keyed("archive.damaged", {});
}

// Every position of a 4-byte signature in `bytes`.
template <typename Fn>
void for_each_signature(std::span<const std::uint8_t> bytes, std::uint32_t sig, Fn&& fn) {
  if (bytes.size() < 4) return;
  const std::uint8_t* base = bytes.data();
  const std::uint8_t* end = base + bytes.size() - 3;
  const std::uint8_t* p = base;
  while (p < end) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 'P', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if (v == sig) fn(static_cast<std::size_t>(p - base));
    ++p;
  }
}

}  // namespace

Result<ZipArchive> open(Input& input) {
  // O1
  if (input.cancelled()) return fail(cancelled_io());
  const std::uint64_t length = TVL_TRY(input.seek(Whence::End, 0));

  // O2
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(length, kTailMax));
  const std::uint64_t tail_start = length - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  TVL_TRY(read_at(input, tail_start, tail));

  // O3: the record must end exactly at the end of the file, so that nothing
  // can hide behind the comment, and it must be the only one that does: the
  // last is taken, and an earlier one holds it in its comment (a complete
  // record written as the comment, or one in a member's data whose comment
  // runs to the end), so a reader that takes that one sees another archive.
  // Signatures that end elsewhere in front of the directory are member data:
  // Info-ZIP stores a .zip member as it is, end record included. From the
  // directory on, O11 refuses every signature but the record's.
  std::optional<std::size_t> found;
  bool another = false;
  for_each_signature(tail, kEocdSig, [&](std::size_t at) {
    if (tail_len - at < kEocdSize) return;
    const std::uint64_t comment = u16_at(tail, at + 20);
    if (tail_start + at + kEocdSize + comment != length) return;
    if (found) another = true;
    found = at;
  });
  if (!found || another) return fail(invalid_directory());
  const std::size_t eocd_in_tail = *found;
  const std::uint64_t eocd = tail_start + eocd_in_tail;
  const std::span<const std::uint8_t> record(tail.data() + eocd_in_tail, kEocdSize);

  // O4
  if (u16_at(record, 4) != 0 || u16_at(record, 6) != 0 || u16_at(record, 8) != u16_at(record, 10))
    return fail(invalid_directory());

  // O5
  bool zip64 = false;
  std::uint64_t entries = u16_at(record, 10);
  std::uint64_t cd_size = u32_at(record, 12);
  std::uint64_t cd_offset = u32_at(record, 16);
  std::uint64_t zip64_offset = 0;
  std::array<std::uint8_t, kLocatorSize> locator{};
  std::array<std::uint8_t, kZip64RecordFixed> zip64_record{};
  if (eocd >= kLocatorSize) {
    TVL_TRY(read_at(input, eocd - kLocatorSize, locator));
    if (u32_at(locator, 0) == kZip64LocatorSig) {
      zip64 = true;
      const std::uint64_t locator_at = eocd - kLocatorSize;
      if (u32_at(locator, 4) != 0 || u32_at(locator, 16) != 1) return fail(invalid_directory());
      zip64_offset = u64_at(locator, 8);
      std::uint64_t record_end = 0;
      if (__builtin_add_overflow(zip64_offset, kZip64RecordFixed, &record_end) || record_end > locator_at)
        return fail(invalid_directory());
      TVL_TRY(read_at(input, zip64_offset, zip64_record));
      if (u32_at(zip64_record, 0) != kZip64RecordSig) return fail(invalid_directory());
      const std::uint64_t size = u64_at(zip64_record, 4);
      if (size < 44 || size > 65536) return fail(invalid_directory());
      if (zip64_offset + 12 + size != locator_at) return fail(invalid_directory());
      if (u32_at(zip64_record, 16) != 0 || u32_at(zip64_record, 20) != 0) return fail(invalid_directory());
      if (u64_at(zip64_record, 24) != u64_at(zip64_record, 32)) return fail(invalid_directory());
      entries = u64_at(zip64_record, 32);
      cd_size = u64_at(zip64_record, 40);
      cd_offset = u64_at(zip64_record, 48);
    }
  }

  // O6: the directory ends where the record that describes it begins.
  const std::uint64_t directory_end = zip64 ? zip64_offset : eocd;
  if (cd_size > directory_end) return fail(invalid_directory());
  const std::uint64_t cd_start = directory_end - cd_size;
  std::uint64_t archive_offset = 0;
  if (zip64) {
    if (cd_offset != cd_start) return fail(invalid_directory());
  } else {
    if (cd_offset > cd_start) return fail(invalid_directory());
    archive_offset = cd_start - cd_offset;
  }

  // O7, O8
  if (entries > cd_size / kCentralFixed) return fail(invalid_directory());
  if (cd_size > kMaxCentralDirectory || entries * kPerEntryAllowance + cd_size > kMaxMetadata)
    return fail(AppError::unsafe_archive("ZIP 中央目录超过安全元数据预算"));

  // O9: one copy of everything from the directory to the end; the records
  // read before must reappear in it unchanged.
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(length - cd_start));
  TVL_TRY(read_at(input, cd_start, copy));
  const std::size_t eocd_in_copy = static_cast<std::size_t>(eocd - cd_start);
  if (std::memcmp(copy.data() + eocd_in_copy, tail.data() + eocd_in_tail, tail_len - eocd_in_tail) != 0)
    return fail(invalid_directory());
  std::size_t zip64_in_copy = 0;
  if (zip64) {
    zip64_in_copy = static_cast<std::size_t>(zip64_offset - cd_start);
    if (std::memcmp(copy.data() + zip64_in_copy, zip64_record.data(), zip64_record.size()) != 0 ||
        std::memcmp(copy.data() + eocd_in_copy - kLocatorSize, locator.data(), locator.size()) != 0)
      return fail(invalid_directory());
  }

  // O10
  {
    const std::span<const std::uint8_t> cd(copy.data(), static_cast<std::size_t>(cd_size));
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < entries; ++n) {
      if (cd.size() - pos < kCentralFixed || u32_at(cd, pos) != kCentralSig) return fail(invalid_directory());
      const std::size_t len =
          kCentralFixed + u16_at(cd, pos + 28) + static_cast<std::size_t>(u16_at(cd, pos + 30)) + u16_at(cd, pos + 32);
      if (len > cd.size() - pos) return fail(invalid_directory());
      pos += len;
    }
    if (pos != cd.size()) return fail(invalid_directory());
  }

  // O11: a second end record anywhere from the directory on (names, extra
  // fields and the comment included) could make another reader see another
  // archive.
  bool stray = false;
  for_each_signature(copy, kEocdSig, [&](std::size_t at) {
    if (at != eocd_in_copy) stray = true;
  });
  for_each_signature(copy, kZip64RecordSig, [&](std::size_t at) {
    if (!zip64 || at != zip64_in_copy) stray = true;
  });
  if (stray) return fail(invalid_directory());

  // O12
  auto view = std::make_unique<ZipView>(input, std::move(copy), cd_start);
  auto parsed = detail::parse_central_directory(*view, archive_offset);
  if (!parsed) return fail(std::move(parsed).error());
  if (parsed->cd_start != cd_start || parsed->files.size() != entries) return fail(invalid_directory());
  view->pass_through();
  return ZipArchive(std::move(view), std::move(parsed->files), parsed->cd_start, archive_offset);
}

// ---- ZipArchive --------------------------------------------------------------------

ZipArchive::ZipArchive(std::unique_ptr<ZipView> view, std::vector<FileInfo> files, std::uint64_t cd_start,
                       std::uint64_t archive_offset)
    : view_(std::move(view)),
      files_(std::move(files)),
      data_starts_(files_.size()),
      central_directory_start_(cd_start),
      archive_offset_(archive_offset) {}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<std::uint64_t> ZipArchive::data_start(std::size_t index) {
  if (index >= files_.size()) return fail(detail::zip_error("invalid file index"));
  if (data_starts_[index]) return *data_starts_[index];
  const FileInfo& f = files_[index];
  std::array<std::uint8_t, kLocalFixed> local{};
  auto read = read_at(*view_, f.header_offset, local);
  if (!read) {
    if (read.error().is(error::Kind::Io) && read.error().io_error()->inner) return fail(std::move(read).error());
    return fail(detail::zip_error(read.error().detail()));
  }
  if (u32_at(local, 0) != kLocalSig) return fail(detail::zip_error("Invalid local file header"));
  std::uint64_t start = 0;
  if (__builtin_add_overflow(f.header_offset, 30 + static_cast<std::uint64_t>(u16_at(local, 26)) + u16_at(local, 28),
                             &start))
    return fail(detail::zip_error("Invalid local file header"));
  data_starts_[index] = start;
  return start;
}

Result<std::unique_ptr<MemberReader>> ZipArchive::by_index(std::size_t index) {
  const std::uint64_t start = TVL_TRY(data_start(index));
  const FileInfo& f = files_[index];
  if (f.encrypted() || (f.flags & 0x0040) != 0) return fail(detail::zip_error("Password required to decrypt file"));
  return detail::member_reader(*view_, f, start);
}

}  // namespace tvl::archive::archive_zip
