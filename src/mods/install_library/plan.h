#pragma once
// tvl::install::library planning: a library install request turned into a
// reviewed plan of verified copies from one library entry into the game,
// stored as a planned file transaction of kind "library_install" with a
// planned install record, and returned as an install preview.
//
// Two phases. Without any lock: the entry, game, adapter, install root,
// archive scan and mapping are read and derived. Then under the file
// engine's write lock (held until return): the same facts are read again
// and compared, the destinations computed, the payload cache built or
// proven, the plan built and checked, and everything stored in one database
// transaction (write lock, then the database mutex). Blocking; the
// blocking pool. The first phase reads the archive on one helper thread
// while it hashes it on the calling thread, and joins it before going on.

#include <optional>

#include "base/error/error.h"
#include "mods/install/request.h"
#include "mods/install_library/request.h"
#include "mods/mod_organization/suggestion.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

// The window's entry: plan_library_install_with_organization without an
// organization suggestion and with a token nothing cancels, so a started
// planning runs until it succeeds or fails.
Result<InstallPreview> plan_library_install(const transaction::FileEngine& engine, LibraryInstallRequest request);

Result<InstallPreview> plan_library_install_with_organization(
    const transaction::FileEngine& engine, LibraryInstallRequest request,
    const std::optional<mod_organization::OrganizationSuggestion>& organization,
    const runtime::CancellationToken& cancel);

}  // namespace tvl::install::library
