/*
 * Opens the database in the open phase with the hooks gathered before it, logging a failure and
 * passing it on.
 */
#include "store/db/component.h"

#include "platform/logging/logging.h"

namespace tvl::db {
namespace {
constexpr const char* kTarget = "tvl::app";
}

Component::Component(std::function<std::filesystem::path()> file) : file_(std::move(file)) {}

Component::~Component() = default;

Result<void> Component::open(startup::Context&) {
  auto opened = Db::open(file_(), hooks_);
  if (!opened) {
    TVL_ERROR(kTarget, {{"error", opened.error().display()}}, "database open failed");
    return std::unexpected(opened.error());
  }
  db_ = std::make_shared<Db>(std::move(*opened));
  return {};
}

// Drops this component's reference only; the database lives on while another holder keeps the
// shared pointer.
void Component::stop() { db_.reset(); }

}  // namespace tvl::db
