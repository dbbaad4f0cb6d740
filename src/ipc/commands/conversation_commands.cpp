// Conversation commands: the chat page creates, lists, opens, renames,
// archives, pins, re-scopes and deletes conversations, and sets their own
// permission mode. Each runs one operation of the conversation store on the
// blocking pool; deletion goes through the agent runtime so that a
// conversation with a running turn cannot disappear under it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/history/history.h"
#include "agent/runtime/runtime.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"

namespace tvl::commands {
namespace {

using agent::runtime::AgentRuntime;
using history::Conversation;
using history::History;

// Builds a new store for each operation, on the database that AppServices holds. The pointer is
// dereferenced unchecked, so `db` must be set before the first call. The store is a temporary that
// lives until the end of the caller's return statement.
History conversation_store(const AppServices& services) { return History(*services.db); }

// The view borrows the string's characters, so `text` must outlive it. Callers pass locals of the
// handler, which stays blocked until the work has run. An empty string remains a present value;
// only nullopt becomes nullopt.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The workspace argument as the page sends it: null (all games) or an
// array of game ids. The frame hands over any JSON value, so the shape is
// checked here, as an error of the command rather than of the frame.
Result<history::workspace::GameIds> workspace_ids(const json::Value& value) {
  // Null gives default-constructed GameIds, while an empty array goes on to the last line and is
  // built from an empty list.
  if (value.is_null()) return history::workspace::GameIds{};
  const auto invalid = [] {
    return std::unexpected(AppError::invalid("工作区游戏必须是游戏 ID 数组或 null"));
  };
  if (!value.is_array()) return invalid();
  std::vector<std::string> ids;
  ids.reserve(value.items().size());
  for (const auto& item : value.items()) {
    // One bad item refuses the whole list: ["a", 7] fails at 7 and "a" is discarded. Empty and
    // repeated ids pass through unchanged.
    if (!item.is_string()) return invalid();
    ids.push_back(item.as_string());
  }
  return history::workspace::GameIds(std::move(ids));
}

}  // namespace

void register_conversation_permission_commands(Dispatcher& d) {
  d.add_async("set_conversation_permission", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    // A missing key and an explicit null both arrive as nullopt and are passed on as such. The
    // text of a given mode is not checked here.
    auto mode = TVL_ARG(c, c.optional_text("mode"));
    // The closure may run on another thread yet captures `id` and `mode` by reference; this holds
    // because `blocking` returns only once the closure has run or been dropped. The services
    // travel as a copied shared_ptr, so the work owns a reference of its own.
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return conversation_store(*s).set_permission_mode(id, optional_view(mode));
           }));
  });
}

void register_conversation_commands(Dispatcher& d) {
  d.add_async("delete_conversation", [](Call& c) {
    // Managed state is found by its type. The name "state" only goes into the error text, so here
    // it can stand for the agent runtime instead of AppServices.
    auto agent = TVL_ARG(c, c.state<AgentRuntime>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, agent, [&](std::shared_ptr<AgentRuntime> rt) -> Result<void> {
             return rt->delete_conversation(id);
           }));
  });
  d.add_async("set_conversation_pinned", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    // The page sends the wanted state, not a toggle; a missing or null value rejects the call
    // before the store is touched.
    auto pinned = TVL_ARG(c, c.boolean("pinned"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return conversation_store(*s).set_conversation_pinned(id, pinned);
           }));
  });
  d.add_async("rename_conversation", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    auto title = TVL_ARG(c, c.text("title"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return conversation_store(*s).rename_conversation(id, title);
           }));
  });
  d.add_async("archive_conversation", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    auto archived = TVL_ARG(c, c.boolean("archived"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<void> {
             return conversation_store(*s).archive_conversation(id, archived);
           }));
  });
  d.add_async("set_conversation_workspace", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    // `value` would refuse null, which is meaningful here. So {"id":"c1"} is rejected by the frame
    // for its missing key, {"id":"c1","gameIds":null} goes on, and "gameIds":"g1" fails in
    // `workspace_ids` with an error object.
    auto value = TVL_ARG(c, c.nullable_value("gameIds"));
    auto ids = workspace_ids(value);
    // Must return before the closure below, which dereferences `ids` unchecked.
    if (!ids) return c.reject_error(ids.error());
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<Conversation> {
             return conversation_store(*s).set_conversation_workspace(id, *ids);
           }));
  });
  d.add_async("get_conversation", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto id = TVL_ARG(c, c.text("id"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<history::ConversationDetail> {
             return conversation_store(*s).get_conversation(id);
           }));
  });
  d.add_async("list_conversations", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto archived = TVL_ARG(c, c.boolean("archived"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<Conversation>> {
             return conversation_store(*s).list_conversations(archived);
           }));
  });
  d.add_async("create_conversation", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto title = TVL_ARG(c, c.text("title"));
    auto game_id = TVL_ARG(c, c.optional_text("gameId"));
    auto category = TVL_ARG(c, c.optional_text("category"));
    // Unlike set_conversation_workspace, a missing key is accepted here and equals null: both give
    // nullopt. A list that cannot be read is rejected with the frame's text, not an error object.
    auto workspace = TVL_ARG(c, c.optional_text_list("workspaceGameIds"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<Conversation> {
             return conversation_store(*s).create_conversation_with_workspace(title, optional_view(game_id),
                                                                               optional_view(category), workspace);
           }));
  });
}

}  // namespace tvl::commands
