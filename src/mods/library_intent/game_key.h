#pragma once
// tvl::mod_library game key — the normalised form of a game name that
// decides which unbound library archives belong to a registered game: the
// name split at runs of Unicode white space, each word fully lower-cased,
// the words joined by one space. Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace tvl::mod_library {

// "  The   Witcher 3 " -> "the witcher 3"; only white space -> "".
std::string game_key(std::string_view name);

struct ValidatedGameName {
  std::string name;  // trimmed
  std::string key;   // game_key(name), never empty
};

// The trimmed name and its key; Invalid "游戏名称为空或含控制字符" when the key
// is empty or the name holds a control character. No length limit.
Result<ValidatedGameName> validated_game_name(std::string_view name);

}  // namespace tvl::mod_library
