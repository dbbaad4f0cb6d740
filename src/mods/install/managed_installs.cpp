#include "mods/install/managed_installs.h"

#include "files/transaction/engine.h"
#include "mods/install/records.h"

namespace tvl::install {

Result<void> ManagedInstalls::reconcile(const transaction::FileEngine& engine) const {
  return install::reconcile(engine.db());
}

Result<void> ManagedInstalls::reconcile_from(db::Connection& conn) const { return install::reconcile_from(conn); }

Result<std::vector<mod_management::ListedInstall>> ManagedInstalls::read_installs(
    const transaction::FileEngine& engine, std::string_view game_id) const {
  auto installs = TVL_TRY(install::read_installs(engine.db(), game_id, false));
  std::vector<mod_management::ListedInstall> out;
  out.reserve(installs.size());
  // Each record's text gets the room its predecessor took, and a little
  // more: a long list's records are alike, and growing each from empty was
  // most of the writing.
  std::size_t room = 512;
  for (auto& m : installs) {
    std::string record;
    record.reserve(room);
    json::Writer w(record);
    w.value(m);
    TVL_TRY(w.finish());
    room = record.size() + record.size() / 8 + 64;
    out.push_back({std::move(m.id), std::move(m.status), std::move(record)});
  }
  return out;
}

Result<mod_management::InstallVerdict> ManagedInstalls::inspect_install(const transaction::FileEngine& engine,
                                                                        std::string_view install_id) const {
  if (!inspect_) return std::unexpected(AppError::unsupported("安装检查尚未接入"));
  return inspect_(engine, install_id);
}

}  // namespace tvl::install
