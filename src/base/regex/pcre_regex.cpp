// PcreRegex: the PCRE2 engine, always UTF-8 with Unicode properties and
// always under match limits.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"
#include "base/regex/regex_impl.h"

namespace tvl::regex {

// Owns the PCRE2 handles, hence no copying: a second owner would free them twice. The destructor
// also runs when compile() gives up halfway; PCRE2's free functions accept null, so handles not
// yet created do no harm.
struct PcreRegex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;
  std::shared_ptr<const detail::GroupNames> names;
  int groups = 0;
  bool jit = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }
};

namespace {

// Serves both compile and match codes. A negative length means PCRE2 could not supply the text,
// and the bare number is used instead.
std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// One pcre2_match call. `check_utf` is false for the later calls of an
// iteration, whose text has already been checked once: checking it again on
// every call would make iteration quadratic in the text's length.
Result<bool> run(const PcreRegex::Impl& impl, std::string_view text, std::size_t pos, std::uint32_t flags,
                 bool check_utf, detail::Spans* spans) {
  // A fresh block for each call keeps threads that share one Impl from writing to the same match
  // state. Sizing it from the pattern gives the offset vector a pair for group 0 and every capture
  // group.
  std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(impl.code, nullptr));
  if (!md) return fail(AppError::other("regular expression: out of memory").keyed("regex.out_of_memory", {}));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Without the check PCRE2 requires `pos` to lie on a character boundary, which iterate()
  // maintains by stepping over whole characters.
  if (!check_utf) flags |= PCRE2_NO_UTF_CHECK;
  int rc = pcre2_match(impl.code, subject, text.size(), pos, flags, md.get(), impl.match_context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT's stack is small and fixed; the interpreter keeps its frames
    // on the heap under the heap limit, so try once more there.
    rc = pcre2_match(impl.code, subject, text.size(), pos, flags | PCRE2_NO_JIT, md.get(), impl.match_context);
  }
  // "No match" is itself a negative code, so it has to be taken out before the general rc < 0 test
  // below.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    return fail(AppError::other("regular expression match limit exceeded")
                    .keyed("regex.match_limit", {{"pattern", impl.pattern}}));
  // The UTF-8 codes are negative and count downwards from ERR1 to ERR21, which is why the range
  // test looks reversed.
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
    return fail(AppError::invalid("regular expression: text is not valid UTF-8")
                    .keyed("regex.text_not_utf8", {{"pattern", impl.pattern}}));
  if (rc < 0)
    return fail(AppError::other("regular expression: " + error_text(rc)).keyed("regex.match_failed", {{"pattern", impl.pattern}}));
  if (spans != nullptr) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(md.get());
    // Every entry is written, set or not, because iterate() reuses the vector and a stale span
    // would otherwise survive from the previous match. For (a)|(b) on "b" the result is (0,1),
    // unset, (0,1).
    for (std::size_t i = 0; i < spans->size(); ++i) {
      if (i < pairs && ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] != PCRE2_UNSET)
        (*spans)[i] = {ov[2 * i], ov[2 * i + 1]};
      else
        (*spans)[i] = {detail::kUnset, detail::kUnset};
    }
    // \K can move the start of a match after its end; iteration relies on
    // matches that start at or after the search position and do not end
    // before they start.
    if ((*spans)[0].first > (*spans)[0].second || (*spans)[0].first < pos)
      return fail(AppError::invalid("regular expression: \\K moves the match start; not supported")
                      .keyed("regex.match_start_moved", {{"pattern", impl.pattern}}));
  }
  return true;
}

}  // namespace

// Works in stages: flags, compile context, code, optional JIT, limits, then group data read back
// from the compiled code. The Impl becomes visible to callers only once complete, and as const,
// which is what lets copies share it.
Result<PcreRegex> PcreRegex::compile(std::string_view pattern, PcreOptions options) {
  std::uint32_t flags = PCRE2_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  // PCRE2 rejects most other options alongside PCRE2_LITERAL, so `extended`, `multiline` and
  // `dot_all` are ignored here rather than passed on.
  if (options.literal) {
    flags |= PCRE2_LITERAL;
  } else {
    // \C would let a match end inside a UTF-8 sequence.
    flags |= PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_DOLLAR_ENDONLY;
    if (options.extended) flags |= PCRE2_EXTENDED;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;
  }

  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> cc(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!cc) return fail(AppError::other("regular expression: out of memory").keyed("regex.out_of_memory", {}));
  // Fix the line ending to LF whatever the library was built with, so that
  // "$", "." and multi-line mode mean the same everywhere.
  pcre2_set_newline(cc.get(), PCRE2_NEWLINE_LF);

  // From here on the shared pointer releases whatever has been created if a later step returns an
  // error.
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error_code,
                             &error_offset, cc.get());
  if (impl->code == nullptr)
    return fail(AppError::invalid(
        fmt::format("invalid regular expression at offset {}: {}", error_offset, error_text(error_code)))
                    .keyed("regex.invalid", {{"pattern", std::string(pattern)}}));

  // A failed JIT compilation is not an error: the flag stays false and pcre2_match interprets the
  // same code.
  if (options.jit) impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;

  impl->match_context = pcre2_match_context_create(nullptr);
  if (impl->match_context == nullptr)
    return fail(AppError::other("regular expression: out of memory").keyed("regex.out_of_memory", {}));
  // The match limit binds JIT code and the interpreter alike; the depth and heap limits apply to
  // the interpreter.
  pcre2_set_match_limit(impl->match_context, options.match_limit);
  pcre2_set_depth_limit(impl->match_context, options.depth_limit);
  pcre2_set_heap_limit(impl->match_context, options.heap_limit_kib);

  std::uint32_t captures = 0;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  impl->groups = static_cast<int>(captures);

  auto names = std::make_shared<detail::GroupNames>();
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < name_count; ++i) {
    // Each entry: the group number in two bytes, then the zero-terminated name.
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    // The number is stored high byte first: bytes 1 and 2 mean group 258.
    const int index = (entry[0] << 8) | entry[1];
    // emplace keeps the first entry when a name occurs twice, as (?J) in a pattern permits.
    names->emplace(std::string(reinterpret_cast<const char*>(entry + 2)), index);
  }
  impl->names = std::move(names);
  return PcreRegex(std::move(impl));
}

// Both ends are anchored inside the engine, instead of comparing the span of a plain search, so
// that it can backtrack into other alternatives: a|ab matches all of "ab", though a search would
// stop after "a".
Result<bool> PcreRegex::full_match(std::string_view text) const {
  text = detail::non_null(text);
  return run(*impl_, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, true, nullptr);
}

Result<bool> PcreRegex::search(std::string_view text) const {
  text = detail::non_null(text);
  return run(*impl_, text, 0, 0, true, nullptr);
}

// `first` becomes check_utf, so the whole text is validated on the opening call and invalid UTF-8
// fails before `fn` sees anything. A limit error can still come after some matches have been
// delivered. Capturing `impl` by reference is sound because iterate() finishes before this
// returns.
Result<void> PcreRegex::for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const {
  text = detail::non_null(text);
  const Impl& impl = *impl_;
  detail::Finder find = [&impl, text](std::size_t pos, bool first, detail::Spans& spans) {
    return run(impl, text, pos, 0, first, &spans);
  };
  return detail::iterate(text, true, find, static_cast<std::size_t>(impl.groups), impl.names, fn);
}

// Returning false from the callback ends the iteration after one match; without a match `out`
// stays empty, which is a success and not an error.
Result<std::optional<Match>> PcreRegex::first_match(std::string_view text) const {
  std::optional<Match> out;
  TVL_TRY(for_each_match(text, [&](const Match& m) {
    out = m;
    return false;
  }));
  return out;
}

Result<std::vector<Match>> PcreRegex::all_matches(std::string_view text) const {
  std::vector<Match> out;
  TVL_TRY(for_each_match(text, [&](const Match& m) {
    out.push_back(m);
    return true;
  }));
  return out;
}

// `last` marks how much of `text` has been copied. run() refuses matches that start before the
// search position, so m.start() - last cannot wrap around. On an error the partial output is
// dropped.
Result<std::string> PcreRegex::replace_all(std::string_view text, std::string_view rewrite) const {
  const auto parts = TVL_TRY(detail::parse_rewrite(rewrite, impl_->groups));
  std::string out;
  std::size_t last = 0;
  TVL_TRY(for_each_match(text, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    detail::append_rewrite(out, parts, m);
    last = m.end();
    return true;
  }));
  out.append(text.substr(last));
  return out;
}

// No template parsing here: a replacement of \1 is inserted as those two characters.
Result<std::string> PcreRegex::replace_all_literal(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  TVL_TRY(for_each_match(text, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    out.append(replacement);
    last = m.end();
    return true;
  }));
  out.append(text.substr(last));
  return out;
}

// Gives one piece more than there are matches, and the pieces are views into `text`. An empty
// pattern on "ab" matches at 0, 1 and 2, which yields "", "a", "b", "".
Result<std::vector<std::string_view>> PcreRegex::split(std::string_view text) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  TVL_TRY(for_each_match(text, [&](const Match& m) {
    out.push_back(text.substr(last, m.start() - last));
    last = m.end();
    return true;
  }));
  out.push_back(text.substr(last));
  return out;
}

const std::string& PcreRegex::pattern() const { return impl_->pattern; }

int PcreRegex::group_count() const { return impl_->groups; }

// The map's transparent comparison looks up the view without building a std::string.
std::optional<int> PcreRegex::group_index(std::string_view name) const {
  const auto it = impl_->names->find(name);
  if (it == impl_->names->end()) return std::nullopt;
  return it->second;
}

// False means either that JIT was switched off in the options or that JIT compilation failed.
bool PcreRegex::jit_compiled() const { return impl_->jit; }

}  // namespace tvl::regex
