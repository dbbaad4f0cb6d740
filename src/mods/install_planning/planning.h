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

// What the automatic FOMOD selection reads: the verified extraction of the
// payload and the payload itself.
struct FomodInput {
  const archive::ArchiveListing& listing;
  const std::filesystem::path& staging;
  const std::filesystem::path& payload;
  const std::string& payload_sha256;
};

// The FOMOD reader's automatic selection, as a seam: the reviewed mappings
// of a selection whose status is "safe", none for any other status. The
// FOMOD module fills it where it is wired; without it every automatic
// selection is refused as needing the user's choice.
using FomodAutomatic = std::function<Result<std::optional<std::vector<ManualMapping>>>(const FomodInput&)>;

struct PlanningHooks {
  FomodAutomatic fomod_automatic;
};

// The IPC entry: plan_install_with_organization without an organization
// request and with a token nothing cancels.
Result<InstallPreview> plan_install(const transaction::FileEngine& engine, const InstallRequest& request,
                                    const PlanningHooks& hooks = {});

// Plans the install (planned transaction, install row "planned", its
// install transaction, for a replacement its replacement row and prepared
// trash items) and returns the preview. Every failure stores nothing and
// removes the extraction; the staging directory of a stored plan stays
// until its transaction finishes (staging.h).
Result<InstallPreview> plan_install_with_organization(
    const transaction::FileEngine& engine, const InstallRequest& request,
    const std::optional<mod_organization::OrganizationSuggestion>& organization,
    const runtime::CancellationToken& token, const PlanningHooks& hooks = {});

}  // namespace tvl::install
