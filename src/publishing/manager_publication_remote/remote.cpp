/*
 * Sends catalog tool calls over a maker-site connection and reduces each answer to one JSON object
 * or an error that tells whether anything went out. A call first passes a fixed tool table, a
 * search for the API key and checks of its arguments; after the network call, a refusal goes
 * through a table of known texts, and a payload is searched for the key before it is returned. The
 * functions at the end open such a connection with one pinned key, given directly or obtained by
 * checking a credential binding.
 */
#include "publishing/manager_publication_remote/remote.h"

#include <array>
#include <utility>

#include "publishing/manager_publication_auto/credentials.h"
#include "publishing/manager_publication_auto/errors.h"

namespace tvl::manager_publication {

Result<json::Value> plain(CallResult result) {
  if (!result) return std::unexpected(std::move(result.error().error));
  return std::move(*result);
}

namespace remote {
namespace {

// Decides two things: a Read call has its arguments limited in size, and a Publish call has more
// refusal texts translated.
enum class ToolKind { Publish, Read };

// `scope` is used just to name the missing permission in a refusal message; nothing is checked
// against it before sending.
struct Tool {
  std::string_view name;
  ToolKind kind;
  std::string_view scope;
};

constexpr std::array<Tool, 4> kTools{{
    {kPublishPlugin, ToolKind::Publish, "manager_plugins.publish"},
    {kPublishRelease, ToolKind::Publish, "manager_plugins.publish"},
    {kListOwn, ToolKind::Read, "manager_plugins.read"},
    {kOwnTexts, ToolKind::Read, "manager_plugins.read"},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means the name
// is not listed. Names match exactly.
const Tool* allowed(std::string_view name) {
  for (const auto& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Fit only for failures before `call_tool`. From that call on, `failed_with` must be used, because
// the request may have reached the catalog even when no usable answer came back.
CallResult unsent(AppError error) { return std::unexpected(CallFailure{std::move(error), true}); }
CallResult failed_with(AppError error) { return std::unexpected(CallFailure{std::move(error), false}); }

// A payload that carries the key back is never taken.
CallResult payload(json::Value value, std::string_view key) {
  if (!value.is_object() || automatic::contains_key(value, key)) return failed_with(unavailable());
  return value;
}

}  // namespace

Result<Transport> Transport::connect(const settings::Settings& settings, const runtime::CancellationToken& token,
                                     const plugin_publish::MakerSite& site) {
  auto connection = TVL_TRY(plugin_publish_remote::PublicationMcp::connect(settings, token, kResponseLimit, site));
  return Transport(std::move(connection));
}

// Exactly one item is accepted: with two, choosing either would be a guess, so the result is none.
// The text is returned as a copy and does not depend on `result` staying alive.
std::optional<std::string> single_text(const json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  const auto* content = result.find("content");
  if (!content || !content->is_array() || content->items().size() != 1) return std::nullopt;
  const auto& item = content->items()[0];
  if (!item.is_object()) return std::nullopt;
  const auto* type = item.find("type");
  if (!type || !type->is_string() || type->as_string() != "text") return std::nullopt;
  const auto* text = item.find("text");
  if (!text || !text->is_string()) return std::nullopt;
  return text->as_string();
}

// Texts are compared whole, apart from the file-check prefixes near the end, so a changed wording
// at the catalog falls through to `unavailable()`. The missing-scope text is tried first because
// it applies to every listed tool.
AppError translate_refusal(std::string_view tool_name, std::string_view text) {
  const auto* tool = allowed(tool_name);
  if (!tool) return unavailable();
  const bool publish = tool->kind == ToolKind::Publish;
  if (text == "this api key does not have the required scope") {
    return AppError::denied("Brennix API Key 缺少 " + std::string(tool->scope) + " 权限")
        .keyed("publication.key_lacks_scope", {{"scope", std::string(tool->scope)}});
  }
  // The text is translated just for the two tools named here; from the others it ends as
  // `unavailable()`.
  if (text == "manager plugin not found" && (tool_name == kOwnTexts || tool_name == kPublishRelease)) {
    return AppError::not_found("该管理器插件不存在或不属于当前账号，请核对本人插件 ID")
        .keyed("publication.manager_plugin_not_found", {});
  }
  // Everything below concerns publishing; a read tool that answers with one of those texts gets no
  // translation.
  if (!publish) return unavailable();
  if (text == "invalid manager plugin input" ||
      text == "invalid manager plugin input: 标签必须采用 UTF-8 编码且不能包含空字符（NUL）") {
    return AppError::invalid("Brennix拒绝插件输入，请核对插件 ID、原文及标签后重新预览")
        .keyed("publication.input_refused", {});
  }
  if (text == "invalid manager plugin input: cannot change a plugin slug") {
    return AppError::invalid("新版 adapter.json 的 slug 必须与目标插件保持一致，请核对目标和原文")
        .keyed("publication.slug_must_match", {});
  }
  if (text == "manager plugin action forbidden") {
    return AppError::denied("Brennix拒绝发布，请确认创作者身份已审核且有效").keyed("publication.publish_forbidden", {});
  }
  if (text == "manager plugin slug or release version already exists") {
    return AppError::conflict("插件标识或新版本已存在。请重新预览，确认当前账号的更新权限和远端版本后再发布")
        .keyed("publication.already_exists", {});
  }
  // The full-width colon (U+FF1A), as the catalog's file checks write it.
  if (text.starts_with("adapter.json\xEF\xBC\x9A") || text.starts_with("SKILL.md\xEF\xBC\x9A")) {
    // The prefix alone is matched, so the detail the catalog writes after the colon does not reach
    // the message.
    return AppError::invalid("Brennix未通过插件文件校验，请检查 adapter.json 与 SKILL.md 后重新预览")
        .keyed("publication.files_refused", {});
  }
  return unavailable();
}

CallResult Transport::call(std::string_view tool_name, const json::Value& arguments,
                           const runtime::CancellationToken& token) const {
  const auto* tool = allowed(tool_name);
  if (!tool) return unsent(unavailable());
  const auto key = connection_.api_key();
  // Runs before the object check, so arguments of any JSON type that carry the key are reported as
  // Denied.
  if (automatic::contains_key(arguments, key)) {
    return unsent(AppError::denied("拒绝将 Brennix凭据作为插件正文或标签发送").keyed("publication.key_in_texts", {}));
  }
  if (!arguments.is_object()) return unsent(plugin_publish_remote::failed());
  // The text serves to prove that the arguments can be written and to measure them; `call_tool`
  // receives the JSON value itself. Read arguments of exactly 3 MiB still pass, and publish
  // arguments have no limit here.
  auto text = json::to_text(arguments);
  if (!text) return unsent(std::move(text).error());
  if (tool->kind == ToolKind::Read && text->size() > kReadArgumentLimit) {
    return unsent(plugin_publish_remote::failed());
  }
  // The dividing line for the `unsent` mark: failures above carry it, those from here on do not.
  auto result = connection_.call_tool(tool_name, arguments, token, std::nullopt);
  if (!result) return failed_with(std::move(result).error());

  const auto* is_error = result->find("isError");
  const auto* structured = result->find("structuredContent");
  // An `isError` that is absent, false or not a boolean leaves the answer to be handled as a
  // success.
  if (is_error && is_error->is_bool() && is_error->as_bool()) {
    if (structured) return failed_with(unavailable());
    const auto refusal = single_text(*result);
    if (!refusal) return failed_with(unavailable());
    return failed_with(translate_refusal(tool_name, *refusal));
  }
  // Structured content wins over the text items, which are then not looked at.
  if (structured) return payload(*structured, key);
  const auto answer = single_text(*result);
  if (!answer) return failed_with(unavailable());
  auto parsed = json::parse(*answer);
  if (!parsed) return failed_with(unavailable());
  // A text of {"a":1} becomes that object; [1] parses too, but `payload` turns it away for not
  // being an object.
  return payload(std::move(*parsed), key);
}

}  // namespace remote

namespace automatic {

Result<remote::Transport> connect_with_key(const settings::Settings& settings,
                                           std::shared_ptr<const settings::SecretText> key,
                                           const runtime::CancellationToken& token,
                                           const plugin_publish::MakerSite& site) {
  // Replaces the secrets of `settings` with the one pinned key, while the other settings are
  // carried along for the connection.
  const auto pinned = settings.with_secrets(std::make_shared<PinnedKey>(std::move(key)));
  return remote::Transport::connect(pinned, token, site);
}

Result<remote::Transport> connect_bound(std::string_view binding, const settings::Settings& settings,
                                        const runtime::CancellationToken& token,
                                        const plugin_publish::MakerSite& site) {
  // A failed check returns before any connection is opened. The key that passed is the one pinned,
  // so a key changed in the settings afterwards is not picked up.
  auto key = TVL_TRY(CredentialBinding::check(binding, settings));
  return connect_with_key(settings, std::make_shared<const settings::SecretText>(std::move(key)), token, site);
}

}  // namespace automatic
}  // namespace tvl::manager_publication
