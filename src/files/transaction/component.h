#pragma once
// The file-engine component of start-up: the engine over the database, the
// data folder and the start-up environment, with the archive operations and
// the participants given while the table is built, and, in the recover
// phase, the rollback of transactions a previous run left unfinished. The
// recovery outcome is fixed for the run: components that must not run after
// a failed recovery ask `clean_recovery()`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/transaction/engine.h"
#include "platform/startup/component.h"

namespace tvl::db {
class Component;
}
namespace tvl::storage_location {
class Component;
}

namespace tvl::transaction {

class Component final : public startup::Component {
 public:
  // Without `archive_ops` the engine keeps its built-in archive checks.
  Component(db::Component& db, storage_location::Component& data,
            std::shared_ptr<const ArchiveOps> archive_ops = nullptr);
  ~Component() override;

  std::string_view name() const override { return "file_engine"; }
  Result<void> open(startup::Context& context) override;
  Result<void> recover(startup::Context& context) override;
  void stop() override;

  // Appends a participant, registered on the engine when it opens, in the
  // order of these calls: the table states the order (see Participant).
  void add_participant(std::shared_ptr<const Participant> participant);
  // The engine (after the open phase).
  FileEngine& engine() { return *engine_; }
  const FileEngine& engine() const { return *engine_; }

  bool clean_recovery() const { return !recovery_error_; }
  // The display text of a failed recovery.
  const std::optional<std::string>& recovery_error() const { return recovery_error_; }
  // The ids the recovery rolled back in full, and those it could not undo
  // in full (left partly_rolled_back); both empty when it failed.
  const std::vector<std::string>& recovered_transactions() const { return recovered_; }
  const std::vector<std::string>& partly_recovered_transactions() const { return partly_recovered_; }

 private:
  db::Component& db_;
  storage_location::Component& data_;
  std::shared_ptr<const ArchiveOps> archive_ops_;
  std::vector<std::shared_ptr<const Participant>> participants_;
  std::optional<FileEngine> engine_;
  std::optional<std::string> recovery_error_;
  std::vector<std::string> recovered_;
  std::vector<std::string> partly_recovered_;
};

}  // namespace tvl::transaction
