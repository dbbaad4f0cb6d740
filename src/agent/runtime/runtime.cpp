// AgentRuntime::with_runtime: the start-up recovery and the tool families.
#include "agent/runtime/runtime.h"

#include <tuple>

#include "agent/chat_strings/chat_strings.h"
#include "platform/util/util.h"
#include "store/app_locale/app_locale.h"

namespace tvl::agent::runtime {
namespace {

// The conversation may be null in the table. Such an approval is still cancelled by `recover`, but
// it matches no turn and so gets no event.
struct PendingApproval {
  std::string id;
  std::optional<std::string> conversation_id;
};

// Read before the updates, because afterwards no row says which turns this start interrupted.
struct RunningTurn {
  std::string id;
  std::string conversation_id;
};

// Every statement stands alone: a crash halfway leaves a later start the
// rest to do, and nothing already settled is undone.
Result<std::vector<PendingApproval>> pending_approvals(const db::Db& db) {
  auto conn = db.conn();
  auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT id,conversation_id FROM approvals WHERE status='pending'")));
  // The rows are copied into a list of their own, so the connection is given up on return and
  // `recover` can take it again for its updates and events.
  std::vector<PendingApproval> out;
  out.reserve(rows.size());
  for (auto& [id, conversation] : rows) out.push_back({std::move(id), std::move(conversation)});
  return out;
}

Result<std::vector<RunningTurn>> running_turns(const db::Db& db) {
  auto conn = db.conn();
  auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string>>(
      "SELECT id,conversation_id FROM agent_turns WHERE status='running'")));
  std::vector<RunningTurn> out;
  out.reserve(rows.size());
  for (auto& [id, conversation] : rows) out.push_back({std::move(id), std::move(conversation)});
  return out;
}

// Binds the current time as ?1, so each statement passed in must use that parameter for its time
// column. The time is read on every call, and the three updates of one recovery may differ
// slightly.
Result<void> run_statement(const db::Db& db, std::string_view sql) {
  auto conn = db.conn();
  TVL_TRY(conn->execute(sql, util::now()));
  return {};
}

Result<void> recover(const db::Db& db, const env::Env& env, const events::Events& events) {
  // Both lists must be read before the updates below: these change the very statuses the queries
  // select by, and a later read would find nothing to report.
  auto approvals = TVL_TRY(pending_approvals(db));
  auto turns = TVL_TRY(running_turns(db));
  TVL_TRY(run_statement(db, "UPDATE approvals SET status='cancelled',resolved_at=?1 WHERE status='pending'"));
  TVL_TRY(run_statement(db, "UPDATE agent_turns SET status='interrupted',finished_at=?1 WHERE status='running'"));
  TVL_TRY(run_statement(db,
                        "UPDATE tool_calls SET status='interrupted',error='process restarted; inspect transaction "
                        "state before retry',finished_at=?1 WHERE status='running'"));
  const auto locale = app_locale::effective(env, db);
  const auto& strings = chat_strings::for_locale(locale);
  for (const auto& turn : turns) {
    for (const auto& approval : approvals) {
      // An absent conversation id compares unequal to every string. With a turn in conversation C
      // and two approvals, one of C and one without a conversation, the turn gets one
      // "approval-resolved" and then its "done".
      if (approval.conversation_id != turn.conversation_id) continue;
      auto payload = json::Value::object();
      payload.add("approvalId", approval.id);
      payload.add("status", "cancelled");
      TVL_TRY(events.emit(turn.id, turn.conversation_id, std::nullopt, "approval-resolved", payload));
    }
    // Sent after the turn's approvals are resolved, so "done" is the last event this recovery
    // emits for the turn.
    auto payload = json::Value::object();
    payload.add("status", "interrupted");
    payload.add("reason", std::string(strings.restart_notice));
    TVL_TRY(events.emit(turn.id, turn.conversation_id, std::nullopt, "done", payload));
  }
  return {};
}

}  // namespace

Result<AgentRuntime> AgentRuntime::with_runtime(transaction::FileEngine files, settings::Settings settings,
                                                std::shared_ptr<const sources::web_search::BrowserRuntime> bundle,
                                                std::shared_ptr<const events::Sink> sink,
                                                const ToolFamilies& families,
                                                skills::PluginReconcile plugin_reconcile) {
  events::Events events(files.db(), std::move(sink));
  approval::Approvals approvals(events);
  // Runs before any family registers, so a failed recovery ends start-up with no tool set up.
  TVL_TRY(recover(files.db(), files.env(), events));

  tools::ToolRegistry registry;
  auto resolutions = std::make_shared<sources::resolutions::Resolutions>(files.env());
  // Holds references to this function's parameters and locals, some of which are moved from at the
  // return. A family must copy what its tools keep and not store the context or its references.
  const FamilyContext context{registry, files, settings, resolutions, bundle};
  // A name clash fails start-up; the order fixes which family reports it.
  const ToolFamily* order[] = {&families.builtin,           &families.source,     &families.web,
                               &families.web_download,      &families.identity,   &families.install,
                               &families.received_download, &families.diagnostic, &families.plugin,
                               &families.catalog,           &families.game_library, &families.publication};
  // The test is needed because calling an empty std::function throws std::bad_function_call.
  for (const ToolFamily* family : order)
    if (*family) TVL_TRY((*family)(context));

  // The initializers follow the member order of AgentRuntime, so reordering its fields means
  // reordering these. The moves come last because the families read `files`, `settings` and
  // `resolutions` through the context. The active-turns map starts empty, as recovered turns are
  // not resumed.
  return AgentRuntime{std::move(files),     std::move(settings),     std::move(events),
                      std::move(approvals), std::move(registry),     std::move(resolutions),
                      std::make_shared<ActiveTurns>(), std::move(plugin_reconcile)};
}

}  // namespace tvl::agent::runtime
