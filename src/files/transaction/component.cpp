#include "files/transaction/component.h"

#include <algorithm>

#include "files/transaction/archive_ops.h"
#include "files/transaction/participant.h"
#include "platform/logging/logging.h"
#include "platform/startup/component.h"
#include "store/db/component.h"
#include "store/storage_location/component.h"

namespace tvl::transaction {
namespace {
constexpr const char* kTarget = "tvl::app";
}

Component::Component(db::Component& db, storage_location::Component& data,
                     std::shared_ptr<const ArchiveOps> archive_ops)
    : db_(db), data_(data), archive_ops_(std::move(archive_ops)) {}

Component::~Component() = default;

void Component::add_participant(std::shared_ptr<const Participant> participant) {
  participants_.push_back(std::move(participant));
}

Result<void> Component::open(startup::Context& context) {
  engine_.emplace(*db_.db(), data_.paths(), context.env, archive_ops_);
  for (const auto& participant : participants_) engine_->add_participant(participant);
  return {};
}

Result<void> Component::recover(startup::Context&) {
  // Interrupted file transactions are rolled back, newest first. A failure
  // is logged and recorded, and start-up goes on without the work that needs
  // a consistent state.
  auto recovered = engine_->recover_interrupted();
  // Work folders a crash left to no unfinished transaction are swept; a
  // failure there costs only disk space.
  if (auto swept = engine_->sweep_work_dirs(); !swept)
    TVL_WARN(kTarget, {{"error", swept.error().display()}}, "work folder sweep failed");
  if (!recovered) {
    std::string text = recovered.error().display();
    TVL_ERROR(kTarget, {{"error", text}}, "transaction recovery requires attention");
    recovery_error_ = std::move(text);
    return {};
  }
  // A change recovery could not put back in full is told apart from one it
  // rolled back: it still needs the user.
  std::vector<FileEngine::PartlyUndone> partly;
  if (!recovered->empty()) {
    auto listed = engine_->partly_rolled_back(std::nullopt);
    if (listed) partly = std::move(*listed);
    else TVL_WARN(kTarget, {{"error", listed.error().display()}}, "changes not fully undone not read");
  }
  for (auto& id : *recovered) {
    const bool left = std::ranges::any_of(partly, [&](const auto& p) { return p.id == id; });
    (left ? partly_recovered_ : recovered_).push_back(std::move(id));
  }
  return {};
}

void Component::stop() { engine_.reset(); }

}  // namespace tvl::transaction
