/*
 * Checks what a caller says about a download and turns it into the target it is filed for.
 * validate_metadata tests the form of the fields, resolve_target adds the choice of exactly one
 * game and the database look-up, and for_agent first narrows the game to the conversation's
 * workspace and then goes through resolve_target as well. The JSON functions read and write the
 * same four fields, and the schema builders describe them with members in byte order.
 */
#include "mods/download_tasks/classification.h"

#include <algorithm>

#include "base/utf8/utf8.h"
#include "files/transaction/engine.h"
#include "games/games/games.h"
#include "mods/download_tasks/target.h"
#include "mods/library_intent/intent.h"
#include "mods/library_intent/text_rules.h"

namespace tvl::download_tasks {
namespace {

AppError malformed_game() { return AppError::invalid("登记游戏 ID 或游戏名称格式无效"); }

// Takes 1 to 128 bytes of ASCII letters, digits, '-' and '_'. Non-ASCII text fails, as each byte
// of a multi-byte UTF-8 character lies outside these ranges.
bool valid_game_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Not blank, no C0 or C1 control character (invalid UTF-8 counts as one),
// and no address-like "://".
bool valid_game_name(std::string_view name) {
  // Trimmed only for the test; a name with spaces around it passes and is not changed here.
  if (mod_library::trim_unicode(name).empty()) return false;
  if (mod_library::has_control(name)) return false;
  return name.find("://") == std::string_view::npos;
}

json::Value string_property(std::string_view description) {
  auto p = json::Value::object();
  p.add("description", description);
  p.add("type", "string");
  return p;
}

// Puts `key` into an object whose members are kept in byte order.
void put_sorted(json::Value& object, std::string key, json::Value value) {
  // Removing the old member first makes the new value win and keeps the key single. The binary
  // search needs members that are already sorted: "gameId" put into author, url lands between
  // them.
  auto& members = object.members();
  members.erase(std::remove_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; }),
                members.end());
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const json::Member& m, const std::string& k) { return m.key < k; });
  json::Member member;
  member.key = std::move(key);
  member.value = std::move(value);
  members.insert(at, std::move(member));
}

// The keys are added by hand in byte order; a new one has to go in at its sorted place.
json::Value schema(json::Value properties, const std::vector<std::string>& required) {
  auto names = json::Value::array();
  for (const auto& name : required) names.push_back(name);
  auto out = json::Value::object();
  out.add("additionalProperties", false);
  out.add("properties", std::move(properties));
  out.add("required", std::move(names));
  out.add("type", "object");
  return out;
}

}  // namespace

// Absent fields pass, and so do both game fields together or neither. Arguments can therefore be
// valid here and still be refused by resolve_target.
Result<void> ClassificationInput::validate_metadata() const {
  if (game_id && !valid_game_id(*game_id)) return fail(malformed_game());
  if (game_name && !valid_game_name(*game_name)) return fail(malformed_game());
  TVL_TRY(mod_library::validate_download_metadata({project_page, author}));
  return {};
}

Result<DownloadTarget> ClassificationInput::resolve_target(const transaction::FileEngine& engine) const {
  TVL_TRY(validate_metadata());
  // Equal means both are set or neither is; one comparison refuses the two cases.
  if (game_id.has_value() == game_name.has_value())
    return fail(AppError::invalid("下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）")
                    .keyed("download.choose_game", {}));
  std::string name;
  // For an id the name comes from the database, so an unregistered id fails here. A free name is
  // taken as given and carries no id.
  if (game_id) {
    name = TVL_TRY(games::get_game(engine.db(), *game_id)).name;
  } else {
    name = *game_name;
  }
  // A view into this object's own game_id, which stays alive throughout the call to make.
  std::optional<std::string_view> id;
  if (game_id) id = *game_id;
  auto intent = TVL_TRY(mod_library::NativeDownloadIntent::make(name, id, {project_page, author}));
  // Filled by position: the order must follow the fields of DownloadTarget, where a swap of two
  // texts could go unnoticed.
  return DownloadTarget{std::move(intent.game_name), std::move(intent.game_id), std::move(intent.author_hint),
                        std::move(intent.project_page)};
}

// With workspace {a, b}, asking for b gives b, while asking for c or for nothing fails. With {a},
// asking for nothing gives a. An empty workspace always fails, unlike an absent one, which lets
// any requested id through.
Result<std::string> resolve_workspace_game(const std::optional<std::vector<std::string>>& workspace,
                                           const std::optional<std::string>& requested) {
  const auto unclear = [] { return fail(AppError::invalid("请明确提供当前工作区中的目标游戏 ID")); };
  if (!workspace) {
    if (requested) return *requested;
    return unclear();
  }
  if (requested) {
    if (std::find(workspace->begin(), workspace->end(), *requested) != workspace->end()) return *requested;
    return unclear();
  }
  if (workspace->size() == 1) return workspace->front();
  return unclear();
}

Result<DownloadTarget> ClassificationInput::for_agent(const AgentCall& call) const {
  // fault: every agent call carries the file engine
  if (!call.engine) return fail(AppError::other("download classification without a file engine"));
  // Calls from outside a conversation have no workspace to respect, so conversation_id and the
  // reader stay unused.
  if (call.origin != AgentCall::Origin::Conversation) return resolve_target(*call.engine);
  // fault: a call from a conversation carries its workspace reader
  if (!call.workspace) return fail(AppError::other("download classification without a workspace reader"));
  const auto workspace = TVL_TRY(call.workspace(call.engine->db(), call.conversation_id));
  // Must come before resolve_workspace_game, which refuses a call with neither workspace nor id; a
  // call that gives only a game name would fail there.
  if (!workspace) return resolve_target(*call.engine);

  ClassificationInput bound = *this;
  const auto chosen = TVL_TRY(resolve_workspace_game(workspace, game_id));
  if (game_name) {
    const auto game = TVL_TRY(games::get_game(call.engine->db(), chosen));
    // Only the caller's name is trimmed; the rest must match the registered name exactly, case
    // included.
    if (mod_library::trim_unicode(*game_name) != game.name) return fail(AppError::invalid("下载游戏与对话关联的登记游戏不一致"));
    // The id now says which game it is. Left in place, the name would make resolve_target fail for
    // having both.
    bound.game_name.reset();
  }
  // May be an id the caller never gave, when the workspace holds a single game.
  bound.game_id = chosen;
  return bound.resolve_target(*call.engine);
}

void json_write(json::Writer& w, const ClassificationInput& input) {
  w.begin_object();
  if (input.game_id) w.field("gameId", *input.game_id);
  if (input.game_name) w.field("gameName", *input.game_name);
  if (input.author) w.field("author", *input.author);
  if (input.project_page) w.field("projectPage", *input.project_page);
  w.end_object();
}

Result<void> json_read(json::Node in, ClassificationInput& out) {
  // Refuses an array of the wrong length before any field of `out` is touched.
  if (in->is_array() && in->items().size() != 4)
    return fail(json::invalid_value(in, "struct ClassificationInput with 4 elements"));
  json::ObjectReader r(in, "ClassificationInput", json::Unknown::Ignore);
  r.optional("gameId", out.game_id)
      .optional("gameName", out.game_name)
      .optional("author", out.author)
      .optional("projectPage", out.project_page);
  return r.finish();
}

// gameId goes in before gameName ('I' sorts before 'N'). agent_retry_schema inserts into this
// object by binary search and needs that order.
json::Value agent_game_properties() {
  auto out = json::Value::object();
  out.add("gameId", string_property("本地登记游戏 ID；已关联游戏的聊天可省略"));
  out.add("gameName", string_property("未关联登记游戏时可填写明确的游戏名称；也可使用未登记的游戏名称"));
  return out;
}

json::Value agent_download_schema(json::Value properties, const std::vector<std::string>& required) {
  // Anything but an object is replaced by an empty one, so the schema then has only the shared
  // properties.
  if (!properties.is_object()) properties = json::Value::object();
  // Whatever the tool's own properties were, its members come out in byte
  // order like the rest of the schema.
  auto merged = json::Value::object();
  // The tool's own members go in first, so the shared ones put in below replace any of the same
  // name.
  for (auto& m : properties.members()) put_sorted(merged, m.key, std::move(m.value));
  auto game = agent_game_properties();
  for (auto& m : game.members()) put_sorted(merged, m.key, std::move(m.value));
  put_sorted(merged, "author", string_property("公开作者名"));
  put_sorted(merged, "projectPage", string_property("公开 HTTPS 项目页，不是下载链接；不含签名、参数、凭据或片段"));
  return schema(std::move(merged), required);
}

// Only artifactId is required; the schema leaves the choice of a game optional.
json::Value agent_retry_schema() {
  auto properties = agent_game_properties();
  auto artifact = json::Value::object();
  artifact.add("format", "uuid");
  artifact.add("type", "string");
  put_sorted(properties, "artifactId", std::move(artifact));
  return schema(std::move(properties), {"artifactId"});
}

}  // namespace tvl::download_tasks
