#pragma once
// tvl::history::workspace — a conversation's workspace: the registered games
// the agent may act on in it, unrestricted or an explicit list (possibly of
// one game or of none). Held in two columns of `conversations`:
// `workspace_game_ids_json` (NULL = unrestricted, else a compact JSON array
// of ids in the order given, without duplicates) and `game_id` (the only id
// of a one-game list, else NULL; every writer keeps this).
//
// The functions work on a connection the caller holds (inside its
// transaction) and never lock the database. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "store/db/db.h"

namespace tvl::history::workspace {

// None: unrestricted.
using GameIds = std::optional<std::vector<std::string>>;

class Workspace {
 public:
  // The workspace for storage: none stays unrestricted (nothing looked up);
  // a list keeps the first occurrence of each id in order, and every id must
  // be non-blank and name a registered game exactly as given, else Invalid
  // "工作区包含无效游戏 ID: <id>". An empty list is a workspace of no games.
  static Result<Workspace> validated(db::Connection& conn, const GameIds& game_ids);

  // The value of `workspace_game_ids_json`: none for unrestricted, else the
  // compact JSON array. Json error only when an id cannot be written.
  Result<std::optional<std::string>> encode() const;
  // The `game_id` the invariant asks for.
  std::optional<std::string> single_game() const;
  const GameIds& game_ids() const { return game_ids_; }

 private:
  explicit Workspace(GameIds ids) : game_ids_(std::move(ids)) {}
  GameIds game_ids_;
};

// The workspace of a row that has the columns `workspace_game_ids_json` and
// `game_id`: the stored list; else the one-game list of a legacy `game_id`;
// else unrestricted. A stored text that is not a JSON array of strings fails
// the read with the database layer's conversion error; a row without the
// column is a Db column-name error.
Result<GameIds> from_row(const db::Statement& row);

// Data migration of the versioned upgrade (the database hands in its
// connection inside the upgrade transaction): adds the column when missing,
// then gives each conversation bound to a game the one-game workspace when
// the game is still registered, else an empty workspace and no `game_id`.
// Conversations without a game stay unrestricted. The first Db error is
// returned.
Result<void> migrate_workspaces(db::Connection& conn);

}  // namespace tvl::history::workspace
