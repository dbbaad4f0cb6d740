#pragma once
// tvl::diagnostics::paging text — the bytes of one log or load-order file
// turned into numbered physical lines: the choice of encoding (byte order
// mark, UTF-32 refusal, a bounded UTF-8 check before a legacy fallback),
// streaming decoders that report malformed input instead of replacing it,
// the binary check, and the line splitter with its per-line limit and its
// escapes for invisible control and direction characters. For UTF-8 the
// check of a chunk also finds its line ends, so that a plain chunk's lines
// reach the reader without a second look at their bytes.
//
// Log files are untrusted: nothing here interprets their content.
// Decoders follow the WHATWG Encoding Standard. UTF-8 and UTF-16 are our
// own; the legacy encodings go through glibc's iconv one sequence at a time
// (so no replacement character is ever produced), with a small table of the
// byte sequences where the standard's indexes differ from glibc.
//
// Thread safety: every object is used by one thread (the page worker).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/utf8/utf8.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "diagnostics/diagnostics_pages/text_scan_impl.h"
#include "platform/runtime/cancellation.h"

namespace tvl::diagnostics::paging {

// Reads this large keep the per-call costs (system call, cancellation and
// room checks) small next to the copying, and small enough that the
// buffers a page's lines keep (FileReader::lend) stay in the caches: with
// 128 KiB the kernel's copy into a fresh buffer cost more than the copy
// it saves.
inline constexpr std::size_t READ_BUFFER = 65536;

// A buffered reader of one open file descriptor (not owned). With line
// buffers it reads into their blocks, which lines can then keep as they
// are (lend) rather than copy.
class FileReader {
 public:
  explicit FileReader(int fd, std::shared_ptr<LineBuffers> buffers = nullptr)
      : fd_(fd), buffers_(std::move(buffers)) {}
  // Reads more when the buffer is empty (Io on failure); a no-op otherwise.
  Result<void> fill();
  std::string_view buffered() const { return std::string_view(buffer_.get() + begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  // Seeks to the start of the file and empties the buffer.
  Result<void> rewind();
  // Whether `text` lies in the buffer.
  bool holds(std::string_view text) const {
    return buffer_ && text.data() >= buffer_.get() && text.data() + text.size() <= buffer_.get() + READ_BUFFER;
  }
  // The buffer, for lines to keep: the next read goes into a fresh one.
  const std::shared_ptr<char[]>& lend() {
    lent_ = true;
    return buffer_;
  }

 private:
  int fd_;
  std::shared_ptr<LineBuffers> buffers_;
  std::shared_ptr<char[]> buffer_;
  bool lent_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class Encoding : std::uint8_t { Utf8, Utf16Le, Utf16Be, Windows1252, Windows1251, Gbk, Big5, ShiftJis };
// The WHATWG name in ASCII lower case: "utf-8", "utf-16le", "gbk", …
std::string_view encoding_name(Encoding encoding);
Encoding legacy_encoding(LegacyLogEncoding legacy);

struct Detected {
  Encoding encoding = Encoding::Utf8;
  std::size_t mark = 0;  // bytes of the byte order mark taken from the file
  bool fallback = false; // the legacy fallback was chosen
};
// A file starting with a UTF-32 byte order mark.
struct Utf32Refused {};
using Detection = std::variant<Detected, Utf32Refused>;

inline constexpr std::string_view UTF32_NOTE = "不支持 UTF-32 日志";
inline constexpr std::string_view SHRANK_DURING_CHECK = "文件在编码检查期间缩短";

// Chooses the encoding of a file whose reader stands at its start. With a
// fallback and no mark, the first `check_bytes` bytes are checked as UTF-8
// and the reader is rewound; a sequence cut at the end of the checked bytes
// is malformed only when `check_ends_file` (the check reaches the file's
// size at open). Errors: Io, Cancelled, Conflict SHRANK_DURING_CHECK.
Result<Detection> encoding(FileReader& reader, std::optional<LegacyLogEncoding> fallback, std::uint64_t check_bytes,
                           bool check_ends_file, const runtime::CancellationToken& cancel);

// A streaming decoder of one encoding. Keeps an incomplete sequence at the
// end of a chunk for the next one; with `last` it is malformed.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Appends the text of `bytes` to `out` (UTF-8); false at the first
  // malformed sequence (what was appended before it stays).
  virtual bool decode(std::string_view bytes, bool last, std::string& out) = 0;

  struct Checked {
    bool ok = false;      // false at the first malformed sequence
    bool binary = false;  // the text holds a byte `binary` refuses
    std::string_view text;
  };
  // Decodes `bytes` and applies the binary check. The text lies in `scratch`,
  // or, where the encoding allows (UTF-8), in `bytes` itself: valid UTF-8 is
  // checked in place in one pass. `text` is valid until the next call.
  virtual Checked decode_checked(std::string_view bytes, bool last, std::string& scratch);

  // The line ends of a chunk's text, found while it was checked.
  struct LineEnds {
    // The text's only line ends are the LFs at the first `count` offsets
    // (a CR only right before one of them), and it holds no character
    // shown as an escape.
    bool plain = false;
    std::size_t count = 0;
    std::vector<std::uint32_t> offsets;  // reused from chunk to chunk
  };
  // As decode_checked; where the encoding allows (UTF-8 with no sequence
  // left over from the previous chunk) the same pass also finds the line
  // ends, otherwise `ends.plain` is false.
  virtual Checked decode_lines(std::string_view bytes, bool last, std::string& scratch, LineEnds& ends);
};
std::unique_ptr<Decoder> make_decoder(Encoding encoding);

// Whether decoded text holds a byte below 0x20 other than TAB, LF and CR.
bool binary(std::string_view text);

// Where `PhysicalLine::consume_lines` puts lines: `line(view)` takes one;
// `lines(text, begin, ends, first)` takes a run of untruncated lines of
// `text` numbered from `first`, the first starting at `begin` and each
// ending at the LF at the next offset of `ends`, or at the CR of a CR LF
// there (run_line); the next starts after the LF. Both return
// Result<void>; an error stops the splitter.
template <class S>
concept LineSink = requires(S& s, const LineView& line, std::string_view text, std::span<const std::uint32_t> ends) {
  { s.line(line) } -> std::same_as<Result<void>>;
  { s.lines(text, std::size_t{}, ends, std::uint64_t{}) } -> std::same_as<Result<void>>;
};

// The line splitter of one file, from its first byte to its end.
class PhysicalLine {
 public:
  // Feeds one character; a completed line, or none.
  std::optional<LogLine> consume(char32_t c, std::uint64_t limit);
  // At the end of the file: the last line when characters followed the last
  // line end.
  std::optional<LogLine> finish();
  // Feeds every character of valid UTF-8 text, as `consume` would one by
  // one, calling `on_line(LineView) -> Result<void>` for each completed
  // line; stops at its first error. The view is valid during the call: it
  // lies in `text` (a plain line read whole) or in the splitter.
  template <class OnLine>
  Result<void> consume_text(std::string_view text, std::uint64_t limit, OnLine&& on_line);
  // As consume_text, for text whose only line ends are the LFs at `ends`
  // (with a CR only right before one) and which holds no character shown
  // as an escape (Decoder::LineEnds::plain): its lines are not scanned
  // again, and runs of lines within the limit go to the sink together
  // (LineSink).
  template <class Sink>
  Result<void> consume_lines(std::string_view text, std::span<const std::uint32_t> ends, std::uint64_t limit,
                             Sink& sink);
  std::uint64_t completed() const { return completed_; }

 private:
  // Feeds one character; true when it ended a line, which is then in
  // `text_` and `truncated_` until `reset_line`.
  bool step(char32_t c, std::uint64_t limit);
  void reset_line();
  template <class OnLine>
  Result<void> emit(OnLine& on_line) {
    ++completed_;
    auto r = on_line(LineView{completed_, text_, truncated_});
    reset_line();
    return r;
  }

  std::string text_;
  std::uint64_t chars_ = 0;
  std::uint64_t completed_ = 0;
  bool pending_cr_ = false;
  bool started_ = false;
  bool truncated_ = false;
};

template <class OnLine>
Result<void> PhysicalLine::consume_text(std::string_view text, std::uint64_t limit, OnLine&& on_line) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (!started_) {
      // At a line start: a line of plain text that ends in this text goes
      // out as a view of it, never copied here. Its bytes within the limit
      // mean its characters are too.
      if (pending_cr_ && p[pos] == '\n') {
        pending_cr_ = false;
        ++pos;
        continue;
      }
      const std::size_t end = detail::plain_end(p, pos, n);
      if (end < n && (p[end] == '\n' || p[end] == '\r') && end - pos <= limit) {
        pending_cr_ = p[end] == '\r';
        ++completed_;
        TVL_TRY(on_line(LineView{completed_, text.substr(pos, end - pos), false}));
        pos = end + 1;
        continue;
      }
    }
    // A run of bytes that are never escaped nor line ends is appended whole.
    std::uint64_t run_chars = 0;
    const std::size_t end = detail::plain_run(p, pos, n, run_chars);
    if (end > pos && chars_ + run_chars <= limit) {
      pending_cr_ = false;
      started_ = true;
      text_.append(text.substr(pos, end - pos));
      chars_ += run_chars;
      pos = end;
      continue;
    }
    if (end == pos && p[pos] == '\n') {
      // The common line end, without decoding: as `consume` takes it.
      const bool cr_was_pending = std::exchange(pending_cr_, false);
      ++pos;
      if (!cr_was_pending) TVL_TRY(emit(on_line));
      continue;
    }
    const std::size_t stop = end > pos ? end : pos + 1;
    while (pos < stop) {
      const auto d = utf8::decode(text, pos);
      pos += d.length;
      if (step(d.cp, limit)) TVL_TRY(emit(on_line));
    }
  }
  return {};
}

template <class Sink>
Result<void> PhysicalLine::consume_lines(std::string_view text, std::span<const std::uint32_t> ends,
                                         std::uint64_t limit, Sink& sink) {
  static_assert(LineSink<Sink>);
  const auto one = [&](const LineView& line) { return sink.line(line); };
  std::size_t pos = 0;
  std::size_t k = 0;
  if (started_ || pending_cr_) {
    // The line the previous chunk began, or the LF of its CR.
    if (ends.empty()) return consume_text(text, limit, one);
    TVL_TRY(consume_text(text.substr(0, ends[0] + 1), limit, one));
    pos = ends[0] + 1;
    k = 1;
  }
  while (k < ends.size()) {
    // The lines from k whose bytes are within the limit (so are their
    // characters) go out together; a longer one is cut character by
    // character.
    std::size_t m = k;
    std::size_t next = pos;
    while (m < ends.size() && ends[m] - next <= limit) next = ends[m++] + 1;
    if (m > k) {
      const std::uint64_t first = completed_ + 1;
      completed_ += m - k;
      TVL_TRY(sink.lines(text, pos, ends.subspan(k, m - k), first));
      pos = next;
      k = m;
      continue;
    }
    TVL_TRY(consume_text(text.substr(pos, ends[k] + 1 - pos), limit, one));
    pos = ends[k++] + 1;
  }
  if (pos < text.size()) return consume_text(text.substr(pos), limit, one);
  return {};
}

}  // namespace tvl::diagnostics::paging
