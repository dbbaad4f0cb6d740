#pragma once
// Private to the regex module: what both engines share (building matches,
// the iteration rule for successive matches, replacement templates).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/regex/regex.h"

namespace tvl::regex::detail {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
inline constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

struct MatchAccess {
  static Match make(std::string_view text, const Spans& spans, std::shared_ptr<const GroupNames> names) {
    Match m;
    m.text_ = text;
    m.spans_ = spans;
    m.names_ = std::move(names);
    return m;
  }
};

// One search from byte offset `pos`: fills `spans` (group 0 first, kUnset
// for groups that did not take part) and tells whether a match was found.
// `first` is true on the first call of an iteration over one text.
using Finder = std::function<Result<bool>(std::size_t pos, bool first, Spans& spans)>;

// Runs `find` over the text for successive non-overlapping matches and calls
// `fn` for each until it returns false. `utf8` decides how far an empty match
// advances (one code point or one byte).
Result<void> iterate(std::string_view text, bool utf8, const Finder& find, std::size_t groups,
                     const std::shared_ptr<const GroupNames>& names, const std::function<bool(const Match&)>& fn);

// A replacement template: literal pieces and group references.
struct RewritePart {
  std::string literal;
  int group = -1;  // -1: literal
};
Result<std::vector<RewritePart>> parse_rewrite(std::string_view rewrite, int groups);
void append_rewrite(std::string& out, const std::vector<RewritePart>& parts, const Match& m);

// The text to hand an engine: never a null pointer, even for an empty view.
inline std::string_view non_null(std::string_view text) { return text.data() ? text : std::string_view("", 0); }

}  // namespace tvl::regex::detail
