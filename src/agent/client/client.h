#pragma once
// tvl::agent::client — the chat-completions client.
//
// Owns:
//  * `ModelConfig`, one model connection (base URL, model id, API key,
//    reasoning effort), and its resolution from the settings
//    (`ModelConfig::configured`);
//  * the request: POST of the base URL + "/chat/completions" with the
//    `CompletionRequest` body (`completion_request`);
//  * the attempt loop `ModelClient::stream`: streamed attempts, retries of
//    transient failures and stream breaks with a doubling back-off, and the
//    switch to non-streamed attempts after two broken streams;
//  * one attempt, `ModelClient::complete_once`: status and content-type
//    checks, the streamed body through the event decoder or the buffered JSON
//    body, within the response memory budget of one eighth of the available
//    memory (agent/sse);
//  * turning every failure into an application error: bounded error bodies
//    (`response_error`), context-length detection, and the API key removed
//    from every error text and log line (`redact_model_error`).
//
// Callers hand over messages and tool definitions ready for the service and
// receive one finished reply. Each new piece of text reaches them while the
// reply streams, through the delta callback; the callback may stop the
// request by returning an error, which `stream` then returns unchanged.
// What a caller does with a failure (retry the turn, fall back to another
// model, compact the conversation on ContextLength) is its own business.
//
// Time: there is no time-out on a model request. It ends when the service
// answers, the connection fails or the caller's token is cancelled; the only
// bounded wait is the 2 s read of an error body.
//
// Threads: `ModelClient` is immutable and may be shared. `stream` and
// `complete_once` block the calling thread for the whole request and the
// back-off waits (run them on the blocking pool); the delta callback runs on
// that thread. No locks are held; concurrent requests share only the
// process-wide reservation counter of agent/sse.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/sse/sse.h"
#include "base/error/error.h"
#include "platform/http/http.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::agent::client {

using sse::completion_error;
using sse::redact_model_error;

// One model connection.
struct ModelConfig {
  std::string base_url;  // as stored in the settings, unaltered
  std::string model_id;  // exactly as chosen (not trimmed)
  std::optional<settings::SecretText> api_key;
  std::optional<settings::ReasoningEffort> reasoning_effort;

  // The model of the background generators: the composer's model when a
  // profile has exactly that id (with the composer's effort if the profile
  // offers it), else the settings' model; none when that is blank. The key
  // is the secret of `api_key_ref`, else of "model.api_key".
  static Result<std::optional<ModelConfig>> configured(const settings::Settings& settings);

  ModelConfig copy() const;
};

// What becomes of a failed attempt.
enum class RetryClass : std::uint8_t {
  Transient,    // failed before a response arrived; retried, not a stream break
  StreamBreak,  // the response began and broke off; retried, counted when streamed
  Final,        // returned to the caller
};

struct AttemptError {
  AppError error;
  RetryClass retry = RetryClass::Final;
};

template <typename T>
using AttemptResult = std::expected<T, AttemptError>;

// The two delivery flags of one `stream` call. At the start of each attempt
// `replace_previous_output` is set to `output_delivered`. A callback that
// acts on a Delta first discards what it showed of an earlier attempt when
// `replace_previous_output` is set and clears it, then sets
// `output_delivered`.
struct Delivery {
  bool replace_previous_output = false;
  bool output_delivered = false;
};

// Receives each Delta with reply or reasoning text, in order. An error ends
// the request at once and is returned unchanged (no retry).
using DeltaCallback = std::function<Result<void>(sse::Delta delta, Delivery& delivery)>;

struct ClientOptions {
  // The back-off: the first wait, doubled after each one up to the maximum.
  std::chrono::milliseconds first_retry_delay{1000};
  std::chrono::milliseconds max_retry_delay{30000};
  // The memory budget of one attempt, asked at the start of each. Empty:
  // sse::response_memory_budget(sse::available_memory()).
  std::function<std::uint64_t()> memory_budget;
  // TEST ONLY: trusted roots for a TLS service on 127.0.0.1.
  std::filesystem::path test_ca_file;
};

// The wait after `delay`: twice as long, at most `max`.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max);

class ModelClient {
 public:
  ModelClient() : ModelClient(ClientOptions{}) {}
  explicit ModelClient(ClientOptions options);

  // Sends the conversation and returns the finished reply, checked as
  // `check` says (by default validated for its tool calls to run).
  // Refuses a base URL that settings::parse_model_base_url refuses (its
  // error) and a blank model id (Invalid "请先在设置中选择模型"). Transient
  // failures and stream breaks are retried without limit, waiting 1, 2, 4,
  // ... 30 s; after two stream breaks every further attempt is
  // non-streamed. Cancelled when the token fires at any point.
  Result<sse::Completion> stream(const ModelConfig& config, std::span<const json::Value> messages,
                                 std::span<const json::Value> tools, const runtime::CancellationToken& token,
                                 const DeltaCallback& on_delta,
                                 sse::ReplyCheck check = sse::ReplyCheck::Whole) const;

  // One attempt, streamed or not, with the delivery flags of its `stream`.
  AttemptResult<sse::Completion> complete_once(const ModelConfig& config, std::span<const json::Value> messages,
                                               std::span<const json::Value> tools,
                                               const runtime::CancellationToken& token, const DeltaCallback& on_delta,
                                               bool streaming, Delivery& delivery,
                                               sse::ReplyCheck check = sse::ReplyCheck::Whole) const;

 private:
  http::Client http_;
  ClientOptions options_;
};

// ---- request -------------------------------------------------------------------

// The base URL without its trailing "/" characters, + "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The compact JSON body: "model", "messages", "stream", "stream_options"
// ({"include_usage":true}, streamed only), "reasoning_effort" (when set),
// "tools" (when not empty), in this order. Fails only on text that is not
// UTF-8.
Result<std::string> completion_request(const ModelConfig& config, std::span<const json::Value> messages,
                                       std::span<const json::Value> tools, bool streaming);

// Whether a Content-Type value names `expected` (before any ";", trimmed,
// ASCII case ignored). A value with bytes other than visible ASCII and tab
// counts as missing.
bool content_type_matches(std::optional<std::string_view> value, std::string_view expected);

// Put before every message of a non-streamed attempt.
inline constexpr std::string_view kNonStreamedPrefix = "模型流连续中断，非流式请求未完成。\n";

// ---- errors --------------------------------------------------------------------

// What was read of an error body: at most 64 KiB (`truncated` when more
// came), `complete` only when the body ended normally within 2 s.
struct ErrorBody {
  std::string bytes;
  bool truncated = false;
  bool complete = false;
};

// The error of a response with a failure status or content type: the
// message begun for it, then a line feed and the body (pretty JSON, or the
// text with invalid UTF-8 replaced). ContextLength only for a complete,
// untruncated body that says so (400/413 with a provider envelope or a
// context-length text; 2xx with a provider envelope); else Other. Redacted.
AppError response_error(std::string message, int status, const ErrorBody& body,
                        std::optional<std::string_view> api_key);

// The label, a line feed and the transport error's text (which names host
// and port only, never the path or query).
std::string transport_details(std::string_view label, const AppError& transport_error);

// Time-outs, resets, unexpected ends of the body and refused or unreachable
// connections are worth retrying; request-building errors, name resolution
// failures, TLS failures and the rest are not.
bool is_transient_transport(const AppError& transport_error);

}  // namespace tvl::agent::client
