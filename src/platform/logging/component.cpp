#include "platform/logging/component.h"

#include "platform/env/env.h"
#include "platform/runtime/task.h"

namespace tvl::logging {
namespace {

constexpr const char* kTarget = "tvl::app";

// Log time stamps and the day's file follow the environment's clock.
class EnvClock final : public Clock {
 public:
  explicit EnvClock(const env::Env& env) : env_(env) {}
  std::chrono::system_clock::time_point now() const override { return env_.wall_now(); }

 private:
  const env::Env& env_;
};

}  // namespace

Component::Component(std::function<std::filesystem::path()> directory, std::string version)
    : directory_(std::move(directory)), version_(std::move(version)) {}

Component::~Component() = default;

Result<void> Component::open(startup::Context& context) {
  guard_ = TVL_TRY(init(directory_(), std::make_shared<EnvClock>(context.env)));
  runtime::set_failure_reporter([](const AppError& e) {
    TVL_ERROR(kTarget, {{"error", e.display()}}, "background task failed");
  });
  TVL_INFO(kTarget, {{"version", version_}}, "starting");
  return {};
}

void Component::stop() {
  // Failures after this point go to stderr again: the log is closing.
  runtime::set_failure_reporter({});
  // Lines already queued are written before the guard goes.
  guard_.reset();
}

}  // namespace tvl::logging
