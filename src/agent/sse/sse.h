#pragma once
// tvl::agent::sse — decoding chat-completions replies within a memory budget.
//
// Owns:
//  * the memory budget of model replies: `available_memory` (what the
//    machine and the process's cgroups can still spare), the per-request
//    budget derived from it, the process-wide counter of bytes reserved by
//    all replies in flight (`reserved_model_memory`), and the bounded holders
//    through which every byte of a reply is kept: `ResponseMemory` (a share
//    of the budget), `ResponseBuffer` (bytes), `append_response_text` (text
//    growth) and `json_heap_estimate` (parsed JSON). A reservation that would
//    take the counter past the budget is refused before anything is
//    allocated, with the one memory error (`response_memory_error`);
//  * the provider errors: finding the error object in a reply
//    (`provider_error_envelope`), turning it into an application error with a
//    bounded text (`provider_error`), and the context-length tests;
//  * the streamed reply: `SseDecoder` splits server-sent events at any byte
//    boundary, `Completion` accumulates text, reasoning, usage and tool calls
//    from their fragments and hands every new piece of text out as a `Delta`;
//    `Completion::from_buffered_json` reads a non-streamed reply;
//    `Completion::validate` decides whether a finished reply is whole enough
//    for its tool calls to run;
//  * the API-key redaction of error texts (`redact_model_error`,
//    `completion_error`), which the model client shares.
//
// Thread safety: a decoder, a completion and a delta belong to one thread at
// a time. The only shared state is the reservation counter, changed only by
// atomic compare-and-swap (reserving) and atomic subtraction (releasing); no
// lock is taken anywhere in this module. The context-length pattern is
// compiled once, on first use, and shared read-only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"

namespace tvl::agent::sse {

// ---- memory budget -------------------------------------------------------------

// Bytes reserved right now by every model reply of the process together.
std::atomic<std::uint64_t>& reserved_model_memory();

// The budget of one request when the available memory cannot be determined.
inline constexpr std::uint64_t kFallbackBudget = 128ull << 20;
// A line or data buffer whose capacity grew beyond this gives its storage
// back after use instead of keeping it for the next event.
inline constexpr std::size_t kKeepBufferCapacity = 64 * 1024;

// Where `available_memory` reads from. The defaults are the real files;
// tests point them at a directory of their own.
struct MemorySources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// Bytes this process may still use: MemAvailable of meminfo, lowered by the
// room left under every cgroup level's memory.max from the process's cgroup
// up to the root. A level's usage is memory.current less its reclaimable
// inactive page cache ("inactive_file" of memory.stat), so a cgroup whose
// page cache fills its limit on a healthy machine does not read as full.
// Nothing when meminfo has no usable MemAvailable line. Never fails.
std::optional<std::uint64_t> available_memory(const MemorySources& sources = {});

// One eighth of the available memory, or kFallbackBudget when unknown.
std::uint64_t response_memory_budget(std::optional<std::uint64_t> available);

// Invalid "模型回复超出本机可安全处理的内存，未执行工具调用".
AppError response_memory_error();

// A holder's share of the budget: what it reserved from the counter and
// gives back when destroyed. Move-only.
class ResponseMemory {
 public:
  // A share against the process-wide counter.
  explicit ResponseMemory(std::uint64_t budget) : ResponseMemory(reserved_model_memory(), budget) {}
  ResponseMemory(std::atomic<std::uint64_t>& counter, std::uint64_t budget) : counter_(&counter), budget_(budget) {}
  ResponseMemory(ResponseMemory&& other) noexcept;
  ResponseMemory& operator=(ResponseMemory&& other) noexcept;
  ResponseMemory(const ResponseMemory&) = delete;
  ResponseMemory& operator=(const ResponseMemory&) = delete;
  ~ResponseMemory();

  // Reserves exactly `n` more bytes, or fails with the memory error when the
  // counter plus `n` would overflow or exceed the budget.
  Result<void> grow(std::uint64_t n);
  // Reserves as much of `wanted` as the budget has room for, but at least
  // `at_least` (else the memory error). Returns what was reserved.
  Result<std::uint64_t> grow_within(std::uint64_t at_least, std::uint64_t wanted);
  // Gives back `n` bytes of this share (at most what it holds).
  void release(std::uint64_t n);
  // Gives back everything.
  void reset() { release(reserved_); }

  // The parse reservation of a JSON text: twice its length plus a structure
  // estimate (128 per ",", ":" or "[" and 1,024 per "{" outside strings).
  static Result<ResponseMemory> json(std::atomic<std::uint64_t>& counter, std::uint64_t budget,
                                     std::string_view text);

  std::uint64_t reserved() const { return reserved_; }
  std::uint64_t budget() const { return budget_; }
  std::atomic<std::uint64_t>& counter() const { return *counter_; }
  // What the budget has left right now.
  std::uint64_t room() const;

 private:
  std::atomic<std::uint64_t>* counter_;
  std::uint64_t budget_ = 0;
  std::uint64_t reserved_ = 0;
};

// The structure part of ResponseMemory::json's estimate (saturating).
std::uint64_t json_structure_estimate(std::string_view text);

// A growable byte buffer whose reservation always equals its capacity.
// Growth doubles while the budget has room, then takes exactly what is left,
// so a reply that fits is never refused for over-allocation. Move-only.
class ResponseBuffer {
 public:
  explicit ResponseBuffer(std::uint64_t budget) : memory_(budget) {}
  ResponseBuffer(std::atomic<std::uint64_t>& counter, std::uint64_t budget) : memory_(counter, budget) {}
  ResponseBuffer(ResponseBuffer&& other) noexcept;
  ResponseBuffer& operator=(ResponseBuffer&& other) noexcept;

  // Appends the bytes, growing within the budget first (memory error).
  Result<void> extend(std::string_view bytes);
  // Empties the buffer, keeping its storage.
  void clear() { size_ = 0; }
  // Empties it and gives the storage and its reservation back.
  void release_storage();
  // clear() while the capacity is at most kKeepBufferCapacity, else
  // release_storage().
  void recycle();

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t reserved() const { return memory_.reserved(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  ResponseMemory memory_;
};

// Appends `piece` to `text`, a text whose heap storage is charged to
// `share`. Growth follows ResponseBuffer's rule and is reserved before the
// storage is enlarged; on failure nothing changes.
Result<void> append_response_text(ResponseMemory& share, std::string& text, std::string_view piece);
// The bytes a text's heap storage occupies (0 while it fits in place).
std::uint64_t text_heap_size(const std::string& text);

// Estimated memory of a parsed value (saturating): an object 1,024 plus
// 128 + key capacity + value per member; an array 32 per element slot plus
// the elements; a string its capacity; scalars 0.
std::uint64_t json_heap_estimate(const json::Value& value);

// ---- provider errors -----------------------------------------------------------

// Labels of provider_error.
inline constexpr std::string_view kStreamErrorLabel = "模型服务返回流式错误";
inline constexpr std::string_view kReplyErrorLabel = "模型服务返回错误";
// Error details of a provider error, and error bodies, are cut at this size.
inline constexpr std::size_t kErrorDetailLimit = 64 * 1024;

// The error object of a reply: a non-null "error" member; else the "error"
// of the first choice whose finish_reason is "error" and whose index is
// missing or 0; else none (always none for a value that is not an object).
const json::Value* provider_error_envelope(const json::Value& value);

// The service's error as an application error: the label, a line feed and
// the details pretty-printed with sorted keys, or the label followed by
// "（错误详情超过 64 KiB，已省略）" when that text would pass 64 KiB. Kind
// ContextLength when `envelope` passes is_provider_context_length_error,
// else Other. The text is not redacted here.
AppError provider_error(std::string_view label, const json::Value& details, const json::Value* envelope);

// "context_length_exceeded" as code, type, error_type or metadata.error_type;
// else the context-length pattern on the value (a string) or its "message".
bool is_provider_context_length_error(const json::Value& value);

// Whether the text opens with one of the context-length phrases (case
// insensitive, leading white space allowed, anything may follow).
bool is_context_length_message(std::string_view text);

// ---- redaction -----------------------------------------------------------------

// Marker appended to an error text cut at 64 KiB.
inline constexpr std::string_view kTruncatedNote = "\n（错误详情超过 64 KiB，已截断）";

// Replaces the key (in its JSON-escaped form, and raw when that differs) by
// "[REDACTED]"; then cuts the text at 64 KiB on a character boundary and
// appends kTruncatedNote when the source was truncated (always) or when the
// text is longer than 64 KiB. An absent or empty key redacts nothing.
std::string redact_model_error(std::string_view text, std::optional<std::string_view> api_key, bool truncated);

// An error found while decoding or checking a streamed reply, as the client
// reports it: Cancelled stays; ContextLength keeps its kind with a redacted
// text; every other kind becomes Other with its redacted display text. A
// refusal under its own catalog key keeps that key (its arguments redacted),
// so the window still tells it in its language.
AppError completion_error(const AppError& error, std::optional<std::string_view> api_key);

// `told`, a failure retold from `from`, under `from`'s own catalog key and
// redacted arguments when it has one; `told` unchanged when `from` is
// presented only under a generic key.
AppError with_key_of(AppError told, const AppError& from, std::optional<std::string_view> api_key);

// ---- replies -------------------------------------------------------------------

// One tool call being assembled, in its fragments' arrival order.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text, not parsed

  // {"id":…, "type":"function", "function":{"name":…, "arguments":"…"}}.
  json::Value as_json() const;
  bool operator==(const ToolCall&) const = default;
};

// New reply and reasoning text of one event. Holds a share of the budget for
// its two copies until it is destroyed. Move-only.
class Delta {
 public:
  explicit Delta(ResponseMemory memory) : memory_(std::move(memory)) {}

  const std::string& text() const { return text_; }
  const std::string& reasoning() const { return reasoning_; }
  // True when it carries neither reply nor reasoning text.
  bool empty() const { return text_.empty() && reasoning_.empty(); }

  Result<void> append_text(std::string_view piece) { return append_response_text(memory_, text_, piece); }
  Result<void> append_reasoning(std::string_view piece) {
    return append_response_text(memory_, reasoning_, piece);
  }
  const ResponseMemory& memory() const { return memory_; }

 private:
  std::string text_;
  std::string reasoning_;
  ResponseMemory memory_;
};

// Receives each Delta that carries text. Its error stops the stream and is
// returned unchanged.
using DeltaSink = std::function<Result<void>(Delta)>;

// What a finished reply is checked for before it is handed back.
enum class ReplyCheck : std::uint8_t {
  // `validate`, and a non-streamed reply must bring text or tool calls: the
  // reply of a turn, whose tool calls may run.
  Whole,
  // Only that the reply ended and its shape could be read; the caller judges
  // its finish reason, text and tool calls itself (the summarizer, which
  // ignores tool calls and has its own message for an unfinished reply).
  Ended,
};

// One reply, streamed or buffered. Everything it keeps is charged to its
// share of the budget, released when it is destroyed. Move-only.
class Completion {
 public:
  // An empty completion for a streamed attempt.
  explicit Completion(std::uint64_t budget) : Completion(reserved_model_memory(), budget) {}
  Completion(std::atomic<std::uint64_t>& counter, std::uint64_t budget) : memory_(counter, budget) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  // A non-streamed reply body: a finished completion checked as `check`
  // says, or the error of reading, of the service, or of that check.
  static Result<Completion> from_buffered_json(std::string_view body, std::atomic<std::uint64_t>& counter,
                                               std::uint64_t budget, ReplyCheck check = ReplyCheck::Whole);

  // Takes in the data of one event: "[DONE]" ends the reply; any other data
  // must be a chunk object (or carry a provider error). Returns the new text
  // (possibly empty).
  Result<Delta> accept(std::string_view data);

  // A finished reply is whole: "[DONE]" arrived, the finish reason is "stop"
  // without tool calls or "tool_calls" with some, and every call has an id
  // (1-256 bytes, unique), a name (1-128 bytes) and object arguments.
  Result<void> validate() const;
  // validate(), then copies of the tool calls in ascending index order.
  Result<std::vector<ToolCall>> calls() const;
  // Copies of the whole reply and reasoning text as one Delta, charged to
  // the same budget.
  Result<Delta> buffered_delta() const;

  const std::string& content() const { return content_; }
  const std::string& reasoning() const { return reasoning_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  const std::optional<json::Value>& usage() const { return usage_; }
  const std::map<std::uint64_t, ToolCall>& tool_calls() const { return tool_calls_; }
  bool done() const { return done_; }
  const ResponseMemory& memory() const { return memory_; }

 private:
  Result<void> set_finish_reason(std::string_view reason);
  Result<void> set_usage(json::Value usage);
  Result<void> add_tool_call_fragment(const json::Value& entry);

  std::string content_;
  std::string reasoning_;
  std::optional<std::string> finish_reason_;
  std::optional<json::Value> usage_;
  ResponseMemory memory_;
  std::map<std::uint64_t, ToolCall> tool_calls_;
  std::uint64_t usage_reserve_ = 0;
  bool done_ = false;
};

// Budget charged for each new tool call besides its texts.
inline constexpr std::uint64_t kToolCallReserve = 208;

// Splits a server-sent-events body into events, chunk by chunk, at any byte
// boundary. A line spanning chunks is copied into `line`; other lines are
// read in place. Move-only.
class SseDecoder {
 public:
  explicit SseDecoder(std::uint64_t budget) : SseDecoder(reserved_model_memory(), budget) {}
  SseDecoder(std::atomic<std::uint64_t>& counter, std::uint64_t budget)
      : line_(counter, budget), data_(counter, budget) {}

  // Feeds one chunk. Each complete event goes to `completion.accept` (its
  // errors through completion_error with the key); a Delta with text goes
  // to `sink`. After "[DONE]" the rest of the chunk is dropped. Errors of
  // the decoder itself (UTF-8, budget, cancellation) and of the sink are
  // returned unchanged.
  Result<void> push(std::string_view chunk, Completion& completion, const runtime::CancellationToken& token,
                    std::optional<std::string_view> api_key, const DeltaSink& sink);

  // Gives back the line and data buffers.
  void release();

 private:
  Result<void> take_line(std::string_view line, Completion& completion, const runtime::CancellationToken& token,
                         std::optional<std::string_view> api_key, const DeltaSink& sink, bool& finished);

  ResponseBuffer line_;
  ResponseBuffer data_;
  bool has_data_ = false;
};

}  // namespace tvl::agent::sse
