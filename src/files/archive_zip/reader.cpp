// The central directory parser and the member decoders of the zip reader.

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "files/archive_zip/archive_zip.h"
#include "files/archive_zip/archive_zip_impl.h"

namespace tvl::archive::archive_zip::detail {

namespace {

// Turns the central directory into a list of FileInfo and decodes single members from the same
// Input. The parser works backwards from the end of the data: end record, then an optional ZIP64
// record, then the headers one after another. Decoding starts separately in member_reader, which
// needs a FileInfo and the resolved start of its data and picks a decoder by method. The decoders
// share one read loop in DecoderBase and differ only in how they turn bytes from a
// CompressedSource into output. They share the view's position with each other, so the source
// seeks before each read.
constexpr std::size_t kInputBuffer = 64 * 1024;

// Parser failures that are not cancellation become parser errors carrying
// the failure's text, so that a truncated or budget-limited read refuses the
// archive like any other malformed structure.
AppError as_zip_error(AppError e) {
  // Refusals and cancellation keep their kind, so a cancelled run is not reported as a damaged
  // archive.
  if (e.is(error::Kind::UnsafeArchive) || e.is(error::Kind::Cancelled)) return e;
  // An Io error that wraps an inner error also passes unchanged; only the remaining errors are
  // reworded as parser errors.
  if (e.is(error::Kind::Io) && e.io_error() && e.io_error()->inner) return e;
  return zip_error(e.detail());
}

// The parser's reads of records all go through here, so each failure gets the same translation.
Result<void> parser_read(Input& view, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto r = read_at(view, offset, buffer);
  if (!r) return fail(as_zip_error(std::move(r).error()));
  return {};
}

}  // namespace

// Works only from what the view shows and relies on no offsets found elsewhere. The caller gives
// archive_offset, the number of bytes in front of the archive, which is added with an overflow
// check to each stored offset before use.
Result<ParsedDirectory> parse_central_directory(Input& view, std::uint64_t archive_offset) {
  auto end = view.seek(Whence::End, 0);
  if (!end) return fail(as_zip_error(std::move(end).error()));
  const std::uint64_t length = *end;
  // Also keeps the subtraction of kEocdSize in the search below from wrapping.
  if (length < kEocdSize) return fail(zip_error("Invalid zip header"));

  // An archive comment holds at most 65535 bytes, so the end record must start within the last
  // 65557 bytes. A shorter input is read whole.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(length, kEocdSize + 65535));
  const std::uint64_t tail_start = length - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  TVL_TRY(parser_read(view, tail_start, tail));

  std::optional<std::size_t> at;
  // Searches backwards, so the signature nearest the end wins. The first index tried is tail_len -
  // 22, the last at which a whole record fits; with a 22-byte tail only index 0 is tried.
  for (std::size_t i = tail_len - kEocdSize + 1; i-- > 0;) {
    if (u32_at(tail, i) == kEocdSig) {
      at = i;
      break;
    }
  }
  if (!at) return fail(zip_error("Could not find central directory end"));
  const std::uint64_t eocd = tail_start + *at;
  const std::span<const std::uint8_t> record(tail.data() + *at, kEocdSize);

  std::uint64_t entries = u16_at(record, 10);
  std::uint64_t cd_offset = u32_at(record, 16);
  // The locator, when present, takes the 20 bytes directly before the end record. The test keeps
  // eocd - 20 from wrapping.
  if (eocd >= 20) {
    std::array<std::uint8_t, 20> locator{};
    TVL_TRY(parser_read(view, eocd - 20, locator));
    if (u32_at(locator, 0) == kZip64LocatorSig) {
      std::array<std::uint8_t, 56> z64{};
      std::uint64_t z64_at = 0;
      // The locator's offset counts from the start of the archive, so leading bytes are added: a
      // stored 1000 with 512 bytes in front is read at 1512.
      if (__builtin_add_overflow(u64_at(locator, 8), archive_offset, &z64_at))
        return fail(zip_error("Invalid zip64 end of central directory locator"));
      TVL_TRY(parser_read(view, z64_at, z64));
      if (u32_at(z64, 0) != kZip64RecordSig) return fail(zip_error("Invalid zip64 end of central directory record"));
      // With a locator present the ZIP64 values replace the classic ones, whether or not those
      // were saturated.
      entries = u64_at(z64, 32);
      cd_offset = u64_at(z64, 48);
    }
  }

  ParsedDirectory out;
  // Checking against length here also keeps length - cd_start below from wrapping.
  if (__builtin_add_overflow(cd_offset, archive_offset, &out.cd_start) || out.cd_start > length)
    return fail(zip_error("Invalid central directory offset"));
  // Never trust the count for an allocation: each header takes 46 bytes.
  out.files.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entries, (length - out.cd_start) / kCentralFixed)));

  std::uint64_t pos = out.cd_start;
  std::array<std::uint8_t, kCentralFixed> fixed{};
  std::vector<std::uint8_t> variable;
  // The count decides how many headers are read. If it exceeds the headers present, the next read
  // or signature check fails and the whole parse is refused; a count of 0 gives an empty list.
  for (std::uint64_t n = 0; n < entries; ++n) {
    if (view.cancelled()) return fail(cancelled_io());
    TVL_TRY(parser_read(view, pos, fixed));
    if (u32_at(fixed, 0) != kCentralSig) return fail(zip_error("Invalid Central Directory header"));
    const std::size_t name_len = u16_at(fixed, 28);
    const std::size_t extra_len = u16_at(fixed, 30);
    const std::size_t comment_len = u16_at(fixed, 32);
    // Each length is 16 bits, so the buffer stays under 192 KiB; it is reused from one header to
    // the next.
    variable.resize(name_len + extra_len + comment_len);
    TVL_TRY(parser_read(view, pos + kCentralFixed, variable));

    FileInfo f;
    f.version_made_by = u16_at(fixed, 4);
    f.flags = u16_at(fixed, 8);
    f.method = u16_at(fixed, 10);
    f.crc32 = u32_at(fixed, 16);
    f.compressed_size = u32_at(fixed, 20);
    f.uncompressed_size = u32_at(fixed, 24);
    f.external_attributes = u32_at(fixed, 38);
    f.header_offset = u32_at(fixed, 42);
    // Assigned by length, so zero bytes inside a name are kept.
    f.raw_name.assign(reinterpret_cast<const char*>(variable.data()), name_len);

    // ZIP64 extended information: the fields saturated in the header follow
    // in a fixed order.
    const std::span<const std::uint8_t> extra(variable.data() + name_len, extra_len);
    std::size_t e = 0;
    while (e + 4 <= extra.size()) {
      const std::uint16_t id = u16_at(extra, e);
      const std::size_t size = u16_at(extra, e + 2);
      // A block that claims more bytes than remain ends the walk without an error, and the
      // header's values stand as read so far.
      if (e + 4 + size > extra.size()) break;
      if (id == 0x0001) {
        std::span<const std::uint8_t> field = extra.subspan(e + 4, size);
        std::size_t k = 0;
        // Takes the next 8 bytes of the block, or reports that the block is too short and leaves
        // the value alone.
        auto take = [&](std::uint64_t& value) -> bool {
          if (k + 8 > field.size()) return false;
          value = u64_at(field, k);
          k += 8;
          return true;
        };
        // Only saturated fields are present in the block, so the order of these three tests
        // matters. If just the header offset is saturated, k is still 0 and its value comes from
        // bytes 0 to 7; if both sizes are too, it comes from bytes 16 to 23.
        if (f.uncompressed_size == 0xFFFFFFFF && !take(f.uncompressed_size))
          return fail(zip_error("Invalid zip64 extra field"));
        if (f.compressed_size == 0xFFFFFFFF && !take(f.compressed_size))
          return fail(zip_error("Invalid zip64 extra field"));
        if (f.header_offset == 0xFFFFFFFF && !take(f.header_offset))
          return fail(zip_error("Invalid zip64 extra field"));
      }
      // Steps over the 4-byte block header and its data: a block of 5 bytes at 0 puts the next one
      // at 9.
      e += 4 + size;
    }
    if (__builtin_add_overflow(f.header_offset, archive_offset, &f.header_offset))
      return fail(zip_error("Invalid local file header offset"));
    out.files.push_back(std::move(f));
    // The next header follows directly: with a 10-byte name, no extra field and no comment it lies
    // 56 bytes on.
    pos += kCentralFixed + variable.size();
  }
  return out;
}

// ---- member decoders ---------------------------------------------------------------

namespace {

// The member's compressed bytes, read through the shared view.
class CompressedSource {
 public:
  // Keeps a reference to the view, which must outlive the source and the reader holding it.
  CompressedSource(Input& view, std::uint64_t start, std::uint64_t size) : view_(view), next_(start), left_(size) {}

  // Returns 0 only for an empty buffer or once the declared compressed size has been used up, and
  // never reads past that size into the next record.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) {
    if (left_ == 0 || buffer.empty()) return std::size_t{0};
    // seek takes a signed offset, so a larger position would turn negative in the cast.
    if (next_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(offset_out_of_range());
    TVL_TRY(view_.seek(Whence::Start, static_cast<std::int64_t>(next_)));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    const std::size_t n = TVL_TRY(view_.read(buffer.first(want)));
    // The input ended while compressed bytes were still due, which is an error and not the end of
    // the member.
    if (n == 0) return fail(io_text("failed to fill whole buffer"));
    // Advances by what was delivered, since a read may return less than asked for.
    next_ += n;
    left_ -= n;
    return n;
  }
  bool exhausted() const { return left_ == 0; }

 private:
  Input& view_;
  std::uint64_t next_;
  std::uint64_t left_;
};

// Holds what the methods have in common: the compressed source, the running CRC-32 and the order
// of decoding, then checking. A subclass only supplies decode.
class DecoderBase : public MemberReader {
 public:
  DecoderBase(Input& view, const FileInfo& f, std::uint64_t start)
      : source_(view, start, f.compressed_size), expected_crc_(f.crc32) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) final {
    if (buffer.empty()) return std::size_t{0};
    // At most 1 MiB per call, so the lengths fit the 32-bit counters of the libraries.
    buffer = buffer.first(std::min<std::size_t>(buffer.size(), 1u << 20));
    if (checked_) return std::size_t{0};
    std::size_t n = 0;
    // Once finished_ is set the decoder is not called again. A last call may return bytes and set
    // it too; the next read then goes straight to the checksum.
    if (!finished_) n = TVL_TRY(decode(buffer));
    if (n > 0) {
      crc_ = static_cast<std::uint32_t>(::crc32(crc_, buffer.data(), static_cast<uInt>(n)));
      return n;
    }
    checked_ = true;
    if (crc_ != expected_crc_) return fail(io_text("Invalid checksum"));
    return std::size_t{0};
  }

 protected:
  // Decodes into `buffer`; 0 only when the member's data is finished (the
  // implementation then sets finished_).
  virtual Result<std::size_t> decode(std::span<std::uint8_t> buffer) = 0;

  // Refills `in` from the source; false at the end of the compressed data.
  Result<bool> refill(std::vector<std::uint8_t>& in, std::size_t& have) {
    // The input buffer is allocated at the first refill, so a reader that is never read does not
    // pay for it.
    if (in.empty()) in.resize(kInputBuffer);
    have = TVL_TRY(source_.read(in));
    return have > 0;
  }

  CompressedSource source_;
  bool finished_ = false;

 private:
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
  bool checked_ = false;
};

class StoredReader final : public DecoderBase {
 public:
  using DecoderBase::DecoderBase;

 private:
  // Reads straight into the caller's buffer, with no input buffer of its own.
  Result<std::size_t> decode(std::span<std::uint8_t> buffer) override {
    const std::size_t n = TVL_TRY(source_.read(buffer));
    if (n == 0) finished_ = true;
    return n;
  }
};

class DeflateReader final : public DecoderBase {
 public:
  DeflateReader(Input& view, const FileInfo& f, std::uint64_t start) : DecoderBase(view, f, start) {}
  ~DeflateReader() override {
    // inflateEnd runs only if init succeeded.
    if (initialised_) ::inflateEnd(&z_);
  }
  Result<void> init() {
    // Negative window bits select raw deflate, since zip members carry no zlib header or trailer.
    if (::inflateInit2(&z_, -MAX_WBITS) != Z_OK) return fail(io_text("could not initialise the deflate decoder"));
    initialised_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> buffer) override {
    z_.next_out = buffer.data();
    z_.avail_out = static_cast<uInt>(buffer.size());
    // Loops until at least one byte is produced, because a result of 0 would be taken as the end
    // of the member. Unused input stays in z_ for the next call.
    while (z_.avail_out == buffer.size()) {
      if (z_.avail_in == 0 && !input_done_) {
        std::size_t have = 0;
        if (TVL_TRY(refill(in_, have))) {
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(have);
        } else {
          input_done_ = true;
        }
      }
      const int ret = ::inflate(&z_, Z_NO_FLUSH);
      // The stream marks its own end; compressed bytes left after it are not decoded.
      if (ret == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible with the present input or room, so it
      // is left to the test below.
      if (ret != Z_OK && ret != Z_BUF_ERROR)
        return fail(io_text(z_.msg ? fmt::format("corrupt deflate stream: {}", z_.msg) : "corrupt deflate stream"));
      if (z_.avail_out == buffer.size() && z_.avail_in == 0 && input_done_) {
        finished_ = true;  // truncated stream: the size and CRC checks decide
        break;
      }
    }
    return buffer.size() - z_.avail_out;
  }

  // zlib's state points back to this struct, so the reader must not move after init; it is created
  // on the heap first and handed on by pointer.
  z_stream z_{};
  bool initialised_ = false;
  bool input_done_ = false;
  std::vector<std::uint8_t> in_;
};

class Bzip2Reader final : public DecoderBase {
 public:
  Bzip2Reader(Input& view, const FileInfo& f, std::uint64_t start) : DecoderBase(view, f, start) {}
  ~Bzip2Reader() override {
    if (initialised_) ::BZ2_bzDecompressEnd(&bz_);
  }
  Result<void> init() {
    if (::BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return fail(io_text("could not initialise the bzip2 decoder"));
    initialised_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> buffer) override {
    bz_.next_out = reinterpret_cast<char*>(buffer.data());
    bz_.avail_out = static_cast<unsigned>(buffer.size());
    // Same rule as for deflate: return only with output or at the end.
    while (bz_.avail_out == buffer.size()) {
      if (bz_.avail_in == 0 && !input_done_) {
        std::size_t have = 0;
        if (TVL_TRY(refill(in_, have))) {
          bz_.next_in = reinterpret_cast<char*>(in_.data());
          bz_.avail_in = static_cast<unsigned>(have);
        } else {
          input_done_ = true;
        }
      }
      const int ret = ::BZ2_bzDecompress(&bz_);
      if (ret == BZ_STREAM_END) {
        finished_ = true;
        break;
      }
      if (ret != BZ_OK) return fail(io_text(fmt::format("bzip2 data error ({})", ret)));
      // The library answers BZ_OK even when it has nothing to work on, so without this exit a
      // stream cut short would loop forever.
      if (input_done_ && bz_.avail_in == 0 && bz_.avail_out == buffer.size()) {
        finished_ = true;
        break;
      }
    }
    return buffer.size() - bz_.avail_out;
  }

  bz_stream bz_{};
  bool initialised_ = false;
  bool input_done_ = false;
  std::vector<std::uint8_t> in_;
};

class ZstdReader final : public DecoderBase {
 public:
  ZstdReader(Input& view, const FileInfo& f, std::uint64_t start) : DecoderBase(view, f, start) {}
  // Freeing a null stream is allowed, so this also covers a failed init.
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }
  Result<void> init() {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return fail(io_text("could not initialise the zstd decoder"));
    // A frame may ask for a window of up to 128 MiB and no more, so that a
    // header cannot make the decoder reserve unbounded memory.
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 27);
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> buffer) override {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    // A return value of 0, the end of a frame, does not stop the loop, so frames that follow one
    // another are decoded as one member.
    while (out.pos == 0) {
      if (in_.pos == in_.size && !input_done_) {
        std::size_t have = 0;
        if (TVL_TRY(refill(buf_, have))) {
          in_ = ZSTD_inBuffer{buf_.data(), have, 0};
        } else {
          input_done_ = true;
        }
      }
      // Remembered to tell whether the call consumed input. The decoder may still hold output when
      // the input is used up, so the end is accepted only after a call that neither consumed nor
      // produced anything.
      const std::size_t before_in = in_.pos;
      const std::size_t ret = ZSTD_decompressStream(ds_, &out, &in_);
      if (ZSTD_isError(ret)) return fail(io_text(fmt::format("zstd error: {}", ZSTD_getErrorName(ret))));
      if (input_done_ && in_.pos == in_.size && out.pos == 0 && in_.pos == before_in) {
        finished_ = true;
        break;
      }
    }
    return out.pos;
  }

  ZSTD_DStream* ds_ = nullptr;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool input_done_ = false;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

// Creation and init are separate because a constructor cannot return a Result. If init fails, the
// reader is destroyed here and the caller gets only the error.
Result<std::unique_ptr<MemberReader>> member_reader(Input& view, const FileInfo& file, std::uint64_t data_start) {
  switch (file.method) {
    case kMethodStored:
      return std::unique_ptr<MemberReader>(std::make_unique<StoredReader>(view, file, data_start));
    case kMethodDeflate: {
      auto r = std::make_unique<DeflateReader>(view, file, data_start);
      TVL_TRY(r->init());
      return std::unique_ptr<MemberReader>(std::move(r));
    }
    case kMethodBzip2: {
      auto r = std::make_unique<Bzip2Reader>(view, file, data_start);
      TVL_TRY(r->init());
      return std::unique_ptr<MemberReader>(std::move(r));
    }
    case kMethodZstd: {
      auto r = std::make_unique<ZstdReader>(view, file, data_start);
      TVL_TRY(r->init());
      return std::unique_ptr<MemberReader>(std::move(r));
    }
    default:
      return fail(zip_error("Compression method not supported"));
  }
}

}  // namespace tvl::archive::archive_zip::detail
