#pragma once
// Part of the public header of tvl::games (included by games/games.h):
// game registration, rebinding, online identity and catalog registration.

#include "games/games.h"

namespace tvl::games {}  // namespace tvl::games
