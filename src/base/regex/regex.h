#pragma once
// tvl::regex — compiled regular expressions over two engines.
//
// `Regex` runs on RE2 and is the default: matching takes time linear in the
// text whatever the pattern, so a hostile text cannot stall a caller. Use it
// for every pattern that RE2 can express.
//
// `PcreRegex` runs on PCRE2 (backtracking, JIT-compiled where the platform
// allows) and exists for patterns that need what RE2 lacks:
//   - Unicode-aware \b, \w, \s and \d (RE2's are ASCII-only: in RE2 "what\b"
//     matches inside "what是", and \s does not match U+3000 or U+00A0);
//   - extended mode (?x), where white space and #-comments in the pattern
//     are ignored;
//   - look-ahead, look-behind and back-references.
// Because backtracking can take exponential time, every PcreRegex match runs
// under a match limit (and a depth and heap limit); a match that exceeds one
// fails with an error instead of hanging, which is why its matching
// functions return Result.
//
// Shared semantics (both engines): leftmost-first alternation (the first
// alternative that matches wins, not the longest, unless RE2's
// longest_match is set); "^" and "$" are the start and the very end of the
// text (no multi-line mode unless asked for; "$" does not match before a
// final line feed); "." does not match a line feed; repetition counts code
// points in UTF-8 mode. Iteration (all_matches, replace_all, split) finds
// non-overlapping matches from the start of the text; an empty match right
// where the previous match ended is skipped.
//
// Text is UTF-8 by default. RE2 treats invalid UTF-8 in the text as bytes
// that no character class matches; PCRE2 refuses such a text with an error.
//
// Compile once, use often: patterns that are constants are kept in a
// function-local static, e.g.
//     static const Regex kPattern = TVL_MUST(Regex::compile("..."));
// (C++ guarantees that concurrent first uses compile it once).
//
// Thread safety: both types are immutable after compilation; one object may
// be used from any number of threads at once. Copies share the compiled
// program. A `Match` refers to the text it was found in (the caller keeps
// that text alive) and shares the pattern's group names.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace tvl::regex {

namespace detail {
struct MatchAccess;
using GroupNames = std::map<std::string, int, std::less<>>;
}  // namespace detail

// One match: group 0 is the whole match, groups 1..n the capture groups.
class Match {
 public:
  // Number of groups, the whole match included.
  std::size_t size() const { return spans_.size(); }

  std::string_view str() const { return (*this)[0]; }
  std::size_t start() const { return spans_[0].first; }  // byte offset into the text
  std::size_t end() const { return spans_[0].second; }   // one past the last byte

  // Whether group `i` took part in the match (false for out-of-range i).
  bool has(std::size_t i) const { return i < spans_.size() && spans_[i].first != kUnset; }
  // The text of group `i`; none when it did not take part or does not exist.
  std::optional<std::string_view> group(std::size_t i) const;
  // The same for a named group ((?P<name>...) or (?<name>...)); none also
  // when the pattern has no group of that name.
  std::optional<std::string_view> group(std::string_view name) const;
  // The text of group `i`, empty when it did not take part.
  std::string_view operator[](std::size_t i) const { return group(i).value_or(std::string_view()); }
  // [start, end) byte offsets of group `i` in the text, when it took part.
  std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t i) const;

 private:
  friend struct detail::MatchAccess;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::shared_ptr<const detail::GroupNames> names_;
};

// Escapes every character that has a meaning in a pattern, so that the
// result matches `text` literally. Valid for both engines.
std::string quote_meta(std::string_view text);

// ---- RE2 ---------------------------------------------------------------------

struct Options {
  bool case_insensitive = false;  // Unicode simple case folding; same as (?i)
  bool literal = false;           // the pattern is a literal text, not syntax
  bool longest_match = false;     // leftmost-longest instead of leftmost-first
  bool latin1 = false;            // pattern and text are Latin-1 bytes, not UTF-8
  // Memory for the compiled program and its matching caches. A pattern that
  // does not fit fails to compile; matching never fails for lack of it.
  std::int64_t max_memory = 8 << 20;
};

class Regex {
 public:
  // Compiles `pattern`; failure is AppError::invalid with the engine's reason
  // ("invalid regular expression: missing ): (ab").
  static Result<Regex> compile(std::string_view pattern, Options options = {});

  // The whole text matches.
  bool full_match(std::string_view text) const;
  // Some part of the text matches.
  bool search(std::string_view text) const;
  // The leftmost match with its groups.
  std::optional<Match> first_match(std::string_view text) const;
  // Every non-overlapping match, in order.
  std::vector<Match> all_matches(std::string_view text) const;
  // Calls `fn` for each match in order until it returns false.
  void for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const;
  // Replaces every match by `rewrite`, in which \0 to \9 stand for the groups
  // (a group that did not take part gives "") and \\ for one backslash. A
  // reference to a group the pattern lacks, or another backslash sequence,
  // is AppError::invalid.
  Result<std::string> replace_all(std::string_view text, std::string_view rewrite) const;
  // Replaces every match by `replacement` taken as it is.
  std::string replace_all_literal(std::string_view text, std::string_view replacement) const;
  // The pieces between matches ("a,b,,c" split by "," gives a, b, "", c).
  std::vector<std::string_view> split(std::string_view text) const;

  const std::string& pattern() const;
  // Number of capture groups (group 0 not counted).
  int group_count() const;
  std::optional<int> group_index(std::string_view name) const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// ---- PCRE2 -------------------------------------------------------------------

struct PcreOptions {
  bool case_insensitive = false;  // Unicode case folding; same as (?i)
  bool extended = false;          // ignore pattern white space and #-comments; same as (?x)
  bool literal = false;           // the pattern is a literal text (only case_insensitive applies)
  bool multiline = false;         // ^ and $ also at line feeds; same as (?m)
  bool dot_all = false;           // . also matches a line feed; same as (?s)
  bool jit = true;                // JIT-compile when the platform supports it
  // Limits of one match attempt; exceeding one fails that call with an error.
  // The defaults allow ordinary patterns on texts of megabytes and stop a
  // catastrophic backtrack within a fraction of a second.
  std::uint32_t match_limit = 1'000'000;
  std::uint32_t depth_limit = 100'000;
  std::uint32_t heap_limit_kib = 20'000;
};

// Always UTF-8 with Unicode properties for \b, \w, \s, \d and POSIX classes.
class PcreRegex {
 public:
  // Failure is AppError::invalid ("invalid regular expression at offset 3:
  // missing closing parenthesis").
  static Result<PcreRegex> compile(std::string_view pattern, PcreOptions options = {});

  // The matching functions mirror Regex's. They fail with AppError::other
  // ("regular expression match limit exceeded") when a limit is hit and with
  // AppError::invalid when the text is not valid UTF-8.
  Result<bool> full_match(std::string_view text) const;
  Result<bool> search(std::string_view text) const;
  Result<std::optional<Match>> first_match(std::string_view text) const;
  Result<std::vector<Match>> all_matches(std::string_view text) const;
  Result<void> for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const;
  Result<std::string> replace_all(std::string_view text, std::string_view rewrite) const;
  Result<std::string> replace_all_literal(std::string_view text, std::string_view replacement) const;
  Result<std::vector<std::string_view>> split(std::string_view text) const;

  const std::string& pattern() const;
  int group_count() const;
  std::optional<int> group_index(std::string_view name) const;
  // Whether matching runs JIT-compiled code.
  bool jit_compiled() const;

  struct Impl;

 private:
  explicit PcreRegex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tvl::regex
