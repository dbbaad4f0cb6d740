#pragma once
// Private to the games module: the scan store behind a Scanner and small
// helpers shared by the launcher readers and the walk.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db/db.h"
#include "base/utf8/utf8.h"
#include "games/games/games.h"
#include "games/games/scan.h"

namespace tvl::games::detail {

// The private working database of one scan and the directory holding it.
// The destructor finalises the cached statements, closes the connection and
// then removes the directory with everything in it.
struct ScanStore {
  std::filesystem::path directory;
  std::optional<db::Connection> conn;
  // Statements the scan runs once per directory or entry, prepared once:
  // re-preparing them dominates the walk of a large tree otherwise.
  std::map<std::string, db::Statement, std::less<>> statements;
  // The first statements asked for, found without walking the map: the
  // walk asks for the same few texts for every directory, and they differ
  // in length or early on, where the map compares long shared prefixes.
  std::vector<std::pair<std::string_view, db::Statement*>> recent;

  // Rows the walk writes later, several in one statement: the sources of
  // the directories it recorded (all with `walk_source`) and the listings
  // it read. Only the walk itself reads them back, and it writes them out
  // before it looks a listing up and before it returns.
  // The first `*_held` entries are held; the texts past them keep their
  // allocations for the next rows.
  std::string walk_source;
  std::vector<std::string> walk_source_roots;
  std::size_t walk_sources_held = 0;
  std::vector<std::pair<std::string, bool>> walk_listings;
  std::size_t walk_listings_held = 0;

  ~ScanStore();

  // A cached statement, reset and with its bindings cleared.
  Result<db::Statement*> statement(std::string_view sql);
  // Writes the rows held above.
  Result<void> flush_walk_rows();
  // Holds one row, writing the held rows once a statement's worth is held.
  Result<void> hold_walk_source(const std::string& root);
  Result<void> hold_walk_listing(const std::string& root, bool hint);
};

// An Io error whose kind is "not found".
bool is_not_found(const AppError& e);

// True when the text of a directory's path alone shows that its parent is
// not named "common" (so it is no Steam install folder); false when that
// needs the full check. The walk asks this of every directory.
inline bool outside_steam_common(std::string_view dir) {
  if (dir.empty() || dir.back() == '/') return false;
  const auto last = dir.rfind('/');
  if (last == std::string_view::npos) return false;
  const std::string_view parent = dir.substr(0, last);
  return !utf8::ascii_iequals(parent.substr(parent.rfind('/') + 1), "common");
}

using utf8::ascii_lower;

}  // namespace tvl::games::detail
