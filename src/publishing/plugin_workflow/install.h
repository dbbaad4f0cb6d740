#pragma once
// tvl::plugin_workflow install planning: a validated draft becomes an
// installed package in two reviewed steps. `plan_install_plugin` checks the
// draft again, decides which registered package the install replaces, and
// stores a reviewed plan of exactly two copies (the draft's files into the
// slug's install folder) with its deployment record; the file engine's
// ordinary approval and apply are the second step, after which the
// reconciliation registers what the record proves.
//
// `validate_deployment_source` is the engine participant's check before
// every apply: a deployment whose source draft was deleted since it was
// planned, or that a removal retired, is refused before anything changes.
//
// Locks: planning holds the workflow lock throughout and the write lock from
// its reconciliation to the choice of the previous package, releasing it
// before the engine plans (which takes it itself); the checks of the stored
// plan then catch a change made in between. The database mutex is held for
// single statements and for the transaction that stores the record. The
// apply check runs under the engine's write lock and takes only the
// database mutex. Blocking.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::plugin_workflow {

struct DeploymentPreview {
  std::string draft_id;  // "draftId"
  std::string slug;
  std::string version;
  std::filesystem::path install_path;  // "installPath", written as its display text
  PackageHashes hashes;
  transaction::FilePlan plan;  // stored, requires review
};
void json_write(json::Writer& w, const DeploymentPreview& v);

// Fails with the validation's issues joined by "; " (Invalid) for an invalid
// draft; Conflict "验证之后草稿已改变" when the files changed since;
// Conflict "工具标识已被其他连接占用：<id>" for a declared MCP id another
// connection holds; Conflict "目标包含未登记的包，不覆盖未知文件" for files at
// an unregistered slug's install folder. A failure once the plan is stored
// marks it "failed" and leaves no deployment row.
Result<DeploymentPreview> plan_install_plugin(const transaction::FileEngine& engine, std::string_view draft_id);

// The retired-deployment check, then, for a plan whose first copy comes out
// of "staging/plugin-drafts", the draft-unavailable conflict when that
// deployment's draft is deleted or being restored.
Result<void> validate_deployment_source(const transaction::FileEngine& engine, const transaction::FilePlan& plan);

}  // namespace tvl::plugin_workflow
