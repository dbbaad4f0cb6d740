// Decoding of 7z blocks: a chain of single-input coders from one packed
// stream to the block's output. LZMA and LZMA2 run in liblzma's raw decoder
// together with the Delta and BCJ-family filters above them; a filter above
// another coder (bzip2, deflate, Copy) gets its own raw chain, fed with the
// coder's output framed as uncompressed LZMA2 chunks, so that every filter
// is liblzma's own.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "files/archive/archive_impl.h"
#include "files/archive/sevenz_impl.h"

namespace tvl::archive::detail {

namespace {

constexpr std::size_t kStageBuffer = 64 * 1024;

using Method = std::vector<std::uint8_t>;

bool is(const Method& m, std::initializer_list<std::uint8_t> id) {
  return m.size() == id.size() && std::equal(m.begin(), m.end(), id.begin());
}

enum class Kind { Copy, Lzma, Lzma2, Filter, Bzip2, Deflate, Unsupported };

struct Classified {
  Kind kind = Kind::Unsupported;
  lzma_vli filter = LZMA_VLI_UNKNOWN;  // for Lzma, Lzma2 and Filter
};

Classified classify(const Method& m) {
  if (is(m, {0x00})) return {Kind::Copy};
  if (is(m, {0x03, 0x01, 0x01})) return {Kind::Lzma, LZMA_FILTER_LZMA1EXT};
  if (is(m, {0x21})) return {Kind::Lzma2, LZMA_FILTER_LZMA2};
  if (is(m, {0x03})) return {Kind::Filter, LZMA_FILTER_DELTA};
  if (is(m, {0x03, 0x03, 0x01, 0x03})) return {Kind::Filter, LZMA_FILTER_X86};
  if (is(m, {0x03, 0x03, 0x02, 0x05})) return {Kind::Filter, LZMA_FILTER_POWERPC};
  if (is(m, {0x03, 0x03, 0x04, 0x01})) return {Kind::Filter, LZMA_FILTER_IA64};
  if (is(m, {0x03, 0x03, 0x05, 0x01})) return {Kind::Filter, LZMA_FILTER_ARM};
  if (is(m, {0x03, 0x03, 0x07, 0x01})) return {Kind::Filter, LZMA_FILTER_ARMTHUMB};
  if (is(m, {0x03, 0x03, 0x08, 0x05})) return {Kind::Filter, LZMA_FILTER_SPARC};
#ifdef LZMA_FILTER_ARM64
  if (is(m, {0x0A})) return {Kind::Filter, LZMA_FILTER_ARM64};
#endif
  if (is(m, {0x04, 0x02, 0x02})) return {Kind::Bzip2};
  if (is(m, {0x04, 0x01, 0x08})) return {Kind::Deflate};
  return {};
}

AppError coder_error(std::string text) { return io_text(std::move(text)); }

std::string lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "LZMA decoder out of memory";
    case LZMA_MEMLIMIT_ERROR: return "LZMA memory limit reached";
    case LZMA_FORMAT_ERROR: return "LZMA format not recognised";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA options";
    case LZMA_DATA_ERROR: return "corrupt LZMA data";
    case LZMA_BUF_ERROR: return "truncated LZMA data";
    case LZMA_PROG_ERROR: return "LZMA decoder misuse";
    default: return fmt::format("LZMA error {}", static_cast<int>(r));
  }
}

// One decoding step: produces its coder's output from the stage below.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// A packed stream of the archive.
class PackStage final : public Stage {
 public:
  PackStage(archive_zip::Input& input, std::uint64_t offset, std::uint64_t size)
      : input_(input), next_(offset), left_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || buffer.empty()) return std::size_t{0};
    if (next_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(archive_zip::offset_out_of_range());
    TVL_TRY(input_.seek(archive_zip::Whence::Start, static_cast<std::int64_t>(next_)));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    const std::size_t n = TVL_TRY(input_.read(buffer.first(want)));
    if (n == 0) return fail(coder_error("packed stream ends early"));
    next_ += n;
    left_ -= n;
    return n;
  }

 private:
  archive_zip::Input& input_;
  std::uint64_t next_;
  std::uint64_t left_;
};

// Presents a byte stream as LZMA2 uncompressed chunks (control 0x01 for the
// first, 0x02 after, two bytes of size − 1, at most 64 KiB each, then the
// end marker), so that liblzma's filters can run over any coder's output.
class Lzma2Framing final : public Stage {
 public:
  explicit Lzma2Framing(std::unique_ptr<Stage> below) : below_(std::move(below)), chunk_(65536) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t out = 0;
    while (out < buffer.size()) {
      if (header_pos_ < header_len_) {
        const std::size_t n = std::min(buffer.size() - out, header_len_ - header_pos_);
        std::memcpy(buffer.data() + out, header_ + header_pos_, n);
        header_pos_ += n;
        out += n;
        continue;
      }
      if (data_pos_ < data_len_) {
        const std::size_t n = std::min(buffer.size() - out, data_len_ - data_pos_);
        std::memcpy(buffer.data() + out, chunk_.data() + data_pos_, n);
        data_pos_ += n;
        out += n;
        continue;
      }
      if (ended_) break;
      // Next chunk: as much as the coder below gives, up to 64 KiB.
      std::size_t have = 0;
      while (have < chunk_.size()) {
        const std::size_t n = TVL_TRY(below_->read(std::span<std::uint8_t>(chunk_.data() + have, chunk_.size() - have)));
        if (n == 0) break;
        have += n;
        if (out > 0) break;  // do not hold back what is ready
      }
      if (have == 0) {
        header_[0] = 0x00;
        header_len_ = 1;
        header_pos_ = 0;
        ended_ = true;
        continue;
      }
      header_[0] = first_ ? 0x01 : 0x02;
      first_ = false;
      header_[1] = static_cast<std::uint8_t>((have - 1) >> 8);
      header_[2] = static_cast<std::uint8_t>((have - 1) & 0xFF);
      header_len_ = 3;
      header_pos_ = 0;
      data_len_ = have;
      data_pos_ = 0;
    }
    return out;
  }

 private:
  std::unique_ptr<Stage> below_;
  std::vector<std::uint8_t> chunk_;
  std::uint8_t header_[3] = {0, 0, 0};
  std::size_t header_len_ = 0;
  std::size_t header_pos_ = 0;
  std::size_t data_len_ = 0;
  std::size_t data_pos_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

// A liblzma raw decoder chain (filters first, LZMA or LZMA2 last).
class LzmaStage final : public Stage {
 public:
  LzmaStage(std::unique_ptr<Stage> below, std::uint64_t out_size) : below_(std::move(below)), left_(out_size) {}
  ~LzmaStage() override {
    if (initialised_) lzma_end(&strm_);
    for (auto& f : filters_) std::free(f.options);
  }

  // Coders are added from the packed side up: each goes to the front of
  // the chain (liblzma lists filters in the order the encoder applied them).
  Result<void> add(lzma_vli id, std::span<const std::uint8_t> props, std::optional<std::uint64_t> lzma1_size) {
    lzma_filter f{id, nullptr};
    const lzma_ret r = lzma_properties_decode(&f, nullptr, props.data(), props.size());
    if (r != LZMA_OK) return fail(coder_error(fmt::format("invalid coder properties: {}", lzma_text(r))));
    if (id == LZMA_FILTER_LZMA1EXT && f.options != nullptr) {
      auto* o = static_cast<lzma_options_lzma*>(f.options);
      o->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      const std::uint64_t size = lzma1_size.value_or(0);
      o->ext_size_low = static_cast<std::uint32_t>(size);
      o->ext_size_high = static_cast<std::uint32_t>(size >> 32);
    }
    filters_.insert(filters_.begin(), f);
    return {};
  }
  std::size_t filter_count() const { return filters_.size(); }
  void set_out_size(std::uint64_t size) { left_ = size; }

  // The limit is on the dictionary the archive declares: the decoder's own
  // state and the filters add a small fixed amount on top, which must not
  // turn away a dictionary of exactly the limit.
  Result<void> start(std::uint64_t memory_limit) {
    std::vector<lzma_filter> chain = filters_;
    chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
    const std::uint64_t need = lzma_raw_decoder_memusage(chain.data());
    if (need == UINT64_MAX) return fail(coder_error("unsupported LZMA filter chain"));
    std::uint64_t dictionary = 0;
    for (const auto& f : filters_)
      if ((f.id == LZMA_FILTER_LZMA1EXT || f.id == LZMA_FILTER_LZMA2) && f.options != nullptr)
        dictionary = std::max<std::uint64_t>(dictionary, static_cast<const lzma_options_lzma*>(f.options)->dict_size);
    if (dictionary > memory_limit)
      return fail(coder_error(fmt::format("LZMA decoder needs {} bytes of memory, more than the limit of {} bytes",
                                          need, memory_limit)));
    const lzma_ret r = lzma_raw_decoder(&strm_, chain.data());
    if (r != LZMA_OK) return fail(coder_error(lzma_text(r)));
    initialised_ = true;
    in_.resize(kStageBuffer);
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || ended_ || buffer.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    strm_.next_out = buffer.data();
    strm_.avail_out = want;
    while (strm_.avail_out == want) {
      if (strm_.avail_in == 0 && !input_done_) {
        const std::size_t n = TVL_TRY(below_->read(std::span<std::uint8_t>(in_)));
        if (n == 0) {
          input_done_ = true;
        } else {
          strm_.next_in = in_.data();
          strm_.avail_in = n;
        }
      }
      const lzma_ret r = lzma_code(&strm_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (r == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r != LZMA_OK) return fail(coder_error(lzma_text(r)));
    }
    const std::size_t n = want - strm_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<Stage> below_;
  std::uint64_t left_;
  std::vector<lzma_filter> filters_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool initialised_ = false;
  bool input_done_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> in_;
};

class Bzip2Stage final : public Stage {
 public:
  Bzip2Stage(std::unique_ptr<Stage> below, std::uint64_t out_size) : below_(std::move(below)), left_(out_size) {}
  ~Bzip2Stage() override {
    if (initialised_) BZ2_bzDecompressEnd(&bz_);
  }
  Result<void> start() {
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return fail(coder_error("could not initialise the bzip2 decoder"));
    initialised_ = true;
    if (in_.empty()) in_.resize(kStageBuffer);
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || ended_ || buffer.empty()) return std::size_t{0};
    const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>({buffer.size(), left_, 1u << 20}));
    bz_.next_out = reinterpret_cast<char*>(buffer.data());
    bz_.avail_out = want;
    while (bz_.avail_out == want) {
      if (bz_.avail_in == 0 && !input_done_) {
        const std::size_t n = TVL_TRY(below_->read(std::span<std::uint8_t>(in_)));
        if (n == 0) {
          input_done_ = true;
        } else {
          bz_.next_in = reinterpret_cast<char*>(in_.data());
          bz_.avail_in = static_cast<unsigned>(n);
        }
      }
      const int r = BZ2_bzDecompress(&bz_);
      if (r == BZ_STREAM_END) {
        // One stream per coder, as 7-Zip reads it: data after the end of
        // the stream is not the member's.
        ended_ = true;
        break;
      }
      if (r != BZ_OK) return fail(coder_error(fmt::format("bzip2 data error ({})", r)));
      if (bz_.avail_out == want && bz_.avail_in == 0 && input_done_) return fail(coder_error("truncated bzip2 data"));
    }
    const std::size_t n = want - bz_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<Stage> below_;
  std::uint64_t left_;
  bz_stream bz_{};
  bool initialised_ = false;
  bool input_done_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> in_;
};

class DeflateStage final : public Stage {
 public:
  DeflateStage(std::unique_ptr<Stage> below, std::uint64_t out_size) : below_(std::move(below)), left_(out_size) {}
  ~DeflateStage() override {
    if (initialised_) inflateEnd(&z_);
  }
  Result<void> start() {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return fail(coder_error("could not initialise the deflate decoder"));
    initialised_ = true;
    in_.resize(kStageBuffer);
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || ended_ || buffer.empty()) return std::size_t{0};
    const uInt want = static_cast<uInt>(std::min<std::uint64_t>({buffer.size(), left_, 1u << 20}));
    z_.next_out = buffer.data();
    z_.avail_out = want;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && !input_done_) {
        const std::size_t n = TVL_TRY(below_->read(std::span<std::uint8_t>(in_)));
        if (n == 0) {
          input_done_ = true;
        } else {
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(n);
        }
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return fail(coder_error("corrupt deflate data"));
      if (z_.avail_out == want && z_.avail_in == 0 && input_done_) return fail(coder_error("truncated deflate data"));
    }
    const std::size_t n = want - z_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<Stage> below_;
  std::uint64_t left_;
  z_stream z_{};
  bool initialised_ = false;
  bool input_done_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> in_;
};

// Bounds a stage to a size (a Copy coder, or the block's output).
class LimitStage final : public Stage {
 public:
  LimitStage(std::unique_ptr<Stage> below, std::uint64_t size) : below_(std::move(below)), left_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (left_ == 0 || buffer.empty()) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    const std::size_t n = TVL_TRY(below_->read(buffer.first(want)));
    left_ -= n;
    return n;
  }

 private:
  std::unique_ptr<Stage> below_;
  std::uint64_t left_;
};

class ChainDecoder final : public FolderDecoder {
 public:
  explicit ChainDecoder(std::unique_ptr<Stage> top) : top_(std::move(top)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return top_->read(buffer); }

 private:
  std::unique_ptr<Stage> top_;
};

}  // namespace

std::string method_name(const std::vector<std::uint8_t>& m) {
  if (is(m, {0x00})) return "Copy";
  if (is(m, {0x03, 0x01, 0x01})) return "LZMA";
  if (is(m, {0x21})) return "LZMA2";
  if (is(m, {0x03})) return "Delta";
  if (is(m, {0x03, 0x03, 0x01, 0x03})) return "BCJ";
  if (is(m, {0x03, 0x03, 0x01, 0x1B})) return "BCJ2";
  if (is(m, {0x03, 0x03, 0x02, 0x05})) return "PPC";
  if (is(m, {0x03, 0x03, 0x04, 0x01})) return "IA64";
  if (is(m, {0x03, 0x03, 0x05, 0x01})) return "ARM";
  if (is(m, {0x03, 0x03, 0x07, 0x01})) return "ARMT";
  if (is(m, {0x03, 0x03, 0x08, 0x05})) return "SPARC";
  if (is(m, {0x0A})) return "ARM64";
  if (is(m, {0x0B})) return "RISCV";
  if (is(m, {0x03, 0x04, 0x01})) return "PPMD";
  if (is(m, {0x04, 0x01, 0x08})) return "Deflate";
  if (is(m, {0x04, 0x01, 0x09})) return "Deflate64";
  if (is(m, {0x04, 0x02, 0x02})) return "BZip2";
  if (is(m, {0x06, 0xF1, 0x07, 0x01})) return "7zAES";
  std::string hex;
  for (std::uint8_t b : m) hex += fmt::format("{:02X}", b);
  return hex.empty() ? "(empty)" : hex;
}

bool is_dictionary_coder(const SevenZCoder& coder) {
  return is(coder.method, {0x03, 0x01, 0x01}) || is(coder.method, {0x21}) || is(coder.method, {0x04, 0x02, 0x02});
}

std::optional<std::uint64_t> SevenZFolder::main_out() const {
  for (std::uint64_t i = 0; i < total_out; ++i) {
    bool bound = false;
    for (const auto& bp : bind_pairs)
      if (bp.out_index == i) bound = true;
    if (!bound) return i;
  }
  return std::nullopt;
}

std::uint64_t SevenZFolder::unpack_size() const {
  const auto main = main_out();
  if (!main || *main >= unpack_sizes.size()) return 0;
  return unpack_sizes[static_cast<std::size_t>(*main)];
}

Result<std::unique_ptr<FolderDecoder>> make_folder_decoder(archive_zip::Input& input, const SevenZFolder& folder,
                                                           std::span<const std::uint64_t> pack_offsets,
                                                           std::span<const std::uint64_t> pack_sizes,
                                                           std::uint64_t memory_limit) {
  // Only chains of single-input, single-output coders: with those, coder i
  // owns in stream i and out stream i.
  for (const auto& c : folder.coders) {
    if (is(c.method, {0x06, 0xF1, 0x07, 0x01})) return fail(coder_error("encrypted 7z data needs a password (7zAES)"));
    if (c.num_in != 1 || c.num_out != 1)
      return fail(coder_error(fmt::format("unsupported 7z coder: {}", method_name(c.method))));
    if (classify(c.method).kind == Kind::Unsupported)
      return fail(coder_error(fmt::format("unsupported 7z coder: {}", method_name(c.method))));
  }
  const auto main = folder.main_out();
  if (!main || folder.packed_streams.size() != 1 || pack_offsets.size() != 1 || pack_sizes.size() != 1 ||
      folder.unpack_sizes.size() != folder.coders.size())
    return fail(coder_error("unsupported 7z coder graph"));

  std::vector<std::size_t> chain;  // from the output side to the packed stream
  std::uint64_t current = *main;
  for (;;) {
    if (chain.size() >= folder.coders.size() || current >= folder.coders.size())
      return fail(coder_error("unsupported 7z coder graph"));
    chain.push_back(static_cast<std::size_t>(current));
    const std::uint64_t in = current;
    const SevenZBindPair* next = nullptr;
    for (const auto& bp : folder.bind_pairs)
      if (bp.in_index == in) next = &bp;
    if (next == nullptr) {
      if (folder.packed_streams[0] != in) return fail(coder_error("unsupported 7z coder graph"));
      break;
    }
    current = next->out_index;
  }
  if (chain.size() != folder.coders.size()) return fail(coder_error("unsupported 7z coder graph"));

  // Build from the packed stream up.
  std::unique_ptr<Stage> stage = std::make_unique<PackStage>(input, pack_offsets[0], pack_sizes[0]);
  LzmaStage* open_chain = nullptr;  // the raw chain the next filter may join
  std::vector<LzmaStage*> to_start;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SevenZCoder& c = folder.coders[*it];
    const std::uint64_t out_size = folder.unpack_sizes[*it];
    const Classified k = classify(c.method);
    switch (k.kind) {
      case Kind::Copy:
        stage = std::make_unique<LimitStage>(std::move(stage), out_size);
        open_chain = nullptr;
        break;
      case Kind::Lzma:
      case Kind::Lzma2: {
        auto s = std::make_unique<LzmaStage>(std::move(stage), out_size);
        TVL_TRY(s->add(k.filter, c.props, out_size));
        open_chain = s.get();
        to_start.push_back(s.get());
        stage = std::move(s);
        break;
      }
      case Kind::Filter: {
        // A filter above an open raw chain joins it; it comes first in the
        // chain's list, as the encoder applied it first.
        if (open_chain != nullptr && open_chain->filter_count() < LZMA_FILTERS_MAX) {
          TVL_TRY(open_chain->add(k.filter, c.props, std::nullopt));
          open_chain->set_out_size(out_size);
          break;
        }
        auto framed = std::make_unique<Lzma2Framing>(std::move(stage));
        auto s = std::make_unique<LzmaStage>(std::move(framed), out_size);
        static constexpr std::uint8_t kSmallDictionary[1] = {0};  // 4 KiB
        TVL_TRY(s->add(LZMA_FILTER_LZMA2, kSmallDictionary, std::nullopt));
        TVL_TRY(s->add(k.filter, c.props, std::nullopt));
        open_chain = s.get();
        to_start.push_back(s.get());
        stage = std::move(s);
        break;
      }
      case Kind::Bzip2: {
        auto s = std::make_unique<Bzip2Stage>(std::move(stage), out_size);
        TVL_TRY(s->start());
        stage = std::move(s);
        open_chain = nullptr;
        break;
      }
      case Kind::Deflate: {
        auto s = std::make_unique<DeflateStage>(std::move(stage), out_size);
        TVL_TRY(s->start());
        stage = std::move(s);
        open_chain = nullptr;
        break;
      }
      case Kind::Unsupported:
        return fail(coder_error(fmt::format("unsupported 7z coder: {}", method_name(c.method))));
    }
  }
  for (LzmaStage* s : to_start) TVL_TRY(s->start(memory_limit));
  stage = std::make_unique<LimitStage>(std::move(stage), folder.unpack_size());
  return std::unique_ptr<FolderDecoder>(std::make_unique<ChainDecoder>(std::move(stage)));
}

}  // namespace tvl::archive::detail
