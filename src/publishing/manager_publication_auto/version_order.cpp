/*
 * Orders version strings by semantic-version precedence and picks the number a release goes out
 * with. A version is split into views of its core and pre-release, which are then walked piece by
 * piece, with numbers kept as decimal text so that no length overflows. The publishing step builds
 * on that order: it validates both inputs first, because the comparison relies on well-formed
 * text, and raises the base when the package is not already above it.
 */
#include "publishing/manager_publication_auto/version_order.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "games/plugins/plugins.h"

namespace tvl::manager_publication::automatic {
namespace {

// The next dot-separated piece of `rest`, consumed from it.
std::string_view next_piece(std::string_view& rest) {
  std::size_t dot = rest.find('.');
  // Without a dot, `dot` is npos and the whole rest is the piece: "1.2.3" gives "1" and leaves
  // "2.3", while "3" gives "3" and leaves nothing.
  std::string_view piece = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return piece;
}

std::size_t piece_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

std::strong_ordering numeric_cmp(std::string_view a, std::string_view b) {
  // Length decides first, so "10" beats "9" although '1' sorts before '9'. This holds only for
  // numbers without leading zeros.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering identifier_cmp(std::string_view a, std::string_view b) {
  bool na = all_digits(a);
  bool nb = all_digits(b);
  if (na && nb) return numeric_cmp(a, b);
  // A numeric identifier ranks below one with any other character: "rc.1" comes before "rc.x".
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // byte order, a proper prefix first
}

}  // namespace

PrecedenceParts precedence_parts(std::string_view version) {
  // The "+" is cut before the "-" is looked for, since build metadata may hold dashes: "1.0.0+a-b"
  // has no pre-release, and "1.0.0-rc-1+b7" has "rc-1". The returned views point into `version`,
  // which must outlive them.
  std::string_view kept = version.substr(0, version.find('+'));
  std::size_t dash = kept.find('-');
  if (dash == std::string_view::npos) return {kept, std::nullopt};
  return {kept.substr(0, dash), kept.substr(dash + 1)};
}

std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
  PrecedenceParts pa = precedence_parts(a);
  PrecedenceParts pb = precedence_parts(b);

  std::string_view ca = pa.core;
  std::string_view cb = pb.core;
  std::size_t shared = std::min(piece_count(ca), piece_count(cb));
  for (std::size_t i = 0; i < shared; ++i) {
    // Each call consumes its own view, so the order in which the two arguments are evaluated does
    // not matter.
    auto order = numeric_cmp(next_piece(ca), next_piece(cb));
    if (order != 0) return order;
  }

  // With equal cores, a release stands above its own pre-releases: "1.0.0" is greater than
  // "1.0.0-rc.1".
  if (!pa.pre_release && !pb.pre_release) return std::strong_ordering::equal;
  if (!pa.pre_release) return std::strong_ordering::greater;
  if (!pb.pre_release) return std::strong_ordering::less;

  std::string_view ra = *pa.pre_release;
  std::string_view rb = *pb.pre_release;
  std::size_t na = piece_count(ra);
  std::size_t nb = piece_count(rb);
  for (std::size_t i = 0; i < std::min(na, nb); ++i) {
    auto order = identifier_cmp(next_piece(ra), next_piece(rb));
    if (order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list wins: "rc.1" is greater than "rc".
  return na <=> nb;
}

namespace {

// A decimal text plus one: trailing nines carry, all nines gain a leading 1.
std::string incremented(std::string_view digits) {
  std::string out(digits);
  // The index is tested before it is decremented, so the unsigned counter ends after position 0
  // without wrapping into the loop. "199" becomes "200".
  for (auto i = out.size(); i-- > 0;) {
    if (out[i] != '9') {
      ++out[i];
      return out;
    }
    out[i] = '0';
  }
  return "1" + out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

}  // namespace

Result<std::string> published_version(std::string_view package_version, std::optional<std::string_view> base) {
  TVL_TRY(plugins::validate_version(package_version));
  if (!base) return std::string(package_version);
  TVL_TRY(plugins::validate_version(*base));
  // An equal version is not enough, and build metadata does not help: package "1.2.3+b" over base
  // "1.2.3" goes on to "1.2.4".
  if (version_cmp(package_version, *base) > 0) return std::string(package_version);
  const auto parts = precedence_parts(*base);
  // Dropping the pre-release already rises above the base: "2.0.0-rc.1" gives "2.0.0".
  if (parts.pre_release) return std::string(parts.core);
  std::vector<std::string> numbers;
  std::string_view rest = parts.core;
  while (!rest.empty()) numbers.emplace_back(next_piece(rest));
  // Works from the last number leftwards. If "1.2.999" cannot become "1.2.1000", the last number
  // turns to 0 and the next candidate is "1.3.0", still above the base.
  for (auto i = numbers.size(); i-- > 0;) {
    numbers[i] = incremented(numbers[i]);
    auto candidate = joined(numbers);
    if (plugins::validate_version(candidate)) return candidate;
    numbers[i] = "0";
  }
  return std::unexpected(
      AppError::invalid("远程版本已达到适配包允许的版本长度").keyed("publication.version_exhausted", {}));
}

}  // namespace tvl::manager_publication::automatic
