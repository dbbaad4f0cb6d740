// Match accessors and the machinery both engines share.

#include <re2/re2.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/regex/regex.h"
#include "base/regex/regex_impl.h"

namespace tvl::regex {

std::optional<std::string_view> Match::group(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return text_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

// Resolves the name to an index and defers to the overload above, so a named group that took no
// part gives none as well. A default-constructed Match has no name table, hence the null test.
std::optional<std::string_view> Match::group(std::string_view name) const {
  if (!names_) return std::nullopt;
  const auto it = names_->find(name);
  if (it == names_->end()) return std::nullopt;
  return group(static_cast<std::size_t>(it->second));
}

std::optional<std::pair<std::size_t, std::size_t>> Match::span(std::size_t i) const {
  if (!has(i)) return std::nullopt;
  return spans_[i];
}

std::string quote_meta(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

namespace detail {

namespace {

// In UTF-8 mode continuation bytes (10xxxxxx) are skipped too, so the next search starts on a
// character boundary: from 0 in "éa" (C3 A9 61) the result is 2, in byte mode 1.
std::size_t next_position(std::string_view text, std::size_t pos, bool utf8) {
  ++pos;
  if (utf8)
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// Drives either engine through `find`, which must overwrite every entry of the reused `spans`. The
// loop admits pos == text.size() so that an empty match at the end is still found. With a* on
// "baa": (0,0) is reported, found again and skipped, then (1,3) is reported, and (3,3) ends the
// loop because it touches the previous match at the end of the text.
Result<void> iterate(std::string_view text, bool utf8, const Finder& find, std::size_t groups,
                     const std::shared_ptr<const GroupNames>& names, const std::function<bool(const Match&)>& fn) {
  Spans spans(groups + 1, {kUnset, kUnset});
  std::size_t pos = 0;
  // kUnset equals no real offset, so an empty match at 0 is reported the first time.
  std::size_t last_end = kUnset;
  bool first = true;
  while (pos <= text.size()) {
    const bool found = TVL_TRY(find(pos, first, spans));
    first = false;
    if (!found) break;
    const auto [start, end] = spans[0];
    if (start == end && start == last_end) {
      // An empty match where the previous one ended would repeat forever;
      // move on by one character and look again.
      if (start >= text.size()) break;
      pos = next_position(text, start, utf8);
      continue;
    }
    if (!fn(MatchAccess::make(text, spans, names))) break;
    last_end = end;
    pos = end;
  }
  return {};
}

// Splits the template once, before matching, so a malformed one fails even when nothing would
// match. With one group, a\1b becomes literal "a", group 1, literal "b"; a group of -1 marks a
// literal part.
Result<std::vector<RewritePart>> parse_rewrite(std::string_view rewrite, int groups) {
  std::vector<RewritePart> parts;
  std::string literal;
  for (std::size_t i = 0; i < rewrite.size(); ++i) {
    const char c = rewrite[i];
    if (c != '\\') {
      literal.push_back(c);
      continue;
    }
    if (i + 1 >= rewrite.size())
      return fail(AppError::invalid("invalid replacement: trailing backslash")
                      .keyed("regex.replacement_invalid", {{"replacement", std::string(rewrite)}}));
    const char next = rewrite[++i];
    if (next == '\\') {
      literal.push_back('\\');
    } else if (next >= '0' && next <= '9') {
      // One digit only: \12 is group 1 followed by a literal "2".
      const int group = next - '0';
      if (group > groups)
        return fail(AppError::invalid(fmt::format("invalid replacement: no group \\{} in the pattern", group))
                        .keyed("regex.replacement_invalid", {{"replacement", std::string(rewrite)}}));
      if (!literal.empty()) parts.push_back({std::move(literal), -1});
      // A moved-from string has unspecified content, so it must be emptied before it collects the
      // next literal.
      literal.clear();
      parts.push_back({{}, group});
    } else {
      return fail(AppError::invalid(fmt::format("invalid replacement: unknown escape \\{}", next))
                      .keyed("regex.replacement_invalid", {{"replacement", std::string(rewrite)}}));
    }
  }
  if (!literal.empty()) parts.push_back({std::move(literal), -1});
  return parts;
}

void append_rewrite(std::string& out, const std::vector<RewritePart>& parts, const Match& m) {
  for (const auto& part : parts) {
    if (part.group < 0)
      out += part.literal;
    else
      out += m[static_cast<std::size_t>(part.group)];
  }
}

}  // namespace detail
}  // namespace tvl::regex
