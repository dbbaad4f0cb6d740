#pragma once
// tvl::transaction participants: how the subsystems above the engine take
// part in applying, finishing and rolling back file transactions, without
// the engine knowing any of them.
//
// A participant is registered on the engine at start-up, before the first
// plan is applied (`FileEngine::add_participant`); every copy of the engine
// shares the one list. At each point below the engine calls every
// participant in registration order and stops at the first error, so the
// order in which start-up registers them is the order of their checks, and
// the start-up code that registers them states that order in one place.
// Every method defaults to passing or doing nothing: a participant
// overrides only the points it takes part in.
//
// Locks: `check_apply` and `check_rollback` run under the write lock with
// the database mutex free (a participant takes it for its own statements).
// `at_finish` runs inside the database transaction that stores a final
// status, with that connection's mutex held: it uses the connection it is
// given and never takes the database lock. `after_finish` runs once that
// transaction has committed, the database mutex free and the write lock
// still held by the caller.
//
// Threads: the blocking-pool thread that applies or rolls back. One
// participant serves every copy of the engine and may be called from
// several threads at once, so it keeps no state between calls or guards
// its own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "files/transaction/records.h"
#include "files/transaction/states.h"

namespace tvl::db {
class Connection;
}

namespace tvl::transaction {

class FileEngine;

// How much a committed transaction must prove before it is rolled back.
enum class RollbackProof : std::uint8_t {
  // Every object the journal names is where the journal says and unchanged,
  // and every place it returns to is free (every transaction).
  Journal,
  // Also: every file the transaction copied into place still holds exactly
  // what its plan copied, every original it parked is intact, and its
  // retention places are free. For transactions whose placed files other
  // records describe, so that a file changed since is never undone as if it
  // were the engine's own copy.
  Payloads,
};

// A transaction being given a final status.
struct Finishing {
  std::string_view id;
  PlanKind kind = PlanKind::Files;
  TransactionStatus status = TransactionStatus::Committed;  // Committed or RolledBack
  std::string_view finished_at;                              // the stored time stamp
};

// What the work inside a finishing transaction found. The engine merges the
// reports of every participant and, once the database transaction has
// committed, acts on the merged one and hands it to every `after_finish`.
struct FinishReport {
  // The commit installed a mod: the engine's organizer signal is notified.
  bool mod_installed = false;
  // Adapter packages whose MCP servers may have changed, each handed to the
  // plugin MCP change handler in this order.
  std::vector<std::string> mcp_changed;

  void merge(FinishReport other);
};

class Participant {
 public:
  virtual ~Participant() = default;

  // Before an approved plan of `kind` is applied, on the handle that applies
  // it, once its stored plan is read and before any file is looked at. An
  // error refuses the apply as it is: nothing has changed and the plan
  // stays approved.
  virtual Result<void> check_apply(const FileEngine& engine, const FilePlan& plan, PlanKind kind) const;

  // Before a committed transaction is rolled back, on the transaction's
  // handle, after the engine's own refusals (authority, purged trash) and
  // before the dry run; `records` is its committed journal as the engine
  // read it for the rollback. An error refuses the rollback with nothing
  // changed; otherwise the strictest proof any participant asks for is made.
  virtual Result<RollbackProof> check_rollback(const FileEngine& engine, const std::string& transaction_id,
                                               PlanKind kind, std::span<const JournalEntry> records) const;

  // Inside the database transaction that stores `txn`'s final status and
  // journal, on its connection. An error rolls that database transaction
  // back; a commit that fails so is rolled back on disk as well, as any
  // failed commit is.
  virtual Result<FinishReport> at_finish(const FileEngine& engine, db::Connection& conn,
                                         const Finishing& txn) const;

  // Once the final status is committed, with the merged report of every
  // participant. Cannot fail: the transaction is finished whatever happens.
  virtual void after_finish(const FileEngine& engine, const Finishing& txn, const FinishReport& report) const;
};

}  // namespace tvl::transaction
