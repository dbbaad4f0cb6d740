// The conversion table, its guard and the converter lock.

#include "mcp/agent_attachment/conversions.h"

#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/env/env.h"

namespace tvl::agent_attachment {

namespace detail {

// Keeps each conversion in one shared table from registration to release. An entry starts as
// Waiting, turns into Running when start finds it fresh, and goes when the ActiveConversion guard
// handed out by start is released. Cancelling removes a waiting entry but only signals a running
// one, so that key stays taken until its guard lets go. Copies of AttachmentConversions and live
// guards share the table, whose mutex covers each lookup and change; the one-permit converter
// semaphore lives beside the entries and is waited on without that mutex.
struct Waiting {
  env::SteadyClock::time_point since;
};
struct Running {
  runtime::CancellationToken token;
};

struct ConversionTable {
  explicit ConversionTable(const env::Env& e) : env(&e) {}
  const env::Env* env;
  mutable std::mutex mu;
  std::map<ConversionKey, std::variant<Waiting, Running>> entries;
  runtime::Semaphore converter{1};

  // Whole seconds since registration compared with the limit.
  bool stale(const Waiting& w) const {
    // The cast drops fractions: an entry 59.9 s old counts as 59 and is still fresh, one at 60.0 s
    // is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(env->steady_now() - w.since) >=
           AttachmentConversions::kWaitingLimit;
  }
};

}  // namespace detail

namespace {

bool id_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

AttachmentConversionError AttachmentConversionError::from(const AppError& error) {
  if (error.kind() == error::Kind::Cancelled) return {"cancelled", "附件转换已取消。"};
  return {"conversion_failed", error.display()};
}

void json_write(json::Writer& w, const AttachmentConversionError& e) {
  w.begin_object().field("code", e.code).field("message", e.message).end_object();
}

Result<std::string> parse_conversion_id(std::string_view text) {
  auto bad = [] { return std::unexpected(AppError::invalid("附件转换标识无效。")); };
  if (text.size() != 36) return bad();
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The hyphens of an 8-4-4-4-12 layout: 8, then 8+1+4 = 13, then 18 and 23. Every other
    // position must be a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? out[i] != '-' : !id_hex(out[i])) return bad();
    // One spelling per id, so upper-case and lower-case forms of the same UUID meet at the same
    // table key.
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

ActiveConversion& ActiveConversion::operator=(ActiveConversion&& o) noexcept {
  if (this != &o) {
    // The conversion held so far must go first: once key_ and table_ are overwritten, nothing
    // could remove its entry.
    release();
    key_ = std::move(o.key_);
    table_ = std::move(o.table_);
    token_ = std::move(o.token_);
  }
  return *this;
}

ActiveConversion::~ActiveConversion() { release(); }

void ActiveConversion::release() {
  // table_ is null after a move or an earlier release, which makes a second release, or the
  // destructor after one, do nothing.
  if (!table_) return;
  // Cancelled before the erase, so work still holding this token is told to stop before its key
  // can be registered again.
  token_.cancel();
  {
    std::lock_guard lock(table_->mu);
    table_->entries.erase(key_);
  }
  table_.reset();
}

AttachmentConversions::AttachmentConversions(const env::Env& env)
    : state_(std::make_shared<detail::ConversionTable>(env)) {}

Result<void> AttachmentConversions::register_key(const ConversionKey& key) const {
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  std::erase_if(entries, [&](const auto& e) {
    const auto* w = std::get_if<detail::Waiting>(&e.second);
    return w && state_->stale(*w);
  });
  // Running entries count towards the limit too. This test precedes the duplicate test, so with 64
  // entries left after the sweep even a present key gets the "too many" answer.
  if (entries.size() >= kMaxEntries)
    return std::unexpected(AppError::conflict("等待转换的附件过多，请移除不需要的附件后重试。"));
  if (entries.contains(key)) return std::unexpected(AppError::conflict("附件转换标识已使用。"));
  entries.emplace(key, detail::Waiting{state_->env->steady_now()});
  return {};
}

Result<ActiveConversion> AttachmentConversions::start(const ConversionKey& key,
                                                      const runtime::CancellationToken& parent) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::unexpected(AppError::cancelled());
  if (std::holds_alternative<detail::Running>(it->second))
    return std::unexpected(AppError::conflict("此附件已提交转换。"));
  // Needed here as well, since the sweep runs only in register_key and an old entry may still be
  // present.
  if (state_->stale(std::get<detail::Waiting>(it->second))) {
    state_->entries.erase(it);
    return std::unexpected(AppError::cancelled());
  }
  runtime::CancellationToken token = parent.child();
  it->second = detail::Running{token};
  return ActiveConversion(key, state_, std::move(token));
}

void AttachmentConversions::cancel(const ConversionKey& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return;
  if (const auto* r = std::get_if<detail::Running>(&it->second))
    r->token.cancel();
  else
    state_->entries.erase(it);
}

void AttachmentConversions::cancel_window(std::string_view window) const {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->entries, [&](const auto& e) {
    if (e.first.window != window) return false;
    if (const auto* r = std::get_if<detail::Running>(&e.second)) {
      r->token.cancel();
      // The entry stays because the guard erases by key: if the key were freed now and registered
      // again, the old guard's release would remove the newer entry.
      return false;
    }
    return true;
  });
}

Result<runtime::SemaphorePermit> AttachmentConversions::wait_for_converter(
    const runtime::CancellationToken& token) const {
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  auto permit = state_->converter.acquire(token);
  // The token wins a tie with the lock.
  if (!permit || token.is_cancelled()) return std::unexpected(AppError::cancelled());
  return std::move(*permit);
}

std::size_t AttachmentConversions::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

Result<void> begin_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                                    std::string_view conversion_id) {
  auto id = TVL_TRY(parse_conversion_id(conversion_id));
  return conversions.register_key({std::string(window), std::move(id)});
}

Result<void> cancel_agent_attachment(const AttachmentConversions& conversions, std::string_view window,
                                     std::string_view conversion_id) {
  auto id = TVL_TRY(parse_conversion_id(conversion_id));
  conversions.cancel({std::string(window), std::move(id)});
  return {};
}

}  // namespace tvl::agent_attachment
