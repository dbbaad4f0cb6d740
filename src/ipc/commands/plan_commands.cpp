// File plan commands: plan file operations, read a stored plan back, apply a
// reviewed plan and roll a transaction back. apply_plan is the desktop road
// by which every reviewed plan becomes real; after the commit it brings the
// install, plugin and skill registries in line and reports at most one
// usage event. A reconciliation that fails after the commit is a warning
// beside the committed result, never an error that would say the change
// failed.
#include "ipc/commands/plan_event.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"
#include "base/paths/paths.h"
#include "files/transaction/approval.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"
#include "files/transaction/write_lock.h"
#include "games/skills/reconcile.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "ipc/commands/shell_services.h"
#include "mods/install/records.h"
#include "mods/install/undo.h"
#include "publishing/plugin_workflow/reconcile.h"
#include "store/db/db.h"

namespace tvl::commands {

std::shared_ptr<Analytics> analytics_of(const Call& c) {
  auto found = c.state<Analytics>("analytics");
  return found ? *found : nullptr;
}

namespace {

namespace fs = std::filesystem;
using transaction::FileEngine;
using transaction::FilePlan;

// The handle of reading, applying and rolling back from the desktop: plans
// of the local agent are the user's to review and carry out here too.
Result<FileEngine> desktop_engine(const AppServices& services) {
  return TVL_TRY(file_engine(services)).with_local_agent_authority(true);
}

bool analytics_on(const std::shared_ptr<Analytics>& analytics) { return analytics && analytics->enabled(); }

// The engine's own refusals before anything is approved, so that a passing
// one (a recovery still pending) leaves the plan planned for a later call
// instead of approved and stranded. The engine checks again when it applies.
// An apply of this process under way (the same plan approved twice at once,
// say) is no recovery: the call goes on to the approval's own answer.
Result<void> check_applicable(const FileEngine& engine, const std::string& plan_id) {
  if (TVL_TRY(engine.awaiting_recovery_count()) > 0)
    return std::unexpected(AppError::denied("存在待恢复的文件事务，暂时不能执行新变更"));
  auto state = engine.transaction_state(plan_id);
  // An unknown id is the approval's conflict, as a plan no longer planned.
  if (!state) return {};
  if (state->status != transaction::TransactionStatus::Planned)
    return std::unexpected(AppError::conflict("计划不存在或不再等待审批"));
  if (transaction::is_desktop_plugin_kind(state->kind))
    return std::unexpected(AppError::denied("适配包事务只能由专用桌面操作提交"));
  // A local agent's plan needs the authority this handle carries.
  if (auto handle = engine.for_transaction(state->kind); !handle) return std::unexpected(handle.error());
  return {};
}

struct Applied {
  FilePlan plan;
  std::optional<std::string> warning;
  std::optional<std::string_view> event;
  // The plan's JSON as stored, when the engine could hand it on (empty
  // otherwise).
  std::string text;
};

// The registries after a committed apply, in their order; the first failure
// ends them (the rest run at the next start-up and after the next apply).
Result<plugin_workflow::ReconcileReport> reconcile_after(const FileEngine& engine, const FilePlan& plan) {
  TVL_TRY(install::reconcile(engine.db()));
  auto report = TVL_TRY(plugin_workflow::reconcile_after_apply(engine, plan));
  TVL_TRY(skills::reconcile_deployments(engine));
  return report;
}
Result<void> reconcile_after_rollback(const FileEngine& engine) {
  TVL_TRY(install::reconcile(engine.db()));
  TVL_TRY(plugin_workflow::reconcile_deployments(engine));
  TVL_TRY(skills::reconcile_deployments(engine));
  return {};
}

// Which of the manager's places an earlier version is kept in, as the
// window names it: "backups" (the data folder's backups), "trash", or
// "root" (a path of the game's own, a move's source still in place).
std::string kept_place(const FileEngine& engine, const fs::path& kept) {
  if (paths::starts_with(kept, engine.paths().trash())) return "trash";
  if (paths::starts_with(kept, engine.paths().root())) return "backups";
  return "root";
}

// The install a change belongs to (its install, uninstall or replacement),
// or null.
Result<json::Value> install_of(const FileEngine& engine, const std::string& id) {
  auto conn = engine.db().conn();
  const auto found = TVL_TRY(conn->query_optional<std::string>(
      "SELECT install_id FROM install_transactions WHERE transaction_id=?1 ORDER BY rowid LIMIT 1", id));
  return found ? json::Value(*found) : json::Value();
}

// The folders an undo set aside, or the places it settled as not found, by
// change (FileEngine::set_aside_folders, not_found_in_undos).
using AsideFolders = std::map<std::string, std::vector<fs::path>>;

// The places settled as gone with a folder moved away, each with that
// folder.
json::Value went_away_of(std::span<const transaction::FileEngine::WentAway> went) {
  auto out = json::Value::array();
  for (const auto& w : went)
    out.push_back(json::Value::object({{"path", json::Value(paths::display_path(w.path))},
                                       {"folder", json::Value(paths::display_path(w.folder))}}));
  return out;
}

json::Value aside_of(const AsideFolders& aside, const std::string& id) {
  auto out = json::Value::array();
  if (const auto found = aside.find(id); found != aside.end())
    for (const auto& folder : found->second) out.push_back(json::Value(paths::display_path(folder)));
  return out;
}

// The engine answers the rollback of a change rolled back already as done,
// without work (start-up recovery relies on that); to the user that would
// say a second press did something. The desktop is told instead, under the
// write lock, so that two presses at once get one rollback and one refusal.
Result<void> rollback_once(const FileEngine& engine, const std::string& id) {
  auto guard = transaction::write_lock();
  // An id the engine cannot read is its own error to give.
  if (auto state = engine.transaction_state(id); state && state->status == transaction::TransactionStatus::RolledBack)
    return std::unexpected(AppError::conflict("此更改已回滚，无需再次回滚"));
  return engine.rollback_with_authority(id, transaction::Authority::Desktop);
}

Result<Applied> apply(const FileEngine& engine, const std::string& plan_id, bool classify) {
  TVL_TRY(check_applicable(engine, plan_id));
  TVL_TRY(engine.approve_plan(plan_id));
  std::string text;
  auto applied = engine.apply_file_ops(plan_id, &text);
  if (!applied) {
    // Refused before anything ran: planned again, unless a check ended the
    // plan as one that can never apply. The refusal is the answer either way.
    (void)transaction::withdraw_approval(engine, plan_id);
    return std::unexpected(std::move(applied).error());
  }
  Applied out{std::move(*applied), std::nullopt, std::nullopt, std::move(text)};
  auto report = reconcile_after(engine, out.plan);
  if (!report) {
    out.warning = report.error().display();
    return out;
  }
  if (classify) out.event = desktop_plan_event(engine, out.plan.id, report->registered);
  return out;
}

// The plan's JSON, with the warning after its keys when there is one.
// Without one the answer is the plan's stored text where the engine handed
// it on, else the plan written straight to text: a plan of thousands of
// entries is neither written out again nor built as a tree first.
void answer_applied(Call& c, Result<Applied>&& applied) {
  if (!applied) return c.reject_error(applied.error());
  if (!applied->warning && !applied->text.empty()) return c.resolve_json(std::move(applied->text));
  if (!applied->warning) return answer(c, Result<FilePlan>(std::move(applied->plan)));
  auto value = json::to_value(applied->plan);
  if (value) value->add("reconcileWarning", json::Value(*applied->warning));
  answer(c, std::move(value));
}

}  // namespace

std::optional<std::string_view> desktop_plan_event(const FileEngine& engine, const std::string& plan_id,
                                                   std::span<const std::string> registered) {
  using Row = std::tuple<bool, bool, std::optional<std::string>>;
  Result<std::optional<Row>> row = [&] {
    auto conn = engine.db().conn();
    return conn->query_optional<Row>(
        "SELECT EXISTS(SELECT 1 FROM desktop_archive_imports WHERE transaction_id=?1),"
        "EXISTS(SELECT 1 FROM trash_restore_links WHERE transaction_id=?1),"
        "(SELECT slug FROM active_plugin_deployments WHERE transaction_id=?1)",
        plan_id);
  }();
  if (!row || !*row) return std::nullopt;
  const auto& [imported, restored, slug] = **row;
  if (imported) return restored || slug ? std::nullopt : std::optional(kModArchiveImportCommitted);
  if (restored) return slug ? std::nullopt : std::optional(kTrashRestored);
  if (slug && std::find(registered.begin(), registered.end(), *slug) != registered.end())
    return kPluginInstalled;
  return std::nullopt;
}

void register_rollback_command(Dispatcher& d) {
  d.add_async("rollback_transaction", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto transaction_id = TVL_ARG(c, c.text("transactionId"));
    // The rollback stands even when a reconciliation after it fails: then
    // the answer says so in place of null.
    auto done = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::optional<std::string>> {
      const auto engine = TVL_TRY(desktop_engine(*s));
      TVL_TRY(rollback_once(engine, transaction_id));
      auto reconciled = reconcile_after_rollback(engine);
      if (!reconciled) return std::optional<std::string>(reconciled.error().display());
      return std::optional<std::string>();
    });
    if (!done) return c.reject_error(done.error());
    if (*done) return answer(c, Result<json::Value>(json::Value::object({{"reconcileWarning", json::Value(**done)}})));
    if (auto analytics = analytics_of(c); analytics_on(analytics)) analytics->track(kTransactionRolledBack);
    c.resolve_json("null");
  });
  // The changes whose undo had to leave files in place, with each file a
  // rollback would leave now (once) and where its earlier version is kept
  // (null: nowhere the manager keeps one; keptIn says which of the
  // manager's places that is; earlierMissing: there was one, and it is
  // nowhere now), and the folder to put back where the undo put the file
  // into a folder moved away since (null: none) and where that folder stands
  // now when the app saw it go (folderNow), the place on its way that
  // is now a link or another non-folder (notFolder), when the change was
  // planned, its install, the folders its undo set aside, the places it
  // settled as not found (notFound), and those whose object went away with
  // a folder moved out of the game (wentAway: each place and that folder),
  // and what a Finish pressed now is refused with first, a later change
  // holding a path (finishHeld: the refusal, or null);
  // rollback_transaction finishes one once the cause is gone.
  d.add_async("list_partly_rolled_back", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto game_id = TVL_ARG(c, c.optional_text("gameId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<json::Value> {
             const FileEngine engine = TVL_TRY(file_engine(*s));
             const auto listed = TVL_TRY(engine.partly_rolled_back(game_id));
             const auto aside = TVL_TRY(engine.set_aside_folders());
             auto out = json::Value::array();
             for (const auto& t : listed) {
               auto files = json::Value::array();
               std::vector<const transaction::FileEngine::LeftInPlace*> once;
               for (const auto& l : t.left) {
                 const auto same = std::ranges::find_if(once, [&](const auto* o) { return paths::same_path(o->path, l.path); });
                 if (same == once.end()) once.push_back(&l);
                 else if (!(*same)->kept && l.kept) *same = &l;
               }
               for (const auto* l : once)
                 files.push_back(json::Value::object(
                     {{"path", json::Value(paths::display_path(l->path))},
                      {"keptAt", l->kept ? json::Value(paths::display_path(*l->kept)) : json::Value()},
                      {"keptIn", l->kept ? json::Value(kept_place(engine, *l->kept)) : json::Value()},
                      {"folderMovedAway", l->folder ? json::Value(paths::display_path(*l->folder)) : json::Value()},
                      {"folderNow", l->folder_now ? json::Value(paths::display_path(*l->folder_now)) : json::Value()},
                      {"earlierMissing", json::Value(l->earlier_missing)},
                      {"notFolder", l->not_folder ? json::Value(paths::display_path(*l->not_folder)) : json::Value()}}));
               auto not_found = json::Value::array();
               for (const auto& p : t.not_found) not_found.push_back(json::Value(paths::display_path(p)));
               json::Value keyed;
               if (t.summary_message) keyed = json::parse(*t.summary_message).value_or(json::Value());
               out.push_back(json::Value::object({{"transactionId", json::Value(t.id)},
                                                  {"gameId", t.game_id ? json::Value(*t.game_id) : json::Value()},
                                                  {"installId", TVL_TRY(install_of(engine, t.id))},
                                                  {"summary", json::Value(t.summary)},
                                                  {"summaryMessage", std::move(keyed)},
                                                  {"createdAt", json::Value(t.created_at)},
                                                  {"setAside", aside_of(aside, t.id)},
                                                  {"files", std::move(files)},
                                                  {"notFound", std::move(not_found)},
                                                  {"wentAway", went_away_of(t.went_away)},
                                                  {"finishHeld", t.held ? TVL_TRY(json::parse(t.held->to_ipc_json()))
                                                                        : json::Value()}}));
             }
             return out;
           }));
  });
  // The folders in the game roots' ".tvl-retained" where the undo of a change
  // (rolled back, or not fully undone) set aside what it took back, by the
  // change: the user's own copies, which nothing removes; and the places
  // its undo settled as not found (notFound: nothing there, and the earlier
  // version nowhere the manager keeps it) or as gone with a folder moved out
  // of the game (wentAway), which its row says too.
  d.add_async("list_set_aside", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<json::Value> {
             const FileEngine engine = TVL_TRY(file_engine(*s));
             const auto aside = TVL_TRY(engine.set_aside_folders());
             const auto not_found = TVL_TRY(engine.not_found_in_undos());
             const auto went_away = TVL_TRY(engine.went_away_in_undos());
             std::set<std::string> ids;
             for (const auto& [id, folders] : aside) ids.insert(id);
             for (const auto& [id, places] : not_found) ids.insert(id);
             for (const auto& [id, places] : went_away) ids.insert(id);
             auto out = json::Value::array();
             for (const auto& id : ids) {
               const auto went = went_away.find(id);
               out.push_back(json::Value::object(
                   {{"transactionId", json::Value(id)},
                    {"folders", aside_of(aside, id)},
                    {"notFound", aside_of(not_found, id)},
                    {"wentAway", went != went_away.end() ? went_away_of(went->second) : json::Value::array()}}));
             }
             return out;
           }));
  });
  // Whether each change rolls back now, told from the records, and if not
  // why, with the way instead; the pages offer Roll back only where it does.
  d.add_async("rollback_states", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto ids = TVL_ARG(c, c.text_list("transactionIds"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<install::RollbackState>> {
             return install::rollback_states(TVL_TRY(file_engine(*s)), ids);
           }));
  });
}

void register_plan_commands(Dispatcher& d) {
  d.add_async("apply_plan", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto plan_id = TVL_ARG(c, c.text("planId"));
    const auto analytics = analytics_of(c);
    const bool classify = analytics_on(analytics);
    auto applied = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<Applied> {
      return apply(TVL_TRY(desktop_engine(*s)), plan_id, classify);
    });
    if (applied && applied->event && analytics_on(analytics)) analytics->track(*applied->event);
    answer_applied(c, std::move(applied));
  });
  d.add_async("get_file_plan", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto plan_id = TVL_ARG(c, c.text("planId"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<FilePlan> {
             return TVL_TRY(desktop_engine(*s)).get_plan(plan_id);
           }));
  });
  d.add_async("plan_file_ops", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto operations = TVL_ARG(c, c.typed<std::vector<transaction::FileOp>>("operations"));
    auto summary = TVL_ARG(c, c.text("summary"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<FilePlan> {
             return TVL_TRY(file_engine(*s)).plan_file_ops(operations, summary);
           }));
  });
}

}  // namespace tvl::commands
