// Request categories: the sentence rules over the worked examples, the fixed
// titles and the backfill over a real database.

#include "agent/history_categories/categories.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::history::categories {
namespace {

namespace rows = tvl::test::rows;
using enum Category;

// A sentence earns a category only when it reads as a request about mods or adapters, so an action
// word alone is not enough: "卸载 SkyUI" gives none, while "卸载 SkyUI 模组" gives Uninstall. Questions
// give none as well.
TEST(RequestCategory, Examples) {
  // Each "长" takes three bytes in UTF-8, so the 65 characters fill 62 * 3 + 3 = 189 bytes.
  std::string long_target = "安装 ";
  for (int i = 0; i < 62; ++i) long_target += "长";
  long_target += "mod";  // 65 characters after the action, no separator
  // The lead decides nothing by itself: followed by "什么也没有" it gives none, and a "?" after the
  // uninstall ending turns Uninstall into none.
  const std::string lead = "我已在游戏详情中明确选择";
  struct Case {
    std::string text;
    std::optional<Category> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"请帮我安装这个 mod：SkyUI", Install},
      {"怎么安装 mod？", std::nullopt},
      {"为 Skyrim 创建适配包", Adapter},
      {"卸载 SkyUI", std::nullopt},
      {"Remove the old mods", Remove},
      {"安装 mod？", std::nullopt},
      {"安装 mod！再见", Install},
      {"请帮我把「Skyrim」适配到管理器", Adapter},
      {"修改适配包（Skyrim）", Adapter},
      {"修改适配包说明", std::nullopt},
      {"安装后的 mod 怎么启用", std::nullopt},
      {"安装了 mod", std::nullopt},
      {"安装 mod 日志", std::nullopt},
      {"从截图中下载并安装这些 mod", Install},
      {"REINSTALL my mods", Install},
      {"卸载并删除 SkyUI 模组", Remove},
      {long_target, std::nullopt},
      {"卸载 SkyUI 模组", Uninstall},
      {lead + "……卸载并保留在管理中", Uninstall},
      {lead + "卸载并从管理列表删除", Remove},
      {lead + "为此游戏安装这一项 Mod", Install},
      {lead + "什么也没有", std::nullopt},
      {lead + "……卸载并保留在管理中?", std::nullopt},
      // Unicode word boundaries: "what是" holds none after "what".
      {"安装 mod what是", Install},
      {"安装 mod what 是", std::nullopt},
      // Unicode white space is trimmed and separates like a space.
      {"\u3000安装\u3000mod\u3000", Install},
      {"\xff安装 mod", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request_category(c.text), c.expected);
  }
}

// A title counts when it equals a fixed prefix after trimming, or continues with ":" or "：". "安装
// Mods" and "安装 Mod SkyUI" continue with something else and give none.
TEST(FixedTitleCategory, PrefixAloneOrBeforeAColon) {
  struct Case {
    const char* title;
    std::optional<Category> expected;
  } cases[] = {
      {"安装 Mod：SkyUI", Install}, {" 安装 Mod ", Install},   {"重新安装 Mod:x", Install}, {"卸载 Mod", Uninstall},
      {"删除 Mod：旧存档", Remove}, {"更新适配包", Adapter},   {"安装 Mods", std::nullopt},  {"安装 Mod SkyUI", std::nullopt},
      {"新对话", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(fixed_title_category(c.title), c.expected);
  }
}

class Backfill : public tvl::test::DbFixture {};

TEST_F(Backfill, FromFirstUserMessageElseTitleNeverReplacing) {
  // The pointer hides the accessor of the same name from its own initializer onward, so this-> is
  // needed to reach db().
  const db::Db* db = &this->db();
  TVL_ASSERT_OK(rows::insert_conversation(*db, {.id = "by_message", .title = "安装 Mod"}));
  // The assistant's text is stored first and would give "remove"; the expected "uninstall" shows
  // that only the user's role counts.
  TVL_ASSERT_OK(rows::insert_message(*db, {.id = "m0", .conversation_id = "by_message", .role = "assistant",
                                           .content = "删除 mod"}));
  TVL_ASSERT_OK(rows::insert_message(*db, {.id = "m1", .conversation_id = "by_message", .content = "卸载 SkyUI 模组"}));
  // A later user message must not win over m1.
  TVL_ASSERT_OK(rows::insert_message(*db, {.id = "m2", .conversation_id = "by_message", .content = "删除 mod"}));
  TVL_ASSERT_OK(rows::insert_conversation(*db, {.id = "by_title", .title = "删除 Mod：旧存档"}));
  TVL_ASSERT_OK(rows::insert_conversation(*db, {.id = "question", .title = "删除 Mod"}));
  // The question yields no category, so the title decides and the row ends as "remove".
  TVL_ASSERT_OK(rows::insert_message(*db, {.id = "m3", .conversation_id = "question", .content = "怎么删除 mod？"}));
  // The title alone would give "install"; the stored "adapter" has to survive.
  TVL_ASSERT_OK(rows::insert_conversation(*db, {.id = "kept", .title = "安装 Mod", .category = "adapter"}));
  TVL_ASSERT_OK(rows::insert_conversation(*db, {.id = "none", .title = "聊聊"}));
  {
    // The inner block lets go of this connection before the query below asks for its own.
    auto conn = db->conn();
    TVL_ASSERT_OK(backfill_conversation_categories(*conn));
  }
  using Row = std::tuple<std::string, std::optional<std::string>>;
  EXPECT_EQ(*db->conn()->query_all<Row>("SELECT id,category FROM conversations ORDER BY id"),
            (std::vector<Row>{{"by_message", "uninstall"},
                              {"by_title", "remove"},
                              {"kept", "adapter"},
                              {"none", std::nullopt},
                              {"question", "remove"}}));
}

TEST_F(Backfill, DatabaseErrorEndsIt) {
  const db::Db* db = &this->db();
  // The failed read must come back as a Db error, not pass for a conversation without user
  // messages, which would fall back to its title.
  TVL_ASSERT_OK(db->conn()->exec("DROP TABLE messages"));
  auto conn = db->conn();
  EXPECT_THAT(backfill_conversation_categories(*conn), tvl::test::IsErrorKind(error::Kind::Db));
}

}  // namespace
}  // namespace tvl::history::categories
