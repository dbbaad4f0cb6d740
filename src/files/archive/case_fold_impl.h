#pragma once
// Private to the archive module: full Unicode lower-casing of member paths
// for the case-folded name index.

#include <cstddef>
#include <string>
#include <string_view>

namespace tvl::archive::detail {

struct CaseMapping {
  char32_t from;
  char32_t to;
};
struct CaseExpansion {
  char32_t from;
  char32_t to[3];
  unsigned length;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Sorted by `from` / `first` (generated tables, case_fold_table.cpp).
extern const CaseMapping kLowerSingle[];
extern const std::size_t kLowerSingleCount;
extern const CaseExpansion kLowerMulti[];
extern const std::size_t kLowerMultiCount;
extern const CodeRange kCasedRanges[];
extern const std::size_t kCasedRangesCount;
extern const CodeRange kCaseIgnorableRanges[];
extern const std::size_t kCaseIgnorableRangesCount;

// The full lower-case form of UTF-8 text (multi-character mappings and the
// final-sigma rule included). Invalid sequences are copied unchanged.
std::string full_lowercase(std::string_view text);

}  // namespace tvl::archive::detail
