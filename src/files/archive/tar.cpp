// The tar walk: ustar, GNU long names and PAX extended headers, every header
// checksum and padding block checked, header material under a budget.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive/archive_impl.h"
#include "base/paths/paths.h"

namespace tvl::archive {

using detail::io_text;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kHeaderBudget = 128ull << 20;
constexpr std::uint64_t kMaxExtension = 65536;
constexpr std::uint64_t kMaxTrailingZeros = 16ull << 20;
constexpr std::size_t kTrailPiece = 65536;

std::string_view until_nul(const std::uint8_t* p, std::size_t n) {
  const void* nul = std::memchr(p, 0, n);
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

enum class Base256 : std::uint8_t { Refused, Allowed };

// An octal field (up to the first NUL, blanks trimmed), or, where allowed,
// base-256 when the first byte has its high bit set (GNU).
Result<std::uint64_t> numeric(const std::uint8_t* p, std::size_t n, Base256 base256) {
  if (base256 == Base256::Allowed && (p[0] & 0x80) != 0) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((v >> 56) != 0) return fail(io_text("numeric field was too large"));
      v = (v << 8) | p[i];
    }
    return v;
  }
  const std::string_view raw = until_nul(p, n);
  if (!paths::is_utf8(raw))
    return fail(io_text(fmt::format("numeric field did not have utf-8 text: {}", paths::lossy_utf8(raw))));
  std::string_view t = raw;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  bool ok = !t.empty();
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '7' || (v >> 61) != 0) {
      ok = false;
      break;
    }
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
  }
  if (!ok) return fail(io_text(fmt::format("numeric field was not a number: {}", raw)));
  return v;
}

// The ustar prefix counts only in POSIX ustar headers; GNU headers keep
// other data there.
std::string header_path(const std::array<std::uint8_t, kBlock>& h) {
  const std::string_view name = until_nul(h.data(), 100);
  const bool ustar = std::memcmp(h.data() + 257, "ustar\0", 6) == 0 && std::memcmp(h.data() + 263, "00", 2) == 0;
  if (ustar) {
    const std::string_view prefix = until_nul(h.data() + 345, 155);
    if (!prefix.empty()) return fmt::format("{}/{}", prefix, name);
  }
  return std::string(name);
}

struct PaxRecord {
  std::string_view key;
  std::string_view value;
};

// "<length> <key>=<value>\n" records, the length counting the whole record.
Result<std::vector<PaxRecord>> pax_records(std::string_view data) {
  std::vector<PaxRecord> out;
  std::size_t pos = 0;
  const AppError malformed = io_text("malformed pax extension");
  while (pos < data.size()) {
    const std::size_t space = data.find(' ', pos);
    if (space == std::string_view::npos || space == pos) return fail(malformed);
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      const char c = data[i];
      if (c < '0' || c > '9' || len > (std::uint64_t{1} << 40)) return fail(malformed);
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= space - pos + 1 || len > data.size() - pos) return fail(malformed);
    const std::string_view record = data.substr(pos, static_cast<std::size_t>(len));
    if (record.back() != '\n') return fail(malformed);
    const std::string_view kv = record.substr(space - pos + 1, record.size() - (space - pos + 1) - 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return fail(malformed);
    out.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    pos += static_cast<std::size_t>(len);
  }
  return out;
}

Result<std::uint64_t> pax_size(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fail(detail::damaged("tar PAX 大小无效"));
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fail(detail::damaged("tar PAX 大小无效"));
    if (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, static_cast<std::uint64_t>(c - '0'), &out))
      return fail(detail::damaged("tar PAX 大小无效"));
  }
  return out;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

namespace {

// "ustar" at the magic field: a header of the POSIX or the GNU form.
bool ustar_magic(const std::array<std::uint8_t, kBlock>& header) {
  return std::memcmp(header.data() + 257, "ustar", 5) == 0;
}

Result<void> walk_tar(const ReadFn& stream, Processing& processing) {
  detail::BufferedStream in(stream);
  bool first = true;
  std::uint64_t header_budget = kHeaderBudget;
  std::optional<std::string> pending_name;
  bool pending_pax = false;
  std::optional<std::uint64_t> pending_size;
  std::array<std::uint8_t, kBlock> header{};
  std::vector<std::uint8_t> scratch;

  auto padding = [&](std::uint64_t size) -> Result<void> {
    const std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    if (pad == 0) return {};
    if (pad > header_budget) return fail(unsafe_archive("tar 扩展头与填充超过元数据预算"));
    header_budget -= pad;
    std::array<std::uint8_t, kBlock> pad_bytes{};
    TVL_TRY(in.read_exact(std::span<std::uint8_t>(pad_bytes.data(), pad)));
    if (!all_zero(std::span<const std::uint8_t>(pad_bytes.data(), pad)))
      return fail(detail::damaged("tar 条目填充包含非零数据"));
    return {};
  };

  // A member's data: at most `left` bytes of the stream, counted down as
  // they are read, so the walk knows what is still to skip.
  auto member_data = [&in](std::uint64_t& left) -> ReadFn {
    return [&in, &left](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      if (left == 0 || buffer.empty()) return std::size_t{0};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
      const std::size_t n = TVL_TRY(in.read(buffer.first(want)));
      left -= n;
      return n;
    };
  };

  for (;;) {
    if (processing.cancel.is_cancelled()) return fail(AppError::cancelled());
    if (header_budget < kBlock) return fail(unsafe_archive("tar 扩展头与填充超过元数据预算"));
    TVL_TRY(in.read_exact(header));

    if (all_zero(header)) {
      if (pending_name || pending_pax || pending_size) return fail(detail::damaged("tar 扩展头没有对应条目"));
      // Only zeros may follow the end marker, and not too many of them:
      // nothing can hide behind it.
      std::vector<std::uint8_t> piece(kTrailPiece);
      std::uint64_t rest = 0;
      if (processing.cancel.is_cancelled()) return fail(AppError::cancelled());
      for (;;) {
        auto n = in.read(piece);
        if (!n) {
          if (detail::is_interrupted(n.error())) continue;
          return fail(std::move(n).error());
        }
        if (*n == 0) return {};
        rest += *n;
        if (rest > kMaxTrailingZeros || !all_zero(std::span<const std::uint8_t>(piece.data(), *n)))
          return fail(detail::damaged("tar 结束标记后有非零数据或异常填充"));
        if (processing.cancel.is_cancelled()) return fail(AppError::cancelled());
      }
    }

    header_budget -= kBlock;
    auto stored = numeric(header.data() + 148, 8, Base256::Refused);
    if (!stored && first && !ustar_magic(header)) return fail(detail::not_an_archive(stored.error().detail()));
    const std::uint64_t stored_sum = TVL_TRY(std::move(stored));
    std::uint64_t sum = 8 * static_cast<std::uint64_t>(' ');
    for (std::size_t i = 0; i < kBlock; ++i)
      if (i < 148 || i >= 156) sum += header[i];
    if (sum != stored_sum) {
      // A first block that is no tar header at all: not a tar.
      if (first && !ustar_magic(header)) return fail(detail::not_an_archive("tar 头校验和不符"));
      return fail(detail::damaged("tar 头校验和不符"));
    }
    first = false;

    const std::uint8_t type = header[156];
    if (type == '0' || type == 0 || type == '5') {
      // A name from a system that wrote its own code page (Latin-1 and the
      // like) is read as the zip reader reads one: byte for byte, so no two
      // names meet, and the extraction stages the member under that form.
      std::string name = archive_zip::decode_name(pending_name ? std::move(*pending_name) : header_path(header));
      const std::uint64_t field_size = TVL_TRY(numeric(header.data() + 124, 12, Base256::Allowed));
      const std::uint64_t size = pending_size ? *pending_size : field_size;

      std::uint64_t left = size;
      const ReadFn member = member_data(left);
      TVL_TRY(processing.entry(ArchiveEntry{std::move(name), type == '5', size, 0}, member));
      pending_name.reset();
      pending_pax = false;
      pending_size.reset();
      TVL_TRY(padding(size));
      continue;
    }

    if (type == 'L' || type == 'x') {
      const std::uint64_t size = TVL_TRY(numeric(header.data() + 124, 12, Base256::Allowed));
      if (size > kMaxExtension) return fail(unsafe_archive("tar 扩展头超过元数据预算"));
      if (size > header_budget) return fail(unsafe_archive("tar 扩展头与填充超过元数据预算"));
      scratch.resize(static_cast<std::size_t>(size));
      TVL_TRY(in.read_exact(scratch));
      header_budget -= size;
      const std::string_view data(reinterpret_cast<const char*>(scratch.data()), scratch.size());

      if (type == 'L') {
        if (pending_name) return fail(detail::damaged("tar 条目名称重复声明"));
        std::string_view name = data;
        if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        pending_name = std::string(name);
      } else {
        if (pending_pax) return fail(detail::damaged("tar PAX 头重复"));
        const auto records = TVL_TRY(pax_records(data));
        for (const auto& r : records) {
          if (r.key == "SCHILY.realsize" || r.key == "linkpath") return fail(unsafe_archive("tar PAX 路径或大小重复/不受支持"));
          if (r.key == "size") {
            if (pending_size) return fail(unsafe_archive("tar PAX 路径或大小重复/不受支持"));
            pending_size = TVL_TRY(pax_size(r.value));
          } else if (r.key == "path") {
            if (pending_name) return fail(unsafe_archive("tar PAX 路径或大小重复/不受支持"));
            pending_name = std::string(r.value);
          } else if (r.key.starts_with("GNU.sparse")) {
            return fail(unsafe_archive("不支持稀疏 tar 条目"));
          }
        }
        pending_pax = true;
      }
      TVL_TRY(padding(size));
      continue;
    }

    // Links and devices: a listing for review sets the member aside by its
    // name and goes on past its data.
    const bool member_kind = type == '1' || type == '2' || type == '3' || type == '4' || type == '6';
    if (!processing.keep_refused || !member_kind) return fail(unsafe_archive("tar 链接、设备或特殊条目被拒绝"));
    std::string name = archive_zip::decode_name(pending_name ? std::move(*pending_name) : header_path(header));
    const std::uint64_t size = type == '1' || type == '2' ? 0 : TVL_TRY(numeric(header.data() + 124, 12, Base256::Allowed));
    std::uint64_t left = size;
    const ReadFn member = member_data(left);
    TVL_TRY(processing.refuse(ArchiveEntry{name, false, size, 0},
                              unsafe_archive(fmt::format("tar 链接、设备或特殊条目被拒绝: {}", name))
                                  .keyed("archive.tar_special", {{"name", name}}),
                              member));
    pending_name.reset();
    pending_pax = false;
    pending_size.reset();
    TVL_TRY(padding(size));
  }
}

}  // namespace

// The walk's own words for a header it cannot read (a field that is no
// number, an extension it cannot parse, a stream that ends early or does
// not decompress) tell a damaged archive.
Result<void> process_tar_stream(const ReadFn& stream, Processing& processing) {
  auto walked = walk_tar(stream, processing);
  if (!walked) return fail(detail::damaged_if_reader_text(std::move(walked).error()));
  return {};
}

namespace {

// The first header block as the walk reads it: an empty archive's zero
// block, or a header whose checksum holds; the same refusals as the walk's
// first step.
Result<void> check_first_block(const ReadFn& stream) {
  detail::BufferedStream in(stream);
  std::array<std::uint8_t, kBlock> header{};
  TVL_TRY(in.read_exact(header));
  if (all_zero(header)) return {};
  auto stored = numeric(header.data() + 148, 8, Base256::Refused);
  if (!stored && !ustar_magic(header)) return fail(detail::not_an_archive(stored.error().detail()));
  const std::uint64_t stored_sum = TVL_TRY(std::move(stored));
  std::uint64_t sum = 8 * static_cast<std::uint64_t>(' ');
  for (std::size_t i = 0; i < kBlock; ++i)
    if (i < 148 || i >= 156) sum += header[i];
  if (sum != stored_sum) {
    if (!ustar_magic(header)) return fail(detail::not_an_archive("tar 头校验和不符"));
    return fail(detail::damaged("tar 头校验和不符"));
  }
  return {};
}

// Hands `raw` on through gzip, bzip2 or nothing, as its first bytes
// (`magic`, `have` of them) say.
Result<void> decoded(const std::array<std::uint8_t, 6>& magic, std::size_t have, const ReadFn& raw,
                     const std::function<Result<void>(const ReadFn&)>& walk) {
  if (have >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
    detail::GzipMultiReader gz(raw);
    const ReadFn stream = [&gz](std::span<std::uint8_t> b) { return gz.read(b); };
    return walk(stream);
  }
  if (have >= 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') {
    detail::Bzip2MultiReader bz(raw);
    const ReadFn stream = [&bz](std::span<std::uint8_t> b) { return bz.read(b); };
    return walk(stream);
  }
  static constexpr std::uint8_t kXz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (have == 6 && std::memcmp(magic.data(), kXz, 6) == 0) return fail(AppError::unsupported("暂不支持 tar.xz"));
  return walk(raw);
}

// Reads up to the six bytes the stream choice looks at.
Result<std::size_t> read_magic(const ReadFn& read, std::array<std::uint8_t, 6>& magic) {
  std::size_t have = 0;
  while (have < magic.size()) {
    const std::size_t n = TVL_TRY(read(std::span<std::uint8_t>(magic.data() + have, magic.size() - have)));
    if (n == 0) break;
    have += n;
  }
  return have;
}

// Chooses gzip, bzip2 or plain by the first bytes and hands the stream on.
Result<void> over_stream(CheckedInput& input, const std::function<Result<void>(const ReadFn&)>& walk) {
  std::array<std::uint8_t, 6> magic{};
  const ReadFn head = detail::sequential(input);
  const std::size_t have = TVL_TRY(read_magic(head, magic));
  TVL_TRY(input.seek(archive_zip::Whence::Start, 0));
  return decoded(magic, have, detail::sequential(input), walk);
}

}  // namespace

Result<void> process_tar(CheckedInput& input, Processing& processing) {
  if (processing.cancel.is_cancelled()) return fail(detail::io_carrying(AppError::cancelled()));
  return over_stream(input, [&](const ReadFn& stream) { return process_tar_stream(stream, processing); });
}

Result<void> check_tar_head(CheckedInput& input) {
  return over_stream(input, [](const ReadFn& stream) -> Result<void> {
    auto checked = check_first_block(stream);
    if (!checked) return fail(detail::damaged_if_reader_text(std::move(checked).error()));
    return {};
  });
}

Result<void> check_tar_whole(const ReadFn& raw, const runtime::CancellationToken& cancel, const env::Env& env) {
  auto processing = TVL_TRY(Processing::create(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max(),
                                               cancel, env));
  processing.keep_refused = true;
  std::array<std::uint8_t, 6> magic{};
  const std::size_t have = TVL_TRY(read_magic(raw, magic));
  // The bytes looked at are handed on first, then the rest of the stream.
  std::size_t replayed = 0;
  const ReadFn replay = [&](std::span<std::uint8_t> b) -> Result<std::size_t> {
    if (replayed < have) {
      const std::size_t n = std::min(b.size(), have - replayed);
      std::memcpy(b.data(), magic.data() + replayed, n);
      replayed += n;
      return n;
    }
    return raw(b);
  };
  // What the decoded stream did, under the walk's own words for it: a
  // stream that broke or ended while the walk still wanted bytes is an
  // archive cut short or altered, whichever member it was in.
  std::optional<AppError> broke;
  bool ended = false;
  auto run = decoded(magic, have, replay, [&](const ReadFn& stream) {
    const ReadFn watched = [&](std::span<std::uint8_t> b) -> Result<std::size_t> {
      auto n = stream(b);
      if (!n) {
        if (!broke && !detail::is_interrupted(n.error())) broke = n.error();
      } else if (*n == 0 && !b.empty()) {
        ended = true;
      }
      return n;
    };
    return process_tar_stream(watched, processing);
  });
  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  if (run) return {};
  if (broke) return fail(detail::damaged_if_reader_text(std::move(*broke)));
  if (ended) return fail(detail::damaged("tar 数据提前结束"));
  return run;
}

}  // namespace tvl::archive
