/*
 * Makes random identifiers and writes UTC times as text. Identifiers start from kernel random
 * bytes that one helper turns into 32 hex digits; the prefixed, bulk and hyphenated forms add only
 * their framing. Both time forms share a formatter for whole seconds, so a time is first split
 * into seconds and a fraction that is not negative. If the kernel refuses random bytes the process
 * aborts, so no identifier is built from a partly filled buffer.
 */
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/util/util.h"

#include "platform/env/env.h"

namespace tvl::util {

namespace {

// Fills `out` with random bytes from the kernel.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass continues behind what has arrived;
  // an empty span makes no call.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is a precondition of the whole program.
      std::fprintf(stderr, "getrandom failed: %d\n", errno);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// The 32 hex digits of the version-4 UUID made of 16 random bytes, written
// at `out`.
void write_uuid_hex(std::span<std::uint8_t, 16> b, char* out) {
  // Changes the caller's bytes in place. A byte 0xFF here becomes 0x4F, so digit 12 of the text is
  // "4"; at b[8] it becomes 0xBF, so digit 16 is one of 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0F];
  }
}

std::string utc_date_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string uuid_hex() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  std::string out(32, '0');
  write_uuid_hex(b, out.data());
  return out;
}

std::string random_uuid() {
  auto h = uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Checks the form only: version and variant digits are not looked at, and upper-case digits are
// refused.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string new_id(std::string_view prefix) { return fmt::format("{}_{}", prefix, uuid_hex()); }

std::vector<std::string> new_ids(std::string_view prefix, std::size_t count) {
  std::vector<std::uint8_t> random(count * 16);
  random_bytes(random);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Filling with "_" puts the separator in place already: for a prefix of 3 characters it stays
    // at index 3 and the digits start at 4.
    std::string id(prefix.size() + 1 + 32, '_');
    std::copy(prefix.begin(), prefix.end(), id.begin());
    write_uuid_hex(std::span<std::uint8_t, 16>(random.data() + 16 * i, 16), id.data() + prefix.size() + 1);
    out.push_back(std::move(id));
  }
  return out;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ms, secs
  // 0 and rem -1 become -1 and 999, printed as 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  return fmt::format("{}.{:03}Z", utc_date_time(secs), rem);
}


std::string timestamp(const env::Env& env) { return format_timestamp(env.wall_now()); }

std::string now() { return format_timestamp(std::chrono::system_clock::now()); }

std::string offset_timestamp(const env::Env& env) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.wall_now().time_since_epoch()).count();
  auto seconds = ns / 1'000'000'000;
  auto rest = ns % 1'000'000'000;
  // The same borrow as in format_timestamp; it also keeps rest within 0 to 999,999,999, which the
  // unsigned cast below relies on.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return format_offset_time(seconds, static_cast<std::uint32_t>(rest));
}

std::string format_offset_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::string out = utc_date_time(seconds);
  if (nanoseconds != 0) {
    // The shortest group that loses nothing wins: 500,000,000 gives ".500", 42,000 gives ".000042"
    // and 1,500 gives ".000001500".
    if (nanoseconds % 1'000'000 == 0) out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    else if (nanoseconds % 1'000 == 0) out += fmt::format(".{:06}", nanoseconds / 1'000);
    else out += fmt::format(".{:09}", nanoseconds);
  }
  out += "+00:00";
  return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 2026-03-09: era
  // 5, yoe 26, doy 8 and doe 9504, hence 730485 + 9504 - 719468 = 20521 days.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace tvl::util
