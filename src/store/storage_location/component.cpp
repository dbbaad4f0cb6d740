#include "store/storage_location/component.h"

#include "platform/logging/logging.h"
#include "store/encrypted_store/encrypted_store.h"

namespace tvl::storage_location {

Component::Component(std::filesystem::path control_root, RelocationHooks relocation)
    : requested_root_(std::move(control_root)), relocation_(std::move(relocation)) {}

Component::~Component() = default;

Result<void> Component::open(startup::Context&) {
  // Before the control database opens: a running instance holds it in
  // exclusive mode, and a second start would wait for its busy timeout.
  std::error_code ec;
  std::filesystem::create_directories(requested_root_, ec);
  if (ec) {
    const bool read_only = ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
                           ec == std::errc::operation_not_permitted;
    return fail(AppError::presented(error::NativeMessage::make(
        read_only ? "instance.folder_read_only" : "instance.folder_failed", {{"path", requested_root_.string()}})));
  }
  control_lock_ = TVL_TRY(InstanceLock::acquire(requested_root_));
  location_ = std::make_shared<StorageLocation>(TVL_TRY(StorageLocation::open(requested_root_)));
  // From here on only the canonical control root is used: a home reached
  // through a link (/home -> /var/home) would otherwise fail the credential
  // store's no-redirect rule and slip past the guard's control-root rule.
  const std::filesystem::path& control_root = location_->control_root();
  // The credential store; its key is made on the first run.
  secrets_ = TVL_TRY(encrypted_store::open(control_root));
  // A pending relocation is finished before anything opens the data folder.
  std::filesystem::path root = TVL_TRY(location_->startup_root(relocation_));
  // A data folder elsewhere is held too, so that no other control root's
  // instance can open it meanwhile.
  std::error_code same_ec;
  if (!std::filesystem::equivalent(root, control_root, same_ec)) data_lock_ = TVL_TRY(InstanceLock::acquire(root));
  control_lock_.record(root);
  paths_.emplace(TVL_TRY(storage::AppPaths::create(root)).with_control_root(control_root));
  return {};
}

Result<void> Component::publish(startup::Context& context) {
  // Told here: the log opens after this component.
  for (const InstanceLock* lock : {&control_lock_, &data_lock_}) {
    if (!lock->unguarded().empty())
      TVL_WARN("tvl::storage_location", {{"path", lock->unguarded().string()}},
               "the file system refuses the instance lock; a second start on this folder from another machine cannot be told apart");
  }
  context.states.manage(location_);
  return {};
}

void Component::stop() {
  paths_.reset();
  secrets_.reset();
  location_.reset();
  // Last: the next start may open the folders once this one lets go.
  data_lock_ = InstanceLock();
  control_lock_ = InstanceLock();
}

}  // namespace tvl::storage_location
