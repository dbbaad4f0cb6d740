#pragma once
// tvl::install managed installs: the install records as the managed-mod
// list reaches them (mod_management::InstallRecords). Start-up builds one
// and hands it to the command layer with the managed-list commands.
//
// Inspection belongs to the install inspection, which is not part of this
// module: it is the `inspect` seam, and without one an inspection is
// refused as unsupported. Stateless apart from the seam; shared between
// threads.

#include <functional>

#include "mods/mod_management/managed_list.h"

namespace tvl::install {

class ManagedInstalls final : public mod_management::InstallRecords {
 public:
  using Inspect = std::function<Result<mod_management::InstallVerdict>(const transaction::FileEngine&,
                                                                        std::string_view install_id)>;
  explicit ManagedInstalls(Inspect inspect = {}) : inspect_(std::move(inspect)) {}

  Result<void> reconcile(const transaction::FileEngine& engine) const override;
  Result<void> reconcile_from(db::Connection& conn) const override;
  Result<std::vector<mod_management::ListedInstall>> read_installs(const transaction::FileEngine& engine,
                                                                   std::string_view game_id) const override;
  Result<std::string> write_installs(const transaction::FileEngine& engine, std::string_view game_id,
                                     const mod_management::RemovedInstalls& removed) const override;
  Result<mod_management::InstallVerdict> inspect_install(const transaction::FileEngine& engine,
                                                         std::string_view install_id) const override;
  // Removes the retired plan's staging directories (staging.h).
  void plan_retired(const transaction::FileEngine& engine, std::string_view transaction_id) const override;

 private:
  Inspect inspect_;
};

}  // namespace tvl::install
