// The reviewed binding of an adapter package to a game, and its removal.

#include "games/game_actions/binding.h"

#include "base/paths/paths.h"
#include "files/transaction/write_lock.h"
#include "games/game_actions/checks.h"
#include "games/game_actions/conflicts.h"
#include "games/game_actions/review.h"
#include "platform/util/util.h"

namespace tvl::game_actions {
namespace {

constexpr std::string_view kBindPending = "该游戏仍有待审批或待执行的计划，请处理后再选择适配包";
constexpr std::string_view kUnbindPending = "该游戏仍有待审批或待执行的计划，请处理后再解绑适配包";

// Null when `v` is not an object, lacks the key or holds something other than a string there. The
// pointer leads into `v`, so `v` must outlive its use.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Hashes the concatenated text of the stored game, the adapter and its marker match. The optional
// parts are appended only when they apply: with no target name and a false flag the text ends
// after the match, and a true flag adds "true". Reordering or adding a part changes the digest, so
// a preview approved earlier would no longer equal the rebuilt one.
Result<std::string> binding_digest(const games::Game& game, const games::GameAdapterSelection& selection,
                                   const std::optional<std::string>& target_name, bool uses_adapter_name) {
  std::string text = TVL_TRY(review::digest_text(game.root_path.string(), game.created_at, game.slug, game.platform,
                                                 game.steam_app_id, review::confidence_bits(game.confidence),
                                                 selection.adapter, selection.adapter_match));
  // The current name counts only together with a target name, since only then does the binding
  // replace it.
  if (target_name) text += TVL_TRY(review::digest_text(game.name, *target_name));
  if (uses_adapter_name) text += "true";
  return util::sha256_bytes(text);
}

}  // namespace

// Works on the engine's database rather than a connection; both callers run it before they take
// `conn()` and read the game again afterwards.
Result<RegisteredBinding> inspect_registered_binding(const transaction::FileEngine& engine,
                                                     std::string_view game_id, std::string_view adapter_slug) {
  const auto game = TVL_TRY(games::get_game(engine.db(), game_id));
  auto root = TVL_TRY(checked_game_root(engine.paths(), game.root_path));
  // For "/" the relative part is empty; for "/games/x" it is "games/x".
  if (!root.has_relative_path()) {
    return std::unexpected(AppError::invalid("不能将整个文件系统根登记为游戏目录"));
  }
  auto selection = TVL_TRY(games::inspect_game_adapter_selection(engine.db(), root, adapter_slug));
  return RegisteredBinding{std::move(root), std::move(selection)};
}

Result<void> check_adapter_change(db::Connection& conn, std::string_view game_id, const fs::path& root,
                                  std::string_view pending_message) {
  // EXISTS yields one row with 0 or 1 even when no transaction is stored, so an empty table is no
  // error here.
  const bool recovering = TVL_TRY(conn.query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM file_transactions WHERE status IN ('applying','rolling_back','recovery_failed'))"));
  if (recovering) return std::unexpected(AppError::conflict("请先处理待恢复的文件事务"));
  if (TVL_TRY(has_pending_review(conn, game_id, root, false))) {
    return std::unexpected(AppError::conflict(std::string(pending_message)));
  }
  return {};
}

// Fills the preview from the row the caller has just read and refuses when a binding may not go
// ahead. Prepare and commit both build it here, which is what lets commit compare the two field by
// field.
Result<GameAdapterBinding> binding_preview(db::Connection& conn, const games::Game& game, const fs::path& root,
                                           const games::GameAdapterSelection& selection,
                                           const std::optional<std::string>& requested_name) {
  std::optional<std::string> requested;
  if (requested_name) requested = TVL_TRY(validate_name(*requested_name));
  const auto& adapter = selection.adapter;
  const auto* automatic = text_member(game.metadata, "automaticName");
  // The adapter's name is offered only while the current name is still the recorded automatic one.
  // With automaticName "Foo", name "Foo" and adapter name "Foo HD" it applies; once the game is
  // called "Bar" it does not.
  const bool adapter_name_applies =
      automatic && *automatic == game.name && adapter.game_name && *adapter.game_name != game.name;

  GameAdapterBinding b;
  if (requested) b.target_game_name = requested;
  else if (adapter_name_applies) b.target_game_name = adapter.game_name;
  // Tells a name taken from the adapter from a requested one; the target name alone cannot show
  // which it was.
  b.uses_adapter_game_name = !requested && adapter_name_applies;

  // The root was inspected from an earlier read of the game. If the row now names another folder,
  // the marker match belongs to the wrong one.
  if (!paths::same_path(root, game.root_path)) return std::unexpected(AppError::conflict("已登记的游戏目录已改变"));
  if (!game.metadata.is_object()) return std::unexpected(AppError::invalid("现有游戏 metadata 必须是 JSON 对象"));
  TVL_TRY(check_adapter_change(conn, game.id, root, kBindPending));

  // Needs the target name and flag set above, as both enter the digest.
  b.state_sha256 = TVL_TRY(binding_digest(game, selection, b.target_game_name, b.uses_adapter_game_name));
  b.game_id = game.id;
  b.game_name = game.name;
  b.root_path = paths::display_path(root);
  b.current_adapter_slug = game.adapter_slug;
  b.current_adapter_version = game.adapter_version;
  b.target_adapter_slug = adapter.slug;
  b.target_adapter_name = adapter.name;
  b.target_adapter_version = adapter.version;
  b.matched_markers = selection.adapter_match.matched_markers;
  b.missing_required_markers = selection.adapter_match.missing_required_markers;
  return b;
}

Result<GameAdapterBinding> prepare_game_adapter_binding(const transaction::FileEngine& engine,
                                                        std::string_view game_id, std::string_view adapter_slug,
                                                        const std::optional<std::string>& requested_name) {
  auto write = transaction::write_lock();
  const auto inspected = TVL_TRY(inspect_registered_binding(engine, game_id, adapter_slug));
  auto conn = engine.db().conn();
  // Read again on the connection that also runs the pending checks; the inspection above used its
  // own read.
  const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  return binding_preview(*conn, game, inspected.root, inspected.selection, requested_name);
}

Result<games::Game> commit_game_adapter_binding(const transaction::FileEngine& engine, std::string_view game_id,
                                                std::string_view adapter_slug,
                                                const std::optional<GameAdapterBinding>& approved,
                                                const ReconcileDeployments& reconcile) {
  // fault: every host passes the adapter reconciliation in
  if (!reconcile) return std::unexpected(AppError::unsupported("适配包部署核对尚未接入"));
  TVL_TRY(reconcile(engine));

  auto write = transaction::write_lock();
  const auto inspected = TVL_TRY(inspect_registered_binding(engine, game_id, adapter_slug));
  auto conn = engine.db().conn();
  // An immediate transaction takes SQLite's write lock at once, so no other writer can come
  // between the checks below and the update.
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  const auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  std::optional<std::string> requested;
  // A name that came from the adapter is not passed on as a request. Doing so would make the
  // rebuilt flag false, and the preview could never equal the approved one.
  if (approved && !approved->uses_adapter_game_name) requested = approved->target_game_name;
  const auto preview = TVL_TRY(binding_preview(*conn, game, inspected.root, inspected.selection, requested));
  if (approved && preview != *approved) {
    return std::unexpected(AppError::conflict("游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定"));
  }
  // No name stands for two cases: the adapter's own name is to be used, or the preview has no
  // target name at all.
  const std::optional<std::string> name =
      preview.uses_adapter_game_name ? std::nullopt : preview.target_game_name;
  auto rebound = TVL_TRY(games::rebind_game(engine.env(), *conn, game, inspected.selection, name));
  TVL_TRY(txn.commit());
  return rebound;
}

// Unlike binding, this inspects neither the folder nor the adapter; the stored root goes to the
// pending check as it is.
Result<games::Game> remove_game_adapter(const transaction::FileEngine& engine, std::string_view game_id) {
  auto write = transaction::write_lock();
  auto conn = engine.db().conn();
  auto txn = TVL_TRY(conn->begin(db::TransactionMode::Immediate));
  auto game = TVL_TRY(games::get_game_from(*conn, game_id));
  TVL_TRY(check_adapter_change(*conn, game.id, game.root_path, kUnbindPending));
  // The WHERE clause skips a game with both columns already NULL, so a repeated unbinding changes
  // no row and leaves updated_at alone.
  const auto changed = TVL_TRY(conn->execute(
      "UPDATE games SET adapter_slug=NULL, adapter_version=NULL, updated_at=?1"
      " WHERE id=?2 AND (adapter_slug IS NOT NULL OR adapter_version IS NOT NULL)",
      util::timestamp(engine.env()), game.id));
  // Reading inside the same transaction returns exactly the cleared columns and the new
  // updated_at.
  if (changed > 0) game = TVL_TRY(games::get_game_from(*conn, game.id));
  TVL_TRY(txn.commit());
  return game;
}

}  // namespace tvl::game_actions
