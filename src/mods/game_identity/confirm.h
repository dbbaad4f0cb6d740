#pragma once
// tvl::game_identity confirm — registering an unknown folder under a name
// the user confirmed from stored, sealed web-search evidence.
//
// The user types the fixed phrase and a plain name; the evidence is
// reloaded and verified (evidence.h), must be an available search, and the
// folder must still have the fingerprint it had when it was searched, before
// and after the registry writes the game (games::register_online_identity).
// Every stored search of the folder is then retired, so one search confirms
// at most once. The identity is recorded as untrusted: it never binds an
// adapter.
//
// Locks: the file engine's write lock, then the database mutex, with one
// deferred transaction inside both; the folder snapshots run while they are
// held. A failure rolls everything back. Blocking; call from the blocking
// pool.

#include <cstddef>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/games/games.h"

namespace tvl::game_identity {

inline constexpr std::string_view kConfirmationPhrase = "YMOHZPH_UICC_WSNVEWZH";

// Whether a confirmed name is plain: not empty, no outer or non-space white
// space, no invisible or control characters, no "/" or "\", no drive prefix
// ("C:", "C:x"; "X: Rebirth" passes), not "." or "..".
bool valid_confirmed_name(std::string_view name);

// Invalid "YMOHZPH_UICC_WSNVEWZH confirmation required",
// "游戏名称不能为空、含首尾空白、路径或控制字符", the evidence errors,
// "Resolve interrupted file transactions before registering a game",
// "Only available search evidence can be confirmed", "Invalid candidate index",
// "目录内容已变化，请重新检查并搜索", "Directory changed during confirmation";
// snapshot and registry errors; Db errors.
Result<games::Game> confirm(const transaction::FileEngine& engine, std::string_view search_id,
                            std::size_t candidate_index, std::string_view name, std::string_view confirmation);

}  // namespace tvl::game_identity
