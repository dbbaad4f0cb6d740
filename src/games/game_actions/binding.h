#pragma once
// tvl::game_actions binding — binding an adapter package to a registered
// game through a reviewed preview, and removing the binding.
//
// The agent prepares a `GameAdapterBinding` (current and target adapter,
// the markers found and missing, the display name the game will have and
// the state digest) and commits it after approval; the desktop commits
// without one, the user's choice being the approval. The commit rebuilds
// the preview under the locks and refuses any difference. Neither binding
// nor unbinding runs while a file transaction awaits recovery or while a
// plan or approval of the game is pending.
//
// Locks, in order: the plugin reconciliation (its own locks) before
// anything else in commit; then the file engine's write lock, held across
// the folder inspection; then the database mutex with one "BEGIN IMMEDIATE"
// transaction. Preparing holds the same two locks and opens no transaction.
// Blocking; call from the blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/game_actions/records.h"
#include "games/games/games.h"
#include "games/games/registration.h"
#include "store/db/db.h"

namespace tvl::game_actions {

namespace fs = std::filesystem;

// Brings the plugin registry in line with the committed adapter-package
// deployments before a binding commit; its error ends the commit. Filled by
// the plugin workflow (`plugin_workflow::reconcile_deployments`) when it
// exists; an empty function refuses the commit (Unsupported
// "适配包部署核对尚未接入") rather than bind against an unreconciled registry.
using ReconcileDeployments = std::function<Result<void>(const transaction::FileEngine&)>;

struct RegisteredBinding {
  fs::path root;  // the checked game root
  games::GameAdapterSelection selection;
};

// The game, its checked root (Invalid "不能将整个文件系统根登记为游戏目录" for "/")
// and the adapter matched against it (Invalid "所选适配包没有任何实际匹配的磁盘标记"
// when no marker matches).
Result<RegisteredBinding> inspect_registered_binding(const transaction::FileEngine& engine,
                                                     std::string_view game_id, std::string_view adapter_slug);

// Conflict "请先处理待恢复的文件事务" while any transaction awaits recovery;
// the pending-review error; Conflict `pending_message` while the game has a
// pending plan or approval.
Result<void> check_adapter_change(db::Connection& conn, std::string_view game_id, const fs::path& root,
                                  std::string_view pending_message);

// The preview of binding `selection` to `game` on the caller's connection.
Result<GameAdapterBinding> binding_preview(db::Connection& conn, const games::Game& game, const fs::path& root,
                                           const games::GameAdapterSelection& selection,
                                           const std::optional<std::string>& requested_name);

// The agent's prepare step: nothing is written.
Result<GameAdapterBinding> prepare_game_adapter_binding(const transaction::FileEngine& engine,
                                                        std::string_view game_id, std::string_view adapter_slug,
                                                        const std::optional<std::string>& requested_name);

// Binds the adapter and returns the game as the rebinding left it. With an
// approved preview every field of the rebuilt one must equal it, else
// Conflict "游戏登记、适配包或匹配结果已改变，请重新预览并审批绑定". On failure the
// database is unchanged.
Result<games::Game> commit_game_adapter_binding(const transaction::FileEngine& engine, std::string_view game_id,
                                                std::string_view adapter_slug,
                                                const std::optional<GameAdapterBinding>& approved,
                                                const ReconcileDeployments& reconcile);

// Unbinds the game's adapter (slug and version cleared; nothing else
// changes). An unbound game is returned unchanged.
Result<games::Game> remove_game_adapter(const transaction::FileEngine& engine, std::string_view game_id);

}  // namespace tvl::game_actions
