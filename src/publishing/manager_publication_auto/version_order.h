#pragma once
// tvl::manager_publication::automatic — the automatic publication of a
// plugin release. This header holds the version order that publication and
// the catalog's start-up update agree on.
//
// Pure functions; any thread may call them at any time.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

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

// The version a publication goes out with, from the package's own version
// and the version it must rise above (the historical floor, else the
// catalog's current one; none for a first release). Both are checked with
// `plugins::validate_version` (its Invalid error). The package's version
// when there is no base or it is already higher; else the base's core when
// the base is a pre-release; else the base with its last number raised by
// one (as a decimal text, 999 → 1000), and when that outgrows the version
// length, that number set to 0 and the one to its left raised instead. No
// number left: Invalid "远程版本已达到适配包允许的版本长度".
Result<std::string> published_version(std::string_view package_version, std::optional<std::string_view> base);

}  // namespace tvl::manager_publication::automatic
