#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/util/util.h"

#include "platform/env/env.h"

namespace tvl::util {

namespace {

std::array<std::uint8_t, 16> uuid_bytes() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is a precondition of the whole program.
      std::fprintf(stderr, "getrandom failed: %d\n", errno);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

constexpr char kHex[] = "0123456789abcdef";

std::string utc_date_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string uuid_hex() {
  auto b = uuid_bytes();
  std::string out(32, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return out;
}

std::string random_uuid() {
  auto h = uuid_hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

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

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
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
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return format_offset_time(seconds, static_cast<std::uint32_t>(rest));
}

std::string format_offset_time(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::string out = utc_date_time(seconds);
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0) out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    else if (nanoseconds % 1'000 == 0) out += fmt::format(".{:06}", nanoseconds / 1'000);
    else out += fmt::format(".{:09}", nanoseconds);
  }
  out += "+00:00";
  return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace tvl::util
