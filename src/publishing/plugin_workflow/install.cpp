/*
 * Plans the copy of a validated draft into its install folder and records what the deployment is
 * meant to leave there. decide gathers everything under the write lock and hands it over as one
 * Decision; plan_install_plugin then stores the plan, compares it with that Decision and writes
 * the deployment row under the plan's id. The write lock is not held across these two stages, so
 * the later comparison is what ties them together. validate_deployment_source checks an existing
 * plan for a retired deployment or a draft that has become unavailable.
 */
#include "publishing/plugin_workflow/install.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <system_error>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/desktop/deployments.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "publishing/plugin_workflow/records.h"

namespace tvl::plugin_workflow {
namespace {

// What the checks under the write lock decided.
struct Decision {
  DraftInfo draft;
  Content content;
  std::string version;
  fs::path install;
  // Empty when the slug has no registration; plan_install_plugin then starts plugin and skill as
  // enabled.
  std::optional<RegistryState> state;
  // Also empty when the folder holds files that do not match the registration, so it does not
  // prove that the folder is empty.
  std::optional<PreviousPackage> previous;
};

// The registered package that the install folder holds now, when the
// registry vouches for it; none for an absent or empty folder.
Result<std::optional<PreviousPackage>> previous_package(const transaction::FileEngine& engine, std::string_view slug,
                                                        const fs::path& install,
                                                        const std::optional<RegistryState>& state) {
  struct stat st {};
  if (::lstat(install.c_str(), &st) != 0) return std::optional<PreviousPackage>{};
  std::error_code ec;
  std::filesystem::directory_iterator it(install, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("opendir", install)));
  if (it == std::filesystem::directory_iterator()) return std::optional<PreviousPackage>{};
  if (!state)
    return std::unexpected(
        AppError::conflict("目标包含未登记的包，不覆盖未知文件").keyed("plugin.install_unregistered", {}));
  auto installed = TVL_TRY(read_content_with_limits(engine, install));
  const auto package = TVL_TRY(installed.package(slug));
  // A mismatch is no error here. The empty result goes on to verify_previous, which gets it
  // together with the stored plan.
  if (!state->validated || !TVL_TRY(plugins::matches_registered_adapter(state->adapter_json, package.adapter)))
    return std::optional<PreviousPackage>{};
  std::optional<std::string> deployment_id;
  // Takes the first committed deployment of this slug with the same hashes as the installed files.
  // A record that cannot be read is passed over, and without a match the package is still
  // returned, with no deployment id.
  for (const auto& row : TVL_TRY(deployment_rows(engine.db()))) {
    if (row.slug != slug || row.status != "committed") continue;
    auto record = deployment_record(engine, row);
    if (record && record->content.hashes == installed.hashes) {
      deployment_id = row.transaction_id;
      break;
    }
  }
  return std::optional<PreviousPackage>(
      PreviousPackage{std::move(installed), std::move(deployment_id), state->enabled, state->skill_enabled});
}

Result<Decision> decide(const transaction::FileEngine& engine, std::string_view draft_id) {
  // Released when decide returns, since plan_file_ops takes this lock itself. The caller's
  // workflow lock stays held.
  const auto write = transaction::write_lock();
  TVL_TRY(reconcile_locked(engine));
  auto validation = TVL_TRY(validate_inner(engine, draft_id));
  if (!validation.valid) {
    // Messages are joined with "; ", so a single issue reads as its own message, without a
    // separator.
    std::string joined;
    for (const auto& issue : validation.issues) joined += (joined.empty() ? "" : "; ") + issue.message;
    auto refused = invalid(std::move(joined));
    // Told in the window as the failed check itself (a raw text has no entry).
    if (validation.refusal && validation.refusal->key != "error.raw")
      refused = std::move(refused).keyed(validation.refusal->key,
                                         {validation.refusal->args.begin(), validation.refusal->args.end()});
    return std::unexpected(std::move(refused));
  }
  Decision d;
  d.draft = std::move(validation.draft);
  const std::string& slug = d.draft.slug;
  // Validation returns hashes but not the texts, so the files are read a second time. Comparing
  // the hashes proves that both reads saw the same content.
  d.content = TVL_TRY(read_content_with_limits(engine, d.draft.path));
  if (!validation.hashes || *validation.hashes != d.content.hashes)
    return std::unexpected(AppError::conflict("验证之后草稿已改变").keyed("plugin.draft_changed_since_validation", {}));
  const auto package = TVL_TRY(d.content.package(slug));
  d.version = package.adapter.version;
  for (const auto& config : TVL_TRY(package.adapter.mcp_configs())) {
    auto conn = engine.db().conn();
    // IS NOT also compares nulls: a server with this id and no plugin_slug counts as taken, where
    // <> would give null and let it through. A server that already belongs to this slug is no
    // conflict, so a package can be updated.
    const bool taken = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id=?1 AND plugin_slug IS NOT ?2)", config.id, slug));
    if (taken)
      return std::unexpected(AppError::conflict("工具标识已被其他连接占用：" + config.id)
                                 .keyed("plugin.tool_id_taken", {{"id", config.id}}));
  }
  TVL_TRY(external_slug(engine, slug));
  d.install = TVL_TRY(install_path(engine, slug));
  d.state = TVL_TRY(registry_state(engine, slug, d.install));
  d.previous = TVL_TRY(previous_package(engine, slug, d.install, d.state));
  return d;
}

}  // namespace

void json_write(json::Writer& w, const DeploymentPreview& v) {
  w.begin_object()
      .field("draftId", v.draft_id)
      .field("slug", v.slug)
      .field("version", v.version)
      .field("installPath", paths::display_path(v.install_path))
      .field("hashes", v.hashes)
      .field("plan", v.plan)
      .end_object();
}

Result<DeploymentPreview> plan_install_plugin(const transaction::FileEngine& engine, std::string_view draft_id) {
  const auto workflow = workflow_lock();
  auto d = TVL_TRY(decide(engine, draft_id));
  DeploymentRecord record;
  record.content = d.content;
  record.previous = d.previous;
  // An update keeps the present switches, so a plugin that was turned off is recorded as off.
  record.plugin_enabled = d.state ? d.state->enabled : true;
  record.skill_enabled = d.state ? d.state->skill_enabled : true;
  // Built before the plan is stored, so a failure here leaves no plan to mark as failed.
  const auto record_json = TVL_TRY(json::to_text(record));

  const std::array ops = {
      transaction::FileOp::copy(d.draft.path / "adapter.json", d.install / "adapter.json"),
      transaction::FileOp::copy(d.draft.path / "SKILL.md", d.install / "SKILL.md"),
  };
  const auto planned =
      TVL_TRY(engine.plan_file_ops(ops, error::NativeMessage::make("plan.adapter_install", {{"slug", d.draft.slug},
                                                                                             {"version", d.version}})));
  // As with a draft's plan, an error in any of these steps ends only the lambda and reaches
  // fail_planned below.
  auto finish = [&]() -> Result<DeploymentPreview> {
    auto plan = TVL_TRY(engine.require_review(planned.id));
    TVL_TRY(verify_copy_plan(plan, plan.id, d.draft.path, d.install, d.content, false));
    // Checks the plan against the package that decide found in the folder, because the write lock
    // was free in between.
    TVL_TRY(verify_previous(plan, d.install, d.previous));
    {
      auto conn = engine.db().conn();
      // One transaction for both inserts, so a deployment is not stored without the catalog origin
      // that belongs to it.
      auto tx = TVL_TRY(conn->begin());
      TVL_TRY(conn->execute(
          "INSERT INTO plugin_deployments(transaction_id,slug,package_json,install_path,created_at) "
          "VALUES(?1,?2,?3,?4,?5)",
          plan.id, d.draft.slug, record_json, paths::display_path(d.install), util::now()));
      // Copies the origin of the draft's write only while both hashes still match. For a draft
      // without an origin row, or with other content, the SELECT is empty and nothing is inserted,
      // which is not an error.
      TVL_TRY(conn->execute(
          "INSERT INTO catalog_plugin_origins(transaction_id,plugin_id,adapter_sha256,skill_sha256) "
          "SELECT ?1,plugin_id,adapter_sha256,skill_sha256 FROM catalog_plugin_origins "
          "WHERE transaction_id=?2 AND adapter_sha256=?3 AND skill_sha256=?4",
          plan.id, d.draft.write_transaction_id, d.content.hashes.adapter_sha256, d.content.hashes.skill_sha256));
      TVL_TRY(tx.commit());
    }
    return DeploymentPreview{d.draft.id, d.draft.slug, d.version, d.install, d.content.hashes, std::move(plan)};
  };
  auto preview = finish();
  if (!preview) fail_planned(engine, planned.id, preview.error());
  return preview;
}

Result<void> validate_deployment_source(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  TVL_TRY(desktop::ensure_deployment_not_retired(engine, plan.id));
  // This and the next two early returns accept the plan: the draft check applies only to copies
  // whose first source lies below the plugin-drafts folder.
  if (plan.entries.empty() || plan.entries.front().operation.op != transaction::Op::Copy) return {};
  const fs::path& src = plan.entries.front().operation.src;
  if (!src.has_parent_path()) return {};
  const fs::path source = src.parent_path();
  if (!paths::starts_with(source, engine.paths().staging() / "plugin-drafts")) return {};
  auto conn = engine.db().conn();
  // The draft is found by slug and folder text together, starting from the deployment row. A plan
  // without such a row gives false and passes.
  const bool deleted = TVL_TRY(conn->query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM plugin_deployments p JOIN plugin_drafts d ON d.slug=p.slug AND d.path=?2 "
      "WHERE p.transaction_id=?1 AND d.id IN (SELECT draft_id FROM unavailable_plugin_drafts))",
      plan.id, paths::display_path(source)));
  if (deleted) return std::unexpected(draft_unavailable());
  return {};
}

}  // namespace tvl::plugin_workflow
