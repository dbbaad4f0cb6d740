#pragma once
// The names of a path's text one at a time, as the path comparisons of
// paths.h take them, without copying any.

#include <cstddef>
#include <string_view>

namespace tvl::paths {

// The components that take part in comparisons, one at a time: "/" for an
// absolute path, then the names; empty pieces (repeated or trailing
// separators) and "." are dropped. Comparisons walk two of these side by
// side, so that they allocate nothing.
class Names {
 public:
  explicit Names(std::string_view s) : s_(s), root_(!s.empty() && s.front() == '/') {}

  // The next component, or false at the end.
  bool next(std::string_view& out) {
    if (root_) {
      root_ = false;
      out = "/";
      return true;
    }
    while (pos_ <= s_.size()) {
      std::size_t end = s_.find('/', pos_);
      if (end == std::string_view::npos) end = s_.size();
      const std::string_view piece = s_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!piece.empty() && piece != ".") {
        out = piece;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  bool root_;
  std::size_t pos_ = 0;
};

}  // namespace tvl::paths
