#pragma once
// tvl::install planning (module install_planning): one verified download
// becomes a reviewed file plan that copies the mod into a game, stored with
// its install record before anything is copied.
//
// Sits above install_replacement because a plan that replaces another
// version is checked by it, and install_replacement reads the install
// records below.
//
// Locks: hashing, extraction and mapping run without any lock, so several
// plans prepare at once; then `transaction::write_lock` is taken and held
// until the call returns, and the database mutex is taken inside it for
// the services' short statements and the one transaction that stores the
// plan. The caller must not hold the write lock. Blocking: call on the
// blocking pool.

#include <functional>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "files/archive/archive.h"
#include "mods/install/request.h"
#include "mods/mod_organization/suggestion.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install {


// The IPC entry: plan_install_with_organization without an organization
// request and with a token nothing cancels.
Result<InstallPreview> plan_install(const transaction::FileEngine& engine, const InstallRequest& request);

// Plans the install (planned transaction, install row "planned", its
// install transaction, for a replacement its replacement row and prepared
// trash items) and returns the preview. Every failure stores nothing and
// removes the extraction; the staging directory of a stored plan stays
// until its transaction finishes (staging.h).
Result<InstallPreview> plan_install_with_organization(
    const transaction::FileEngine& engine, const InstallRequest& request,
    const std::optional<mod_organization::OrganizationSuggestion>& organization,
    const runtime::CancellationToken& token);

}  // namespace tvl::install
