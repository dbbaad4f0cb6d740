/*
 * Decides for the file engine whether a plan may be applied, a committed transaction rolled back,
 * or trashed files put back. The engine's two hooks lead to validate_apply and validate_rollback,
 * which look up the transaction's installs in the database and choose a case from those rows:
 * replacement, install, uninstall or none of these. Path keys gathered on the way go to
 * verify_ownership, with the installs that take part in the change excluded. A refusal comes back
 * as a conflict error. Database handles live in short blocks, so the next helper can take its own.
 */
#include "mods/install_inspection/apply_checks.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "mods/install/records.h"
#include "mods/install_inspection/inspection.h"
#include "mods/install_inspection/uninstall.h"
#include "mods/install_replacement/replacement.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install::replacement {

namespace {

namespace fs = std::filesystem;

// Walks the replacement's plan and changes nothing: each destination must still match the
// fingerprint recorded for its source, and each moved file's old place must be free. The affected
// paths are gathered as keys and checked for ownership once, at the end.
Result<bool> validate_replacement_rollback(const transaction::FileEngine& engine, const std::string& transaction_id,
                                           const std::string& replaced_id, const std::string& replacement_id) {
  const InstalledMod replacement = TVL_TRY(get_install(engine.db(), replacement_id));
  if (replacement.status != "enabled")
    return std::unexpected(conflict("替换版本不再完整部署，请先处理其卸载或部分恢复状态"));
  const auto plan = TVL_TRY(engine.get_plan(transaction_id));
  KeySet restored;
  for (const auto& entry : plan.entries) {
    const auto& op = entry.operation;
    TVL_TRY(engine.stable_path(op.dst, transaction::PathRules::Internal));
    const auto current = TVL_TRY(transaction::fingerprint_checked(op.dst));
    // Both sides are optional fingerprints: a file that is gone has none, so it fails against a
    // recorded source just as changed content does.
    if (current != entry.source)
      return std::unexpected(conflict(fmt::format("替换后的文件已修改或丢失，不能回滚：{}", paths::display_path(op.dst)))
                                 .keyed("install.rollback_replacement_changed",
                                        {{"path", paths::display_path(op.dst)}}));
    if (op.op == transaction::Op::Copy) {
      // A copy adds its destination, a move the place its file returns to: moving old/a.pak out
      // and copying new/b.pak in gives the keys of old/a.pak and new/b.pak.
      restored.insert(path_key(op.dst));
    } else if (op.op == transaction::Op::Move) {
      TVL_TRY(engine.stable_path(op.src, transaction::PathRules::Guarded));
      std::error_code ec;
      // symlink_status does not follow a link, so even a dangling one counts as occupying the
      // place. A lookup that fails for another reason gives a type other than not_found and
      // refuses as well, so `ec` need not be read.
      const bool occupied = fs::symlink_status(op.src, ec).type() != fs::file_type::not_found;
      if (occupied)
        return std::unexpected(conflict(fmt::format("被替换文件的原位置已被占用：{}", paths::display_path(op.src)))
                                   .keyed("install.rollback_original_occupied",
                                          {{"path", paths::display_path(op.src)}}));
      restored.insert(path_key(op.src));
    } else {
      // fault: a replacement's plan holds only copies and moves
      return std::unexpected(conflict("替换事务含未知变更"));
    }
  }
  std::optional<ProjectContext> project;
  if (auto origin = origin_of(replacement)) project = ProjectContext{replacement.game_id, *origin};
  // The replacement holds these paths now and the replaced install gets its own back, so both are
  // excluded; a third live install on one of the keys blocks the rollback.
  TVL_TRY(verify_ownership(engine, restored, {replacement_id, replaced_id}, project));
  return true;
}

// The rollback of an install uninstalled since: its files went into the
// trash with that uninstall, which History rolls back first (the install
// is then enabled again and its own rollback is judged as any other). The
// uninstall is named as History lists it, by its summary and when it was
// made; `reasons` stays the stored text.
Result<AppError> uninstalled_first(const transaction::FileEngine& engine, const std::string& install_id,
                                   std::string reasons) {
  using Row = std::tuple<std::string, std::optional<std::string>, std::string>;
  std::optional<Row> uninstall;
  {
    auto conn = engine.db().conn();
    uninstall = TVL_TRY(conn->query_optional<Row>(
        "SELECT t.summary, json_extract(t.plan_json,'$.summary_message'), t.created_at FROM install_transactions it"
        " JOIN file_transactions t ON t.id=it.transaction_id WHERE it.install_id=?1 AND it.action='uninstall'"
        " AND t.status='committed' ORDER BY t.created_at DESC, t.rowid DESC LIMIT 1",
        install_id));
  }
  if (!uninstall) return conflict(std::move(reasons));
  const auto& [summary, keyed, created_at] = *uninstall;
  // Characters 0 to 9 are the day and 11 to 18 the time, so 19 are needed before cutting. What
  // follows, such as fractions of a second, is dropped; text of another shape is shown as stored.
  const std::string when = created_at.size() >= 19 && created_at[10] == 'T'
                               ? fmt::format("{} {} UTC", created_at.substr(0, 10), created_at.substr(11, 8))
                               : created_at;
  return conflict(std::move(reasons))
      .keyed("install.rollback_uninstalled_since",
             {{"change", summary}, {"changeMessage", keyed.value_or("")}, {"when", when}});
}

// What the committed transaction copied into place, by destination: the
// files the engine's rollback proof hashes before anything moves (each
// placed copy must still hold what its plan copied).
ProvenCopies placed_copies(std::span<const transaction::JournalEntry> records) {
  ProvenCopies out;
  for (const auto& record : records) {
    const auto& entry = record.entry;
    // An entry skipped here costs only time: the inspection finds no proof for its path and reads
    // the file. The renames are needed because they carry the identity of the placed object.
    if (entry.operation.op != transaction::Op::Copy || !entry.source || entry.source->kind != "file" ||
        !record.renames)
      continue;
    // The rename the engine's proof checks: the first that placed the copy.
    for (const auto& r : *record.renames) {
      if (!paths::same_path(r.to, entry.operation.dst)) continue;
      out.emplace(r.to, ProvenCopy{*entry.source, r.identity});
      break;
    }
  }
  return out;
}

// Whether the rollback finishes a change an earlier undo left partly
// rolled back: its install's files are no longer all in place, so it is
// not inspected as a deployed install.
Result<bool> finishing(const transaction::FileEngine& engine, const std::string& transaction_id) {
  auto conn = engine.db().conn();
  return conn->query_row<bool>("SELECT EXISTS(SELECT 1 FROM file_transactions WHERE id=?1 AND status=?2)",
                               transaction_id, transaction::to_text(transaction::TransactionStatus::PartlyRolledBack));
}

// The files such a rollback still puts back or takes away (`records`: the
// entries still to undo) are owned by no other live install: a later
// install of the same files stays whole. False: no payload proof, as what
// the change placed may be gone.
Result<bool> finish_unowned(const transaction::FileEngine& engine, const std::string& transaction_id,
                            std::span<const transaction::JournalEntry> records) {
  std::vector<std::string> own;
  {
    auto conn = engine.db().conn();
    own = TVL_TRY(conn->query_all<std::string>(
        "SELECT DISTINCT install_id FROM install_transactions WHERE transaction_id=?1 ORDER BY install_id",
        transaction_id));
  }
  KeySet keys;
  for (const auto& record : records) {
    const auto& op = record.entry.operation;
    // Paths under the engine's own root are skipped on either side of an entry. For a move from
    // mods/a.pak into that root, only the key of mods/a.pak is kept.
    if (!paths::starts_with(op.dst, engine.paths().root())) keys.insert(path_key(op.dst));
    if (op.has_source() && !paths::starts_with(op.src, engine.paths().root())) keys.insert(path_key(op.src));
  }
  if (keys.empty()) return false;
  // There are two places for excluded installs, enough for a replacement and the install it
  // replaced; an empty `own` leaves both unset.
  const Exclusions exclusions{own.empty() ? std::optional<std::string>() : std::optional<std::string>(own[0]),
                              own.size() > 1 ? std::optional<std::string>(own[1]) : std::nullopt};
  TVL_TRY(verify_ownership(engine, keys, exclusions, std::nullopt));
  return false;
}

// Holds no state and ignores the plan kind it is given, as both checks work out their case from
// the database.
class InstallParticipant final : public transaction::Participant {
 public:
  Result<void> check_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                           transaction::PlanKind) const override {
    return validate_apply(engine, plan);
  }
  // Turns the yes or no into the proof the engine goes on to make. True has to lead to Payloads,
  // because the inspection behind it may have accepted placed copies without hashing them.
  Result<transaction::RollbackProof> check_rollback(const transaction::FileEngine& engine,
                                                    const std::string& transaction_id, transaction::PlanKind,
                                                    std::span<const transaction::JournalEntry> records) const override {
    const bool install_rollback = TVL_TRY(validate_rollback(engine, transaction_id, records));
    return install_rollback ? transaction::RollbackProof::Payloads : transaction::RollbackProof::Journal;
  }
};

}  // namespace

// One query decides the case. The left join leaves the replaced id null for a change that is not a
// replacement, and the condition on kind drops library installs, so they pass like a plan with no
// install row.
Result<void> validate_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  std::optional<Row> row;
  {
    auto conn = engine.db().conn();
    row = TVL_TRY(conn->query_optional<Row>(
        "SELECT it.install_id, it.action, ir.replaced_install_id FROM install_transactions it"
        " JOIN file_transactions ft ON ft.id=it.transaction_id AND ft.kind<>'library_install'"
        " LEFT JOIN install_replacements ir ON ir.transaction_id=it.transaction_id"
        " WHERE it.transaction_id=?1 LIMIT 1",
        plan.id));
  }
  if (!row) return {};
  const auto& [install_id, action, replaced_id] = *row;
  // Tested before the action, because the plain install check below would judge the plan without
  // knowing of the install being replaced.
  if (replaced_id) {
    const InstalledMod next = TVL_TRY(get_install(engine.db(), install_id));
    if (next.status != "planned") return std::unexpected(conflict("替换计划不再待执行"));
    // Loaded afresh from the recorded ids, root, type and origin, so a change made between
    // planning and applying can still stop the plan.
    const auto replacement = TVL_TRY(Replacement::load(engine, *replaced_id, next.game_id,
                                                       fs::path(next.install_root), mod_type_of(next), origin_of(next)));
    return replacement.inspect_plan(engine, plan.entries, next.id);
  }
  if (action == "install") {
    return verify_unowned_targets(engine, plan.entries);
  }
  if (action == "uninstall") return validate_uninstall_apply(engine, plan, install_id);
  return {};
}

// The order of the cases is part of the rule: forgotten installs, newer replacements, unfinished
// rollbacks, replacements, installs, then trash moves. The first that fits decides, so moving one
// changes the answer for a transaction that fits two.
Result<bool> validate_rollback(const transaction::FileEngine& engine, const std::string& transaction_id,
                               std::span<const transaction::JournalEntry> records,
                               const runtime::CancellationToken* token) {
  bool forgotten = false, newer = false;
  std::optional<std::tuple<std::string, std::string>> replacement;
  {
    auto conn = engine.db().conn();
    forgotten = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM install_transactions it JOIN install_missing_removals m"
        " ON m.install_id=it.install_id WHERE it.transaction_id=?1)",
        transaction_id));
    if (forgotten)
      return std::unexpected(conflict("此安装在文件全部缺失后已从管理列表移除，不能再回滚其文件"));
    // Replacements are undone newest first. If T1 installed A and T2 replaced A by B, T1 is
    // refused while T2 is committed or in flight, since undoing T2 still has to bring A back.
    newer = TVL_TRY(conn->query_row<bool>(
        "SELECT EXISTS(SELECT 1 FROM install_replacements ir JOIN file_transactions ft ON ft.id=ir.transaction_id"
        " WHERE ir.replaced_install_id IN (SELECT install_id FROM install_transactions WHERE transaction_id=?1)"
        " AND ft.status IN ('committed','applying','rolling_back','recovery_failed'))",
        transaction_id));
    replacement = TVL_TRY((conn->query_optional<std::tuple<std::string, std::string>>(
        "SELECT replaced_install_id, replacement_install_id FROM install_replacements WHERE transaction_id=?1 LIMIT 1",
        transaction_id)));
  }
  if (newer) return std::unexpected(conflict("先回滚较新的版本替换，再回滚此事务"));
  // Has to come before the replacement and install cases: both expect the placed files to be
  // present, which a partly rolled back change can no longer promise.
  if (TVL_TRY(finishing(engine, transaction_id))) return finish_unowned(engine, transaction_id, records);
  if (replacement)
    return validate_replacement_rollback(engine, transaction_id, std::get<0>(*replacement), std::get<1>(*replacement));
  std::optional<std::string> install_id;
  {
    auto conn = engine.db().conn();
    install_id = TVL_TRY(conn->query_optional<std::string>(
        "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='install' LIMIT 1",
        transaction_id));
  }
  if (install_id) {
    // The engine hashes the placed copies in its proof after this check:
    // inspection does not read them a second time.
    const ProvenCopies placed = placed_copies(records);
    // `placed` is passed by address and must live until the inspection returns. Files it vouches
    // for can count as owned unread; the others are fingerprinted from disk.
    const auto inspection = TVL_TRY(inspect_install(engine, *install_id, InspectionLimits{token, &placed}));
    const auto& r = inspection.reconciliation;
    // Two verdicts allow the rollback: the files are all as recorded and unshared, or the
    // inspection itself advises rolling back this very transaction. Advice that names a different
    // transaction id is a refusal.
    if (r.recommended_action == "safe_uninstall" ||
        (r.recommended_action == "rollback_install" && r.rollback_transaction_id == transaction_id))
      return true;
    std::string reasons;
    for (std::size_t i = 0; i < r.reasons.size(); ++i) reasons += (i ? "；" : "") + r.reasons[i];
    // Settled before the files are searched: after an uninstall they are normally gone, and the
    // search would blame a missing file instead of the uninstall.
    if (inspection.status == "uninstalled")
      return std::unexpected(TVL_TRY(uninstalled_first(engine, *install_id, std::move(reasons))));
    // A file that cannot be read is named with its reason: the general text
    // alone leaves the user nothing to look at.
    const auto unreadable = std::find_if(inspection.files.begin(), inspection.files.end(),
                                         [](const auto& f) { return f.state == "unreadable"; });
    if (unreadable != inspection.files.end()) {
      const std::string path = paths::display_path(fs::path(unreadable->path));
      reasons +=
          fmt::format("：{}（{}）", path, unreadable->reasons.empty() ? std::string() : unreadable->reasons.front());
      return std::unexpected(conflict(std::move(reasons)).keyed("install.rollback_file_unreadable", {{"path", path}}));
    }
    // A file changed or gone is named too, by its path in the game folder,
    // in the window's language.
    const auto changed = std::find_if(inspection.files.begin(), inspection.files.end(),
                                      [](const auto& f) { return f.state == "modified" || f.state == "missing"; });
    // With two or more reasons the path could not be tied to one of them, so a single reason is
    // required.
    if (unreadable == inspection.files.end() && changed != inspection.files.end() && r.reasons.size() == 1) {
      static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
          {"inspection.original_changed", "install.rollback_original_changed"},
          {"inspection.some_modified", "install.rollback_file_modified"},
          {"inspection.some_missing", "install.rollback_file_missing"}};
      for (const auto& [reason, key] : kNamed) {
        // The inspection returns finished text, not keys, so the key is found by building the same
        // message again. These three must stay the keys inspect_install uses; otherwise the
        // refusal falls through to the general one.
        if (r.reasons.front() != error::NativeMessage::make(reason, {}).message) continue;
        const std::string path = paths::display_path(fs::path(changed->path));
        return std::unexpected(conflict(fmt::format("{}：{}", reasons, path)).keyed(key, {{"path", path}}));
      }
    }
    // The window says what stands in the way by the inspection's verdict:
    // an install uninstalled (or partly restored) since, whatever state word
    // the reason carries; a replacement to roll back first; files shared
    // with other installs.
    static constexpr std::pair<std::string_view, std::string_view> kByAction[] = {
        {"review_install_state", "install.rollback_not_installed"},
        {"rollback_replacement", "install.rollback_replacement_first"},
        {"rollback_successor", "install.rollback_successor_first"},
        {"review_shared_paths", "install.rollback_shared_paths"}};
    for (const auto& [action, key] : kByAction)
      if (r.recommended_action == action) return std::unexpected(conflict(std::move(reasons)).keyed(key, {}));
    // Any other: the reasons, which the window reads in its language where
    // they are one of the inspection's fixed sentences.
    std::string why = reasons;
    return std::unexpected(
        conflict(std::move(reasons)).keyed("install.rollback_refused", {{"reasons", std::move(why)}}));
  }
  // With no install row, what remains is an uninstall or a change tied to no install. False keeps
  // the engine to its journal proof.
  TVL_TRY(validate_trash_rollback(engine, transaction_id));
  return false;
}

// Collects what the transaction put into the trash, from its move entries and from the trash
// items, and checks the original places. Files found in both lists fall together, as their keys
// are equal.
Result<void> validate_trash_rollback(const transaction::FileEngine& engine, const std::string& transaction_id) {
  using Pair = std::tuple<std::string, std::string>;
  std::optional<std::string> uninstalled;
  std::vector<Pair> pairs;
  {
    auto conn = engine.db().conn();
    uninstalled = TVL_TRY(conn->query_optional<std::string>(
        "SELECT install_id FROM install_transactions WHERE transaction_id=?1 AND action='uninstall' LIMIT 1",
        transaction_id));
    pairs = TVL_TRY(conn->query_all<Pair>(
        "SELECT src, dst FROM file_transaction_entries WHERE transaction_id=?1 AND op='move' AND src IS NOT NULL"
        " ORDER BY seq",
        transaction_id));
    auto items = TVL_TRY(conn->query_all<Pair>(
        "SELECT original_path, trash_path FROM trash_items WHERE transaction_id=?1", transaction_id));
    pairs.insert(pairs.end(), items.begin(), items.end());
  }
  const fs::path trash = engine.paths().trash();
  KeySet restored;
  for (const auto& [src, dst] : pairs)
    if (paths::starts_with(fs::path(dst), trash)) restored.insert(path_key(fs::path(src)));
  // A plain trash plan for mods/a.pak gives one unclaimed key, while the uninstall of install A
  // gives the claim A -> mods/a.pak and so brings A's whole manifest into the check.
  if (!uninstalled) return verify_restore_claims(engine, restored, {});
  return verify_restore_claims(engine, {}, ClaimsByInstall{{*uninstalled, restored}});
}

// Each destination starts as unclaimed, and a claim then takes its key out. A claim for a path
// that is not among the destinations is still checked under its install.
Result<void> validate_trash_restore_ownership(const transaction::FileEngine& engine,
                                              std::span<const fs::path> destinations,
                                              std::span<const trash::OwnershipClaim> claims) {
  KeySet unclaimed;
  for (const auto& d : destinations) unclaimed.insert(path_key(d));
  ClaimsByInstall by_install;
  for (const auto& claim : claims) {
    const std::string key = path_key(claim.path);
    unclaimed.erase(key);
    by_install[claim.install_id].insert(key);
  }
  return verify_restore_claims(engine, unclaimed, by_install);
}

// Unclaimed keys are checked with no install excluded. Each claiming install is then checked as if
// it were live again, and the sets are compared with one another so that one restore cannot give a
// path to two owners.
Result<void> verify_restore_claims(const transaction::FileEngine& engine, const KeySet& unclaimed,
                                   const ClaimsByInstall& claims) {
  if (!unclaimed.empty()) TVL_TRY(verify_ownership(engine, unclaimed, {}, std::nullopt));
  KeySet accumulated = unclaimed;
  for (const auto& [install_id, claimed] : claims) {
    std::optional<std::string> files_json;
    {
      auto conn = engine.db().conn();
      files_json = TVL_TRY(conn->query_optional<std::string>("SELECT files_json FROM installs WHERE id=?1", install_id));
    }
    if (!files_json)
      return std::unexpected(
          conflict(fmt::format("缺少待恢复安装记录 {} 的文件清单", install_id)).keyed("install.restore_install_gone", {}));
    KeySet set = claimed;
    // The full manifest joins the claimed keys: if one file of a ten-file install is restored, all
    // ten are checked, as the returning record lists them all.
    for (const auto& file : TVL_TRY(json::from_text<std::vector<InstalledFile>>(*files_json)))
      set.insert(path_key(fs::path(file.path)));
    TVL_TRY(verify_ownership(engine, set, {install_id, std::nullopt}, std::nullopt));
    // Runs before the merge, as the set would otherwise meet itself. If A and B both list
    // mods/x.pak, A comes first in map order and passes, and B is refused.
    for (const auto& key : set)
      if (overlaps(accumulated, key))
        return std::unexpected(
            conflict(fmt::format("同一恢复计划中，安装记录 {} 与其他恢复项的路径冲突：{}", install_id, key))
                .keyed("install.restore_path_conflict", {{"path", key}}));
    // merge moves keys out of `set`, so the set must not be used after this.
    accumulated.merge(set);
  }
  return {};
}

std::shared_ptr<const transaction::Participant> make_participant() { return std::make_shared<InstallParticipant>(); }

}  // namespace tvl::install::replacement
