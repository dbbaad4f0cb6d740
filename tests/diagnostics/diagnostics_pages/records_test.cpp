// The read options, the page records' JSON forms and text cleaning.

#include "diagnostics/diagnostics_pages/records.h"

#include <gtest/gtest.h>

#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::diagnostics {
namespace {

using error::Kind;
using test::IsError;

// The result is a pair: the bounded text and whether something was cut off.
TEST(CleanText, EscapesInvisibleCharactersAndBoundsByCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::string out;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"tab kept", "a\tb", 10, "a\tb", false},
      {"line feed escaped", "x\ny", 10, "x\\u{a}y", false},
      {"escape and direction", "\x1b\xE2\x80\xAE", 100, "\\u{1b}\\u{202e}", false},
      {"exactly the limit", "abcdef", 6, "abcdef", false},
      {"one over", "abcdef", 5, "abcde", true},
      {"cut inside an escape", "x\ny", 4, "x\\u{", true},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9", 1, "\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_text(c.text, c.limit), std::make_pair(c.out, c.cut));
  }
  // The length after escaping: 1 + 5 + 1, with no limit applied.
  EXPECT_EQ(clean_text("x\ny").size(), 7u);
}

TEST(ReadOptionsJson, DefaultsKeysAndRefusals) {
  // An empty object must give the full set of defaults, so a change to one of them fails here.
  // Other tests build their page counts on these numbers.
  TVL_ASSIGN_OR_FAIL(auto d, json::from_text<ReadOptions>("{}"));
  EXPECT_EQ(d.max_files, 16u);
  EXPECT_EQ(d.max_bytes_per_file, 262144u);
  EXPECT_EQ(d.max_total_bytes, 2097152u);
  EXPECT_EQ(d.max_lines_per_file, 2000u);
  EXPECT_EQ(d.max_line_chars, 2048u);
  EXPECT_EQ(d.max_directory_entries, 256u);
  EXPECT_EQ(d.max_evidence, 64u);
  EXPECT_FALSE(d.legacy_log_encoding);
  EXPECT_FALSE(d.page.cursor || d.page.request_id || d.page.cancel);

  TVL_ASSIGN_OR_FAIL(auto legacy, json::from_text<ReadOptions>(R"({"legacyLogEncoding":"shift_jis","maxFiles":2})"));
  EXPECT_EQ(legacy.legacy_log_encoding, LegacyLogEncoding::ShiftJis);
  EXPECT_EQ(legacy.max_files, 2u);
  // An explicit null means the same as a key that is absent.
  TVL_ASSIGN_OR_FAIL(auto none, json::from_text<ReadOptions>(R"({"legacyLogEncoding":null})"));
  EXPECT_FALSE(none.legacy_log_encoding);
  // An array fills the fields by position: 1 goes to max_files and 2 to max_bytes_per_file, and
  // the rest keep their defaults. Reordering the fields would change what such input means.
  TVL_ASSIGN_OR_FAIL(auto array, json::from_text<ReadOptions>("[1,2]"));
  EXPECT_EQ(array.max_bytes_per_file, 2u);
  EXPECT_EQ(array.max_total_bytes, 2097152u);

  // An unknown key, an unknown encoding name, a negative number, a fraction and a repeated key.
  // Each is refused while parsing, and the wording of the message is left open.
  for (const char* bad : {R"({"maxLines":1})", R"({"legacyLogEncoding":"utf-8"})", R"({"maxFiles":-1})",
                          R"({"maxFiles":1.5})", R"({"maxFiles":1,"maxFiles":2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(json::from_text<ReadOptions>(bad), IsError(Kind::Json, testing::_));
  }
}

TEST(ReadOptionsJson, ZeroCountsAreRefused) {
  // The defaults themselves must pass, or the refusals below would prove nothing.
  TVL_EXPECT_OK(check_positive(ReadOptions{}));
  using Field = std::uint64_t ReadOptions::*;
  // Pointers to members let one loop set each count in turn. A new count has to be added here to
  // be covered; the name serves only the trace.
  const std::vector<std::pair<std::string, Field>> fields = {
      {"maxFiles", &ReadOptions::max_files},
      {"maxBytesPerFile", &ReadOptions::max_bytes_per_file},
      {"maxTotalBytes", &ReadOptions::max_total_bytes},
      {"maxLinesPerFile", &ReadOptions::max_lines_per_file},
      {"maxLineChars", &ReadOptions::max_line_chars},
      {"maxDirectoryEntries", &ReadOptions::max_directory_entries},
      {"maxEvidence", &ReadOptions::max_evidence},
  };
  for (const auto& [name, field] : fields) {
    SCOPED_TRACE(name);
    // Fresh options on each pass keep the other counts positive, so the refusal is due to this
    // field.
    ReadOptions o;
    o.*field = 0;
    EXPECT_THAT(check_positive(o), IsError(Kind::Invalid, "诊断分页参数必须为正数"));
  }
}

TEST(LogReportJson, KeyOrderIssuesAndCursor) {
  LogReport r;
  r.game_id = "g";
  r.adapter_slug = "a";
  r.adapter_version = "1.0.0";
  DiagnosticFile f;
  f.file = "/g/x.log";
  f.size = 2;
  f.encoding = "utf-8";
  f.lines.push_back({1, "hi", false});
  r.files.push_back(f);
  // One issue more than the 64 that are kept: the last is dropped and sets truncated. The line
  // feed shows that issue() cleans the message as it stores it.
  for (int i = 0; i < 65; ++i) r.issue("logs", "x", "m\n");
  EXPECT_EQ(r.issues.size(), 64u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.issues[0].message, "m\\u{a}");
  // Shortens the expected text below. The truncated flag stays set, as the JSON shows.
  r.issues.resize(1);
  r.limitations = {"l"};
  // Comparing the whole text fixes the key order as well as the values. Absent optionals are
  // written as null and not left out, and the backslash of the cleaned message is escaped once
  // more by JSON.
  EXPECT_EQ(TVL_MUST(json::to_text(r)),
            R"({"gameId":"g","adapterSlug":"a","adapterVersion":"1.0.0","files":[{"file":"/g/x.log","kind":"log",)"
            R"("status":"read","size":2,"modifiedAt":null,"bytesRead":0,"truncated":false,"encoding":"utf-8",)"
            R"("lines":[{"number":1,"text":"hi","truncated":false}],"continued":false,"continues":false,"notes":[]}],)"
            R"("issues":[{"root":"logs","path":"x","message":"m\\u{a}"}],"bytesRead":0,"truncated":true,)"
            R"("nextCursor":null,"limitations":["l"]})");
}

// The arguments are seconds and nanoseconds. The fraction has 3, 6 or 9 digits, the fewest that
// hold the value, and disappears when it is zero: 5000000 ns gives .005 and 7 ns gives .000000007.
TEST(ModifiedTime, Rfc3339WithNumericOffset) {
  EXPECT_EQ(util::format_offset_time(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(util::format_offset_time(86400, 5000000), "1970-01-02T00:00:00.005+00:00");
  EXPECT_EQ(util::format_offset_time(1, 1000), "1970-01-01T00:00:01.000001+00:00");
  EXPECT_EQ(util::format_offset_time(1, 7), "1970-01-01T00:00:01.000000007+00:00");
}

}  // namespace
}  // namespace tvl::diagnostics
