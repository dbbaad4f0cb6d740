#pragma once
// The updater component of start-up: registers AppUpdates and starts the
// first check when background work starts.

#include "platform/startup/component.h"
#include "shell/app_update/app_update.h"

namespace tvl::app_update {

class Component final : public startup::Component {
 public:
  // `file_change_lock`: what the staged package's install at exit holds.
  explicit Component(FileChangeLock file_change_lock);

  std::string_view name() const override { return "app_update"; }
  void start(startup::Context& context) override;

 private:
  FileChangeLock file_change_lock_;
};

}  // namespace tvl::app_update
