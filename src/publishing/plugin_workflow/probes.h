#pragma once
// tvl::plugin_workflow probes: the read-only questions almost every workflow
// operation asks of the database first. May this slug be a workflow-owned
// package; what do the plugin and skill registries hold for it, and do those
// rows belong to its install folder; which deployments are active and how
// did their file transactions end. They change nothing; callers decide what
// an answer means.
//
// Workflow-owned registrations are `plugins` and `skills` rows with source
// 'external' at the slug's install folder ("SKILL.md" in it for the skill);
// the workflow never changes rows of any other source.
//
// Locks: each probe holds the database mutex for one statement, except
// `registry_state_from`, which runs on the caller's connection. Callers that
// need an answer to stay true while they act hold the workflow lock and the
// write lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow {

// One active deployment (not retired by a completed removal) with how its
// file transaction stands.
struct DeploymentRow {
  std::string transaction_id;
  std::string slug;          // as stored, not validated
  std::string install_path;  // as stored
  std::string status;        // the transaction's status, "missing" without one
  std::string kind;          // the transaction's kind, "" without one
  std::optional<std::string> finished_at;
};

// What the registries hold for a slug that has a `plugins` row.
struct RegistryState {
  std::string adapter_json;
  bool enabled = false;
  bool skill_enabled = true;  // true without a `skills` row
  bool validated = false;
};

// The slug may be used for a workflow-owned package: the slug rule's error;
// Denied "系统 Skill slug 已保留，请使用新 slug" for a system skill's name;
// Conflict "保留已有 plugins 来源，不接管: <slug>" (or "skills") for a row of
// another source; Db errors.
Result<void> external_slug(const transaction::FileEngine& engine, std::string_view slug);

// Conflict "已有插件或 Skill 路径/来源不属于此部署，拒绝接管" when a `plugins`
// or `skills` row of the slug is not the workflow's at `install_path`; none
// without a `plugins` row.
Result<std::optional<RegistryState>> registry_state(const transaction::FileEngine& engine, std::string_view slug,
                                                    const std::filesystem::path& install_path);
Result<std::optional<RegistryState>> registry_state_from(db::Connection& conn, std::string_view slug,
                                                         const std::filesystem::path& install_path);

// Every active deployment, newest first.
Result<std::vector<DeploymentRow>> deployment_rows(const db::Db& db);

// The status of a file transaction; NotFound "文件事务: <id>" without one.
Result<std::string> transaction_status(const db::Db& db, std::string_view transaction_id);

}  // namespace tvl::plugin_workflow
