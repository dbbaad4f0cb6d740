#pragma once
// tvl::archive::archive_zip — the zip reader under the archive listing.
//
// Owns:
//  * `Input`, the byte source the reader reads through. The archive layer
//    hands it the run's bounded input (file length, read budget and
//    cancellation enforced there), so nothing here reads a file directly.
//  * `open`: the location and validation of the end records (classic and
//    ZIP64) and of the central directory within fixed bounds, done by this
//    module itself before any parser is trusted with them. The validated
//    bytes are copied into memory and the central directory parser then sees
//    them only through a `ZipView` in metadata mode, which shows zeros just
//    before the copy and refuses anything further back; no two parsers can
//    therefore disagree about where the archive's metadata lies. After the
//    parse the view is switched to pass-through and the copy dropped.
//  * `ZipArchive`: the parsed central directory (names as raw bytes, sizes,
//    CRC-32, methods, made-by system and external attributes), the local
//    header lookup and `MemberReader`, which decompresses the stored,
//    deflate, bzip2 and Zstandard methods one caller buffer at a time and
//    checks the CRC-32 at the end of the member. A member is never held in
//    memory: a reader keeps one 64 KiB input buffer and its decoder state.
//    Encrypted members are refused (no password is ever supplied).
//  * `decode_name` (UTF-8 when valid, else code page 437) and
//    `FileInfo::unix_mode`, the file type the member's attributes declare.
//
// Errors: a refusal of `open` is UnsafeArchive "无效或不受支持的 ZIP 中央目录"
// (or "ZIP 中央目录超过安全元数据预算" for the size budgets); errors of the
// parser and of local headers are UnsafeArchive carrying the parser's own
// English text; errors of a `MemberReader::read` are Io with the decoder's
// text (the caller reports them as read errors of the member). I/O failures
// of the input pass through unchanged, cancellation included.
//
// Thread safety: a ZipArchive, its view and its member readers belong to one
// thread (one archive run). Only one member reader should be read at a time;
// each re-positions the shared input before it reads. No locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/archive_zip/records.h"

namespace tvl::archive::archive_zip {

enum class Whence : std::uint8_t { Start, Current, End };

// A positioned byte source bounded to a fixed length.
class Input {
 public:
  virtual ~Input() = default;
  // Reads at the current position into `buffer`; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Moves the position; a target before 0 or beyond length() is the Io
  // error "归档数据偏移超出文件范围" (the view has its own wording). Returns
  // the new position.
  virtual Result<std::uint64_t> seek(Whence whence, std::int64_t offset) = 0;
  virtual Result<std::uint64_t> position() = 0;
  // The length the source had when the run began.
  virtual std::uint64_t length() const = 0;
  virtual bool cancelled() const = 0;
};

// Io "归档数据偏移超出文件范围".
AppError offset_out_of_range();
// An Io error carrying Cancelled, as byte readers report cancellation.
AppError cancelled_io();

// Fills all of `buffer` from the absolute `offset`: cancellation first, then
// an offset beyond the input's length is offset_out_of_range(), then an
// early end of the data is an Io error.
Result<void> read_at(Input& input, std::uint64_t offset, std::span<std::uint8_t> buffer);

// The byte source handed to the central directory parser.
class ZipView final : public Input {
 public:
  // Metadata mode over `region`, the bytes of the input from `region_start`
  // to its end.
  ZipView(Input& input, std::vector<std::uint8_t> region, std::uint64_t region_start);

  // From now on reads and seeks go to the input; the copy is released.
  void pass_through();
  bool in_metadata_mode() const { return metadata_; }
  // Pass-through mode: reads smaller than a window, below `limit`, are then
  // served from windows of the input read ahead, so that many small members
  // cost a read of the input per window instead of two each. A window is
  // read only forward of the last one; going back starts another pass over
  // the input, and after `passes` of them every read goes to the input
  // again: at most `passes` × `limit` bytes are read ahead in all.
  void read_ahead(std::uint64_t limit, unsigned passes);

  // Metadata mode: at or after the region start the copy is served (nothing
  // beyond its end); up to 128 KiB before it zeros are served up to the
  // region start; further back is Io "ZIP footer search outside the
  // metadata region". Seeks change only the view's position (an overflow is
  // Io "invalid ZIP seek").
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(Whence whence, std::int64_t offset) override;
  Result<std::uint64_t> position() override;
  std::uint64_t length() const override { return length_; }
  bool cancelled() const override { return input_.cancelled(); }

 private:
  Input& input_;
  bool metadata_ = true;
  std::vector<std::uint8_t> region_;
  std::uint64_t region_start_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  // read_ahead: the window, where it starts, the bound, the passes left and
  // the view's own position while it is on.
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t ahead_limit_ = 0;
  unsigned passes_left_ = 0;
  bool ahead_ = false;
  std::uint64_t at_ = 0;
  // The end of what the current pass has read.
  std::uint64_t frontier_ = 0;
  Result<std::size_t> read_windowed(std::span<std::uint8_t> buffer);
};

// Compression methods the reader decodes: kMethodStored, kMethodDeflate,
// kMethodBzip2 and kMethodZstd (records.h).

// One central directory entry as the parser read it. Offsets are absolute
// (the archive offset already added).
struct FileInfo {
  std::string raw_name;  // the name bytes as stored
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  // The Unix mode the attributes declare: none when the external attributes
  // are 0; for DOS (made-by system 0) 0o40775 with the directory attribute,
  // else 0o100664, without write bits when read-only; for Unix (3) the upper
  // 16 bits without the set-id and sticky bits; for other systems the same
  // when those bits are not all 0.
  std::optional<std::uint32_t> unix_mode() const;
};

// Decompresses one member. Reads deliver decoded bytes; the end of the
// member's data (or of the compressed stream) is a read of 0 bytes, after
// the CRC-32 of everything delivered has been checked ("Invalid checksum").
// Bytes beyond the declared size are delivered as they come: the caller
// bounds them.
class MemberReader {
 public:
  virtual ~MemberReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::size_t size() const { return files_.size(); }
  const FileInfo& file(std::size_t index) const { return files_.at(index); }
  // Where the parser found the central directory (absolute).
  std::uint64_t central_directory_start() const { return central_directory_start_; }
  // Bytes in front of the archive (a self-extractor's program).
  std::uint64_t archive_offset() const { return archive_offset_; }

  // Reads the member's local header through the view and returns where its
  // data begins. Parser errors (bad signature, overflow) are UnsafeArchive.
  Result<std::uint64_t> data_start(std::size_t index);
  // The member's decompressing reader. Encrypted members: UnsafeArchive
  // "Password required to decrypt file"; other methods: UnsafeArchive
  // "Compression method not supported".
  Result<std::unique_ptr<MemberReader>> by_index(std::size_t index);

  ZipView& view() { return *view_; }

 private:
  friend Result<ZipArchive> open(Input& input);
  ZipArchive(std::unique_ptr<ZipView> view, std::vector<FileInfo> files, std::uint64_t cd_start,
             std::uint64_t archive_offset);

  std::unique_ptr<ZipView> view_;
  std::vector<FileInfo> files_;
  std::vector<std::optional<std::uint64_t>> data_starts_;
  std::uint64_t central_directory_start_ = 0;
  std::uint64_t archive_offset_ = 0;
};

// Locates and validates the end records and the central directory, parses
// it through a view and returns the archive with the view in pass-through
// mode (see the module comment).
Result<ZipArchive> open(Input& input);

// The member name as text: the bytes when they are valid UTF-8, otherwise
// their code page 437 decoding.
std::string decode_name(std::string_view raw);

}  // namespace tvl::archive::archive_zip
