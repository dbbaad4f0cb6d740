// AgentRuntime::run_turn: the turn's set-up, done once, then its exchanges.

// The agent headers come before any declaration of this namespace (unity
// builds), where their `runtime::` would otherwise name it.
#include "agent/history/history.h"
#include "agent/plugin_receipts/plugin_receipts.h"
#include "agent/runtime/turn_loop_impl.h"
#include "agent/runtime/runtime.h"
#include "platform/runtime/runtime.h"

namespace tvl::agent::runtime {

namespace {

// The turn id of the conversation's active turn: begin_turn registers it
// before the task starts and only the task itself removes it.
Result<std::string> active_turn_id(ActiveTurns& active, std::string_view conversation_id) {
  std::lock_guard lock(active.mutex);
  auto it = active.turns.find(std::string(conversation_id));
  if (it == active.turns.end()) return fail(AppError::not_found("无正在运行的任务"));
  return it->second.turn_id;
}

}  // namespace

Result<void> AgentRuntime::run_turn(settings::AppSettings app, const TurnRequest& request, policy::PermissionMode mode,
                                    const ::tvl::runtime::CancellationToken& cancel, std::string& latest_message_id,
                                    std::string_view locale, const chat_strings::ChatStrings& strings) const {
  const std::string turn = TVL_TRY(active_turn_id(*active_turns, request.conversation_id));
  loop::ModelSide model;
  model.config.api_key = TVL_TRY(settings.read_secret(app.api_key_ref.value_or("model.api_key")));
  model.config.base_url = std::move(app.base_url);
  model.config.model_id = std::move(app.model);
  model.config.reasoning_effort = request.reasoning_effort;
  // The model client's HTTP client never follows redirects (http.h) and
  // cannot fail to build.
  const client::ClientOptions options;
  model.client = client::ModelClient(options);
  model.first_retry_delay = options.first_retry_delay;
  model.max_retry_delay = options.max_retry_delay;

  auto& pool = files.env().runtime();
  auto built = pool.spawn_blocking(
      [self = *this, id = request.conversation_id, mode,
       where = std::string(locale)]() -> Result<context::ModelContext> { return self.context(id, mode, where); });
  auto context = TVL_TRY(built.get());

  model.tools = tools.definitions();
  TVL_TRY(settings::parse_model_base_url(model.config.base_url));

  if (cancel.is_cancelled()) return fail(AppError::cancelled());
  auto looked_up = pool.spawn_blocking(
      [self = *this, config = model.config.copy()]() { return self.context_window(config, http::Client()); });
  const std::optional<std::uint64_t> window = TVL_TRY(looked_up.get(cancel));

  const tools::ToolContext tool_context{
      .scope = sources::resolutions::ResolutionScope::conversation(request.conversation_id),
      .engine = files,
      .cancel = cancel,
      .progress = [events = events, turn, conversation = request.conversation_id](const json::Value& value) {
        (void)events.emit(turn, conversation, std::nullopt, "tool-progress", value);
      }};

  // Committed draft writes are shortened to pointers before any estimate,
  // so the model does not pay again for the package texts it wrote.
  const context::Compression compression{.window = window,
                                         .client = model.client,
                                         .model = model.config.copy(),
                                         .tools = model.tools,
                                         .cancel = cancel,
                                         .abbreviate_committed_drafts = &plugin_tools::abbreviate_committed_drafts};
  const history::History history(db());
  const loop::Compaction compaction{
      .is_due =
          [&](const context::ModelContext& c, const std::optional<context::MeasuredPrompt>& measured) {
            return compression.is_due(c.messages(), measured);
          },
      .compact = [&](context::ModelContext& c,
                     bool forced) { return compression.compact(request.conversation_id, c, history, forced); },
      .tokens = [&](const context::ModelContext& c) { return compression.tokens(c.messages(), compression.tools); }};

  loop::TurnScope scope;
  scope.turn_id = turn;
  scope.conversation_id = request.conversation_id;
  scope.mode = mode;
  scope.db = &db();
  scope.events = &events;
  scope.approvals = &approvals;
  scope.registry = &tools;
  scope.env = &files.env();
  scope.strings = &strings;
  scope.cancel = cancel;
  scope.set_latest_message = [&latest_message_id](const std::string& id) { latest_message_id = id; };
  return loop::run_exchanges(scope, model, context, compaction, tool_context);
}

}  // namespace tvl::agent::runtime
