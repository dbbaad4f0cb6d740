// Encoding detection, the streaming decoders, the binary check and the line
// splitter.

#include <errno.h>
#include <iconv.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/text.h"

namespace tvl::diagnostics::paging {

Result<void> FileReader::fill() {
  if (begin_ < end_) return {};
  begin_ = end_ = 0;
  if (!buffer_ || lent_) {
    buffer_ = buffers_ ? buffers_->block(READ_BUFFER) : std::make_shared_for_overwrite<char[]>(READ_BUFFER);
    lent_ = false;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), READ_BUFFER);
    if (n >= 0) {
      end_ = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return fail(AppError::io_errno(errno, error::op_fd("read", fd_, "log")));
  }
}

Result<void> FileReader::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(AppError::io_errno(errno, error::op_fd("lseek", fd_, "log")));
  begin_ = end_ = 0;
  return {};
}

std::string_view encoding_name(Encoding encoding) {
  static constexpr std::array<std::string_view, 8> names = {"utf-8",        "utf-16le", "utf-16be", "windows-1252",
                                                            "windows-1251", "gbk",      "big5",     "shift_jis"};
  return names[static_cast<std::size_t>(encoding)];
}

Encoding legacy_encoding(LegacyLogEncoding legacy) {
  switch (legacy) {
    case LegacyLogEncoding::Windows1252: return Encoding::Windows1252;
    case LegacyLogEncoding::Windows1251: return Encoding::Windows1251;
    case LegacyLogEncoding::Gbk: return Encoding::Gbk;
    case LegacyLogEncoding::Big5: return Encoding::Big5;
    case LegacyLogEncoding::ShiftJis: return Encoding::ShiftJis;
  }
  return Encoding::Windows1252;
}

namespace {

// ---- UTF-8 ---------------------------------------------------------------------

// The length of a well-formed sequence led by `b`, 0 for a byte that cannot
// lead one.
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after `lead`.
bool utf8_second_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

enum class Step : std::uint8_t { Complete, Incomplete, Malformed };

// Checks the sequence at the start of `s` (not empty).
Step utf8_sequence(std::string_view s, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(s[0]);
  length = utf8_length(lead);
  if (length == 0) return Step::Malformed;
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return Step::Incomplete;
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? !utf8_second_ok(lead, b) : (b < 0x80 || b > 0xBF)) return Step::Malformed;
  }
  return Step::Complete;
}

// ---- The UTF-8 check that finds the line ends -----------------------------------

struct ScanState {
  const unsigned char* p;
  std::size_t n;
  std::uint32_t* out;     // the next LF offset goes here
  std::size_t skip = 0;   // bytes before this lie in a sequence already checked
  std::size_t stop = 0;   // where a malformed or cut sequence starts
  bool malformed = false;
  bool binary = false;
  bool plain = true;
};

inline void write_ends(ScanState& s, std::size_t base, std::uint32_t lf) {
  while (lf != 0) {
    *s.out++ = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctz(lf)));
    lf &= lf - 1;
  }
}

// The special bytes of one block other than LF (bits of `mask`, counted
// from `base`): false at a malformed or cut sequence.
inline bool check_specials(ScanState& s, std::size_t base, std::uint32_t mask) {
  while (mask != 0) {
    const std::size_t i = base + static_cast<std::size_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    if (i < s.skip) continue;
    const unsigned char b = s.p[i];
    if (b < 0x80) {
      if (b == '\r') {
        // CR LF is one line end; the LF's line leaves the CR out.
        if (i + 1 >= s.n || s.p[i + 1] != '\n') s.plain = false;
      } else if (b == 0x7F) {
        s.plain = false;
      } else if (b != '\t') {
        s.binary = true;
      }
      continue;
    }
    std::size_t length = 0;
    const Step step = utf8_sequence(std::string_view(reinterpret_cast<const char*>(s.p) + i, s.n - i), length);
    if (step != Step::Complete) {
      s.malformed = step == Step::Malformed;
      s.stop = i;
      return false;
    }
    if ((b == 0xC2 || b == 0xE2) && detail::escaped_at(s.p + i)) s.plain = false;
    s.skip = i + length;
  }
  return true;
}

// One block of W bytes at `base`, given its masks of special bytes and LFs.
inline bool scan_block(ScanState& s, std::size_t base, std::uint32_t special, std::uint32_t lf) {
  if (special == 0) return true;
  write_ends(s, base, lf);
  const std::uint32_t other = special & ~lf;
  return other == 0 || check_specials(s, base, other);
}

detail::Utf8Scan scan_result(const ScanState& s, std::vector<std::uint32_t>& ends) {
  detail::Utf8Scan r;
  r.ok = !s.malformed;
  r.binary = s.binary;
  r.plain = s.plain;
  r.complete = s.stop;
  r.lines = static_cast<std::size_t>(s.out - ends.data());
  return r;
}

// The bytes after the last whole block, as one block padded with plain
// bytes (a sequence they cut is checked against the real end).
template <std::size_t W, class Masks>
void scan_tail(ScanState& s, std::size_t i, Masks masks) {
  if (i >= s.n) return;
  alignas(32) unsigned char padded[W];
  std::memset(padded, 'a', W);
  std::memcpy(padded, s.p + i, s.n - i);
  std::uint32_t special = 0;
  std::uint32_t lf = 0;
  masks(padded, special, lf);
  const std::uint32_t keep = static_cast<std::uint32_t>((std::uint64_t{1} << (s.n - i)) - 1);
  if (scan_block(s, i, special & keep, lf & keep)) s.stop = s.n;
}

void sse2_masks(const unsigned char* q, std::uint32_t& special, std::uint32_t& lf) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  special = detail::special_mask(v);
  lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
}

void scan_sse2(ScanState& s) {
  std::size_t i = 0;
  for (; i + 16 <= s.n; i += 16) {
    std::uint32_t special = 0;
    std::uint32_t lf = 0;
    sse2_masks(s.p + i, special, lf);
    if (!scan_block(s, i, special, lf)) return;
  }
  s.stop = s.n;
  scan_tail<16>(s, i, sse2_masks);
}

__attribute__((target("avx2"))) inline void avx2_masks(const unsigned char* q, std::uint32_t& special,
                                                        std::uint32_t& lf) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);  // controls and, as signed, non-ASCII
  special = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(low, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F)))));
  lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
}

// The LF offsets of a 64-byte block holding no other special byte. Two
// are written whatever the count (the ends have room), so that the usual
// block of a log, with a line end or none, takes no branch on it.
// Returns where the next offset goes.
__attribute__((target("avx2,popcnt,bmi"))) inline std::uint32_t* write_ends64(std::uint32_t* out, std::size_t base,
                                                                             std::uint64_t lf) {
  const auto count = static_cast<std::size_t>(__builtin_popcountll(lf));
  for (int k = 0; k < 2; ++k) {
    // A set top bit keeps the count of trailing zeros defined once lf is spent.
    out[k] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctzll(lf | (1ull << 63))));
    lf &= lf - 1;
  }
  if (count > 2) {
    for (std::size_t k = 2; k < count; ++k) {
      out[k] = static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctzll(lf)));
      lf &= lf - 1;
    }
  }
  return out + count;
}

__attribute__((target("avx2,popcnt,bmi"))) void scan_avx2(ScanState& s) {
  std::size_t i = 0;
  // Two blocks at a time: text whose only special bytes are LFs (most of
  // a log) takes the short way. The state the short way uses is held in
  // locals (the offsets it stores could otherwise alias it, and it would
  // be read again from memory at every block) and handed back around the
  // long way.
  const unsigned char* const p = s.p;
  const std::size_t n = s.n;
  std::uint32_t* out = s.out;
  std::size_t skip = s.skip;
  for (; i + 64 <= n; i += 64) {
    std::uint32_t special0 = 0, lf0 = 0, special1 = 0, lf1 = 0;
    avx2_masks(p + i, special0, lf0);
    avx2_masks(p + i + 32, special1, lf1);
    if (((special0 ^ lf0) | (special1 ^ lf1)) == 0 && i >= skip) {
      out = write_ends64(out, i, std::uint64_t{lf0} | std::uint64_t{lf1} << 32);
      continue;
    }
    s.out = out;
    if (!scan_block(s, i, special0, lf0) || !scan_block(s, i + 32, special1, lf1)) return;
    out = s.out;
    skip = s.skip;
  }
  s.out = out;
  for (; i + 32 <= s.n; i += 32) {
    std::uint32_t special = 0;
    std::uint32_t lf = 0;
    avx2_masks(s.p + i, special, lf);
    if (!scan_block(s, i, special, lf)) return;
  }
  s.stop = s.n;
  scan_tail<32>(s, i, [](const unsigned char* q, std::uint32_t& special, std::uint32_t& lf) {
    // The tail is rare enough for the narrow masks, twice.
    std::uint32_t s0 = 0, l0 = 0, s1 = 0, l1 = 0;
    sse2_masks(q, s0, l0);
    sse2_masks(q + 16, s1, l1);
    special = s0 | s1 << 16;
    lf = l0 | l1 << 16;
  });
}

}  // namespace

namespace detail {

bool avx2_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

Simd best_simd() { return avx2_available() ? Simd::Avx2 : Simd::Sse2; }

Utf8Scan scan_utf8(std::string_view bytes, std::vector<std::uint32_t>& ends, Simd simd) {
  // One offset a byte at most, and the slack write_ends64 writes past them.
  if (ends.size() < bytes.size() + 2) ends.resize(bytes.size() + 2);
  ScanState s{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ends.data()};
  if (simd == Simd::Avx2) scan_avx2(s);
  else scan_sse2(s);
  return scan_result(s, ends);
}

}  // namespace detail

namespace {

class Utf8Decoder final : public Decoder {
 public:
  explicit Utf8Decoder(bool keep_text = true) : keep_text_(keep_text) {}

  bool decode(std::string_view bytes, bool last, std::string& out) override {
    // A sequence split by the previous chunk is completed first.
    while (!pending_.empty() && !bytes.empty()) {
      pending_.push_back(bytes.front());
      bytes.remove_prefix(1);
      std::size_t length = 0;
      const Step step = utf8_sequence(pending_, length);
      if (step == Step::Malformed) return false;
      if (step == Step::Complete) {
        if (keep_text_) out += pending_;
        pending_.clear();
      }
    }
    std::size_t pos = 0;
    std::size_t run = 0;  // start of the valid bytes not yet appended
    const std::size_t n = bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    while (pos < n) {
      // ASCII runs, eight bytes at a time.
      while (pos + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + pos, 8);
        if (word & 0x8080808080808080ull) break;
        pos += 8;
      }
      if (pos < n && p[pos] < 0x80) {
        ++pos;
        continue;
      }
      if (pos >= n) break;
      std::size_t length = 0;
      const Step step = utf8_sequence(bytes.substr(pos), length);
      if (step == Step::Malformed) {
        if (keep_text_) out.append(bytes.substr(run, pos - run));
        return false;
      }
      if (step == Step::Incomplete) {
        if (keep_text_) out.append(bytes.substr(run, pos - run));
        pending_.assign(bytes.substr(pos));
        return !last;
      }
      pos += length;
    }
    if (keep_text_) out.append(bytes.substr(run, n - run));
    return !(last && !pending_.empty());
  }

  // The one-pass scan of decode_lines, without its line ends.
  Checked decode_checked(std::string_view bytes, bool last, std::string& scratch) override {
    LineEnds unused;
    return decode_lines(bytes, last, scratch, unused);
  }

  Checked decode_lines(std::string_view bytes, bool last, std::string& scratch, LineEnds& ends) override {
    ends.plain = false;
    ends.count = 0;
    if (!pending_.empty() || !keep_text_) return Decoder::decode_checked(bytes, last, scratch);
    const detail::Utf8Scan scan = detail::scan_utf8(bytes, ends.offsets, simd_);
    if (!scan.ok) return {};
    if (scan.complete < bytes.size()) {
      pending_.assign(bytes.substr(scan.complete));
      if (last) return {};
    }
    ends.plain = scan.plain && !scan.binary;
    ends.count = scan.lines;
    return {true, scan.binary, bytes.substr(0, scan.complete)};
  }

 private:
  bool keep_text_;
  detail::Simd simd_ = detail::best_simd();
  std::string pending_;
};

// ---- UTF-16 --------------------------------------------------------------------

class Utf16Decoder final : public Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  bool decode(std::string_view bytes, bool last, std::string& out) override {
    for (char byte : bytes) {
      if (!have_byte_) {
        first_ = static_cast<unsigned char>(byte);
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const auto second = static_cast<unsigned char>(byte);
      const char16_t unit = big_endian_ ? static_cast<char16_t>(first_ << 8 | second)
                                        : static_cast<char16_t>(second << 8 | first_);
      if (lead_) {
        if (unit < 0xDC00 || unit > 0xDFFF) return false;
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(*lead_) - 0xD800) << 10) + (unit - 0xDC00));
        lead_.reset();
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        lead_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return false;
      } else {
        utf8::append(out, unit);
      }
    }
    return !(last && (have_byte_ || lead_));
  }

 private:
  bool big_endian_;
  bool have_byte_ = false;
  unsigned char first_ = 0;
  std::optional<char16_t> lead_;
};

// ---- Legacy encodings ------------------------------------------------------------

struct Override {
  Encoding encoding;
  std::uint8_t length;
  std::uint32_t bytes;
  std::array<char32_t, 2> cps;
  std::uint8_t count;  // 0: malformed
};

constexpr Override kOverrides[] = {
#include "diagnostics/diagnostics_pages/whatwg_overrides_impl.h"
};

const char* iconv_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::Windows1252: return "CP1252";
    case Encoding::Windows1251: return "CP1251";
    case Encoding::Gbk: return "GB18030";  // the standard decodes "gbk" as gb18030
    case Encoding::Big5: return "BIG5-HKSCS";
    case Encoding::ShiftJis: return "WINDOWS-31J";
    default: return "UTF-8";
  }
}

// The length of the sequence that starts with `s[0]`, or 0 while more bytes
// are needed to know it.
std::size_t legacy_length(Encoding encoding, std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  switch (encoding) {
    case Encoding::ShiftJis: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
    case Encoding::Big5: return b >= 0x81 && b <= 0xFE ? 2 : 1;
    case Encoding::Gbk:
      if (b < 0x81 || b > 0xFE) return 1;
      if (s.size() < 2) return 0;
      return static_cast<unsigned char>(s[1]) >= 0x30 && static_cast<unsigned char>(s[1]) <= 0x39 ? 4 : 2;
    default: return 1;
  }
}

class LegacyDecoder final : public Decoder {
 public:
  explicit LegacyDecoder(Encoding encoding) : encoding_(encoding), cd_(iconv_open("UTF-32LE", iconv_name(encoding))) {
    for (const auto& o : kOverrides)
      if (o.encoding == encoding) overrides_.push_back(&o);
  }
  ~LegacyDecoder() override {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  LegacyDecoder(const LegacyDecoder&) = delete;
  LegacyDecoder& operator=(const LegacyDecoder&) = delete;

  bool decode(std::string_view bytes, bool last, std::string& out) override {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    std::string_view in = bytes;
    if (!pending_.empty()) {
      // Complete a sequence the previous chunk split.
      while (!in.empty()) {
        const std::size_t need = legacy_length(encoding_, pending_);
        if (need != 0 && pending_.size() >= need) break;
        pending_.push_back(in.front());
        in.remove_prefix(1);
      }
      const std::size_t need = legacy_length(encoding_, pending_);
      if (need == 0 || pending_.size() < need) return !last;
      if (!sequence(pending_, out)) return false;
      pending_.clear();
    }
    while (!in.empty()) {
      const auto b = static_cast<unsigned char>(in.front());
      if (b < 0x80) {  // ASCII is itself in every one of these encodings
        out.push_back(static_cast<char>(b));
        in.remove_prefix(1);
        continue;
      }
      const std::size_t need = legacy_length(encoding_, in);
      if (need == 0 || in.size() < need) {
        pending_.assign(in);
        return !last;
      }
      if (!sequence(in.substr(0, need), out)) return false;
      in.remove_prefix(need);
    }
    return true;
  }

 private:
  bool sequence(std::string_view seq, std::string& out) {
    std::uint32_t key = 0;
    for (char c : seq) key = key << 8 | static_cast<unsigned char>(c);
    for (const Override* o : overrides_) {
      if (o->length == seq.size() && o->bytes == key) {
        if (o->count == 0) return false;
        for (std::size_t i = 0; i < o->count; ++i) utf8::append(out, o->cps[i]);
        return true;
      }
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 4> in_buf{};
    std::memcpy(in_buf.data(), seq.data(), seq.size());
    char* ip = in_buf.data();
    std::size_t il = seq.size();
    std::array<char, 32> out_buf{};
    char* op = out_buf.data();
    std::size_t ol = out_buf.size();
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return false;
    for (const char* q = out_buf.data(); q + 4 <= op; q += 4) {
      std::uint32_t cp = 0;
      std::memcpy(&cp, q, 4);
      utf8::append(out, static_cast<char32_t>(cp));
    }
    return true;
  }

  Encoding encoding_;
  iconv_t cd_;
  std::vector<const Override*> overrides_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<Decoder> make_decoder(Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8: return std::make_unique<Utf8Decoder>();
    case Encoding::Utf16Le: return std::make_unique<Utf16Decoder>(false);
    case Encoding::Utf16Be: return std::make_unique<Utf16Decoder>(true);
    default: return std::make_unique<LegacyDecoder>(encoding);
  }
}

Result<Detection> encoding(FileReader& reader, std::optional<LegacyLogEncoding> fallback, std::uint64_t check_bytes,
                           bool check_ends_file, const runtime::CancellationToken& cancel) {
  TVL_TRY(reader.fill());
  const std::string_view head = reader.buffered();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  const std::size_t n = head.size();
  std::optional<Detected> mark;
  if (n >= 4 && ((at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) ||
                 (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00)))
    return Detection{Utf32Refused{}};
  if (n >= 2 && at(0) == 0xFF && at(1) == 0xFE) mark = Detected{Encoding::Utf16Le, 2};
  else if (n >= 2 && at(0) == 0xFE && at(1) == 0xFF) mark = Detected{Encoding::Utf16Be, 2};
  else if (n >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) mark = Detected{Encoding::Utf8, 3};
  if (mark) {
    reader.consume(mark->mark);
    return Detection{*mark};
  }
  if (!fallback) return Detection{Detected{Encoding::Utf8, 0}};

  Utf8Decoder check(false);
  std::string unused;
  std::uint64_t checked = 0;
  bool valid = true;
  while (checked < check_bytes) {
    if (cancel.is_cancelled()) return fail(AppError::cancelled());
    TVL_TRY(reader.fill());
    const std::string_view buffered = reader.buffered();
    if (buffered.empty()) return fail(AppError::conflict(std::string(SHRANK_DURING_CHECK)));
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), check_bytes - checked));
    checked += take;
    // Only the real end of the file makes a sequence cut at the end of the
    // checked bytes malformed; a check cut short by its budget does not.
    if (!check.decode(buffered.substr(0, take), checked == check_bytes && check_ends_file, unused)) {
      valid = false;
      break;
    }
    reader.consume(take);
  }
  TVL_TRY(reader.rewind());
  if (valid) return Detection{Detected{Encoding::Utf8, 0}};
  return Detection{Detected{legacy_encoding(*fallback), 0, true}};
}

Decoder::Checked Decoder::decode_checked(std::string_view bytes, bool last, std::string& scratch) {
  scratch.clear();
  if (!decode(bytes, last, scratch)) return {};
  return {true, binary(scratch), scratch};
}

Decoder::Checked Decoder::decode_lines(std::string_view bytes, bool last, std::string& scratch, LineEnds& ends) {
  ends.plain = false;
  ends.count = 0;
  return decode_checked(bytes, last, scratch);
}

bool binary(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    // Sixteen bytes at a time while none is below 0x20 (b <= 0x1F exactly
    // when min(b, 0x1F) == b).
    if (pos + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
      if (mask == 0) {
        pos += 16;
        continue;
      }
      pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    const unsigned char b = p[pos++];
    if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) return true;
  }
  return false;
}

void PhysicalLine::reset_line() {
  text_.clear();
  chars_ = 0;
  started_ = false;
  truncated_ = false;
}

bool PhysicalLine::step(char32_t c, std::uint64_t limit) {
  const bool cr_was_pending = pending_cr_;
  pending_cr_ = false;
  if (c == U'\n' && cr_was_pending) return false;
  if (c == U'\n' || c == U'\r') {
    if (c == U'\r') pending_cr_ = true;
    return true;
  }
  started_ = true;
  if (chars_ >= limit) {
    truncated_ = true;
    return false;
  }
  if (escaped(c)) {
    std::string escape;
    append_escape(escape, c);
    for (char e : escape) {
      if (chars_ >= limit) {
        truncated_ = true;
        break;
      }
      text_.push_back(e);
      ++chars_;
    }
  } else {
    utf8::append(text_, c);
    ++chars_;
  }
  return false;
}

std::optional<LogLine> PhysicalLine::consume(char32_t c, std::uint64_t limit) {
  if (!step(c, limit)) return std::nullopt;
  LogLine line{++completed_, text_, truncated_};
  reset_line();
  return line;
}

std::optional<LogLine> PhysicalLine::finish() {
  if (!started_) return std::nullopt;
  LogLine line{++completed_, text_, truncated_};
  reset_line();
  return line;
}

}  // namespace tvl::diagnostics::paging
