// Conversation settings over a real database: the rename rule, which writes
// bump updated_at, and the conversation's own permission mode.

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace tvl::history::test {
namespace {

using error::Kind;
using tvl::test::IsError;

// Runs the store's settings calls against one conversation and reads the stored columns and
// settings rows back directly. The tests use 't' as the known old value of updated_at, so a write
// that bumps it is told apart from one that does not. The permission mode lives in the settings
// table under a key that contains the conversation id, and is read back through
// read_permission_mode.
class SettingsTest : public HistoryTest {
 protected:
  // The title starts out as pending so that RenameRule can see a rename clear the flag.
  void SetUp() override {
    HistoryTest::SetUp();
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a", .auto_title_pending = true}));
  }
  std::string updated_at() { return column("SELECT updated_at FROM conversations WHERE id='conv_a'"); }
};

TEST_F(SettingsTest, RenameRule) {
  const std::string kRule = "对话名称必须为 1–60 个字符，且不能包含控制字符";
  std::string sixty, sixty_one;
  // Each of these characters takes three bytes in UTF-8, so the longest accepted title here has
  // 180 bytes. The limit counts characters, not bytes.
  for (int i = 0; i < 60; ++i) sixty += "名";
  sixty_one = sixty + "名";
  struct Case {
    const char* what;
    std::string title;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"60 characters", sixty, sixty},
      {"61 characters", sixty_one, std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"a tab inside", "a\tb", std::nullopt},
      {"U+0085 inside", "a\u0085b", std::nullopt},
      {"surrounding spaces dropped", "  新名字 ", "新名字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = history().rename_conversation("conv_a", c.title);
    // The refused cases share one message, whether the cause is length, blankness or a control
    // character. U+0085 is encoded as two bytes above 0x7F, so a check for low bytes alone would
    // let it through.
    if (!c.stored) {
      EXPECT_THAT(r, IsError(Kind::Invalid, kRule));
      continue;
    }
    TVL_EXPECT_OK(r);
    EXPECT_EQ(column("SELECT title FROM conversations WHERE id='conv_a'"), *c.stored);
  }
  // A rename settles the title. With the flag cleared, a later user message no longer replaces it.
  EXPECT_EQ(column("SELECT auto_title_pending||'' FROM conversations WHERE id='conv_a'"), "0");
  // Renaming does not bump updated_at, even after several accepted renames.
  EXPECT_EQ(updated_at(), "t");
  EXPECT_THAT(history().rename_conversation("conv_gone", "x"), IsError(Kind::NotFound, "会话"));
}

// Whichever read or write finds the conversation gone (a page opened before it
// was deleted) answers under the one key the window tells in its language.
TEST_F(SettingsTest, AConversationGoneAnswersUnderItsKey) {
  // The calls return results of different value types. This reduces them to one type, an optional
  // error, so they fit in one table; an empty optional means that the call succeeded.
  const auto error_of = [](const auto& r) { return r ? std::optional<AppError>() : std::optional<AppError>(r.error()); };
  const std::pair<const char*, std::optional<AppError>> cases[] = {
      {"get", error_of(history().get_conversation("conv_gone"))},
      {"rename", error_of(history().rename_conversation("conv_gone", "x"))},
      {"pin", error_of(history().set_conversation_pinned("conv_gone", true))},
      {"archive", error_of(history().archive_conversation("conv_gone", true))},
      {"permission mode", error_of(history().set_permission_mode("conv_gone", "full_trust"))},
      {"workspace", error_of(history().conversation_workspace("conv_gone"))},
      {"set workspace", error_of(history().set_conversation_workspace("conv_gone", std::nullopt))},
      {"context", error_of(history().agent_context("conv_gone"))},
      {"delete", error_of(history().delete_conversation("conv_gone"))},
  };
  for (const auto& [what, e] : cases) {
    SCOPED_TRACE(what);
    // Has to be a fatal check, since the error is dereferenced right after it.
    ASSERT_TRUE(e);
    const auto shown = e->presentation();
    // The key is the same for all nine calls, and the two texts are looked up from it by language.
    EXPECT_EQ(shown.key, "conversation.missing");
    EXPECT_EQ(error::localized(shown, "en"), "This conversation no longer exists. Refresh the page.");
    EXPECT_EQ(error::localized(shown, "zh-CN"), "这个对话已不存在。请刷新页面。");
  }
}

TEST_F(SettingsTest, PinLeavesUpdatedAtArchiveBumpsIt) {
  TVL_ASSERT_OK(history().set_conversation_pinned("conv_a", true));
  EXPECT_EQ(column("SELECT pinned||'' FROM conversations"), "1");
  EXPECT_EQ(updated_at(), "t");
  TVL_ASSERT_OK(history().archive_conversation("conv_a", true));
  EXPECT_EQ(column("SELECT archived||'' FROM conversations"), "1");
  const auto archived_at = updated_at();
  // Archiving replaces the marker with a real timestamp; the "Z" ending shows it is written in
  // UTC.
  EXPECT_NE(archived_at, "t");
  EXPECT_TRUE(archived_at.ends_with("Z"));
  TVL_ASSERT_OK(history().archive_conversation("conv_a", false));
  EXPECT_EQ(column("SELECT archived||'' FROM conversations"), "0");
  EXPECT_THAT(history().set_conversation_pinned("conv_gone", true), IsError(Kind::NotFound, "会话"));
  EXPECT_THAT(history().archive_conversation("conv_gone", true), IsError(Kind::NotFound, "会话"));
}

TEST_F(SettingsTest, PermissionModeStoredAsJsonStringAndReadBack) {
  constexpr const char* kKey = "SELECT value FROM settings WHERE key='conversation.conv_a.permission_mode'";
  TVL_ASSERT_OK(history().set_permission_mode("conv_a", "full_trust"));
  // The stored value is JSON text, so the quotes are part of it. A reader that expected the bare
  // word would fail on it.
  EXPECT_EQ(column(kKey), R"("full_trust")");
  EXPECT_NE(updated_at(), "t");
  {
    auto conn = db().conn();
    EXPECT_EQ(read_permission_mode(*conn, "conv_a").value(), agent::policy::PermissionMode::FullTrust);
  }
  TVL_ASSERT_OK(history().set_permission_mode("conv_a", std::nullopt));
  // Clearing the mode deletes the row instead of storing a null, so the whole settings table is
  // empty again.
  EXPECT_EQ(*db().conn()->query_row<std::int64_t>("SELECT count(*) FROM settings"), 0);
  // Clearing a mode that is not there still bumps updated_at.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET updated_at='t'"));
  TVL_ASSERT_OK(history().set_permission_mode("conv_a", std::nullopt));
  EXPECT_NE(updated_at(), "t");
  {
    auto conn = db().conn();
    // A missing row is a successful read with no mode, not an error.
    EXPECT_EQ(read_permission_mode(*conn, "conv_a").value(), std::nullopt);
  }
}

TEST_F(SettingsTest, PermissionModeRefusals) {
  // Sets the marker so the end of the refusals can show that none of them touched the
  // conversation.
  TVL_ASSERT_OK(db().conn()->execute("UPDATE conversations SET updated_at='t'"));
  // Mode names are matched by exact case.
  EXPECT_THAT(history().set_permission_mode("conv_a", "FULL_TRUST"), IsError(Kind::Invalid, "无效的 permission_mode"));
  EXPECT_THAT(history().set_permission_mode("conv_gone", "full_trust"), IsError(Kind::NotFound, "会话"));
  EXPECT_EQ(*db().conn()->query_row<std::int64_t>("SELECT count(*) FROM settings"), 0);
  EXPECT_EQ(updated_at(), "t");

  // What a reader meets when the row holds something the setter would not write. The first value
  // lacks its quotes and is no JSON at all, the second is a JSON string that names no mode, and
  // the third is valid JSON but not a string. The first and third count as JSON errors, the second
  // as an invalid value.
  struct Case {
    const char* stored;
    Kind kind;
  } stored[] = {{"auto_approve", Kind::Json}, {R"("everything")", Kind::Invalid}, {"5", Kind::Json}};
  for (const auto& c : stored) {
    SCOPED_TRACE(c.stored);
    // Written straight to the table, past the check in set_permission_mode. All rounds use the
    // same key, so each value takes the place of the one before.
    TVL_ASSERT_OK(rows::put_setting(db(), {.key = "conversation.conv_a.permission_mode", .value = c.stored}));
    auto conn = db().conn();
    EXPECT_THAT(read_permission_mode(*conn, "conv_a"), tvl::test::IsErrorKind(c.kind));
  }
}

}  // namespace
}  // namespace tvl::history::test
