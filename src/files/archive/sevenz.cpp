// 7z: the header phase, the structure checks and block decoding.

#include <zlib.h>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive/archive_impl.h"
#include "files/archive/sevenz_impl.h"

namespace tvl::archive {

namespace {

using detail::SevenZFile;
using detail::SevenZFolder;

// Turns a 7z archive into a stream of members handed to a Processing object, after checking its
// header against itself and against the memory and disk budgets. process_7z parses the header,
// maps files onto the decoded blocks, and runs its structure checks before it builds a decoder. It
// then reads block by block, with the members of a block drawing in turn on one shared decoder,
// and ends by comparing what was processed with what was declared. check_7z_head stops after the
// header parse. Refusals split into unsafe archives, damage, input that is no 7z, and
// cancellation.
constexpr std::size_t kMaxCoders = 8;
constexpr std::size_t kMaxDictionaryCoders = 4;

std::size_t dictionary_coders(const SevenZFolder& f) {
  std::size_t n = 0;
  for (const auto& c : f.coders)
    if (detail::is_dictionary_coder(c)) ++n;
  return n;
}

// Deletion markers, reparse points, devices, and any Unix type other than
// the one the entry's kind allows are refused.
Result<void> check_special(const SevenZFile& f) {
  // An anti item is refused before the attributes are looked at, so one that carries no attributes
  // is caught too.
  if (f.is_anti) return fail(AppError::unsafe_archive(fmt::format("7z 链接、设备或删除条目被拒绝: {}", f.name))
                    .keyed("archive.seven_z_special", {{"name", f.name}}));
  if (f.attributes) {
    const std::uint32_t a = *f.attributes;
    if ((a & 0x400) != 0 || (a & 0x40) != 0)
      return fail(AppError::unsafe_archive(fmt::format("7z 链接、设备或删除条目被拒绝: {}", f.name))
                    .keyed("archive.seven_z_special", {{"name", f.name}}));
    // The top four bits hold the Unix file type. Mask 11 lets only 0 and 4 (directory) through,
    // mask 7 only 0 and 8 (regular file). A symlink has type 10: 10 & 7 = 2 and 10 & 11 = 10, so
    // it is refused either way. Type 0 passes, as entries without a Unix mode have it.
    const std::uint32_t type = a >> 28;
    if ((type & (f.is_dir ? 11u : 7u)) != 0)
      return fail(AppError::unsafe_archive(fmt::format("链接、设备或特殊条目被拒绝: {}", f.name))
                      .keyed("archive.special_member", {{"name", f.name}}));
  }
  return {};
}

// A dictionary beyond the memory budget is the one refusal of the decoders
// that guards against a bomb; the rest is damage or a form not taken.
AppError decode_error(const AppError& e) {
  std::string text = fmt::format("7z 解码或字典限制: {}", e.detail());
  // The case is picked by the wording of the decoder's message, so rewording that message would
  // turn a memory refusal into a damage report.
  if (e.detail().find("decoder needs") != std::string::npos)
    return AppError::unsafe_archive(std::move(text)).keyed("archive.seven_z_dictionary", {});
  return detail::damaged(std::move(text));
}

// The header reader's refusals: no 7z at all, its own budgets, or damage.
AppError header_error(const AppError& e) {
  std::string text = fmt::format("7z 头或字典超出解析能力: {}", e.detail());
  if (e.detail().starts_with("not a 7z archive")) return detail::not_an_archive(std::move(text));
  // This also depends on message text, in either language; a budget message with neither word
  // would be reported as damage.
  if (e.detail().find("budget") != std::string::npos || e.detail().find("预算") != std::string::npos)
    return AppError::unsafe_archive(std::move(text)).keyed("archive.seven_z_header_budget", {});
  return detail::damaged(std::move(text));
}

}  // namespace

Result<void> check_7z_head(CheckedInput& input, std::uint64_t length) {
  detail::SevenZHeaderInput header_input(input, std::chrono::steady_clock::now());
  auto parsed = detail::read_7z_header(header_input, length);
  if (!parsed) {
    // Cancellation is tested first, since an interrupted read would otherwise be reported as a
    // broken header.
    if (parsed.error().is(error::Kind::Cancelled) || input.cancelled()) return fail(AppError::cancelled());
    return fail(header_error(parsed.error()));
  }
  return {};
}

Result<void> process_7z(CheckedInput& input, std::uint64_t length, Processing& processing) {
  const auto started = std::chrono::steady_clock::now();
  detail::SevenZHeaderInput header_input(input, started);
  auto parsed = detail::read_7z_header(header_input, length);
  if (!parsed) {
    if (parsed.error().is(error::Kind::Cancelled) || processing.cancel.is_cancelled()) return fail(AppError::cancelled());
    return fail(header_error(parsed.error()));
  }
  if (std::chrono::steady_clock::now() - started > detail::kHeaderTimeLimit) return fail(unsafe_archive("7z 归档头解析超时"));
  const detail::SevenZHeader& h = *parsed;
  const detail::SevenZStreams& s = h.streams;

  // 1. Every packed stream lies inside the file.
  std::vector<std::uint64_t> pack_offsets;
  pack_offsets.reserve(s.pack_sizes.size());
  {
    // Pack positions count from the end of the 32-byte signature header. With pack_pos 0 and sizes
    // 100 and 50, the offsets are 32 and 132, and length must be at least 182.
    std::uint64_t at = 32;
    if (__builtin_add_overflow(at, s.pack_pos, &at) || at > length) return fail(detail::damaged("7z 压缩流位于归档范围之外"));
    for (std::uint64_t size : s.pack_sizes) {
      pack_offsets.push_back(at);
      if (__builtin_add_overflow(at, size, &at) || at > length) return fail(detail::damaged("7z 压缩流位于归档范围之外"));
    }
  }

  // Map the files with data onto the substreams, block by block.
  struct Slot {
    std::size_t file;
    std::uint64_t size;
    std::optional<std::uint32_t> crc;
  };
  // blocks[f] lists the files of folder f in the order their bytes leave the decoder. Files
  // without a stream appear in no block and keep size 0.
  std::vector<std::vector<Slot>> blocks(s.folders.size());
  std::vector<std::uint64_t> file_sizes(h.files.size(), 0);
  std::vector<std::uint64_t> file_packed(h.files.size(), 0);
  {
    std::size_t next_file = 0;
    std::size_t substream = 0;
    std::size_t next_pack = 0;
    auto advance = [&] {
      while (next_file < h.files.size() && !h.files[next_file].has_stream) ++next_file;
    };
    for (std::size_t f = 0; f < s.folders.size(); ++f) {
      std::uint64_t packed = 0;
      // The sum cannot overflow, because the sizes together were just shown to fit inside the
      // file. A folder claiming more streams than exist is only cut short here and refused before
      // its decoding.
      for (std::size_t p = 0; p < s.folders[f].packed_streams.size() && next_pack + p < s.pack_sizes.size(); ++p)
        packed += s.pack_sizes[next_pack + p];
      next_pack += s.folders[f].packed_streams.size();
      bool first = true;
      // substream runs on across folders, because the sizes and CRCs are flat lists for the whole
      // archive.
      for (std::uint64_t j = 0; j < s.num_unpack_streams[f]; ++j, ++substream) {
        advance();
        if (next_file >= h.files.size()) break;  // streams without files: caught by the size check
        const std::uint64_t size = s.substream_sizes[substream];
        blocks[f].push_back(Slot{next_file, size, s.substream_crcs[substream]});
        file_sizes[next_file] = size;
        // The packed size of a block goes to its first file alone, so that a sum over entries
        // counts it once: 500 packed bytes shared by three files become 500, 0, 0.
        if (first) file_packed[next_file] = packed;
        first = false;
        ++next_file;
      }
    }
    advance();
    if (next_file < h.files.size())
      return fail(detail::damaged("7z 头或字典超出解析能力: more files with data than streams"));
  }

  // 2. and 3. Members: special types refused, names checked, sizes charged.
  std::vector<ArchiveEntry> entries;
  entries.reserve(h.files.size());
  std::uint64_t declared = 0;
  // A listing for review sets a refused member aside where its data comes.
  std::vector<std::optional<AppError>> refusals(h.files.size());
  for (std::size_t i = 0; i < h.files.size(); ++i) {
    auto special = check_special(h.files[i]);
    if (!special) {
      if (!processing.keep_refused) return fail(std::move(special).error());
      refusals[i] = std::move(special).error();
    }
    entries.push_back(ArchiveEntry{h.files[i].name, h.files[i].is_dir, file_sizes[i], file_packed[i]});
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The first reason found stays; a member already refused for its type is not given a name
    // error instead.
    if (!refusals[i]) {
      auto named = check_entry(e);
      if (!named) {
        if (!processing.keep_refused) return fail(std::move(named).error());
        refusals[i] = std::move(named).error();
      }
    }
    // Refused members are charged as well, since their data is still decoded when they are set
    // aside.
    TVL_TRY(check_declared(declared, e.size));
    if (declared > processing.disk_limit) return fail(unsafe_archive("声明解压大小超过可用磁盘预算"));
  }

  // 4. Coder chains that do more work than their output, and dictionary
  // combinations beyond the memory budget.
  std::uint64_t blocks_total = 0;
  for (const auto& f : s.folders) {
    const std::uint64_t unpacked = f.unpack_size();
    bool extra_work = f.coders.size() > kMaxCoders;
    std::uint64_t out_index = 0;
    for (std::size_t c = 0; c < f.coders.size() && c < kMaxCoders; ++c) {
      // out_index numbers the outputs across all coders. An intermediate output larger than the
      // block's result is refused: 5000 bytes between coders for a final 1000, for example.
      for (std::uint64_t k = 0; k < f.coders[c].num_out; ++k, ++out_index)
        if (out_index < f.unpack_sizes.size() && f.unpack_sizes[out_index] > unpacked) extra_work = true;
    }
    if (extra_work) return fail(unsafe_archive("不支持具有额外解压工作量的 7z 编码结构"));
    if (dictionary_coders(f) > kMaxDictionaryCoders) return fail(unsafe_archive("7z 解码器组合超过内存预算"));
    if (__builtin_add_overflow(blocks_total, unpacked, &blocks_total)) return fail(unsafe_archive("7z 解压流大小溢出"));
  }

  // 5. What the files declare is exactly what the blocks produce.
  std::uint64_t files_total = 0;
  for (const auto& e : entries)
    if (__builtin_add_overflow(files_total, e.size, &files_total)) return fail(unsafe_archive("7z 文件大小溢出"));
  // Stream data that no file claims shows up here: a block of 100 bytes with a single file of 60
  // gives 60 against 100.
  if (files_total != blocks_total) return fail(detail::damaged("7z 解压流大小与文件大小不符"));

  // Processing may already hold entries, so the closing check works on differences from these
  // starting values.
  const std::size_t entries_before = processing.entries.size() + processing.refused.size();
  const auto member = [&](std::size_t i, const ReadFn& data) -> Result<void> {
    if (refusals[i]) return processing.refuse(entries[i], *refusals[i], data);
    return processing.entry(entries[i], data);
  };
  const std::uint64_t decoded_before = processing.declared_used;

  // Decoding, block by block.
  std::size_t next_pack = 0;
  for (std::size_t f = 0; f < s.folders.size(); ++f) {
    if (processing.cancel.is_cancelled()) return fail(AppError::cancelled());
    const SevenZFolder& folder = s.folders[f];
    const std::size_t n = folder.packed_streams.size();
    // This must come before the subspan calls, whose behaviour is undefined when the range runs
    // past the end.
    if (next_pack + n > s.pack_sizes.size())
      return fail(detail::damaged("7z 解码或字典限制: block refers to missing packed streams"));
    // The dictionary coders of a folder share one budget: with two, each may use half. The max
    // avoids dividing by zero when there are none.
    const std::uint64_t limit = detail::kDictionaryMemory / std::max<std::size_t>(dictionary_coders(folder), 1);
    auto decoder = detail::make_folder_decoder(input, folder, std::span(pack_offsets).subspan(next_pack, n),
                                               std::span(s.pack_sizes).subspan(next_pack, n), limit);
    next_pack += n;
    if (!decoder) return fail(decode_error(decoder.error()));

    for (const Slot& slot : blocks[f]) {
      const SevenZFile& file = h.files[slot.file];
      std::uint64_t left = slot.size;
      std::uint32_t crc = 0;
      // Gives out at most what is left of this member, then 0, so a reader cannot run into the
      // next member's bytes: with 10 left, a 4096-byte buffer asks for 10. The next member starts
      // wherever the decoder stopped, so this one has to be read to its end first.
      const ReadFn data = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        if (left == 0 || buffer.empty()) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        const std::size_t got = TVL_TRY((*decoder)->read(buffer.first(want)));
        crc = static_cast<std::uint32_t>(crc32(crc, buffer.data(), static_cast<uInt>(got)));
        left -= got;
        return got;
      };
      TVL_TRY(member(slot.file, data));
      // The CRC is complete only once the data has been drawn, so the member has already been
      // passed on when a mismatch fails the archive.
      if (slot.crc && crc != *slot.crc)
        return fail(detail::damaged(fmt::format("7z 解码或字典限制: CRC mismatch in {}", file.name)));
    }
  }

  // Members without data come last, in header order.
  const ReadFn empty = [](std::span<std::uint8_t>) -> Result<std::size_t> { return std::size_t{0}; };
  for (std::size_t i = 0; i < h.files.size(); ++i) {
    if (h.files[i].has_stream) continue;
    TVL_TRY(member(i, empty));
  }

  // Both the byte total and the number of members must match the header, with refused members
  // counted alongside accepted ones.
  if (processing.declared_used - decoded_before != declared ||
      processing.entries.size() + processing.refused.size() - entries_before != h.files.size())
    return fail(detail::damaged("7z 实际条目清单与声明不符"));
  return {};
}

}  // namespace tvl::archive
