// The MCP memory budget, frame limits, the stdio frame reader and the size
// estimates.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/client/memory.h"
#include "result_matchers.h"

namespace tvl::mcp::client {
namespace {

using tvl::test::IsError;
using Kind = tvl::error::Kind;

// Shared by the two ways to run out, a refused charge and a refused frame grant.
const char* kMemoryText = "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。";

// A source with a fixed reading; nullopt stands for a system that gives none.
MemorySource available(std::optional<std::uint64_t> bytes) {
  return [bytes] { return bytes; };
}

TEST(McpMemory, BudgetIsAnEighthOrTheFallback) {
  // Without a reading the budget is a fixed 128 MiB. With one it is an eighth: 8000 / 8 = 1000.
  EXPECT_EQ(memory_budget(available(std::nullopt)), 134'217'728u);
  EXPECT_EQ(memory_budget(available(8000)), 1000u);
  // The real reading works too.
  EXPECT_GT(memory_budget({}), 0u);
}

TEST(McpMemory, FrameGrantsTakeAQuarterOfTheFreeBudget) {
  const std::uint64_t before = reserved_mcp_memory().load();
  struct Case {
    std::uint64_t limit;
    // nullopt means that the grant must be refused.
    std::optional<std::uint64_t> frame;
  } cases[] = {{134'217'728, 16'777'216}, {65'536, 16'384}, {32'767, std::nullopt}, {32'768, 8'192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The limit counts against the shared counter, so `before` is added to leave exactly c.limit
    // free. A quarter of 134,217,728 is over the maximum and is cut to 16,777,216; 65,536 gives
    // 16,384; 32,768 gives the minimum of 8,192; 32,767 gives 8,191 and is refused.
    auto m = McpMemory::with_limit(c.limit + before);
    auto frame = m.frame_bytes(kMaxFrame);
    if (!c.frame) {
      EXPECT_THAT(frame, IsError(Kind::Invalid, kMemoryText));
      // A refusal must leave no charge behind, or repeated attempts would eat up the budget.
      EXPECT_EQ(m.charged(), 0u);
      continue;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, *c.frame);
    // Twice the frame is charged, so a grant of 8,192 holds 16,384.
    EXPECT_EQ(m.charged(), *c.frame * 2);
    EXPECT_EQ(reserved_mcp_memory().load(), before + *c.frame * 2);
  }
  // Each `m` gave back its charge when its turn of the loop ended.
  EXPECT_EQ(reserved_mcp_memory().load(), before);
}

TEST(McpMemory, ChargesUpToTheLimitExactly) {
  const std::uint64_t before = reserved_mcp_memory().load();
  auto m = McpMemory::with_limit(before + 1000);
  TVL_EXPECT_OK(m.charge(1000));
  EXPECT_THAT(m.charge(1), IsError(Kind::Invalid, kMemoryText));
  auto other = McpMemory::with_limit(~0ull);
  // The sum must not wrap. With before + 1000 already held, adding 2^64 - 1 in 64 bits would come
  // to before + 999 and seem to fit.
  EXPECT_THAT(other.charge(~0ull), IsError(Kind::Invalid, kMemoryText));
  McpMemory idle;
  // Neither the refused charges nor an object that was never charged changed the counter.
  EXPECT_EQ(reserved_mcp_memory().load(), before + 1000);
  { McpMemory moved = std::move(m); }
  // The charge moved with the object and was returned when `moved` went out of scope, although `m`
  // itself still exists.
  EXPECT_EQ(reserved_mcp_memory().load(), before);
}

TEST(FrameLimit, ErrorNamesTheExceededLimitAndOverflowWins) {
  runtime::CancellationToken connection;
  FrameLimit limit(kMaxFrame, "stdio 单条消息", connection);
  EXPECT_EQ(limit.error().detail(), "MCP stdio 单条消息超过本连接的传输上限（16777216 字节），连接已关闭。");
  EXPECT_THAT(limit.prefer_overflow(AppError::other("x")), IsError(Kind::Other, "x"));
  // Copies share one state: the overflow recorded through `copy` is seen through `limit`.
  FrameLimit copy = limit;
  copy.overflow(20'000);
  // The first overflow stands, so the message below names 20,000 and not 30,000.
  copy.overflow(30'000);
  EXPECT_TRUE(limit.overflowed());
  EXPECT_TRUE(connection.is_cancelled());
  EXPECT_THAT(limit.prefer_overflow(AppError::other("x")),
              IsError(Kind::Invalid, "MCP stdio 单条消息超过本连接的传输上限（20000 字节），连接已关闭。"));
}

// Writes `chunks` into a pipe one after another and reads each back
// through a frame reader of `limit` bytes.
std::vector<Result<std::size_t>> read_through(std::uint64_t limit, const std::vector<std::string>& chunks,
                                              FrameLimit** out_limit = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Static so that the pointer given out through out_limit is still valid after the return. The
  // next call replaces the object, so results have to be checked before then.
  static std::optional<FrameLimit> frame;
  frame.emplace(limit, "stdio 单条消息", runtime::CancellationToken());
  if (out_limit) *out_limit = &*frame;
  StdioFrameReader reader(fds[0], *frame, McpMemory());
  std::vector<Result<std::size_t>> results;
  for (const auto& c : chunks) {
    EXPECT_EQ(::write(fds[1], c.data(), c.size()), static_cast<ssize_t>(c.size()));
    // Larger than the chunk, so one read can take all of it. Each chunk is written before its
    // read, which keeps the read from blocking.
    std::vector<char> buf(c.size() + 16);
    results.push_back(reader.read(std::span<char>(buf.data(), buf.size())));
  }
  ::close(fds[1]);
  return results;
}

TEST(StdioFrameReader, MeasuresLinesWithTheirNewlineAcrossReads) {
  {
    // Nine characters and the newline are 10 bytes, exactly the limit.
    auto r = read_through(10, {"123456789\n"});
    ASSERT_TRUE(r[0]);
    EXPECT_EQ(*r[0], 10u);
  }
  {
    // Two lines in one read, each measured from zero; then one line split.
    auto r = read_through(10, {"12345678\n123456789\n", "12345", "6789\n"});
    // The first read returns 9 + 10 = 19 bytes and still passes, since the limit holds for a line
    // and not for a read.
    for (auto& x : r) TVL_EXPECT_OK(x);
  }
  {
    FrameLimit* limit = nullptr;
    // "12345" passes as an unfinished line of 5 bytes. The second chunk brings that same line to
    // 11 with its newline, one over the limit.
    auto r = read_through(10, {"12345", "67890\n"}, &limit);
    TVL_EXPECT_OK(r[0]);
    EXPECT_THAT(r[1], IsError(Kind::Io, ::testing::HasSubstr("MCP stdio frame exceeds size limit")));
    EXPECT_TRUE(limit->overflowed());
    EXPECT_EQ(limit->exceeded(), 10u);
    EXPECT_TRUE(limit->connection().is_cancelled());
  }
}

TEST(StdioFrameReader, InterruptEndsABlockedRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  StdioFrameReader reader(fds[0], FrameLimit(100, "stdio 单条消息", {}), McpMemory());
  // Comes before the read, so it has to stay in effect. The pipe is empty and its write end open,
  // so a plain read would wait for ever; this one returns 0, as at the end of the input.
  reader.interrupt();
  char buf[8];
  auto n = reader.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ::close(fds[1]);
}

TEST(JsonBytes, CountsTheCompactTextExactly) {
  // Covers escapes, a two-byte character, empty containers and the largest unsigned and smallest
  // signed 64-bit numbers, where a count of bytes or digits easily slips.
  const char* texts[] = {R"({"a":[1,-2,3.5,true,null,"x\"\n\u0001é"],"b":{}})", R"([])", R"("")", R"(18446744073709551615)",
                         R"(-9223372036854775808)"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto v = *json::parse(t);
    auto compact = *json::to_text(v);
    EXPECT_EQ(json_bytes(v, compact.size()), compact.size());
    // The second argument is a ceiling: the exact size passes, one less gives nullopt. For [] that
    // means 2 passes and 1 does not.
    EXPECT_EQ(json_bytes(v, compact.size() - 1), std::nullopt);
  }
}

TEST(JsonHeapBytes, FollowsTheEstimateRule) {
  EXPECT_EQ(json_heap_bytes(json::Value()), 0u);
  EXPECT_EQ(json_heap_bytes(json::Value(true)), 0u);
  EXPECT_EQ(json_heap_bytes(json::Value(12)), 0u);
  auto object = *json::parse(R"({"abcd":null})");
  // A member counts its key's capacity and a fixed 224; the null value adds nothing. Capacity is
  // used and not length, because that is what the string has allocated.
  EXPECT_EQ(json_heap_bytes(object), object.members()[0].key.capacity() + 224);
  auto array = *json::parse(R"(["x"])");
  // 32 bytes for each slot the array has allocated, used or not, plus what the string inside has
  // allocated.
  EXPECT_EQ(json_heap_bytes(array), 32 * array.items().capacity() + array.items()[0].as_string().capacity());
}

}  // namespace
}  // namespace tvl::mcp::client
