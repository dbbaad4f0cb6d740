#pragma once
// Private to the archive module: error helpers shared by the readers, the
// buffered stream under the tar walk, and the stream decompressors.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/archive/archive.h"

namespace tvl::archive::detail {

// An Io error with a fixed text (a reader's own words).
AppError io_text(std::string text);
// An Io error carrying an application error, the way byte readers and
// writers report cancellation and disk-space shortages.
AppError io_carrying(AppError inner);
// Invalid "磁盘空间不足：需要 {} 字节，可用 {} 字节".
AppError short_of_space(std::uint64_t needed, std::uint64_t available);
bool is_interrupted(const AppError& e);

// The three ways an archive is refused without being unsafe, each shown to
// the window under its own key (the display text stays the reader's):
// a file of no archive format at all; one whose structure is damaged,
// truncated or packed in a way the readers do not take; one the operating
// system would not let us read. Truly unsafe archives (a member that
// climbs out, a link, more data than declared or budgeted) stay plain
// UnsafeArchive.
AppError not_an_archive(std::string text);
AppError damaged(std::string text);
// An error of the operating system reading the file (no text of our own)
// as "archive.unreadable"; any other error as it is.
AppError unreadable_if_os(AppError e);
// An I/O error in a reader's own words (a decoder's, a field parser's) as
// damaged; any other error as it is.
AppError damaged_if_reader_text(AppError e);

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Reads a whole buffer from a stream; an early end is Io "failed to fill
// whole buffer". Interrupted reads are retried.
Result<void> read_exact(const ReadFn& read, std::span<std::uint8_t> buffer);

// A buffered reader over a byte stream: small exact reads (tar headers) are
// served from a 64 KiB buffer; large reads with an empty buffer go straight
// to the stream.
class BufferedStream {
 public:
  explicit BufferedStream(const ReadFn& inner, std::size_t capacity = 64 * 1024);
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  Result<void> read_exact(std::span<std::uint8_t> buffer);

 private:
  const ReadFn& inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A gzip stream of any number of concatenated members, read from `input`
// through a 32 KiB buffer. Errors are Io with the decoder's text.
class GzipMultiReader {
 public:
  explicit GzipMultiReader(ReadFn input);
  ~GzipMultiReader();
  GzipMultiReader(const GzipMultiReader&) = delete;
  GzipMultiReader& operator=(const GzipMultiReader&) = delete;
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A bzip2 stream of any number of concatenated streams.
class Bzip2MultiReader {
 public:
  explicit Bzip2MultiReader(ReadFn input);
  ~Bzip2MultiReader();
  Bzip2MultiReader(const Bzip2MultiReader&) = delete;
  Bzip2MultiReader& operator=(const Bzip2MultiReader&) = delete;
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A reader over the checked input from its current position (sequential).
ReadFn sequential(CheckedInput& input);

}  // namespace tvl::archive::detail
