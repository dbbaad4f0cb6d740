// Public queries and the verified reload of stored search evidence.

#include "mods/game_identity/evidence.h"

#include <chrono>
#include <optional>
#include <tuple>

#include "platform/env/env.h"
#include "platform/util/util.h"

namespace tvl::game_identity {
namespace {

using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Reads exactly n decimal digits at pos, or gives -1 when the text is too short or holds another
// character. Callers can therefore read first and check the sign afterwards. The widths used here
// are 2 and 4, far from overflowing an int.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// An RFC 3339 date-time with any offset, as nanoseconds since the epoch.
std::optional<std::chrono::nanoseconds> parse_rfc3339(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The size test stands before the separator tests, and || stops at the first true operand, so
  // s[4] to s[16] are not read in a short string. Second 60 is admitted for leap seconds and
  // simply counts into the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return std::nullopt;
  }
  // February is listed with 29 days and the leap test removes the 29th in other years: 2000 is
  // leap, 1900 is not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds. Shorter
      // fractions are scaled up below: ".5" reads as 5 and is multiplied by ten eight times,
      // giving 500000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // digits() returns -1 past the end of the string, so a cut-off offset is refused before the
    // colon is looked at.
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    // "+08:00" gives (8 * 60 + 0) * 60 = 28800 seconds. It is subtracted below, since local time
    // runs ahead of UTC there: 12:00 at +08:00 is 04:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole timestamp invalid.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t seconds =
      util::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace

Result<sources::web_search::WebSearchQuery> public_query(std::string_view text) {
  sources::web_search::WebSearchQuery query{std::string(text), kResultCount};
  TVL_TRY(sources::web_search::WebSearchQuery::validate(query));
  return query;
}

Result<void> check_evidence_size(std::size_t length, std::string_view query) {
  // Measured as a JSON literal, so quotes and escapes count. Ten plain letters give 12 bytes and a
  // limit of 12 + 32769 = 32781; a length equal to the limit passes.
  const auto literal = TVL_TRY(json::to_text(query));
  if (length > literal.size() + kEvidenceAllowance)
    return std::unexpected(invalid("Oversized evidence").keyed("identity.results_too_large", {}));
  return {};
}

Result<std::string> seal_digest(const GameIdentitySearch& record) {
  // Searched from the end because the id has an earlier "_" after its "identity" prefix. What
  // remains is the id search_with hashed under, before it appended the digest.
  const auto cut = record.id.rfind('_');
  if (cut == std::string::npos)
    return std::unexpected(invalid("Invalid evidence ID").keyed("identity.search_unknown", {}));
  // Works on a copy so the caller keeps the full id. The result matches only if the writer
  // reproduces the stored record byte for byte.
  GameIdentitySearch provisional = record;
  provisional.id = record.id.substr(0, cut);
  const auto text = TVL_TRY(json::to_text(provisional));
  return util::sha256_bytes(text);
}

Result<GameIdentitySearch> load_evidence(const env::Env& env, db::Connection& conn, std::string_view id) {
  // Counted in bytes, and checked before the id reaches the database.
  if (id.size() > kMaxSearchIdBytes)
    return std::unexpected(invalid("Invalid search ID").keyed("identity.search_unknown", {}));
  // Retired searches are filtered out here, so they give the same error as an unknown id.
  const auto row = TVL_TRY(conn.query_optional<Row>(
      "SELECT root_path,fingerprint,query,evidence_json,created_at FROM game_identity_searches"
      " WHERE id=?1 AND invalidated=0",
      id));
  if (!row) return std::unexpected(invalid("搜索证据不存在或已被替换，请重新搜索").keyed("identity.search_unknown", {}));
  const auto& [root_path, fingerprint, query, evidence, created_at] = *row;
  TVL_TRY(public_query(query));
  TVL_TRY(check_evidence_size(evidence.size(), query));
  auto record = TVL_TRY(json::from_text<GameIdentitySearch>(evidence));
  // The seal covers the JSON text alone. This comparison ties the row's columns to it, so an
  // altered column is noticed as well.
  if (record.id != id || record.root_path != root_path || record.fingerprint != fingerprint ||
      record.query != query || record.created_at != created_at) {
    return std::unexpected(invalid("Search evidence binding mismatch").keyed("identity.search_damaged", {}));
  }
  const auto digest = TVL_TRY(seal_digest(record));
  // seal_digest has already failed for an id without "_", so rfind finds one here and the tail is
  // everything after it.
  if (digest != std::string_view(record.id).substr(record.id.rfind('_') + 1)) {
    return std::unexpected(invalid("Search evidence was modified").keyed("identity.search_damaged", {}));
  }
  const auto created = parse_rfc3339(record.created_at);
  if (!created) return std::unexpected(invalid("Invalid evidence timestamp").keyed("identity.search_damaged", {}));
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(env.wall_now().time_since_epoch());
  const auto age = now - *created;
  // A negative age means the record is dated after the current clock, for instance when the clock
  // was set back. The upper bound is exclusive: at exactly 86400 seconds the evidence has expired.
  if (age < std::chrono::nanoseconds::zero() || age >= std::chrono::seconds(kEvidenceLifetimeSeconds)) {
    return std::unexpected(invalid("搜索证据已过期，请重新搜索").keyed("identity.search_expired", {}));
  }
  if (record.candidates.size() > kMaxCandidates)
    return std::unexpected(invalid("Too many candidates").keyed("identity.search_damaged", {}));
  return record;
}

}  // namespace tvl::game_identity
