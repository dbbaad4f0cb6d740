/*
 * Brings the plugin and skill registrations into line with the packages actually on disk. Active
 * deployments are grouped by slug, and for each slug the hashes of the install folder are compared
 * with those in the deployment records. A match supplies the content and switches to register;
 * without one the slug is disabled and an issue is reported. Ownership is settled before anything
 * else, so rows of another source are not overwritten. The public entry takes the workflow lock,
 * then the write lock, and both stay held for the whole run.
 */
#include "publishing/plugin_workflow/reconcile.h"

#include <map>

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "platform/util/util.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/paths.h"
#include "publishing/plugin_workflow/probes.h"
#include "publishing/plugin_workflow/records.h"
#include "publishing/plugin_workflow/registration.h"

namespace tvl::plugin_workflow {
namespace {

using error::Kind;

// The package the disk content is proven to be, with the switches to
// register it with.
struct Baseline {
  Content content;
  bool plugin_enabled = true;
  bool skill_enabled = true;
  // The finish time of the matching committed deployment, or none when the baseline is a package
  // that a deployment had meant to replace.
  std::optional<std::string> registered_at;
};

bool in(std::string_view status, std::initializer_list<std::string_view> statuses) {
  for (auto s : statuses)
    if (status == s) return true;
  return false;
}

// Both callers close their connection scope first, so the handler does not run under the database
// mutex they held. It does run while the workflow and write locks are held.
void notify(const transaction::FileEngine& engine, const std::string& slug) {
  if (auto handler = engine.plugin_mcp_change_handler()) handler(slug);
}

// Refusals that say the slug belongs to someone else (a system skill, rows
// of another source or place, a name outside the slug rule). Anything else
// (the database, the disk) is a failure of the run, never grounds for
// deleting rows.
bool ownership_refusal(const AppError& e) { return e.is(Kind::Denied) || e.is(Kind::Conflict) || e.is(Kind::Invalid); }

Result<void> disable_slug(const transaction::FileEngine& engine, const std::string& slug, const fs::path& install,
                          ReconcileReport& report) {
  if (TVL_TRY(disable(engine, slug, install))) report.disabled.push_back(slug);
  return {};
}

// Whether the rows already describe the baseline exactly, so that
// registering it again would only rewrite times.
Result<bool> already_registered(db::Connection& conn, const std::string& slug, const fs::path& install,
                                const Content& content, const std::string& description,
                                const std::optional<std::string>& registered_at, bool plugin_enabled,
                                bool skill_enabled) {
  // package_updated_at is compared with IS because `=` is never true for NULL; with it, a baseline
  // without a time would be registered again on every run.
  return conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM plugins WHERE slug=?1 AND source='external' AND validated=1 AND install_path=?2 "
      "AND adapter_json=?3 AND package_updated_at IS ?4 AND description=?5 AND enabled=?7) "
      "AND EXISTS(SELECT 1 FROM skills WHERE name=?1 AND source='external' AND description=?5 AND location=?6 "
      "AND enabled=?8)",
      slug, paths::display_path(install), content.adapter_json, registered_at, description,
      paths::display_path(install / "SKILL.md"), plugin_enabled, skill_enabled);
}

Result<void> register_baseline(const transaction::FileEngine& engine, const std::string& slug, const fs::path& install,
                               const Baseline& baseline) {
  // external_slug takes its own connection, so it must run before the scopes below take theirs.
  TVL_TRY(external_slug(engine, slug));
  std::optional<RegistryState> state;
  {
    auto conn = engine.db().conn();
    state = TVL_TRY(registry_state_from(*conn, slug, install));
  }
  // Rows that are already validated keep their present switches: a plugin stored as disabled stays
  // disabled even if the record says enabled. Otherwise the baseline's switches apply.
  const bool keep = state && state->validated;
  const bool plugin_enabled = keep ? state->enabled : baseline.plugin_enabled;
  const bool skill_enabled = keep ? state->skill_enabled : baseline.skill_enabled;
  std::optional<std::string> registered_at;
  // A time that cannot be parsed becomes none instead of failing the run. Reformatting gives one
  // spelling, so the comparison with the stored value stays stable between runs.
  if (auto when = recorded_time(baseline.registered_at)) registered_at = util::format_timestamp(*when);
  const auto package = TVL_TRY(baseline.content.package(slug));

  bool servers_changed = false;
  {
    auto conn = engine.db().conn();
    // Matching rows end the work here, with no transaction and no change notification.
    if (TVL_TRY(already_registered(*conn, slug, install, baseline.content, package.skill.description, registered_at,
                                   plugin_enabled, skill_enabled)))
      return {};
    auto tx = TVL_TRY(conn->begin());
    servers_changed = TVL_TRY(register_in(engine.env(), *conn, slug, install, baseline.content, plugin_enabled,
                                          skill_enabled, registered_at));
    TVL_TRY(tx.commit());
  }
  if (servers_changed) notify(engine, slug);
  return {};
}

Result<void> reconcile_slug(const transaction::FileEngine& engine, const std::string& slug,
                            const std::vector<DeploymentRow>& group, ReconcileReport& report) {
  // The place is the slug's own; the path stored with a deployment is not
  // trusted for it.
  const fs::path install = engine.paths().plugins() / "games" / slug;
  // The lambda catches the error so that it can be sorted below instead of leaving the function,
  // and it releases its connection before the delete takes one.
  auto owned = [&]() -> Result<void> {
    TVL_TRY(external_slug(engine, slug));
    auto conn = engine.db().conn();
    TVL_TRY(registry_state_from(*conn, slug, install));
    return {};
  }();
  if (!owned) {
    if (!ownership_refusal(owned.error())) return std::unexpected(std::move(owned).error());
    // The plugin and skill rows may belong to someone else and are left alone; only MCP server
    // rows filed under this slug are removed. Returning success lets the remaining slugs be
    // processed.
    std::int64_t deleted = 0;
    {
      auto conn = engine.db().conn();
      deleted = TVL_TRY(conn->execute("DELETE FROM mcp_servers WHERE plugin_slug=?1", slug));
    }
    if (deleted > 0) notify(engine, slug);
    report.issues.push_back({"ownership", slug + ": " + owned.error().display()});
    return {};
  }

  // One unfinished transaction anywhere in the group is enough, even behind a newer committed one.
  // This is tested before the disk is read, since the folder may hold a half-applied mix of files.
  for (const auto& row : group)
    if (in(row.status, {"applying", "rolling_back", "recovery_failed"})) {
      TVL_TRY(disable_slug(engine, slug, install, report));
      report.issues.push_back({"recovery_required", slug + ": 文件事务尚未恢复；不读取中间包状态"});
      return {};
    }

  auto disk = read_content_with_limits(engine, install);
  if (disk) {
    // A package that reads but does not parse is folded into the same error, so both cases end in
    // one branch that disables the slug.
    auto parsed = disk->package(slug);
    if (!parsed) disk = std::unexpected(std::move(parsed).error());
  }
  if (!disk) {
    TVL_TRY(disable_slug(engine, slug, install, report));
    report.issues.push_back({"unregistered_disk_state", slug + ": " + disk.error().display()});
    return {};
  }

  std::optional<Baseline> baseline;
  // Rows are newest first, so the newest committed match wins. If the latest deployment was
  // version 2 but the disk holds version 1, the older version 1 record is registered with its own
  // switches and time. An unreadable record is reported and the search goes on.
  for (const auto& row : group) {
    if (row.status != "committed") continue;
    auto record = deployment_record(engine, row);
    if (!record) {
      report.issues.push_back({"invalid_record", row.transaction_id + ": " + record.error().display()});
      continue;
    }
    if (record->content.hashes == disk->hashes) {
      baseline = Baseline{std::move(record->content), record->plugin_enabled, record->skill_enabled, row.finished_at};
      break;
    }
  }
  if (!baseline) {
    // Second chance: a deployment that did not end as committed also recorded the package it was
    // to replace. That one counts only if it came from no deployment of its own and its hashes
    // equal the disk's. Unreadable records are skipped without an issue here.
    for (const auto& row : group) {
      if (!in(row.status, {"failed", "planned", "approved", "rolled_back"})) continue;
      auto record = deployment_record(engine, row);
      if (!record || !record->previous || record->previous->deployment_id ||
          record->previous->content.hashes != disk->hashes)
        continue;
      auto& previous = *record->previous;
      baseline = Baseline{std::move(previous.content), previous.plugin_enabled, previous.skill_enabled, std::nullopt};
      break;
    }
  }
  if (!baseline) {
    TVL_TRY(disable_slug(engine, slug, install, report));
    report.issues.push_back({"unregistered_disk_state", slug + ": 磁盘包与已提交部署/已恢复基线不匹配；未注册"});
    return {};
  }

  auto registered = register_baseline(engine, slug, install, *baseline);
  if (!registered) {
    // A conflict concerns this slug alone and becomes an issue; any other error ends the whole
    // run.
    if (!registered.error().is(Kind::Conflict)) return std::unexpected(std::move(registered).error());
    TVL_TRY(disable_slug(engine, slug, install, report));
    report.issues.push_back({"registration_conflict", slug + ": " + registered.error().detail()});
    return {};
  }
  report.registered.push_back(slug);
  return {};
}

}  // namespace

void json_write(json::Writer& w, const ReconcileReport& v) {
  w.begin_object()
      .field("registered", v.registered)
      .field("disabled", v.disabled)
      .field("issues", v.issues)
      .end_object();
}

Result<ReconcileReport> reconcile_locked(const transaction::FileEngine& engine) {
  const auto rows = TVL_TRY(deployment_rows(engine.db()));
  // std::string orders by bytes, as the slugs must be visited.
  std::map<std::string, std::vector<DeploymentRow>> groups;
  // Appending in query order keeps each group newest first, which the searches in reconcile_slug
  // depend on.
  for (const auto& row : rows) groups[row.slug].push_back(row);
  ReconcileReport report;
  // The first error stops the loop and drops the report, but registrations committed for earlier
  // slugs stay. A later run finds those rows matching and leaves them as they are.
  for (const auto& [slug, group] : groups) TVL_TRY(reconcile_slug(engine, slug, group, report));
  return report;
}

Result<ReconcileReport> reconcile_deployments(const transaction::FileEngine& engine) {
  // The guards are named locals so that they last until the run returns. The order is fixed:
  // workflow lock first, write lock second.
  const auto workflow = workflow_lock();
  const auto write = transaction::write_lock();
  return reconcile_locked(engine);
}

// Works on the path text alone. A first copy from "staging/plugin-drafts/draft_1/demo" yields
// "draft_1"; the result is not checked against the draft id rule.
std::optional<std::string> applied_draft_id(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  if (plan.entries.empty() || plan.entries.front().operation.op != transaction::Op::Copy) return std::nullopt;
  const fs::path drafts = engine.paths().staging() / "plugin-drafts";
  const fs::path& src = plan.entries.front().operation.src;
  if (!paths::strictly_inside(src, drafts)) return std::nullopt;
  const fs::path relative = src.lexically_relative(drafts);
  if (relative.empty()) return std::nullopt;
  const std::string first = relative.begin()->native();
  // lexically_relative gives "." for the drafts folder itself, which names no draft.
  if (first.empty() || first == "." || first == ".." || !paths::is_utf8(first)) return std::nullopt;
  return first;
}

Result<ReconcileReport> reconcile_after_apply(const transaction::FileEngine& engine,
                                              [[maybe_unused]] const transaction::FilePlan& plan) {
  // Every slug is reconciled, not just the one the plan touched. This takes the workflow lock,
  // which is not re-entrant, so the caller must not hold it.
  auto report = TVL_TRY(reconcile_deployments(engine));
  // Seam (see the header): the clean-up of the consumed agent draft named by
  // applied_draft_id(engine, plan) joins here; its outcome will not matter.
  return report;
}

}  // namespace tvl::plugin_workflow
