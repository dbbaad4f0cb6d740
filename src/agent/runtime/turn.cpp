// Turn requests, prompt origins and the runtime's message write.

#include "agent/runtime/turn.h"

#include <array>
#include <cstddef>
#include <utility>

#include "platform/util/util.h"

namespace tvl::agent::runtime {
namespace {

// The position in both lists is the index of the alternative in PromptOrigin::value and the case
// number in json_read below, so all four orders must agree. Index 1, for example, is
// "mod_request", "ModRequest" and the ModRequest alternative.
constexpr std::array<std::string_view, 5> kKinds = {"user", "mod_request", "adapter_prompt", "questionnaire_answer",
                                                     "game_rename"};
constexpr std::array<std::string_view, 5> kVariantNames = {"User", "ModRequest", "AdapterPrompt",
                                                           "QuestionnaireAnswer", "GameRename"};

template <typename T>
void bind_key(json::ObjectReader& r, bool all_required, std::string_view key, T& target) {
  if (all_required) r.required(key, target);
  else r.optional(key, target);
}

}  // namespace

Result<void> json_read(json::Node in, TurnRequest& out) {
  json::ObjectReader r(in, "TurnRequest");
  // The array form has no way to leave a value out, so every position must
  // be there (null still means "not given" for the optional ones).
  const bool positional = in->is_array();
  // These calls follow the order the header promises for the array form; moving one would break
  // that agreement.
  r.required("conversationId", out.conversation_id);
  r.required("content", out.content);
  bind_key(r, positional, "attachments", out.attachments);
  bind_key(r, positional, "model", out.model);
  bind_key(r, positional, "permissionMode", out.permission_mode);
  bind_key(r, positional, "reasoningEffort", out.reasoning_effort);
  // No binding call above is checked on its own; an error comes out here, when `out` may already
  // be partly filled.
  return r.finish();
}

std::string_view PromptOrigin::kind() const { return kKinds[value.index()]; }

Result<void> json_read(json::Node in, PromptOrigin& out) {
  json::TaggedReader tagged(in, "kind", kKinds, "PromptOrigin");
  const auto index = TVL_TRY(tagged.variant());
  switch (index) {
    // The request is built in a local and moved over only after finish() succeeds, so a refused
    // mod request leaves `out.value` as it was. The other kinds are assigned before their keys are
    // read.
    case 1: {
      PromptOrigin::ModRequest request;
      auto r = tagged.fields(kVariantNames[index], json::Unknown::Refuse);
      r.required("version", request.version)
          .required("action", request.action)
          .required("batch", request.batch)
          .required("targets", request.targets);
      TVL_TRY(r.finish());
      out.value = std::move(request);
      return {};
    }
    case 0: out.value = PromptOrigin::User{}; break;
    case 2: out.value = PromptOrigin::AdapterPrompt{}; break;
    case 3: out.value = PromptOrigin::QuestionnaireAnswer{}; break;
    // Only index 4 of the five kinds gets here; a sixth kind without its own case would be read as
    // GameRename.
    default: out.value = PromptOrigin::GameRename{}; break;
  }
  // The composed prompts may carry the window's own extra keys; they are
  // read through (a syntax error still counts) and dropped.
  return tagged.fields(kVariantNames[index], json::Unknown::Ignore).finish();
}

// The content goes in only for a mod request; a game rename gives just {"kind":"game_rename"}. The
// canonical writer sorts the keys, so the order of the add calls does not matter.
Result<std::string> PromptOrigin::message_metadata(std::string_view content) const {
  auto object = json::Value::object();
  object.add("kind", kind());
  if (const auto* request = std::get_if<ModRequest>(&value)) {
    object.add("version", request->version);
    object.add("action", request->action);
    object.add("batch", request->batch);
    object.add("targets", json::Value::array(request->targets));
    object.add("originalContent", content);
  }
  return json::to_canonical_text(object);
}

Result<std::string> append_message(const db::Db& db, std::string_view conversation_id, std::string_view role,
                                   std::string_view content, const std::optional<json::Value>& tool_calls,
                                   std::optional<std::string_view> tool_call_id) {
  std::optional<std::string> tool_calls_json;
  // Serialized before the connection is taken, so a failure here returns with no lock held and
  // nothing written.
  if (tool_calls) tool_calls_json = TVL_TRY(json::to_text(*tool_calls));
  const auto id = util::new_id("msg");
  // One reading serves both statements, so the message's created_at equals the conversation's
  // updated_at.
  const auto now = util::now();
  auto conn = db.conn();
  // Dropped uncommitted on any error below, which rolls it back.
  auto tx = TVL_TRY(conn->begin());
  TVL_TRY(conn->execute(
      "INSERT INTO messages (id,conversation_id,role,content,tool_calls_json,tool_call_id,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      id, conversation_id, role, content, tool_calls_json, tool_call_id, now));
  // The increment is done in SQL and in the insert's transaction, so the count cannot move without
  // its row.
  TVL_TRY(conn->execute("UPDATE conversations SET message_count=message_count+1,updated_at=?1 WHERE id=?2", now,
                        conversation_id));
  // The id is returned only once the commit succeeded, so a caller such as run_tool_calls never
  // puts an unstored message into the model context.
  TVL_TRY(tx.commit());
  return id;
}

}  // namespace tvl::agent::runtime
