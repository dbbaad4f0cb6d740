#pragma once
// Private to the games module: the scan store behind a Scanner and small
// helpers shared by the launcher readers and the walk.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

  ~ScanStore();

  // A cached statement, reset and with its bindings cleared.
  Result<db::Statement*> statement(std::string_view sql);
};

// An Io error whose kind is "not found".
bool is_not_found(const AppError& e);

using utf8::ascii_lower;

}  // namespace tvl::games::detail
