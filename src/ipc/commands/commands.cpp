/*
 * Carries a page's call from its command name to exactly one answer. `Dispatcher` looks up the
 * registered handler and runs it inline or on the executor, wrapped in a `Call` that parses the
 * payload once, hands out checked arguments and passes the answer to the invocation's resolve
 * callback. The first answer wins, and a `Call` destroyed unanswered rejects itself, so a handler
 * may return early or throw. All commands must be registered before calls are dispatched from
 * other threads, since the table has no lock.
 */
#include "ipc/commands/commands.h"

#include "ipc/commands/call_message.h"

#include "base/paths/paths.h"
#include "platform/runtime/runtime.h"

#include <malloc.h>

#include <atomic>

#include <fmt/format.h>

namespace tvl::commands {
namespace {

// glibc keeps what a worker freed in that thread's arena rather than giving
// it back; after a large answer that was most of the core's memory.
void release_freed_memory() {
  // One trim at a time is enough: a thread that finds the flag already set leaves at once instead
  // of queueing for the same work.
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true)) return;
  ::malloc_trim(0);
  trimming.store(false);
}

// Checks the form only and changes nothing; version and variant digits are not looked at.
bool is_uuid(std::string_view s) {
  // Hyphenated form, any case, optionally braced or with the urn prefix.
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  // 38 is the 36-character hyphenated form plus two braces, so braces around the unhyphenated form
  // (34 characters) are refused further down.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Thirty-two hex digits without hyphens pass too.
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8-4-4-4-12 digits put the hyphens at 8, 13, 18 and 23. A hyphen anywhere else
    // fails the hex test.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string json_string(std::string_view text) {
  // Texts with a stray byte (an error naming a non-UTF-8 path, say) are
  // made lossy so that the answer is always a JSON string.
  std::string owned = paths::is_utf8(text) ? std::string(text) : paths::lossy_utf8(text);
  std::string out;
  json::Writer w(out);
  w.value(owned);
  (void)w.finish();
  return out;
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The message is quoted as a JSON string, so id 7 with the message boom gives: task 7 panicked
// with message "boom".
std::string panicked_text(std::uint64_t id, const std::optional<std::string>& message) {
  if (message) return fmt::format("task {} panicked with message {}", id, json_string(*message));
  return fmt::format("task {} panicked", id);
}
std::string task_cancelled_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

// The executor holds the runtime by reference, so the runtime must outlive every dispatcher built
// with it.
Executor runtime_executor(runtime::Runtime& runtime) {
  return [&runtime](std::function<void()> task) { (void)runtime.spawn(std::move(task)); };
}

// The returned runner blocks its caller until the work has run or been dropped, which lets that
// work refer to the caller's locals. It too keeps only a reference to the runtime.
BlockingRunner runtime_blocking_runner(runtime::Runtime& runtime) {
  return [&runtime](std::function<void()> work) {
    // A command still running while the runtime stops has its work done
    // where it stands rather than cancelled halfway.
    if (runtime.is_shut_down()) {
      work();
      return BlockingOutcome::Ran;
    }
    // A closure the runtime dropped at shutdown comes back as Cancelled.
    return runtime.spawn_blocking(std::move(work)).get().has_value() ? BlockingOutcome::Ran
                                                                      : BlockingOutcome::Dropped;
  };
}

BlockingOutcome BlockingPool::run(std::function<void()> fn) const {
  // Without a pool (tests, headless tools) the work runs on the calling thread.
  if (!runner_) {
    fn();
    return BlockingOutcome::Ran;
  }
  return runner_(std::move(fn));
}

// ---- Call -------------------------------------------------------------------

Call::Call(Invocation inv, const StateRegistry& states, BlockingPool& pool, runtime::CancellationToken quit)
    : inv_(std::move(inv)), states_(states), pool_(pool), quit_(std::move(quit)) {
  // A bytes payload leaves `parsed_` unset; `lookup` relies on that to tell it from JSON
  // arguments.
  if (auto* text = std::get_if<std::string>(&inv_.payload)) {
    // A payload that is not a JSON object has no keys.
    auto parsed = json::parse(*text);
    // An unreadable payload is not rejected here. The reason is kept and reported when a handler
    // first asks for a key, so a command that takes no arguments still runs.
    parsed_ = parsed ? std::move(*parsed) : json::Value();
    if (!parsed)
      unreadable_ = json::nested_too_deeply(parsed.error())
                        ? nested_too_deeply_text(fmt::format("command {} payload", inv_.command))
                        : fmt::format("command {} payload is not JSON: {}", inv_.command, parsed.error().detail());
  }
}

// Runs on every path out of a handler, including an early return after a failed argument, and does
// nothing once an answer was given.
Call::~Call() {
  // A handler that forgot to answer must not leave the page waiting forever.
  if (!answered_) reject_frame({fmt::format("command {} did not answer", inv_.command)});
}

FrameError Call::missing_state(std::string_view parameter) const {
  return {fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
      "command",
      parameter, inv_.command)};
}

Arg<std::string> Call::window() const {
  if (inv_.window_label.empty())
    return std::unexpected(FrameError{"current page is not the main page of a window"});
  return inv_.window_label;
}

FrameError Call::invalid_args(std::string_view key, std::string_view reason) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, reason)};
}

FrameError Call::missing_key(std::string_view key) const {
  return invalid_args(key, fmt::format("command {} missing required key {}", inv_.command, key));
}

// Three outcomes: an error when no key could be read at all, a null pointer when the key is
// absent, else a pointer into `parsed_` that is valid only while this Call lives. Callers must
// test for null before dereferencing, and decide themselves whether absence is an error.
Arg<const json::Value*> Call::lookup(std::string_view key) const {
  if (!parsed_)
    return std::unexpected(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         inv_.command, key)));
  // Must come before the object test: otherwise a malformed payload would be reported as a missing
  // key.
  if (unreadable_) return std::unexpected(invalid_args(key, *unreadable_));
  if (!parsed_->is_object()) return nullptr;
  return parsed_->find(key);
}

namespace {
// Returns the text as given, with its case, braces or prefix kept. Two spellings of one UUID
// therefore stay different strings.
std::expected<std::string, std::string> as_uuid(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected UUID", json::describe(v)));
  std::string s(v.as_string());
  if (!is_uuid(s)) return std::unexpected(fmt::format("UUID parsing failed: invalid UUID {}", json_string(s)));
  return s;
}
}  // namespace

Arg<std::string> Call::text(std::string_view k) const { return typed<std::string>(k); }
Arg<std::optional<std::string>> Call::optional_text(std::string_view k) const { return optional_typed<std::string>(k); }
Arg<bool> Call::boolean(std::string_view k) const { return typed<bool>(k); }
Arg<std::optional<bool>> Call::optional_boolean(std::string_view k) const { return optional_typed<bool>(k); }
Arg<std::int64_t> Call::int64(std::string_view k) const { return typed<std::int64_t>(k); }
Arg<std::uint64_t> Call::uint64(std::string_view k) const { return typed<std::uint64_t>(k); }
Arg<std::vector<std::string>> Call::text_list(std::string_view k) const { return typed<std::vector<std::string>>(k); }
Arg<std::optional<std::vector<std::string>>> Call::optional_text_list(std::string_view k) const {
  return optional_typed<std::vector<std::string>>(k);
}
// An absent key is reported as missing, while an explicit null fails as a wrong type.
Arg<std::string> Call::uuid(std::string_view k) const {
  auto found = lookup(k);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing_key(k));
  auto r = as_uuid(**found);
  if (!r) return std::unexpected(invalid_args(k, r.error()));
  return *r;
}
// Absent and null both mean no value; anything else must be a valid UUID, so a malformed one is an
// error and not an empty result.
Arg<std::optional<std::string>> Call::optional_uuid(std::string_view k) const {
  auto found = lookup(k);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
  auto r = as_uuid(**found);
  if (!r) return std::unexpected(invalid_args(k, r.error()));
  return std::optional<std::string>(*r);
}
// Hands the argument on as canonical JSON text rather than as a parsed value, for any type but
// null.
Arg<std::string> Call::value(std::string_view k) const {
  auto found = lookup(k);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing_key(k));
  if ((*found)->is_null()) return std::unexpected(invalid_args(k, "invalid type: null, expected a value"));
  auto text = json::to_canonical_text(**found);
  if (!text) return std::unexpected(invalid_args(k, text.error().detail()));
  return *text;
}
Arg<std::optional<std::string>> Call::optional_value(std::string_view k) const {
  auto found = lookup(k);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
  auto text = json::to_canonical_text(**found);
  if (!text) return std::unexpected(invalid_args(k, text.error().detail()));
  return std::optional<std::string>(*text);
}

// Here null is a legitimate value and only absence is an error, unlike `value`, which refuses
// both. The result is a copy, independent of this Call.
Arg<json::Value> Call::nullable_value(std::string_view k) const {
  auto found = lookup(k);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::unexpected(missing_key(k));
  return **found;
}

// Later answers are dropped silently. A handler that answers and then throws therefore keeps its
// first answer, and the panic text goes nowhere.
void Call::resolve_json(std::string json) {
  if (answered_) return;
  answered_ = true;
  // Taken before the text is moved into the callback; `dispatch` reads it to decide whether to
  // trim memory.
  answer_bytes_ = json.size();
  if (inv_.resolve) inv_.resolve({true, std::move(json)});
}
void Call::reject_error(const AppError& e) { reject_json(e.to_ipc_json()); }
// Frame failures reach the page as a plain JSON string, whereas `reject_error` sends the error's
// own IPC JSON.
void Call::reject_frame(const FrameError& e) { reject_json(json_string(e.text)); }
void Call::reject_json(std::string json) {
  if (answered_) return;
  answered_ = true;
  answer_bytes_ = json.size();
  if (inv_.resolve) inv_.resolve({false, std::move(json)});
}

// ---- Dispatcher -------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<const StateRegistry> states, Executor executor, BlockingRunner runner,
                       runtime::CancellationToken quit)
    : states_(std::move(states)), executor_(std::move(executor)),
      pool_(std::make_shared<BlockingPool>(std::move(runner))), quit_(std::move(quit)) {}

// A duplicate name stops the process, because one of the two handlers could never be reached.
void Dispatcher::add(CommandSpec spec) {
  if (index_.contains(spec.name)) {
    std::fprintf(stderr, "internal failure: command %s registered twice\n", spec.name.c_str());
    std::abort();
  }
  // The index stores a position, not a pointer, so growth of `specs_` does not invalidate it. It
  // must be taken before the push: the first command gets 0.
  index_.emplace(spec.name, specs_.size());
  specs_.push_back(std::move(spec));
}

// False means the name is unknown and resolve was not called, so the caller has to answer. True
// means only that the call was accepted; an asynchronous one may still be running.
bool Dispatcher::dispatch(Invocation inv) const {
  auto it = index_.find(inv.command);
  if (it == index_.end()) return false;
  const CommandSpec& spec = specs_[it->second];
  // Everything the run needs is copied into the closure, so a queued task does not reach back into
  // the dispatcher.
  auto run = [states = states_, pool = pool_, quit = quit_, handler = spec.handler](Invocation inv) {
    std::size_t answered = 0;
    {
      // The inner scope destroys the Call, and the payload it owns, before memory is trimmed;
      // trimming earlier would find that memory still in use.
      Call call(std::move(inv), *states, *pool, quit);
      try {
        handler(call);
      } catch (const std::exception& e) {
        // A command that throws is a defect; the page gets the panic text and
        // the application keeps serving later calls.
        call.reject_error(AppError::other(panicked_text(pool->next_task_id(), std::string(e.what()))));
      } catch (...) {
        call.reject_error(AppError::other(panicked_text(pool->next_task_id(), std::nullopt)));
      }
      answered = call.answer_bytes();
    }
    if (answered >= kTrimAfterBytes) release_freed_memory();
  };
  // Without an executor an asynchronous command also runs on the calling thread, and is finished
  // when dispatch returns.
  if (spec.kind == Kind::Sync || !executor_) {
    run(std::move(inv));
  } else {
    // The task may be copied on its way to a worker; sharing the invocation makes that copy a
    // pointer instead of a whole payload. It is moved out on running, so the task must run only
    // once.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    executor_([run, shared]() mutable { run(std::move(*shared)); });
  }
  return true;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  // Read from `specs_` to give registration order, which the index does not promise.
  for (const auto& s : specs_) out.push_back(s.name);
  return out;
}

bool Dispatcher::has(std::string_view name) const { return index_.contains(std::string(name)); }

}  // namespace tvl::commands
