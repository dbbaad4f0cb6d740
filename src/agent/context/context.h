#pragma once
// tvl::agent::context — the list of chat messages one turn sends the model,
// with the id of the stored message behind each entry (so that compaction
// can tell which stored messages a summary covers), and the turn's token and
// compaction settings.
//
// A `ModelContext` belongs to one turn task and is used only from it; it is
// never stored. Invariants: index 0 is the system message; `messages` and
// `message_ids` have the same length; the language-evidence note, when there
// is one, is at index 1 with no id.
//
// Compaction (`Compression::compact`) folds the messages before a cut into a
// rolling summary written by the model, stores it with the id of the last
// summarized message, and only then rewrites the context, so a failed or
// cancelled compaction leaves both the stored summary and the context as
// they were. The summarizer's requests block the calling thread (run it on
// the blocking pool); the turn's token ends them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client/client.h"
#include "agent/context/tokens.h"
#include "agent/history/history.h"
#include "agent/response_language/response_language.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"

namespace tvl::agent::context {

// The rolling summary as the model receives it: an assistant message under
// a header that marks it as reference material, not as instructions.
json::Value summary_reply(std::string_view summary);

// A message as the summarizer's transcript holds it: a message whose content
// is a list keeps only its role and its "text" parts (so images never reach
// the summarizer); any other message stays as it is.
json::Value summary_message(const json::Value& message);

// The current user message cut down to `budget` tokens (a text costs its
// estimate with the profile's margin): a string content becomes the marker
// "[User text retained in the conversation summary above.]"; in a list, text
// parts are kept in order while they fit and the others replaced (a document
// attachment by a pointer naming it). None when it already fits or there is
// nothing to shorten.
std::optional<json::Value> abbreviated_user(const json::Value& message, TokenProfile profile, std::uint64_t budget);

// Decoded image data one request may carry before compaction is due.
inline constexpr std::uint64_t kImageBudgetBytes = 20 * 1024 * 1024;

// What the service reported for the previous request of the turn: how many
// context messages were sent and its positive `prompt_tokens`.
struct MeasuredPrompt {
  std::size_t messages = 0;
  std::uint64_t prompt_tokens = 0;
};

// Rewrites, in place, the arguments of earlier committed draft writes to
// short pointers at the draft; never adds, removes or reorders messages;
// true when it changed something. The runtime sets the adapter-package
// receipts' abbreviation; empty, compaction changes no arguments.
using CommittedDraftHook = std::function<bool(std::span<json::Value> messages)>;

class ModelContext {
 public:
  using Entry = std::pair<std::optional<std::string>, json::Value>;

  // The context a turn starts with: the system message, the language note
  // without the current text (that message is itself in the history), the
  // summary reply when there is a summary, then the history in order.
  ModelContext(std::string_view system_prompt, const std::optional<std::string>& summary,
               std::vector<Entry> history, response_language::ResponseLanguage language);

  // Appends a message with the id of its stored row (none for none).
  void push(std::optional<std::string> id, json::Value message);

  // Puts the current language note at index 1 (replacing an existing note,
  // or inserting one after the system message); no note leaves the context
  // as it is.
  void set_language_evidence(bool include_current_text);

  const std::vector<json::Value>& messages() const { return messages_; }
  const std::vector<std::optional<std::string>>& message_ids() const { return message_ids_; }
  const response_language::ResponseLanguage& language() const { return language_; }
  bool has_language_note() const { return has_language_note_; }

 private:
  friend struct Compression;  // compaction rewrites messages and ids together

  std::vector<json::Value> messages_;
  response_language::ResponseLanguage language_;
  std::vector<std::optional<std::string>> message_ids_;
  bool has_language_note_ = false;
};

// The per-turn token and compaction settings, built when a turn is prepared
// and borrowed by the estimate and by compaction.
struct Compression {
  std::optional<std::uint64_t> window;  // the model's context window; none when unknown
  client::ModelClient client;           // for the summarizer's requests
  client::ModelConfig model;            // its model id picks the token profile
  std::vector<json::Value> tools;       // the tool definitions of every request
  ::tvl::runtime::CancellationToken cancel;
  CommittedDraftHook abbreviate_committed_drafts;  // see CommittedDraftHook

  // The estimated prompt size of a request with these messages and tool
  // definitions, margin included, at least 1. A whole request passes
  // `tools`; a part of one passes no tools.
  std::uint64_t tokens(std::span<const json::Value> messages, std::span<const json::Value> tool_definitions) const;

  // Whether the context must be compacted before the next request: the
  // decoded images before the current user message no longer fit beside
  // those from it on within kImageBudgetBytes, or (window known) the prompt
  // reaches window - window/5. The prompt is the measurement when it covers
  // every message, the measurement plus the estimate of the messages sent
  // since, else the whole estimate with `tools`.
  bool is_due(std::span<const json::Value> messages, std::optional<MeasuredPrompt> measured) const;

  // Summarizes the messages before a cut (keeping the current user message,
  // whole or shortened after the summary), stores the summary through
  // `history` and rewrites the context. `forced` after the service refused
  // the context as too long: everything up to the end is summarized. False
  // when there was nothing to summarize (the context then differs at most by
  // the committed-draft pointers). Errors: Invalid "无法定位摘要对应的历史消息",
  // the summarizer's, the summary write's, Cancelled; each leaves the stored
  // summary and the context as they were.
  Result<bool> compact(std::string_view conversation_id, ModelContext& context, const history::History& history,
                       bool forced) const;

  // The summary of a JSON-lines transcript, merged segment by segment:
  // segments of max(4W, 256) bytes (W the window or 16,384), halved while
  // longer than 256 bytes when the estimated request exceeds W - W/5 or the
  // service refuses it as too long. A reply must be finished "stop" and not
  // blank, else Other "模型未返回有效的上下文摘要，请重试本轮任务". An empty
  // transcript gives the empty text without a request.
  Result<std::string> summarize(std::string_view transcript,
                                const response_language::ResponseLanguage& language) const;
};

}  // namespace tvl::agent::context
