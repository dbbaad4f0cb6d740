#pragma once
// tvl::download_tasks classification — what a caller says about a download
// that is to be filed into the mod library: the registered game or an
// explicit game name, and optionally the mod's public author and project
// page. `ClassificationInput` is validated here, bound to the game of an
// agent conversation, and turned into the `DownloadTarget` (target.h) that
// finishing a download files it for. Also the JSON Schemas with which the
// download tools describe these arguments to the model.
//
// Seams: the agent tool context and the conversation store sit above this
// layer. `AgentCall` carries what the classification reads of a tool call
// (its origin and file engine); its `workspace` reader is filled by the
// agent tool layer with history::History::conversation_workspace.
//
// Locks: `resolve_target` and `for_agent` lock the database for single
// statements (the game look-up, the workspace read). Threads: synchronous;
// any thread but the window thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Db;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::download_tasks {

struct DownloadTarget;

// Where an agent tool call comes from, as far as the classification cares.
struct AgentCall {
  enum class Origin { Desktop, Conversation, McpSession };
  // The game ids a conversation is limited to, none when it is not limited;
  // NotFound "会话" for a conversation that does not exist.
  using WorkspaceReader =
      std::function<Result<std::optional<std::vector<std::string>>>(const db::Db&, std::string_view conversation)>;

  Origin origin = Origin::Desktop;
  std::string conversation_id;  // Origin::Conversation only
  const transaction::FileEngine* engine = nullptr;
  WorkspaceReader workspace;  // required for Origin::Conversation
};

struct ClassificationInput {
  std::optional<std::string> game_id;
  std::optional<std::string> game_name;
  std::optional<std::string> author;
  std::optional<std::string> project_page;

  // The game fields' form (Invalid "登记游戏 ID 或游戏名称格式无效"), then the
  // author and page through the library's metadata rules (their errors).
  Result<void> validate_metadata() const;
  // Validated, exactly one of game id and game name (Invalid
  // "下载前请选择 Mods 库的游戏：登记游戏 ID（gameId）或明确的游戏名称（gameName）"), a
  // registered game for an id; the target carries the intent's normalised
  // values.
  Result<DownloadTarget> resolve_target(const transaction::FileEngine& engine) const;
  // For agent tool calls: inside a conversation limited to games, the game
  // is chosen from them (Invalid "请明确提供当前工作区中的目标游戏 ID" when it
  // cannot be; "下载游戏与对话关联的登记游戏不一致" for a differing game name),
  // then resolve_target.
  Result<DownloadTarget> for_agent(const AgentCall& call) const;

  bool operator==(const ClassificationInput&) const = default;
};
// {"gameId","gameName","author","projectPage"}, absent ones left out.
// Reading ignores other keys and also takes an array of exactly four values
// (null for an absent one).
void json_write(json::Writer& w, const ClassificationInput& input);
Result<void> json_read(json::Node in, ClassificationInput& out);

// The four classification keys, in order.
inline constexpr std::string_view kClassificationKeys[] = {"gameId", "gameName", "author", "projectPage"};

// The game a download in a workspace is for: the requested id when there is
// no workspace or it holds that id; with none requested, a workspace's only
// game; else Invalid "请明确提供当前工作区中的目标游戏 ID".
Result<std::string> resolve_workspace_game(const std::optional<std::vector<std::string>>& workspace,
                                           const std::optional<std::string>& requested);

// JSON Schemas, every object's keys in byte order.
// {"gameId": {...}, "gameName": {...}}
json::Value agent_game_properties();
// `properties` (an object) with the game, author and project page
// properties put over it; `required` as given.
json::Value agent_download_schema(json::Value properties, const std::vector<std::string>& required);
// The retry tool's arguments: the game properties and "artifactId".
json::Value agent_retry_schema();

}  // namespace tvl::download_tasks
