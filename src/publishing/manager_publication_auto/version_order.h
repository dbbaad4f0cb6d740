#pragma once
// tvl::manager_publication::automatic — the automatic publication of a
// plugin release. This header holds the version order that publication and
// the catalog's start-up update agree on.
//
// Pure functions; any thread may call them at any time.

#include <compare>
#include <optional>
#include <string_view>

namespace tvl::manager_publication::automatic {

// The parts of a version that decide its precedence: the core (before the
// first "-" of what stands before the first "+") and the pre-release after
// that "-", possibly holding further "-". Build metadata is dropped.
struct PrecedenceParts {
  std::string_view core;
  std::optional<std::string_view> pre_release;
};
PrecedenceParts precedence_parts(std::string_view version);

// Semantic-version precedence of `a` against `b`. Numbers are compared as
// decimal texts of any length (longer is greater, then byte by byte), never
// as machine integers. Both must already be valid versions
// (`plugins::validate_version`); the answer for anything else is some order
// but not a meaningful one.
std::strong_ordering version_cmp(std::string_view a, std::string_view b);

}  // namespace tvl::manager_publication::automatic
