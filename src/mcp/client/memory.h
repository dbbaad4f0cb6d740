#pragma once
// tvl::mcp::client memory — the one budget of everything MCP servers send:
// the process-wide counter of reserved bytes, reservation holders
// (`McpMemory`), the per-connection frame limit whose overflow closes the
// connection (`FrameLimit`), the reader that enforces it on a child's
// standard output (`StdioFrameReader`) and the size estimators that turn a
// message into a byte count before it is kept.
//
// The budget is an eighth of the available memory (agent::sse's reading,
// behind `MemorySource` so that tests can set it), or 128 MiB when unknown,
// taken afresh by every holder.
//
// Thread safety: the counter is changed only by compare-and-swap additions
// and atomic subtraction; no lock anywhere. A holder belongs to one thread
// at a time; FrameLimit copies share their state and may be used from any
// thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "mcp/protocol/protocol.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"

namespace tvl::mcp::client {

// RESERVED_MCP_MEMORY: bytes reserved by all MCP connections and operations.
std::atomic<std::uint64_t>& reserved_mcp_memory();

inline constexpr std::uint64_t kUnknownMemoryBudget = 134'217'728;
inline constexpr std::uint64_t kMaxFrame = 16'777'216;
inline constexpr std::uint64_t kMinFrame = 8'192;

// Where the available memory is read. Empty means agent::sse::available_memory.
using MemorySource = std::function<std::optional<std::uint64_t>()>;
// An eighth of what `source` reports, or kUnknownMemoryBudget.
std::uint64_t memory_budget(const MemorySource& source);

// Invalid "MCP 当前可用内存预算不足；请减少并发操作或缩小单次请求。".
AppError memory_error();

// One reservation holder. Destroying it returns what it charged.
class McpMemory {
 public:
  explicit McpMemory(const MemorySource& source = {}) : limit_(memory_budget(source)) {}
  static McpMemory with_limit(std::uint64_t limit) {
    McpMemory m;
    m.limit_ = limit;
    return m;
  }
  McpMemory(McpMemory&& o) noexcept : limit_(o.limit_), charged_(o.charged_) { o.charged_ = 0; }
  McpMemory& operator=(McpMemory&& o) noexcept;
  McpMemory(const McpMemory&) = delete;
  McpMemory& operator=(const McpMemory&) = delete;
  ~McpMemory();

  // Reserves exactly `n` bytes, or the memory error (nothing reserved).
  Result<void> charge(std::uint64_t n);
  // Grants one frame of at most `max` bytes (a quarter of the free budget
  // for one frame) and reserves 2 × frame × frames; below 8,192 it is the
  // memory error.
  Result<std::uint64_t> frame_bytes(std::uint64_t max, std::uint64_t frames = 1);

  std::uint64_t limit() const { return limit_; }
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t charged() const { return charged_; }

 private:
  std::uint64_t limit_ = kUnknownMemoryBudget;
  std::uint64_t charged_ = 0;
};

// The size limit of one kind of frame on one connection. Copies share the
// overflow state.
class FrameLimit {
 public:
  FrameLimit(std::uint64_t limit, std::string label, tvl::runtime::CancellationToken connection);

  // Invalid "MCP {label}超过本连接的传输上限（{n} 字节），连接已关闭。", n the
  // exceeded limit, or the limit before any overflow.
  AppError error() const;
  // error() once overflowed, else `e` unchanged.
  AppError prefer_overflow(AppError e) const;
  // Records an overflow of `limit` bytes (the first one wins) and cancels
  // the overflow and connection tokens.
  void overflow(std::uint64_t limit) const;

  bool overflowed() const { return state_->overflowed.is_cancelled(); }
  const tvl::runtime::CancellationToken& overflowed_token() const { return state_->overflowed; }
  const tvl::runtime::CancellationToken& connection() const { return state_->connection; }
  std::uint64_t exceeded() const { return state_->exceeded.load(); }
  std::uint64_t limit() const { return limit_; }
  const std::string& label() const { return state_->label; }

 private:
  struct State {
    std::string label;
    tvl::runtime::CancellationToken overflowed;
    std::atomic<std::uint64_t> exceeded{0};
    tvl::runtime::CancellationToken connection;
  };
  std::shared_ptr<State> state_;
  std::uint64_t limit_;
};

// The reader over a stdio server's standard output: a line longer than the
// frame limit (its newline included) overflows the connection. Holds the
// connection's frame reservation for its whole life.
class StdioFrameReader final : public protocol::ByteReader {
 public:
  StdioFrameReader(process::Pipe out, FrameLimit limit, McpMemory memory);
  ~StdioFrameReader() override;
  // Over any descriptor (benchmarks and tests); the reader owns it.
  StdioFrameReader(int fd, FrameLimit limit, McpMemory memory);

  // Bytes read, 0 at the end of the stream (or after interrupt()); Io
  // "MCP stdio frame exceeds size limit" on an overflow, with every byte
  // of that read dropped.
  Result<std::size_t> read(std::span<char> buffer) override;
  void interrupt() override;

  std::uint64_t line_bytes() const { return line_bytes_; }

 private:
  process::Pipe out_;
  FrameLimit limit_;
  McpMemory memory_;
  std::uint64_t line_bytes_ = 0;
  int wake_ = -1;  // eventfd
};

// The compact JSON size of `value`, or none when it exceeds `limit` bytes.
// Counts without building the text and stops at the first byte too many.
std::optional<std::uint64_t> json_bytes(const json::Value& value, std::uint64_t limit);
// An estimate of a parsed value's memory: strings their capacity, arrays 32
// per slot plus elements, objects per member its key's capacity + 224 +
// the value; scalars 0.
std::uint64_t json_heap_bytes(const json::Value& value);

// Invalid "MCP {label}超过本连接的单帧处理预算（{limit} 字节）。请缩小单次结果或减少并发。".
AppError single_frame_error(std::string_view label, std::uint64_t limit);

}  // namespace tvl::mcp::client
