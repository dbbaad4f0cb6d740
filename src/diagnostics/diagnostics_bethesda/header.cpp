// The TES4 header reader: a bounded, re-checked read and a strict walk of
// the record's subrecords.

#include "diagnostics/diagnostics_bethesda/header.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/context.h"
#include "diagnostics/diagnostics_pages/text.h"
#include "games/plugins/plugins.h"
#include "platform/safe_fs/safe_fs.h"

namespace tvl::diagnostics::bethesda {

namespace {

// parse_header() reads three fields of it: the type at 0, the data size at 4 and the flags at 8.
constexpr std::size_t kRecordHeader = 24;
// Four type bytes and a 16-bit size.
constexpr std::size_t kSubrecordHeader = 6;
constexpr std::uint32_t kCompressed = 0x40000;

HeaderResult issue(HeaderIssueKind kind, std::string message) {
  return std::unexpected(HeaderIssue{kind, std::move(message)});
}
// A finding about the file, kept in the diagnosis record; never a refusal.
HeaderResult malformed(std::string message) { return issue(HeaderIssueKind::Invalid, std::move(message)); }
HeaderResult limited(std::string message) { return issue(HeaderIssueKind::Limited, std::move(message)); }
HeaderResult unreadable(std::string message) { return issue(HeaderIssueKind::Unreadable, std::move(message)); }

// Little-endian, so 34 12 reads as 0x1234. Neither this nor u32() checks bounds; callers make sure
// that the bytes exist.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before the shift: as an int, 0x80 << 24 would run into the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Reads type.size() bytes from `at` without a bounds check, so a header's worth must be known to
// remain.
bool type_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view type) {
  return std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// The name as UTF-8 when it is valid UTF-8; otherwise as the Encoding
// Standard decodes legacy text: a byte order mark picks its encoding, else
// windows-1252. None when that decoding is malformed or gives U+FFFD.
std::optional<std::string> decode_name(std::string_view raw) {
  // Tried first, so ASCII and UTF-8 names pass unchanged. "Caf\xE9.esp" is not valid UTF-8, as E9
  // needs continuation bytes, and is read as windows-1252 with an é.
  if (utf8::is_valid(raw)) return std::string(raw);
  paging::Encoding encoding = paging::Encoding::Windows1252;
  if (raw.starts_with("\xEF\xBB\xBF")) {
    encoding = paging::Encoding::Utf8;
    raw.remove_prefix(3);
  } else if (raw.starts_with("\xFF\xFE")) {
    encoding = paging::Encoding::Utf16Le;
    raw.remove_prefix(2);
  } else if (raw.starts_with("\xFE\xFF")) {
    encoding = paging::Encoding::Utf16Be;
    raw.remove_prefix(2);
  }
  std::string out;
  if (!paging::make_decoder(encoding)->decode(raw, true, out)) return std::nullopt;
  if (out.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return out;
}

// Accepts a single file name with a plugin extension. The caller joins the name to the Data
// directory, so both kinds of slash are refused: "sub\a.esm" fails, "A.ESM" passes.
bool safe_plugin_name(std::string_view name) {
  if (!plugins::validate_relative_path(name, plugins::DotPath::Refused)) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
  return ext == "esp" || ext == "esm" || ext == "esl";
}

// Size and modification time, compared as a whole to notice a file that changes while it is read.
struct Stat {
  std::uint64_t size = 0;
  std::optional<std::pair<std::int64_t, long>> mtime;
  bool operator==(const Stat&) const = default;
};

// Fills `why` just on failure; on success it keeps its old content.
std::optional<Stat> stat_of(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = AppError::io_errno(errno, error::op_fd("fstat", fd, "plugin")).display();
    return std::nullopt;
  }
  return Stat{static_cast<std::uint64_t>(st.st_size), std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

}  // namespace

std::string HeaderIssue::note() const {
  switch (kind) {
    case HeaderIssueKind::Missing: return "Plugins.txt 声明的插件文件不存在";
    case HeaderIssueKind::Unreadable: return fmt::format("无法安全读取插件头: {}", message);
    case HeaderIssueKind::Invalid: return fmt::format("插件 TES4 头无效: {}", message);
    case HeaderIssueKind::Limited: return fmt::format("插件 TES4 头超出有界解析范围: {}", message);
  }
  return {};
}

// Counts decoded characters, not bytes, so the cut never splits a sequence. A text of exactly
// NOTE_CHARS characters ends the loop first and is returned without the ellipsis.
std::string bounded_note(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (chars == NOTE_CHARS) return std::string(text.substr(0, pos)) + "…";
    pos += utf8::decode(text, pos).length;
    ++chars;
  }
  return std::string(text);
}

// Works on the bytes given and does no I/O; `b` may be just the start of the file and `file_size`
// is the full length. Invalid means the bytes break the format, Limited that the parser stopped at
// one of its own bounds. Masters keep their order in the header.
HeaderResult parse_header(std::span<const std::uint8_t> b, std::uint64_t file_size) {
  if (b.size() < kRecordHeader) return malformed("文件短于 TES4 记录头");
  if (!type_is(b, 0, "TES4")) return malformed("首个记录不是 TES4");
  if ((u32(b, 8) & kCompressed) != 0) return limited("TES4 记录带压缩标记，未解压解析");
  const std::uint32_t data_size = u32(b, 4);
  if (data_size > MAX_DATA_SIZE)
    return limited(fmt::format("TES4 数据区 {} 字节超过 {} 字节", data_size, MAX_DATA_SIZE));
  // Widened to 64 bits so that the sum cannot wrap. With 80 bytes read and a data size of 100, 124
  // are needed: a 500-byte file was merely cut by the read and is Limited, an 80-byte file really
  // is truncated.
  if (std::uint64_t{data_size} + kRecordHeader > b.size()) {
    if (b.size() < file_size) return limited("TES4 数据区超过读取前缀");
    return malformed("TES4 数据区被截断");
  }
  Masters masters;
  if (data_size == 0) return masters;

  // Offsets below count from the end of the record header, and later records in the buffer stay
  // out of reach.
  const auto area = b.subspan(kRecordHeader, data_size);
  std::set<std::string> folded;
  std::optional<std::uint32_t> override_size;
  std::size_t examined = 0;
  std::size_t pos = 0;
  for (;;) {
    if (++examined > MAX_SUBRECORDS) return limited(fmt::format("TES4 子记录超过 {} 项", MAX_SUBRECORDS));
    // `pos` never exceeds the area's size, so the subtraction cannot wrap.
    if (area.size() - pos < kSubrecordHeader) return malformed("TES4 子记录头被截断");
    if (type_is(area, pos, "XXXX")) {
      if (u16(area, pos + 4) != 4 || area.size() - pos - kSubrecordHeader < 4) return malformed("XXXX 子记录长度无效");
      // Carries the size of the next subrecord when it does not fit 16 bits. After a value of
      // 70000 the following subrecord is taken as 70000 bytes and its own size field is ignored.
      override_size = u32(area, pos + kSubrecordHeader);
      pos += kSubrecordHeader + 4;
      if (pos == area.size()) return malformed("XXXX 后缺少目标子记录");
      continue;
    }
    const std::uint64_t size = override_size ? *override_size : u16(area, pos + 4);
    // An override holds for one subrecord; kept longer, it would misplace each later boundary.
    override_size.reset();
    std::uint64_t end = 0;
    if (__builtin_add_overflow(std::uint64_t{pos} + kSubrecordHeader, size, &end)) return malformed("TES4 子记录大小溢出");
    if (end > area.size()) return malformed("TES4 子记录数据被截断");
    if (type_is(area, pos, "MAST")) {
      if (masters.size() >= MAX_MASTERS) return limited(fmt::format("MAST 数量超过 {} 项", MAX_MASTERS));
      if (size == 0 || size > MAX_MAST_PAYLOAD) return malformed("MAST 文件名长度无效");
      const auto payload = area.subspan(pos + kSubrecordHeader, static_cast<std::size_t>(size));
      const auto nul = std::ranges::find(payload, std::uint8_t{0});
      if (nul == payload.end()) return malformed("MAST 缺少结尾 NUL");
      // Zero padding after the name is accepted, other bytes are not: "A.esm\0\0" passes, while
      // "A.esm\0B" and a lone NUL fail.
      if (nul == payload.begin() || std::any_of(nul, payload.end(), [](std::uint8_t x) { return x != 0; }))
        return malformed("MAST NUL 后仍有非零数据");
      const std::string_view raw(reinterpret_cast<const char*>(payload.data()),
                                 static_cast<std::size_t>(nul - payload.begin()));
      auto name = decode_name(raw);
      if (!name) return malformed("MAST 文件名编码无效");
      if (!safe_plugin_name(*name)) return malformed("MAST 不是安全的插件文件名");
      // Compared with ASCII case folded, so "A.esm" and "a.ESM" count as the same master.
      if (!folded.insert(utf8::ascii_lower(*name)).second) return malformed("MAST 主文件重复");
      masters.push_back(std::move(*name));
    }
    pos = static_cast<std::size_t>(end);
    // Success needs the last subrecord to end exactly at the area's end; one to five leftover
    // bytes fail the header check of the next round.
    if (pos == area.size()) return masters;
  }
}

// Guards the path, opens it, and takes the file's state before and after the read, so bytes from a
// file seen to change are not parsed. Failures come back as an issue that the caller records on
// the plugin.
HeaderResult read_header(const Context& context, const std::filesystem::path& path, std::uint64_t& budget) {
  if (auto guarded = context.guard(path); !guarded) return unreadable(guarded.error().display());
  auto opened = safe_fs::platform::open_regular(path);
  if (!opened) {
    const auto* io = opened.error().io_error();
    if (io && io->code == std::errc::no_such_file_or_directory) return issue(HeaderIssueKind::Missing, {});
    return unreadable(opened.error().display());
  }
  const int fd = opened->get();
  std::string why;
  const auto before = stat_of(fd, why);
  if (!before) return unreadable(why);
  const std::uint64_t n = std::min(before->size, budget);
  if (n == 0) return limited("读取预算为零");
  // Bounded by the file size, the remaining budget and MAX_HEADER_READ, whichever is smallest.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(n, MAX_HEADER_READ)), 0);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable(AppError::io_errno(errno, error::op("pread", path)).display());
    // The buffer is no longer than the size seen before, so an early end of file means that the
    // file shrank.
    if (got == 0) return unreadable("读取期间文件发生变化");
    done += static_cast<std::size_t>(got);
  }
  // Charged after a complete read. The buffer was cut to the budget, so this cannot wrap below
  // zero.
  budget -= buffer.size();
  // The descriptor stays on the opened file even if the path is replaced, so the path is checked
  // against it again.
  if (auto same = safe_fs::platform::verify_regular_at(fd, path); !same) return unreadable(same.error().display());
  const auto after = stat_of(fd, why);
  if (!after) return unreadable(why);
  if (*after != *before) return unreadable("读取期间文件发生变化");
  // The full size, not the buffer's, lets the parser tell a cut prefix from a truncated file.
  return parse_header(buffer, before->size);
}

}  // namespace tvl::diagnostics::bethesda
