#pragma once
// tvl::mod_organization_jobs — the organization job queue: one job per
// installed mod (`mod_organization_jobs`), a standing request that the
// background organizer ask the chat model for a display name and one to
// three tags. Owns which installs may be organized (`eligible`), the
// start-up backfill (`initialize`), handing out the next due job with its
// evidence (`next`), and settling it (`complete`, `insufficient`, `retry`).
//
// Time: due times are whole Unix seconds of the Env's wall clock, so tests
// move the clock instead of waiting. Back-off after a failure: 15 s doubling
// to 3600 s. A job that keeps failing is given up ("unavailable") at its
// first failure after kMaxAttempts retries, instead of being tried hourly
// for ever.
//
// Locks: every operation locks the database for its whole run (one
// transaction for initialize, complete and insufficient); `can_settle` and
// `enabled` run on a connection the caller holds. Synchronous: the
// organizer calls each on the blocking pool. One organizer hands out jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/mod_organization/suggestion.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db
namespace tvl::env {
class Env;
}

namespace tvl::mod_organization_jobs {

// Failed attempts after which a job is given up.
inline constexpr std::int64_t kMaxAttempts = 9;

// One job as handed out by `next`, passed back unchanged to settle it.
struct Job {
  std::string install_id;
  std::string game_id;
  std::string locale;
  std::int64_t attempts = 0;
  json::Value evidence;  // the evidence object shown to the model
};

// Whether the built-in organizer skill "system-mod-organize" is on (no
// preference table or row counts as on).
Result<bool> enabled(db::Connection& conn);

// The eligibility predicate over the table name `installs`: effective
// status enabled/disabled/installed/partially_restored, no missing-file
// removal, not hidden from the game's managed list.
const std::string& eligible();

// Queues a job, in the current interface locale, for every eligible install
// of a registered game that has none, except installs whose chosen name and
// tags need no organizing. Writes nothing but job rows.
Result<void> initialize(const env::Env& env, const db::Db& db);

// The due pending job of an eligible install with the earliest due time
// (insertion order among equals), with its evidence; none when none is due.
// Writes nothing.
Result<std::optional<Job>> next(const env::Env& env, const db::Db& db);

// Whether the job is still pending and due with the attempts and locale
// `next` read, its install still eligible in the same registered game, and
// the organizer skill on.
Result<bool> can_settle(const env::Env& env, db::Connection& conn, const Job& job);

// Judges and stores the model's answer. False, writing nothing, when the job
// can no longer be settled. Refuses an untrusted or ungrounded name or a tag
// count outside 1..3 (Invalid "整理结果缺少可信名称或有效标签"), an unsafe tag
// (Invalid "整理结果包含无效标签") and a lone Other tag (Invalid
// "仅有其他分类时缺少有效整理信息"), writing nothing. Otherwise stores the
// name, replaces the tags unless the user edited them, marks the job done.
Result<bool> complete(const env::Env& env, const db::Db& db, const Job& job,
                      const mod_organization::OrganizationSuggestion& suggestion);

// Marks the job "unavailable" when it can still be settled.
Result<void> insufficient(const env::Env& env, const db::Db& db, const Job& job);

// The delay before the attempt after `attempts` failures:
// min(15 * 2^min(attempts, 8), 3600) seconds.
std::int64_t retry_delay(std::int64_t attempts);

// Schedules the next attempt (attempts + 1, due after the delay) when the
// job is still pending, due and with the attempts `next` read; a job that
// already has kMaxAttempts is given up instead. Succeeds also when nothing
// matched.
Result<void> retry(const env::Env& env, const db::Db& db, const Job& job);

// True when the evidence names the mod: a title, the suggested, original or
// current name, or a stem or folder of the file name or a file path is a
// `semantic_name`. Pure.
bool grounded_title(const Job& job);

}  // namespace tvl::mod_organization_jobs
