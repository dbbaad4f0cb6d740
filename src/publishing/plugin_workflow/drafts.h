#pragma once
// tvl::plugin_workflow drafts: a new adapter package written by the user,
// the agent or a catalog import into "staging/plugin-drafts". A draft is
// never written directly: writing one stores a reviewed plan of two copies
// from its scratch folder into the draft folder, and the draft is usable
// only once that plan was approved and applied through the file engine.
// The scratch copies stay for the draft's whole life, since validation
// compares the plan's recorded sources, the scratch copies and the draft.
//
// Results are compact JSON in field order, absent values written as null.
//
// Locks: writing holds the workflow lock throughout and the write lock only
// while it makes the scratch files (the engine takes it itself to plan);
// listing and validation hold the workflow lock, then the write lock;
// `validate_inner` expects its caller to hold both; `get_draft` and the
// other reads hold the database mutex for one statement. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "files/transaction/records.h"
#include "games/plugins/plugins.h"
#include "publishing/plugin_workflow/content.h"
#include "store/db/db.h"

namespace tvl::plugin_workflow {

// The largest texts a draft may hold (those of the catalog and of the
// publication copy).
inline constexpr std::uint64_t kMaxAdapterBytes = 262'144;
inline constexpr std::uint64_t kMaxSkillBytes = 131'072;

struct DraftInfo {
  std::string id;
  std::string slug;
  std::filesystem::path path;       // written as its display text
  std::string write_transaction_id;  // "writeTransactionId"
  std::string created_at;            // "createdAt"
  std::optional<std::string> updated_at;  // "updatedAt"
};
void json_write(json::Writer& w, const DraftInfo& v);

// One problem found by draft validation or reconciliation.
struct WorkflowIssue {
  std::string code;
  std::string message;
  bool operator==(const WorkflowIssue&) const = default;
};
void json_write(json::Writer& w, const WorkflowIssue& v);

struct DraftPreview {
  DraftInfo draft;
  transaction::FilePlan plan;
};
void json_write(json::Writer& w, const DraftPreview& v);

inline constexpr std::string_view kDraftWarning =
    "仅验证声明结构与事务完整性，不证明游戏路径资料、兼容性或 Skill 指令可信；必须人工审查。";

struct DraftValidation {
  DraftInfo draft;
  std::string transaction_status;  // "transactionStatus"
  bool valid = false;
  std::optional<plugins::GamePackage> package;
  std::optional<PackageHashes> hashes;
  std::vector<WorkflowIssue> issues;  // empty when valid, else the first failed check
  // That check's refusal as the window reads it, for a caller that refuses on
  // it; not written out.
  std::optional<error::NativeMessage> refusal;
  std::vector<std::string> warnings;  // always the one warning
};
void json_write(json::Writer& w, const DraftValidation& v);

// Stores the reviewed two-copy plan of a new draft and its row. Texts over
// the caps are refused first (Invalid "适配包草稿超过大小限制（adapter.json 最多
// 262144 字节，SKILL.md 最多 131072 字节）"), before any lock or file; then the
// slug must be free for an outside package. The texts are not parsed here:
// validation reports their problems. A failure once the plan is stored marks
// it "failed", so no approvable plan is left behind.
Result<DraftPreview> plan_write_draft(const transaction::FileEngine& engine, std::string_view slug,
                                      std::string adapter_json, std::string skill_markdown);

// The draft row with its commit time as `updatedAt` (null while the write
// is not committed); NotFound "插件草稿: <id>". The id is not checked.
Result<DraftInfo> get_draft(const transaction::FileEngine& engine, std::string_view draft_id);
// Maps one row (id, slug, path, write transaction, created, finished).
Result<DraftInfo> draft_row(const db::Statement& row);

// Committed drafts that are not deleted, newest first; the first draft whose
// stored path is not its id's and slug's fails the whole listing (Denied
// "草稿记录路径与 ID 不一致").
Result<std::vector<DraftInfo>> list_drafts(const transaction::FileEngine& engine);

// The validation under the workflow lock and the write lock.
Result<DraftValidation> validate_draft(const transaction::FileEngine& engine, std::string_view draft_id);
// The validation itself; the caller holds both locks. Errors only for a
// missing or deleted draft and an unknown write transaction; every later
// problem is the result's one issue "invalid_draft".
Result<DraftValidation> validate_inner(const transaction::FileEngine& engine, std::string_view draft_id);

// `updatedAt` becomes the latest of the recorded commit time and the
// modification times of the draft's two files (files that fail the path
// check or are not regular are skipped); null when none exists.
void set_draft_update_time(const transaction::FileEngine& engine, DraftInfo& draft);

// The unavailable error while a deletion of the draft is committed or in
// progress; on a connection the caller holds.
Result<void> ensure_draft_not_deleted(db::Connection& conn, std::string_view draft_id);
// Conflict "插件草稿已删除或正在恢复；如果仍在回收站，请先恢复草稿".
AppError draft_unavailable();

// Sets a still planned plan "failed" with the error's text and a finish
// time, so that it can no longer be approved. Best effort: a failure to do
// so is logged, the original error is what the caller returns.
void fail_planned(const transaction::FileEngine& engine, const std::string& plan_id, const AppError& why);

}  // namespace tvl::plugin_workflow
