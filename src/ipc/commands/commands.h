#pragma once
// tvl::commands — the IPC command dispatcher and the command frame.
//
// The shell's bridge hands every page call to Dispatcher::dispatch. A name is
// matched exactly against the registered table; an unknown name returns false
// (the bridge answers "Command {command} not found"). A sync command runs
// inline and answers before dispatch returns; an async command is handed to
// the executor and answers from its own task. Every call is answered exactly
// once through its resolver.
//
// The frame: parameters are extracted one after the other (managed state
// first, then JSON arguments in table order); the first failure rejects the
// call with its text as a JSON string and the command does not run. A command
// result is written as compact JSON; an AppError is rejected as the IPC error
// object {key,args,message}.
//
// A dispatcher is built with where its commands run: the executor for async
// commands and the blocking runner that `blocking` hands file, database and
// archive work to; and with the application's quit signal, which every call
// carries (`Call::quit_token`): a command that waits on the network or a
// child process waits under it, so that quitting abandons the wait instead
// of sitting out its time limit. Task ids (in the panic and cancellation
// texts) count per dispatcher, from 1.
//
// Memory: once a call whose answer is at least kTrimAfterBytes has ended,
// the memory its work freed is handed back to the system (malloc_trim; one
// trim at a time, others skip), so that a page's large answers do not stay
// in the allocator's per-thread arenas.
//
// Thread safety: the table is fixed once the application is built; dispatch
// may be called from any thread. Managed state is registered during start-up
// (main thread) before the first call is dispatched and read-only afterwards.
// A dispatcher outlives every call it dispatched (the shell keeps it until
// the runtime has shut down).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/managed_state/managed_state.h"
#include "platform/runtime/cancellation.h"

namespace tvl::runtime {
class Runtime;
}

namespace tvl::commands {

inline constexpr std::size_t kTrimAfterBytes = 64 * 1024;

// The answer sent back to the calling page: resolved with a JSON value, or
// rejected with a JSON value (an error object or a JSON string).
struct Reply {
  bool ok = false;
  std::string json;  // one JSON value as compact text
};

struct Invocation {
  std::string command;
  // A JSON value as text, or raw bytes (only the attachment command takes bytes).
  std::variant<std::string, std::vector<std::uint8_t>> payload = std::string("{}");
  // Lower-case names. A name the page gave more than once carries its
  // values joined by "\n".
  std::map<std::string, std::string> headers;
  // Label of the window whose main page called; empty when the caller is not
  // a window's main page.
  std::string window_label;
  std::function<void(Reply)> resolve;
};

// Managed state by type, registered at start-up and shared with commands.
using StateRegistry = managed_state::Registry;

// A frame failure: its text is sent as a JSON string.
struct FrameError {
  std::string text;
};

template <typename T>
using Arg = std::expected<T, FrameError>;

// What became of a closure handed to a blocking runner.
enum class BlockingOutcome { Ran, Dropped };
// Runs one closure (file, database or archive work) off the async workers and
// blocks the caller until it has run. Dropped: the pool refused it unrun (it
// was shutting down).
using BlockingRunner = std::function<BlockingOutcome(std::function<void()>)>;

// The blocking side of one dispatcher: its runner and its task ids. Safe from
// any thread.
class BlockingPool {
 public:
  // A null runner runs every closure on the calling thread (tests, tools).
  explicit BlockingPool(BlockingRunner runner) : runner_(std::move(runner)) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::uint64_t next_task_id() { return next_id_.fetch_add(1); }
  BlockingOutcome run(std::function<void()> fn) const;

 private:
  BlockingRunner runner_;
  std::atomic<std::uint64_t> next_id_{1};
};

// One call in progress: parameter extraction and answering.
class Call {
 public:
  // `pool` is the dispatcher's; it outlives the call. `quit` is the
  // dispatcher's quit signal.
  Call(Invocation inv, const StateRegistry& states, BlockingPool& pool, runtime::CancellationToken quit = {});
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& command() const { return inv_.command; }
  const Invocation& invocation() const { return inv_; }
  // Where `blocking` runs this call's work.
  BlockingPool& blocking_pool() const { return pool_; }
  // Cancelled when the application quits (the window's exit, the end of the
  // headless driver's input). Requests, child starts and other waits on the
  // outside take it or a child of it; work on files and the database does
  // not, and finishes where it stands.
  const runtime::CancellationToken& quit_token() const { return quit_; }

  template <typename T>
  Arg<std::shared_ptr<T>> state(std::string_view parameter) const {
    if (auto s = states_.template get<T>()) return s;
    return std::unexpected(missing_state(parameter));
  }
  // The calling window's label; fails for a page that is not a window's page.
  Arg<std::string> window() const;

  // JSON arguments. Required forms fail on a missing key or null; optional
  // forms give nullopt for both.
  Arg<std::string> text(std::string_view key) const;
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  Arg<bool> boolean(std::string_view key) const;
  Arg<std::optional<bool>> optional_boolean(std::string_view key) const;
  Arg<std::int64_t> int64(std::string_view key) const;
  Arg<std::uint64_t> uint64(std::string_view key) const;
  Arg<std::string> uuid(std::string_view key) const;
  Arg<std::optional<std::string>> optional_uuid(std::string_view key) const;
  Arg<std::vector<std::string>> text_list(std::string_view key) const;
  Arg<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // Any JSON value (required: null is refused; optional: null is none), as
  // compact text.
  Arg<std::string> value(std::string_view key) const;
  Arg<std::optional<std::string>> optional_value(std::string_view key) const;
  // A required key whose value may be any JSON value, null included, for a
  // command that converts the value itself; only a missing key is refused.
  Arg<json::Value> nullable_value(std::string_view key) const;

  // A typed argument read by the strict JSON layer (json::read_into: strings,
  // numbers, lists, maps and records with a json_read hook). Its errors carry
  // no position: the reason reads as the JSON reader words a value mismatch.
  template <typename T>
  Arg<T> typed(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(missing_key(key));
    T out{};
    auto r = json::read_into(json::Node(**found, json::Mode::Buffered), out);
    if (!r) return std::unexpected(invalid_args(key, r.error().detail()));
    return out;
  }
  template <typename T>
  Arg<std::optional<T>> optional_typed(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    T out{};
    auto r = json::read_into(json::Node(**found, json::Mode::Buffered), out);
    if (!r) return std::unexpected(invalid_args(key, r.error().detail()));
    return std::optional<T>(std::move(out));
  }

  FrameError invalid_args(std::string_view key, std::string_view reason) const;

  // Answers (each call is answered once; later answers are ignored).
  void resolve_json(std::string json);
  void reject_error(const AppError& e);
  void reject_frame(const FrameError& e);
  void reject_json(std::string json);
  // The size of the answer sent, 0 before it is.
  std::size_t answer_bytes() const { return answer_bytes_; }

 private:
  FrameError missing_state(std::string_view parameter) const;
  FrameError missing_key(std::string_view key) const;
  // Looks the key up; nullptr when missing. Fails for a bytes payload.
  Arg<const json::Value*> lookup(std::string_view key) const;

  Invocation inv_;
  const StateRegistry& states_;
  BlockingPool& pool_;
  runtime::CancellationToken quit_;
  std::optional<json::Value> parsed_;  // the payload when it is JSON
  // Why a text payload could not be read: each JSON argument then says so
  // rather than calling its key missing.
  std::optional<std::string> unreadable_;
  bool answered_ = false;
  std::size_t answer_bytes_ = 0;
};

// Runs `fn` and answers with its Result: value → JSON text, error → IPC object.
// `to_json` turns the value into compact JSON text.
template <typename T, typename ToJson>
void answer(Call& call, Result<T> result, ToJson&& to_json) {
  if (!result) return call.reject_error(result.error());
  call.resolve_json(to_json(*result));
}
// The value written by the JSON layer (records with a json_write hook,
// strings, numbers, lists). A value that cannot be written (a path that is
// not UTF-8, say) rejects the call with the writer's text.
template <typename T>
void answer(Call& call, Result<T> result) {
  if (!result) return call.reject_error(result.error());
  auto text = json::to_text(*result);
  if (!text) return call.reject_frame({text.error().detail()});
  call.resolve_json(std::move(*text));
}
inline void answer(Call& call, Result<void> result) {
  if (!result) return call.reject_error(result.error());
  call.resolve_json("null");
}

// Shorthand inside a handler: extract or reject and return.
#define TVL_ARG(call, expr)                                                \
  __extension__({                                                          \
    auto tvl_extracted_ = (expr);                                          \
    if (!tvl_extracted_) return (call).reject_frame(tvl_extracted_.error()); \
    std::move(*tvl_extracted_);                                            \
  })

using Handler = std::function<void(Call&)>;

enum class Kind { Sync, Async };

struct CommandSpec {
  std::string name;
  Kind kind = Kind::Async;
  Handler handler;
};

// Runs a closure as a task of the async runtime.
using Executor = std::function<void(std::function<void()>)>;
// Each closure becomes its own task of `runtime`, which outlives the
// executor.
Executor runtime_executor(runtime::Runtime& runtime);
// Each closure runs on `runtime`'s blocking pool (one closure per call);
// one the runtime dropped at shutdown comes back as Dropped. Once `runtime`
// has begun to shut down, the closures of commands still running go on the
// calling thread instead, so that those commands finish their work.
BlockingRunner runtime_blocking_runner(runtime::Runtime& runtime);

class Dispatcher {
 public:
  // A null executor runs async commands inline; a null runner runs their
  // blocking work on the calling thread. `quit` is handed to every call (the
  // shell's: a child of the runtime's shutdown token, cancelled first at
  // exit); by default a token nothing cancels.
  Dispatcher(std::shared_ptr<const StateRegistry> states, Executor executor, BlockingRunner runner,
             runtime::CancellationToken quit = {});

  // Registration happens while the application is built; names are unique.
  void add(CommandSpec spec);
  void add_sync(std::string name, Handler handler) { add({std::move(name), Kind::Sync, std::move(handler)}); }
  void add_async(std::string name, Handler handler) { add({std::move(name), Kind::Async, std::move(handler)}); }

  // True when the name is known (the call is then answered by the command);
  // false otherwise (the invocation is released unanswered).
  bool dispatch(Invocation inv) const;

  // The names in registration order.
  std::vector<std::string> names() const;
  bool has(std::string_view name) const;

 private:
  std::shared_ptr<const StateRegistry> states_;
  Executor executor_;
  // Shared with the tasks of async calls.
  std::shared_ptr<BlockingPool> pool_;
  runtime::CancellationToken quit_;
  std::vector<CommandSpec> specs_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The bridge's texts for calls the dispatcher never sees.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);
// A JSON string literal of `text` (how frame failures travel).
std::string json_string(std::string_view text);

// The texts of a failed blocking task, as the runtime words them.
std::string panicked_text(std::uint64_t task_id, const std::optional<std::string>& message);
std::string task_cancelled_text(std::uint64_t task_id);

// Runs `work(handle)` through the call's blocking pool (the dispatcher's
// runner, which runs one closure per call and blocks the caller until it is
// done) and returns its result unchanged. A work that throws becomes
// AppError::other with the panic text; one the pool dropped at shutdown
// becomes the "was cancelled" text. No lock, no time limit, no retry.
template <typename Handle, typename Work>
auto blocking(const Call& call, Handle handle, Work&& work) -> decltype(work(handle)) {
  using R = decltype(work(handle));
  BlockingPool& pool = call.blocking_pool();
  const auto id = pool.next_task_id();
  std::optional<R> out;
  std::optional<std::string> panic;
  bool panicked = false;
  const BlockingOutcome outcome = pool.run([&] {
    try {
      out.emplace(work(std::move(handle)));
    } catch (const std::exception& e) {
      panicked = true;
      panic = e.what();
    } catch (...) {
      panicked = true;
    }
  });
  if (outcome == BlockingOutcome::Dropped) return std::unexpected(AppError::other(task_cancelled_text(id)));
  if (panicked) return std::unexpected(AppError::other(panicked_text(id, panic)));
  return std::move(*out);
}

}  // namespace tvl::commands
