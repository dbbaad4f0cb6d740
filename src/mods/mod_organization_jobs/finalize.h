#pragma once
// tvl::mod_organization finalize — what committing an install does for its
// organization: queue its organization job and give it its first display
// name and tags (inherited from the previous install of the same mod, the
// staged suggestion, or local rules).
//
// It lives beside the job queue because it judges names with the queue's
// title rules and checks the organizer skill switch through it; the tag
// code it uses sits below both.
//
// Locks: runs on the connection of the caller's open transaction (the file
// engine's journal save), under the caller's database lock; takes none.

#include <memory>
#include <string_view>

#include "base/error/error.h"

namespace tvl::db {
class Connection;
}
namespace tvl::env {
class Env;
}
namespace tvl::transaction {
class Participant;
}

namespace tvl::mod_organization {

// Takes up every install the committed transaction installed that has no
// job yet (each gets its job, its organization row and first tags); true
// when it took up at least one. A database failure is a Db error, and the
// caller then does not commit.
Result<bool> finalize(const env::Env& env, db::Connection& conn, std::string_view transaction_id);

// The file-engine participant that runs `finalize` inside the commit of
// every transaction and reports an installed mod, so that the engine wakes
// the organizer after the commit. Registered at start-up.
std::shared_ptr<const transaction::Participant> make_finalize_participant();

}  // namespace tvl::mod_organization
