// The MCP memory budget, its holders, frame limits and size estimates.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "agent/sse/sse.h"
#include "mcp/client/client_impl.h"
#include "mcp/client/memory.h"

namespace tvl::mcp::client {

using detail::kMax;
using detail::sat_add;

// Keeps what MCP servers send within one process-wide byte budget. Each McpMemory adds its
// reservations to a shared atomic counter, compares the total with its own limit and gives back
// its share when destroyed. StdioFrameReader holds such a reservation while it measures lines, and
// a line that is too long goes to FrameLimit, which cancels the connection. json_bytes and
// json_heap_bytes estimate a message's cost, as text and as a parsed value, without building
// anything.
std::atomic<std::uint64_t>& reserved_mcp_memory() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The model client's budget rule, whose fallback the header repeats.
static_assert(kUnknownMemoryBudget == agent::sse::kFallbackBudget);

std::uint64_t memory_budget(const MemorySource& source) {
  return agent::sse::response_memory_budget(source ? source() : agent::sse::available_memory());
}

AppError memory_error() { return AppError::invalid("MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。"); }

AppError single_frame_error(std::string_view label, std::uint64_t limit) {
  return AppError::invalid(fmt::format("MCP {}超过本连接的单帧处理预算（{} 字节）。请缩小单次结果或减少并发。", label, limit))
      .keyed("mcp.frame_over_budget", {{"what", std::string(label)}, {"bytes", std::to_string(limit)}});
}

// ---- McpMemory -----------------------------------------------------------------------

McpMemory& McpMemory::operator=(McpMemory&& o) noexcept {
  if (this != &o) {
    // The old reservation is returned before the new one is taken over. Zeroing the source then
    // keeps its destructor from returning the same bytes again.
    if (charged_) reserved_mcp_memory().fetch_sub(charged_);
    limit_ = o.limit_;
    charged_ = o.charged_;
    o.charged_ = 0;
  }
  return *this;
}

McpMemory::~McpMemory() {
  if (charged_) reserved_mcp_memory().fetch_sub(charged_);
}

Result<void> McpMemory::charge(std::uint64_t n) {
  auto& counter = reserved_mcp_memory();
  std::uint64_t used = counter.load();
  for (;;) {
    // The counter covers all holders, so this one can be refused because of what others reserved.
    // The first test keeps the sum from wrapping. A failed exchange reloads the counter, and the
    // limit is checked again.
    if (used > kMax - n || used + n > limit_) return std::unexpected(memory_error());
    if (counter.compare_exchange_weak(used, used + n)) break;
  }
  charged_ += n;
  return {};
}

// Half of the free budget is shared out at two bytes per frame byte. With 128 MiB free and two
// frames, each may have 64 MiB / 4 = 16 MiB, and 64 MiB is reserved. A single frame needs at least
// 32,768 free bytes to reach the minimum.
Result<std::uint64_t> McpMemory::frame_bytes(std::uint64_t max, std::uint64_t frames) {
  if (frames == 0) frames = 1;
  auto& counter = reserved_mcp_memory();
  std::uint64_t used = counter.load();
  for (;;) {
    // Other holders may have a higher limit, so the counter can already exceed this one; a plain
    // subtraction would wrap to a huge value.
    std::uint64_t free = used <= limit_ ? limit_ - used : 0;
    std::uint64_t frame = std::min<std::uint64_t>((free / 2) / (2 * frames), max);
    if (frame < kMinFrame) return std::unexpected(memory_error());
    std::uint64_t cost = frame * 2 * frames;
    if (counter.compare_exchange_weak(used, used + cost)) {
      charged_ += cost;
      return frame;
    }
  }
}

// ---- FrameLimit ----------------------------------------------------------------------

FrameLimit::FrameLimit(std::uint64_t limit, std::string label, runtime::CancellationToken connection)
    : state_(std::make_shared<State>()), limit_(limit) {
  state_->label = std::move(label);
  state_->connection = std::move(connection);
}

AppError FrameLimit::error() const {
  std::uint64_t n = state_->exceeded.load();
  const std::uint64_t bytes = n ? n : limit_;
  return AppError::invalid(fmt::format("MCP {}超过本连接的传输上限（{} 字节），连接已关闭。", state_->label, bytes))
      .keyed("mcp.transfer_limit_exceeded", {{"what", state_->label}, {"bytes", std::to_string(bytes)}});
}

AppError FrameLimit::prefer_overflow(AppError e) const { return overflowed() ? error() : std::move(e); }

void FrameLimit::overflow(std::uint64_t limit) const {
  std::uint64_t zero = 0;
  // Zero means no overflow yet, so the exchange succeeds only for the first caller and the
  // reported size stays fixed.
  state_->exceeded.compare_exchange_strong(zero, limit);
  // Set before the connection is cancelled, so a caller woken by that cancellation already finds
  // overflowed() true and prefer_overflow returns the size error.
  state_->overflowed.cancel();
  state_->connection.cancel();
}

// ---- StdioFrameReader ----------------------------------------------------------------

StdioFrameReader::StdioFrameReader(process::Pipe out, FrameLimit limit, McpMemory memory)
    : out_(std::move(out)), limit_(std::move(limit)), memory_(std::move(memory)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StdioFrameReader::StdioFrameReader(int fd, FrameLimit limit, McpMemory memory)
    : StdioFrameReader(process::Pipe(fd), std::move(limit), std::move(memory)) {}

StdioFrameReader::~StdioFrameReader() {
  if (wake_ >= 0) ::close(wake_);
}

// May be called while another thread is blocked in poll. The eventfd is never drained, so each
// later read returns 0 as well.
void StdioFrameReader::interrupt() {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

Result<std::size_t> StdioFrameReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    pollfd fds[2] = {{out_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(std::error_code(errno, std::generic_category()), "poll"));
    }
    // Checked before the pipe, so an interrupt wins even when output is waiting.
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) return 0;
    // Any event ends the wait, not just POLLIN: a closed pipe may report only a hang-up, and the
    // read below turns that into end of stream.
    if (fds[0].revents) break;
  }
  auto n = out_.read(buffer);
  if (!n || *n == 0) return n;
  // Each byte counts toward the current line, the newline included; a line
  // split over many reads is measured whole.
  const std::uint64_t limit = limit_.limit();
  const char* p = buffer.data();
  const char* end = p + *n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    std::uint64_t run = (nl ? nl + 1 : end) - p;
    // With a limit of 10, six bytes followed by four and a newline make 6 + 5 = 11 and overflow;
    // three and a newline make exactly 10 and pass. The test runs before the count is stored, so
    // an unfinished line is stopped as soon as it grows too long.
    if (line_bytes_ + run > limit) {
      limit_.overflow(limit);
      return std::unexpected(AppError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                          "MCP stdio frame exceeds size limit"));
    }
    if (nl) {
      line_bytes_ = 0;
      p = nl + 1;
    } else {
      line_bytes_ += run;
      p = end;
    }
  }
  return n;
}

// ---- size estimates ------------------------------------------------------------------

namespace {

// Keeps used at or below limit, so the subtraction cannot wrap. With limit 10 and used 8, adding 3
// is refused and used stays 8.
struct Counter {
  std::uint64_t limit;
  std::uint64_t used = 0;
  bool add(std::uint64_t n) {
    if (n > limit - used) return false;
    used += n;
    return true;
  }
};

std::uint64_t digits(std::uint64_t v) {
  std::uint64_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

std::uint64_t string_bytes(std::string_view s) {
  std::uint64_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

bool count(const json::Value& v, Counter& c) {
  switch (v.type()) {
    case json::Type::Null: return c.add(4);
    case json::Type::Bool: return c.add(v.as_bool() ? 4 : 5);
    case json::Type::Unsigned: return c.add(digits(v.as_unsigned()));
    case json::Type::Signed: {
      std::int64_t s = v.as_signed();
      // The smallest 64-bit value has no positive counterpart, so negating it would overflow; its
      // magnitude is given directly. The extra 1 below is the minus sign.
      std::uint64_t mag = s == std::numeric_limits<std::int64_t>::min() ? (1ull << 63) : static_cast<std::uint64_t>(-s);
      return c.add(1 + digits(mag));
    }
    case json::Type::Double: return c.add(json::format_double(v.as_double()).size());
    case json::Type::String: return c.add(string_bytes(v.as_string()));
    case json::Type::Array: {
      const auto& items = v.items();
      // Two brackets and the commas between items, charged before descending so that a huge array
      // fails early. [1,22] costs 3 + 1 + 2 = 6.
      if (!c.add(2 + (items.empty() ? 0 : items.size() - 1))) return false;
      for (const auto& item : items)
        if (!count(item, c)) return false;
      return true;
    }
    case json::Type::Object: {
      const auto& members = v.members();
      if (!c.add(2 + (members.empty() ? 0 : members.size() - 1))) return false;
      for (const auto& m : members) {
        // The extra byte is the colon: {"a":1} costs 2 + 4 + 1 = 7.
        if (!c.add(string_bytes(m.key) + 1)) return false;
        if (!count(m.value, c)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::optional<std::uint64_t> json_bytes(const json::Value& value, std::uint64_t limit) {
  Counter c{limit};
  if (!count(value, c)) return std::nullopt;
  return c.used;
}

// Sums saturate at the maximum instead of wrapping, so an enormous value never looks small. An
// array with capacity 4 holding three numbers counts 4 * 32 = 128, because unused slots take
// memory too.
std::uint64_t json_heap_bytes(const json::Value& v) {
  switch (v.type()) {
    case json::Type::String: return v.as_string().capacity();
    case json::Type::Array: {
      const auto& items = v.items();
      std::uint64_t n = items.capacity() > kMax / 32 ? kMax : 32 * items.capacity();
      for (const auto& item : items) n = sat_add(n, json_heap_bytes(item));
      return n;
    }
    case json::Type::Object: {
      std::uint64_t n = 0;
      for (const auto& m : v.members()) n = sat_add(sat_add(n, m.key.capacity() + 224), json_heap_bytes(m.value));
      return n;
    }
    default: return 0;
  }
}

}  // namespace tvl::mcp::client
