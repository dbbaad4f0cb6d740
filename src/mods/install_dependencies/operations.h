#pragma once
// tvl::install_dependencies desktop dependency operations — the registry
// that lets the page cancel a running dependency check, graph resolution or
// graph review by an operation id of its own choosing, held in the
// application's services.
//
// Thread-safe: one mutex guards the map and is held for one lookup,
// insertion or removal, never while work runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "platform/runtime/cancellation.h"

namespace tvl::install_dependencies {

class DesktopDependencyOperations;

// The guard of one running operation. Dropping it cancels its token and
// frees its id.
class DesktopDependencyOperation {
 public:
  DesktopDependencyOperation(DesktopDependencyOperation&& other) noexcept;
  DesktopDependencyOperation& operator=(DesktopDependencyOperation&&) = delete;
  DesktopDependencyOperation(const DesktopDependencyOperation&) = delete;
  DesktopDependencyOperation& operator=(const DesktopDependencyOperation&) = delete;
  ~DesktopDependencyOperation();

  const runtime::CancellationToken& token() const { return token_; }
  const std::optional<std::string>& id() const { return id_; }

 private:
  friend class DesktopDependencyOperations;
  DesktopDependencyOperation(std::shared_ptr<DesktopDependencyOperations> registry, runtime::CancellationToken token,
                             std::optional<std::string> id)
      : registry_(std::move(registry)), token_(std::move(token)), id_(std::move(id)) {}
  std::shared_ptr<DesktopDependencyOperations> registry_;
  runtime::CancellationToken token_;
  std::optional<std::string> id_;
};

class DesktopDependencyOperations : public std::enable_shared_from_this<DesktopDependencyOperations> {
 public:
  // A new token, a child of `parent` (the application's quit signal, so
  // that quitting ends the operation too), registered under `operation_id`
  // when one is given; Conflict "依赖核对请求 ID 正在使用" while that id
  // runs. Call on a registry owned by a shared_ptr.
  Result<DesktopDependencyOperation> start(const std::optional<std::string>& operation_id,
                                           const runtime::CancellationToken& parent = {});
  // Cancels the running operation of that id: true when there is one.
  bool cancel(const std::string& operation_id);

 private:
  friend class DesktopDependencyOperation;
  void finish(const std::string& operation_id);
  std::mutex mutex_;
  std::map<std::string, runtime::CancellationToken> running_;
};

}  // namespace tvl::install_dependencies
