#pragma once
// The data-folder component of start-up: the instance locks (a second start
// on a folder a running instance holds is refused at once), the
// storage-location control database, the credential store, a pending relocation finished before
// anything opens the data folder, and the data-folder layout. Publishes the
// StorageLocation for the commands that move the data folder.
//
// Its products (location, secrets, paths) exist once the open phase has
// succeeded; components later in the table read them from their own phases.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/startup/component.h"
#include "store/storage/storage.h"
#include "store/storage_location/instance_lock.h"
#include "store/storage_location/storage_location.h"

namespace tvl::encrypted_store {
class EncryptedStore;
}

namespace tvl::storage_location {

class Component final : public startup::Component {
 public:
  // `control_root` is the per-user application data directory; `relocation`
  // carries what a relocation needs from higher layers (the file-change lock,
  // the snapshot manifest reader).
  Component(std::filesystem::path control_root, RelocationHooks relocation);
  ~Component() override;

  std::string_view name() const override { return "storage_location"; }
  Result<void> open(startup::Context& context) override;
  Result<void> publish(startup::Context& context) override;
  void stop() override;

  const std::shared_ptr<StorageLocation>& location() const { return location_; }
  const std::shared_ptr<encrypted_store::EncryptedStore>& secrets() const { return secrets_; }
  // The layout of the data folder in use, with the control root.
  const storage::AppPaths& paths() const { return *paths_; }

 private:
  std::filesystem::path requested_root_;
  RelocationHooks relocation_;
  // Held until the process ends: the control root's (taken before the
  // control database opens) and, when it is another folder, the data
  // folder's.
  InstanceLock control_lock_;
  InstanceLock data_lock_;
  std::shared_ptr<StorageLocation> location_;
  std::shared_ptr<encrypted_store::EncryptedStore> secrets_;
  std::optional<storage::AppPaths> paths_;
};

}  // namespace tvl::storage_location
