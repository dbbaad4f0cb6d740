#pragma once
// Skill deployment reconciliation: brings the registry rows of standalone
// skills in line with what the committed, verified deployments and the disk
// prove. For every name with deployment rows it decides registered (the file
// is the text of a committed install), removed (the file is gone and a
// committed uninstall holds exactly that text in its trash item) or
// untrusted (the row is switched off and an issue reported). A name whose
// file is absent and none of whose deployments ever committed (planned and
// left, rejected, rolled back, failed) is passed over without an issue:
// nothing was ever installed, so there is nothing to warn about at every
// start. Nothing on disk changes here and no registry row is deleted.
//
// Locks: `reconcile_deployments` takes the skills lock, then the file
// engine's write lock, for the whole run; `reconcile_locked`,
// `committed_content` and `record_for` expect the caller to hold both (or,
// for the last two, at least the skills lock). The database mutex is taken
// per statement, and for one name's registration transaction. Blocking.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/access.h"
#include "games/skills/records.h"

namespace tvl::skills {

inline constexpr std::string_view kUnverifiedSkill = "unverified_skill";

struct SkillIssue {
  std::string name;
  std::string code;     // always kUnverifiedSkill
  std::string message;  // the display text of the error that made the name untrusted
  bool operator==(const SkillIssue&) const = default;
};

struct ReconcileReport {
  std::vector<std::string> registered;  // registry row written from a committed install
  std::vector<std::string> disabled;    // switched from enabled to disabled by this run
  std::vector<std::string> removed;     // committed uninstall confirmed
  std::vector<SkillIssue> issues;
};

// Takes the skills lock and the write lock, then reconcile_locked.
Result<ReconcileReport> reconcile_deployments(const transaction::FileEngine& engine);

// The reconciliation itself; the caller holds both locks. Fails only when
// the deployment rows cannot be read or a row cannot be switched off; every
// problem of one name becomes its issue.
Result<ReconcileReport> reconcile_locked(const transaction::FileEngine& engine);

// The transaction id of the newest committed install of `name` whose
// verified record carries exactly `sha256`, or none. Rows whose record does
// not verify are passed over.
Result<std::optional<std::string>> committed_content(const transaction::FileEngine& engine, std::string_view name,
                                                     std::string_view sha256);

// The row's deployment record once it is proven to match its stored plan.
Result<DeploymentRecord> record_for(const transaction::FileEngine& engine, const DeploymentRow& row);

}  // namespace tvl::skills
