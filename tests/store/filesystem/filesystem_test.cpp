/*
 * Exercises the text and directory readers on real files in a temporary data folder. Most tests
 * build a JSON request with req and send it through page, which parses it and calls
 * read_agent_path; the result then holds either a TextPage or an AgentDirectoryPage. Others call
 * read_file, read_dir or read_agent_directory directly. Test files go under the folder that the
 * fixture takes from AppPaths, because the resolver refuses a path outside its roots. Two tests
 * set namespace-level hooks to change the disk in the middle of a read, and clear them before
 * asserting anything.
 */
#include "store/filesystem/filesystem.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "store/filesystem/filesystem_impl.h"
#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::filesystem;

namespace {

// The span only views the characters, so the string behind it must outlive the call that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives each test a fresh data folder, a resolver over it and a token that nobody cancels.
class Reading : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results are compared with expected paths as plain strings, so links in the temporary path
    // are resolved first; otherwise a linked temporary folder could give two spellings of one
    // path.
    base_ = fs::canonical(tmp_.path());
    auto paths = storage::AppPaths::create(base_ / "data");
    ASSERT_TRUE(paths);
    // The paths and the resolver are optionals because they can only be built here, once create
    // has succeeded.
    paths_.emplace(std::move(*paths));
    resolver_.emplace(*paths_, std::vector<fs::path>{}, false);
    dir_ = paths_->mods();
  }

  // A parse failure comes back through the same Result as a read failure, so a test can expect a
  // refusal without caring which stage made it.
  Result<AgentPathRead> page(const std::string& request_json) {
    auto request = json::from_text<AgentPathRequest>(request_json);
    if (!request) return fail(request.error());
    return read_agent_path(*resolver_, *request, cancel_);
  }
  // Fatal gtest assertions need a function returning void, so a wrong result is recorded with
  // ADD_FAILURE and an empty page is returned instead.
  TextPage text_of(const Result<AgentPathRead>& r) {
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return {};
    }
    const auto* p = std::get_if<TextPage>(&r->value);
    if (!p) {
      ADD_FAILURE() << "not a file page";
      return {};
    }
    return *p;
  }
  // The extra text goes in right after the path value, so it must begin with a comma. Nothing is
  // escaped, so the path must not hold quotes or backslashes.
  std::string req(const fs::path& p, const std::string& extra = "") {
    return "{\"path\":\"" + p.string() + "\"" + extra + "}";
  }

  test::TempDir tmp_;
  fs::path base_, dir_;
  std::optional<storage::AppPaths> paths_;
  std::optional<GuardedResolver> resolver_;
  runtime::CancellationToken cancel_;
};

// Covers the limits of an unpaged read: bytes, lines, line endings, binary content and the kinds
// of path that are refused.
TEST_F(Reading, ReadFileLimits) {
  // A file of exactly kMaxBytes is still complete; only the byte after it makes the result
  // truncated.
  const std::string exact(kMaxBytes, 'a');
  test::write_file(dir_ / "exact.txt", exact);
  auto whole = read_file(*resolver_, (dir_ / "exact.txt").string());
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  ASSERT_EQ(whole->lines.size(), 1u);
  EXPECT_EQ(whole->lines[0].text.size(), kMaxBytes);

  test::write_file(dir_ / "over.txt", exact + "b");
  auto over = read_file(*resolver_, (dir_ / "over.txt").string());
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->truncated);
  // The extra "b" is cut off and the rest is kept, so an oversized file yields its beginning and
  // not an error.
  EXPECT_EQ(over->lines[0].text, exact);

  // CRLF and LF both end a line and are removed, while a lone CR stays in the text. An empty line
  // keeps its number, and the final LF does not open a fifth line.
  test::write_file(dir_ / "lines.txt", "one\r\ntwo\rthree\n\nlast\n");
  auto lines = read_file(*resolver_, (dir_ / "lines.txt").string());
  ASSERT_TRUE(lines);
  std::vector<TextLine> want = {{1, "one"}, {2, "two\rthree"}, {3, ""}, {4, "last"}};
  EXPECT_EQ(lines->lines, want);
  EXPECT_FALSE(lines->truncated);
  EXPECT_EQ(json::to_text(*lines).value(),
            R"({"lines":[{"line":1,"text":"one"},{"line":2,"text":"two\rthree"},{"line":3,"text":""},{"line":4,"text":"last"}],"truncated":false})");

  std::string many;
  // One line more than the 2000 that a read returns; the file is small, so it is the line count
  // that truncates here.
  for (int i = 1; i <= 2001; ++i) many += "l" + std::to_string(i) + "\n";
  test::write_file(dir_ / "many.txt", many);
  auto m = read_file(*resolver_, (dir_ / "many.txt").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lines.size(), 2000u);
  EXPECT_TRUE(m->truncated);

  // The length is given because a plain C string would stop at the NUL: 4 + 1 + 4 = 9 bytes.
  test::write_file(dir_ / "bin", std::string("text\0more", 9));
  EXPECT_EQ(read_file(*resolver_, (dir_ / "bin").string()).error().detail(), "此文件是二进制内容，不能作为文本读取");
  // The literal is split because "b" is a hex digit and would otherwise join the \xFF escape. The
  // invalid byte is replaced by U+FFFD, so bad UTF-8 is readable where a NUL is refused.
  test::write_file(dir_ / "bad-utf8.txt", "a\xFF" "b");
  EXPECT_EQ(read_file(*resolver_, (dir_ / "bad-utf8.txt").string())->lines[0].text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(read_file(*resolver_, "/etc/passwd").error().kind(), error::Kind::PathEscape);

  fs::create_symlink(dir_ / "lines.txt", dir_ / "link.txt");
  // The resolver hands on the canonical target; the read itself never follows links.
  EXPECT_TRUE(read_file(*resolver_, (dir_ / "link.txt").string()));
  EXPECT_EQ(read_file(*resolver_, dir_.string()).error().detail(), "只允许打开普通文件");
}

// A whole small file has the short JSON shape. Naming a paging key adds the byte offsets and
// mid-line flags, even if the value changes nothing about the lines returned.
TEST_F(Reading, UnpagedAndPagedShapes) {
  test::write_file(dir_ / "small.txt", "a\nb\n");
  auto plain = page(req(dir_ / "small.txt"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::to_text(*plain).value(), R"({"lines":[{"line":1,"text":"a"},{"line":2,"text":"b"}],"truncated":false})");

  // The file is 4 bytes long, so the page ends at offset 4, and the missing next page is written
  // as null.
  auto explicit_limit = page(req(dir_ / "small.txt", ",\"max_lines\":2000"));
  ASSERT_TRUE(explicit_limit);
  EXPECT_EQ(json::to_text(*explicit_limit).value(),
            R"({"lines":[{"line":1,"text":"a"},{"line":2,"text":"b"}],"truncated":false,"byte_offset":0,)"
            R"("end_byte_offset":4,"next_byte_offset":null,"starts_mid_line":false,"ends_mid_line":false})");

  // Null counts as absent; unknown keys are ignored.
  auto nulls = page(req(dir_ / "small.txt", ",\"start_line\":null,\"other\":[1]"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(text_of(nulls).paged);
}

// Walks a file that needs two pages and checks that byte offsets and line numbers agree between
// them.
TEST_F(Reading, TwoThousandFiveHundredLines) {
  std::string text;
  std::vector<std::uint64_t> line_start;
  for (int i = 1; i <= 2500; ++i) {
    line_start.push_back(text.size());
    text += "line " + std::to_string(i) + "\n";
  }
  test::write_file(dir_ / "big.txt", text);

  auto first = text_of(page(req(dir_ / "big.txt")));
  EXPECT_EQ(first.lines.size(), 2000u);
  EXPECT_EQ(first.lines.front().line, 1u);
  EXPECT_EQ(first.lines.back().text, "line 2000");
  EXPECT_TRUE(first.truncated);
  // No paging key was sent, yet the page is marked as paged because the file did not fit; the
  // caller needs the offset to go on.
  EXPECT_TRUE(first.paged);
  EXPECT_EQ(first.byte_offset, 0u);
  ASSERT_TRUE(first.next_byte_offset);
  EXPECT_EQ(*first.next_byte_offset, line_start[2000]);
  EXPECT_FALSE(first.ends_mid_line);

  // The request carries only a byte offset, but the lines must still be numbered from the start of
  // the file, so the first one here is 2001.
  auto second = text_of(page(req(dir_ / "big.txt", ",\"byte_offset\":" + std::to_string(*first.next_byte_offset))));
  ASSERT_EQ(second.lines.size(), 500u);
  EXPECT_EQ(second.lines.front().line, 2001u);
  EXPECT_EQ(second.lines.front().text, "line 2001");
  EXPECT_EQ(second.lines.back().line, 2500u);
  EXPECT_FALSE(second.starts_mid_line);
  EXPECT_FALSE(second.truncated);
  EXPECT_FALSE(second.next_byte_offset);
  EXPECT_EQ(second.end_byte_offset, text.size());

  auto by_line = text_of(page(req(dir_ / "big.txt", ",\"start_line\":2499,\"max_lines\":1")));
  ASSERT_EQ(by_line.lines.size(), 1u);
  EXPECT_EQ(by_line.lines[0].line, 2499u);
  EXPECT_EQ(by_line.byte_offset, line_start[2498]);
  EXPECT_TRUE(by_line.truncated);
  ASSERT_TRUE(by_line.next_byte_offset);
  EXPECT_EQ(*by_line.next_byte_offset, line_start[2499]);

  // Starting after the last line or byte is not an error: the page is empty and its offset is
  // brought back to the file size.
  auto past = text_of(page(req(dir_ / "big.txt", ",\"start_line\":9999")));
  EXPECT_TRUE(past.lines.empty());
  EXPECT_FALSE(past.truncated);
  EXPECT_EQ(past.byte_offset, text.size());

  auto past_offset = text_of(page(req(dir_ / "big.txt", ",\"byte_offset\":99999999")));
  EXPECT_TRUE(past_offset.lines.empty());
  EXPECT_EQ(past_offset.byte_offset, text.size());

  // A byte limit that ends inside a line: the line arrives in fragments.
  auto small = text_of(page(req(dir_ / "big.txt", ",\"byte_offset\":2,\"max_bytes\":4")));
  ASSERT_EQ(small.lines.size(), 1u);
  EXPECT_EQ(small.lines[0].text, "ne 1");
  EXPECT_EQ(small.lines[0].line, 1u);
  EXPECT_TRUE(small.starts_mid_line);
  EXPECT_TRUE(small.ends_mid_line);
  auto next = text_of(page(req(dir_ / "big.txt", ",\"byte_offset\":6,\"max_bytes\":4")));
  ASSERT_EQ(next.lines.size(), 2u);
  EXPECT_EQ(next.lines[0].line, 1u);
  EXPECT_EQ(next.lines[0].text, "");  // only the line feed
  EXPECT_EQ(next.lines[1].text, "lin");
  EXPECT_TRUE(next.ends_mid_line);
}

// Covers where a page may begin and end, which arguments are refused, and how binary content and
// cancellation are reported.
TEST_F(Reading, BoundariesAndBinaryContent) {
  // Byte positions: a is 0, é is 1 and 2, z is 3, CR is 4, LF is 5 and "end" starts at 6.
  test::write_file(dir_ / "chars.txt", "a\xC3\xA9z\r\nend\n");  // a é z CR LF end
  struct Case {
    const char* name;
    std::string extra;
    const char* error;
    // What the window is given: the key and its arguments, so that the
    // refusal reads in the window's language.
    const char* key;
    // A map compares by key, so the order in which the arguments are listed does not matter.
    std::map<std::string, std::string> args;
  } cases[] = {
      {"second byte of a two-byte character", ",\"byte_offset\":2", "byte_offset 位于 UTF-8 字符或 CRLF 内部",
       "fs.byte_offset_inside", {}},
      {"line feed of a CRLF", ",\"byte_offset\":5", "byte_offset 位于 UTF-8 字符或 CRLF 内部", "fs.byte_offset_inside", {}},
      {"max_bytes too small", ",\"max_bytes\":3", "max_bytes 必须在 4 到 262144 之间", "fs.max_bytes",
       {{"max", "262144"}, {"min", "4"}}},
      {"max_bytes too large", ",\"max_bytes\":262145", "max_bytes 必须在 4 到 262144 之间", "fs.max_bytes",
       {{"max", "262144"}, {"min", "4"}}},
      {"max_lines zero", ",\"max_lines\":0", "max_lines 必须在 1 到 2000 之间", "fs.max_lines", {{"max", "2000"}}},
      {"start_line zero", ",\"start_line\":0", "start_line 从 1 开始，不能与 byte_offset 同时使用", "fs.start_line", {}},
      {"start_line with byte_offset", ",\"start_line\":1,\"byte_offset\":0",
       "start_line 从 1 开始，不能与 byte_offset 同时使用", "fs.start_line", {}},
      {"offset on a file", ",\"offset\":1", "offset 和 limit 仅适用于目录", "fs.folder_paging_file", {}},
      {"limit on a file", ",\"limit\":1", "offset 和 limit 仅适用于目录", "fs.folder_paging_file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = page(req(dir_ / "chars.txt", c.extra));
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace names the
    // row that stopped it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), c.error);
    EXPECT_EQ(r.error().presentation().key, c.key);
    EXPECT_EQ(r.error().presentation().args, c.args);
  }
  auto at_char = text_of(page(req(dir_ / "chars.txt", ",\"byte_offset\":1")));
  EXPECT_EQ(at_char.lines[0].text, "\xC3\xA9z");
  // Offset 4 is the CR, a valid start since the pair stays whole. Nothing is left of the line but
  // its ending, hence the empty text and the mid-line flag.
  auto at_cr = text_of(page(req(dir_ / "chars.txt", ",\"byte_offset\":4")));
  EXPECT_EQ(at_cr.lines[0].text, "");
  EXPECT_TRUE(at_cr.starts_mid_line);

  // A page end never falls between CR and LF, nor inside a character.
  auto end_cut = text_of(page(req(dir_ / "chars.txt", ",\"max_bytes\":5")));
  EXPECT_EQ(end_cut.lines[0].text, "a\xC3\xA9z");
  EXPECT_EQ(end_cut.end_byte_offset, 4u);
  EXPECT_TRUE(end_cut.ends_mid_line);
  // Here the limit itself falls on 4, just before the CR, so nothing has to move.
  auto char_cut = text_of(page(req(dir_ / "chars.txt", ",\"max_bytes\":4,\"byte_offset\":0")));
  EXPECT_EQ(char_cut.end_byte_offset, 4u);
  test::write_file(dir_ / "tail.txt", "abc\xC3\xA9\n");
  auto mid_char = text_of(page(req(dir_ / "tail.txt", ",\"max_bytes\":4")));
  EXPECT_EQ(mid_char.end_byte_offset, 3u);  // "abc", not half of é
  EXPECT_EQ(mid_char.lines[0].text, "abc");

  std::string with_nul(20000, 'x');
  with_nul[10] = '\0';
  with_nul += "\ntail\n";
  test::write_file(dir_ / "nul.txt", with_nul);
  auto skipped_nul = page(req(dir_ / "nul.txt", ",\"start_line\":2"));
  ASSERT_FALSE(skipped_nul);
  EXPECT_EQ(skipped_nul.error().detail(), "此文件是二进制内容，不能作为文本读取");
  EXPECT_EQ(page(req(dir_ / "nul.txt")).error().detail(), "此文件是二进制内容，不能作为文本读取");

  // A separate token, cancelled before the call, so the read must report Cancelled instead of
  // returning a page.
  runtime::CancellationToken stopped;
  stopped.cancel();
  AgentPathRequest r;
  r.path = (dir_ / "chars.txt").string();
  EXPECT_EQ(read_agent_path(*resolver_, r, stopped).error().kind(), error::Kind::Cancelled);
}

// Checks directory paging by entry offset, the JSON shape, the refused arguments and the unpaged
// directory call.
TEST_F(Reading, DirectoryPages) {
  // Together with the four files this gives B, a, c, d, e: upper case sorts before lower case, and
  // the folder takes its place among the files.
  fs::create_directories(dir_ / "five/d");
  for (const char* n : {"c", "a", "B", "e"}) test::write_file(dir_ / "five" / n, "12");
  const auto five = dir_ / "five";

  // With a limit of 2, offsets 0 and 2 give full pages, offset 4 gives only "e", and offset 10
  // lies past the end and gives an empty page without an error.
  struct Case {
    std::uint64_t offset;
    std::vector<std::string> names;
    bool truncated;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {0, {"B", "a"}, true, 2}, {2, {"c", "d"}, true, 4}, {4, {"e"}, false, std::nullopt}, {10, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto r = page(req(five, ",\"offset\":" + std::to_string(c.offset) + ",\"limit\":2"));
    TVL_ASSERT_OK(r);
    const auto& p = std::get<AgentDirectoryPage>(r->value);
    std::vector<std::string> names;
    for (const auto& e : p.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(p.truncated, c.truncated);
    EXPECT_EQ(p.next_offset, c.next);
    EXPECT_EQ(p.path, five.string());
  }
  auto first = page(req(five, ",\"limit\":2"));
  EXPECT_EQ(json::to_text(*first).value(),
            R"({"kind":"directory","path":")" + five.string() + R"(","entries":[{"name":"B","path":")" +
                (five / "B").string() + R"(","is_dir":false},{"name":"a","path":")" + (five / "a").string() +
                R"(","is_dir":false}],"truncated":true,"next_offset":2})");
  auto last = page(req(five, ",\"offset\":4,\"limit\":2"));
  // On the last page the key is left out altogether, unlike next_byte_offset in a text page, which
  // is written as null.
  EXPECT_EQ(json::to_text(*last).value().find("next_offset"), std::string::npos);

  // With neither offset nor limit set, all five entries arrive, and they carry size and
  // modification time, which the paged JSON does not show.
  auto dir_entries = read_agent_directory(*resolver_, {five.string(), {std::nullopt, std::nullopt}}, cancel_);
  ASSERT_TRUE(dir_entries);
  ASSERT_EQ(dir_entries->entries.size(), 5u);
  EXPECT_EQ(dir_entries->entries[0].size, 2u);
  EXPECT_TRUE(dir_entries->entries[3].is_dir);
  EXPECT_FALSE(dir_entries->entries[0].modified.empty());
  EXPECT_FALSE(dir_entries->truncated);

  struct Bad {
    const char* name;
    std::string extra;
    const char* error;
  } bad[] = {
      {"text key on a directory", ",\"start_line\":1", "文本分页参数不能用于目录"},
      {"limit zero", ",\"limit\":0", "目录 limit 必须在 1 到 2000 之间"},
      {"limit too large", ",\"limit\":2001", "目录 limit 必须在 1 到 2000 之间"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = page(req(five, b.extra));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), b.error);
  }
  EXPECT_EQ(read_agent_directory(*resolver_, {(five / "a").string(), {}}, cancel_).error().detail(), "路径不是目录");
  // The limit is checked here as well, not just on the way through page, and with the same
  // message.
  EXPECT_EQ(read_agent_directory(*resolver_, {five.string(), {std::nullopt, 0}}, cancel_).error().detail(),
            "目录 limit 必须在 1 到 2000 之间");
  EXPECT_FALSE(page(req(five, ",\"offset\":-1")));  // not a non-negative integer
  EXPECT_FALSE(page(req(five, ",\"limit\":1.5")));
  EXPECT_FALSE(page("{\"limit\":1}"));               // path is required
}

// If the folder is replaced by another one at the same path during the read, the listing must be
// refused, as it no longer describes what the path names.
TEST_F(Reading, ReplacedDirectoryIsReported) {
  fs::create_directories(dir_ / "list");
  test::write_file(dir_ / "list/x", "");
  filesystem::detail::after_directory_listing = [&] {
    fs::rename(dir_ / "list", dir_ / "list-old");
    fs::create_directories(dir_ / "list");
  };
  auto r = page(req(dir_ / "list"));
  // The hook outlives this test and its lambda refers to the fixture, so it is cleared before the
  // ASSERT, which could return early.
  filesystem::detail::after_directory_listing = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Conflict);
  EXPECT_EQ(r.error().detail(), "目录对象已改变: " + (dir_ / "list").string());
}

TEST_F(Reading, ReadDirNeverFollowsALinkSwappedInAfterResolution) {
  // A folder outside every root, holding names that must never be listed.
  const fs::path outside = base_ / "outside";
  // "shown" exists here too, so that in the second case two/up/shown still leads to a real folder
  // once two/up has become a link.
  fs::create_directories(outside / "shown");
  test::write_file(outside / "secret", "s");
  test::write_file(outside / "shown/secret", "s");
  auto names = [](const std::vector<util::DirEntryInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  };

  struct Case {
    const char* name;
    fs::path listed;
    fs::path swapped;  // renamed away and replaced by a link to `target`
    fs::path target;
  } cases[] = {
      {"the folder itself", dir_ / "one/shown", dir_ / "one/shown", outside},
      {"a folder above it", dir_ / "two/up/shown", dir_ / "two/up", outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.listed / "sub");
    test::write_file(c.listed / "mine", "123");
    // A read before the swap shows that the folder can be listed, so the empty result later is due
    // to the link.
    auto plain = read_dir(*resolver_, c.listed.string());
    TVL_ASSERT_OK(plain);
    EXPECT_EQ(names(*plain), (std::vector<std::string>{"mine", "sub"}));

    // The lambda refers to the row of this loop pass, so the hook must be cleared before the pass
    // ends.
    filesystem::detail::before_directory_open = [&] {
      fs::rename(c.swapped, c.swapped.string() + "-old");
      fs::create_directory_symlink(c.target, c.swapped);
    };
    auto swapped = read_dir(*resolver_, c.listed.string());
    filesystem::detail::before_directory_open = nullptr;
    // Reached without links there is no directory at the path any more.
    TVL_ASSERT_OK(swapped);
    // Neither the outside names nor the folder's earlier names may appear, and the call succeeds
    // with an empty list.
    EXPECT_EQ(names(*swapped), std::vector<std::string>{});
  }

  // Not a directory, as before: an empty listing.
  test::write_file(dir_ / "file", "x");
  auto file = read_dir(*resolver_, (dir_ / "file").string());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->empty());
}

TEST_F(Reading, LargeDirectoryStaysBounded) {
  fs::create_directories(dir_ / "many");
  // 7919 shares no factor with 3000, so each number from 0 to 2999 comes up once, in scrambled
  // order. The zero padding makes name order equal number order.
  for (int i = 0; i < 3000; ++i) test::write_file(dir_ / "many" / fmt::format("n{:05}", (i * 7919) % 3000), "");
  auto r = page(req(dir_ / "many", ",\"offset\":1500,\"limit\":3"));
  ASSERT_TRUE(r);
  const auto& p = std::get<AgentDirectoryPage>(r->value);
  ASSERT_EQ(p.entries.size(), 3u);
  // The names start at n00000, so the entry at offset 1500 is n01500 if the whole folder was
  // sorted before the page was cut.
  EXPECT_EQ(p.entries[0].name, "n01500");
  EXPECT_EQ(p.entries[2].name, "n01502");
  EXPECT_EQ(*p.next_offset, 1503u);
  auto listed = read_dir(*resolver_, (dir_ / "many").string());
  ASSERT_TRUE(listed);
  // read_dir takes no paging arguments and stops at 2000 of the 3000 entries.
  EXPECT_EQ(listed->size(), 2000u);
}

// text_boundary moves a position back to the start of the character or CRLF pair it would split,
// and otherwise returns it unchanged. A position past the end is not clamped, and where no fitting
// lead byte is found the position stays.
TEST(TextBoundary, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t position;
    std::size_t result;
  } cases[] = {
      {"past the end", "abc", 5, 5},
      {"at the end", "abc", 3, 3},
      {"plain byte", "abc", 1, 1},
      {"LF after CR", "a\r\nb", 2, 1},
      {"LF alone", "a\nb", 1, 1},
      {"inside two-byte", "a\xC3\xA9", 2, 1},
      {"inside three-byte", "\xE4\xB8\xAD", 2, 0},
      {"inside four-byte", "\xF0\x9F\x98\x80", 3, 0},
      {"cut four-byte prefix reaching the position", "\xF0\x9F\x98", 2, 0},
      {"stray continuation", "ab\x80", 2, 2},
      {"continuations only", "\x80\x80\x80\x80", 3, 3},
      {"lead byte invalid for its follower", "\xE0\x80\x80", 1, 1},
      // The rule looks only at the lead byte and its width, so a stray
      // continuation after a complete character still moves back to it.
      {"stray continuation after a complete character", "\xC3\xA9\xA9", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_boundary(bytes_of(c.bytes), c.position), c.result);
  }
  EXPECT_TRUE(require_no_nul(bytes_of("abc")));
  // The length of 2 is spelled out because a view made from the bare literal would end before the
  // NUL.
  EXPECT_FALSE(require_no_nul(bytes_of(std::string_view("a\0", 2))));
}

}  // namespace
