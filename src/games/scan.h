#pragma once
// Part of the public header of tvl::games (included by games/games.h):
// the scan store, the scanner, the launcher readers and the tree walk.

#include "games/games.h"

namespace tvl::games {}  // namespace tvl::games
