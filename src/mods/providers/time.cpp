// RFC 3339 date-times.
#include "mods/providers/time_impl.h"

#include <fmt/format.h>

#include "platform/util/util.h"

namespace tvl::sources::providers::detail {
namespace {

// Turns a site's RFC 3339 text into a DateTime and writes one back in a single form. Parsing reads
// digits at fixed positions, checks the ranges, then takes the optional fraction and the required
// offset, and only at the end computes the UTC seconds. The local fields and the offset are kept
// beside that instant, so formatting needs no conversion.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  if (at + n > t.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  out = v;
  return true;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; the parser tests it earlier in
// the same condition.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view t) {
  DateTime d;
  // The size test stands before the first direct index, so t[4] to t[16] exist.
  if (!digits(t, 0, 4, d.year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, d.month) || t[7] != '-' ||
      !digits(t, 8, 2, d.day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, d.hour) || t[13] != ':' ||
      !digits(t, 14, 2, d.minute) || t[16] != ':' || !digits(t, 17, 2, d.second))
    return std::nullopt;
  // Second 60 is refused, so a leap second does not parse.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::uint32_t scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and 50,000,000. From
      // the tenth digit on scale is 0, so further digits are read but add nothing.
      d.nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= t.size()) return std::nullopt;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // "-03:30" gives -210 minutes.
    d.offset_minutes = (t[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the offset makes the whole date invalid.
  if (i != t.size()) return std::nullopt;
  const std::int64_t local = util::days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day)) *
                                 86400 +
                             d.hour * 3600 + d.minute * 60 + d.second;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  d.utc_seconds = local - static_cast<std::int64_t>(d.offset_minutes) * 60;
  return d;
}

std::string format_rfc3339(const DateTime& d) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute,
                                d.second);
  if (d.nanos != 0) {
    // The shortest exact width wins: 120,000,000 gives ".120", 1,500,000 gives ".001500" and 1,500
    // gives ".000001500".
    if (d.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", d.nanos / 1'000'000);
    else if (d.nanos % 1'000 == 0) out += fmt::format(".{:06}", d.nanos / 1'000);
    else out += fmt::format(".{:09}", d.nanos);
  }
  // The sign is written apart, so the division and remainder work on a positive number: -210
  // becomes "-03:30".
  const int off = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  out += fmt::format("{}{:02}:{:02}", d.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return out;
}

}  // namespace tvl::sources::providers::detail
