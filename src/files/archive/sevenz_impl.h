#pragma once
// Private to the archive module: the 7z header model, the header reader and
// the block (folder) decoder.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/archive/archive.h"

namespace tvl::archive::detail {

// ---- header model ----------------------------------------------------------------

struct SevenZCoder {
  std::vector<std::uint8_t> method;
  std::uint64_t num_in = 1;
  std::uint64_t num_out = 1;
  std::vector<std::uint8_t> props;
};

struct SevenZBindPair {
  std::uint64_t in_index = 0;
  std::uint64_t out_index = 0;
};

// One block ("folder"): a graph of coders from packed streams to one output.
struct SevenZFolder {
  std::vector<SevenZCoder> coders;
  std::vector<SevenZBindPair> bind_pairs;
  std::vector<std::uint64_t> packed_streams;  // in-stream indices fed by packed streams
  std::vector<std::uint64_t> unpack_sizes;    // one per out stream
  std::optional<std::uint32_t> crc;
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;

  // The out stream no bind pair consumes (none when malformed).
  std::optional<std::uint64_t> main_out() const;
  std::uint64_t unpack_size() const;
};

struct SevenZStreams {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<SevenZFolder> folders;
  std::vector<std::uint64_t> num_unpack_streams;  // per folder
  std::vector<std::uint64_t> substream_sizes;     // all folders, in order
  std::vector<std::optional<std::uint32_t>> substream_crcs;
};

struct SevenZFile {
  std::string name;  // UTF-8 (unpaired surrogates become U+FFFD)
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  std::optional<std::uint32_t> attributes;
};

struct SevenZHeader {
  SevenZStreams streams;
  std::vector<SevenZFile> files;
};

// Dictionary coders: LZMA, LZMA2 and bzip2.
bool is_dictionary_coder(const SevenZCoder& coder);

// ---- header input ---------------------------------------------------------------

inline constexpr std::uint64_t kHeaderReadBudget = 16ull << 20;
inline constexpr std::chrono::seconds kHeaderTimeLimit{3600};

// Bounds the header phase: 16 MiB of reads and 3,600 s, on top of the
// checked input's own rules.
class SevenZHeaderInput final : public archive_zip::Input {
 public:
  SevenZHeaderInput(CheckedInput& input, std::chrono::steady_clock::time_point started)
      : input_(input), started_(started) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(archive_zip::Whence whence, std::int64_t offset) override;
  Result<std::uint64_t> position() override { return input_.position(); }
  std::uint64_t length() const override { return input_.length(); }
  bool cancelled() const override { return input_.cancelled(); }

  std::uint64_t remaining() const { return remaining_; }

 private:
  Result<void> check_time() const;
  CheckedInput& input_;
  std::uint64_t remaining_ = kHeaderReadBudget;
  std::chrono::steady_clock::time_point started_;
};

// Reads, decodes (packed headers) and parses the archive header through
// `input`; `length` is the file length. Errors carry the reader's text.
Result<SevenZHeader> read_7z_header(SevenZHeaderInput& input, std::uint64_t length);

// ---- block decoding ------------------------------------------------------------------

inline constexpr std::uint64_t kDictionaryMemory = 128ull << 20;

// Decodes one block's main output, at most its unpack size. `pack_offsets`
// are the absolute offsets of the block's packed streams in order.
class FolderDecoder {
 public:
  virtual ~FolderDecoder() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Builds the decoder; LZMA and LZMA2 coders whose dictionary exceeds
// `memory_limit` (per dictionary coder), coder graphs that are not a single chain, and methods
// not decoded here (PPMd, AES, BCJ2, …) are errors with their own text.
Result<std::unique_ptr<FolderDecoder>> make_folder_decoder(archive_zip::Input& input, const SevenZFolder& folder,
                                                           std::span<const std::uint64_t> pack_offsets,
                                                           std::span<const std::uint64_t> pack_sizes,
                                                           std::uint64_t memory_limit);

// A human name of a coder's method ("LZMA2", "BCJ", "PPMD", or its hex id).
std::string method_name(const std::vector<std::uint8_t>& method);

}  // namespace tvl::archive::detail
