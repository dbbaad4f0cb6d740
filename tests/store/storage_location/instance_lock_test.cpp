// The lock that keeps a second start off a folder a running instance holds.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/storage_location/instance_lock.h"
#include "result_matchers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using tvl::storage_location::InstanceLock;
using tvl::storage_location::kInstanceLockFile;

namespace {

// The refusal's key and the folder it names.
void expect_refused(const tvl::Result<InstanceLock>& lock, const fs::path& named) {
  ASSERT_FALSE(lock);
  const auto message = lock.error().presentation();
  EXPECT_EQ(message.key, "instance.already_running");
  EXPECT_EQ(message.args.at("path"), named.string());
  EXPECT_NE(lock.error().display().find(named.string()), std::string::npos) << lock.error().display();
}

TEST(InstanceLock, OneHolderAtATimeAndTheHolderNamesItsDataFolder) {
  tvl::test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  {
    auto held = InstanceLock::acquire(folder);
    TVL_ASSERT_OK(held);
    EXPECT_TRUE(held->held());
    // A second acquire conflicts even within one process: the lock belongs
    // to the open file, not to the process.
    expect_refused(InstanceLock::acquire(folder), folder);
    held->record("/elsewhere/Tolvane");
    expect_refused(InstanceLock::acquire(folder), "/elsewhere/Tolvane");
    // A record that is no absolute path is not believed.
    held->record("relative");
    expect_refused(InstanceLock::acquire(folder), folder);
  }
  // Let go: the file stays, and the next start takes it; what the last
  // holder recorded goes with it.
  EXPECT_TRUE(fs::exists(folder / std::string(kInstanceLockFile)));
  {
    auto held = InstanceLock::acquire(folder);
    TVL_ASSERT_OK(held);
    held->record("/elsewhere/Tolvane");
  }
  auto next = InstanceLock::acquire(folder);
  TVL_ASSERT_OK(next);
  expect_refused(InstanceLock::acquire(folder), folder);
}

TEST(InstanceLock, AnotherProcessHoldsItUntilItDies) {
  tvl::test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = InstanceLock::acquire(folder);
    const char ok = lock ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 'y');
  expect_refused(InstanceLock::acquire(folder), folder);
  // A crash ends the lock with the process.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  TVL_ASSERT_OK(InstanceLock::acquire(folder));
}

TEST(InstanceLock, ALinkInItsPlaceIsRefusedAndNotFollowed) {
  tvl::test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  fs::create_symlink(folder / "target", folder / std::string(kInstanceLockFile));
  auto lock = InstanceLock::acquire(folder);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().presentation().key, "instance.lock_not_file") << lock.error().debug();
  EXPECT_EQ(lock.error().presentation().args.at("path"), (folder / std::string(kInstanceLockFile)).string());
  EXPECT_FALSE(fs::exists(folder / "target"));
}

}  // namespace
