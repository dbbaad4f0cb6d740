#pragma once
// tvl::agent_attachment conversions — the registry of the document
// conversions each window has in flight, so that the page can cancel one
// while it waits or runs and a destroyed window stops all of its own.
//
// A conversion is keyed by (window label, conversion id). An entry is
// waiting (registered, stamped with the Env's steady clock) or running
// (holding the conversion's cancellation token). At most 64 entries live
// at once; a waiting entry 60 s or older is stale and swept by the next
// `register`, or refused by `start`. `ActiveConversion` is the guard of a
// running conversion: releasing it cancels the token and removes the entry.
//
// The converter lock lets one conversion at a time use the converter
// server; `wait_for_converter` races it with the conversion's token, token
// first.
//
// Locks: the table mutex is a leaf, held only for map operations, never
// across a wait. The converter lock is taken before the MCP connection
// slots and the database mutex. Safe from any thread; copies share the
// table and the lock.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/sync.h"

namespace tvl::env {
class Env;
}

namespace tvl::agent_attachment {

// A window label and a conversion id in its lower-case hyphenated form.
struct ConversionKey {
  std::string window;
  std::string id;
  auto operator<=>(const ConversionKey&) const = default;
};

// The failure value of the three attachment commands: {"code","message"}.
struct AttachmentConversionError {
  std::string code;  // "consent_required", "cancelled" or "conversion_failed"
  std::string message;

  // Cancelled: "cancelled" / "附件转换已取消。"; any other error:
  // "conversion_failed" with the error's display text.
  static AttachmentConversionError from(const AppError& error);
  bool operator==(const AttachmentConversionError&) const = default;
};
void json_write(json::Writer& w, const AttachmentConversionError& error);

// The id rule of the commands and the header: exactly 36 bytes, a
// hyphenated 8-4-4-4-12 UUID of either case; the lower-case form, else
// Invalid "附件转换标识无效。".
Result<std::string> parse_conversion_id(std::string_view text);

class AttachmentConversions;
namespace detail {
struct ConversionTable;
}

// The guard of one running conversion. Move-only; releasing it (or
// destroying it) cancels the token, then removes the key's entry.
class ActiveConversion {
 public:
  ActiveConversion(ActiveConversion&&) noexcept = default;
  ActiveConversion& operator=(ActiveConversion&&) noexcept;
  ~ActiveConversion();
  ActiveConversion(const ActiveConversion&) = delete;
  ActiveConversion& operator=(const ActiveConversion&) = delete;

  const ConversionKey& key() const { return key_; }
  const runtime::CancellationToken& token() const { return token_; }
  void release();

 private:
  friend class AttachmentConversions;
  ActiveConversion(ConversionKey key, std::shared_ptr<detail::ConversionTable> table, runtime::CancellationToken token)
      : key_(std::move(key)), table_(std::move(table)), token_(std::move(token)) {}
  ConversionKey key_;
  std::shared_ptr<detail::ConversionTable> table_;
  runtime::CancellationToken token_;
};

class AttachmentConversions {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::chrono::seconds kWaitingLimit{60};

  // An empty table; `env` (its steady clock) must outlive every copy.
  explicit AttachmentConversions(const env::Env& env);

  // Sweeps stale waiting entries, then adds a waiting one. Conflict
  // "等待转换的附件过多，请移除不需要的附件后重试。" at 64 entries, Conflict
  // "附件转换标识已使用。" for a present key.
  Result<void> register_key(const ConversionKey& key) const;
  // A fresh waiting entry becomes running with a new token, a child of
  // `parent` (the application's quit signal). Conflict "此附件已提交转换。"
  // for a running one; Cancelled for a stale (removed) or missing one.
  Result<ActiveConversion> start(const ConversionKey& key, const runtime::CancellationToken& parent = {}) const;
  // A running entry has its token cancelled (it stays until its conversion
  // ends); a waiting one is removed; a missing one is ignored.
  void cancel(const ConversionKey& key) const;
  // `cancel` for every entry of `window`.
  void cancel_window(std::string_view window) const;

  // The converter lock, or Cancelled when `token` fires first (looked at
  // before the lock on every wake-up).
  Result<runtime::SemaphorePermit> wait_for_converter(const runtime::CancellationToken& token) const;

  // Entries in the table, for tests and diagnostics.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::ConversionTable> state_;
};

// begin_agent_attachment: the id rule, then register (window, id).
Result<void> begin_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                                    std::string_view conversion_id);
// cancel_agent_attachment: the id rule, then cancel (window, id).
Result<void> cancel_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                                     std::string_view conversion_id);

}  // namespace tvl::agent_attachment
