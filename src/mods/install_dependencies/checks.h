#pragma once
// tvl::install_dependencies checks — the dependencies a Modrinth version
// declares, compared with the game's install records: already there in the
// declared version, in another version, absent, or not settled by the
// records (with the reason). Reads only.
//
// Locks: `check_with_cancel` locks the database and holds it, inside one
// deferred read transaction that is never committed, for the whole check,
// so every read sees one state; the callers of the lower functions hold a
// locked connection inside an open transaction. No write lock. Blocking-
// pool threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mods/artifacts/records.h"
#include "mods/sources/records.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db
namespace tvl::runtime {
class CancellationToken;
}

namespace tvl::install_dependencies {

// {"gameId", "dependencies" (present; null or an array), "replaceInstallId"
// (optional, may be null)}, or the array of the three.
struct CheckRequest {
  std::string game_id;
  std::optional<std::vector<sources::ModDependency>> dependencies;
  std::optional<std::string> replace_install_id;
};
Result<void> json_read(json::Node in, CheckRequest& out);

enum class DependencyStatus : std::uint8_t {
  RecordedExact,
  RecordedProject,
  DifferentVersion,
  NotRecorded,
  Unconfirmed,
  Embedded,
};
std::span<const std::string_view> json_variants(DependencyStatus);

enum class UnconfirmedReason : std::uint8_t { FileReference, AmbiguousRecords, PartialInstall, InconsistentIds };
std::span<const std::string_view> json_variants(UnconfirmedReason);

// Keys in order: installId, projectId, versionId, status.
struct InstallMatch {
  std::string install_id;
  std::string project_id;
  std::string version_id;
  std::string status;  // "enabled" or "partially_restored"
  bool operator==(const InstallMatch&) const = default;
};
void json_write(json::Writer& w, const InstallMatch& m);

// Keys in order: dependency, status, reason (or null), matches, matchCount.
struct DependencyCheck {
  sources::ModDependency dependency;
  DependencyStatus status = DependencyStatus::NotRecorded;
  std::optional<UnconfirmedReason> reason;
  std::vector<InstallMatch> matches;  // at most 4, ascending install id
  std::uint64_t match_count = 0;
};
void json_write(json::Writer& w, const DependencyCheck& c);

// Keys in order: gameId, excludedInstallId (or null), checks (or null).
struct DependencyReport {
  std::string game_id;
  std::optional<std::string> excluded_install_id;
  std::optional<std::vector<DependencyCheck>> checks;
};
void json_write(json::Writer& w, const DependencyReport& r);

// The whole check. Invalid "游戏、替换项或依赖声明格式无效" for a bad request,
// before the database is touched.
Result<DependencyReport> check_with_cancel(const db::Db& db, const CheckRequest& request,
                                           const runtime::CancellationToken& cancel);

// One check per declaration, in order, from one query of the game's
// installs (the excluded install left out).
Result<std::vector<DependencyCheck>> scan_checks(db::Connection& conn, std::string_view game_id,
                                                 const std::vector<sources::ModDependency>& declarations,
                                                 const std::optional<std::string>& excluded_install_id,
                                                 const runtime::CancellationToken& cancel);

// NotFound "目标游戏未登记"; with `pending`, Conflict
// "有待处理的文件事务，暂不能核对依赖" while a transaction is applying,
// rolling back or awaiting recovery.
Result<void> validate_journal(db::Connection& conn, std::string_view game_id, bool pending);

// The install to replace is an enabled Modrinth install (of the expected
// origin's project in another version, when given); else Conflict
// "待替换的版本已变化，需重新选择". Nothing to check without an id.
Result<void> validate_replacement(db::Connection& conn, std::string_view game_id,
                                  const std::optional<std::string>& replace_install_id,
                                  const std::optional<artifacts::DownloadOrigin>& expected);

// 1 to 128 bytes without a control character (below U+0020, U+007F to
// U+009F), valid UTF-8.
bool valid_text_id(std::string_view text);

}  // namespace tvl::install_dependencies
