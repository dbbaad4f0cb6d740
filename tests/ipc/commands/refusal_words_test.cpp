// The refusals of requests a page opened before its item went away, or that
// name a path the manager may not reach, through the built tolvane-headless
// as the window calls it, each rendered as the window renders it: under its
// own key, in English with no Chinese character and no raw id or database
// words, and in Chinese in Chinese.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "plan_driver.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

bool has_han(const std::string& text) {
  // The CJK Unified Ideographs are three bytes in UTF-8, E4 B8 80 to E9 BF BF.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xE4 && b <= 0xE9 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) return true;
  }
  return false;
}

using RefusalWords = PlanDriverTest;

TEST_F(RefusalWords, AGoneItemOrAPathOutsideIsToldInTheWindowsLanguage) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path outside = driver.home() / "elsewhere" / "notes.txt";
  test::write_file(outside, "x");
  const auto quoted = [](const fs::path& p) { return test::json_quote(p.string()); };
  const struct {
    const char* name;
    std::string command;
    std::string payload;
    std::string key;
  } cases[] = {
      {"a change rolled back that is gone", "rollback_transaction", R"({"transactionId":"txn_gone"})",
       "transaction.rollback_unknown"},
      {"a change opened that is gone", "get_file_plan", R"({"planId":"txn_gone"})", "transaction.change_gone"},
      {"a snapshot restored that is gone", "restore_snapshot", R"({"gameId":"game_a","snapshotId":"snap_gone"})",
       "snapshot.unknown"},
      {"a trash item restored that is gone", "restore_trash", R"({"ids":["trash_gone"],"overwrite":false})",
       "trash.item_gone"},
      {"a tag removed that is gone", "delete_mod_tag", R"({"gameId":"game_a","id":"tag_gone"})", "tag.gone"},
      {"a library row the game no longer has", "remove_managed_mod",
       R"({"gameId":"game_a","target":{"kind":"record","id":"inst_gone"}})", "mod_management.install_record_gone"},
      {"an archive the game does not have", "remove_managed_mod",
       R"({"gameId":"game_a","target":{"kind":"archive","id":"art_gone"}})", "mod_management.archive_not_in_game"},
      {"a file outside the allowed folders", "read_file", fmt::format(R"({{"path":{}}})", quoted(outside)),
       "path.outside_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = driver.call(c.command, c.payload);
    ASSERT_FALSE(answer.ok) << answer.value;
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), c.key) << answer.value;
    const std::string english = shown_in(refusal, "en");
    EXPECT_FALSE(has_han(english)) << english;
    for (const char* raw : {"_gone", "Database", "no rows"}) EXPECT_EQ(english.find(raw), std::string::npos) << english;
    EXPECT_TRUE(has_han(shown_in(refusal, "zh-CN"))) << shown_in(refusal, "zh-CN");
  }
  // The path refused is named by itself, not by the manager's own folders.
  const auto refused = parsed(driver.call("read_file", fmt::format(R"({{"path":{}}})", quoted(outside))));
  const std::string english = shown_in(refused, "en");
  EXPECT_NE(english.find(outside.string()), std::string::npos) << english;
  EXPECT_EQ(english.find(root("game_a").string()), std::string::npos) << english;
}

}  // namespace
}  // namespace tvl::commands
