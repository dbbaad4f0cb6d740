/*
 * Runs shared tables of patterns through two regex wrappers, Regex over RE2 and PcreRegex over
 * PCRE2, then tests what is particular to each. The shared tests fix the behaviour a caller can
 * rely on with either engine: matching, iteration, replacing, splitting and captures. RE2 matching
 * calls give plain values, while the PCRE2 ones give a result that may hold an error, hence the
 * extra value() on that side. Replacing with references can fail on both, because the rewrite text
 * is checked. The later tests cover compile errors, options, Unicode rules, the match limit,
 * invalid text and use from several threads.
 */
#include "base/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using tvl::regex::Match;
using tvl::regex::Options;
using tvl::regex::PcreOptions;
using tvl::regex::PcreRegex;
using tvl::regex::Regex;

namespace {

Regex re2(std::string_view pattern, Options options = {}) {
  auto r = Regex::compile(pattern, options);
  // ASSERT macros cannot be used in a function that returns a value, so a pattern that fails to
  // compile is recorded with EXPECT. The text after << is evaluated only on failure, when there is
  // an error to read.
  EXPECT_TRUE(r.has_value()) << pattern << ": " << r.error().detail();
  return std::move(r).value();
}

// A pattern that compiles here can still fail later on a given text, through the match limit or
// invalid UTF-8, so callers unwrap each match as well.
PcreRegex pcre(std::string_view pattern, PcreOptions options = {}) {
  auto r = PcreRegex::compile(pattern, options);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << r.error().detail();
  return std::move(r).value();
}

// Reduces matches to pairs of start and end byte offsets, with the end exclusive, so that lists
// from either engine can be compared with ==.
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Match>& matches) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : matches) out.emplace_back(m.start(), m.end());
  return out;
}

// ---- Both engines --------------------------------------------------------------

struct MatchCase {
  const char* name;
  // Alternation takes the first branch that works, yet "a|ab" must still full-match "ab": the
  // engine has to go on to the second branch when "a" leaves text over. In "a$" the dollar must
  // not match before a final line feed, which is what PCRE2 does unless told otherwise.
  const char* pattern;
  std::string text;
  // full asks whether the match can cover the whole text, search whether it occurs anywhere: "b"
  // in "abc" gives false and true.
  bool full;
  bool search;
};

// Cases on which both engines must agree.
const MatchCase kCommonCases[] = {
    {"substring", "b", "abc", false, true},
    {"whole", "abc", "abc", true, true},
    {"leftmost-first alternation still full-matches", "a|ab", "ab", true, true},
    {"dollar is the very end", "a$", "a\n", false, false},
    {"caret is the very start", "^b", "a\nb", false, false},
    {"dot stops at line feed", "a.b", "a\nb", false, false},
    {"repetition counts code points", "^.{2}$", "\xE4\xB8\xAD\xE6\x96\x87", true, true},
    {"inline case-insensitive Cyrillic", "(?i)\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
     "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true, true},
    {"inline case-insensitive final sigma", "(?i)\xCE\xA3", "\xCF\x82", true, true},
    {"empty pattern on empty text", "", "", true, true},
    {"no match", "xyz", "abc", false, false},
};

TEST(BothEngines, FullMatchAndSearchAgree) {
  for (const auto& c : kCommonCases) {
    SCOPED_TRACE(c.name);
    const Regex r = re2(c.pattern);
    EXPECT_EQ(r.full_match(c.text), c.full);
    EXPECT_EQ(r.search(c.text), c.search);
    const PcreRegex p = pcre(c.pattern);
    EXPECT_EQ(p.full_match(c.text).value(), c.full);
    EXPECT_EQ(p.search(c.text).value(), c.search);
  }
  // A default-constructed view has no data pointer; neither engine may trip
  // over it.
  EXPECT_TRUE(re2("^$").full_match(std::string_view()));
  EXPECT_TRUE(pcre("^$").full_match(std::string_view()).value());
}

TEST(BothEngines, QuoteMetaMatchesItself) {
  // The explicit length keeps the embedded NUL and what follows it: 3 letters, 1 NUL and 4 letters
  // make 8. Built from the pointer alone, the string would end after "nul".
  const std::string texts[] = {"a.b*c(d)[e]{f}\\g|h^$+?", "x y\tz", "\xE4\xB8\xAD.\xE6\x96\x87",
                               std::string("nul\0byte", 8), "# not a comment"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string quoted = tvl::regex::quote_meta(text);
    EXPECT_TRUE(re2(quoted).full_match(text));
    EXPECT_TRUE(pcre(quoted).full_match(text).value());
    // Extended mode drops unescaped white space and starts a comment at "#", so quoting has to
    // escape both. Otherwise "# not a comment" would compile to an empty pattern and fail to match
    // itself.
    EXPECT_TRUE(pcre(quoted, {.extended = true}).full_match(text).value());
    // Guards against quoting that leaves a pattern looser than the text it came from.
    EXPECT_FALSE(re2(quoted).full_match(text + "x"));
  }
}

TEST(BothEngines, IterationSkipsEmptyMatchAtPreviousEnd) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    // For "a*" on "baaac" there is an empty match at 0 and the run from 1 to 4. The empty match at
    // 4 is skipped because the previous match ended there, and the last one is at 5, the end of
    // the text.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  // After an empty match the search moves on by a whole character, not a byte. The first character
  // of the second row takes two bytes, so the matches fall at 0, 2 and 3, never at 1 inside it.
  const Case cases[] = {
      {"star around a run", "a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"empty pattern steps by code point", "", "\xC3\xA4" "b", {{0, 0}, {2, 2}, {3, 3}}},
      {"adjacent non-empty matches", "ab", "ababxab", {{0, 2}, {2, 4}, {5, 7}}},
      {"no match", "z", "abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans(re2(c.pattern).all_matches(c.text)), c.spans);
    EXPECT_EQ(spans(pcre(c.pattern).all_matches(c.text).value()), c.spans);
  }
}

TEST(BothEngines, ReplaceAllWithReferences) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    // \\0 stands for the whole match, \\1 and up for groups, and a doubled backslash for one
    // backslash. A group that took no part inserts nothing: "[\\1\\2]" gives "[a]" when the first
    // branch matched and "[b]" when the second did.
    const char* rewrite;
    const char* result;  // nullptr: the rewrite is refused
  };
  const Case cases[] = {
      {"swap groups", "(\\w+)@(\\w+)", "a@b c@d", "\\2 at \\1", "b at a d at c"},
      {"whole match", "[0-9]+", "x1y22", "<\\0>", "x<1>y<22>"},
      {"escaped backslash", "b", "abc", "\\\\", "a\\c"},
      {"group that did not take part", "(a)|(b)", "ab", "[\\1\\2]", "[a][b]"},
      {"unicode text kept", "\xE4\xB8\xAD", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD", "Z", "Z\xE6\x96\x87Z"},
      {"no such group", "(a)", "a", "\\2", nullptr},
      {"unknown escape", "a", "a", "\\n", nullptr},
      {"trailing backslash", "a", "a", "x\\", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = re2(c.pattern).replace_all(c.text, c.rewrite);
    auto p = pcre(c.pattern).replace_all(c.text, c.rewrite);
    // A reference to a group the pattern lacks is an error, unlike a group that exists but took no
    // part. The same goes for an unknown escape and a lone backslash at the end.
    if (c.result == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().kind(), tvl::error::Kind::Invalid);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().detail();
      EXPECT_EQ(*r, c.result);
      ASSERT_TRUE(p.has_value()) << p.error().detail();
      EXPECT_EQ(*p, c.result);
    }
  }
  // The literal form inserts its text untouched, so "\\1" appears in the output although the
  // pattern has no groups; as a rewrite it would be refused.
  EXPECT_EQ(re2("s+").replace_all_literal("a ss b", "[\\1]"), "a [\\1] b");
  EXPECT_EQ(pcre("s+").replace_all_literal("a ss b", "[\\1]").value(), "a [\\1] b");
}

TEST(BothEngines, Split) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    // There is one more piece than there are separators, so the three commas of "a,b,,c" give four
    // pieces and an empty text gives one empty piece. The pieces are views that own no characters,
    // so the storage they point into must outlive them.
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"empty pieces kept", ",", "a,b,,c", {"a", "b", "", "c"}},
      {"separator at both ends", ",", ",a,", {"", "a", ""}},
      {"empty text", ",", "", {""}},
      {"pattern separator", "\\s*;\\s*", "a ; b;c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(re2(c.pattern).split(c.text), c.pieces);
    EXPECT_EQ(pcre(c.pattern).split(c.text).value(), c.pieces);
  }
}

TEST(BothEngines, CapturesByIndexAndName) {
  const std::string text = "released 2024-05, patched later";
  // The day group is optional. The text has a comma after "2024-05", so group 3 exists but takes
  // no part in the match, which the checks on index 3 below rely on.
  const char* pattern = "(?P<year>\\d{4})-(?P<month>\\d{2})(?:-(\\d{2}))?";
  const Regex r = re2(pattern);
  const PcreRegex p = pcre(pattern);
  // Counts the groups in the pattern without the whole match, while the size of a match includes
  // it as index 0: 3 here, 4 there.
  EXPECT_EQ(r.group_count(), 3);
  EXPECT_EQ(p.group_count(), 3);
  EXPECT_EQ(r.group_index("month"), 2);
  EXPECT_EQ(p.group_index("month"), 2);
  EXPECT_FALSE(r.group_index("day").has_value());

  // Puts the results of both engines into one array so that the same checks run on each.
  const std::optional<Match> matches[] = {r.first_match(text), p.first_match(text).value()};
  for (const auto& m : matches) {
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->size(), 4u);
    EXPECT_EQ(m->str(), "2024-05");
    // "released " takes 9 bytes and the match takes 7, so it runs from 9 to 16. The month starts 5
    // bytes into it, hence 14 to 16 below.
    EXPECT_EQ(m->start(), 9u);
    EXPECT_EQ(m->end(), 16u);
    EXPECT_EQ(m->group("year"), "2024");
    EXPECT_EQ(m->group("month"), "05");
    EXPECT_EQ((*m)[1], "2024");
    // has and group tell a group that took no part from an empty one; operator[] gives empty text
    // in both cases, so it cannot be used to decide.
    EXPECT_FALSE(m->has(3));
    EXPECT_FALSE(m->group(3).has_value());
    EXPECT_EQ((*m)[3], "");
    // An index past the last group and an unknown name yield no value instead of failing.
    EXPECT_FALSE(m->group(9).has_value());
    EXPECT_FALSE(m->group("day").has_value());
    EXPECT_EQ(m->span(2), (std::pair<std::size_t, std::size_t>{14, 16}));
  }
  EXPECT_FALSE(r.first_match("no date").has_value());
  EXPECT_FALSE(p.first_match("no date").value().has_value());

  // An empty group that took part is told apart from one that did not.
  const auto empty = re2("a(b*)c").first_match("ac");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has(1));
  EXPECT_EQ(empty->group(1), "");
}

// ---- RE2 ---------------------------------------------------------------------

TEST(Re2, CompileErrorsCarryTheReason) {
  struct Case {
    const char* name;
    std::string pattern;
    Options options;
    // Compared as part of the message only, since the wording around it comes from RE2; the
    // wrapper's own prefix is checked separately.
    const char* fragment;
  };
  const Case cases[] = {
      {"unclosed group", "(ab", {}, "missing )"},
      {"bad repetition", "a**", {}, "bad repetition operator"},
      {"look-ahead is not RE2", "a(?=b)", {}, "invalid perl operator"},
      {"invalid UTF-8", "\xff", {}, "invalid UTF-8"},
      {"over the memory budget", "[a-z]{1000}", {.max_memory = 4 << 10}, "pattern too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Regex::compile(c.pattern, c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
    EXPECT_NE(r.error().detail().find("invalid regular expression: "), std::string::npos) << r.error().detail();
    EXPECT_NE(r.error().detail().find(c.fragment), std::string::npos) << r.error().detail();
  }
  // The same pattern compiles with the default budget, so the refusal above comes from the limit
  // of 4 << 10 = 4096 bytes and not from the pattern itself.
  EXPECT_TRUE(Regex::compile("[a-z]{1000}").has_value());
}

TEST(Re2, Options) {
  // Ignoring case reaches beyond ASCII: the first letter is a two-byte character. The literals are
  // split because "B" and "b" are hex digits and would be taken into the escape before them.
  EXPECT_TRUE(re2("\xC3\x84" "BC", {.case_insensitive = true}).full_match("\xC3\xA4" "bc"));
  EXPECT_FALSE(re2("\xC3\x84" "BC").full_match("\xC3\xA4" "bc"));

  // Without the literal option this pattern would not compile, as its parenthesis is never closed.
  const Regex literal = re2("a.b(", {.literal = true});
  EXPECT_TRUE(literal.search("xa.b(y"));
  EXPECT_FALSE(literal.search("axb("));

  // By default the first branch that matches wins, even if a later one would match more;
  // longest_match turns that round.
  EXPECT_EQ(re2("a|ab").first_match("ab")->str(), "a");
  EXPECT_EQ(re2("a|ab", {.longest_match = true}).first_match("ab")->str(), "ab");

  // Latin-1: one byte is one character, so "." takes one byte of a UTF-8 pair.
  const Regex latin1 = re2("^.$", {.latin1 = true});
  EXPECT_TRUE(latin1.full_match("\xE9"));
  EXPECT_FALSE(latin1.full_match("\xC3\xA9"));
  EXPECT_TRUE(re2("^.$").full_match("\xC3\xA9"));
  // The option covers the pattern as well as the text. This lone byte is not valid UTF-8, and such
  // a pattern is refused in the default mode.
  EXPECT_TRUE(re2("\xE9", {.latin1 = true}).full_match("\xE9"));
}

TEST(Re2, WordBoundaryIsAsciiOnly) {
  // The reason PcreRegex exists: RE2 sees a boundary between "what" and a
  // CJK character, a Unicode-aware engine does not.
  EXPECT_TRUE(re2("what\\b").search("what\xE6\x98\xAF"));
  // With Unicode rules the CJK character is a word character too, so the word does not end after
  // the "t".
  EXPECT_FALSE(pcre("what\\b").search("what\xE6\x98\xAF").value());
  EXPECT_TRUE(pcre("what\\b").search("what is").value());
}

TEST(Re2, LiteralAlternationReplacesLongestFirst) {
  // A redaction filter: secrets escaped and joined longest first, so that at
  // any position the longest secret there is the one replaced.
  const std::string secrets[] = {"abc\"def", "abc\\\"def", "abc"};
  std::string pattern;
  // The order of indices puts the lengths at 8, 7 and 3. With "abc" first, that branch would win
  // at each position and leave the rest of the longer secrets in the output.
  for (const auto& s : {secrets[1], secrets[0], secrets[2]}) {
    if (!pattern.empty()) pattern += "|";
    pattern += tvl::regex::quote_meta(s);
  }
  const Regex r = re2(pattern);
  EXPECT_EQ(r.replace_all_literal("x abc\\\"def y abc\"def z abc", "[REDACTED]"),
            "x [REDACTED] y [REDACTED] z [REDACTED]");
  EXPECT_FALSE(r.search("ab c"));
}

// ---- PCRE2 -------------------------------------------------------------------

TEST(Pcre, CompileErrorsCarryOffsetAndReason) {
  struct Case {
    const char* name;
    std::string pattern;
    // The whole message is compared. The part after the offset is PCRE2's own wording, so a
    // library release that rewords it fails here. The offset tells where compiling stopped: 3 for
    // "(ab" is the end of the pattern.
    const char* detail;
  };
  const Case cases[] = {
      {"unclosed group", "(ab", "invalid regular expression at offset 3: missing closing parenthesis"},
      {"nothing to repeat", "*a", "invalid regular expression at offset 0: quantifier does not follow a repeatable item"},
      {"invalid UTF-8", "a\xff", "invalid regular expression at offset 1: UTF-8 error: illegal byte (0xfe or 0xff)"},
      {"\\C is refused", "a\\C", "invalid regular expression at offset 3: using \\C is disabled by the application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PcreRegex::compile(c.pattern);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), tvl::error::Kind::Invalid);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

TEST(Pcre, ExtendedModeIgnoresLayoutAndComments) {
  // The anchor stands outside the group, so it applies to both branches. Spaces between words are
  // layout, which is why each real gap is spelled \\s+. The line feeds matter as well: each ends a
  // "#" comment, and without them the first comment would swallow the second branch and the
  // closing parenthesis.
  const char* pattern =
      "^\\s*(?:\n"
      "    maximum \\s+ context \\s+ length \\s+ (?:is\\s+[0-9,]+\\s+tokens?\\b | exceeded\\b)  # limit stated\n"
      "  | prompt \\s+ is \\s+ too \\s+ long                                            # plain refusal\n"
      ")";
  const PcreRegex flagged = pcre(pattern, {.case_insensitive = true, .extended = true});
  // The same two settings written inside the pattern; both ways must agree on each row.
  const PcreRegex inline_flags = pcre(std::string("(?ix)") + pattern);
  struct Case {
    const char* text;
    // "12 tokensx" fails because \\b needs the word to end: after "tokens" comes "x", and after
    // "token" comes "s".
    bool match;
  };
  const Case cases[] = {
      {"Maximum context length is 128,000 tokens. Please reduce", true},
      {"  MAXIMUM CONTEXT\nLENGTH exceeded", true},
      {"Prompt is too long: 210000 tokens", true},
      {"\xE3\x80\x80prompt is too long", true},  // ideographic space is white space
      {"maximum context length is 12 tokensx", false},
      {"the prompt is too long", false},  // anchored at the start
      {"maximumcontextlength exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(flagged.search(c.text).value(), c.match);
    EXPECT_EQ(inline_flags.search(c.text).value(), c.match);
  }
  // Without extended mode the spaces are literal and nothing matches.
  EXPECT_FALSE(pcre(pattern, {.case_insensitive = true}).search("maximum context length exceeded").value());
}

TEST(Pcre, UnicodeClassesAndCase) {
  struct Case {
    const char* name;
    // None of these patterns asks for Unicode classes itself, so the wrapper has to turn them on
    // for \\w, \\s, \\d and \\b. The back-reference row finds the "ll" in "hello".
    const char* pattern;
    const char* text;
    bool search;
  };
  const Case cases[] = {
      {"\\w takes CJK", "^\\w+$", "\xE6\xA8\xA1\xE7\xBB\x84", true},
      {"\\s takes ideographic space", "a\\sb", "a\xE3\x80\x80" "b", true},
      {"\\s takes no-break space", "a\\sb", "a\xC2\xA0" "b", true},
      {"\\d takes Arabic-Indic digits", "^\\d$", "\xD9\xA3", true},
      {"\\b between Latin and CJK is no boundary", "\\bmods?\\b", "mod\xE7\xAE\xA1\xE7\x90\x86", false},
      {"\\b before punctuation", "\\bmods?\\b", "mods\xEF\xBC\x8C", true},
      {"case-insensitive Greek", "(?i)\xCE\xB1\xCE\xB2\xCE\xB3", "\xCE\x91\xCE\x92\xCE\x93", true},
      {"case-insensitive Latin-1 range", "(?i)\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"back-reference", "(\\w)\\1", "hello", true},
      {"look-ahead", "foo(?=bar)", "foobaz", false},
      {"look-behind", "(?<=\\$)\\d+", "cost $42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pcre(c.pattern).search(c.text).value(), c.search);
  }
  const PcreRegex ci = pcre("\xD0\xBC\xD0\xBE\xD0\xB4", {.case_insensitive = true});
  EXPECT_TRUE(ci.full_match("\xD0\x9C\xD0\x9E\xD0\x94").value());

  // Both ways of writing a named group are accepted and may be mixed in one pattern.
  const auto named = pcre("(?<action>install|remove)\\s+(?P<target>\\S+)").first_match("please remove SkyUI now");
  // There are two layers to check, in this order: whether matching ran without an error, and then
  // whether it found something.
  ASSERT_TRUE(named.has_value() && named->has_value());
  EXPECT_EQ((*named)->group("action"), "remove");
  EXPECT_EQ((*named)->group("target"), "SkyUI");
}

TEST(Pcre, Options) {
  EXPECT_TRUE(pcre("a.b", {.literal = true}).search("xa.by").value());
  EXPECT_FALSE(pcre("a.b", {.literal = true}).search("axb").value());
  EXPECT_TRUE(pcre("A.B", {.case_insensitive = true, .literal = true}).search("a.b").value());
  EXPECT_TRUE(pcre("^b$", {.multiline = true}).search("a\nb\nc").value());
  EXPECT_TRUE(pcre("a.b", {.dot_all = true}).search("a\nb").value());
  // Only the off setting has a sure answer. With it on, whether machine code exists depends on the
  // platform PCRE2 was built for.
  EXPECT_FALSE(pcre("a", {.jit = false}).jit_compiled());
}

TEST(Pcre, MatchLimitStopsCatastrophicBacktracking) {
  // Nested quantifiers against a text that almost matches: the number of
  // ways to split the run of "a" grows as 2^n.
  std::string hostile(32, 'a');
  // The last character makes the final "$" fail for each way of splitting the run, which forces
  // the engine to try them all. The same run without it matches at once.
  hostile.push_back('!');
  // The limit has to hold in machine code and in the interpreter, which count their work
  // differently.
  for (bool jit : {true, false}) {
    SCOPED_TRACE(jit ? "jit" : "interpreter");
    const PcreRegex r = pcre("^(a+)+$", {.jit = jit});
    auto found = r.search(hostile);
    ASSERT_FALSE(found.has_value());
    // The kind differs from the Invalid used for bad patterns and bad text, so a caller can tell
    // that the match was given up and not that the input was malformed.
    EXPECT_EQ(found.error().kind(), tvl::error::Kind::Other);
    EXPECT_EQ(found.error().detail(), "regular expression match limit exceeded");
    // Iteration reports the error too, instead of an empty list that would look like no match.
    auto all = r.all_matches(hostile);
    EXPECT_FALSE(all.has_value());
    // The same pattern on an ordinary text is fine.
    EXPECT_TRUE(r.full_match(std::string(32, 'a')).value());
  }
  // A limit small enough to stop even a harmless pattern on a long text
  // shows that the limit is the caller's to choose.
  const PcreRegex tight = pcre("(\\w)*\\d", {.jit = false, .match_limit = 100});
  EXPECT_FALSE(tight.search(std::string(10'000, 'a')).has_value());
  std::string ordinary(100, 'a');
  ordinary.push_back('1');
  EXPECT_TRUE(pcre("(\\w)*\\d", {.jit = false}).search(ordinary).value());
}

TEST(Pcre, InvalidUtf8TextIsAnError) {
  const PcreRegex r = pcre("a");
  // There is an "a" before the bad byte, but the text is checked as a whole before matching, so
  // the answer is an error and not a match.
  auto found = r.search("a\xff");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), tvl::error::Kind::Invalid);
  EXPECT_EQ(found.error().detail(), "regular expression: text is not valid UTF-8");
  // A character cut off at the end of the text counts as invalid as well.
  EXPECT_FALSE(r.split("x\xC3").has_value());
  // RE2 treats the stray byte as unmatched and carries on.
  EXPECT_TRUE(re2("a").search("a\xff"));
}

TEST(Pcre, LongTextIteration) {
  // Many matches over a long text: every match after the first skips the
  // UTF-8 check, so iteration stays linear.
  std::string text;
  // Each round adds 4 bytes, 200,000 in all. Checking the full text again for each of the 50,000
  // matches would mean reading 10 billion bytes.
  for (int i = 0; i < 50'000; ++i) text += "\xE4\xB8\xAD,";
  const auto pieces = pcre(",").split(text);
  ASSERT_TRUE(pieces.has_value());
  // The text ends with a separator, so 50,000 commas give 50,001 pieces and the last one is empty.
  // The ASSERT also guards the indexing below.
  ASSERT_EQ(pieces->size(), 50'001u);
  EXPECT_EQ((*pieces)[49'999], "\xE4\xB8\xAD");
  EXPECT_EQ(pieces->back(), "");
}

// Four threads match with the same two const objects and no lock, so matching must not change
// shared state without its own protection.
TEST(Pcre, SharedAcrossThreads) {
  const PcreRegex r = pcre("(?i)(\\w+)@(\\w+)");
  const Regex q = re2("(\\w+)@(\\w+)");
  std::vector<std::thread> threads;
  // The workers count good rounds here and leave the checking to the main thread after the join.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // The regexes are captured by reference and outlive the threads, since all are joined before
    // the test ends.
    threads.emplace_back([&, t] {
      const std::string text = "user" + std::to_string(t) + "@Host";
      for (int i = 0; i < 200; ++i) {
        auto m = r.first_match(text);
        auto n = q.first_match(text);
        if (m && *m && (**m)[2] == "Host" && n && (*n)[1] == "user" + std::to_string(t)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 200 rounds each make 800; a single wrong or failed match lowers the count.
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
