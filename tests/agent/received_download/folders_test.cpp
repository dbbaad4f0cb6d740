// "list_mod_receipt_folders" over a real data folder and the seeded MCP
// presets: which folders exist, the argument rule and the callers it serves.

#include "agent/received_download/folders.h"

#include <gtest/gtest.h>

#include "receipt_world.h"

namespace tvl::agent::received_download {
namespace {

// Checks ReceiptFoldersTool by removing, linking or recreating the receipt folders and editing the
// browser's database row, then asking for the listing again. The same tool_ serves a whole test,
// so a changed answer shows that execute looks at the folders and the row afresh and keeps no
// earlier result. Arguments, caller and cancellation are checked in prepare and again in execute.
class FoldersTest : public ReceiptWorld {
 protected:
  ReceiptFoldersTool tool_{browser_config()};
};

TEST_F(FoldersTest, ListsBothFoldersWhileTheBrowserRowIsStock) {
  TVL_ASSIGN_OR_FAIL(auto prepared, tool_.prepare(context(), json_of("{}")));
  EXPECT_EQ(prepared.preview, json::Value::object());
  EXPECT_EQ(prepared.effect, tools::Effect::ReadOnly);
  EXPECT_FALSE(prepared.plan);
  TVL_ASSIGN_OR_FAIL(auto listed, tool_.execute(context(), json_of("{}"), prepared));
  EXPECT_EQ(listed.find("incoming")->as_string(), incoming().string());
  EXPECT_EQ(listed.find("playwright")->as_string(), browser().string());
  EXPECT_EQ(listed.find("outsideFolders")->as_string(),
            "使用桌面 Mods 页的文件选择器；不要把绝对路径传给 file_received_mod");
}

TEST_F(FoldersTest, ThePlaywrightFolderIsNullUnlessTheStockRowWritesToAnExistingFolder) {
  // Runs the listing with an empty prepared call and picks out one member. On failure it returns
  // the text "failed", which is not null, so an error cannot pass for a missing folder.
  const auto playwright_of = [this]() {
    auto listed = tool_.execute(context(), json_of("{}"), {});
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed->find("playwright") : json::Value("failed");
  };
  fs::remove(browser());
  EXPECT_TRUE(playwright_of().is_null());
  // The folder is put back before the row is changed, so the next null can only come from the row.
  fs::create_directory(browser());
  change_browser_row();
  EXPECT_TRUE(playwright_of().is_null());
  run("DELETE FROM mcp_servers WHERE id = 'playwright'");
  EXPECT_TRUE(playwright_of().is_null());
  // Without a reader at all only the incoming folder exists.
  TVL_ASSIGN_OR_FAIL(auto bare, ReceiptFoldersTool({}).execute(context(), json_of("{}"), {}));
  EXPECT_TRUE(bare.find("playwright")->is_null());
  EXPECT_EQ(bare.find("incoming")->as_string(), incoming().string());
}

TEST_F(FoldersTest, AnIncomingFolderReplacedByALinkIsRefused) {
  fs::remove(incoming());
  fs::create_directories(base_ / "elsewhere");
  // The link leads to a real directory, so the refusal is about the link itself and not about a
  // missing target.
  fs::create_directory_symlink(base_ / "elsewhere", incoming());
  EXPECT_THAT(tool_.execute(context(), json_of("{}"), {}),
              IsError(Kind::Denied, "管理器目录已被链接或其他文件替换: " + incoming().string()));
  // Removing the link leaves its target alone. With nothing at the path the error becomes Io,
  // which also shows that the listing does not create the folder.
  fs::remove(incoming());
  EXPECT_THAT(tool_.execute(context(), json_of("{}"), {}), test::IsErrorKind(Kind::Io));
}

TEST_F(FoldersTest, OnlyAnEmptyObjectFromAnAgentConversationIsServed) {
  // Even null and an empty array are refused, and a caller cannot name a folder of its own.
  for (const auto* text : {"null", "[]", R"({"a":1})", R"({"incoming":"/tmp"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(tool_.prepare(context(), json_of(text)), IsError(Kind::Invalid, "接收目录查看不接受参数"));
    EXPECT_THAT(tool_.execute(context(), json_of(text), {}), IsError(Kind::Invalid, "接收目录查看不接受参数"));
  }
  for (const auto& scope : {ResolutionScope::desktop(), ResolutionScope::mcp_session("s1")}) {
    EXPECT_THAT(tool_.prepare(context(scope), json_of("{}")), IsError(Kind::Denied, std::string(kAgentOnly)));
    EXPECT_THAT(tool_.execute(context(scope), json_of("{}"), {}), IsError(Kind::Denied, std::string(kAgentOnly)));
  }
  auto cancelled = context();
  cancelled.cancel.cancel();
  EXPECT_THAT(tool_.prepare(cancelled, json_of("{}")), test::IsErrorKind(Kind::Cancelled));
  EXPECT_THAT(tool_.execute(cancelled, json_of("{}"), {}), test::IsErrorKind(Kind::Cancelled));
}

TEST_F(FoldersTest, HistoryFormKeepsOnlyAnEmptyObject) {
  // {} is the one valid call, so refused text becomes null and cannot be mistaken for it. Spacing
  // is normalised: " { } " turns into {}.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "{}"}, {" { } ", "{}"}, {"", "null"}, {R"({"a":1})", "null"}, {"[]", "null"}, {"nope", "null"}, {"null", "null"}};
  for (const auto& [text, form] : cases) EXPECT_EQ(tool_.history_arguments(text), std::string(form)) << text;
}

}  // namespace
}  // namespace tvl::agent::received_download
