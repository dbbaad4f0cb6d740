#pragma once
// The shared engine fixture as the apply, rollback and recovery tests use
// it, with helpers that leave a transaction as a crash leaves it and that
// put part of a root on a volume of its own.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_support.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::transaction::testing {

using test::tree_of;

inline Result<void> as_void(const Result<FilePlan>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The engine asks the file system for free space, as these tests fill and
// cross real volumes, and starts without hooks.
class ApplyTest : public test::EngineFixture {
 protected:
  ApplyTest() : EngineFixture({.free_space = test::FreeSpace::Actual}) {}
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

  // Leaves `id` as a crash in the middle of applying leaves it: the journal
  // stored as "applying" and the first `entries` entries executed, the last
  // of them still marked "intent".
  void interrupt_after(const std::string& id, std::size_t entries) {
    auto p = agent().get_plan(id);
    TVL_ASSERT_OK(p);
    auto records = agent().prepare_journal(*p, id);
    TVL_ASSERT_OK(records);
    ASSERT_TRUE(engine_->save_journal(id, "applying", *records));
    for (std::size_t i = 0; i < entries; ++i) {
      (*records)[i].state = "intent";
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
