#pragma once
// tvl::mod_management visibility — which installs and archives a game's
// managed list hides (`removed_mod_items`). Hiding never deletes a file, an
// install record or a library row; a hidden install comes back when a
// reconciliation finds it live again.
//
// Every function here runs on a connection the caller has locked, inside
// the caller's transaction where it writes; none takes a lock.

#include <string_view>

#include "base/error/error.h"

namespace tvl::db {
class Connection;
}

namespace tvl::mod_management {

// "INSERT OR IGNORE" of the hiding row; `kind` is "install" or "archive".
Result<void> hide(db::Connection& conn, std::string_view game_id, std::string_view kind, std::string_view item_id);

// NotFound "此归档已从游戏的管理列表删除" when the archive is hidden from the
// game's list. The library's binding and install scope checks call it.
Result<void> require_archive_visible(db::Connection& conn, std::string_view game_id, std::string_view archive_id);

// Un-hides what is live again, by the stored install statuses the caller's
// reconciliation has just rewritten: first archives that a hidden, live
// install of the same game was made from, then those installs.
Result<void> restore_membership(db::Connection& conn);

}  // namespace tvl::mod_management
