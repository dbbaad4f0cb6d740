// The deadline race: a controllable request against the deadline and the
// caller's cancellation.

#include "publishing/publication_copy/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "result_matchers.h"

namespace tvl::publication_copy {
namespace {

using namespace std::chrono_literals;
using error::Kind;
using tvl::test::IsError;

// A request that finishes only when released (or when the race drops it,
// which it records).
struct Controlled {
  runtime::CancellationToken release;
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

  ListingRequest request() {
    return [release = release, dropped = dropped](const runtime::CancellationToken& token) -> Result<PublicationListing> {
      while (!release.is_cancelled()) {
        if (token.wait_for(5ms)) {
          dropped->store(true);
          return fail(AppError::cancelled());
        }
      }
      return test::listing();
    };
  }
};

class Race : public testing::Test {
 protected:
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  runtime::CancellationToken cancel_;
};

TEST_F(Race, DeadlineWhileTheRequestRunsIsTimedOut) {
  Controlled c;
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline(50ms), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::TimedOut);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Other, "生成发布介绍超时，请检查模型连接后重试"));
  // The dropped request was told so.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!c.dropped->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(c.dropped->load());
}

TEST_F(Race, ARequestThatFinishesFirstGivesItsListing) {
  Controlled c;
  c.release.cancel();
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline(30s), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Finished);
  TVL_ASSIGN_OR_FAIL(auto listing, outcome_result(std::move(outcome)));
  EXPECT_EQ(listing, test::listing());
  EXPECT_FALSE(c.dropped->load());
}

TEST_F(Race, TheRequestsErrorIsItsOutcome) {
  auto outcome = generate_with_deadline(
      runtime_, [](const runtime::CancellationToken&) -> Result<PublicationListing> { return fail(invalid("x")); },
      runtime::Deadline(30s), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Finished);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Invalid, "x"));
}

TEST_F(Race, CancellationWhileTheRequestRuns) {
  Controlled c;
  auto timer = runtime_.run_after(runtime::Deadline(30ms), [cancel = cancel_] { cancel.cancel(); });
  auto outcome = generate_with_deadline(runtime_, c.request(), runtime::Deadline::never(), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Cancelled);
  EXPECT_THAT(outcome_result(std::move(outcome)), IsError(Kind::Cancelled, testing::_));
}

TEST_F(Race, CancellationWinsOverAFinishedRequest) {
  // The reply is complete, but the cancellation came before the race looked.
  auto outcome = generate_with_deadline(
      runtime_,
      [cancel = cancel_](const runtime::CancellationToken&) -> Result<PublicationListing> {
        cancel.cancel();
        return test::listing();
      },
      runtime::Deadline(30s), cancel_);
  EXPECT_EQ(outcome.end, GenerationEnd::Cancelled);
}

}  // namespace
}  // namespace tvl::publication_copy
