#pragma once
// tvl::install::library held archives: the library archive a planning held
// open and hashed, kept for the apply of the plan it built, so that the
// apply's check of the entry reads the archive again only when it is no
// longer that same, unchanged file (the mod library's rule for a held
// archive). The last few plans' archives at most; the oldest is let go
// first, and a plan's archive is let go once its apply took it.
//
// One mutex of its own, taken alone and never while a file is read. Any
// thread.

#include <string>

#include "mods/mod_library/install_archives.h"

namespace tvl::install::library {

inline constexpr std::size_t kHeldArchivePlans = 8;

// Keeps `held` for the plan `plan_id`; an archive not held is not kept.
void keep_held_archive(const std::string& plan_id, mod_library::HeldArchive held);
// The archive kept for `plan_id`, no longer kept; an empty one (nothing
// held) when none is.
mod_library::HeldArchive take_held_archive(const std::string& plan_id);

}  // namespace tvl::install::library
