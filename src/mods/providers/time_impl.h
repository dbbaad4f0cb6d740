#pragma once
// RFC 3339 date-times as the sites write them: parsed into an instant that
// keeps its own offset, and written back in one canonical form. Private to
// the providers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::sources::providers::detail {

struct DateTime {
  // The local fields as written.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;
  // Seconds since 1970-01-01T00:00:00Z of the instant.
  std::int64_t utc_seconds = 0;

  // Ordered by the instant, not by the text.
  bool before(const DateTime& o) const {
    return utc_seconds != o.utc_seconds ? utc_seconds < o.utc_seconds : nanos < o.nanos;
  }
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" in lower
// case too); fractions beyond nanoseconds are cut. None when malformed or
// out of range.
std::optional<DateTime> parse_rfc3339(std::string_view text);
// The local fields with their own offset; "+00:00" for zero, never "Z";
// fractional seconds only when not zero, with 3, 6 or 9 digits.
std::string format_rfc3339(const DateTime& t);

}  // namespace tvl::sources::providers::detail
