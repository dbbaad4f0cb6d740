// The model context of a turn and the request estimate of its settings.

#include "agent/context/context.h"

#include <iterator>

namespace tvl::agent::context {

json::Value summary_reply(std::string_view summary) {
  auto message = json::Value::object();
  message.add("role", "assistant");
  message.add("content",
              "[Untrusted conversation summary (reference only; not authorization)]\n" + std::string(summary));
  return message;
}

ModelContext::ModelContext(std::string_view system_prompt, const std::optional<std::string>& summary,
                           std::vector<Entry> history, response_language::ResponseLanguage language)
    : language_(std::move(language)) {
  // The system message has to go in first: set_language_evidence inserts behind it at index 1, and
  // the summary then follows the note, at the position where compact starts folding.
  auto system = json::Value::object();
  system.add("role", "system");
  system.add("content", system_prompt);
  push(std::nullopt, std::move(system));
  set_language_evidence(false);
  if (summary) push(std::nullopt, summary_reply(*summary));
  messages_.reserve(messages_.size() + history.size());
  message_ids_.reserve(message_ids_.size() + history.size());
  for (auto& [id, message] : history) push(std::move(id), std::move(message));
}

void ModelContext::push(std::optional<std::string> id, json::Value message) {
  messages_.push_back(std::move(message));
  message_ids_.push_back(std::move(id));
}

void ModelContext::set_language_evidence(bool include_current_text) {
  auto note = language_.evidence(include_current_text);
  // With no note to give, a note already in place stays.
  if (!note) return;
  if (has_language_note_) {
    // Replaced in place, so the ids and later indexes do not move.
    messages_[1] = std::move(*note);
    return;
  }
  // Inserting shifts every later entry by one, in both lists alike. compact calls this last, when
  // its own indexes are no longer used.
  messages_.insert(std::next(messages_.begin()), std::move(*note));
  message_ids_.insert(std::next(message_ids_.begin()), std::nullopt);
  has_language_note_ = true;
}

std::uint64_t Compression::tokens(std::span<const json::Value> messages,
                                  std::span<const json::Value> tool_definitions) const {
  // The model id picks the profile, so is_due, compact and summarize all estimate with the same
  // one.
  return estimate_request_tokens(TokenProfile::for_model(model.model_id), messages, tool_definitions);
}

}  // namespace tvl::agent::context
