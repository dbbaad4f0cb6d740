/*
 * Turns version text into a Version and decides whether a release outranks the running one.
 * parse_version cuts the text from the right, build then pre-release, and passes the pieces to the
 * checking helpers, whose first failure ends the parse. The comparison relies on those checks,
 * above all on pre-release numbers having no leading zeros.
 */
#include <fmt/format.h>

#include <charconv>

#include "shell/app_update/facility_impl.h"

namespace tvl::app_update::facility {
namespace {

bool is_ident_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

AppError bad(std::string_view text, std::string_view why) {
  // The text comes from the feed: quote only its first 64 bytes.
  return AppError::invalid(fmt::format("invalid version \"{}\": {}", text.substr(0, 64), why))
      .keyed("update.version_invalid", {{"version", std::string(text.substr(0, 64))}, {"detail", std::string(why)}});
}

Result<std::uint64_t> number(std::string_view full, std::string_view part) {
  // all_digits is true for empty text, so emptiness needs its own test; signs and spaces fail here
  // too.
  if (part.empty() || !all_digits(part)) return fail(bad(full, "expected a number"));
  if (part.size() > 1 && part.front() == '0') return fail(bad(full, "leading zero"));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // Digits alone can still exceed 64 bits: 18446744073709551616 is refused here rather than
  // wrapped.
  if (ec != std::errc() || end != part.data() + part.size()) return fail(bad(full, "number out of range"));
  return v;
}

Result<std::vector<std::string>> identifiers(std::string_view full, std::string_view part, bool numeric_rule) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = part.find('.');
    const std::string_view id = part.substr(0, dot);
    // Catches an empty part as well as stray dots: "rc..1" and "rc." both leave an empty piece.
    if (id.empty()) return fail(bad(full, "empty identifier"));
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) return fail(bad(full, "invalid character"));
    // Pre-release "01" is refused, while "0", "0a" and a build identifier "001" pass.
    if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id))
      return fail(bad(full, "leading zero"));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    part.remove_prefix(dot + 1);
  }
  return out;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers
// (no leading zeros, so longer is larger); the rest compare as ASCII.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // The digits are never converted, so their length cannot overflow: "9" ranks below "10" by
    // size alone.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Version v;
  // Build goes first because it may itself contain '-': in "1.2.3+a-b" a search for the dash first
  // would cut inside the build.
  const auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = TVL_TRY(identifiers(text, s.substr(plus + 1), false));
    s = s.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-a-b" has the single identifier "a-b".
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = TVL_TRY(identifiers(text, s.substr(dash + 1), true));
    s = s.substr(0, dash);
  }
  const auto d1 = s.find('.');
  // Without a first dot the search is skipped, since npos + 1 would wrap to 0.
  const auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return fail(bad(text, "expected major.minor.patch"));
  v.major = TVL_TRY(number(text, s.substr(0, d1)));
  v.minor = TVL_TRY(number(text, s.substr(d1 + 1, d2 - d1 - 1)));
  v.patch = TVL_TRY(number(text, s.substr(d2 + 1)));
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  const bool pa = !a.pre_release.empty();
  const bool pb = !b.pre_release.empty();
  // With equal numbers, the side with a pre-release is lower: 1.0.0-rc.1 comes before 1.0.0.
  if (pa != pb) return pa ? -1 : 1;
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  // When the shared identifiers tie, the longer list wins: rc is below rc.1.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

bool should_offer(const Version& current, const Version& release) {
  // Build metadata never makes a release newer: otherwise a rebuild of the
  // running release would be installed again at every exit.
  return compare_precedence(release, current) > 0;
}

}  // namespace tvl::app_update::facility
