#pragma once
// tvl::game_actions::registration — registering a chosen folder as a game.
//
// The agent's road is reviewed: `prepare_registration` measures the folder
// (its checked canonical root, its no-follow identity, the registry's plan
// and the adapter manifest it would bind) into a RegistrationPreview with a
// state digest; `apply_registration` measures again inside an immediate
// transaction, refuses any difference with Conflict
// "游戏或操作目标在审批期间已变化，请重新确认" and inserts the planned row
// without upsert, so an approval never overwrites a registration. The
// desktop's road (`register_local_from_desktop`) registers at once.
//
// Every road ends in the registry's root rule (games::check_registration_root),
// which also refuses system, credential, broad and user-profile folders.
//
// Locks: the file engine's write lock, then the database mutex (prepare and
// apply hold both for the whole review, including the identification that
// probes the folder); the desktop road holds only the write lock. Blocking;
// call from the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/game_actions/records.h"
#include "games/games/games.h"
#include "store/storage/storage.h"

namespace tvl::db {
class Connection;
}

namespace tvl::game_actions::registration {

namespace fs = std::filesystem;

// The canonical folder: games::folder_missing when it is not there,
// games::unreadable_folder when this user may not list, enter or reach it;
// Io when it cannot be canonicalised otherwise; Denied
// "游戏目录与管理器数据目录不能互相包含" when it and the data folder or the
// control root lie inside one another (equal included).
Result<fs::path> desktop_registration_root(const storage::AppPaths& paths, const fs::path& directory);

// The agent road's root: Invalid "请选择绝对目录路径" for a relative path;
// desktop_registration_root; Invalid "不能将整个文件系统根登记为游戏目录";
// then checked_game_root (checks.h).
Result<fs::path> checked_registration_root(const storage::AppPaths& paths, const fs::path& directory);

// The preview and the game row that apply would insert, measured on the
// held connection: root checks, identity, the registry's plan, the root and
// its identity again (a folder replaced meanwhile is the changed-during-
// approval conflict), then the digest.
Result<std::pair<RegistrationPreview, games::Game>> review_registration(const env::Env& env,
                                                                        const storage::AppPaths& paths,
                                                                        db::Connection& conn,
                                                                        std::string_view requested_directory,
                                                                        std::string_view game_id);

// The agent's prepare step: a fresh game id; Invalid "目录名无法无损表示为 UTF-8".
Result<RegistrationPreview> prepare_registration(const transaction::FileEngine& engine, const fs::path& directory);

// The agent's execute step: the approved preview must still be what the
// folder and the registry give; then one insert, committed.
Result<games::Game> apply_registration(const transaction::FileEngine& engine, const RegistrationPreview& approved);

// The desktop road: from a scan result (`from_discovery`) the suggested
// adapter only while identification still suggests it; otherwise the given
// adapter, or automatic selection. Upserts on the root path.
Result<games::Game> register_local_from_desktop(const transaction::FileEngine& engine, const fs::path& directory,
                                                const std::optional<std::string>& adapter_slug,
                                                bool from_discovery);

}  // namespace tvl::game_actions::registration
