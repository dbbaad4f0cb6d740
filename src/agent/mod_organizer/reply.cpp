#include "agent/mod_organizer/reply.h"

#include "base/utf8/utf8.h"

namespace tvl::mod_organizer {
namespace {

namespace client = agent::client;

struct Named {
  std::string display_name;
  std::vector<std::string> tags;
};
Result<void> json_read(json::Node in, Named& out) {
  json::ObjectReader r(in, "Suggestion");
  r.required("displayName", out.display_name);
  r.required("tags", out.tags);
  return r.finish();
}
struct Insufficient {
  bool value = false;
};
Result<void> json_read(json::Node in, Insufficient& out) {
  json::ObjectReader r(in, "Insufficient");
  r.required("insufficientEvidence", out.value);
  return r.finish();
}

std::string_view strip_fence(std::string_view trimmed) {
  constexpr std::string_view kFence = "```";
  std::optional<std::string_view> inner;
  if (trimmed.size() >= 7 && trimmed.substr(0, 7) == "```json") inner = trimmed.substr(7);
  else if (trimmed.size() >= 3 && trimmed.substr(0, 3) == kFence) inner = trimmed.substr(3);
  if (inner && inner->size() >= 3 && inner->substr(inner->size() - 3) == kFence)
    return utf8::trim_white_space(inner->substr(0, inner->size() - 3));
  return trimmed;
}

bool contains_key(std::string_view text, const client::ModelConfig& config) {
  return config.api_key && !config.api_key->empty() && text.find(config.api_key->view()) != std::string_view::npos;
}

}  // namespace

Result<Reply> decode_reply(std::string_view text) {
  const std::string_view body = strip_fence(utf8::trim_white_space(text));
  auto value = TVL_TRY(json::parse(body));
  if (value.is_object()) {
    Named named;
    if (json::read_into(json::Node(value, json::Mode::Buffered), named))
      return Reply(mod_organization::OrganizationSuggestion{std::move(named.display_name), std::move(named.tags)});
    Insufficient insufficient;
    if (json::read_into(json::Node(value, json::Mode::Buffered), insufficient)) {
      if (!insufficient.value) return std::unexpected(AppError::invalid("Mod 整理模型未返回有效结果").keyed("organizer.no_result", {}));
      return Reply(std::nullopt);
    }
  }
  return std::unexpected(AppError::json("data did not match any variant of untagged enum Reply"));
}

Result<std::string> user_message(const mod_organization_jobs::Job& job) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("evidence", job.evidence).field("locale", job.locale).end_object();
  TVL_TRY(w.finish());
  return out;
}

Result<Reply> generate(const client::ModelConfig& config, std::string_view skill_body,
                       const mod_organization_jobs::Job& job, const runtime::CancellationToken& token,
                       const client::ClientOptions& client_options) {
  const std::string user = TVL_TRY(user_message(job));
  // The evidence is built from what the user installed; a key pasted into a
  // file name must not leave the machine with the request.
  if (contains_key(user, config)) return std::unexpected(AppError::denied("整理资料含有模型凭据"));

  std::vector<json::Value> messages;
  json::Value system = json::Value::object();
  system.add("content", std::string(skill_body));
  system.add("role", "system");
  json::Value user_msg = json::Value::object();
  user_msg.add("content", user);
  user_msg.add("role", "user");
  messages.push_back(std::move(system));
  messages.push_back(std::move(user_msg));

  std::size_t content = 0;
  std::size_t reasoning = 0;
  const client::DeltaCallback on_delta = [&](agent::sse::Delta delta, client::Delivery& delivery) -> Result<void> {
    // A retried attempt starts over: only what this attempt sent counts.
    if (delivery.replace_previous_output) {
      content = 0;
      reasoning = 0;
      delivery.replace_previous_output = false;
    }
    content += delta.text().size();
    reasoning += delta.reasoning().size();
    delivery.output_delivered = true;
    if (content > kMaxContentBytes || reasoning > kMaxReasoningBytes)
      return std::unexpected(AppError::invalid("Mod 整理回复过长").keyed("organizer.reply_too_long", {}));
    return {};
  };

  const client::ModelClient model(client_options);
  auto completion = TVL_TRY(model.stream(config, messages, {}, token, on_delta));
  if (completion.finish_reason() != std::optional<std::string>("stop") ||
      completion.content().size() > kMaxContentBytes || contains_key(completion.content(), config))
    return std::unexpected(AppError::invalid("Mod 整理模型未返回完整的分类结果").keyed("organizer.reply_incomplete", {}));
  return decode_reply(completion.content());
}

}  // namespace tvl::mod_organizer
