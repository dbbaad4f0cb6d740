// Buffered reading and the gzip and bzip2 stream decoders under the tar walk.

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "files/archive/archive_impl.h"

namespace tvl::archive::detail {

// ---- BufferedStream ----------------------------------------------------------------

BufferedStream::BufferedStream(const ReadFn& inner, std::size_t capacity) : inner_(inner), buffer_(capacity) {}

// May return fewer bytes than asked: with 300 bytes buffered and 512 requested it hands over 300
// and leaves the rest to the next call. For a non-empty `out`, zero means the inner read returned
// zero.
Result<std::size_t> BufferedStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (begin_ == end_) {
    // A large read with nothing buffered skips the copy.
    if (out.size() >= buffer_.size()) return inner_(out);
    // `begin_ == end_` marks an empty buffer. Clearing both before the inner read keeps that true
    // when it fails or returns nothing; resetting `begin_` alone would serve the old bytes again.
    begin_ = 0;
    end_ = 0;
    const std::size_t n = TVL_TRY(inner_(std::span<std::uint8_t>(buffer_)));
    if (n == 0) return std::size_t{0};
    end_ = n;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<void> BufferedStream::read_exact(std::span<std::uint8_t> out) {
  // The `detail::` qualifier picks the free function; the bare name would find this member
  // instead.
  return detail::read_exact([this](std::span<std::uint8_t> b) { return read(b); }, out);
}

// The returned function holds a reference, so `input` must outlive it.
ReadFn sequential(CheckedInput& input) {
  return [&input](std::span<std::uint8_t> buffer) { return input.read(buffer); };
}

// ---- gzip ----------------------------------------------------------------------------

namespace {
constexpr std::size_t kCompressedBuffer = 32 * 1024;

// The compressed side of a decoder: reads the next piece of input into its
// buffer; an empty span means the input ended (and stays ended).
struct CompressedInput {
  ReadFn input;
  bool done = false;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kCompressedBuffer);

  // The span points into `buffer` and the next call overwrites it, so callers refill only once
  // `avail_in` is zero. A failed read leaves `done` unset.
  Result<std::span<std::uint8_t>> next() {
    if (done) return std::span<std::uint8_t>{};
    const std::size_t n = TVL_TRY(input(std::span<std::uint8_t>(buffer)));
    if (n == 0) done = true;
    return std::span<std::uint8_t>(buffer.data(), n);
  }
};
}  // namespace

struct GzipMultiReader::State {
  CompressedInput in;
  z_stream z{};
  bool initialised = false;
  bool finished = false;

  ~State() {
    if (initialised) ::inflateEnd(&z);
  }

  Result<bool> refill() {
    auto piece = TVL_TRY(in.next());
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(piece.size());
    return !piece.empty();
  }
};

GzipMultiReader::GzipMultiReader(ReadFn input) : state_(std::make_unique<State>()) { state_->in.input = std::move(input); }
GzipMultiReader::~GzipMultiReader() = default;

// Loops until there is at least one byte of output, because a header or an empty member consumes
// input without producing any. Zero therefore means an empty `buffer` or the end of the last
// member.
Result<std::size_t> GzipMultiReader::read(std::span<std::uint8_t> buffer) {
  State& s = *state_;
  if (buffer.empty() || s.finished) return std::size_t{0};
  // Keeps the size within zlib's `uInt`; a 3 MiB request yields at most 1,048,576 bytes per call.
  buffer = buffer.first(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (!s.initialised) {
    // Adding 16 to `MAX_WBITS` makes zlib expect a gzip header and trailer rather than a zlib
    // wrapper.
    if (::inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return fail(io_text("could not initialise the gzip decoder"));
    s.initialised = true;
  }
  s.z.next_out = buffer.data();
  s.z.avail_out = static_cast<uInt>(buffer.size());
  while (s.z.avail_out == buffer.size()) {
    if (s.z.avail_in == 0) TVL_TRY(s.refill());
    const int ret = ::inflate(&s.z, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      // Another member may follow; only a clean end of the input ends the
      // stream.
      if (s.z.avail_in == 0 && !TVL_TRY(s.refill())) {
        // Output from this last call is still returned below; the flag makes the next read return
        // zero.
        s.finished = true;
        break;
      }
      ::inflateReset(&s.z);
      // The reset keeps the input and output cursors, so the next member starts at the following
      // byte and the loop test still sees what was already produced.
      continue;
    }
    // `Z_BUF_ERROR` only says that no progress was possible, as with no input left; the next check
    // decides whether that is a truncated stream.
    if (ret != Z_OK && ret != Z_BUF_ERROR)
      return fail(io_text(s.z.msg ? fmt::format("corrupt gzip stream: {}", s.z.msg) : "corrupt gzip stream"));
    // Output already produced is returned first; a truncated member fails on the following call,
    // which gets neither input nor output. Wholly empty input fails here too.
    if (s.z.avail_out == buffer.size() && s.z.avail_in == 0 && s.in.done)
      return fail(io_text("unexpected end of gzip stream"));
  }
  return buffer.size() - s.z.avail_out;
}

// ---- bzip2 ---------------------------------------------------------------------------

struct Bzip2MultiReader::State {
  CompressedInput in;
  bz_stream bz{};
  bool initialised = false;
  bool finished = false;

  ~State() {
    if (initialised) ::BZ2_bzDecompressEnd(&bz);
  }

  Result<bool> refill() {
    auto piece = TVL_TRY(in.next());
    bz.next_in = reinterpret_cast<char*>(piece.data());
    bz.avail_in = static_cast<unsigned>(piece.size());
    return !piece.empty();
  }

  Result<void> start() {
    if (::BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return fail(io_text("could not initialise the bzip2 decoder"));
    initialised = true;
    return {};
  }
};

Bzip2MultiReader::Bzip2MultiReader(ReadFn input) : state_(std::make_unique<State>()) { state_->in.input = std::move(input); }
Bzip2MultiReader::~Bzip2MultiReader() = default;

Result<std::size_t> Bzip2MultiReader::read(std::span<std::uint8_t> buffer) {
  State& s = *state_;
  if (buffer.empty() || s.finished) return std::size_t{0};
  buffer = buffer.first(std::min<std::size_t>(buffer.size(), 1u << 20));
  if (!s.initialised) TVL_TRY(s.start());
  s.bz.next_out = reinterpret_cast<char*>(buffer.data());
  s.bz.avail_out = static_cast<unsigned>(buffer.size());
  while (s.bz.avail_out == buffer.size()) {
    if (s.bz.avail_in == 0) TVL_TRY(s.refill());
    const int ret = ::BZ2_bzDecompress(&s.bz);
    if (ret == BZ_STREAM_END) {
      if (s.bz.avail_in == 0 && !TVL_TRY(s.refill())) {
        s.finished = true;
        break;
      }
      // The next stream starts with a fresh decoder; its pending input stays.
      char* next_in = s.bz.next_in;
      const unsigned avail_in = s.bz.avail_in;
      char* next_out = s.bz.next_out;
      const unsigned avail_out = s.bz.avail_out;
      ::BZ2_bzDecompressEnd(&s.bz);
      // Cleared before the restart so that, if `start()` fails, the destructor does not end the
      // same decoder twice.
      s.initialised = false;
      // Zeroing selects the default allocators but also wipes the cursors, hence the four saved
      // values.
      s.bz = bz_stream{};
      TVL_TRY(s.start());
      s.bz.next_in = next_in;
      s.bz.avail_in = avail_in;
      // If the finished stream put 100 bytes into a 4096-byte buffer, `avail_out` returns to 3996,
      // so the loop ends and 100 is returned.
      s.bz.next_out = next_out;
      s.bz.avail_out = avail_out;
      continue;
    }
    if (ret != BZ_OK) return fail(io_text(fmt::format("bzip2 data error ({})", ret)));
    if (s.bz.avail_out == buffer.size() && s.bz.avail_in == 0 && s.in.done)
      return fail(io_text("unexpected end of bzip2 stream"));
  }
  return buffer.size() - s.bz.avail_out;
}

}  // namespace tvl::archive::detail
