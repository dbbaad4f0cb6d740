/*
 * Plans the move of an install's files into the trash and proves, at planning and again at apply,
 * that the moves fit the install. Planning turns the exclusive sources into trash drafts, builds
 * the engine's plan from them and stores plan, trash rows and install link in one transaction. The
 * apply check rebuilds both maps from the database and runs the same comparison over the stored
 * plan's entries.
 */
#include "mods/install_inspection/uninstall.h"

#include <tuple>

#include "base/paths/paths.h"
#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "files/transaction/write_lock.h"
#include "files/trash/trash.h"
#include "mods/install/planned_rows.h"
#include "mods/install_replacement/ownership.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::install {

namespace {

namespace fs = std::filesystem;

AppError moves_differ() {
  return replacement::conflict("卸载操作不再与独占安装清单、原始文件指纹和回收站记录匹配");
}

}  // namespace

Result<transaction::FilePlan> plan_uninstall(const transaction::FileEngine& engine, std::string_view install_id) {
  const runtime::CancellationToken token;
  return plan_uninstall(engine, install_id, token);
}

Result<transaction::FilePlan> plan_uninstall(const transaction::FileEngine& engine, std::string_view install_id,
                                             const runtime::CancellationToken& token) {
  auto lock = transaction::write_lock();
  const InstalledMod install = TVL_TRY(get_install(engine.db(), install_id));
  ExclusiveSources sources = TVL_TRY(uninstall_sources(engine, install));
  const auto keyed = error::NativeMessage::make("plan.uninstall", {{"name", install.name}});
  const std::string& summary = keyed.message;
  trash::TrashRequest request;
  // The trash request takes text, so a path that is not valid UTF-8 is altered here. Such a path
  // cannot slip through: the check below looks each planned source up among the original keys.
  for (const auto& [path, _] : sources) request.paths.push_back(utf8::lossy(path.native()));
  request.game_id = install.game_id;
  request.reason = summary;
  const auto resolved = TVL_TRY(trash::resolve_sources(engine, request.paths));
  auto drafts = TVL_TRY(trash::draft_trash(engine.paths(), engine.env(), request, resolved));
  std::vector<transaction::FileOp> ops;
  // Taken from the drafts, not from the built plan, so that the check compares what the engine
  // planned with what the trash will record.
  UninstallMoves moves;
  for (const auto& draft : drafts) {
    ops.push_back(draft.op);
    moves.emplace(draft.op.src, draft.op.dst);
  }
  auto plan = TVL_TRY(engine.build_plan_with_sources(ops, summary, transaction::PathRules::Internal));
  plan.summary_message = keyed;
  TVL_TRY(validate_uninstall_moves(plan.entries, sources, moves));
  // Before any trash manifest is written: a cancelled plan leaves none
  // without its row.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto conn = engine.db().conn();
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(persist_plan(*conn, plan, transaction::PlanKind::Internal, install.game_id));
  TVL_TRY(trash::record_prepared(engine, *conn, plan.id, drafts));
  TVL_TRY(conn->execute(
      "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES (?1,?2,'uninstall',?3)",
      install.id, plan.id, util::timestamp(engine.env())));
  TVL_TRY(tx.commit());
  return plan;
}

// Both maps come by value because matching uses them up. With sources A and B, entries A, A fail
// at the second A, already erased, and a lone A fails at the end because B is left over.
Result<void> validate_uninstall_moves(std::span<const transaction::PlannedEntry> entries, ExclusiveSources sources,
                                      UninstallMoves moves) {
  for (const auto& entry : entries) {
    if (entry.operation.op != transaction::Op::Move) return std::unexpected(moves_differ());
    auto source = sources.find(entry.operation.src);
    if (source == sources.end()) return std::unexpected(moves_differ());
    // Copied out before the erase, which would leave a reference into the map dangling.
    const auto expected = source->second;
    sources.erase(source);
    if (!entry.source || !(*entry.source == expected) || entry.before) return std::unexpected(moves_differ());
    auto move = moves.find(entry.operation.src);
    if (move == moves.end() || !paths::same_path(move->second, entry.operation.dst))
      return std::unexpected(moves_differ());
    moves.erase(move);
  }
  if (!sources.empty() || !moves.empty()) return std::unexpected(moves_differ());
  return {};
}

Result<void> validate_uninstall_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan,
                                      std::string_view install_id) {
  const InstalledMod install = TVL_TRY(get_install(engine.db(), install_id));
  ExclusiveSources sources = TVL_TRY(uninstall_sources(engine, install));
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, bool>;
  // Read in an inner scope, so that the connection is released before the paths are compared.
  std::vector<Row> rows;
  {
    auto conn = engine.db().conn();
    rows = TVL_TRY(conn->query_all<Row>(
        "SELECT id,original_path,trash_path,game_id,is_dir FROM trash_items WHERE transaction_id=?1", plan.id));
  }
  const fs::path trash = engine.paths().trash();
  const AppError out_of_scope = replacement::conflict("卸载的回收站记录与登记游戏或文件范围不符");
  UninstallMoves moves;
  for (const auto& [id, original, trash_path, game_id, is_dir] : rows) {
    const fs::path payload(trash_path);
    // The payload must be exactly trash/id/payload. The grandparent test also binds the id to a
    // single folder name: an id "a/b" gives trash/a/b/payload, whose grandparent is trash/a, and
    // is refused.
    if (!game_id || *game_id != install.game_id || is_dir ||
        !paths::same_path(payload.parent_path().parent_path(), trash) ||
        !paths::same_path(payload, trash / id / "payload"))
      return std::unexpected(out_of_scope);
    // Two rows with one original path are refused here; the map would otherwise keep the first and
    // silently drop the second.
    if (!moves.emplace(fs::path(original), payload).second) return std::unexpected(out_of_scope);
  }
  return validate_uninstall_moves(plan.entries, std::move(sources), std::move(moves));
}

}  // namespace tvl::install
