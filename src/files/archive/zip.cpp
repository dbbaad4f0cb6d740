// Zip: what the listing decides on top of the zip reader.

#include <algorithm>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive/archive_impl.h"
#include "files/archive_zip/archive_zip.h"

namespace tvl::archive {

namespace {

// Whether the file starts as a zip does: a local header, an empty
// archive's end record or a spanned archive's marker.
bool starts_as_zip(CheckedInput& input) {
  std::array<std::uint8_t, 4> head{};
  if (!input.seek(archive_zip::Whence::Start, 0)) return false;
  std::size_t have = 0;
  while (have < head.size()) {
    auto n = input.read(std::span<std::uint8_t>(head.data() + have, head.size() - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  return have == head.size() && head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8));
}

// A refusal of the zip reader's structure checks: no zip at all, or a
// damaged one. Its metadata budget is a refusal of its own.
AppError structure_refusal(AppError e, CheckedInput& input) {
  if (!e.is(error::Kind::UnsafeArchive)) return detail::damaged_if_reader_text(std::move(e));
  if (e.detail() == "ZIP 中央目录超过安全元数据预算") return e;
  if (!starts_as_zip(input)) return detail::not_an_archive(e.detail());
  return detail::damaged(e.detail());
}

}  // namespace

Result<void> check_zip_head(CheckedInput& input) {
  auto opened = archive_zip::open(input);
  if (!opened) return fail(structure_refusal(std::move(opened).error(), input));
  return {};
}

Result<void> process_zip(CheckedInput& input, Processing& processing) {
  auto opened = archive_zip::open(input);
  if (!opened) return fail(structure_refusal(std::move(opened).error(), input));
  auto zip = std::move(*opened);
  const std::uint64_t cd_start = zip.central_directory_start();

  std::vector<ArchiveEntry> entries;
  entries.reserve(zip.size());
  struct Interval {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Interval> intervals;
  intervals.reserve(zip.size());
  // In a listing for review: the members set aside, by index.
  std::vector<std::optional<AppError>> refusals;

  // Members stored in the order of the directory, as writers lay them out,
  // are read in two forward passes (their local headers, then their data):
  // served from windows read ahead, many small members cost a few large
  // reads rather than two each. Only while the read budget covers both
  // passes on top of every read made without them, so that no archive
  // meets the budget's refusal it did not meet before.
  bool ordered = true;
  for (std::size_t i = 1; i < zip.size() && ordered; ++i)
    ordered = zip.file(i - 1).header_offset < zip.file(i).header_offset;
  constexpr unsigned kPasses = 2;
  std::uint64_t needed = 0;
  if (ordered && !__builtin_mul_overflow(std::uint64_t{kPasses + 1}, cd_start, &needed) &&
      !__builtin_add_overflow(needed, 30 * static_cast<std::uint64_t>(zip.size()), &needed) &&
      input.read_budget() >= needed)
    zip.view().read_ahead(cd_start, kPasses);

  for (std::size_t i = 0; i < zip.size(); ++i) {
    auto at = zip.data_start(i);
    if (!at) return fail(structure_refusal(std::move(at).error(), input));
    const std::uint64_t data = *at;
    const archive_zip::FileInfo& f = zip.file(i);
    std::string name = archive_zip::decode_name(f.raw_name);
    const bool dir = !name.empty() && (name.back() == '/' || name.back() == '\\');

    // Only the directory type (or none) on a directory name, only the
    // regular-file type (or none) on anything else: links, devices, FIFOs
    // and sockets never pass, nor a type that contradicts the name.
    if (auto mode = f.unix_mode()) {
      if ((dir && (*mode & 0xB000) != 0) || (!dir && (*mode & 0x7000) != 0)) {
        AppError link = AppError::unsafe_archive(fmt::format("链接、设备或特殊条目被拒绝: {}", name))
                            .keyed("archive.special_member", {{"name", name}});
        if (!processing.keep_refused) return fail(std::move(link));
        refusals.resize(i + 1);
        refusals[i] = std::move(link);
      }
    }

    std::uint64_t end = 0;
    if (data <= f.header_offset || __builtin_add_overflow(data, f.compressed_size, &end) || end > cd_start)
      return fail(detail::damaged("ZIP 条目超出压缩数据范围"));
    intervals.push_back({f.header_offset, end});
    entries.push_back(ArchiveEntry{std::move(name), dir, f.uncompressed_size, f.compressed_size});
  }

  // Members that share compressed bytes are the classic zip bomb: refused
  // however their sizes look.
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  for (std::size_t i = 1; i < intervals.size(); ++i)
    if (intervals[i - 1].end > intervals[i].start) return fail(unsafe_archive("ZIP 条目压缩数据重叠"));

  // Every name is checked before any member is decoded. A name that joins
  // to itself (most do) is not joined again when its member is processed;
  // only that it did is kept, not the joined text.
  std::uint64_t total = 0;
  std::vector<bool> joins_to_itself;
  joins_to_itself.reserve(entries.size());
  refusals.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto checked = refusals[i] ? Result<CheckedName>(std::nullopt) : checked_entry_name(e);
    if (!checked) {
      if (!processing.keep_refused) return fail(std::move(checked).error());
      refusals[i] = std::move(checked).error();
    }
    const CheckedName joined = checked ? std::move(*checked) : std::nullopt;
    joins_to_itself.push_back(joined && *joined == e.path);
    TVL_TRY(check_declared(total, e.size));
    if (total > processing.disk_limit) return fail(unsafe_archive("声明解压大小超过可用磁盘预算"));
  }

  processing.entries.reserve(processing.entries.size() + entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto opened_member = zip.by_index(i);
    // A method or an encryption the reader does not take is told as a
    // damaged archive is: nothing of it can be read here.
    if (!opened_member) {
      AppError e = std::move(opened_member).error();
      if (e.is(error::Kind::UnsafeArchive)) return fail(detail::damaged(e.detail()));
      return fail(detail::damaged_if_reader_text(std::move(e)));
    }
    auto reader = std::move(*opened_member);
    const ReadFn data = [&reader](std::span<std::uint8_t> buffer) { return reader->read(buffer); };
    if (refusals[i]) {
      TVL_TRY(processing.refuse(std::move(entries[i]), std::move(*refusals[i]), data));
    } else if (joins_to_itself[i]) {
      CheckedName name(entries[i].path);
      TVL_TRY(processing.entry(std::move(entries[i]), std::move(name), data));
    } else {
      TVL_TRY(processing.entry(std::move(entries[i]), data));
    }
  }
  return {};
}

}  // namespace tvl::archive
