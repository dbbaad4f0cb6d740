// The deadline race and the model request it bounds.

#include "publishing/publication_copy/generation.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/sse/sse.h"
#include "base/json/json.h"
#include "publishing/publication_copy/text_impl.h"

namespace tvl::publication_copy {

namespace {
constexpr std::string_view kTimedOut = "生成发布介绍超时，请检查模型连接后重试";
constexpr std::string_view kNoModel = "请先在设置中选择用于生成发布介绍的模型";
constexpr std::string_view kConfigTaskFailed = "无法读取发布模型配置";
constexpr std::string_view kKeyInFacts = "发布事实包含模型凭据，已取消生成";
constexpr std::string_view kReplyTooLong = "生成发布介绍的模型回复过长";
constexpr std::string_view kUnfinished = "生成发布介绍需要完整的文本回复，模型请求了工具或提前结束";
constexpr std::string_view kKeyInListing = "生成的文案包含模型凭据，不用于发布";
}  // namespace

GenerationOutcome generate_with_deadline(runtime::Runtime& runtime, ListingRequest request,
                                         const runtime::Deadline& deadline, const runtime::CancellationToken& cancel) {
  // The request's own token: the caller's cancellation reaches it, and the
  // race cancels it when it gives up on the request.
  const runtime::CancellationToken request_token = cancel.child();
  auto task = runtime.spawn_blocking([request = std::move(request), request_token]() mutable {
    return request(request_token);
  });
  for (;;) {
    if (cancel.is_cancelled()) {
      request_token.cancel();
      return {GenerationEnd::Cancelled, fail(AppError::cancelled())};
    }
    if (task.is_ready()) return {GenerationEnd::Finished, task.get()};
    if (deadline.expired()) {
      request_token.cancel();
      return {GenerationEnd::TimedOut,
              fail(AppError::other(std::string(kTimedOut)).keyed("publication.copy_timed_out", {}))};
    }
    // Woken by whichever comes first; the order above decides.
    (void)task.wait(deadline, cancel);
  }
}

Result<PublicationListing> outcome_result(GenerationOutcome outcome) {
  switch (outcome.end) {
    case GenerationEnd::Finished:
      return std::move(outcome.listing);
    case GenerationEnd::Cancelled:
      return fail(AppError::cancelled());
    case GenerationEnd::TimedOut:
      break;
  }
  return fail(AppError::other(std::string(kTimedOut)).keyed("publication.copy_timed_out", {}));
}

// ---- The model request ---------------------------------------------------------

Result<std::string> facts_text(const plugins::GameAdapter& manifest, std::string_view game_name) {
  return json::to_canonical_text(public_facts(manifest, game_name));
}

namespace {

// The configuration read's own outcome, apart from the failure of the task
// that reads it.
struct ConfigRead {
  Result<std::optional<agent::client::ModelConfig>> config;
};

json::Value message(std::string_view role, std::string content) {
  auto m = json::Value::object();
  m.add("role", role);
  m.add("content", std::move(content));
  return m;
}

bool holds_key(std::string_view text, std::string_view key) {
  return !key.empty() && text.find(key) != std::string_view::npos;
}

bool listing_holds_key(const PublicationListing& listing, std::string_view key) {
  if (holds_key(listing.title, key) || holds_key(listing.summary, key) || holds_key(listing.description, key))
    return true;
  for (const auto& tag : listing.tags)
    if (holds_key(tag, key)) return true;
  return false;
}

// The reply's size so far within the current attempt: a retried attempt
// starts again from nothing.
class ReplyMeter {
 public:
  Result<void> take(const agent::sse::Delta& delta, agent::client::Delivery& delivery) {
    if (delivery.replace_previous_output) {
      text_ = reasoning_ = 0;
      delivery.replace_previous_output = false;
    }
    delivery.output_delivered = true;
    text_ += delta.text().size();
    reasoning_ += delta.reasoning().size();
    return within(text_, reasoning_);
  }
  static Result<void> within(std::size_t text, std::size_t reasoning) {
    if (text > kMaxReplyTextBytes || reasoning > kMaxReplyReasoningBytes)
      return fail(invalid(std::string(kReplyTooLong)).keyed("publication.reply_too_long", {}));
    return {};
  }

 private:
  std::size_t text_ = 0;
  std::size_t reasoning_ = 0;
};

Result<PublicationListing> ask_model(runtime::Runtime& runtime, const plugins::GamePackage& package,
                                     const settings::Settings& settings,
                                     const agent::client::ClientOptions& client_options,
                                     const runtime::CancellationToken& token) {
  const plugins::GameAdapter& manifest = package.adapter;
  if (!manifest.mcp_servers.empty())
    return fail(invalid(std::string(detail::kMcpServers)).keyed("publication.mcp_servers_unsupported", {}));
  const std::string game_name = TVL_TRY(game_name_tag(manifest));

  // In a task of its own, so that a read that is still blocked when the
  // generation is given up is left behind rather than waited for.
  auto read = runtime.spawn_blocking(
      [settings] { return ConfigRead{agent::client::ModelConfig::configured(settings)}; });
  auto outcome = read.get(token);
  if (!outcome) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    // fault: only when the read task itself is lost
    return fail(invalid(std::string(kConfigTaskFailed)));
  }
  auto configured = TVL_TRY(std::move(outcome->config));
  if (!configured) return fail(invalid(std::string(kNoModel)).keyed("publication.no_copy_model", {}));
  const agent::client::ModelConfig config = std::move(*configured);
  const std::string_view key = config.api_key ? config.api_key->view() : std::string_view();

  std::string facts = TVL_TRY(facts_text(manifest, game_name));
  if (holds_key(facts, key))
    return fail(AppError::denied(std::string(kKeyInFacts)).keyed("publication.key_in_facts", {}));
  const std::vector<json::Value> messages = {message("system", std::string(kSystemPrompt)),
                                             message("user", std::move(facts))};

  ReplyMeter meter;
  const agent::client::DeltaCallback on_delta = [&meter](agent::sse::Delta delta,
                                                         agent::client::Delivery& delivery) {
    return meter.take(delta, delivery);
  };
  const agent::client::ModelClient client(client_options);
  auto reply = TVL_TRY(client.stream(config, messages, {}, token, on_delta, agent::sse::ReplyCheck::Ended));
  TVL_TRY(ReplyMeter::within(reply.content().size(), reply.reasoning().size()));
  // Whatever else ended the reply (its length limit, a tool request, a
  // filter, nothing at all), it is not a finished listing.
  if (reply.finish_reason() != std::optional<std::string>("stop") || !reply.tool_calls().empty())
    return fail(invalid(std::string(kUnfinished)).keyed("publication.reply_unfinished", {}));

  PublicationListing listing = TVL_TRY(listing_from_reply(manifest, reply.content()));
  if (listing_holds_key(listing, key))
    return fail(AppError::denied(std::string(kKeyInListing)).keyed("publication.key_in_listing", {}));
  return listing;
}

}  // namespace

Result<PublicationListing> generate_with_deadline(runtime::Runtime& runtime, const plugins::GamePackage& package,
                                                  const settings::Settings& settings,
                                                  const runtime::CancellationToken& cancel,
                                                  const GenerationOptions& options) {
  const runtime::Deadline deadline(options.time_limit);
  // The request may outlive this call when the race gives up on it, so it
  // owns what it reads.
  ListingRequest request = [&runtime, package, settings, client = options.client](
                               const runtime::CancellationToken& token) -> Result<PublicationListing> {
    return ask_model(runtime, package, settings, client, token);
  };
  return outcome_result(generate_with_deadline(runtime, std::move(request), deadline, cancel));
}

}  // namespace tvl::publication_copy
