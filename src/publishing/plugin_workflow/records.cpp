#include "publishing/plugin_workflow/records.h"

#include "base/paths/paths.h"
#include "publishing/plugin_workflow/copy_plan.h"
#include "publishing/plugin_workflow/desktop/deployments.h"
#include "publishing/plugin_workflow/drafts.h"
#include "publishing/plugin_workflow/paths.h"

namespace tvl::plugin_workflow {

Result<void> json_read(json::Node in, PreviousPackage& out) {
  json::ObjectReader r(in, "PreviousPackage");
  r.required("content", out.content).optional("deploymentId", out.deployment_id);
  r.required("pluginEnabled", out.plugin_enabled).required("skillEnabled", out.skill_enabled);
  return r.finish();
}

void json_write(json::Writer& w, const PreviousPackage& v) {
  w.begin_object()
      .field("content", v.content)
      .field("deploymentId", v.deployment_id)
      .field("pluginEnabled", v.plugin_enabled)
      .field("skillEnabled", v.skill_enabled)
      .end_object();
}

Result<void> json_read(json::Node in, DeploymentRecord& out) {
  json::ObjectReader r(in, "DeploymentRecord");
  r.required("schemaVersion", out.schema_version).optional("registration", out.registration);
  r.required("content", out.content).optional("previous", out.previous);
  r.required("pluginEnabled", out.plugin_enabled).required("skillEnabled", out.skill_enabled);
  return r.finish();
}

void json_write(json::Writer& w, const DeploymentRecord& v) {
  w.begin_object().field("schemaVersion", v.schema_version);
  if (v.registration) w.field("registration", *v.registration);
  w.field("content", v.content)
      .field("previous", v.previous)
      .field("pluginEnabled", v.plugin_enabled)
      .field("skillEnabled", v.skill_enabled)
      .end_object();
}

Result<DeploymentRecord> deployment_record(const transaction::FileEngine& engine, const DeploymentRow& row) {
  std::string text;
  {
    auto conn = engine.db().conn();
    text = TVL_TRY(conn->query_row<std::string>("SELECT package_json FROM plugin_deployments WHERE transaction_id=?1",
                                                row.transaction_id));
  }
  auto record = TVL_TRY(json::from_text<DeploymentRecord>(text));
  // fault: a deployment row and its plan are written only by this program
  if (record.schema_version != 1) return std::unexpected(invalid("部署记录版本不受支持"));
  TVL_TRY(record.content.package(row.slug));
  if (record.previous) TVL_TRY(record.previous->content.package(row.slug));

  const auto install = TVL_TRY(install_path(engine, row.slug));
  const std::filesystem::path recorded(row.install_path);
  // fault: a deployment row and its plan are written only by this program
  if (!paths::same_path(recorded, install)) return std::unexpected(AppError::denied("部署路径不属于声明包目标"));

  const auto plan = TVL_TRY(engine.get_plan(row.transaction_id));
  if (plan.entries.empty() || plan.entries.front().operation.op != transaction::Op::Copy ||
      !plan.entries.front().operation.src.has_parent_path())
    // fault: a deployment row and its plan are written only by this program
    return std::unexpected(invalid("部署不是复制事务"));
  const std::filesystem::path source = plan.entries.front().operation.src.parent_path();

  const bool update = row.kind == "catalog_plugin_update";
  if (update || row.kind == "catalog_plugin_install") {
    if (update != record.previous.has_value() || !desktop::is_catalog_scratch(engine, source))
      // fault: a deployment row and its plan are written only by this program
      return std::unexpected(invalid("云插件部署源或历史基线无效"));
    TVL_TRY(verify_copy_plan(plan, row.transaction_id, source, recorded, record.content, !update));
    TVL_TRY(verify_previous(plan, recorded, record.previous));
    return record;
  }

  const std::string slug_on_disk = source.filename().native();
  // fault: a deployment row and its plan are written only by this program
  if (slug_on_disk.empty() || !paths::is_utf8(slug_on_disk)) return std::unexpected(invalid("部署草稿路径无效"));
  const std::string draft_id = source.parent_path().filename().native();
  if (!source.has_parent_path() || draft_id.empty() || !paths::is_utf8(draft_id))
    // fault: a deployment row and its plan are written only by this program
    return std::unexpected(invalid("部署草稿 ID 缺失"));
  if (slug_on_disk == row.slug) {
    const auto draft_dir = TVL_TRY(draft_path(engine, draft_id, slug_on_disk));
    if (paths::same_path(draft_dir, source)) {
      const auto draft = TVL_TRY(get_draft(engine, draft_id));
      if (draft.slug != row.slug || !paths::same_path(draft.path, source))
        // fault: a deployment row and its plan are written only by this program
        return std::unexpected(invalid("部署源不匹配持久草稿记录"));
      TVL_TRY(verify_copy_plan(plan, row.transaction_id, source, recorded, record.content, false));
      TVL_TRY(verify_previous(plan, recorded, record.previous));
      return record;
    }
  }
  // fault: a deployment row and its plan are written only by this program
  return std::unexpected(invalid("部署源不是登记草稿目录"));
}

}  // namespace tvl::plugin_workflow
