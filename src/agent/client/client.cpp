// The chat-completions client: configuration, request, attempts and errors.

#include "agent/client/client.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/core.h>

#include "platform/logging/logging.h"
#include "base/paths/paths.h"
#include "base/utf8/utf8.h"

namespace tvl::agent::client {

namespace {

constexpr std::string_view kLogTarget = "tvl::agent::client";
constexpr auto kErrorBodyTime = std::chrono::seconds(2);

// True when the text holds nothing but white space. Bytes that are not UTF-8
// count as content.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
    else return false;
    // Must come before the loop below, which reads up to text[i + len - 1]. A sequence cut off by
    // the end of the text counts as content.
    if (i + len > text.size()) return false;
    // Each following byte adds its low six bits. The ideographic space E3 80 80 starts as 3,
    // becomes 0xC0 and then 0x3000, which is white space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!utf8::is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

using utf8::ascii_iequals;

// Accepts tab and printable ASCII. A header value passes through here before it is compared or
// quoted in an error message, so control characters do not reach either.
bool visible_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An absent key and an empty one both give none, so redaction is not asked to look for an empty
// text. The view refers to the key inside `config`, which must outlive it.
std::optional<std::string_view> redaction_key(const ModelConfig& config) {
  if (!config.api_key || config.api_key->empty()) return std::nullopt;
  return config.api_key->view();
}

std::string pretty_canonical(const json::Value& value) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  writer.canonical(value);
  (void)writer.finish();
  return out;
}

AttemptError final_error(AppError e) { return AttemptError{std::move(e), RetryClass::Final}; }

// A failure of a non-streamed attempt found after the response head: the
// message says that the fallback request failed, so the turn loop can tell
// it from an ordinary one.
AppError non_streamed_error(const AppError& e, std::optional<std::string_view> key) {
  if (e.is(error::Kind::Cancelled)) return AppError::cancelled();
  // The kind is kept through the rewording, so the caller can still tell an overlong context from
  // other failures.
  if (e.is(error::Kind::ContextLength))
    return AppError::context_length(redact_model_error(std::string(kNonStreamedPrefix) + e.detail(), key, false));
  auto told = AppError::other(redact_model_error(std::string(kNonStreamedPrefix) + e.display(), key, false));
  return sse::with_key_of(std::move(told), e, key);
}

// Cancels `target` unless disarmed within `timeout`: bounds the read of an
// error body, the one wait of a model request that has a time limit.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  // Good for one use: `done_` stays cancelled after disarm(), so a thread started later would
  // return at once without guarding anything. The thread holds its own copies of both tokens and
  // does not touch this object.
  void arm(runtime::CancellationToken target, std::chrono::milliseconds timeout) {
    if (thread_.joinable()) return;
    thread_ = std::thread([done = done_, target = std::move(target), timeout] {
      if (!done.wait_for(timeout)) target.cancel();
    });
  }
  // Cancelling `done_` wakes the thread, so the join does not wait out the timeout. The joinable
  // check allows a second call, which happens whenever the destructor runs after an explicit
  // disarm; destroying a thread that is still joinable would terminate the program.
  void disarm() {
    done_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  runtime::CancellationToken done_;
  std::thread thread_;
};

}  // namespace

// ---- ModelConfig ---------------------------------------------------------------------

Result<std::optional<ModelConfig>> ModelConfig::configured(const settings::Settings& settings) {
  auto app = TVL_TRY(settings.load());
  auto composer = TVL_TRY(settings.load_composer_preferences());

  // Points into app.models, so that vector must stay untouched while this is in use. It remains
  // null when the composer names no model or one that is no longer listed; the app-wide model then
  // applies, without a reasoning effort.
  const settings::AgentModelSettings* profile = nullptr;
  if (composer.model) {
    auto it = std::find_if(app.models.begin(), app.models.end(),
                           [&](const settings::AgentModelSettings& m) { return m.id == *composer.model; });
    if (it != app.models.end()) profile = &*it;
  }
  ModelConfig config;
  config.model_id = profile ? profile->id : app.model;
  // Having no model chosen is not an error: the result is an empty optional, and no secret has
  // been read yet.
  if (is_blank(config.model_id)) return std::optional<ModelConfig>();

  // An effort the profile does not list is dropped silently, and the request then has no
  // reasoning_effort field.
  if (profile && composer.reasoning_effort &&
      std::find(profile->reasoning_levels.begin(), profile->reasoning_levels.end(), *composer.reasoning_effort) !=
          profile->reasoning_levels.end())
    config.reasoning_effort = composer.reasoning_effort;

  const std::string key_ref = app.api_key_ref.value_or("model.api_key");
  config.api_key = TVL_TRY(settings.read_secret(key_ref));
  config.base_url = std::move(app.base_url);
  return std::optional<ModelConfig>(std::move(config));
}

// Copies field by field, the key through its own copy(). A field added to ModelConfig must be
// added here too, or copies silently lose it.
ModelConfig ModelConfig::copy() const {
  ModelConfig c;
  c.base_url = base_url;
  c.model_id = model_id;
  if (api_key) c.api_key = api_key->copy();
  c.reasoning_effort = reasoning_effort;
  return c;
}

// ---- request ---------------------------------------------------------------------------

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // With the slashes trimmed, bases ending in "/v1", "/v1/" and "/v1//" all give
  // "/v1/chat/completions".
  return std::string(base_url) + "/chat/completions";
}

Result<std::string> completion_request(const ModelConfig& config, std::span<const json::Value> messages,
                                       std::span<const json::Value> tools, bool streaming) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("model", config.model_id);
  w.key("messages").begin_array();
  for (const auto& m : messages) w.value(m);
  w.end_array();
  w.field("stream", streaming);
  // The chat-completions API takes stream_options only together with streaming; include_usage asks
  // for the token counts, which a stream otherwise leaves out.
  if (streaming) w.key("stream_options").begin_object().field("include_usage", true).end_object();
  if (config.reasoning_effort) w.field("reasoning_effort", settings::to_string(*config.reasoning_effort));
  // Left out entirely when there are no tools, since some services refuse an empty array.
  if (!tools.empty()) {
    w.key("tools").begin_array();
    for (const auto& t : tools) w.value(t);
    w.end_array();
  }
  w.end_object();
  // The writer calls above are not checked one by one; a failure among them comes out here, before
  // the text is returned.
  TVL_TRY(w.finish());
  return out;
}

// Only the media type counts: "Text/Event-Stream; charset=utf-8" matches "text/event-stream". A
// missing header never matches.
bool content_type_matches(std::optional<std::string_view> value, std::string_view expected) {
  if (!value || !visible_header_text(*value)) return false;
  std::string_view type = value->substr(0, value->find(';'));
  return ascii_iequals(trim_ascii(type), expected);
}

// Doubles the delay up to `max`. Comparing with half the maximum first keeps the doubling from
// overflowing. With a maximum of 30 s, 8 s becomes 16 s, and 16 s becomes 30 s because it is
// already past 15 s.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay, std::chrono::milliseconds max) {
  if (delay >= max / 2) return max;
  return std::min(delay * 2, max);
}

// ---- errors ----------------------------------------------------------------------------

std::string transport_details(std::string_view label, const AppError& transport_error) {
  std::string out(label);
  out.append("\n").append(transport_error.detail());
  return out;
}

bool is_transient_transport(const AppError& transport_error) {
  const auto* net = transport_error.net_error();
  // An error without network details is taken as lasting, so complete_once does not have it
  // retried.
  if (!net) return false;
  switch (net->kind) {
    case error::NetErrorKind::Timeout:
    case error::NetErrorKind::Reset: return true;
    // Refused, unreachable or aborted connections come and go with a local
    // server restarting; a name that does not resolve stays that way.
    case error::NetErrorKind::Connect: return !net->message.starts_with("could not resolve");
    default: return false;
  }
}

// Turns an error answer into one AppError: the given headline, then the body, pretty-printed if it
// parses as JSON and otherwise as text with invalid bytes replaced. The main decision is whether
// it is a context-length error, which callers can tell apart by its kind; everything else becomes
// a keyed general error.
AppError response_error(std::string message, int status, const ErrorBody& body,
                        std::optional<std::string_view> api_key) {
  std::optional<json::Value> parsed;
  if (auto v = json::parse(body.bytes); v) parsed = std::move(*v);

  // A cut or partial body may have lost the words that matter, or hold
  // words that only look like the phrase; never compact on a guess.
  bool context_length = false;
  if (body.complete && !body.truncated) {
    const bool rejected = status == 400 || status == 413;
    if (parsed) {
      const auto* envelope = sse::provider_error_envelope(*parsed);
      if (envelope && sse::is_provider_context_length_error(*envelope)) {
        // An error envelope also counts with a 2xx status, since a service may answer 200 and put
        // the error in the body. The same envelope with status 500 stays a general error.
        context_length = rejected || (status >= 200 && status <= 299);
      } else if (rejected) {
        // A body without a matching envelope is examined as a bare error object, but only if it
        // has neither `error` nor `choices`. An explicit null counts as absent.
        auto non_null = [&](std::string_view key) {
          const auto* v = parsed->find(key);
          return v && !v->is_null();
        };
        context_length = !non_null("error") && !non_null("choices") && sse::is_provider_context_length_error(*parsed);
      }
    } else if (rejected && paths::is_utf8(body.bytes)) {
      context_length = sse::is_context_length_message(body.bytes);
    }
  }

  // Kept apart from `message` because it is also passed on alone as the "details" parameter. Each
  // of the two is redacted on its own, as the service may echo the key in its body.
  std::string details;
  if (!body.bytes.empty()) {
    details = parsed ? pretty_canonical(*parsed) : paths::lossy_utf8(body.bytes);
    message.append("\n").append(details);
  }
  if (context_length) return AppError::context_length(redact_model_error(message, api_key, false));
  // A 2xx answer reached here only because it was not the reply asked for.
  const bool answered = status >= 200 && status <= 299;
  return AppError::other(redact_model_error(message, api_key, body.truncated))
      .keyed(answered ? "model.reply_wrong_type" : "model.request_failed",
             {{"status", std::to_string(status)}, {"details", redact_model_error(details, api_key, body.truncated)}});
}

// ---- the client ------------------------------------------------------------------------

ModelClient::ModelClient(ClientOptions options) : options_(std::move(options)) {}

// Makes one attempt. The head callback picks a mode, the chunk callback handles the body by that
// mode, and the code after the transfer turns mode and result into a reply or an error with a
// retry class. The order of those later checks matters: error body, failed transfer, finished
// stream, then buffered JSON. The callbacks refer to locals of this call, so they must not be kept
// beyond it.
AttemptResult<sse::Completion> ModelClient::complete_once(const ModelConfig& config,
                                                          std::span<const json::Value> messages,
                                                          std::span<const json::Value> tools,
                                                          const runtime::CancellationToken& token,
                                                          const DeltaCallback& on_delta, bool streaming,
                                                          Delivery& delivery, sse::ReplyCheck check) const {
  if (token.is_cancelled()) return std::unexpected(final_error(AppError::cancelled()));
  const auto key = redaction_key(config);
  const std::string prefix = streaming ? std::string() : std::string(kNonStreamedPrefix);

  auto body = completion_request(config, messages, tools, streaming);
  if (!body) return std::unexpected(final_error(std::move(body).error()));

  http::Request request;
  request.method = "POST";
  request.url = chat_completions_url(config.base_url);
  request.header("Accept", streaming ? "text/event-stream" : "application/json");
  request.header("Content-Type", "application/json");
  if (config.api_key) request.header("Authorization", "Bearer " + std::string(config.api_key->view()), true);
  request.body = std::move(*body);
  request.test_ca_file = options_.test_ca_file;

  const std::uint64_t budget =
      options_.memory_budget ? options_.memory_budget() : sse::response_memory_budget(sse::available_memory());
  auto& counter = sse::reserved_model_memory();

  enum class Mode { Waiting, Stream, Json, ErrorBody };
  Mode mode = Mode::Waiting;
  int status = 0;
  std::string error_message;
  ErrorBody error_body;
  Watchdog watchdog;
  std::optional<AppError> callback_error;
  // Decoder, reply and JSON buffer are given the same counter and budget, so they share one
  // allowance. This is why the decoder and the raw body are released below as soon as they are no
  // longer needed.
  sse::SseDecoder decoder(counter, budget);
  sse::Completion completion(counter, budget);
  sse::ResponseBuffer json_body(counter, budget);
  // Without a callback the deltas are dropped here, while the reply itself is still gathered in
  // `completion`.
  const sse::DeltaSink sink = [&](sse::Delta delta) -> Result<void> {
    if (!on_delta) return {};
    return on_delta(std::move(delta), delivery);
  };
  // The transfer listens to its own child token so that the error-body
  // watchdog can end it without cancelling the caller.
  const runtime::CancellationToken transfer_token = token.child();

  // Until this runs the mode is Waiting, which later tells a failed connection from a reply that
  // broke off.
  http::HeadCallback on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
    status = head.status;
    if (status < 200 || status > 299) {
      error_message = prefix + fmt::format("模型服务请求失败 (HTTP {})", status);
    } else {
      // A 2xx answer of the wrong type is handled like an error status: its body is read for the
      // message, not as a reply.
      const auto type = head.headers.get("content-type");
      const std::string_view expected = streaming ? "text/event-stream" : "application/json";
      if (content_type_matches(type, expected)) {
        mode = streaming ? Mode::Stream : Mode::Json;
        return http::Flow::Continue;
      }
      const std::string shown = type && visible_header_text(*type) ? std::string(*type) : std::string("缺失");
      error_message = prefix + fmt::format("模型服务未返回 {} (HTTP {}, Content-Type = {})",
                                           streaming ? "SSE 流" : "JSON 响应", status, shown);
    }
    mode = Mode::ErrorBody;
    // Armed before any body byte is read, so a server that sends an error head and then stalls
    // cannot hold the attempt for long.
    watchdog.arm(transfer_token, std::chrono::duration_cast<std::chrono::milliseconds>(kErrorBodyTime));
    return http::Flow::Continue;
  };

  http::ChunkCallback on_chunk = [&](std::string_view piece) -> Result<http::Flow> {
    switch (mode) {
      case Mode::ErrorBody: {
        // The stored bytes never exceed the limit, so this cannot wrap below zero. With 10 bytes
        // of room, a piece of 10 is taken whole; a piece of 11 is cut to 10, marked as truncated
        // and ends the transfer.
        const std::size_t room = sse::kErrorDetailLimit - error_body.bytes.size();
        if (piece.size() > room) {
          error_body.bytes.append(piece.substr(0, room));
          error_body.truncated = true;
          return http::Flow::Stop;
        }
        error_body.bytes.append(piece);
        return http::Flow::Continue;
      }
      case Mode::Stream: {
        if (auto pushed = decoder.push(piece, completion, token, key, sink); !pushed) {
          // Keeps the error besides passing it to the transfer. After the transfer, a set
          // `callback_error` means that this side ended it, which is final and not retried as a
          // network fault.
          callback_error = pushed.error();
          return fail(std::move(pushed).error());
        }
        // Ends the transfer once the reply is complete, without waiting for the server to close
        // the connection.
        return completion.done() ? http::Flow::Stop : http::Flow::Continue;
      }
      case Mode::Json: {
        if (token.is_cancelled()) {
          callback_error = AppError::cancelled();
          return fail(AppError::cancelled());
        }
        if (auto grown = json_body.extend(piece); !grown) {
          callback_error = grown.error();
          return fail(std::move(grown).error());
        }
        return http::Flow::Continue;
      }
      case Mode::Waiting: break;
    }
    return http::Flow::Continue;
  };

  auto result = http_.stream(request, on_head, on_chunk, transfer_token);
  watchdog.disarm();

  // Comes before the look at `result`: an error answer is reported with its status even if its
  // body could not be read to the end.
  if (mode == Mode::ErrorBody) {
    // Asks the caller's token, not the child, because the watchdog cancels only the child. A
    // Cancelled transfer with this token still live therefore means the time ran out, and the
    // message is built from the bytes read so far.
    if (token.is_cancelled()) return std::unexpected(final_error(AppError::cancelled()));
    if (result) {
      // Stopping at the size limit also ends the transfer without an error, so success alone does
      // not prove a whole body.
      error_body.complete = !error_body.truncated;
    } else if (!result.error().is(error::Kind::Cancelled)) {
      error_message.append("\n").append(transport_details("读取错误响应失败", result.error()));
    }
    // Final for every status, so 429 and 503 are not retried here either.
    return std::unexpected(final_error(response_error(std::move(error_message), status, error_body, key)));
  }

  if (!result) {
    if (callback_error) {
      if (mode == Mode::Json) return std::unexpected(final_error(non_streamed_error(*callback_error, key)));
      return std::unexpected(final_error(std::move(*callback_error)));
    }
    const AppError& e = result.error();
    if (e.is(error::Kind::Cancelled) || token.is_cancelled())
      return std::unexpected(final_error(AppError::cancelled()));
    const bool transient = is_transient_transport(e);
    // No head arrived, so there was no reply to break off. A passing fault is Transient: it is
    // retried but does not count towards giving up streaming.
    if (mode == Mode::Waiting) {
      auto message = redact_model_error(prefix + transport_details("无法连接模型服务", e), key, false);
      auto unreachable = AppError::other(std::move(message))
                             .keyed("model.unreachable", {{"detail", redact_model_error(e.detail(), key, false)}});
      return std::unexpected(
          AttemptError{std::move(unreachable), transient ? RetryClass::Transient : RetryClass::Final});
    }
    // After the head, the same kind of fault is a StreamBreak, which stream() counts while it is
    // streaming.
    const RetryClass retry = transient ? RetryClass::StreamBreak : RetryClass::Final;
    if (mode == Mode::Stream)
      return std::unexpected(
          AttemptError{completion_error(AppError::other(transport_details("模型流连接中断", e))
                                             .keyed("model.stream_interrupted", {{"detail", e.detail()}}),
                                         key),
                        retry});
    return std::unexpected(
        AttemptError{non_streamed_error(AppError::other(transport_details("读取模型响应失败", e))
                                         .keyed("model.response_unread", {{"detail", e.detail()}}),
                                     key),
                  retry});
  }

  if (mode == Mode::Stream) {
    // The connection ended without an error but before the reply was complete. Tool calls gathered
    // so far may be cut short, so the partial reply is given up and the attempt repeated.
    if (!completion.done())
      return std::unexpected(
          AttemptError{AppError::other("模型流提前结束，未执行工具调用"), RetryClass::StreamBreak});
    decoder.release();
    if (token.is_cancelled()) return std::unexpected(final_error(AppError::cancelled()));
    if (check == sse::ReplyCheck::Whole)
      if (auto valid = completion.validate(); !valid)
        return std::unexpected(final_error(completion_error(valid.error(), key)));
    return completion;
  }

  // Non-streamed: the whole body is in memory now.
  auto finished = sse::Completion::from_buffered_json(json_body.view(), counter, budget, check);
  // Frees the raw body before the reply is delivered. `finished` must hold its own copies, as
  // views into the body end here.
  json_body.release_storage();
  if (!finished) return std::unexpected(final_error(non_streamed_error(finished.error(), key)));
  auto whole = finished->buffered_delta();
  if (!whole) return std::unexpected(final_error(non_streamed_error(whole.error(), key)));
  // Hands over the whole reply as one delta, so a caller gets its output through the same callback
  // with and without streaming.
  if (!whole->empty() && on_delta) {
    if (auto delivered = on_delta(std::move(*whole), delivery); !delivered)
      return std::unexpected(final_error(std::move(delivered).error()));
  }
  // Looks again because the callback may have taken time; a turn cancelled meanwhile must not come
  // back as a success.
  if (token.is_cancelled()) return std::unexpected(final_error(AppError::cancelled()));
  return std::move(*finished);
}

Result<sse::Completion> ModelClient::stream(const ModelConfig& config, std::span<const json::Value> messages,
                                            std::span<const json::Value> tools,
                                            const runtime::CancellationToken& token,
                                            const DeltaCallback& on_delta, sse::ReplyCheck check) const {
  // The address and model are checked once before the loop, since no retry could mend them.
  TVL_TRY(settings::parse_model_base_url(config.base_url));
  if (is_blank(config.model_id)) return fail(AppError::invalid("请先在设置中选择模型"));

  std::uint64_t attempt = 0;
  std::chrono::milliseconds delay = options_.first_retry_delay;
  std::uint8_t stream_breaks = 0;
  // Lives outside the loop so that what earlier attempts delivered is still known in the next one.
  Delivery delivery;
  for (;;) {
    // After two stream breaks the remaining attempts ask for plain JSON. The count is not reset,
    // and it stops at 2 because only streaming attempts raise it.
    const bool streaming = stream_breaks < 2;
    // If an earlier attempt already delivered output, this tells the receiver that the new output
    // replaces it; otherwise the text of both attempts would run together.
    delivery.replace_previous_output = delivery.output_delivered;
    auto outcome = complete_once(config, messages, tools, token, on_delta, streaming, delivery, check);
    if (outcome) return std::move(*outcome);
    AttemptError& failure = outcome.error();
    // Besides success and cancelling, this is the only way out: other failures are retried without
    // a limit on their number.
    if (failure.retry == RetryClass::Final) return fail(std::move(failure.error));
    if (streaming && failure.retry == RetryClass::StreamBreak) ++stream_breaks;
    // Serves the log line only; it stays at the maximum instead of wrapping to 0.
    if (attempt < std::numeric_limits<std::uint64_t>::max()) ++attempt;
    TVL_WARN(kLogTarget, "模型连接中断，第 {} 次重试: {}", attempt, failure.error.display());
    // Cancelling ends the pause early, so the caller does not have to sit out a long delay.
    if (!runtime::sleep_for(delay, token)) return fail(AppError::cancelled());
    // The delay carries over between all kinds of retries and never shrinks. A first delay of 1 s
    // with a maximum of 5 s gives pauses of 1, 2, 4, 5 and again 5 s.
    delay = next_retry_delay(delay, options_.max_retry_delay);
  }
}

}  // namespace tvl::agent::client
