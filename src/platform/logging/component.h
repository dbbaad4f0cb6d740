#pragma once
// The logging component of start-up: the daily log file in the data folder's
// "logs" directory, installed as the process-wide logger, with its time taken
// from the environment. It is the first component to open after the data
// folder and, stopping last of those, writes out every queued line.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/logging/logging.h"
#include "platform/startup/component.h"

namespace tvl::logging {

class Component final : public startup::Component {
 public:
  // `directory` is asked for in the open phase, when the data folder is
  // settled; `version` goes on the "starting" line.
  Component(std::function<std::filesystem::path()> directory, std::string version);
  ~Component() override;

  std::string_view name() const override { return "logging"; }
  Result<void> open(startup::Context& context) override;
  void stop() override;

  // None when a logger was already installed in this process.
  WriterGuard* guard() { return guard_ ? &*guard_ : nullptr; }

 private:
  std::function<std::filesystem::path()> directory_;
  std::string version_;
  std::optional<WriterGuard> guard_;
};

}  // namespace tvl::logging
