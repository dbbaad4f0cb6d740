// The plans, approvals and recoveries that block a change to a game.

#include "games/game_actions/conflicts.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <tuple>

#include "base/json/native_message.h"
#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/games/games.h"
#include "platform/util/util.h"

namespace tvl::game_actions {
namespace {

// Plans and approvals tied to the game by the database: a snapshot or a
// trash item of the game that records the plan's transaction, or the plan's
// own game id.
constexpr std::string_view kScopedPlans =
    "WITH linked_plans(id) AS ("
    " SELECT st.transaction_id FROM snapshots s JOIN snapshot_transactions st ON st.snapshot_id=s.id"
    " WHERE s.game_id=?1"
    " UNION ALL SELECT t.transaction_id FROM trash_items t WHERE t.game_id=?1 AND t.transaction_id IS NOT NULL"
    " ), scoped_plans AS ("
    " SELECT f.*, (coalesce(f.game_id=?1,0) OR f.id IN (SELECT id FROM linked_plans)) AS explicit"
    " FROM file_transactions f"
    " )";

// Parameters are ?1 the game, ?2 removing, ?3 include_recovery and ?4 an optional single id. A
// planned "files" plan with no game id and no database tie is left out for an adapter change but
// returned for a removal, while an approved one is returned for both. A plan carrying another
// game's id comes back only if a snapshot or trash item links it here. Recovering rows come back
// whichever game they concern, so collect_plans has to sort them out.
constexpr std::string_view kPlanRows =
    " SELECT id, status, kind, summary, explicit, plan_json, error FROM scoped_plans"
    " WHERE (?4 IS NULL OR id=?4) AND ("
    " (status IN ('planned','approved') AND (explicit OR"
    " (game_id IS NULL AND (?2 OR status='approved' OR kind NOT IN ('files','local_agent_files')))))"
    " OR (?3 AND status IN ('applying','rolling_back','recovery_failed')))"
    " ORDER BY created_at DESC, id";

// Here ?2 is the optional approval id, not the removing flag. The left joins keep an approval that
// has no conversation, tool call or plan row. json_extract raises an error on malformed JSON, so
// each use sits behind json_valid in a CASE, and coalesce turns the resulting NULL into "not
// matched". The last column only reports the match; collect_approvals does the filtering, because
// path overlap can't be tested in SQL.
constexpr std::string_view kApprovalRows =
    " SELECT a.id, a.title, a.detail, a.conversation_id, a.tool_call_id,"
    " coalesce(t.status='running',0), f.id, f.status, f.summary, f.plan_json,"
    " coalesce(c.game_id=?1 OR CASE WHEN json_valid(t.arguments_json) THEN"
    " (json_extract(t.arguments_json,'$.game_id')=?1 OR"
    " json_extract(t.arguments_json,'$.gameId')=?1 OR"
    " json_extract(t.arguments_json,'$.request.gameId')=?1) END,0)"
    " OR coalesce(f.explicit,0)"
    " FROM approvals a"
    " LEFT JOIN conversations c ON c.id=a.conversation_id"
    " LEFT JOIN tool_calls t ON t.id=a.tool_call_id"
    " LEFT JOIN scoped_plans f ON f.id=CASE WHEN json_valid(a.payload_json) THEN coalesce("
    " json_extract(a.payload_json,'$.originalPlan.id'),"
    " json_extract(a.payload_json,'$.plan.id'),"
    " json_extract(a.payload_json,'$.id')) END"
    " WHERE a.status='pending' AND (?2 IS NULL OR a.id=?2)"
    " ORDER BY a.created_at DESC, a.id";

// Must name the same three statuses as the recovery branch of kPlanRows; a status listed only
// there would be handled as an ordinary plan that can be cleared.
bool recovering(std::string_view status) {
  return status == "applying" || status == "rolling_back" || status == "recovery_failed";
}

// The stored plan when its text reads as a plan of that very id.
std::optional<transaction::FilePlan> read_plan(std::string_view id, std::string_view text) {
  // Malformed text and a mismatched id give the same empty result. Callers read that as "contents
  // unknown", which is not the same as a plan with no paths: without a tie it becomes
  // Unattributable instead of being skipped.
  auto plan = json::from_text<transaction::FilePlan>(text);
  if (!plan || plan->id != id) return std::nullopt;
  return std::move(*plan);
}

std::string_view op_label(transaction::Op op) {
  switch (op) {
    case transaction::Op::Copy: return "复制 (copy)";
    case transaction::Op::Move: return "移动 (move)";
    case transaction::Op::Mkdir: return "新建目录 (mkdir)";
    case transaction::Op::WriteText: return "写入文本 (write_text)";
    case transaction::Op::Compress: return "压缩文件夹 (compress)";
    case transaction::Op::Extract: return "解压归档 (extract)";
  }
  return "";
}

// The plan's keyed summary when it is the very text the row lists (a row
// whose summary was written apart from its plan keeps its text alone).
std::optional<error::NativeMessage> keyed_summary(const std::optional<transaction::FilePlan>& plan,
                                                  std::string_view summary) {
  // The comparison is exact, so the keyed message can never tell the window something different
  // from the stored summary beside it.
  if (!plan || !plan->summary_message || plan->summary_message->message != summary) return std::nullopt;
  return plan->summary_message;
}

// The plan's entries counted by operation, in the operations' own order.
std::vector<OperationCount> operation_counts(const std::optional<transaction::FilePlan>& plan) {
  constexpr transaction::Op kOps[] = {transaction::Op::Copy,      transaction::Op::Move,
                                      transaction::Op::Mkdir,     transaction::Op::WriteText,
                                      transaction::Op::Compress,  transaction::Op::Extract};
  // Indexed by the enumerator's numeric value, so each Op value must be below the length of kOps.
  // A new operation has to be added to kOps as well, both to size this array and to appear in the
  // output.
  std::array<std::size_t, std::size(kOps)> counts{};
  if (plan) {
    for (const auto& entry : plan->entries) ++counts[static_cast<std::size_t>(entry.operation.op)];
  }
  std::vector<OperationCount> out;
  for (auto op : kOps) {
    // Operations with no entries are left out: three copies and one mkdir give two items, copy 3
    // and mkdir 1.
    if (const auto n = counts[static_cast<std::size_t>(op)]) out.push_back({std::string(transaction::op_name(op)), n});
  }
  return out;
}

// A fixed explanation, as the stored text and keyed.
void set_hint(GamePlanConflict& c, std::string_view key) {
  auto m = error::NativeMessage::make(key);
  // The text is copied before the message is moved on the next line; the other order would read a
  // moved-from string.
  c.resolution_hint = m.message;
  c.resolution_hint_message = std::move(m);
}

// As plan_paths, moving the paths out of the plan, whose entries then keep
// only what plan_detail reads of them (their operations).
PlanPaths take_plan_paths(std::optional<transaction::FilePlan>& plan) {
  PlanPaths out;
  if (!plan) return out;
  // Only src and dst are moved from; the operation kind stays intact, so plan_detail and
  // operation_counts still work on this plan afterwards. The set drops paths that several entries
  // share.
  for (auto& entry : plan->entries) {
    if (entry.operation.has_source()) out.insert(std::move(entry.operation.src));
    out.insert(std::move(entry.operation.dst));
  }
  return out;
}

// The root comes first, followed by the game's user roots, so the result is never empty and a game
// without user roots is still matched by its root.
Result<std::vector<fs::path>> game_paths(db::Connection& conn, std::string_view game_id, const fs::path& root) {
  std::vector<fs::path> out = {root};
  auto st = TVL_TRY(conn.prepare("SELECT path FROM game_user_roots WHERE game_id=?1"));
  TVL_TRY(st.bind(1, game_id));
  while (TVL_TRY(st.step())) out.emplace_back(TVL_TRY(st.get<std::string>(0)));
  return out;
}

// Appends one task per blocking plan. The query narrows the rows by database ties and status; the
// loop then uses the paths inside each plan to decide the ones the database does not tie to the
// game.
Result<void> collect_plans(db::Connection& conn, std::string_view game_id, const std::vector<fs::path>& game,
                           bool removing, bool include_recovery, const std::optional<std::string>& only_id,
                           std::vector<ConflictTask>& out) {
  auto st = TVL_TRY(conn.prepare(std::string(kScopedPlans) + std::string(kPlanRows)));
  // Bound by position to ?1 to ?4 of kPlanRows. An absent only_id becomes NULL, which switches the
  // id filter off.
  TVL_TRY(st.bind_all(game_id, removing, include_recovery, only_id));
  while (TVL_TRY(st.step())) {
    auto id = TVL_TRY(st.get<std::string>(0));
    auto status = TVL_TRY(st.get<std::string>(1));
    auto kind = TVL_TRY(st.get<std::string>(2));
    auto summary = TVL_TRY(st.get<std::string>(3));
    const bool explicit_tie = TVL_TRY(st.get<bool>(4));
    auto plan_json = TVL_TRY(st.get<std::string>(5));
    auto error_text = TVL_TRY(st.get<std::optional<std::string>>(6));

    const bool is_recovering = recovering(status);
    auto plan = read_plan(id, plan_json);
    // Empty when the plan could not be read, so overlaps_game then reports no tie.
    const auto paths = take_plan_paths(plan);
    ConflictTarget::Kind target = ConflictTarget::Kind::Plan;
    bool tied = explicit_tie;
    if (explicit_tie) {
      target = is_recovering ? ConflictTarget::Kind::Recovery : ConflictTarget::Kind::Plan;
    } else {
      tied = overlaps_game(paths, game);
      // Only a readable plan that is not recovering can be ruled out by its paths. An unreadable
      // one stays because nothing shows that it leaves this game alone, and a recovering one stays
      // even when its paths lie elsewhere.
      if (!tied && !is_recovering && plan) continue;
      // Recovery is tested before the tie, so an unfinished transaction is never offered as a plan
      // to clear. What remains in the last branch is an unreadable planned or approved plan.
      if (is_recovering) target = ConflictTarget::Kind::Recovery;
      else if (tied) target = ConflictTarget::Kind::Plan;
      else target = ConflictTarget::Kind::Unattributable;
    }

    GamePlanConflict c;
    c.id = id;
    c.plan_id = id;
    c.status = status;
    c.kind = target == ConflictTarget::Kind::Recovery ? "recovery" : "file_plan";
    c.title = target == ConflictTarget::Kind::Recovery ? "待恢复的文件事务" : "文件计划";
    // A recovery with no known tie gets a general summary chosen by the kind of change; its own
    // summary, paths, detail and operations are left out of the listing.
    if (is_recovering && !tied) {
      auto elsewhere = error::NativeMessage::make(removing ? "conflict.recovery_elsewhere_remove"
                                                           : "conflict.recovery_elsewhere_adapter");
      c.summary = elsewhere.message;
      c.summary_message = std::move(elsewhere);
    } else {
      c.summary = summary;
      c.summary_message = keyed_summary(plan, summary);
      if (tied) c.paths = display_plan_paths(paths);
      c.detail = plan_detail(error_text, plan);
      // plan_detail returns nothing when there is no error text and the plan is unreadable or has
      // no entries; the plan's kind then fills the gap.
      if (!c.detail) c.detail = "计划类型：" + kind;
      c.operations = operation_counts(plan);
    }
    // Mirrors resolve_game_conflict, which refuses Recovery and Unattributable targets. An
    // approved plan counts as resolvable here although clearing it also needs confirm_approved.
    c.can_resolve = target == ConflictTarget::Kind::Plan;
    switch (target) {
      case ConflictTarget::Kind::Recovery: set_hint(c, "conflict.hint_recovery"); break;
      case ConflictTarget::Kind::Unattributable: set_hint(c, "conflict.hint_unattributable"); break;
      default:
        if (status == "approved") set_hint(c, "conflict.hint_approved");
        break;
    }
    out.push_back({std::move(c), ConflictTarget{target, {}, {}, false}});
  }
  return {};
}

// Appends one task per pending approval that concerns the game. There is no include_recovery
// switch here: a pending approval whose plan is recovering is collected for every caller.
Result<void> collect_approvals(db::Connection& conn, std::string_view game_id, const std::vector<fs::path>& game,
                               const std::optional<std::string>& only_id, std::vector<ConflictTask>& out) {
  auto st = TVL_TRY(conn.prepare(std::string(kScopedPlans) + std::string(kApprovalRows)));
  TVL_TRY(st.bind_all(game_id, only_id));
  while (TVL_TRY(st.step())) {
    auto id = TVL_TRY(st.get<std::string>(0));
    auto title = TVL_TRY(st.get<std::string>(1));
    auto detail = TVL_TRY(st.get<std::optional<std::string>>(2));
    auto conversation_id = TVL_TRY(st.get<std::optional<std::string>>(3));
    auto tool_call_id = TVL_TRY(st.get<std::optional<std::string>>(4));
    const bool running = TVL_TRY(st.get<bool>(5));
    auto plan_id = TVL_TRY(st.get<std::optional<std::string>>(6));
    auto plan_status = TVL_TRY(st.get<std::optional<std::string>>(7));
    auto plan_summary = TVL_TRY(st.get<std::optional<std::string>>(8));
    auto plan_json = TVL_TRY(st.get<std::optional<std::string>>(9));
    const bool matches = TVL_TRY(st.get<bool>(10));

    std::optional<transaction::FilePlan> plan;
    if (plan_id && plan_json) plan = read_plan(*plan_id, *plan_json);
    const auto paths = take_plan_paths(plan);
    const bool tied = matches || overlaps_game(paths, game);
    // Without a tie, an approval is kept only if it names an existing plan row whose contents
    // can't be read. plan_id comes from the joined row, so an id in the payload that matches no
    // row leaves it empty and the approval is skipped.
    if (!tied && !(plan_id && !plan)) continue;

    ConflictTarget target;
    // The plan's state outranks the tie: while its transaction is recovering, the approval can't
    // be cleared, even when it clearly belongs to this game.
    if (plan_status && recovering(*plan_status)) {
      target.kind = ConflictTarget::Kind::Recovery;
    } else if (tied) {
      target = {ConflictTarget::Kind::Approval, conversation_id, tool_call_id, running};
    } else {
      target.kind = ConflictTarget::Kind::Unattributable;
    }

    GamePlanConflict c;
    c.id = id;
    c.kind = "approval";
    c.status = "pending";
    const bool plan_summarizes = plan_summary && !plan_summary->empty();
    // Must run before title is moved into the conflict below, because an approval without a plan
    // summary shows its title here too.
    c.summary = plan_summarizes ? *plan_summary : title;
    if (plan_summarizes) c.summary_message = keyed_summary(plan, *plan_summary);
    c.title = std::move(title);
    c.paths = display_plan_paths(paths);
    c.detail = plan_detail(detail, plan);
    c.operations = operation_counts(plan);
    c.plan_id = plan_id;
    c.can_resolve = target.kind == ConflictTarget::Kind::Approval;
    switch (target.kind) {
      case ConflictTarget::Kind::Recovery: set_hint(c, "conflict.hint_approval_recovery"); break;
      case ConflictTarget::Kind::Unattributable: set_hint(c, "conflict.hint_approval_unattributable"); break;
      default: set_hint(c, "conflict.hint_approval"); break;
    }
    out.push_back({std::move(c), std::move(target)});
  }
  return {};
}

}  // namespace

void json_write(json::Writer& w, const GamePlanConflict& c) {
  w.begin_object()
      .field("id", c.id)
      .field("kind", c.kind)
      .field("status", c.status)
      .field("title", c.title)
      .field("summary", c.summary)
      .field("paths", c.paths)
      .field("detail", c.detail)
      .field("planId", c.plan_id)
      .field("canResolve", c.can_resolve)
      .field("resolutionHint", c.resolution_hint)
      .field("summaryMessage", c.summary_message)
      .field("operations", c.operations)
      .field("resolutionHintMessage", c.resolution_hint_message)
      .end_object();
}

void json_write(json::Writer& w, const OperationCount& o) {
  w.begin_object().field("op", o.op).field("count", o.count).end_object();
}

// Comparing whole components keeps a folder next to its contents. "/a/b" sorts before "/a-b"
// because "a" is a prefix of "a-b", whereas comparing the full strings would reverse them, "-"
// being a lower byte than "/".
bool PathOrder::operator()(const fs::path& a, const fs::path& b) const {
  auto ai = a.begin(), bi = b.begin();
  const auto a_end = a.end(), b_end = b.end();
  for (; ai != a_end && bi != b_end; ++ai, ++bi) {
    // Byte-wise, as unsigned bytes.
    const int c = std::string_view(ai->native()).compare(bi->native());
    if (c != 0) return c < 0;
  }
  // With all shared components equal, the shorter path comes first, so "/games/a" precedes
  // "/games/a/mods". Equal paths give false, as std::set requires in order to recognise
  // duplicates.
  return ai == a_end && bi != b_end;
}

// Copies the paths and leaves the plan whole. take_plan_paths must select the same ones, or a plan
// would be judged differently depending on which of the two was used.
PlanPaths plan_paths(const std::optional<transaction::FilePlan>& plan) {
  PlanPaths out;
  if (!plan) return out;
  for (const auto& entry : plan->entries) {
    if (entry.operation.has_source()) out.insert(entry.operation.src);
    out.insert(entry.operation.dst);
  }
  return out;
}

std::vector<std::string> display_plan_paths(const PlanPaths& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(paths::display_path(p));
  return out;
}

bool overlaps_game(const PlanPaths& plan, const std::vector<fs::path>& game_paths) {
  for (const auto& p : plan) {
    // A relative plan path can't be placed without a base folder, so it is passed over and the
    // remaining paths still decide. An empty set gives false.
    if (!p.is_absolute()) continue;
    for (const auto& g : game_paths) {
      if (g.is_absolute() && paths::overlaps(p, g)) return true;
    }
  }
  return false;
}

std::optional<std::string> plan_detail(const std::optional<std::string>& detail,
                                       const std::optional<transaction::FilePlan>& plan) {
  // An empty detail counts as absent, so the result never starts with a bare separator.
  std::optional<std::string> given = detail && !detail->empty() ? detail : std::nullopt;
  if (!plan || plan->entries.empty()) return given;
  // This order differs from that of operation_counts: for one copy and two write_text entries the
  // text lists "写入文本 (write_text) ×2" first, while the counts list copy first. The keys are views
  // of string literals, so they stay valid.
  std::map<std::string_view, std::size_t> counts;  // labels in byte order
  for (const auto& entry : plan->entries) ++counts[op_label(entry.operation.op)];
  std::string list;
  for (const auto& [label, n] : counts) {
    if (!list.empty()) list += "、";
    list += fmt::format("{} ×{}", label, n);
  }
  if (!given) return "计划操作：" + list;
  return *given + "；计划操作：" + list;
}

// An approval and the plan it refers to can both appear, as two tasks with their own ids. Any
// failed read ends the whole collection with that error, not a partial list.
Result<std::vector<ConflictTask>> collect_conflicts(db::Connection& conn, std::string_view game_id,
                                                    const fs::path& root, bool removing, bool include_recovery,
                                                    const std::optional<std::string>& only_id) {
  const auto game = TVL_TRY(game_paths(conn, game_id, root));
  std::vector<ConflictTask> out;
  TVL_TRY(collect_plans(conn, game_id, game, removing, include_recovery, only_id, out));
  TVL_TRY(collect_approvals(conn, game_id, game, only_id, out));
  return out;
}

Result<std::vector<GamePlanConflict>> list_game_conflicts(const transaction::FileEngine& engine,
                                                          std::string_view game_id,
                                                          std::optional<GameChange> change) {
  auto conn = engine.db().conn();
  const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  const bool removing = change == GameChange::Remove;
  auto tasks = TVL_TRY(collect_conflicts(*conn, game_id, game.root_path, removing, true, std::nullopt));
  // The tasks own their data, so the connection can be given back before the conflicts are moved
  // into the result.
  conn.release();
  std::vector<GamePlanConflict> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) out.push_back(std::move(t.conflict));
  return out;
}

Result<bool> has_pending_review(db::Connection& conn, std::string_view game_id, const fs::path& root,
                                bool removing) {
  // Recovering transactions are not collected as plans here, so they do not count by themselves; a
  // pending approval tied to one still does.
  const auto tasks = TVL_TRY(collect_conflicts(conn, game_id, root, removing, false, std::nullopt));
  if (tasks.empty()) return false;
  for (const auto& t : tasks) {
    // One attributable task is enough for true, even beside unattributable ones. The error below
    // is reached only when every task is unattributable.
    if (t.target.kind != ConflictTarget::Kind::Unattributable) return true;
  }
  return std::unexpected(AppError::conflict("存在无法核对归属的未完成文件计划，请先处理该计划"));
}

Result<void> resolve_game_conflict(const transaction::FileEngine& engine, std::string_view game_id,
                                   std::string_view conflict_id, std::optional<GameChange> change,
                                   bool confirm_approved, const ApprovalRejecter* rejecter) {
  // Whether a turn waits is asked first, with no lock of ours held: the
  // agent runtime may read the database to answer.
  std::optional<std::string> asked_conversation;
  bool waiting = false;
  {
    auto conn = engine.db().conn();
    // A missing or already answered approval and a pending one without a conversation both end up
    // as nullopt. The id may also be that of a plan, which normally finds no row here.
    asked_conversation = TVL_TRY(conn->query_optional<std::optional<std::string>>(
                                     "SELECT conversation_id FROM approvals WHERE id=?1 AND status='pending'",
                                     conflict_id))
                             .value_or(std::nullopt);
  }
  // Without a rejecter, waiting stays false, so an approval whose tool call is running is refused
  // further down.
  if (asked_conversation && rejecter) waiting = rejecter->is_waiting(*asked_conversation, conflict_id);

  std::optional<std::string> deliver_to;
  {
    // The write lock is taken before the connection, and the immediate transaction claims SQLite's
    // write lock before the first read, so no other writer can change the rows between the checks
    // and the updates.
    auto write = transaction::write_lock();
    auto conn = engine.db().conn();
    auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
    const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
    const bool removing = change == GameChange::Remove;
    // Collected afresh under the locks, which both ties the id to this game and drops a conflict
    // settled in the meantime.
    auto tasks = TVL_TRY(
        collect_conflicts(*conn, game_id, game.root_path, removing, true, std::string(conflict_id)));
    if (tasks.empty()) return std::unexpected(AppError::not_found("冲突不属于此游戏、已处理或不存在"));
    // Plans and approvals live in separate tables, so one id may match a row in each; nothing is
    // changed, since the caller can't say which one was meant.
    if (tasks.size() > 1) return std::unexpected(AppError::conflict("冲突 ID 不唯一，无法安全解除"));
    const auto& task = tasks.front();
    const std::string now = util::timestamp(engine.env());
    switch (task.target.kind) {
      case ConflictTarget::Kind::Recovery:
        return std::unexpected(AppError::conflict("待恢复的文件事务不能解除，请先恢复事务"));
      case ConflictTarget::Kind::Unattributable:
        return std::unexpected(AppError::conflict("无法核对文件计划的游戏归属，不能解除"));
      case ConflictTarget::Kind::Plan: {
        if (task.conflict.status == "approved" && !confirm_approved) {
          return std::unexpected(AppError::conflict("计划已批准，必须明确确认后才能解除"));
        }
        // The update demands the status that was just listed and confirmed. Setting it to failed
        // takes the plan out of kPlanRows; an error return before the commit leaves the row as it
        // was.
        const auto changed = TVL_TRY(conn->execute(
            "UPDATE file_transactions SET status='failed', finished_at=?1, error=?2"
            " WHERE id=?3 AND status=?4 AND status IN ('planned','approved')",
            now, "用户解除文件计划，未执行文件操作", conflict_id, task.conflict.status));
        if (changed != 1) return std::unexpected(AppError::conflict("计划状态已变化，请刷新后重试"));
        break;
      }
      case ConflictTarget::Kind::Approval: {
        // The conversation asked about must be the one rejected now.
        if (task.target.conversation_id != asked_conversation) {
          return std::unexpected(AppError::conflict("审批状态已变化，请刷新后重试"));
        }
        const bool live = task.target.conversation_id && waiting;
        // A running tool call with no waiting turn is either not waiting yet or already answered,
        // so a rejection written now could contradict it. If the call is not running, the approval
        // is rejected in the database with nobody to notify.
        if (!live && task.target.tool_call_running) {
          return std::unexpected(AppError::conflict("审批正在初始化或已收到答复，请刷新后重试"));
        }
        const auto changed = TVL_TRY(conn->execute(
            "UPDATE approvals SET status='rejected', resolved_at=?1 WHERE id=?2 AND status='pending'", now,
            conflict_id));
        if (changed != 1) return std::unexpected(AppError::conflict("审批状态已变化，请刷新后重试"));
        // The row count is deliberately not checked: a tool call whose approval_status is no
        // longer pending keeps its value, and the rejection still goes through.
        if (task.target.tool_call_id) {
          TVL_TRY(conn->execute("UPDATE tool_calls SET approval_status='rejected' WHERE id=?1 AND approval_status='pending'",
                                *task.target.tool_call_id));
        }
        if (live) deliver_to = task.target.conversation_id;
        break;
      }
    }
    // Each return above leaves before this point, so its changes are dropped. After the commit,
    // the closing brace releases the connection and then the write lock, ahead of the delivery
    // below.
    TVL_TRY(txn.commit());
  }
  if (deliver_to && rejecter) {
    auto delivered = rejecter->reject(*deliver_to, conflict_id);
    // NotFound means the turn stopped waiting after it was asked; the rejection is already stored,
    // so this counts as success. Any other delivery error is returned although the rows stay
    // rejected, and a retry then finds no pending approval.
    if (!delivered && !delivered.error().is(error::Kind::NotFound)) return delivered;
  }
  return {};
}

}  // namespace tvl::game_actions
