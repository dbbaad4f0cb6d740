// Regex: the RE2 engine.

#include <re2/re2.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"
#include "base/regex/regex_impl.h"

namespace tvl::regex {

// Reached through a pointer to const once compiled. `utf8` decides how far iterate() steps past a
// repeated empty match.
struct Regex::Impl {
  std::string pattern;
  std::unique_ptr<RE2> re;
  std::shared_ptr<const detail::GroupNames> names;
  bool utf8 = true;
  int groups = 0;
};

namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Adapts RE2 to the Finder that iterate() expects. The result keeps a reference to `impl` and a
// view of `text`, so both must outlive it. The unnamed flag goes unused, since RE2 has no separate
// validity check to skip.
detail::Finder finder(const Regex::Impl& impl, std::string_view text) {
  return [&impl, text](std::size_t pos, bool, detail::Spans& spans) -> Result<bool> {
    const int n = impl.groups + 1;
    std::vector<re2::StringPiece> subs(static_cast<std::size_t>(n));
    // The full text is passed with a start offset, not a suffix, so "^" and "\b" still see what
    // precedes `pos`: ^a matches "aa" once, not twice.
    if (!impl.re->Match(piece(text), pos, text.size(), RE2::UNANCHORED, subs.data(), n)) return false;
    for (int i = 0; i < n; ++i) {
      const auto& s = subs[static_cast<std::size_t>(i)];
      // RE2 marks a group that took no part with a null pointer, while a group that matched empty
      // points into the text; testing the size instead would confuse the two.
      if (s.data() == nullptr) {
        spans[static_cast<std::size_t>(i)] = {detail::kUnset, detail::kUnset};
      } else {
        // Pointer distance gives the byte offset: (\w+)=(\d) on "key=5" yields (0,5), (0,3) and
        // (4,5).
        const auto start = static_cast<std::size_t>(s.data() - text.data());
        spans[static_cast<std::size_t>(i)] = {start, start + s.size()};
      }
    }
    return true;
  };
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  RE2::Options o;
  // RE2 would otherwise log a bad pattern itself; the reason is returned to the caller below.
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_literal(options.literal);
  o.set_longest_match(options.longest_match);
  o.set_encoding(options.latin1 ? RE2::Options::EncodingLatin1 : RE2::Options::EncodingUTF8);
  o.set_max_mem(options.max_memory);
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->re = std::make_unique<RE2>(piece(pattern), o);
  if (!impl->re->ok())
    return fail(AppError::invalid("invalid regular expression: " + impl->re->error())
                    .keyed("regex.invalid", {{"pattern", std::string(pattern)}}));
  // In Latin-1 each byte is a character, including 0x80 to 0xBF, so iteration must not skip those
  // as continuation bytes.
  impl->utf8 = !options.latin1;
  impl->groups = impl->re->NumberOfCapturingGroups();
  auto names = std::make_shared<detail::GroupNames>();
  for (const auto& [name, index] : impl->re->NamedCapturingGroups()) names->emplace(name, index);
  impl->names = std::move(names);
  return Regex(std::move(impl));
}

// Requesting zero groups asks RE2 only for yes or no, which spares it the work of locating
// submatches.
bool Regex::full_match(std::string_view text) const {
  text = detail::non_null(text);
  return impl_->re->Match(piece(text), 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Regex::search(std::string_view text) const {
  text = detail::non_null(text);
  return impl_->re->Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Regex::first_match(std::string_view text) const {
  std::optional<Match> out;
  for_each_match(text, [&](const Match& m) {
    out = m;
    return false;
  });
  return out;
}

std::vector<Match> Regex::all_matches(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(text, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

void Regex::for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const {
  text = detail::non_null(text);
  // The RE2 finder never fails.
  (void)detail::iterate(text, impl_->utf8, finder(*impl_, text), static_cast<std::size_t>(impl_->groups),
                        impl_->names, fn);
}

// Only the template can make this fail; it is parsed before any matching.
Result<std::string> Regex::replace_all(std::string_view text, std::string_view rewrite) const {
  const auto parts = TVL_TRY(detail::parse_rewrite(rewrite, impl_->groups));
  std::string out;
  std::size_t last = 0;
  for_each_match(text, [&](const Match& m) {
    // Copies the gap since the previous match, including characters iterate() stepped over after
    // an empty one. Replacing x* by "-" in "ab" thus gives "-a-b-".
    out.append(text.substr(last, m.start() - last));
    detail::append_rewrite(out, parts, m);
    last = m.end();
    return true;
  });
  out.append(text.substr(last));
  return out;
}

std::string Regex::replace_all_literal(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for_each_match(text, [&](const Match& m) {
    out.append(text.substr(last, m.start() - last));
    out.append(replacement);
    last = m.end();
    return true;
  });
  // The tail after the last match; without a match `last` is still 0 and the whole text is
  // returned unchanged.
  out.append(text.substr(last));
  return out;
}

// A match at either edge leaves an empty piece there: ",a" split by "," gives "" and "a". Text
// without a match comes back as a single piece, even when it is empty.
std::vector<std::string_view> Regex::split(std::string_view text) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for_each_match(text, [&](const Match& m) {
    out.push_back(text.substr(last, m.start() - last));
    last = m.end();
    return true;
  });
  out.push_back(text.substr(last));
  return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

int Regex::group_count() const { return impl_->groups; }

// Capture groups count from 1, so a returned index is never 0, the whole match.
std::optional<int> Regex::group_index(std::string_view name) const {
  const auto it = impl_->names->find(name);
  if (it == impl_->names->end()) return std::nullopt;
  return it->second;
}

}  // namespace tvl::regex
