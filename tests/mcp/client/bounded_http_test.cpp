// Admission of streamable-HTTP exchanges by the MCP memory budget.

#include <gtest/gtest.h>

#include "mcp/client/bounded_http.h"
#include "result_matchers.h"

namespace tvl::mcp::client {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;
namespace p = protocol;

// Records what the budget held while each exchange ran.
struct Inner : p::HttpOps {
  // What the next post answers. Stream also makes it deliver one event before it returns.
  p::HttpAnswer::Form form = p::HttpAnswer::Form::Json;
  // The held figures are readings of a counter shared by the whole process, so tests subtract the
  // value they read beforehand.
  std::uint64_t held_during = 0, held_streaming = 0, asked_event = 0;
  std::optional<p::Failure> fail;
  p::Outcome<p::HttpAnswer> post(const p::HttpExchange& ex, const p::EventSink& sink, const runtime::CancellationToken&) override {
    asked_event = ex.max_event_size;
    held_during = reserved_mcp_memory().load();
    // Placed after the readings, so the granted event size is known even for an exchange that
    // fails.
    if (fail) return std::unexpected(*fail);
    if (form == p::HttpAnswer::Form::Stream) {
      // One event has to pass through the wrapper before the reading, because the admission is
      // given back once the stream has begun.
      sink(p::SseEvent{});
      held_streaming = reserved_mcp_memory().load();
    }
    return p::HttpAnswer{form};
  }
  p::Outcome<p::HttpAnswer> open_stream(const p::HttpExchange& ex, const p::EventSink&, const runtime::CancellationToken&) override {
    asked_event = ex.max_event_size;
    held_during = reserved_mcp_memory().load();
    if (fail) return std::unexpected(*fail);
    return p::HttpAnswer{p::HttpAnswer::Form::Stream};
  }
  p::Outcome<void> delete_session(const p::HttpExchange&, const runtime::CancellationToken&) override { return {}; }
};

struct Bounded {
  // Makes a budget with exactly `free` bytes left. The budget is an eighth of the reported memory
  // and includes what is already reserved, hence (base + free) * 8. With base 0 and free 32,768
  // the source reports 262,144.
  explicit Bounded(std::uint64_t free) {
    const std::uint64_t base = reserved_mcp_memory().load();
    memory = [base, free] { return std::optional<std::uint64_t>((base + free) * 8); };
  }
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  runtime::CancellationToken connection;
  // Built from `connection`, which therefore has to be declared before it. An overflow recorded
  // here cancels that token.
  FrameLimit frame{kMaxFrame, "HTTP SSE 事件", connection};
  MemorySource memory;
  BoundedHttp http() { return BoundedHttp(inner, frame, memory); }
};

TEST(BoundedHttp, APostHoldsItsAdmissionAndEventGrant) {
  const auto base = reserved_mcp_memory().load();
  Bounded b(134'217'728);
  auto http = b.http();
  p::HttpExchange ex;
  TVL_ASSERT_OK(http.post(ex, [](p::SseEvent) { return true; }, {}));
  EXPECT_EQ(b.inner->asked_event, 16'777'216u);
  // 32 MiB of admission plus twice the 16 MiB event size make 64 MiB. Once streaming, only the 32
  // MiB for events is left.
  EXPECT_EQ(b.inner->held_during - base, 67'108'864u);
  EXPECT_EQ(reserved_mcp_memory().load(), base);
  b.inner->form = p::HttpAnswer::Form::Stream;
  TVL_ASSERT_OK(http.post(ex, [](p::SseEvent) { return true; }, {}));
  EXPECT_EQ(b.inner->held_streaming - base, 33'554'432u);
  EXPECT_EQ(reserved_mcp_memory().load(), base);
}

TEST(BoundedHttp, APostNeedsRoomForAdmissionAndTheSmallestGrant) {
  // The first value covers the admission of 33,554,432 and nothing else. The second is one byte
  // short of the further 32,768 that the smallest grant needs.
  for (std::uint64_t free : {33'554'432ull, 33'587'199ull}) {
    SCOPED_TRACE(free);
    Bounded b(free);
    auto r = b.http().post({}, [](p::SseEvent) { return true; }, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().memory_limit);
    EXPECT_EQ(r.error().text, kHttpMemoryLimit);
  }
  Bounded enough(33'587'200);
  TVL_EXPECT_OK(enough.http().post({}, [](p::SseEvent) { return true; }, {}));
  // 33,587,200 - 33,554,432 leaves 32,768, and a quarter of that is 8,192. The admission is thus
  // taken before the event size is worked out.
  EXPECT_EQ(enough.inner->asked_event, 8'192u);
  // A stream needs no admission, only its grant; deletion needs nothing.
  Bounded stream(32'768);
  TVL_EXPECT_OK(stream.http().open_stream({}, [](p::SseEvent) { return true; }, {}));
  Bounded none(0);
  TVL_EXPECT_OK(none.http().delete_session({}, {}));
}

TEST(BoundedHttp, AnOverSizeEventClosesTheConnection) {
  Bounded b(80'000);
  // 80,000 / 4 gives an event size of 20,000, the figure in this failure text. The wrapper has to
  // tell this failure from other transport failures.
  b.inner->fail = p::Failure{p::Failure::Kind::Transport, p::sse_overflow_text(20'000)};
  auto http = b.http();
  EXPECT_FALSE(http.open_stream({}, [](p::SseEvent) { return true; }, {}));
  EXPECT_EQ(b.inner->asked_event, 20'000u);
  EXPECT_TRUE(b.connection.is_cancelled());
  EXPECT_EQ(b.frame.error().detail(), "MCP HTTP SSE 事件超过本连接的传输上限（20000 字节），连接已关闭。");
  Bounded other(80'000);
  // Same kind of failure with another text: the exchange fails, but the connection is not
  // cancelled.
  other.inner->fail = p::Failure{p::Failure::Kind::Transport, "connection reset"};
  EXPECT_FALSE(other.http().open_stream({}, [](p::SseEvent) { return true; }, {}));
  EXPECT_FALSE(other.connection.is_cancelled());
}

}  // namespace
}  // namespace tvl::mcp::client
