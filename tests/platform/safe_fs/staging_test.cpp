/*
 * Checks staging directories and disk budgets against the real file system and injected free-space
 * figures. The staging tests create a directory under a fresh temporary base, put entries in it
 * through its handle, then move, replace or link paths behind the handle's back and look at what
 * survives once the cleanup guard leaves scope. The budget tests charge bytes against a remembered
 * allowance that is measured again after a set distance, so a test changes the reported free space
 * between charges to see when the change is noticed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "platform/safe_fs/safe_fs.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::safe_fs;

namespace {

// The pointer is tested before it is read, so an error that carries no I/O details gives false
// instead of a crash.
bool has_errno(const AppError& e, int err) {
  const auto* io = e.io_error();
  return e.kind() == error::Kind::Io && io && io->code.value() == err;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The result starts
// zeroed, so a path that cannot be read should give 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is pinned for each test and put back afterwards.
// With 022, a requested 0777 becomes 0755 and 0666 becomes 0644, which makes the mode checks
// independent of the developer's shell.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }
  test::TempDir tmp_;
  fs::path base_;
  mode_t old_umask_ = 0;
};

TEST_F(Staging, CreateIsAlwaysNew) {
  auto s = platform::StagingDirectory::create(base_ / "stage");
  TVL_ASSERT_OK(s);
  EXPECT_EQ(mode_of(base_ / "stage"), 0700u);
  EXPECT_TRUE(has_errno(platform::StagingDirectory::create(base_ / "stage").error(), EEXIST));
  // Only the last path component may be created: a missing parent is an error, and the check below
  // shows it is not made as a side effect.
  EXPECT_TRUE(has_errno(platform::StagingDirectory::create(base_ / "missing/stage").error(), ENOENT));
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

TEST_F(Staging, FilesAreCreatedRelativeToTheDescriptor) {
  auto s = platform::StagingDirectory::create(base_ / "stage");
  ASSERT_TRUE(s);
  auto f = s->create_file("a/b/c.txt");
  TVL_ASSERT_OK(f);
  // Intermediate directories come into being with the file and get ordinary modes, unlike the 0700
  // root of the staging tree.
  EXPECT_EQ(mode_of(base_ / "stage/a"), 0755u);
  EXPECT_EQ(mode_of(base_ / "stage/a/b"), 0755u);
  EXPECT_EQ(mode_of(base_ / "stage/a/b/c.txt"), 0644u);
  EXPECT_TRUE(has_errno(s->create_file("a/b/c.txt").error(), EEXIST));
  ASSERT_TRUE(s->create_dir_all("x/y/z"));
  EXPECT_TRUE(fs::is_directory(base_ / "stage/x/y/z"));

  // Refusal goes by the form of the path, not by where it leads: "./x" would stay inside but is
  // refused too. In "a/../../x" the first component exists, so checking only the start of the path
  // would let it through.
  for (const char* bad : {"../x", "/x", "./x", "a/../../x"}) {
    SCOPED_TRACE(bad);
    auto r = s->create_file(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "暂存条目必须是无穿越的相对路径");
    EXPECT_FALSE(s->create_dir_all(bad));
  }
  // Both "../x" and "a/../../x" would resolve to this path if the parent components were honoured.
  EXPECT_FALSE(fs::exists(base_ / "x"));
  EXPECT_EQ(s->create_file("").error().kind(), error::Kind::Denied);

  // A link planted inside the staging tree is not followed by later creates.
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "stage/planted");
  EXPECT_FALSE(s->create_file("planted/evil.txt"));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/evil.txt"));

  // Files go into the directory that was created, even after the path was
  // moved: the descriptor is what counts.
  fs::rename(base_ / "stage", base_ / "stage-moved");
  // The handle still works although the path it was created with no longer exists.
  ASSERT_TRUE(s->create_file("late.txt"));
  EXPECT_TRUE(fs::exists(base_ / "stage-moved/late.txt"));
}

TEST_F(Staging, ReplacedDirectoryIsDetectedAndLeftAlone) {
  auto s = platform::StagingDirectory::create(base_ / "stage");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->verify_path());
  {
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(s->create_file("ours.txt"));
    // After these steps the old name leads to a different directory, while the descriptor still
    // refers to the one now called stage-away.
    fs::rename(base_ / "stage", base_ / "stage-away");
    fs::create_directory(base_ / "stage");
    test::write_file(base_ / "stage/theirs.txt", "keep");

    auto v = s->verify_path();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), error::Kind::Conflict);
    EXPECT_EQ(v.error().detail(), "解压暂存目录已被替换");
  }
  // The guard has gone out of scope by now. It removed neither the newcomer under the old name nor
  // the original under its new one.
  EXPECT_TRUE(fs::exists(base_ / "stage/theirs.txt"));
  EXPECT_TRUE(fs::exists(base_ / "stage-away/ours.txt"));
}

TEST_F(Staging, GuardRemovesTheTreeWithoutFollowingLinks) {
  fs::create_directories(base_ / "outside/keep");
  test::write_file(base_ / "outside/keep/file", "precious");
  {
    auto s = platform::StagingDirectory::create(base_ / "stage");
    ASSERT_TRUE(s);
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(s->create_file("a/b/c.txt"));
    ASSERT_TRUE(s->create_dir_all("empty/dirs"));
    // These entries are ones a careless recursive delete would mishandle: following either link
    // would reach the outside tree.
    fs::create_directory_symlink(base_ / "outside", base_ / "stage/a/to-outside");
    fs::create_symlink(base_ / "outside/keep/file", base_ / "stage/file-link");
    // Opening a FIFO for reading normally blocks until a writer appears, so a cleanup that opened
    // each entry that way would hang here.
    ASSERT_EQ(::mkfifo((base_ / "stage/a/fifo").c_str(), 0600), 0);
    // Shares its inode with the outside file. Unlinking this name leaves the content intact, but
    // truncating it first would destroy the original.
    fs::create_hard_link(base_ / "outside/keep/file", base_ / "stage/hard");
  }
  EXPECT_FALSE(fs::exists(base_ / "stage"));
  EXPECT_EQ(test::read_file(base_ / "outside/keep/file"), "precious");

  // Replaced by a link to a directory: the link's target is not emptied.
  {
    auto s = platform::StagingDirectory::create(base_ / "stage2");
    ASSERT_TRUE(s);
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    fs::rename(base_ / "stage2", base_ / "stage2-away");
    fs::create_directory_symlink(base_ / "outside", base_ / "stage2");
  }
  EXPECT_TRUE(fs::exists(base_ / "outside/keep/file"));
  // The link itself stays as well, since it is not the directory the guard was made for.
  EXPECT_TRUE(fs::is_symlink(base_ / "stage2"));
  EXPECT_TRUE(fs::exists(base_ / "stage2-away"));
}

TEST_F(Staging, GuardOfAGoneDirectoryAndDisarmedGuardDoNothing) {
  {
    auto s = platform::StagingDirectory::create(base_ / "gone");
    ASSERT_TRUE(s);
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    // Works because the directory is still empty; fs::remove does not delete a filled one.
    fs::remove(base_ / "gone");
    EXPECT_TRUE(guard->remove_now());  // already gone: no work, no failure
  }
  {
    auto s = platform::StagingDirectory::create(base_ / "kept");
    ASSERT_TRUE(s);
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    guard->disarm();
  }
  EXPECT_TRUE(fs::is_directory(base_ / "kept"));
  {
    // A moved guard does its work once, from where it ends up.
    auto s = platform::StagingDirectory::create(base_ / "moved");
    ASSERT_TRUE(s);
    auto guard = s->cleanup_guard();
    ASSERT_TRUE(guard);
    // Locals are destroyed in reverse order, so holder goes first and removes the tree, then the
    // moved-from guard is destroyed with nothing left to do. The check below shows that the move
    // itself removes nothing.
    StagingCleanup holder = std::move(*guard);
    EXPECT_TRUE(fs::exists(base_ / "moved"));
  }
  EXPECT_FALSE(fs::exists(base_ / "moved"));
}

TEST(DiskBudget, ChargesRequireAndRecheck) {
  // The probe fails the test if called: the charges here stay far below the recheck distance, so
  // the starting figure of 100 must be enough.
  DiskBudget budget("/unused", 100, kRecheckBytes, [](const fs::path&) -> Result<std::uint64_t> {
    ADD_FAILURE() << "no recheck expected";
    return 0;
  });
  ASSERT_TRUE(budget.charge(60));
  auto over = budget.charge(60);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(over.error().detail(), "磁盘空间不足：需要 60 字节，可用 40 字节");
  // The refused charge took nothing: 100 - 60 leaves 40, not a negative or wrapped number.
  EXPECT_EQ(budget.remaining(), 40u);
  ASSERT_TRUE(budget.require(40));
  // Unlike charge, require only asks whether the bytes would fit; the 40 that passed above were
  // not deducted either.
  EXPECT_FALSE(budget.require(41));
  EXPECT_EQ(budget.remaining(), 40u);
}

TEST(DiskBudget, AFillingDiskIsNoticedAtTheRecheck) {
  std::uint64_t free_bytes = 1ull << 30;  // 1 GiB free at the start
  int measured = 0;
  // Captures by reference, so assigning free_bytes later changes what the next measurement
  // returns.
  FreeSpace probe = [&](const fs::path&) -> Result<std::uint64_t> {
    ++measured;
    return free_bytes;
  };
  auto budget = DiskBudget::open("/anything", probe);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->remaining(), 1'006'632'960u);
  EXPECT_EQ(measured, 1);

  const std::uint64_t chunk = 64 << 10;
  std::uint64_t written = 0;
  // Someone else fills the disk; the copy goes on until the next recheck.
  free_bytes = 70ull << 20;
  // Declared outside the loop because the refusal that ends it is examined afterwards.
  Result<void> r;
  while ((r = budget->charge(chunk))) written += chunk;
  // One measurement on opening and one during the loop. The second finds 70 MiB free, of which 64
  // MiB is reserved, and the remaining 6 MiB is used up before another recheck falls due.
  EXPECT_EQ(measured, 2);
  EXPECT_LE(written, kRecheckBytes + usable_of(free_bytes));  // what is really left is still used
  EXPECT_EQ(r.error().detail(),
            fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", chunk, budget->remaining()));
  EXPECT_LT(budget->remaining(), chunk);

  // A failing measurement is returned and leaves the budget as it was.
  DiskBudget broken("/x", 1 << 20, 10, [](const fs::path& path) -> Result<std::uint64_t> {
    return fail(AppError::io_errno(EIO, tvl::error::op("statfs", path)));
  });
  // A charge of 10 reaches the distance of 10 and triggers the failing probe. Neither counter
  // moves, so the same charge could be tried again.
  EXPECT_FALSE(broken.charge(10));
  EXPECT_EQ(broken.remaining(), 1u << 20);
  EXPECT_EQ(broken.until_recheck(), 10u);
  // Nine bytes stay one short of the distance, so the probe is not called and the charge succeeds.
  ASSERT_TRUE(broken.charge(9));
  EXPECT_EQ(broken.until_recheck(), 1u);
}

TEST(DiskBudget, ReserveLeavesFivePercentOrSixtyFourMiB) {
  // The reserve is the larger of 5% and 64 MiB. For 1 GiB, 5% is about 51 MiB, so 64 MiB is kept
  // and 960 MiB is usable; for 10 GiB, 5% is 512 MiB and wins. Below the reserve the result is 0
  // and must not wrap around. The saturated row guards against overflow in the percentage.
  struct Case {
    const char* name;
    std::uint64_t available;
    std::uint64_t usable;
  } cases[] = {
      {"1 GiB", 1ull << 30, 1'006'632'960ull},
      {"10 GiB", 10ull << 30, 10'200'547'328ull},
      {"50 MiB", 50ull << 20, 0},
      {"exactly the reserve", 64ull << 20, 0},
      {"full", 0, 0},
      {"saturated", ~0ull, ~0ull - ~0ull / 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_of(c.available), c.usable);
    test::TestEnv env;
    env.set_free_space("/", c.available);
    auto fixed = available_data_space("/", env);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, c.usable);
  }
  test::TempDir tmp;
  const test::TestEnv system;  // the real statfs
  EXPECT_TRUE(available_data_space(tmp.path(), system));
  EXPECT_FALSE(available_data_space(tmp.path() / "missing", system));
}

TEST(DiskBudget, AVolumeFilledBetweenTwoChargesThroughTheEnv) {
  test::TempDir tmp;
  test::TestEnv env;
  env.set_free_space(tmp.path(), 1ull << 30);
  // The target does not exist yet; the figure set for its parent directory answers for it.
  auto budget = DiskBudget::open(tmp.path() / "target", env);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->remaining(), 1'006'632'960u);
  ASSERT_TRUE(budget->charge(1 << 20));

  // The volume fills up; a charge below the recheck distance still spends
  // the old budget, the next one that reaches it measures again.
  env.fill(tmp.path());
  ASSERT_TRUE(budget->charge(1 << 20));
  // Large enough to reach the recheck distance by itself, so the now full volume is measured and
  // reported as 0 available.
  auto r = budget->charge(kRecheckBytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), fmt::format("磁盘空间不足：需要 {} 字节，可用 0 字节", kRecheckBytes));
  // Only the two successful 1 MiB charges were deducted. The zero found by the recheck appears in
  // the error but does not replace the stored budget when the charge is refused.
  EXPECT_EQ(budget->remaining(), 1'006'632'960u - (2u << 20));

  // A volume that can no longer be measured fails the charge itself.
  env.fail_free_space(tmp.path());
  auto broken = budget->charge(kRecheckBytes);
  ASSERT_FALSE(broken);
  // Io tells a failed measurement apart from a real shortage, which is reported as Invalid.
  EXPECT_EQ(broken.error().kind(), error::Kind::Io);
}

}  // namespace
