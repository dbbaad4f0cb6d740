#pragma once
// tvl::agent::runtime — `AgentRuntime`, the one service through which the
// application runs agent turns, and its start-up (`with_runtime`).
//
// Building it settles what a previous process left running (pending
// approvals become "cancelled", running turns and tool calls "interrupted",
// with an event for each interrupted turn), registers every agent tool
// family in a fixed order and assembles the shared state. Nothing of an
// interrupted turn is resumed.
//
// Copies share everything: the tool registry, the resolution map, the
// active-turns map, the pending approvals, the database and the event sink
// are the same objects in every copy; the agent commands, each turn task
// and the local MCP server each work on a copy. Any thread.
//
// Locks, outermost first: the active-turns mutex (held by a turn start
// across its settings reads and its whole transaction, by a deletion across
// the deletion, by the end of a turn while it records "done"), then the
// database mutex. The event sink is called and turn tasks are started with
// neither held. The pending-approvals mutex and the registry's lock are
// their owners' (approval.h, registry.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/approval/approval.h"
#include "agent/chat_strings/chat_strings.h"
#include "agent/client/client.h"
#include "agent/context/context.h"
#include "agent/events/events.h"
#include "agent/policy/permission.h"
#include "agent/runtime/turn.h"
#include "agent/tools/registry.h"
#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "games/skills/listing.h"
#include "mods/resolutions/resolutions.h"
#include "mods/web_search/search.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"
#include "store/db/db.h"
#include "store/settings/settings.h"

namespace tvl::agent::runtime {

// The running in-app turn of a conversation.
struct ActiveTurn {
  std::string turn_id;
  // Cancelling asks the turn task to stop; the task removes the entry.
  CancellationToken cancel;
};

// The final status of a turn row whose write failed, kept until it lands.
struct FinalTurnWrite {
  std::string turn_id;
  std::string conversation_id;
  std::string status;  // "done", "cancelled" or "error"
  std::optional<std::string> error;
  std::string finished_at;
};

// The active turns, at most one per conversation, and the final writes
// still owed; one mutex for both.
struct ActiveTurns {
  std::mutex mutex;
  std::unordered_map<std::string, ActiveTurn> turns;
  std::vector<FinalTurnWrite> pending_final_writes;
  bool final_write_retry_armed = false;
};

// What a tool family's registration gets: the registry to register into and
// the services the families take from the runtime being built.
struct FamilyContext {
  const tools::ToolRegistry& registry;
  const transaction::FileEngine& files;
  const settings::Settings& settings;
  const std::shared_ptr<sources::resolutions::Resolutions>& resolutions;
  // The MCP runtime archive's browser, for web search and game identity;
  // null when start-up has none.
  const std::shared_ptr<const sources::web_search::BrowserRuntime>& bundle;
};

// Registers one family's tools; its error ends start-up.
using ToolFamily = std::function<Result<void>(const FamilyContext&)>;

// The tool families, in registration order. The start-up component fills
// them, as it stands above every family's layer; an empty slot is a family
// not present in this build and registers nothing.
struct ToolFamilies {
  ToolFamily builtin;            // the twelve workspace tools, scan_games … ask_user
  ToolFamily source;             // search_mods … retry_mod_library_download
  ToolFamily web;                // web_search
  ToolFamily web_download;       // download_web_mod
  ToolFamily identity;           // preview_game_identity, search_game_identity
  ToolFamily install;            // list_mod_library … verify_install_files
  ToolFamily received_download;  // list_mod_receipt_folders, file_received_mod
  ToolFamily diagnostic;         // read_logs, diagnose_game
  ToolFamily plugin;             // list_plugin_packages … install_plugin
  ToolFamily catalog;            // search_cloud_plugins … import_cloud_plugin
  ToolFamily game_library;       // list_games … set_game_adapter
  ToolFamily publication;        // publish_plugin
};

// A turn that starts again from an existing message; with `edit` the
// request's content and attachments replace that message's.
struct Restart {
  std::string message_id;
  bool edit = false;
};

// What storing a turn start gives back.
struct TurnStart {
  std::string user_message_id;
  events::AgentEvent event;  // the recorded "turn-start", not yet delivered
};

struct AgentRuntime {
  transaction::FileEngine files;
  settings::Settings settings;
  events::Events events;
  approval::Approvals approvals;
  tools::ToolRegistry tools;
  std::shared_ptr<sources::resolutions::Resolutions> resolutions;
  std::shared_ptr<ActiveTurns> active_turns;
  // The plugin workflow's deployment reconciliation, which the skill listing
  // of a turn's system prompt runs first; handed in by start-up, which stands
  // above the workflow's layer. Empty: the listing reconciles no package
  // deployment (and still inspects every plugin skill against its package).
  skills::PluginReconcile plugin_reconcile;

  // Start-up: the recovery, then the families in the order of
  // `ToolFamilies`, then the runtime. The first failing statement, unreadable
  // row, event emission or registration is returned (what the recovery
  // already changed stays changed); start-up must then fail. Events go to
  // `sink` after the database lock is released.
  static Result<AgentRuntime> with_runtime(transaction::FileEngine files, settings::Settings settings,
                                           std::shared_ptr<const sources::web_search::BrowserRuntime> bundle,
                                           std::shared_ptr<const events::Sink> sink, const ToolFamilies& families,
                                           skills::PluginReconcile plugin_reconcile = {});

  // ---- turns --------------------------------------------------------------

  // Accepts a turn: refuses a conversation with an active turn, checks the
  // model and reasoning level, chooses the permission mode, stores the start
  // in one transaction, registers the active turn, delivers "turn-start"
  // and starts the turn task on the file engine's async runtime (whose
  // shutdown cancels the turn). Returns the turn id. On failure nothing is
  // stored and the map is unchanged.
  Result<std::string> begin_turn(TurnRequest request, std::optional<Restart> restart, PromptOrigin origin) const;
  // begin_turn with the restart and the origin "user"; returns the
  // conversation id.
  Result<std::string> restart_turn(TurnRequest request, std::string_view message_id, bool edit) const;
  // Cancels the conversation's active turn (the entry stays until its task
  // ends). NotFound "无正在运行的任务"; Conflict "任务 ID 不匹配".
  Result<void> cancel_turn(std::string_view conversation_id, std::string_view turn_id) const;
  // Conflict "请先结束此对话中的任务，再删除对话" while a turn is active; else the
  // store's deletion, under the active-turns lock.
  Result<void> delete_conversation(std::string_view conversation_id) const;

  // The turn start's transaction (see begin_turn): the conversation checks,
  // the user message (or the rewind of a restart), the turn row and the
  // recorded "turn-start".
  Result<TurnStart> persist_turn_start(const db::Db& db, std::string_view turn_id, const TurnRequest& request,
                                       const std::optional<Restart>& restart, policy::PermissionMode mode,
                                       const PromptOrigin& origin) const;
  // Inside the caller's transaction: a tool message with the fixed
  // interrupted error for every stored tool call of the conversation that
  // has no result, in ascending id order.
  Result<void> repair_incomplete_tool_groups(db::Connection& conn, std::string_view conversation_id) const;

  // Writes a finished turn's row, retrying a few times; a write that still
  // fails is kept among the pending final writes, which the next turn start
  // or deletion of that conversation, and a retry timer, write first.
  void write_final_status(FinalTurnWrite write) const;
  // Writes the kept final writes (of one conversation, or all) on a locked
  // connection; a failed one stays kept and its error is returned. The
  // caller holds the active-turns mutex.
  Result<void> flush_final_writes(db::Connection& conn, std::optional<std::string_view> conversation_id) const;

  // ---- the turn loop (built beside the exchange and tool-call code) -------

  // The model-and-tool loop of one turn, to its end: success, Cancelled, or
  // the error that ends the turn. Overwrites `latest_message_id` with the id
  // of each new assistant message.
  Result<void> run_turn(settings::AppSettings settings, const TurnRequest& request, policy::PermissionMode mode,
                        const CancellationToken& cancel, std::string& latest_message_id,
                        std::string_view locale, const chat_strings::ChatStrings& strings) const;

  // The model context of a turn: system prompt, summary, history and
  // language evidence, for `locale` (the effective interface locale).
  // Reads only; run on a blocking worker.
  Result<context::ModelContext> context(std::string_view conversation_id, policy::PermissionMode mode,
                                        std::string_view locale) const;

  // The model's context window in tokens, from the model catalog or the
  // provider's model list; none when neither resolves it.
  std::optional<std::uint64_t> context_window(const client::ModelConfig& config, const http::Client& http) const;

  const db::Db& db() const { return files.db(); }
};

}  // namespace tvl::agent::runtime
