#pragma once
// Helpers shared by the writers of the games table (registration.cpp,
// identity.cpp). Private to tvl::games.

#include <optional>
#include <string>
#include <string_view>

#include "games/games/games.h"
#include "games/games/registration.h"

namespace tvl::games::detail {

// The stored row of a root path text, or none.
Result<std::optional<Game>> game_by_root(db::Connection& conn, std::string_view root_text);

// Compact JSON text with object keys in byte order at every level.
Result<std::string> metadata_text(const json::Value& metadata);

// The folder changed between its check and the write.
AppError root_changed();

// A path naming a file-system root ("/"), which no game may claim.
inline bool is_filesystem_root(const std::filesystem::path& p) { return p.relative_path().empty(); }

}  // namespace tvl::games::detail
