#pragma once
// tvl::transaction write lock: the process-wide file-change lock, under which
// plans are built, stored, applied and rolled back one at a time.
//
// Locks, in the order they are taken: a subsystem's own lock (owned above
// the engine), then `write_lock()`, then the database mutex
// (innermost, held for one statement or one short transaction, never while a
// file is hashed or moved). The write lock is not re-entrant: never take it
// twice on one thread. Threads: any thread but the window thread, since
// taking it blocks.

#include <memory>
#include <mutex>
#include <optional>

namespace tvl::transaction {

using WriteGuard = std::unique_lock<std::mutex>;

// Blocks until the process-wide file-change lock is free and returns its
// guard. C++ mutexes carry no poison: a holder that failed leaves it usable.
WriteGuard write_lock();
// The guard when the lock is free right now, else none.
std::optional<WriteGuard> try_write_lock();
// The same lock as a type-erased guard, the shape the self-updater's
// `app_update::FileChangeLock` and storage relocation's
// `RelocationHooks::lock_file_changes` take: `&transaction::shared_write_lock`.
std::shared_ptr<void> shared_write_lock();

}  // namespace tvl::transaction
