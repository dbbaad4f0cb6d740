// Compress and extract entries through the whole engine: planned, approved,
// applied with the real 7-Zip and rolled back, with the re-checks between.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "files/archive/archive.h"
#include "files/archive_compress/archive_compress.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "engine_fixture.h"
#include "test_env.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "files/transaction_archive/transaction_archive.h"
#include "result_matchers.h"
#include "store/db/db.h"

namespace tvl::transaction {
namespace {

// Drives the file engine through plan, approval, apply and rollback for compress and extract
// entries, then checks the returned message, the recorded transaction status and what is left on
// disk. The fixture builds a small source folder and skips where there is no real 7zz. Its plan
// helper stops at "approved", which leaves room to change the disk before the apply; StrikingOps
// moves such a change into the apply itself. Tests that swap the operations must call open_engine
// before they plan. Tables of cases run inside one test on one game folder, so what a case leaves
// there is seen by the next.
const fs::path kTmpDir = test::use_private_tmpdir();

// The real archive operations, with `before_stage` run as each entry's
// output is about to be staged: the moment a concurrent writer could strike.
class StrikingOps : public archive_ops::Operations {
 public:
  // The callback runs inside a const method, so whatever it changes has to live outside this
  // object, in the test's own captures or on disk.
  explicit StrikingOps(std::function<void(const PlannedEntry&)> before_stage)
      : before_stage_(std::move(before_stage)) {}
  // Passes its arguments on untouched, so apart from the callback the staging is the real one,
  // with the real checks.
  Result<StagedOutput> stage_output(const storage::AppPaths& paths, const env::Env& env, const PlannedEntry& entry,
                                    const std::optional<Fingerprint>& source,
                                    const safe_fs::platform::StagingDirectory& staging) const override {
    // Has to come before the delegated call: the real staging must find the change already on
    // disk. Run afterwards, it would strike when the output had already been made from the old
    // source.
    before_stage_(entry);
    return Operations::stage_output(paths, env, entry, source, staging);
  }

 private:
  std::function<void(const PlannedEntry&)> before_stage_;
};

using test::tree_of;

// The engine built with the archive operations, as start-up builds it.
test::EngineSetup archive_setup() { return {std::make_shared<archive_ops::Operations>(), {}}; }

// The engine asks the file system for free space and has the archive
// layer's operations, as start-up gives them.
class ArchiveApplyTest : public test::EngineFixture {
 protected:
  ArchiveApplyTest()
      : EngineFixture({.free_space = test::FreeSpace::Actual, .setup = archive_setup}) {}

  // The 7-Zip instance is shared between tests, so the mode is set afresh here. game_ is used only
  // after the base set-up has run.
  void SetUp() override {
    auto& sz = test::SevenZipStandIn::instance();
    // Skipping returns from SetUp at once, and gtest then leaves the test body out.
    if (sz.real_7zz().empty()) GTEST_SKIP() << "no 7zz on this machine";
    env_.set_resource_dir(sz.resource_dir());
    sz.use(test::SevenZipStandIn::Real);
    // A fatal failure inside the called function ends only that function; the wrapper makes it end
    // this one too, before game_ is used.
    ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
    src_ = game_ / "mods" / "pack";
    fs::create_directories(src_ / "textures");
    test::write_file(src_ / "readme.txt", "read me");
    test::write_file(src_ / "textures" / "a.dds", std::string(70'000, 'a'));
  }

  // A zip of the source folder at game/archives/pack.zip.
  fs::path make_archive() {
    // The archive lies outside src_, so compressing the folder does not take in its own output,
    // and later edits to the folder leave the archive as it was. It is made directly, without the
    // engine, so no transaction comes from it. The check is non-fatal because a gtest fatal
    // assertion cannot be used in a function that returns a value.
    fs::create_directories(game_ / "archives");
    const fs::path out = game_ / "archives" / "pack.zip";
    auto r = archive::archive_compress::compress_snapshot(src_, out, "zip", env_);
    TVL_EXPECT_OK(r);
    return out;
  }

  // Returns the plan as it was before the approval, so tests read the current status with
  // status_of, not from this value. A refused approval comes back as the error, the same way as a
  // refused plan.
  Result<FilePlan> plan(const FileOp& op) {
    auto p = agent().plan_file_ops(std::vector{op}, "archive");
    if (!p) return p;
    TVL_TRY(agent().approve_plan(p->id));
    return p;
  }

  fs::path src_;
};

// Each case has its own destination. "out/pack.7z" also needs a parent folder that is not there
// yet, and "pack.ZIP" shows that the ending is matched without regard to case.
TEST_F(ArchiveApplyTest, AppliedAndRolledBack) {
  struct Case {
    const char* name;
    bool extract;
    const char* dst;
  } cases[] = {
      {"compress to 7z", false, "out/pack.7z"},
      {"compress to zip", false, "pack.ZIP"},
      {"extract a zip", true, "unpacked"},
  };
  const fs::path archive_path = make_archive();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dst = game_ / c.dst;
    const FileOp op = c.extract ? FileOp::extract(archive_path, dst) : FileOp::compress(src_, dst);
    auto p = plan(op);
    TVL_ASSERT_OK(p);
    ASSERT_EQ(p->entries.size(), 1u);
    EXPECT_TRUE(p->requires_review);
    // An archive entry needs a free destination, so there is no earlier state to record. The
    // source is fingerprinted: a folder gives kind "dir", an archive gives "file".
    EXPECT_FALSE(p->entries[0].before);
    ASSERT_TRUE(p->entries[0].source);
    EXPECT_EQ(p->entries[0].source->kind, c.extract ? "file" : "dir");

    auto applied = agent().apply_file_ops(p->id);
    TVL_ASSERT_OK(applied);
    EXPECT_EQ(status_of(p->id), "committed");
    if (c.extract) {
      // The archive holds the source folder under its own name, so extracting to "unpacked" gives
      // unpacked/pack/readme.txt, not unpacked/readme.txt.
      EXPECT_EQ(test::read_file(dst / "pack" / "readme.txt"), "read me");
      EXPECT_EQ(test::read_file(dst / "pack" / "textures" / "a.dds"), std::string(70'000, 'a'));
    } else {
      runtime::CancellationToken token;
      auto listing = archive::list_archive_cancellable(dst, token, env_);
      TVL_ASSERT_OK(listing);
      for (const auto& e : listing->entries) EXPECT_TRUE(e.path.starts_with("pack")) << e.path;
    }

    // The placing rename records the output's fingerprint as the content
    // expected at the destination, and the staging directory is gone.
    const auto journal = journal_of(p->id);
    ASSERT_EQ(journal.size(), 1u);
    ASSERT_TRUE(journal[0].renames && !journal[0].renames->empty());
    // An entry may record several renames; the one that puts the output in place is the last.
    const JournalRename& placing = journal[0].renames->back();
    EXPECT_EQ(placing.to, dst);
    // The undo path is where a rollback moves the output, which the check after the rollback
    // relies on.
    EXPECT_EQ(placing.retain_at, journal[0].undo);
    // Computed again from what now lies at the destination, so a match shows that the content
    // recorded in the journal is the content that was placed.
    auto now = archive_ops::output_fingerprint(engine_->paths(), op, dst);
    TVL_ASSERT_OK(now);
    EXPECT_EQ(placing.expected_content, *now);
    fs::path work = journal[0].undo;
    // += joins text without a separator, giving a sibling named "<undo>.work"; /= would give a
    // path inside the undo path.
    work += ".work";
    EXPECT_FALSE(fs::exists(work / "archive"));

    auto rolled = agent().rollback_desktop_transaction(p->id);
    TVL_ASSERT_OK(rolled);
    EXPECT_EQ(status_of(p->id), "rolled_back");
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(fs::exists(journal[0].undo));  // parked, not deleted
  }
}

// The refusal comes before execution starts, so the transaction stays "approved" and nothing has
// to be undone. A change made later, during staging, ends as "rolled_back" instead.
TEST_F(ArchiveApplyTest, SourceChangedBetweenPlanAndApply) {
  const fs::path archive_path = make_archive();
  struct Case {
    const char* name;
    FileOp op;
    // The replacement archive keeps the zip signature bytes at its start, so a look at the first
    // bytes alone would still take it for a zip.
    std::function<void()> change;
  } cases[] = {
      {"file added to the folder", FileOp::compress(src_, game_ / "a.zip"),
       [&] { test::write_file(src_ / "new.txt", "n"); }},
      {"archive replaced", FileOp::extract(archive_path, game_ / "b"),
       [&] { test::write_file(archive_path, "PK\x03\x04 not the reviewed archive"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.op);
    TVL_ASSERT_OK(p);
    c.change();
    auto applied = agent().apply_file_ops(p->id);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().detail(), "预览之后源文件已变化，请重新生成计划");
    EXPECT_EQ(status_of(p->id), "approved");
    EXPECT_FALSE(fs::exists(c.op.dst));
  }
}

TEST_F(ArchiveApplyTest, DestinationThatAppearedIsRefusedAtEveryStep) {
  const fs::path dst = game_ / "out.zip";
  // A dangling link: fs::exists follows links and would report nothing here, so the check has to
  // look at the link itself.
  fs::create_symlink(game_ / "missing", dst);
  auto at_plan = agent().plan_file_ops(std::vector{FileOp::compress(src_, dst)}, "archive");
  ASSERT_FALSE(at_plan);
  EXPECT_EQ(at_plan.error().detail(), "归档操作的目标必须不存在: " + dst.string());
  // Removes the link, not its target, which frees the name for the second half of the test.
  fs::remove(dst);

  auto p = plan(FileOp::compress(src_, dst));
  TVL_ASSERT_OK(p);
  // Placed after the approval, so it is the apply that must notice it. The file belongs to someone
  // else and has to keep its content.
  test::write_file(dst, "someone else's");
  auto applied = agent().apply_file_ops(p->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), "归档操作的目标必须不存在: " + dst.string());
  EXPECT_EQ(test::read_file(dst), "someone else's");
}

TEST_F(ArchiveApplyTest, RollbackLeavesAModifiedOutputInPlace) {
  const fs::path archive_path = make_archive();
  struct Case {
    const char* name;
    FileOp op;
    // The file changed after the apply. For the extraction it lies deep inside the output, so the
    // rollback must judge the whole tree, not just its top folder.
    fs::path edited;
  } cases[] = {
      {"archive appended to", FileOp::compress(src_, game_ / "out.7z"), game_ / "out.7z"},
      {"extracted file edited", FileOp::extract(archive_path, game_ / "unpacked"),
       game_ / "unpacked" / "pack" / "readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.op);
    TVL_ASSERT_OK(p);
    auto applied = agent().apply_file_ops(p->id);
    TVL_ASSERT_OK(applied);
    const std::string before = test::read_file(c.edited);
    test::write_file(c.edited, before + "user edit");
    auto rolled = agent().rollback_desktop_transaction(p->id);
    ASSERT_FALSE(rolled);
    // The message names the entry's destination, not the edited file: for the extraction that is
    // "unpacked", although readme.txt was changed. The status stays "committed" because nothing
    // was undone.
    EXPECT_EQ(rolled.error().detail(), "不能确认事务文件的身份，已保留原位等待恢复: " + c.op.dst.string());
    EXPECT_EQ(status_of(p->id), "committed");
    EXPECT_EQ(test::read_file(c.edited), before + "user edit");
  }
}

TEST_F(ArchiveApplyTest, PlanTimeRefusals) {
  test::write_file(game_ / "x.bin", "just bytes");
  struct Case {
    const char* name;
    // Whether the engine acts with the desktop agent's authority. Only the first case goes without
    // it; its operation is otherwise a valid one, so the missing authority is what gets it
    // refused.
    bool authority;
    FileOp op;
    std::string text;
  } cases[] = {
      {"without the agent's authority", false, FileOp::compress(src_, game_ / "o.zip"),
       "只有桌面 Agent 的通用文件计划支持 compress"},
      {"wrong extension", true, FileOp::compress(src_, game_ / "o.rar"), "压缩目标必须以 .zip 或 .7z 结尾"},
      {"not an archive", true, FileOp::extract(game_ / "x.bin", game_ / "o"), "无法识别归档格式: "},
      {"archive inside its own source", true, FileOp::compress(src_, src_ / "o.zip"),
       "源路径与目标路径不能互相包含"},
      {"protected destination", true, FileOp::compress(src_, game_ / "Private" / "o.zip"),
       "归档操作不能访问受保护的路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEngine engine = engine_->with_local_agent_authority(c.authority);
    auto p = engine.plan_file_ops(std::vector{c.op}, "archive");
    ASSERT_FALSE(p);
    // Compared by prefix because some messages go on with details, such as the one for an unknown
    // format.
    EXPECT_TRUE(p.error().detail().starts_with(c.text)) << p.error().detail();
  }
}

TEST_F(ArchiveApplyTest, AFailed7ZipRunRollsTheTransactionBack) {
  const fs::path archive_path = make_archive();
  struct Case {
    const char* name;
    test::SevenZipStandIn::Mode mode;
    FileOp op;
    std::string text;
  } cases[] = {
      {"compression fails", test::SevenZipStandIn::Fail, FileOp::compress(src_, game_ / "new" / "o.zip"),
       "7-Zip 压缩失败"},
      {"extraction yields more than was verified", test::SevenZipStandIn::ExtraByte,
       FileOp::extract(archive_path, game_ / "new" / "o"), "7-Zip 输出超过已验证的归档大小"},
  };
  auto& sz = test::SevenZipStandIn::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.op);
    TVL_ASSERT_OK(p);
    // Switched only after planning, so the plan is made with the real 7-Zip and the fault strikes
    // during the apply.
    sz.use(c.mode);
    auto applied = agent().apply_file_ops(p->id);
    // Put back before the first assertion: a failed ASSERT leaves the test at once and would leave
    // the shared instance in the faulty mode.
    sz.use(test::SevenZipStandIn::Real);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().detail().starts_with(c.text)) << applied.error().detail();
    EXPECT_EQ(status_of(p->id), "rolled_back");
    EXPECT_FALSE(fs::exists(c.op.dst));
    // The destination's parent did not exist before the apply, so it must not be left behind
    // either.
    EXPECT_FALSE(fs::exists(game_ / "new"));
    // The staging directory went with the rolled-back entry.
    const auto journal = journal_of(p->id);
    ASSERT_EQ(journal.size(), 1u);
    fs::path work = journal[0].undo;
    work += ".work";
    EXPECT_FALSE(fs::exists(work / "archive"));
  }
}

TEST_F(ArchiveApplyTest, SourceChangedAfterTheRecheckFailsTheExecution) {
  const fs::path archive_path = make_archive();
  struct Case {
    const char* name;
    FileOp op;
    std::function<void()> change;  // between the re-check and the staging
    // The two cases are caught by different checks: the changed folder fails the identity check,
    // which names src_, and the changed archive fails its SHA-256 comparison.
    std::string text;
  } cases[] = {
      {"file added to the folder", FileOp::compress(src_, game_ / "a.zip"),
       [&] { test::write_file(src_ / "late.txt", "late"); },
       "不能确认事务文件的身份，已保留原位等待恢复: " + src_.string()},
      {"archive replaced", FileOp::extract(archive_path, game_ / "b"),
       [&] { test::write_file(archive_path, "PK\x03\x04 not the reviewed archive"); },
       "载荷 SHA-256 在归档验证期间已变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, opened before planning so that the plan and its apply use the
    // same operations. The captured reference leads to the table's element, which outlives the
    // loop pass.
    open_engine({std::make_shared<StrikingOps>([&c](const PlannedEntry&) { c.change(); }), {}});
    auto p = plan(c.op);
    TVL_ASSERT_OK(p);
    auto applied = agent().apply_file_ops(p->id);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().detail().starts_with(c.text)) << applied.error().detail();
    EXPECT_EQ(status_of(p->id), "rolled_back");
    EXPECT_FALSE(fs::exists(c.op.dst));
  }
}

TEST_F(ArchiveApplyTest, DestinationThatAppearsDuringTheApplyIsRefusedAtExecution) {
  const fs::path archive_path = make_archive();
  const fs::path late = game_ / "late.zip";
  // While the first entry stages its output, someone puts a file where the
  // second entry's archive is to go.
  open_engine({std::make_shared<StrikingOps>([late](const PlannedEntry& entry) {
                 // Limits the write to the extraction's staging, so the file is in place before
                 // the second entry has its turn. The plan and the approval had still found the
                 // name free.
                 if (entry.operation.op == Op::Extract) test::write_file(late, "someone else's");
               }),
               {}});
  // Planned directly because the fixture's helper takes a single operation.
  auto p = agent().plan_file_ops(
      std::vector{FileOp::extract(archive_path, game_ / "unpacked"), FileOp::compress(src_, late)}, "archive");
  TVL_ASSERT_OK(p);
  ASSERT_TRUE(agent().approve_plan(p->id));
  auto applied = agent().apply_file_ops(p->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), "归档操作的目标必须不存在: " + late.string());
  EXPECT_EQ(status_of(p->id), "rolled_back");
  // The first entry is undone along with the refused second one, while the foreign file stays: a
  // rollback must not touch what the transaction did not write.
  EXPECT_FALSE(fs::exists(game_ / "unpacked"));
  EXPECT_EQ(test::read_file(late), "someone else's");
}

TEST_F(ArchiveApplyTest, SigkillAtEveryJournalStepIsRecovered) {
  const fs::path archive_path = make_archive();
  test::write_file(game_ / "a.txt", "A");
  // Taken after the archive and a.txt are in place, so it is the exact state that each recovery
  // and each rollback has to restore.
  const auto before = tree_of(game_);
  // An archive entry next to an ordinary copy into a new folder, so that kills also fall between
  // the two kinds and around the creation of "b".
  const std::vector ops{FileOp::extract(archive_path, game_ / "unpacked"),
                        FileOp::copy(game_ / "a.txt", game_ / "b" / "c.txt")};
  int killed_points = 0;
  // n picks the step at which the child is killed. The loop normally ends at the break, once a
  // child gets through; 100 is only an upper bound.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    auto p = agent().plan_file_ops(ops, "archive");
    TVL_ASSERT_OK(p);
    ASSERT_TRUE(agent().approve_plan(p->id));
    const auto end = in_killed_child(
        n,
        [&](FileEngine& child) {
          // _exit leaves without running the exit handlers or flushing the buffers copied from the
          // parent. Its status separates an apply that returned an error from one that finished.
          if (!child.with_local_agent_authority(true).apply_file_ops(p->id)) ::_exit(4);
        },
        // The child's environment makes its own runtime there: the parent's
        // threads did not survive the fork.
        archive_setup);
    const bool killed = end.killed();
    ASSERT_TRUE(killed || end.finished()) << end.status;
    // A kill can also land after the commit was recorded. The child then counts as killed, yet the
    // work is done, so it is treated like a finished run.
    if (!killed || status_of(p->id) == "committed") {
      EXPECT_EQ(status_of(p->id), "committed");
      ASSERT_TRUE(agent().rollback_desktop_transaction(p->id));
      EXPECT_EQ(tree_of(game_), before);
      break;
    }
    ++killed_points;
    // Run by the parent's engine, which stands in for the next start after a crash. The tree must
    // be back to its first state whichever status follows.
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    EXPECT_EQ(tree_of(game_), before);
    const auto status = status_of(p->id);
    // Killed before its first rename it ran nothing: planned again, and it
    // applies; killed after, it is rolled back.
    if (status == "planned") {
      // Recovery has taken the plan back from "approved" to "planned", so it needs a new approval
      // before it can be applied.
      TVL_ASSERT_OK(agent().approve_plan(p->id));
      TVL_ASSERT_OK(agent().apply_file_ops(p->id));
      ASSERT_TRUE(agent().rollback_desktop_transaction(p->id));
      EXPECT_EQ(tree_of(game_), before);
      continue;
    }
    EXPECT_EQ(status, "rolled_back");
  }
  // Guards against a loop that ends too early to prove anything. If children 1 to 11 die before
  // the commit and the 12th finishes, the count is 11; if the first child already finished, it
  // would be 0.
  EXPECT_GT(killed_points, 5);
}

TEST_F(ArchiveApplyTest, WithoutTheArchiveLayerNothingIsApplied) {
  // An empty set-up carries no archive operations. Planning and approval still succeed; the apply
  // is what refuses, before anything runs, so the status stays "approved".
  open_engine(test::EngineSetup{});
  auto p = plan(FileOp::compress(src_, game_ / "o.zip"));
  TVL_ASSERT_OK(p);
  auto applied = agent().apply_file_ops(p->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), error::Kind::Unsupported);
  EXPECT_EQ(status_of(p->id), "approved");
  EXPECT_FALSE(fs::exists(game_ / "o.zip"));
}

}  // namespace
}  // namespace tvl::transaction
