#pragma once
// tvl::install::library apply check: the file engine's hook for plans of
// kind "library_install". Before anything is executed it re-derives, from
// the install record and the current library, game and adapter, everything
// the plan was built on, and refuses the apply when any of it changed.
//
// Runs under the engine's write lock (the apply step holds it); takes the
// database mutex for its single query and the services' own statements.

#include <memory>

#include "base/error/error.h"
#include "files/transaction/records.h"

namespace tvl::transaction {
class FileEngine;
class Participant;
}  // namespace tvl::transaction

namespace tvl::install::library {

// Writes nothing.
Result<void> validate_library_apply(const transaction::FileEngine& engine, const transaction::FilePlan& plan);

// The participant start-up registers on the engine: check_apply runs
// validate_library_apply for "library_install" plans, nothing else. A plan
// refused because a fact it was built on changed (the entry, its digest,
// the adapter, the root, the payload cache), or because another install of
// the same entry is active (it committed first), can never apply: its
// transaction is ended as failed with the refusal's text and its install
// hidden from the game's list. One refused because another install holds a
// target, or for a database failure, stays approved for the caller to
// withdraw.
std::shared_ptr<const transaction::Participant> make_participant();

}  // namespace tvl::install::library
