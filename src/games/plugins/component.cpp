/*
 * Keeps references to the database and storage components, which must outlive it, and uses them
 * only when reconcile runs the retirement.
 */
#include "games/plugins/component.h"

#include "store/db/component.h"
#include "store/storage_location/component.h"

namespace tvl::plugins {

Component::Component(db::Component& db, storage_location::Component& data, WriteLock write_lock)
    : db_(db), data_(data), write_lock_(std::move(write_lock)) {}

Result<void> Component::reconcile(startup::Context&) {
  return retire_builtin_adapters(*db_.db(), data_.paths(), write_lock_);
}

}  // namespace tvl::plugins
