#pragma once
// The engine over a real manager.db and a registered game root for the
// apply, rollback and recovery tests, with helpers that leave a transaction
// as a crash leaves it and that put part of a root on a volume of its own.

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_env.h"
#include "test_support.h"
#include "files/transaction/apply_impl.h"
#include "files/transaction/engine.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/participant.h"
#include "files/transaction/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction::testing {

// Relative path -> content ("<dir>" for directories) of a tree, leaving out
// the engine's retention directory.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tvl-retained") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : test::read_file(it->path());
  }
  return out;
}

inline Result<void> as_void(const Result<FilePlan>& r) {
  if (!r) return fail(r.error());
  return {};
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
  Result<RollbackProof> check_rollback(const FileEngine& e, const std::string& id, PlanKind kind) const override {
    note("check_rollback");
    return rollback_check ? rollback_check(e, id, kind) : Participant::check_rollback(e, id, kind);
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

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    game_ = base_ / "game";
    fs::create_directories(game_);
    open_engine();
  }
  void TearDown() override {
    engine_.reset();
    if (!shm_root_.empty()) fs::remove_all(shm_root_);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  void open_engine(const std::vector<std::shared_ptr<const Participant>>& participants = {}) {
    engine_.reset();
    auto layout = storage::AppPaths::create(base_ / "data");
    TVL_ASSERT_OK(layout);
    auto db = db::Db::open(base_ / "data" / "manager.db");
    TVL_ASSERT_OK(db);
    engine_.emplace(*db, *layout, env_);
    for (const auto& participant : participants) engine_->add_participant(participant);
    if (!registered_) {
      run("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES ('game_1','G','g',?1,'t','t')",
          game_.string());
      registered_ = true;
    }
  }

  // Moves the game root to /dev/shm (another file system than the data folder).
  void use_shm_game() {
    shm_root_ = fs::path("/dev/shm") / util::new_id("tvl-apply-test");
    fs::create_directories(shm_root_ / "game");
    game_ = fs::canonical(shm_root_ / "game");
    run("UPDATE games SET root_path=?1 WHERE id='game_1'", game_.string());
  }

  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->execute(sql, args...);
    TVL_ASSERT_OK(r);
  }
  template <typename T, typename... Args>
  T query(std::string_view sql, const Args&... args) {
    auto conn = engine_->db().conn();
    auto r = conn->query_row<T>(sql, args...);
    TVL_EXPECT_OK(r);
    return r ? *r : T{};
  }

  std::string status_of(const std::string& id) {
    return query<std::string>("SELECT status FROM file_transactions WHERE id=?1", id);
  }
  std::vector<JournalEntry> journal_of(const std::string& id) {
    auto conn = engine_->db().conn();
    auto text = conn->query_row<std::string>("SELECT journal_json FROM file_transactions WHERE id=?1", id);
    EXPECT_TRUE(text);
    auto records = FileEngine::decode_journal(*conn, id, text ? *text : "");
    TVL_EXPECT_OK(records);
    return records ? *records : std::vector<JournalEntry>{};
  }

  // The in-app agent's handle: write_text plans need its authority, and it
  // applies and rolls back plans of every kind.
  FileEngine agent() const { return engine_->with_local_agent_authority(true); }

  // Runs `body` on an engine of its own in a forked child that SIGKILLs
  // itself right after its `commits`-th durable database write, then reopens
  // this engine; true when the child was killed (false: it finished first).
  bool in_killed_child(int commits, const std::function<void(FileEngine&)>& body) {
    engine_.reset();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto layout = storage::AppPaths::create(base_ / "data");
      auto db = db::Db::open(base_ / "data" / "manager.db");
      if (!layout || !db) ::_exit(3);
      FileEngine child(*db, *layout, env_);
      int left = commits;
      sqlite3_wal_hook(child.db().conn()->raw(), &ApplyTest::kill_after_commits, &left);
      body(child);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    open_engine();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  static int kill_after_commits(void* limit, sqlite3*, const char*, int) {
    auto* left = static_cast<int*>(limit);
    if (--*left == 0) ::raise(SIGKILL);
    return SQLITE_OK;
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

  test::TempDir tmp_;
  fs::path base_;
  fs::path game_;
  fs::path shm_root_;
  bool registered_ = false;
  // The machine's own behaviour unless a test changes it; outlives the engine.
  test::TestEnv env_;
  std::optional<FileEngine> engine_;
  std::vector<fs::path> mounts_;
};

}  // namespace tvl::transaction::testing
