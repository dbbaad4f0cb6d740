// The line records of a file: copies that share text blocks, texts across
// blocks, runs of lines, the JSON form, and the buffers a reader keeps from
// page to page.

#include "diagnostics/diagnostics_pages/lines.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/records.h"

namespace tvl::diagnostics {
namespace {

std::vector<LogLine> owned(const LogLines& lines) {
  std::vector<LogLine> out;
  for (const LineView line : lines) out.push_back(LogLine(line));
  return out;
}

// Texts of many sizes, so that some fill a block to its end, some open a
// new one, and some are longer than any block.
std::vector<LogLine> varied_lines(std::size_t count) {
  std::vector<LogLine> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = (i * 7919) % 3000 + (i % 97 == 0 ? 70000 : 0);
    std::string text(size, static_cast<char>('a' + i % 26));
    if (!text.empty()) text.front() = '<';
    if (text.size() > 1) text.back() = '>';
    out.push_back({i + 1, std::move(text), i % 5 == 0});
  }
  return out;
}

TEST(LogLines, TextsAcrossManyBlocksStayWhereTheyWere) {
  const auto expected = varied_lines(700);
  LogLines lines;
  std::vector<const char*> addresses;
  std::uint64_t bytes = 0;
  for (const auto& line : expected) {
    lines.push_back(line);
    addresses.push_back(lines.back().text.data());
    bytes += line.text.size();
  }
  EXPECT_EQ(owned(lines), expected);
  EXPECT_EQ(lines.text_bytes(), bytes);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text.data(), addresses[i]) << i;
  // A line may also be appended from the container's own text.
  lines.push_back(lines[3]);
  EXPECT_EQ(LogLine(lines.back()), expected[3]);
}

TEST(LogLines, ACopyAppendedToLeavesTheOriginalAsItWas) {
  const auto first = varied_lines(40);
  LogLines original(first);
  LogLines copy = original;
  DiagnosticFile file;
  file.lines = original;
  DiagnosticFile file_copy = file;

  // Both go on appending, each into room the other does not see.
  for (std::uint64_t i = 0; i < 200; ++i) {
    copy.push_back({1000 + i, fmt::format("copy {}", i), false});
    original.push_back({2000 + i, fmt::format("original line {}", i), true});
    file_copy.lines.push_back({3000 + i, fmt::format("file copy {}", i), false});
  }
  std::vector<LogLine> want_original = first;
  std::vector<LogLine> want_copy = first;
  std::vector<LogLine> want_file_copy = first;
  for (std::uint64_t i = 0; i < 200; ++i) {
    want_copy.push_back({1000 + i, fmt::format("copy {}", i), false});
    want_original.push_back({2000 + i, fmt::format("original line {}", i), true});
    want_file_copy.push_back({3000 + i, fmt::format("file copy {}", i), false});
  }
  EXPECT_EQ(owned(original), want_original);
  EXPECT_EQ(owned(copy), want_copy);
  EXPECT_EQ(owned(file.lines), first);
  EXPECT_EQ(owned(file_copy.lines), want_file_copy);

  // Assigned over, cleared and moved from: the others are unchanged.
  copy = original;
  copy.push_back({9, "assigned", false});
  original.clear();
  EXPECT_TRUE(original.empty());
  EXPECT_EQ(original.text_bytes(), 0u);
  want_original.push_back({9, "assigned", false});
  EXPECT_EQ(owned(copy), want_original);
  LogLines moved = std::move(copy);
  EXPECT_EQ(owned(moved), want_original);
  moved.push_back({10, "after the move", false});
  EXPECT_EQ(moved.size(), want_original.size() + 1);
  EXPECT_EQ(owned(file.lines), first);
}

TEST(LogLines, RunsOfLinesAreTheirLinesOneByOne) {
  // A run from the middle of a text; CR LF ends a line as LF does.
  const std::string text = "xxab\n\ncdef\r\ng\nrest";
  const std::vector<std::uint32_t> ends = {4, 5, 11, 13};
  LogLines run;
  run.push_back({1, "before", true});
  run.append_lines(text, 2, ends, 2);
  run.append_lines(text, 14, {}, 99);  // an empty run adds nothing
  EXPECT_EQ(owned(run), (std::vector<LogLine>{
                            {1, "before", true}, {2, "ab", false}, {3, "", false}, {4, "cdef", false}, {5, "g", false}}));
  EXPECT_EQ(run.text_bytes(), 13u);

  // A run larger than any block, mixed with single lines.
  std::string big;
  std::vector<std::uint32_t> big_ends;
  for (int i = 0; i < 3000; ++i) {
    big += fmt::format("line {:05} {}", i, std::string(static_cast<std::size_t>(i % 50), '='));
    big_ends.push_back(static_cast<std::uint32_t>(big.size()));
    big += '\n';
  }
  LogLines lines;
  lines.push_back({1, "single", false});
  lines.append_lines(big, 0, big_ends, 2);
  lines.push_back({3002, "after", true});
  ASSERT_EQ(lines.size(), 3002u);
  std::size_t start = 0;
  for (std::size_t i = 0; i < big_ends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i + 1], (LineView{i + 2, std::string_view(big).substr(start, big_ends[i] - start), false}));
    start = big_ends[i] + 1;
  }
  EXPECT_EQ(lines.back(), (LineView{3002, "after", true}));
}

TEST(LogLines, JsonIsThatOfTheOwnedLines) {
  const std::vector<LogLine> list = {{1, "plain", false}, {2, "cut \\u{1b}", true}, {3, "", false}, {7, "\xC3\xA9", false}};
  DiagnosticFile file;
  file.lines = LogLines(list);
  const std::string text = TVL_MUST(json::to_text(file));
  const std::string lines = TVL_MUST(json::to_text(list));
  EXPECT_NE(text.find(R"("lines":)" + lines + R"(,"continued")"), std::string::npos) << text;
  EXPECT_EQ(lines, R"([{"number":1,"text":"plain","truncated":false},{"number":2,"text":"cut \\u{1b}","truncated":true},)"
                   R"({"number":3,"text":"","truncated":false},{"number":7,"text":"é","truncated":false}])");
  EXPECT_EQ(TVL_MUST(json::to_text(file.lines)), lines);
}

TEST(LogLines, IteratesAsARandomAccessRange) {
  static_assert(std::ranges::random_access_range<LogLines>);
  LogLines lines(varied_lines(10));
  const auto it = std::ranges::find_if(lines, [](const LineView& l) { return l.number == 4; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it - lines.begin(), 3);
  EXPECT_EQ(it->text.size(), lines[3].text.size());
  EXPECT_EQ(LogLines(varied_lines(10)), lines);
  EXPECT_NE(LogLines(varied_lines(9)), lines);
}

TEST(LineBuffers, DroppedLinesServeTheNextOnes) {
  const auto expected = varied_lines(300);
  const auto buffers = LineBuffers::make(1 << 20, 4096);
  const char* first_block = nullptr;
  {
    LogLines page;
    page.use(buffers);
    page.reserve(300);
    page.push_back({0, "first", false});
    first_block = page.front().text.data();
    for (std::size_t i = 0; i < 50; ++i) page.push_back(expected[i]);
    EXPECT_EQ(buffers->idle_text_bytes(), 0u);
    EXPECT_EQ(buffers->idle_records(), 0u);
  }
  const std::size_t idle = buffers->idle_text_bytes();
  EXPECT_GT(idle, 0u);
  EXPECT_GE(buffers->idle_records(), 300u);

  // The next page starts in the same first block and record array, and
  // holds its own lines only.
  LogLines next;
  next.use(buffers);
  next.reserve(200);
  EXPECT_EQ(buffers->idle_records(), 0u);
  next.push_back({0, "first", false});
  for (const auto& line : expected) next.push_back(line);
  EXPECT_EQ(next.front().text.data(), first_block);
  EXPECT_LT(buffers->idle_text_bytes(), idle);
  std::vector<LogLine> want = {{0, "first", false}};
  want.insert(want.end(), expected.begin(), expected.end());
  EXPECT_EQ(owned(next), want);
  // Runs of lines take the kept blocks too.
  LogLines run;
  run.use(buffers);
  run.append_lines("one\ntwo\n", 0, std::vector<std::uint32_t>{3, 7}, 1);
  EXPECT_EQ(owned(run), (std::vector<LogLine>{{1, "one", false}, {2, "two", false}}));
}

TEST(LogLines, AdoptedRunsStayInTheirBlockBesideCopiedLines) {
  const std::string text = "one\r\ntwo\nthree\nfour\n";
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(text.size());
  std::memcpy(block.get(), text.data(), text.size());
  const std::string_view in(block.get(), text.size());
  LogLines lines;
  lines.push_back({1, "before", false});
  lines.adopt_lines(block, in, 0, std::vector<std::uint32_t>{4, 8}, 2);
  lines.push_back({4, "between", true});  // goes on in the block the lines made
  lines.adopt_lines(block, in, 9, std::vector<std::uint32_t>{14, 19}, 5);
  const std::vector<LogLine> want = {{1, "before", false}, {2, "one", false},   {3, "two", false},
                                     {4, "between", true}, {5, "three", false}, {6, "four", false}};
  EXPECT_EQ(owned(lines), want);
  EXPECT_EQ(lines[1].text.data(), block.get());
  EXPECT_EQ(lines[3].text.data(), lines[0].text.data() + 6);
  EXPECT_EQ(lines.text_bytes(), 6u + 3 + 3 + 7 + 5 + 4);
  // The lines and their copies hold the block: its maker can let it go.
  const std::weak_ptr<char[]> watch = block;
  block.reset();
  LogLines copy = lines;
  lines = LogLines{};
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(owned(copy), want);
  copy.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(LineBuffers, KeepNoMoreThanTheirLimits) {
  const auto buffers = LineBuffers::make(8192, 100);
  {
    LogLines lines;
    lines.use(buffers);
    lines.reserve(1000);
    for (const auto& line : varied_lines(120)) lines.push_back(line);  // blocks of 4, 8, 16 … KiB
  }
  EXPECT_LE(buffers->idle_text_bytes(), 8192u);
  EXPECT_GT(buffers->idle_text_bytes(), 0u);
  EXPECT_EQ(buffers->idle_records(), 0u);  // the array of 1,000 was over the limit
}

TEST(LineBuffers, LinesOutliveTheReaderAndComeBackFromAnyThread) {
  const auto expected = varied_lines(200);
  auto buffers = LineBuffers::make(1 << 20, 4096);
  const std::weak_ptr<LineBuffers> watch = buffers;
  DiagnosticFile part;
  part.lines.use(buffers);
  for (const auto& line : expected) part.lines.push_back(line);
  DiagnosticFile copy = part;  // shares the blocks
  buffers.reset();             // the reader is gone; its pages are not
  part = DiagnosticFile{};
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(owned(copy.lines), expected);
  std::thread([moved = std::move(copy)]() mutable {
    moved.lines.push_back({999, "appended on another thread", false});
    EXPECT_EQ(moved.lines.size(), 201u);
  }).join();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tvl::diagnostics
