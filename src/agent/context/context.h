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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/client/client.h"
#include "agent/context/tokens.h"
#include "agent/response_language/response_language.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"

namespace tvl::agent::context {

// The rolling summary as the model receives it: an assistant message under
// a header that marks it as reference material, not as instructions.
json::Value summary_reply(std::string_view summary);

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

  // The estimated prompt size of a request with these messages and tool
  // definitions, margin included, at least 1. A whole request passes
  // `tools`; a part of one passes no tools.
  std::uint64_t tokens(std::span<const json::Value> messages, std::span<const json::Value> tool_definitions) const;
};

}  // namespace tvl::agent::context
