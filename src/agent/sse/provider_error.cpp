// Provider errors, the context-length tests and the key redaction of error
// texts.

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "agent/sse/sse.h"
#include "base/paths/paths.h"
#include "base/regex/regex.h"

namespace tvl::agent::sse {

namespace {

// The phrases services use when a conversation no longer fits the model's
// window. Each must open the message: a phrase quoted later in an unrelated
// error ("Error: ... maximum context length ...") must not trigger a
// compaction of the conversation.
const regex::PcreRegex& context_length_pattern() {
  static const regex::PcreRegex pattern = [] {
    const std::string text =
        "(?ix)^\\s*(?:"
        // This model's maximum context length is 128,000 tokens / maximum context length exceeded
        "(?:(?:(?:this|the)\\s+model['’]s|the)\\s+)?maximum\\s+context\\s+length\\s+"
        "(?:is\\s+[0-9,]+\\s+tokens?\\b|(?:of\\s+[0-9,]+\\s+tokens?\\s+)?(?:has\\s+been\\s+)?exceeded\\b)"
        "|"
        // Your input (5000 tokens) exceeds the model's context window
        "(?:your\\s+)?(?:input|prompt|request)(?:\\s+length)?(?:\\s*\\([0-9,]+\\s+tokens?\\))?\\s+"
        "exceeds?\\s+(?:(?:the|this)\\s+)?(?:model['’]s\\s+)?(?:maximum\\s+context\\s+length|context\\s+window)\\b"
        "|"
        // context window limit has been exceeded
        "context\\s+(?:length|window|size)(?:\\s+limit)?\\s+(?:has\\s+been\\s+)?exceeded\\b"
        "|"
        // prompt is too long: 210000 tokens > 200000 maximum
        "prompt\\s+is\\s+too\\s+long:\\s*[0-9,]+\\s+tokens?\\s*>\\s*[0-9,]+\\s+maximum\\b"
        ")";
    regex::PcreOptions options;
    options.case_insensitive = true;
    options.extended = true;
    auto compiled = regex::PcreRegex::compile(text, options);
    if (!compiled) {
      std::fputs("valid context length error pattern\n", stderr);
      std::abort();
    }
    return std::move(*compiled);
  }();
  return pattern;
}

bool is_string(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->as_string() == text;
}

// Collects written text up to the detail limit; a write that would pass it
// is refused whole and everything after it is ignored.
struct BoundedDetails {
  std::string text;
  bool exceeded = false;
  void write(std::string_view piece) {
    if (exceeded || piece.empty()) return;
    if (piece.size() > kErrorDetailLimit - text.size()) {
      exceeded = true;
      return;
    }
    text.append(piece);
  }
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Cuts at most kErrorDetailLimit bytes, back to the start of a character.
void cut_to_limit(std::string& text) {
  if (text.size() <= kErrorDetailLimit) return;
  std::size_t cut = kErrorDetailLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace

const json::Value* provider_error_envelope(const json::Value& value) {
  if (!value.is_object()) return nullptr;
  if (const auto* error = value.find("error"); error && !error->is_null()) return error;
  const auto* choices = value.find("choices");
  if (!choices || !choices->is_array()) return nullptr;
  for (const auto& choice : choices->items()) {
    if (!is_string(choice.find("finish_reason"), "error")) continue;
    const auto* index = choice.find("index");
    if (index && !(index->type() == json::Type::Unsigned && index->as_unsigned() == 0)) continue;
    if (const auto* error = choice.find("error"); error && !error->is_null()) return error;
  }
  return nullptr;
}

bool is_context_length_message(std::string_view text) {
  auto found = context_length_pattern().search(text);
  return found && *found;
}

bool is_provider_context_length_error(const json::Value& value) {
  constexpr std::string_view kCode = "context_length_exceeded";
  if (value.is_object()) {
    if (is_string(value.find("code"), kCode) || is_string(value.find("type"), kCode) ||
        is_string(value.find("error_type"), kCode))
      return true;
    if (const auto* metadata = value.find("metadata"); metadata && is_string(metadata->find("error_type"), kCode))
      return true;
  }
  const json::Value* message = value.is_string() ? &value : value.find("message");
  if (!message || !message->is_string()) return false;
  return is_context_length_message(message->as_string());
}

AppError provider_error(std::string_view label, const json::Value& details, const json::Value* envelope) {
  BoundedDetails bounded;
  {
    json::Writer writer([&bounded](std::string_view piece) { bounded.write(piece); }, json::Style::Pretty);
    writer.canonical(details);
    (void)writer.finish();
  }
  std::string message;
  std::string shown;
  if (bounded.exceeded) {
    message = fmt::format("{}（错误详情超过 64 KiB，已省略）", label);
  } else {
    shown = paths::lossy_utf8(bounded.text);
    message.reserve(label.size() + 1 + shown.size());
    message.append(label).append("\n").append(shown);
  }
  if (envelope && is_provider_context_length_error(*envelope)) return AppError::context_length(std::move(message));
  if (bounded.exceeded)
    return AppError::other(std::move(message)).keyed("model.service_error_long", {});
  return AppError::other(std::move(message))
      .keyed("model.service_error", {{"details", std::move(shown)}});
}

std::string redact_model_error(std::string_view text, std::optional<std::string_view> api_key, bool truncated) {
  std::string out(text);
  if (api_key && !api_key->empty()) {
    // Services echo requests back inside JSON error bodies, where the key
    // appears escaped; a key with a quote or backslash then differs from its
    // raw form, and both must go.
    auto quoted = json::to_text(*api_key);
    std::string escaped = quoted && quoted->size() >= 2 ? quoted->substr(1, quoted->size() - 2) : std::string(*api_key);
    replace_all(out, escaped, "[REDACTED]");
    if (escaped != *api_key) replace_all(out, *api_key, "[REDACTED]");
  }
  if (truncated || out.size() > kErrorDetailLimit) {
    cut_to_limit(out);
    out.append(kTruncatedNote);
  }
  return out;
}

AppError completion_error(const AppError& error, std::optional<std::string_view> api_key) {
  if (error.is(error::Kind::Cancelled)) return AppError::cancelled();
  if (error.is(error::Kind::ContextLength))
    return AppError::context_length(redact_model_error(error.detail(), api_key, false));
  return with_key_of(AppError::other(redact_model_error(error.display(), api_key, false)), error, api_key);
}

AppError with_key_of(AppError told, const AppError& from, std::optional<std::string_view> api_key) {
  const auto shown = from.presentation();
  if (shown.key.starts_with("error.")) return told;
  std::vector<std::pair<std::string, std::string>> args;
  for (const auto& [name, value] : shown.args) args.emplace_back(name, redact_model_error(value, api_key, false));
  return std::move(told).keyed(shown.key, std::move(args));
}

}  // namespace tvl::agent::sse
