#pragma once
// tvl::install::replacement version replacement: whether an install may be
// replaced by another exact version of the same project (`load`), and
// whether a file plan is a proper replacement of it (`inspect_plan`): every
// old file overwritten unchanged or moved into the trash, copies only
// inside the old install root, nothing touched that the old install does
// not own, and no other live install's files or duplicate installs of the
// project left behind.
//
// Both only read: the install records (database mutex per statement) and
// the ownership scan. Planning runs `inspect_plan` under the file engine's
// write lock, and the apply-time check runs both under it, so the records
// cannot change before the plan is stored or executed. Blocking-pool
// threads.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "mods/artifacts/records.h"
#include "mods/install/records.h"

namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::replacement {

struct Replacement {
  InstalledMod previous;            // with its effective status
  artifacts::DownloadOrigin origin;  // the new artifact's download origin

  // The install `replaced_install_id` as it may be replaced by a new
  // install of `mod_type` into `install_root` of `game_id` from the
  // artifact of `origin`; the first refusal as a Conflict otherwise.
  static Result<Replacement> load(const transaction::FileEngine& engine, std::string_view replaced_install_id,
                                  std::string_view game_id, const std::filesystem::path& install_root,
                                  std::string_view mod_type,
                                  const std::optional<artifacts::DownloadOrigin>& origin);

  // The planned entries (in plan order) replace `previous` exactly; the
  // new install, once it exists, does not count in the ownership scan.
  Result<void> inspect_plan(const transaction::FileEngine& engine,
                            std::span<const transaction::PlannedEntry> entries,
                            const std::optional<std::string>& new_install_id) const;
};

// The old install's metadata "modType", or "" when absent or not a string.
std::string mod_type_of(const InstalledMod& install);
// The old install's download origin, or none when it is null or of another
// shape.
std::optional<artifacts::DownloadOrigin> origin_of(const InstalledMod& install);

}  // namespace tvl::install::replacement
