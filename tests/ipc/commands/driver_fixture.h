#pragma once
// The end-to-end tests of the commands: the built tolvane-headless in a
// private home whose "manager.db" holds two registered games, called by
// command name with camelCase JSON. Tests that need more (the model service,
// the converter, analytics) set it up between prepare() and start().
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/json.h"
#include "headless_client.h"
#include "result_matchers.h"
#include "rows.h"
#include "store/db/db.h"
#include "test_support.h"

namespace tvl::commands {

// The IPC error object of an error without a catalog entry.
inline std::string ipc_error(std::string_view kind, std::string_view prefix, std::string_view detail) {
  return fmt::format(R"({{"key":"error.{}","args":{{"detail":{}}},"message":{}}})", kind, test::json_quote(detail),
                     test::json_quote(std::string(prefix) + std::string(detail)));
}
inline std::string not_found(std::string_view detail) { return ipc_error("not_found", "未找到: ", detail); }
inline std::string invalid(std::string_view detail) { return ipc_error("invalid", "无效输入: ", detail); }
inline std::string conflict(std::string_view detail) { return ipc_error("conflict", "冲突: ", detail); }
inline std::string denied(std::string_view detail) { return ipc_error("denied", "权限被拒绝: ", detail); }
// The IPC error object of a game id no game is registered under.
inline std::string game_not_found(std::string_view id) {
  return fmt::format(R"({{"key":"game.not_found","args":{{"id":{}}},"message":{}}})", test::json_quote(id),
                     test::json_quote("未找到: 游戏: " + std::string(id)));
}
// The IPC error object of an error under its own catalog key, without arguments.
inline std::string keyed_error(std::string_view key, std::string_view message) {
  return fmt::format(R"({{"key":{},"args":{{}},"message":{}}})", test::json_quote(key), test::json_quote(message));
}
// The IPC error object of an item gone since it was listed (a trash item, a
// snapshot, a change): its own key; the id stays in the display only.
inline std::string gone(std::string_view key, std::string_view id) {
  return keyed_error(key, "未找到: " + std::string(id));
}
// The IPC error object of a path outside the folders `roots` (their texts
// joined by ", ").
inline std::string outside_allowed(std::string_view path, std::string_view roots) {
  return fmt::format(R"({{"key":"path.outside_allowed","args":{{"path":{},"roots":{}}},"message":{}}})",
                     test::json_quote(path), test::json_quote(roots),
                     test::json_quote(fmt::format("路径越界: {} 不在允许的目录内 ({})", path, roots)));
}

// What the window shows of an IPC error object in `locale`: the catalog's
// text of its key with its arguments filled.
inline std::string shown_in(const json::Value& refusal, std::string_view locale) {
  error::NativeMessage m;
  if (const auto* key = refusal.find("key"); key && key->is_string()) m.key = key->as_string();
  if (const auto* args = refusal.find("args"); args && args->is_object())
    for (const auto& arg : args->members())
      if (arg.value.is_string()) m.args[arg.key] = arg.value.as_string();
  if (const auto* message = refusal.find("message"); message && message->is_string()) m.message = message->as_string();
  return error::localized(m, locale);
}

// The frame's text for a missing required key, as a JSON string.
inline std::string missing_key(std::string_view command, std::string_view key) {
  return test::json_quote(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                      command, command, key));
}

inline json::Value parsed(const test::HeadlessAnswer& answer) {
  auto value = json::parse(answer.value);
  EXPECT_TRUE(value) << answer.value;
  return value ? std::move(*value) : json::Value();
}
inline json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}
// The compact text of a member ("absent" when there is none).
inline std::string member(const json::Value& object, std::string_view key) {
  const auto* found = object.find(key);
  return found ? json::to_canonical_text(*found).value_or("?") : "absent";
}

// A string member's text, empty when there is none (a failed call).
inline std::string text_of(const json::Value& object, std::string_view key) {
  const auto* found = object.find(key);
  return found && found->is_string() ? found->as_string() : std::string();
}

class DriverTest : public ::testing::Test {
 protected:
  // The driver's home with "manager.db" and the games "game_a" and "game_b".
  void prepare() {
    ASSERT_TRUE(driver.prepare()) << driver.errors();
    auto db = db::Db::open(driver.database());
    ASSERT_TRUE(db) << db.error().debug();
    for (std::string_view id : {"game_a", "game_b"}) {
      const auto root = driver.home() / "games" / id;
      test::write_file(root / "data.pak", "pak");
      TVL_ASSERT_OK(test::rows::insert_game(
          *db, {.id = std::string(id), .name = std::string(id), .slug = std::string(id), .root_path = root}));
    }
  }
  void start(const test::HeadlessClient::Options& options = {}) {
    ASSERT_TRUE(driver.start(options)) << "tolvane-headless is not built";
  }
  // A new conversation's id.
  std::string create(std::string_view title) {
    auto created = driver.call("create_conversation", fmt::format(R"({{"title":{}}})", test::json_quote(title)));
    EXPECT_TRUE(created.ok) << created.value;
    return text_of(parsed(created), "id");
  }

  test::HeadlessClient driver;
};

}  // namespace tvl::commands
