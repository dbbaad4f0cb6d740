// The conversion table: the id rule, registration limits and staleness on
// the Env's steady clock, starts, cancellation by id and by window, and
// the converter lock raced with the token.

#include "mcp/agent_attachment/conversions.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::agent_attachment {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// Drives the table that tracks conversions by window and id. A key is registered as waiting,
// start() turns it into a running entry and hands back a handle with a token, and the entry goes
// when that handle is released or destroyed. Tests of the id rule go through the begin and cancel
// functions, which take the id as text; the others mostly pass ready-made keys. The clock is
// frozen, so entries age only when a test advances it. The converter lock is tested last and needs
// no entries.
constexpr std::string_view kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Pads the index to 12 digits, so nth_id(7) ends in 000000000007. The ids are distinct and already
// lower case, as keys handed straight to the table skip the text check.
std::string nth_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }

class ConversionsTest : public ::testing::Test {
 protected:
  // With the clock frozen before the test body runs, the steps to 59.999 s and 60 s are exact,
  // however slow the machine is.
  ConversionsTest() { env.freeze(); }
  test::TestEnv env;
  // Must stay below env: members are built in declaration order, and the table is constructed from
  // env.
  AttachmentConversions table{env};
};

TEST(ConversionIdTest, OnlyTheHyphenatedFormOfEitherCasePasses) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {kId, true},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false},  // 32 digits
      {"", false},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4}", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d9-e0f1a2b3c4d", false},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_conversion_id(c.text);
    if (c.ok) {
      // Both accepted spellings must yield the lower-case kId, so this checks the normalising as
      // well as the acceptance.
      EXPECT_EQ(r.value_or(""), std::string(kId));
    }
    else
      EXPECT_THAT(r, IsError(Kind::Invalid, "附件转换标识无效。"));
  }
}

TEST(ConversionErrorTest, ErrorsBecomeCodeAndDisplayText) {
  EXPECT_EQ(AttachmentConversionError::from(AppError::cancelled()),
            (AttachmentConversionError{"cancelled", "附件转换已取消。"}));
  // A conflict's message gains the prefix of its kind, while the text of an "other" error passes
  // through unchanged.
  EXPECT_EQ(json::to_text(AttachmentConversionError::from(AppError::conflict("附件转换标识已使用。"))).value(),
            R"({"code":"conversion_failed","message":"冲突: 附件转换标识已使用。"})");
  EXPECT_EQ(AttachmentConversionError::from(AppError::other("bare")).message, "bare");
}

TEST_F(ConversionsTest, AnIdIsUsedOncePerWindowUntilItsConversionEnds) {
  TVL_ASSERT_OK(begin_agent_attachment(table, "main", kId));
  EXPECT_THAT(begin_agent_attachment(table, "main", kId), IsError(Kind::Conflict, "附件转换标识已使用。"));
  // Upper case names the same conversion.
  EXPECT_THAT(begin_agent_attachment(table, "main", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
              IsError(Kind::Conflict, "附件转换标识已使用。"));
  // The key is the pair of window and id, so another window may use the same id at the same time.
  TVL_EXPECT_OK(begin_agent_attachment(table, "other", kId));
  {
    // The inner block matters: leaving it destroys the handle, which ends the conversion and frees
    // the key for the registration below.
    TVL_ASSIGN_OR_FAIL(auto active, table.start({"main", std::string(kId)}));
    EXPECT_THAT(table.start({"main", std::string(kId)}), IsError(Kind::Conflict, "此附件已提交转换。"));
    EXPECT_THAT(begin_agent_attachment(table, "main", kId), IsError(Kind::Conflict, "附件转换标识已使用。"));
  }
  EXPECT_EQ(table.size(), 1u);
  TVL_EXPECT_OK(begin_agent_attachment(table, "main", kId));
  // A start of something never registered is a cancelled conversion.
  EXPECT_THAT(table.start({"main", nth_id(1)}), IsErrorKind(Kind::Cancelled));
}

TEST_F(ConversionsTest, StaleWaitingEntriesAreSweptButRunningOnesCount) {
  TVL_ASSERT_OK(table.register_key({"w", nth_id(0)}));
  TVL_ASSIGN_OR_FAIL(auto running, table.start({"w", nth_id(0)}));
  // One running and 63 waiting entries make 64, and the next is refused although it comes from
  // window "x": the limit is shared by all windows.
  for (int i = 1; i < 64; ++i) TVL_ASSERT_OK(table.register_key({"w", nth_id(i)}));
  EXPECT_THAT(table.register_key({"x", nth_id(99)}),
              IsError(Kind::Conflict, "等待转换的附件过多，请移除不需要的附件后重试。"));
  env.advance(std::chrono::milliseconds(59999));
  EXPECT_THAT(table.register_key({"x", nth_id(99)}), IsErrorKind(Kind::Conflict));
  // Starting this entry saves it from the sweep 1 ms later; left waiting, it would reach 60 s with
  // the others.
  TVL_ASSIGN_OR_FAIL(auto fresh, table.start({"w", nth_id(1)}));  // 59.999 s: still fresh
  env.advance(std::chrono::milliseconds(1));
  // 60 s: the 62 waiting ones go, the two running ones stay.
  TVL_ASSERT_OK(table.register_key({"x", nth_id(99)}));
  // Two running entries plus the new one for "x".
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(running.token().is_cancelled());
}

TEST_F(ConversionsTest, AStaleEntryStartsAsCancelledAndIsGone) {
  TVL_ASSERT_OK(begin_agent_attachment(table, "main", kId));
  env.advance(std::chrono::seconds(61));
  // No registration comes between, so start() itself has to notice the age and drop the entry.
  EXPECT_THAT(table.start({"main", std::string(kId)}), IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(table.size(), 0u);
  TVL_EXPECT_OK(begin_agent_attachment(table, "main", kId));
}

TEST_F(ConversionsTest, CancellingRemovesWaitingEntriesAndCancelsRunningOnes) {
  TVL_ASSERT_OK(table.register_key({"a", nth_id(1)}));
  TVL_ASSERT_OK(table.register_key({"a", nth_id(2)}));
  TVL_ASSERT_OK(table.register_key({"b", nth_id(3)}));
  TVL_ASSIGN_OR_FAIL(auto a2, table.start({"a", nth_id(2)}));
  TVL_ASSIGN_OR_FAIL(auto b3, table.start({"b", nth_id(3)}));

  // Never registered: nothing happens; malformed: the id rule.
  TVL_EXPECT_OK(cancel_agent_attachment(table, "a", nth_id(9)));
  EXPECT_THAT(cancel_agent_attachment(table, "a", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"),
              IsError(Kind::Invalid, "附件转换标识无效。"));

  table.cancel_window("a");
  EXPECT_TRUE(a2.token().is_cancelled());
  EXPECT_FALSE(b3.token().is_cancelled());
  // Three entries less the waiting one of "a", which was removed at once.
  EXPECT_EQ(table.size(), 2u);  // a's running entry stays until it ends
  a2.release();
  EXPECT_EQ(table.size(), 1u);

  TVL_EXPECT_OK(cancel_agent_attachment(table, "b", nth_id(3)));
  EXPECT_TRUE(b3.token().is_cancelled());
  EXPECT_EQ(table.size(), 1u);
  b3.release();
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(ConversionsTest, TheConverterLockHasOneHolderAndYieldsToTheToken) {
  runtime::CancellationToken first, second;
  TVL_ASSIGN_OR_FAIL(auto held, table.wait_for_converter(first));
  std::optional<Result<runtime::SemaphorePermit>> waited;
  // The main thread holds the lock until after the join, so this wait can end only through its
  // token. Whether cancel() comes before or during the wait, the outcome must be the same.
  std::thread t([&] { waited = table.wait_for_converter(second); });
  second.cancel();
  t.join();
  EXPECT_THAT(*waited, IsErrorKind(Kind::Cancelled));
  // A cancelled token does not take a free lock either.
  held.release();
  EXPECT_THAT(table.wait_for_converter(second), IsErrorKind(Kind::Cancelled));
  // Succeeds only if the refused waits left the permit untaken.
  TVL_EXPECT_OK(table.wait_for_converter(first));
}

}  // namespace
}  // namespace tvl::agent_attachment
