// Encoding detection, the decoders, the binary check and the line splitter.

#include "diagnostics/diagnostics_pages/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::diagnostics::paging {
namespace {

using error::Kind;
using test::IsError;

// Owns the descriptor for the length of a test. The FileReader gets the bare number, so this
// object has to outlive the reader. A failed open leaves -1, which the destructor skips.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

Result<Detection> detect(const test::TempDir& dir, std::string_view bytes, std::optional<LegacyLogEncoding> fallback,
                         std::size_t* left_at = nullptr) {
  const auto path = dir / "f.log";
  test::write_file(path, bytes);
  OpenFile file(path);
  FileReader reader(file.fd);
  // The budget is the whole file, and `true` says that nothing follows it, so a sequence cut at
  // the end counts as malformed. The budget test further down passes false for the opposite case.
  auto r = encoding(reader, fallback, bytes.size(), true, runtime::CancellationToken());
  // Finds where detection left the reader. These files are small enough for one fill to bring in
  // all that remains, so the position is the size minus what is buffered. For a UTF-8 mark and
  // "hi" that is 5 - 2 = 3, just after the mark.
  if (left_at && r) {
    (void)reader.fill();
    *left_at = bytes.size() - reader.buffered().size();
  }
  return r;
}

TEST(EncodingDetection, MarksUtf32AndFallbackChecks) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<LegacyLogEncoding> fallback;
    std::optional<Encoding> encoding;  // none: UTF-32 refusal
    std::size_t mark;
  };
  // Inputs with a NUL before their end carry an explicit length, as a bare literal would stop at
  // the NUL. The UTF-32LE mark begins with the UTF-16LE mark FF FE, so the longer one has to be
  // ruled out first. An incomplete mark is ordinary content and leaves mark at 0.
  const std::vector<Case> cases = {
      {"utf-8 mark", "\xEF\xBB\xBFhi", {}, Encoding::Utf8, 3},
      {"utf-16le mark", std::string("\xFF\xFEh\0i\0", 6), {}, Encoding::Utf16Le, 2},
      {"utf-16be mark", std::string("\xFE\xFF\0h\0i", 6), {}, Encoding::Utf16Be, 2},
      {"utf-32le mark", std::string("\xFF\xFE\0\0", 4), {}, std::nullopt, 0},
      {"utf-32be mark", std::string("\0\0\xFE\xFF", 4), {}, std::nullopt, 0},
      {"ff fe then text", "\xFF\xFEz\x00", {}, Encoding::Utf16Le, 2},
      {"three-byte utf-8 mark alone", "\xEF\xBB\xBF", {}, Encoding::Utf8, 3},
      {"two bytes of a mark", "\xEF\xBB", {}, Encoding::Utf8, 0},
      {"nul first without the whole mark", std::string("\0\0\xFE\x01", 4), {}, Encoding::Utf8, 0},
      {"fallback, valid utf-8", "caf\xC3\xA9", LegacyLogEncoding::Windows1252, Encoding::Utf8, 0},
      {"fallback, single e9", "\xE9", LegacyLogEncoding::Windows1252, Encoding::Windows1252, 0},
      {"fallback, cut sequence at end", "ab\xE2\x82", LegacyLogEncoding::Gbk, Encoding::Gbk, 0},
      {"no fallback, e9", "\xE9", {}, Encoding::Utf8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::size_t left_at = 0;
    TVL_ASSIGN_OR_FAIL(auto d, detect(dir, c.bytes, c.fallback, &left_at));
    if (!c.encoding) {
      EXPECT_TRUE(std::holds_alternative<Utf32Refused>(d));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Detected>(d));
    EXPECT_EQ(std::get<Detected>(d).encoding, *c.encoding);
    EXPECT_EQ(std::get<Detected>(d).mark, c.mark);
    // The flag tells that the fallback was really used, not merely configured. Valid UTF-8 with
    // Windows-1252 as fallback is reported as UTF-8 with the flag unset.
    EXPECT_EQ(std::get<Detected>(d).fallback, c.fallback.has_value() && *c.encoding != Encoding::Utf8);
    EXPECT_EQ(left_at, c.mark);  // after the mark, or rewound to the start
  }
}

TEST(EncodingDetection, FileShrinkingDuringTheCheckIsAConflict) {
  test::TempDir dir;
  const auto path = dir / "f.log";
  test::write_file(path, std::string(40000, 'a'));
  OpenFile file(path);
  // Truncates after the open, while the caller still believes in 40000 bytes. The check runs into
  // the end of the file at 100 bytes and must report a conflict, not decide on the part it saw.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  FileReader reader(file.fd);
  EXPECT_THAT(encoding(reader, LegacyLogEncoding::Big5, 40000, true, runtime::CancellationToken()),
              IsError(Kind::Conflict, "文件在编码检查期间缩短"));
}

TEST(FileReader, ALentBufferKeepsItsBytesWhileTheNextReadsGoElsewhere) {
  test::TempDir dir;
  std::string bytes;
  // Numbered lines make the three buffers' contents differ, so a buffer that was overwritten shows
  // up in the comparisons. The length guarantees three full reads.
  for (std::size_t i = 0; bytes.size() < 3 * READ_BUFFER; ++i) bytes += fmt::format("line {}\n", i);
  const auto path = dir / "f.log";
  test::write_file(path, bytes);
  OpenFile file(path);
  const auto buffers = LineBuffers::make(4 * READ_BUFFER, 0);
  FileReader reader(file.fd, buffers);
  ASSERT_TRUE(reader.fill());
  const std::string_view first = reader.buffered();
  ASSERT_EQ(first.size(), READ_BUFFER);
  EXPECT_TRUE(reader.holds(first.substr(10, 20)));
  // The view points into the test's own string. holds() is about the memory a view lies in, not
  // about equal text.
  EXPECT_FALSE(reader.holds(std::string_view(bytes)));
  // Lending shares ownership of the current buffer. From here on the reader must not read into it
  // again, which is what keeps `first` and other views into it valid after consume() and the next
  // fill().
  std::shared_ptr<char[]> kept = reader.lend();
  reader.consume(first.size());
  ASSERT_TRUE(reader.fill());
  EXPECT_NE(reader.buffered().data(), first.data());
  EXPECT_EQ(reader.buffered(), std::string_view(bytes).substr(READ_BUFFER, READ_BUFFER));
  EXPECT_EQ(std::string_view(kept.get(), READ_BUFFER), std::string_view(bytes).substr(0, READ_BUFFER));
  // Not lent again: the third read reuses the second buffer.
  const char* second = reader.buffered().data();
  reader.consume(READ_BUFFER);
  ASSERT_TRUE(reader.fill());
  EXPECT_EQ(reader.buffered().data(), second);
  // The lent buffer comes back to the buffers once its holder drops it.
  EXPECT_EQ(buffers->idle_text_bytes(), 0u);
  kept.reset();
  // One buffer is idle now, the one just dropped. The second is still in the reader's hands and is
  // not counted.
  EXPECT_EQ(buffers->idle_text_bytes(), READ_BUFFER);
}

TEST(EncodingDetection, ACheckCutByItsBudgetDoesNotMakeAFallback) {
  test::TempDir dir;
  // A valid three-byte character straddles the checked budget of 4 bytes.
  const std::string bytes = "abc\xE2\x82\xAC";
  const auto path = dir / "f.log";
  test::write_file(path, bytes);
  OpenFile file(path);
  FileReader reader(file.fd);
  // The budget takes in "abc" and E2 alone. With `false` for the end of the file, that cut
  // sequence proves nothing against UTF-8, so Windows-1252 must not be chosen.
  TVL_ASSIGN_OR_FAIL(auto d, encoding(reader, LegacyLogEncoding::Windows1252, 4, false, runtime::CancellationToken()));
  EXPECT_EQ(std::get<Detected>(d).encoding, Encoding::Utf8);
}

// Feeds the bytes to one decoder in pieces and flags the last piece, which is what turns a
// sequence cut at the end into an error. Malformed input gives nullopt and drops the text decoded
// so far. The default chunk takes everything at once, and `pos == 0` lets empty input through the
// decoder once.
std::optional<std::string> decode_all(Encoding e, std::string_view bytes, std::size_t chunk = SIZE_MAX) {
  auto d = make_decoder(e);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size() || pos == 0; pos += chunk) {
    const auto part = bytes.substr(pos, chunk);
    if (!d->decode(part, pos + part.size() >= bytes.size(), out)) return std::nullopt;
    if (bytes.empty()) break;
  }
  return out;
}

TEST(Decoders, DecodeWithoutReplacementAcrossChunks) {
  struct Case {
    std::string name;
    Encoding encoding;
    std::string bytes;
    std::optional<std::string> text;  // none: malformed
  };
  // The UTF-16LE case holds the units D83D DE00: 3D shifted left by ten is F400, plus 200 plus
  // 10000 gives U+1F600. In the WHATWG tables some single bytes map to C1 controls, such as 81 in
  // windows-1252, and 80 is the euro sign in GBK but an error in Big5. Big5 8862 yields two code
  // points, so output can't be assumed to be one per sequence.
  const std::vector<Case> cases = {
      {"utf-8", Encoding::Utf8, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"utf-8 lone e9", Encoding::Utf8, "a\xE9", std::nullopt},
      {"utf-8 cut at end", Encoding::Utf8, "a\xE2\x82", std::nullopt},
      {"utf-8 surrogate", Encoding::Utf8, "\xED\xA0\x80", std::nullopt},
      {"utf-8 overlong", Encoding::Utf8, "\xC0\xAF", std::nullopt},
      {"utf-16le", Encoding::Utf16Le, std::string("h\0i\0=\xD8\x00\xDE", 8), "hi\xF0\x9F\x98\x80"},
      {"utf-16be", Encoding::Utf16Be, std::string("\0h\0i", 4), "hi"},
      {"utf-16le lone trail surrogate", Encoding::Utf16Le, std::string("\x00\xDC", 2), std::nullopt},
      {"utf-16le odd byte", Encoding::Utf16Le, std::string("h\0i", 3), std::nullopt},
      {"windows-1252", Encoding::Windows1252, "caf\xE9 \x80 \x81", "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81"},
      {"windows-1251", Encoding::Windows1251, "\xC0\x98", "\xD0\x90\xC2\x98"},
      {"gbk two bytes", Encoding::Gbk, "\xC4\xE3\x80", "\xE4\xBD\xA0\xE2\x82\xAC"},
      {"gbk four bytes", Encoding::Gbk, "\x81\x30\x81\x30", "\xC2\x80"},
      {"gbk ff", Encoding::Gbk, "\xFF", std::nullopt},
      {"big5", Encoding::Big5, "\xA4\x40", "\xE4\xB8\x80"},
      {"big5 two code points", Encoding::Big5, "\x88\x62", "\xC3\x8A\xCC\x84"},
      {"big5 80", Encoding::Big5, "\x80", std::nullopt},
      {"shift_jis", Encoding::ShiftJis, "\x82\xA0\xB1\x80", "\xE3\x81\x82\xEF\xBD\xB1\xC2\x80"},
      {"shift_jis cut", Encoding::ShiftJis, "\x82", std::nullopt},
  };
  for (const auto& c : cases) {
    // Chunks of 1 break up every multi-byte sequence, so the decoder has to carry its state over
    // several calls. Chunks of 3 cut a four-byte sequence elsewhere: GBK 81 30 81 30 arrives as 81
    // 30 81 and then 30.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(fmt::format("{} in chunks of {}", c.name, chunk));
      EXPECT_EQ(decode_all(c.encoding, c.bytes, chunk), c.text);
    }
  }
}

// The one-pass decoding the reader uses must give exactly what decoding and
// then the binary check give, wherever the chunks are cut (the in-place UTF-8
// path hands over a sequence cut at a chunk's end to the next chunk).
TEST(Decoders, CheckedDecodingAgreesWithDecodeThenTheBinaryCheck) {
  const std::string wide = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The runs of 'a' put the special byte on either side of a multiple of 16: 15 of them place the
  // control at offset 15, 16 place DEL at offset 16, and 31 place the tab at offset 31. The chunk
  // sizes 16 and 17 then move these boundaries against the chunks.
  const std::vector<std::pair<Encoding, std::string>> inputs = {
      {Encoding::Utf8, wide + std::string(20, 'a') + wide},
      {Encoding::Utf8, std::string(15, 'a') + "\x01" + std::string(16, 'b')},
      {Encoding::Utf8, std::string(31, 'a') + "\t\r\n" + wide + "\x1b[0m"},
      {Encoding::Utf8, std::string(16, 'a') + "\x7F\xC2\x85\n" + wide},
      {Encoding::Utf8, std::string(17, 'a') + "\xE2\x82"},
      {Encoding::Utf8, std::string(40, 'a') + "\xC0\xAF" + std::string(4, '\0')},
      {Encoding::Utf8, std::string(3, '\0') + "\xE9"},
      {Encoding::Windows1252, "caf\xE9 \x01 \x80"},
      {Encoding::Utf16Le, std::string("h\0\x01\0", 4)},
  };
  for (const auto& [e, bytes] : inputs) {
    const auto plain = decode_all(e, bytes);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{17}, bytes.size()}) {
      SCOPED_TRACE(fmt::format("{} {:?} in chunks of {}", encoding_name(e), bytes, chunk));
      auto d = make_decoder(e);
      std::string text;
      std::string scratch;
      bool ok = true;
      bool controls = false;
      // Stops at the first malformed chunk, as a decoder that has failed is not fed any further.
      for (std::size_t pos = 0; pos < bytes.size() && ok; pos += chunk) {
        const auto part = std::string_view(bytes).substr(pos, chunk);
        const auto checked = d->decode_checked(part, pos + part.size() >= bytes.size(), scratch);
        ok = checked.ok;
        // The binary verdict covers one chunk, so it is gathered over all of them before it is
        // compared with the check of the whole text.
        controls = controls || checked.binary;
        // The text is a view, so it is copied before the next call gets the same scratch string.
        if (ok) text.append(checked.text);
      }
      EXPECT_EQ(ok, plain.has_value());
      // Malformed input has no complete text to compare, so there it is enough that both ways
      // refuse it.
      if (plain && ok) {
        EXPECT_EQ(text, *plain);
        EXPECT_EQ(controls, binary(*plain));
      }
    }
  }
}

// The decoders against the WHATWG indexes over every one- and two-byte
// input: each input, then "E" or its code points, one line each, hashed.
// The digests were made from the reference implementation of the standard's
// decoders (fatal mode).
TEST(Decoders, MatchTheStandardOverEveryOneAndTwoByteInput) {
  const std::vector<std::pair<Encoding, std::string>> digests = {
      {Encoding::Windows1252, "c1c83af2a185a2cd3c30b97fff4d0110c90a947b6a90f9f9e9344855c657c974"},
      {Encoding::Windows1251, "3f98987c4cc8cc6e643bf7326f4d498502957a2c07acbb088c574104432b33e3"},
      {Encoding::Gbk, "fa21c5384475edf7e2209979aaa873d97699728494c40ead50df0fec31c4ca94"},
      {Encoding::Big5, "e7faf12eef72907e7f56e03642d259d7b13dcb8a7e92dea6f0daf9d4c305190f"},
      {Encoding::ShiftJis, "b00b4db393d78c8b82cfd7f2aebcfd97389771e7d65fa5b1538c57cf6e9237e4"},
  };
  for (const auto& [e, digest] : digests) {
    SCOPED_TRACE(std::string(encoding_name(e)));
    std::string listing;
    // Appends one entry: the input in hex, a tab, then the code points in hex without padding, or
    // E. Windows-1252 80 gives "80", tab, "20AC"; Big5 8862 gives "8862", tab, "CA 304". The
    // digests cover this text byte for byte, so any change of format or order breaks all five.
    auto line = [&](std::string_view bytes) {
      for (char b : bytes) listing += fmt::format("{:02X}", static_cast<unsigned char>(b));
      listing += '\t';
      auto text = decode_all(e, bytes);
      if (!text) {
        listing += "E\n";
        return;
      }
      bool first = true;
      for (std::size_t pos = 0; pos < text->size();) {
        const auto d = utf8::decode(*text, pos);
        listing += fmt::format("{}{:X}", first ? "" : " ", static_cast<std::uint32_t>(d.cp));
        first = false;
        pos += d.length;
      }
      listing += '\n';
    };
    // The order is part of the digest: first the 256 single bytes, then the 65536 pairs with the
    // first byte in the outer loop. Each input gets a fresh decoder, so a lone lead byte is judged
    // as cut at the end.
    for (int a = 0; a < 256; ++a) line(std::string(1, static_cast<char>(a)));
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) line(std::string{static_cast<char>(a), static_cast<char>(b)});
    EXPECT_EQ(util::sha256_bytes(listing), digest);
  }
}

// Four-byte sequences are beyond the exhaustive test above, which stops at two bytes. By the
// standard's formula 82 35 90 37 has the pointer ((1 * 10 + 5) * 126 + 15) * 10 + 7 = 19057, and
// the ranges index leads from there to U+9FB4.
TEST(Decoders, Gb18030FourByteSequencesWhereGlibcDiffers) {
  EXPECT_EQ(decode_all(Encoding::Gbk, "\x82\x35\x90\x37"), "\xE9\xBE\xB4");  // U+9FB4
  EXPECT_EQ(decode_all(Encoding::Gbk, "\x84\x31\x82\x36"), "\xEF\xB8\x90");  // U+FE10
}

TEST(BinaryCheck, ControlCharactersOtherThanTabAndLineEnds) {
  EXPECT_FALSE(binary("a\tb\r\nc"));
  EXPECT_TRUE(binary(std::string("a\0b", 3)));
  EXPECT_TRUE(binary("a\x1b[0m"));
  // The control stands at offset 17, beyond the first 16 bytes, so a check that works in blocks
  // also has to look at the remainder.
  EXPECT_TRUE(binary(std::string(17, 'a') + "\x01"));
  EXPECT_FALSE(binary(std::string(17, 'a') + "\t\r\n" + std::string(9, 'b')));
}

// Splits the same text in one of two ways, as a whole through consume_text or one code point at a
// time through consume, so that the tests can demand equal results. finish() then yields a last
// line that has no line end.
std::vector<LogLine> split(std::string_view text, std::uint64_t limit, bool bulk) {
  PhysicalLine splitter;
  std::vector<LogLine> lines;
  if (bulk) {
    TVL_MUST(splitter.consume_text(text, limit, [&](LineView l) -> Result<void> {
      // The LogLine takes its own copy, because the view is only handed over for the length of the
      // callback.
      lines.push_back(LogLine(l));
      return {};
    }));
  } else {
    for (std::size_t pos = 0; pos < text.size();) {
      const auto d = utf8::decode(text, pos);
      if (auto l = splitter.consume(d.cp, limit)) lines.push_back(*l);
      pos += d.length;
    }
  }
  if (auto l = splitter.finish()) lines.push_back(*l);
  return lines;
}

TEST(LineSplitting, LineEndsLimitsAndEscapes) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::vector<LogLine> lines;
  };
  const std::vector<Case> cases = {
      {"cr lf", "a\r\nb", 100, {{1, "a", false}, {2, "b", false}}},
      {"cr", "a\rb", 100, {{1, "a", false}, {2, "b", false}}},
      {"cr cr", "a\r\rb", 100, {{1, "a", false}, {2, "", false}, {3, "b", false}}},
      {"lf cr lf", "a\n\r\nb", 100, {{1, "a", false}, {2, "", false}, {3, "b", false}}},
      {"single lf", "\n", 100, {{1, "", false}}},
      {"no line end", "abc", 100, {{1, "abc", false}}},
      {"pending cr at end", "a\r", 100, {{1, "a", false}}},
      {"cut", "abcdef", 3, {{1, "abc", true}}},
      {"cut inside an escape", "x\xE2\x80\xAE", 3, {{1, "x\\u", true}}},
      {"escape fits, y dropped", "x\x7Fy", 7, {{1, "x\\u{7f}", true}}},
      {"escape cut", "x\x7Fy", 6, {{1, "x\\u{7f", true}}},
      {"tab kept", "a\tb", 3, {{1, "a\tb", false}}},
      {"c1 control", "x\xC2\x85y", 100, {{1, "x\\u{85}y", false}}},
      {"multi-byte counted as characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, {{1, "\xC3\xA9\xC3\xA9", true}}},
      {"escape at the limit", "ab\x1b", 2, {{1, "ab", true}}},
      {"long run cut inside a word", "abcdefghijklmnopq", 10, {{1, "abcdefghij", true}}},
      {"escape after a word", "abcdefgh\x1bij\nklmnopqrstuvwxyz", 100,
       {{1, "abcdefgh\\u{1b}ij", false}, {2, "klmnopqrstuvwxyz", false}}},
  };
  for (const auto& c : cases) {
    for (bool bulk : {false, true}) {
      SCOPED_TRACE(c.name + (bulk ? " (text)" : " (characters)"));
      EXPECT_EQ(split(c.text, c.limit, bulk), c.lines);
    }
  }
}

TEST(LineSplitting, CrLfSplitBetweenChunksIsOneLineEnd) {
  PhysicalLine splitter;
  std::vector<LogLine> lines;
  auto collect = [&](LineView l) -> Result<void> {
    lines.push_back(LogLine(l));
    return {};
  };
  TVL_ASSERT_OK(splitter.consume_text("a\r", 100, collect));
  TVL_ASSERT_OK(splitter.consume_text("\nb", 100, collect));
  if (auto l = splitter.finish()) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<LogLine>{{1, "a", false}, {2, "b", false}}));
}

// The reader's way through a text cut into chunks at `cuts`: the UTF-8
// decoder's check, then the run path of the splitter for plain chunks and
// the character path for the others. (Controls other than TAB, LF and CR
// never get this far: the check refuses them as binary.)
struct Collect {
  std::vector<LogLine>& out;
  Result<void> line(const LineView& l) {
    out.push_back(LogLine(l));
    return {};
  }
  // Takes a run of whole lines at once. `ends` holds the offsets of the LFs and `first` the number
  // of the first line: with begin 0 and ends 2 and 5, "ab\ncd\n" gives [0, 2) and [3, 5). The cut
  // flag is fixed to false, so the splitter may pass only lines within the limit here and must
  // send longer ones through line().
  Result<void> lines(std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                     std::uint64_t first) {
    for (const auto end : ends) {
      out.push_back({first++, std::string(run_line(text, begin, end)), false});
      begin = end + 1;
    }
    return {};
  }
};

// `cuts` must be in ascending order and within the text; n cuts make n + 1 chunks. One decoder and
// one splitter serve all chunks, since a character or a CR LF may be cut in two. A cut at the very
// end adds an empty chunk.
std::vector<LogLine> read_in_chunks(std::string_view bytes, const std::vector<std::size_t>& cuts, std::uint64_t limit,
                                    std::size_t* plain_chunks = nullptr) {
  auto decoder = make_decoder(Encoding::Utf8);
  PhysicalLine splitter;
  std::string scratch;
  Decoder::LineEnds ends;
  std::vector<LogLine> lines;
  Collect sink{lines};
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const auto checked = decoder->decode_lines(bytes.substr(from, to - from), to == bytes.size(), scratch, ends);
    EXPECT_TRUE(checked.ok && !checked.binary);
    if (ends.plain) {
      if (plain_chunks) ++*plain_chunks;
      // `offsets` can be longer than this chunk needs, so only its first `count` entries are
      // passed on.
      TVL_MUST(splitter.consume_lines(checked.text, std::span(ends.offsets.data(), ends.count), limit, sink));
    } else {
      TVL_MUST(splitter.consume_text(checked.text, limit, [&](const LineView& l) { return sink.line(l); }));
    }
    from = to;
  }
  if (auto l = splitter.finish()) lines.push_back(*l);
  return lines;
}

TEST(LineSplitting, ChunkCutsAnywhereGiveTheLinesOfTheCharacterSplitter) {
  struct Case {
    std::string name;
    std::string text;
    bool has_plain_chunks;
  };
  // In the first text DEL, C1 and bidirectional controls pass the binary check but need escaping,
  // which sends their chunks down the character path. Its flag only means that the number of plain
  // chunks is not asserted.
  const std::vector<Case> cases = {
      {"crlf, multi-byte and escapes",
       "ab\r\ncd\r\n\r\n\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97\n[0m\x7f\x7f\n"
       "x\xC2\x85y\xE2\x80\xAEz\xE2\x81\xA6\r\rq\r\n\t\xF0\x9F\x98\x80 long line of many characters\n"
       "\xE2\x80\x94\xC2\xA0 plain punctuation\nend",
       false},
      {"plain lines of every length",
       "\n\na\nab\nabc\nabcd\nabcdefgh\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\n"
       "cr lf\r\n\r\nabcdef\r\nabcdefg\r\n"
       "abcdefghijklmnopqrstuvwxyz0123456789 abcdefghijklmnopqrstuvwxyz\n\tx\n\xE2\x80\x94\nlast",
       true},
  };
  for (const auto& c : cases) {
    for (const std::uint64_t limit : {4u, 7u, 100u}) {
      SCOPED_TRACE(fmt::format("{}, limit {}", c.name, limit));
      const auto expected = split(c.text, limit, false);
      std::size_t plain_chunks = 0;
      EXPECT_EQ(read_in_chunks(c.text, {}, limit, &plain_chunks), expected);
      for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        SCOPED_TRACE(fmt::format("cut at {}", cut));
        EXPECT_EQ(read_in_chunks(c.text, {cut}, limit, &plain_chunks), expected);
        // Small distances give chunks of one to three bytes, which fall inside a CR LF or a
        // multi-byte character. A distance of 17 gives a middle chunk just longer than 16 bytes.
        for (const std::size_t second : {cut + 1, cut + 2, cut + 3, cut + 17}) {
          if (second <= c.text.size()) {
            EXPECT_EQ(read_in_chunks(c.text, {cut, second}, limit, &plain_chunks), expected);
          }
        }
      }
      if (c.has_plain_chunks) {
        // Guards against the test passing through the character path alone. There are size + 1
        // positions for the first cut, so this asks for at least one plain chunk per position on
        // average.
        EXPECT_GT(plain_chunks, c.text.size());
      }
    }
  }
}

// What the UTF-8 check and a byte-by-byte look at its text say of `bytes`.
detail::Utf8Scan reference_scan(std::string_view bytes, std::vector<std::uint32_t>& ends) {
  std::string scratch;
  // Passing false for the end means that a sequence cut at the end is held back instead of
  // refused. The text then stops before it: "a" followed by C3 gives a complete length of 1.
  const auto checked = make_decoder(Encoding::Utf8)->decode_checked(bytes, false, scratch);
  detail::Utf8Scan r;
  r.ok = checked.ok;
  r.binary = checked.binary;
  r.complete = checked.text.size();
  r.plain = true;
  ends.clear();
  for (std::size_t pos = 0; checked.ok && pos < checked.text.size();) {
    const auto d = utf8::decode(checked.text, pos);
    // A CR as the last character makes the chunk not plain, because substr gives an empty string
    // there and the LF may only come with the next chunk. Controls below 0x20 are left to the
    // binary flag, hence the lower bound on the escape test.
    if (d.cp == U'\n') ends.push_back(static_cast<std::uint32_t>(pos));
    else if ((d.cp == U'\r' && checked.text.substr(pos + 1, 1) != "\n") || (d.cp >= 0x20 && escaped(d.cp)))
      r.plain = false;
    pos += d.length;
  }
  r.lines = ends.size();
  return r;
}

void expect_scans_agree(std::string_view bytes) {
  std::vector<std::uint32_t> want;
  const auto expected = reference_scan(bytes, want);
  // SSE2 is run on every machine, AVX2 only where the processor has it, so a run without AVX2 says
  // nothing about that path.
  std::vector<detail::Simd> widths = {detail::Simd::Sse2};
  if (detail::avx2_available()) widths.push_back(detail::Simd::Avx2);
  for (const auto simd : widths) {
    SCOPED_TRACE(simd == detail::Simd::Sse2 ? "sse2" : "avx2");
    std::vector<std::uint32_t> ends;
    const auto got = detail::scan_utf8(bytes, ends, simd);
    ASSERT_EQ(got.ok, expected.ok);
    if (!got.ok) continue;
    EXPECT_EQ(got.binary, expected.binary);
    EXPECT_EQ(got.complete, expected.complete);
    // Binary input is refused before its lines are split, so the two sides need not agree on
    // `plain` for it.
    if (!got.binary) {
      EXPECT_EQ(got.plain, expected.plain);
    }
    // Has to be an ASSERT: the next line reads that many entries from `ends`, which may hold more
    // than the scan's own, and a wrong count could run past its end.
    ASSERT_EQ(got.lines, expected.lines);
    EXPECT_EQ(std::vector<std::uint32_t>(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(got.lines)), want);
  }
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char b : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(b));
  return out;
}

TEST(Utf8Scan, EveryWidthAgreesWithTheCheckAtEveryPositionOfAWindow) {
  // Several tokens stand on both sides of a limit: U+009F and U+00A0, U+202E and U+202F, U+2069
  // and U+206A, and U+10FFFF against the first value beyond it. The NUL is built with a length, as
  // the literal would give an empty string.
  const std::vector<std::string> tokens = {
      "\n", "\r", "\r\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xC2\x85", "\xC2\x9F", "\xC2\xA0", "\xC3\xA9", "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE2\x80\xAF", "\xE2\x80\x94",
      "\xE2\x81\xA6", "\xE2\x81\xA9", "\xE2\x81\xAA", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      // Cut, or malformed where something follows.
      "\xC3", "\xE2\x80", "\xF0\x9F\x98",
      // Malformed wherever they stand.
      "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFF", "\xC3\x28", "\xE2\x28\xA1"};
  // 64: the wide scan takes two blocks at a time.
  for (const std::size_t width : {16u, 32u, 64u}) {
    for (const std::size_t length : {width - 1, width, width + 1, 2 * width, 2 * width + 3}) {
      std::string filler;
      // Puts a LF at offsets 10, 21, 32 and so on, so the scan also has line ends to report around
      // the token and in different places of each block.
      for (std::size_t i = 0; i < length; ++i) filler += i % 11 == 10 ? '\n' : static_cast<char>('a' + i % 26);
      for (const auto& token : tokens) {
        for (std::size_t at = 0; at <= length; ++at) {
          std::string bytes = filler.substr(0, at) + token + filler.substr(at);
          SCOPED_TRACE(hex(bytes));
          expect_scans_agree(bytes);
          // The same bytes ending inside or right after the token.
          for (std::size_t keep = at; keep < bytes.size() && keep <= at + token.size(); ++keep) {
            SCOPED_TRACE(keep);
            expect_scans_agree(std::string_view(bytes).substr(0, keep));
          }
        }
      }
    }
  }
}

TEST(Utf8Scan, EveryWidthAgreesWithTheCheckOverGeneratedBytes) {
  static constexpr unsigned char kAlphabet[] = {'a', 'b', ' ', '\n', '\n', '\r', '\t', 0x00, 0x1b, 0x7f,
                                                0x80, 0x85, 0x94, 0x9f, 0xa0, 0xa6, 0xa9, 0xaa, 0xae, 0xbf,
                                                0xc2, 0xc3, 0xe2, 0xe6, 0xed, 0xf0, 0xf4, 0x81, 0x90, 0xff};
  // A fixed start value makes each run produce the same inputs, so a failure can be repeated from
  // its hex trace. The xorshift steps need a state other than zero, or they would yield nothing
  // but zeros.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    // Lengths run from 0 to 99, so empty input is covered too. The valid sequences added below can
    // push the string beyond that.
    const std::size_t length = next() % 100;
    // Mostly plain text, so that the sequences around the specials are
    // often whole and valid.
    for (std::size_t k = 0; k < length; ++k) {
      const auto r = next();
      // Three of four picks are letters from c to v. The alphabet index uses r shifted by 8,
      // because the low bits have already decided this branch and would otherwise leave part of
      // the table out of reach.
      if (r % 4 != 0) bytes += static_cast<char>('c' + r % 20);
      else bytes += static_cast<char>(kAlphabet[(r >> 8) % std::size(kAlphabet)]);
      // Adds U+202E, U+0085 and U+00E9 as whole characters, since single bytes drawn from the
      // alphabet seldom line up to valid ones.
      if (r % 9 == 0) bytes += "\xE2\x80\xAE\xC2\x85\xC3\xA9";
    }
    SCOPED_TRACE(hex(bytes));
    expect_scans_agree(bytes);
  }
}

}  // namespace
}  // namespace tvl::diagnostics::paging
