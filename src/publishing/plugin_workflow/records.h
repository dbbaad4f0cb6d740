#pragma once
// tvl::plugin_workflow records: the deployment record that every
// transaction putting a package into the plugin folder leaves beside its
// plan (`plugin_deployments.package_json`; removals keep the same form in
// `plugin_removals.package_json`), and its proof against that plan.
//
// The record says which two files the transaction installs, which
// registered package it replaced, and the switches the plugin and its skill
// get once reconciled. Written compact in field order (`registration` left
// out when none, `previous` and `deploymentId` written as null); read
// strictly (unknown, repeated and missing keys are Json errors).
//
// Locks: `deployment_record` holds the database mutex for its one query and
// releases it before anything else; callers must not hold it. A caller that
// needs a stable view holds the workflow lock.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "games/games/registration.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/probes.h"

namespace tvl::plugin_workflow {

// The package found in the install folder when a deployment was planned.
struct PreviousPackage {
  Content content;
  std::optional<std::string> deployment_id;  // "deploymentId": the committed deployment of exactly this content
  bool plugin_enabled = true;                // "pluginEnabled"
  bool skill_enabled = true;                 // "skillEnabled"
};
Result<void> json_read(json::Node in, PreviousPackage& out);
void json_write(json::Writer& w, const PreviousPackage& v);

struct DeploymentRecord {
  std::uint32_t schema_version = 1;                           // "schemaVersion"
  std::optional<games::CatalogGameRegistration> registration;  // catalog deployments only
  Content content;
  std::optional<PreviousPackage> previous;
  bool plugin_enabled = true;  // "pluginEnabled"
  bool skill_enabled = true;   // "skillEnabled"
};
Result<void> json_read(json::Node in, DeploymentRecord& out);
void json_write(json::Writer& w, const DeploymentRecord& v);

// The row's record, proved: schema version 1 (Invalid "部署记录版本不受支持"),
// valid packages for the row's slug, the row's install path the slug's own
// (Denied "部署路径不属于声明包目标"), a plan whose first entry copies from a
// folder (Invalid "部署不是复制事务"), that folder a catalog scratch copy for
// the catalog kinds (Invalid "云插件部署源或历史基线无效") or the row's
// registered draft otherwise (Invalid "部署草稿路径无效", "部署草稿 ID 缺失",
// "部署源不匹配持久草稿记录", "部署源不是登记草稿目录"), and the copy-plan
// checks against the record's content and previous package.
Result<DeploymentRecord> deployment_record(const transaction::FileEngine& engine, const DeploymentRow& row);

}  // namespace tvl::plugin_workflow
