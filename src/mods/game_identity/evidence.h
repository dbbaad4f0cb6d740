#pragma once
// tvl::game_identity evidence — the public query that may leave the machine
// and the sealed search evidence stored in `game_identity_searches`.
//
// Stored evidence is untrusted input when it is read back: the id length is
// checked before the database is read, the size before the text is parsed,
// then the record must match its row, its id must seal its content (the
// SHA-256 after the last "_" of the id, over the record written with the id
// cut there), it must be younger than a day and hold at most 5 candidates.
//
// Confirmation by search id is confirm.h; the local preview is preview.h.
//
// Locks: `load_evidence` takes none; callers run it on a connection they
// hold. Pure otherwise; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "mods/game_identity/records.h"
#include "mods/web_search/text_rules.h"
#include "store/db/db.h"

namespace tvl::env {
class Env;
}

namespace tvl::game_identity {

inline constexpr std::size_t kResultCount = 5;
inline constexpr std::size_t kMaxCandidates = 5;
inline constexpr std::size_t kMaxSearchIdBytes = 128;
// What evidence may hold beyond its query written as a JSON string.
inline constexpr std::size_t kEvidenceAllowance = 32769;
inline constexpr std::int64_t kEvidenceLifetimeSeconds = 86400;

// The query as it will be sent: the text unchanged, 5 results; the web
// search's validation error unchanged.
Result<sources::web_search::WebSearchQuery> public_query(std::string_view text);

// Invalid "Oversized evidence" when `length` exceeds the byte length of the
// query as a JSON string literal plus 32769.
Result<void> check_evidence_size(std::size_t length, std::string_view query);

// The record written with its id cut before the last "_", hashed: what the
// id's tail must be. Invalid "Invalid evidence ID" without a "_".
Result<std::string> seal_digest(const GameIdentitySearch& record);

// The verified stored search `id` (see the module comment), its age
// measured by the Env's wall clock. Invalid "Invalid search ID",
// "搜索证据不存在或已被替换，请重新搜索", "Oversized evidence",
// "Search evidence binding mismatch", "Invalid evidence ID",
// "Search evidence was modified", "Invalid evidence timestamp",
// "搜索证据已过期，请重新搜索", "Too many candidates"; the query's validation
// error; Json for an unreadable record; Db errors.
Result<GameIdentitySearch> load_evidence(const env::Env& env, db::Connection& conn, std::string_view id);

}  // namespace tvl::game_identity
