#pragma once
// tvl::game_actions conflicts — the file plans, agent approvals and
// unfinished recoveries that block removing a game or changing its adapter,
// listed for the user, one of them cleared on request, and the yes-or-no
// question the removal and binding steps ask.
//
// A plan or approval belongs to a game when the database ties it to the game
// (its game id, a snapshot or trash item of the game naming its transaction)
// or when the paths of its plan overlap the game's root or user roots. A
// plan whose contents cannot be read and that the database does not tie to
// the game is listed as one that cannot be attributed safely.
//
// Clearing an approval rejects it in the database and, when an agent turn
// waits on it, tells that turn. The turn is asked whether it waits before
// the database transaction opens, and is told only after the transaction
// committed and both locks are released: a rejection is never delivered for
// a write that then failed, and a rejecter that reads the database does not
// find its mutex held.
//
// Locks: `resolve_game_conflict` takes the file engine's write lock, then the
// database mutex, and holds both from "BEGIN IMMEDIATE" to commit or
// rollback; `list_game_conflicts` holds only the database mutex for its
// reads; `collect_conflicts` and `has_pending_review` run on the caller's
// connection (inside its transaction, where there is one). Blocking.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "games/game_actions/records.h"
#include "store/db/db.h"

namespace tvl::game_actions {

namespace fs = std::filesystem;

// How many entries of one operation a conflicting plan holds.
struct OperationCount {
  std::string op;  // the operation's JSON name ("copy", "mkdir", …)
  std::size_t count = 0;
  bool operator==(const OperationCount&) const = default;
};
void json_write(json::Writer& w, const OperationCount& o);

// One listed conflict. JSON keys in this order; optional ones null when absent.
// The texts stay the zh-CN ones the agent and older pages read; the window
// renders `summaryMessage` and `resolutionHintMessage` (the same texts keyed)
// and `operations` (the plan's entries counted by operation, in operation
// order) in its own language.
struct GamePlanConflict {
  std::string id;
  std::string kind;    // "file_plan", "approval" or "recovery"
  std::string status;  // the plan's status, or "pending"
  std::string title;
  std::string summary;
  std::vector<std::string> paths;
  std::optional<std::string> detail;
  std::optional<std::string> plan_id;
  bool can_resolve = false;
  std::optional<std::string> resolution_hint;
  std::optional<error::NativeMessage> summary_message;
  std::vector<OperationCount> operations;
  std::optional<error::NativeMessage> resolution_hint_message;
  bool operator==(const GamePlanConflict&) const = default;
};
void json_write(json::Writer& w, const GamePlanConflict& c);

// What clearing a conflict means; never shown.
struct ConflictTarget {
  enum class Kind : std::uint8_t { Plan, Recovery, Unattributable, Approval };
  Kind kind = Kind::Plan;
  // Approval only.
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool_call_id;
  bool tool_call_running = false;
};

struct ConflictTask {
  GamePlanConflict conflict;
  ConflictTarget target;
};

// Component-wise, byte-wise ordered.
struct PathOrder {
  bool operator()(const fs::path& a, const fs::path& b) const;
};
using PlanPaths = std::set<fs::path, PathOrder>;

// Every path the plan's entries name (one for mkdir and write_text, source
// and destination for the others); empty without a plan.
PlanPaths plan_paths(const std::optional<transaction::FilePlan>& plan);
std::vector<std::string> display_plan_paths(const PlanPaths& paths);
// True when an absolute plan path and an absolute game path lie one inside
// the other (equal counts); relative paths never overlap.
bool overlaps_game(const PlanPaths& plan, const std::vector<fs::path>& game_paths);
// The detail text, with the plan's operations counted ("计划操作：复制 (copy) ×3、…").
std::optional<std::string> plan_detail(const std::optional<std::string>& detail,
                                       const std::optional<transaction::FilePlan>& plan);

// The conflicts of the game at `root` (plans first, then approvals, each
// newest first). `only_id` restricts both lists to that id.
Result<std::vector<ConflictTask>> collect_conflicts(db::Connection& conn, std::string_view game_id,
                                                    const fs::path& root, bool removing, bool include_recovery,
                                                    const std::optional<std::string>& only_id);

// The listing for the interface; an absent change counts as select_adapter.
Result<std::vector<GamePlanConflict>> list_game_conflicts(const transaction::FileEngine& engine,
                                                          std::string_view game_id,
                                                          std::optional<GameChange> change);

// True when something blocks the change; Conflict
// "存在无法核对归属的未完成文件计划，请先处理该计划" when only unattributable plans do.
Result<bool> has_pending_review(db::Connection& conn, std::string_view game_id, const fs::path& root,
                                bool removing);

// Delivers approval rejections to the agent turns waiting on them.
// Implemented over the agent's approvals (`agent::approval::ConflictRejecter`,
// `Approvals::respond` with a rejection); a caller without them passes none.
class ApprovalRejecter {
 public:
  virtual ~ApprovalRejecter() = default;
  // Whether a turn of that conversation waits on the approval right now.
  // Called with no lock of ours held.
  virtual bool is_waiting(std::string_view conversation_id, std::string_view approval_id) const = 0;
  // Wakes the waiting turn with a rejection; NotFound "审批不存在、已处理或已过期"
  // when none waits any more. Called after the rejection committed, with no
  // lock of ours held.
  virtual Result<void> reject(std::string_view conversation_id, std::string_view approval_id) const = 0;
};

// Clears one conflict: fails a planned or approved plan (an approved one
// only with `confirm_approved`) or rejects a pending approval. NotFound
// "冲突不属于此游戏、已处理或不存在"; Conflict "冲突 ID 不唯一，无法安全解除",
// "待恢复的文件事务不能解除，请先恢复事务", "无法核对文件计划的游戏归属，不能解除",
// "计划已批准，必须明确确认后才能解除", "计划状态已变化，请刷新后重试",
// "审批正在初始化或已收到答复，请刷新后重试", "审批状态已变化，请刷新后重试".
// Nothing changes after an error, except that a rejection whose delivery
// fails (other than NotFound) is reported after the rows were rejected.
Result<void> resolve_game_conflict(const transaction::FileEngine& engine, std::string_view game_id,
                                   std::string_view conflict_id, std::optional<GameChange> change,
                                   bool confirm_approved, const ApprovalRejecter* rejecter);

}  // namespace tvl::game_actions
