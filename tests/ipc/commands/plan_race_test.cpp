// Approving one plan from several calls at once, in-process over a real
// "manager.db" and the real archive operations: one call applies it and
// every other is told that the plan no longer waits for approval, never
// that a recovery is pending, although the winner's own row reads
// "applying" while they ask.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_services.h"
#include "engine_fixture.h"
#include "files/transaction_archive/transaction_archive.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "result_matchers.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

using namespace std::chrono_literals;

// The real archive operations, holding the first output they stage until
// the test lets it go: the winner is then mid-apply, its row "applying"
// and the write lock held, for as long as the test needs.
class HeldOps final : public transaction::archive_ops::Operations {
 public:
  Result<transaction::StagedOutput> stage_output(const storage::AppPaths& paths, const env::Env& env,
                                                 const transaction::PlannedEntry& entry,
                                                 const std::optional<transaction::Fingerprint>& source,
                                                 const safe_fs::platform::StagingDirectory& staging) const override {
    {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return Operations::stage_output(paths, env, entry, source, staging);
  }
  // True once an apply is held, waiting at most until the deadline.
  bool wait_held() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return held_; });
  }
  void release() const {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  mutable bool released_ = false;
};

class PlanRace : public ::testing::Test, public test::EngineWorld {
 protected:
  PlanRace()
      : EngineWorld({.setup = [this] { return test::EngineSetup{ops_, {}}; }}), dispatcher_(states_, nullptr, nullptr) {
    register_commands(dispatcher_);
  }
  void SetUp() override {
    auto& sz = test::SevenZipStandIn::instance();
    if (sz.real_7zz().empty()) GTEST_SKIP() << "no 7zz on this machine";
    env_.set_resource_dir(sz.resource_dir());
    sz.use(test::SevenZipStandIn::Real);
    ASSERT_NO_FATAL_FAILURE(set_up());
    states_->manage(test_world::engine_services(&env_, db(), layout(), engine()));
  }
  void TearDown() override { ops_->release(); }

  Reply apply(const std::string& id) {
    return call_inline(dispatcher_, "apply_plan", fmt::format(R"({{"planId":"{}"}})", id));
  }
  // Every answer of `count` calls of apply_plan for `id` made at once.
  std::vector<Reply> apply_at_once(const std::string& id, int count) {
    std::vector<Reply> answers(static_cast<std::size_t>(count));
    std::vector<std::thread> calls;
    for (auto& answer : answers) calls.emplace_back([&answer, &id, this] { answer = apply(id); });
    for (auto& call : calls) call.join();
    return answers;
  }

  std::shared_ptr<HeldOps> ops_ = std::make_shared<HeldOps>();
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  Dispatcher dispatcher_;
};

TEST_F(PlanRace, OneOfSeveralApprovalsAtOnceAppliesAndEveryOtherIsToldThePlanNoLongerWaits) {
  const auto folder = game_ / "pack";
  std::filesystem::create_directories(folder);
  test::write_file(folder / "readme.txt", "read me");
  // Archive entries are the in-app agent's; the desktop applies its plans.
  TVL_ASSIGN_OR_FAIL(auto planned, agent().plan_file_ops(
                                       std::vector{transaction::FileOp::compress(folder, game_ / "pack.zip")}, "压缩"));
  const std::string id = planned.id;

  // Eight at once; the one that wins the approval is held mid-apply, so the
  // others answer while it runs.
  constexpr int kCalls = 8;
  std::vector<Reply> answers;
  std::thread first_round([&] { answers = apply_at_once(id, kCalls); });
  if (!ops_->wait_held()) {
    ops_->release();
    first_round.join();
    FAIL() << "no apply reached the archive";
  }
  EXPECT_EQ(status_of(id), "applying");
  // Eight more while the winner's row reads "applying".
  const auto during = apply_at_once(id, kCalls);
  ops_->release();
  first_round.join();
  answers.insert(answers.end(), during.begin(), during.end());

  const auto no_longer_waits = AppError::conflict("计划不存在或不再等待审批").to_ipc_json();
  int applied = 0;
  for (const auto& answer : answers) {
    if (answer.ok) {
      ++applied;
      continue;
    }
    EXPECT_EQ(answer.json, no_longer_waits);
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_TRUE(std::filesystem::is_regular_file(game_ / "pack.zip"));
}

}  // namespace
}  // namespace tvl::commands
