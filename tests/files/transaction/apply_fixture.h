#pragma once
// The shared engine fixture as the apply, rollback and recovery tests use
// it, with helpers that leave a transaction as a crash leaves it and that
// put part of a root on a volume of its own.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::transaction::testing {

using test::every_byte_below;
using test::tree_of;

inline Result<void> as_void(const Result<FilePlan>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Forty (or `count`) copies of `game`/src.txt (written here) into `own`,
// every other one over a file of the user's (written here too): the ops of
// a change whose undo moves back into `own` that many times, half of them
// originals.
inline std::vector<FileOp> copies_over_users_files(const std::filesystem::path& game,
                                                   const std::filesystem::path& own, int count = 40) {
  test::write_file(game / "src.txt", "mod");
  std::vector<FileOp> ops;
  for (int k = 0; k < count; ++k) {
    const std::filesystem::path at = own / ("f" + std::string(k < 10 ? "0" : "") + std::to_string(k));
    if (k % 2 == 1) test::write_file(at, "user " + std::to_string(k));
    ops.push_back(FileOp::copy(game / "src.txt", at));
  }
  return ops;
}

// A participant whose points are functions the test sets; a point left
// unset keeps the interface's default. Each call is logged to `log` (when
// set) as "<name> <point>".
struct ScriptedParticipant : Participant {
  std::string name;
  std::vector<std::string>* log = nullptr;
  std::function<Result<void>(const FileEngine&, const FilePlan&, PlanKind)> apply_check;
  std::function<Result<RollbackProof>(const FileEngine&, const std::string&, PlanKind)> rollback_check;
  std::function<Result<FinishReport>(const FileEngine&, db::Connection&, const Finishing&)> finish;
  std::function<void(const FileEngine&, const Finishing&, const FinishReport&)> after;

  void note(std::string_view point) const {
    if (log) log->push_back(name + " " + std::string(point));
  }
  Result<void> check_apply(const FileEngine& e, const FilePlan& plan, PlanKind kind) const override {
    note("check_apply");
    return apply_check ? apply_check(e, plan, kind) : Participant::check_apply(e, plan, kind);
  }
  Result<RollbackProof> check_rollback(const FileEngine& e, const std::string& id, PlanKind kind,
                                       std::span<const JournalEntry> records) const override {
    note("check_rollback");
    return rollback_check ? rollback_check(e, id, kind) : Participant::check_rollback(e, id, kind, records);
  }
  Result<FinishReport> at_finish(const FileEngine& e, db::Connection& conn, const Finishing& txn) const override {
    note(std::string("at_finish ") + std::string(to_text(txn.status)));
    return finish ? finish(e, conn, txn) : Participant::at_finish(e, conn, txn);
  }
  void after_finish(const FileEngine& e, const Finishing& txn, const FinishReport& report) const override {
    note(std::string("after_finish ") + std::string(to_text(txn.status)));
    if (after) after(e, txn, report);
  }
};

// The engine asks the file system for free space, as these tests fill and
// cross real volumes, and starts without participants.
class ApplyTest : public test::EngineFixture {
 protected:
  ApplyTest() : EngineFixture({.free_space = test::FreeSpace::Actual}) {}
  // Reopens the engine with exactly these participants, in this order.
  void open_with(std::vector<std::shared_ptr<const Participant>> participants) {
    open_engine(test::EngineSetup{nullptr, std::move(participants)});
  }
  void TearDown() override {
    engine_.reset();
    if (!shm_root_.empty()) fs::remove_all(shm_root_);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // Moves the game root to /dev/shm (another file system than the data folder).
  void use_shm_game() {
    shm_root_ = fs::path("/dev/shm") / util::new_id("tvl-apply-test");
    fs::create_directories(shm_root_ / "game");
    game_ = fs::canonical(shm_root_ / "game");
    run("UPDATE games SET root_path=?1 WHERE id='game_1'", game_.string());
  }

  std::string plan(std::vector<FileOp> ops) {
    auto p = agent().plan_file_ops(ops, "test");
    TVL_EXPECT_OK(p);
    if (!p) return "";
    auto ok = agent().approve_plan(p->id);
    TVL_EXPECT_OK(ok);
    return p->id;
  }

  // Mounts a fresh tmpfs of `bytes` at `dir` (created when missing), so that
  // a folder inside a root lies on a volume of its own, or a root fills up.
  // False where this process may not mount (the caller skips its test).
  bool mount_tmpfs(const fs::path& dir, std::size_t bytes) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

  // Puts a file where entry `entry` of plan `id` makes its work directory,
  // so that the entry passes the pre-flight and then fails building its
  // payload; the file's path.
  fs::path block_work_dir(const std::string& id, std::size_t entry) {
    auto p = agent().get_plan(id);
    EXPECT_TRUE(p);
    if (!p) return {};
    auto prepared = engine_->prepare_journal(*p, id);
    EXPECT_TRUE(prepared);
    if (!prepared) return {};
    fs::path work = (*prepared)[entry].undo;
    work += ".work";
    test::write_file(work, "in the way");
    return work;
  }

  // Leaves `id` as a crash in the middle of applying leaves it: the journal
  // stored as "applying" and the first `entries` entries executed, the last
  // of them still marked "intent".
  void interrupt_after(const std::string& id, std::size_t entries) {
    auto p = agent().get_plan(id);
    TVL_ASSERT_OK(p);
    auto records = agent().prepare_journal(*p, id);
    TVL_ASSERT_OK(records);
    ASSERT_TRUE(engine_->save_journal(id, TransactionStatus::Applying, *records));
    for (std::size_t i = 0; i < entries; ++i) {
      (*records)[i].state = JournalState::Intent;
      {
        auto conn = engine_->db().conn();
        ASSERT_TRUE(detail::save_entry(*conn, id, i, (*records)[i]));
      }
      auto done = detail::execute_entry(agent(), id, i, p->entries[i], (*records)[i], evidence_of(p->entries[i]));
      TVL_ASSERT_OK(done);
    }
  }

  // What apply's pre-flight gathers for an entry.
  static detail::ApplyEvidence evidence_of(const PlannedEntry& e) {
    detail::ApplyEvidence ev;
    if (e.before) ev.target_identity = require_identity(e.operation.dst).value();
    if (e.operation.op == Op::Move) ev.source_identity = require_identity(e.operation.src).value();
    return ev;
  }

  // Every object below `root`, the engine's retention folders included.
  static std::vector<std::string> everything_below(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<std::string> error_of(const std::string& id) {
    return query<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", id);
  }

  fs::path shm_root_;
  std::vector<fs::path> mounts_;
};

}  // namespace tvl::transaction::testing
