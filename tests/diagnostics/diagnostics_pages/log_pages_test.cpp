// The paged log read: pages, parts, limits, failure records and the scope.

#include "diagnostics/diagnostics_pages/pages.h"

#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/utf8/utf8.h"
#include "diag_fixture.h"
#include "diagnostics/diagnostics_pages/text.h"
#include "diagnostics/diagnostics_pages/component.h"
#include "platform/startup/component.h"

namespace tvl::diagnostics::paging {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// The fixture fixes the game id and the caller scope "desktop", so a cursor from one call is
// accepted by the next. What a read remembers between pages lives in sessions_, which each helper
// call shares.
class LogPagesTest : public test::DiagFixture {
 protected:
  Result<LogReport> page(const ReadOptions& options) {
    return read_logs_page(sessions_, engine(), "game_1", options, "desktop", runtime::CancellationToken());
  }
  // Options are taken by value, so the caller's copy keeps no cursor and can start a fresh read
  // later. Apart from the cursor the options are the same as for the previous page.
  Result<LogReport> next(ReadOptions options, const LogReport& previous) {
    options.page.cursor = previous.next_cursor;
    return page(options);
  }
  // Every page of one read, or the first error.
  Result<std::vector<LogReport>> read_all(ReadOptions options = {}) {
    // Each page is fetched completely before push_back runs, so the reference from pages.back() is
    // no longer in use when the vector grows. TVL_TRY leaves at the first error, and the pages
    // gathered until then are dropped.
    std::vector<LogReport> pages;
    pages.push_back(TVL_TRY(page(options)));
    while (pages.back().next_cursor) pages.push_back(TVL_TRY(next(options, pages.back())));
    return pages;
  }
  // Bare file names are compared because the full paths hold the test's own game folder.
  static std::vector<std::string> names(const LogReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(fs::path(f.file).filename().string());
    return out;
  }

  LogPageSessions sessions_;
};

// Each line takes exactly width bytes with its line feed, so the file size is count * width. Width
// must be at least 12 to keep the six-digit number whole, and a width of 0 would wrap around in
// width - 1.
std::string lines_of(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = fmt::format("line {:06}", i + 1);
    line.resize(width - 1, '.');
    out += line + "\n";
  }
  return out;
}

TEST_F(LogPagesTest, ALongLogIsReadInPartsAcrossPages) {
  bind(adapter_with({test::declared("game", "big.log"), test::declared("game", "after.log")}));
  write("big.log", lines_of(6144, 100));  // exactly 600 KiB
  write("after.log", "tail\n");
  ReadOptions options;
  // The default of 2000 lines would end a page before the 262144 byte part limit does, since a
  // part here holds about 2621 lines. Raising it leaves the byte limit to decide.
  options.max_lines_per_file = 10000;
  TVL_ASSIGN_OR_FAIL(auto pages, read_all(options));
  ASSERT_EQ(pages.size(), 3u);
  // Two full parts and the rest: 614400 - 2 * 262144 = 90112.
  const std::vector<std::uint64_t> bytes = {262144, 262144, 90112};
  // Carries the expected line number from part to part. A line lost or repeated at a part end
  // shows up as a wrong first number.
  std::uint64_t next_number = 1;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& part = pages[i].files.front();
    EXPECT_EQ(part.bytes_read, bytes[i]);
    EXPECT_EQ(part.continues, i < 2);
    EXPECT_EQ(part.continued, i > 0);
    EXPECT_EQ(part.size, 614400u);
    EXPECT_EQ(part.encoding, "utf-8");
    // Whole lines only, numbered on from the previous part.
    ASSERT_FALSE(part.lines.empty());
    EXPECT_EQ(part.lines.front().number, next_number);
    // The width of 100 less the line feed, which is not part of the text. A line cut at the part
    // end would be shorter.
    EXPECT_EQ(part.lines.front().text.size(), 99u);
    next_number = part.lines.back().number + 1;
    EXPECT_EQ(pages[i].next_cursor.has_value(), i < 2);
  }
  // 262144 = 2621 lines and 44 bytes: line 2622 straddles and opens part 2.
  EXPECT_EQ(pages[0].files[0].lines.back().number, 2621u);
  EXPECT_EQ(pages[1].files[0].lines.front().number, 2622u);
  // One past the last of the 6144 lines, so the final part reached the end of the file.
  EXPECT_EQ(next_number, 6145u);
  // The last part leaves room on its page, so the next declared file follows there instead of
  // opening a fourth page.
  EXPECT_EQ(names(pages[2]), (std::vector<std::string>{"big.log", "after.log"}));
  // Reading to the last page ends the session without a separate close.
  EXPECT_EQ(sessions_.live(), 0u);
}

TEST_F(LogPagesTest, APageEndsBeforeTheLineThatWouldPassItsTextBudget) {
  bind(adapter_with({test::declared("game", "wide.log")}));
  write("wide.log", lines_of(100, 8001));  // 8000 characters a line
  ReadOptions options;
  // The default of 2048 characters would cut these lines, and the text sums below would no longer
  // hold.
  options.max_line_chars = 8192;
  // The file has 100 * 8001 = 800100 bytes. Both byte limits lie above that, and 100 lines are
  // under the line limit, so the text budget is left to end the page.
  options.max_bytes_per_file = 1048576;
  options.max_total_bytes = 4194304;
  TVL_ASSIGN_OR_FAIL(auto pages, read_all(options));
  ASSERT_EQ(pages.size(), 2u);
  // 65 lines are 520000 bytes of text; the 66th would pass 524288.
  EXPECT_EQ(pages[0].files[0].lines.size(), 65u);
  EXPECT_EQ(pages[1].files[0].lines.front().number, 66u);
  EXPECT_EQ(pages[1].files[0].lines.size(), 35u);
}

TEST_F(LogPagesTest, LinesOfEveryKindAcrossChunksPartsAndPagesAreThoseOfTheCharacterSplitter) {
  // Stretches of plain lines (some longer than the line limit, some
  // multi-byte) longer than a read buffer, between stretches where escaped,
  // cut, CR LF, CR and multi-byte lines mix with them, so that chunk, part
  // and page ends fall inside every kind, on both paths of the reader.
  const std::vector<std::string> plain = {std::string(99, 'p'), "", "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",
                                          "crlf\r", std::string(2047, 'c') + "\r", "\r",
                                          std::string(3000, 'L'), "tab\tin it", "\xE2\x80\x94\xC2\xA0 dash"};
  const std::vector<std::string> mixed = {"crlf line\r", "del \x7f here", "c1 \xC2\x85 and bidi \xE2\x80\xAE",
                                          "lone cr\rafter it", std::string(60, 'm')};
  // This line has 1500 + 700 = 2200 characters but 1500 + 2100 = 3600 bytes. It passes a limit of
  // 2048 characters and stays under 8192, and a limit counted in bytes would cut it elsewhere.
  std::string wide = std::string(1500, 'x');
  for (int k = 0; k < 700; ++k) wide += "\xE6\xBC\xA2";
  std::string text;
  for (std::size_t i = 0; text.size() < 1300000; ++i) {
    // A line that starts in the first 200000 bytes of each 300000 is plain, and one that starts in
    // the last 100000 is mixed. The text thus changes between the two kinds several times.
    const bool in_mixed = text.size() % 300000 > 200000;
    std::string line = in_mixed ? mixed[i % mixed.size()] : plain[i % plain.size()];
    if (i % 97 == 0) line = wide;
    // The number in front makes otherwise equal lines distinct, so a skipped or repeated line
    // cannot pass for its neighbour. It also adds 7 characters to each length, so even the "empty"
    // line has text.
    text += fmt::format("{:06} ", i) + line + "\n";
  }
  // Without a line feed this line is complete only when the input ends, which exercises finish()
  // below and the reader's own handling of the file end.
  text += "no line end";
  bind(adapter_with({test::declared("game", "mixed.log")}));
  write("mixed.log", text);

  struct Case {
    std::string name;
    std::uint64_t part_bytes;
    std::uint64_t lines_per_page;
    std::uint64_t line_chars;
  };
  // Each case lets a different limit end the pages: 65536 byte parts, 300 lines, or the text
  // budget once lines up to 8192 characters are kept whole. The total byte limit lies above the
  // file size in each of them.
  const std::vector<Case> cases = {
      {"small parts, short lines", 65536, 10000, 50},
      {"pages cut by lines", 1048576, 300, 2048},
      {"pages cut by text", 1048576, 10000, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOptions options;
    options.max_bytes_per_file = c.part_bytes;
    options.max_total_bytes = 4194304;
    options.max_lines_per_file = c.lines_per_page;
    options.max_line_chars = c.line_chars;
    // The expected lines come from feeding the splitter one decoded character at a time over the
    // whole text. It sees no chunk, part or page ends, so its result is the same wherever the
    // reader has to stop.
    PhysicalLine splitter;
    std::vector<LogLine> expected;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto d = utf8::decode(text, pos);
      if (auto l = splitter.consume(d.cp, c.line_chars)) expected.push_back(std::move(*l));
      // The step is the decoded length in bytes, since a character here takes one to four of them.
      pos += d.length;
    }
    if (auto l = splitter.finish()) expected.push_back(std::move(*l));

    TVL_ASSIGN_OR_FAIL(auto pages, read_all(options));
    // Guards the case itself: with fewer pages it would hardly test lines at page ends.
    EXPECT_GE(pages.size(), 3u);
    std::vector<LogLine> got;
    std::uint64_t bytes = 0;
    for (const auto& p : pages) {
      ASSERT_EQ(p.files.size(), 1u);
      const auto& part = p.files[0];
      EXPECT_EQ(part.status, ReadStatus::Read);
      bytes += part.bytes_read;
      bool truncated = false;
      for (const auto& l : part.lines) {
        got.push_back(LogLine(l));
        truncated = truncated || l.truncated;
      }
      // The flag of a part must say exactly whether one of its own lines was cut. A cut line on
      // another page must not set it.
      EXPECT_EQ(part.truncated, truncated);
      EXPECT_LE(part.lines.size(), c.lines_per_page);
      EXPECT_LE(part.lines.text_bytes(), PAGE_TEXT_BYTES);
    }
    // Bytes of a line that straddles two parts are counted once, so the parts add up to the file
    // size.
    EXPECT_EQ(bytes, text.size());
    // Equal counts are asserted first because the loop indexes both vectors with the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Only the first difference is reported. One missing line would shift those after it and
      // flood the output.
      if (got[i] == expected[i]) continue;
      ADD_FAILURE() << "line " << i + 1 << " differs: " << got[i].text.substr(0, 40);
      break;
    }
  }
}

TEST_F(LogPagesTest, ALogAppendedToWhileItIsReadEndsAsAFailureRecord) {
  bind(adapter_with({test::declared("game", "growing.log")}));
  // 3000 lines pass the default of 2000 lines, so the first page must leave the file unfinished
  // and return a cursor.
  write("growing.log", lines_of(3000, 100));
  TVL_ASSIGN_OR_FAIL(auto first, page({}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_TRUE(first.files[0].continues);
  {
    // The inner block closes the stream, which flushes the new line to disk before the second page
    // is asked for.
    std::ofstream out(game_ / "growing.log", std::ios::app);
    out << "appended\n";
  }
  TVL_ASSIGN_OR_FAIL(auto second, next({}, first));
  ASSERT_EQ(second.files.size(), 1u);
  const auto& f = second.files[0];
  // The call itself succeeds and the change is reported in the file's record. A caller has to look
  // at the status, not just at the result.
  EXPECT_EQ(f.status, ReadStatus::IoError);
  EXPECT_EQ(f.notes, std::vector<std::string>{"冲突: 读取期间文件有变化；请重新开始诊断"});
  EXPECT_TRUE(f.lines.empty());
  // The failure record carries no size, encoding or time, so figures from the first page are not
  // repeated for a file that has changed.
  EXPECT_FALSE(f.size || f.encoding || f.modified_at);
  EXPECT_FALSE(second.next_cursor);
}

// Between two pages the file keeps its bytes, size and time, but its path
// no longer names it without a link, or names another object: the next
// re-check refuses it with the error of the check that fails.
TEST_F(LogPagesTest, AFileReplacedBetweenPagesEndsAsAFailureRecord) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& logs)> replace;
    ReadStatus status;
    std::string note;
  };
  // A copy gets a new modification time. Setting it back leaves the object itself as the
  // difference to be found.
  const auto keep_time = [](const fs::path& from, const fs::path& to) {
    fs::last_write_time(to, fs::last_write_time(from));
  };
  // Links in the path end as Denied, a changed object as IoError. With the second hard link the
  // path still names the same file and its content is untouched, yet the record says the object
  // changed. In the last case the rename puts a different file of equal size, bytes and time under
  // the old name.
  const std::vector<Case> cases = {
      {"file swapped for a link to it",
       [](const fs::path& logs) {
         fs::rename(logs / "x.log", logs / "real.log");
         fs::create_symlink(logs / "real.log", logs / "x.log");
       },
       ReadStatus::Denied, "权限被拒绝: 诊断不跟随符号链接: {game}/logs/x.log"},
      {"folder swapped for a link to it",
       [](const fs::path& logs) {
         fs::rename(logs, logs.parent_path() / "moved");
         fs::create_directory_symlink(logs.parent_path() / "moved", logs);
       },
       ReadStatus::Denied, "权限被拒绝: 诊断不跟随符号链接: {game}/logs"},
      {"a second link to the file",
       [](const fs::path& logs) { fs::create_hard_link(logs / "x.log", logs / "twin.log"); },
       ReadStatus::IoError, "冲突: 文件对象已改变: {game}/logs/x.log"},
      {"file swapped for an equal copy",
       [&](const fs::path& logs) {
         fs::copy_file(logs / "x.log", logs / "copy.log");
         keep_time(logs / "x.log", logs / "copy.log");
         fs::rename(logs / "copy.log", logs / "x.log");
       },
       ReadStatus::IoError, "冲突: 文件对象已改变: {game}/logs/x.log"},
  };
  bind(adapter_with({test::declared("game", "logs/x.log")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder case leaves "logs" as a link and the real folder under "moved", so both are
    // cleared before the next case. remove_all deletes a link itself and does not follow it.
    fs::remove_all(game_ / "logs");
    fs::remove_all(game_ / "moved");
    write("logs/x.log", lines_of(3000, 100));
    TVL_ASSIGN_OR_FAIL(auto first, page({}));
    ASSERT_TRUE(first.next_cursor);
    ASSERT_TRUE(first.files[0].continues);
    c.replace(game_ / "logs");
    TVL_ASSIGN_OR_FAIL(auto second, next({}, first));
    ASSERT_EQ(second.files.size(), 1u);
    const auto& f = second.files[0];
    EXPECT_EQ(f.status, c.status);
    std::string note = c.note;
    // The game folder is known only at run time, so the table holds a placeholder, 6 characters
    // long. Each note must contain it, because replace throws when find returns npos.
    note.replace(note.find("{game}"), 6, game_.string());
    EXPECT_EQ(f.notes, std::vector<std::string>{note});
    EXPECT_TRUE(f.lines.empty());
    EXPECT_FALSE(second.next_cursor);
  }
}

TEST_F(LogPagesTest, SmallFilesAndTheirRecords) {
  bind(adapter_with({test::declared("game", "logs")}));
  struct Case {
    std::string name;
    std::string bytes;
    ReadStatus status;
    std::optional<std::string> encoding;
    std::vector<std::string> notes;
    std::vector<std::string> lines;
  };
  // Inputs with NUL bytes need an explicit length, or the string would end at the first one. The
  // UTF-32 mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to win. In
  // "nul after lines" the lines a and b came before the NUL and are still not returned. The
  // literal "\xFF\xFE" "a" is split because a is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"empty", "", ReadStatus::Read, "utf-8", {}, {}},
      {"mark", "\xEF\xBB\xBFhi", ReadStatus::Read, "utf-8", {}, {"hi"}},
      {"utf-16le", std::string("\xFF\xFEh\0i\0", 6), ReadStatus::Read, "utf-16le", {}, {"hi"}},
      {"utf-32", std::string("\xFF\xFE\0\0h\0\0\0", 8), ReadStatus::UnknownEncoding, std::nullopt,
       {"不支持 UTF-32 日志"}, {}},
      {"nul after lines", std::string("a\nb\n\0c\n", 7), ReadStatus::Binary, "utf-8",
       {"检测到二进制内容或无效编码，未从此批次生成证据。"}, {}},
      {"undecodable", "ok\n\xE9\n", ReadStatus::UnknownEncoding, "utf-8",
       {"检测到二进制内容或无效编码，未从此批次生成证据。"}, {}},
      {"utf-16 nul", std::string("\xFF\xFE" "a\0\0\0", 6), ReadStatus::Binary, "utf-16le",
       {"检测到二进制内容或无效编码，未从此批次生成证据。"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_ / "logs");
    write("logs/x.log", c.bytes);
    TVL_ASSIGN_OR_FAIL(auto r, page({}));
    ASSERT_EQ(r.files.size(), 1u);
    const auto& f = r.files[0];
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.encoding, c.encoding);
    EXPECT_EQ(f.notes, c.notes);
    // The lines are copied into strings so that they compare with the table. A byte order mark
    // must not show up in them, though it does count in bytes_read: "mark" has 5 bytes and the
    // text "hi".
    std::vector<std::string> texts;
    for (const auto& l : f.lines) texts.emplace_back(l.text);
    EXPECT_EQ(texts, c.lines);
    // A UTF-32 file is refused before any byte is counted.
    EXPECT_EQ(f.bytes_read, c.name == "utf-32" ? 0u : c.bytes.size());
    EXPECT_FALSE(f.continued || f.continues);
  }
}

TEST_F(LogPagesTest, LegacyFallbackOnlyWhenTheTextIsNotUtf8) {
  bind(adapter_with({test::declared("game", "a.log"), test::declared("game", "b.log")}));
  // A lone E9 is not valid UTF-8, so the chosen encoding applies and gives é, which is C3 A9 in
  // UTF-8. The bytes of b.log would also decode as Windows-1252, to the wrong letters, so valid
  // UTF-8 must take precedence.
  write("a.log", "\xE9");
  write("b.log", "caf\xC3\xA9");
  ReadOptions options;
  options.legacy_log_encoding = LegacyLogEncoding::Windows1252;
  TVL_ASSIGN_OR_FAIL(auto r, page(options));
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].encoding, "windows-1252");
  EXPECT_EQ(r.files[0].lines[0].text, "\xC3\xA9");
  EXPECT_EQ(r.files[0].notes, std::vector<std::string>{"使用调用方选择或顺序文件规定的旧编码。"});
  EXPECT_EQ(r.files[1].encoding, "utf-8");
  EXPECT_TRUE(r.files[1].notes.empty());
}

TEST_F(LogPagesTest, DirectoryEntriesThatAreRead) {
  bind(adapter_with({test::declared("game", "logs")}));
  // The last extension decides, without regard to case: a.b.log is read and debug.log.1 is not. A
  // file named just .log has no extension in the filesystem library's terms and is left out.
  for (const char* name : {"Latest.LOG", "crash.TXT", "a.b.log", "debug.log.1", "notes.md", ".log", "x.logs"})
    write(std::string("logs/") + name, "x\n");
  // A folder with a log-like name is neither read as a file nor entered, so inner.log stays out of
  // the result.
  fs::create_directories(game_ / "logs" / "logs.log");
  write("logs/logs.log/inner.log", "x\n");
  TVL_ASSIGN_OR_FAIL(auto r, page({}));
  auto read = names(r);
  // Sorting makes the check independent of the order of the listing. Capitals sort before small
  // letters, hence Latest.LOG first.
  std::ranges::sort(read);
  EXPECT_EQ(read, (std::vector<std::string>{"Latest.LOG", "a.b.log", "crash.TXT"}));
}

TEST_F(LogPagesTest, LauncherCacheOfBaldursGateOnlyAlteredFiles) {
  auto a = adapter_with({test::declared("launcher-cache", "logs")}, "baldurs-gate-3");
  // Maps the root id to the folder "cache", so the declared "logs" is looked up as cache/logs.
  a.install_roots.push_back({"launcher-cache", plugins::RootKind::Game, "cache", {plugins::Platform::Linux}, {}, ""});
  bind(a);
  write("cache/logs/AlteredFiles-1.log", "x\n");
  write("cache/logs/other.log", "x\n");
  TVL_ASSIGN_OR_FAIL(auto r, page({}));
  EXPECT_EQ(names(r), std::vector<std::string>{"AlteredFiles-1.log"});
}

TEST_F(LogPagesTest, LoadOrderFilesComeFirstAndAreReadOnce) {
  auto a = adapter_with({test::declared("game", "logs")});
  // The folder entry above finds order.txt too, as a .txt file. The load order is taken first, and
  // the folder must then skip the file, giving two records and not three.
  a.load_order.paths = {test::declared("game", "logs/order.txt")};
  bind(a);
  write("logs/order.txt", "x\n");
  write("logs/other.log", "x\n");
  TVL_ASSIGN_OR_FAIL(auto r, page({}));
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(names(r)[0], "order.txt");
  EXPECT_EQ(r.files[0].kind, FileKind::LoadOrder);
  EXPECT_EQ(r.files[1].kind, FileKind::Log);
}

TEST_F(LogPagesTest, PageLimits) {
  bind(adapter_with({test::declared("game", "logs")}));
  for (int i = 0; i < 5; ++i) write(fmt::format("logs/{}.log", i), "a\nb\n");
  struct Case {
    std::string name;
    ReadOptions options;
    std::vector<std::size_t> files_per_page;
  };
  // Five files at two a page give 2, 2 and 1. With one directory entry a page, each page gets a
  // single file, and the cursor has to carry the position inside the folder.
  ReadOptions two_files;
  two_files.max_files = 2;
  ReadOptions one_entry;
  one_entry.max_directory_entries = 1;
  ReadOptions huge;
  huge.max_files = 1000;
  const std::vector<Case> cases = {
      {"two files a page", two_files, {2, 2, 1}},
      {"one directory entry between page ends", one_entry, {1, 1, 1, 1, 1}},
      {"ceiling of 32", huge, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVL_ASSIGN_OR_FAIL(auto pages, read_all(c.options));
    std::vector<std::size_t> counts;
    for (const auto& p : pages) counts.push_back(p.files.size());
    EXPECT_EQ(counts, c.files_per_page);
  }
  // Five files of two lines make ten lines, so a limit of one gives ten pages. Despite its name
  // the limit holds for the page as a whole, which is why the lines are summed over its files.
  ReadOptions one_line;
  one_line.max_lines_per_file = 1;
  TVL_ASSIGN_OR_FAIL(auto pages, read_all(one_line));
  EXPECT_EQ(pages.size(), 10u);
  for (const auto& p : pages) {
    std::size_t lines = 0;
    for (const auto& f : p.files) lines += f.lines.size();
    EXPECT_LE(lines, 1u);
  }
}

TEST_F(LogPagesTest, MissingLinkedAndUnresolvableEntries) {
  // Four entries with four outcomes: a missing file gives a record, the link inside the folder a
  // denied record, the unregistered root an issue, and the entry for another platform nothing.
  auto a = adapter_with({test::declared("game", "gone.log"), test::declared("game", "logs"),
                         test::declared("profile", "x.log"),
                         {"game", "other.log", {plugins::Platform::Windows}}});
  bind(a);
  write("real.log", "x\n");
  fs::create_directories(game_ / "logs");
  // The target is an ordinary file inside the game folder, so the refusal comes from the link and
  // not from where it leads.
  fs::create_symlink(game_ / "real.log", game_ / "logs" / "linked.log");
  TVL_ASSIGN_OR_FAIL(auto r, page({}));
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].status, ReadStatus::Missing);
  EXPECT_EQ(r.files[1].status, ReadStatus::Denied);
  ASSERT_EQ(r.issues.size(), 1u);  // the windows-only entry is skipped silently
  EXPECT_EQ(r.issues[0].root, "profile");
  EXPECT_EQ(r.issues[0].message, "权限被拒绝: 请先登记用户管理根: profile");
}

TEST_F(LogPagesTest, IssuesPastSixtyFourSetTruncated) {
  std::vector<plugins::AdapterPath> logs;
  // Each path names a root that is not registered and so yields one issue. The 65th is dropped,
  // and the truncated flag is the sign of it.
  for (int i = 0; i < 65; ++i) logs.push_back(test::declared("profile", fmt::format("{}.log", i)));
  bind(adapter_with(logs));
  TVL_ASSIGN_OR_FAIL(auto r, page({}));
  EXPECT_EQ(r.issues.size(), 64u);
  EXPECT_TRUE(r.truncated);
}

TEST_F(LogPagesTest, ZeroOptionsAndAChangedScopeAreErrors) {
  bind(adapter_with({test::declared("game", "big.log")}));
  write("big.log", lines_of(3000, 100));
  ReadOptions zero;
  // A single zero count refuses the call with an error, even with the other options at their
  // defaults.
  zero.max_evidence = 0;
  EXPECT_THAT(page(zero), IsError(Kind::Invalid, "诊断分页参数必须为正数"));

  TVL_ASSIGN_OR_FAIL(auto first, page({}));
  ASSERT_TRUE(first.next_cursor);
  // Binding the same game id to another adapter changes the scope under a live cursor. Unlike a
  // changed file this ends the whole read with an error and drops the session, as the count of 0
  // below shows.
  bind(test::manifest_adapter("othergame"));
  EXPECT_THAT(next({}, first), IsError(Kind::Conflict, "诊断范围已变化，请重新开始诊断"));
  EXPECT_EQ(sessions_.live(), 0u);
}

TEST_F(LogPagesTest, VersionLimitationAndCursorScopes) {
  // The game is registered with a version other than the adapter's own, which adds a third
  // limitation after the two general ones.
  bind(adapter_with({test::declared("game", "big.log")}), "0.9.0");
  write("big.log", lines_of(3000, 100));
  TVL_ASSIGN_OR_FAIL(auto first, page({}));
  ASSERT_EQ(first.limitations.size(), 3u);
  EXPECT_EQ(first.limitations[2], "登记的适配包版本与当前版本不同；目录解释可能已变化。");
  ReadOptions options;
  // The cursor was issued to "desktop". Another caller gets the answer for a task that does not
  // exist, so it cannot learn that the cursor is in use.
  options.page.cursor = first.next_cursor;
  EXPECT_THAT(read_logs_page(sessions_, engine(), "game_1", options, "agent:c1", runtime::CancellationToken()),
              IsError(Kind::NotFound, "分页任务不存在或已结束"));
}

TEST(DiagnosticsComponent, PublishesThePageRegistries) {
  test::TestEnv env;
  managed_state::Registry states;
  startup::Context context{env, states};
  Component component;
  TVL_ASSERT_OK(component.publish(context));
  // Addresses are compared because the registry must hand out the component's own objects. With
  // copies, a cursor stored through one would be unknown to the other.
  EXPECT_EQ(states.get<LogPageSessions>().get(), &component.log_pages());
  EXPECT_EQ(states.get<DiagnosisPageSessions>().get(), &component.diagnosis_pages());
}

}  // namespace
}  // namespace tvl::diagnostics::paging
