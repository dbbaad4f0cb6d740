/*
 * Lets a running operation be cancelled by id from another thread. start files a token under the
 * id and returns a guard; cancel signals that token, and the guard's destructor removes the id.
 */
#include "mods/install_dependencies/operations.h"

namespace tvl::install_dependencies {

DesktopDependencyOperation::DesktopDependencyOperation(DesktopDependencyOperation&& other) noexcept
    : registry_(std::move(other.registry_)), token_(other.token_), id_(std::move(other.id_)) {
  // A moved-from optional stays engaged, so it is emptied here; the null registry_ makes the old
  // guard's destructor do nothing.
  other.id_.reset();
}

DesktopDependencyOperation::~DesktopDependencyOperation() {
  if (!registry_) return;  // moved from
  token_.cancel();
  if (id_) registry_->finish(*id_);
}

Result<DesktopDependencyOperation> DesktopDependencyOperations::start(const std::optional<std::string>& operation_id,
                                                                       const runtime::CancellationToken& parent) {
  runtime::CancellationToken token = parent.child();
  if (operation_id) {
    std::lock_guard lock(mutex_);
    if (!running_.emplace(*operation_id, token).second)
      return std::unexpected(AppError::conflict("依赖核对请求 ID 正在使用"));
  }
  // Built only after the insertion succeeded, so a refused duplicate cannot erase the first
  // operation's entry.
  return DesktopDependencyOperation(shared_from_this(), token, operation_id);
}

bool DesktopDependencyOperations::cancel(const std::string& operation_id) {
  std::optional<runtime::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(operation_id); it != running_.end()) token = it->second;
  }
  if (!token) return false;
  // Signalled outside the lock; the id stays taken until its guard is dropped.
  token->cancel();
  return true;
}

void DesktopDependencyOperations::finish(const std::string& operation_id) {
  std::lock_guard lock(mutex_);
  running_.erase(operation_id);
}

}  // namespace tvl::install_dependencies
