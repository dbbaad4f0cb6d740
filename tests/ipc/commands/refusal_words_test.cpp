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

// Sends a table of requests that must all be refused to one running driver and checks how each
// refusal reads. Every row's command and payload go through driver.call; the parsed answer is
// compared by key, then rendered once in English and once in Chinese. The language is judged from
// bytes alone: a single Chinese character fails the English text, and a single one is enough for
// the Chinese text. After the table, the outside-path request is sent again to check which folders
// its English wording names.
bool has_han(const std::string& text) {
  // The CJK Unified Ideographs are three bytes in UTF-8, E4 B8 80 to E9 BF BF.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    // The cast matters where char is signed: byte E4 would read as -28 and never fall in the range
    // below.
    const auto b = static_cast<unsigned char>(text[i]);
    // Tests the lead byte and that a continuation byte follows. For 中, E4 B8 AD, the lead is E4
    // and B8 & C0 is 80, so it counts. Chinese punctuation does not: the full stop 。 starts with
    // E3 and the wide comma ， with EF, so a text needs a real ideograph to pass as Chinese.
    if (b >= 0xE4 && b <= 0xE9 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) return true;
  }
  // Text shorter than three bytes, the empty string included, skips the loop and ends here, so an
  // empty Chinese rendering fails its check.
  return false;
}

using RefusalWords = PlanDriverTest;

TEST_F(RefusalWords, AGoneItemOrAPathOutsideIsToldInTheWindowsLanguage) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The file is really written, so the refusal must come from where it lies and not from its
  // absence.
  const fs::path outside = driver.home() / "elsewhere" / "notes.txt";
  test::write_file(outside, "x");
  // Quoting through JSON also escapes the backslashes of a Windows path, which would otherwise
  // break the payload.
  const auto quoted = [](const fs::path& p) { return test::json_quote(p.string()); };
  // The made-up ids mostly end in "_gone" so that the loop can spot one leaking into the English
  // text. Well-formed but absent ids and malformed ones are separate rows, since their keys can
  // differ: for "../x", delete_plugin_draft answers plugin.draft_id_invalid while validate_plugin
  // answers plugin.draft_not_found. A new row needs the exact key the command answers with.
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
      {"a plugin draft validated that is gone", "validate_plugin",
       R"({"draftId":"draft_00000000000000000000000000000000"})", "plugin.draft_not_found"},
      {"a plugin draft installed that is gone", "install_plugin",
       R"({"draftId":"draft_00000000000000000000000000000000"})", "plugin.draft_not_found"},
      {"a plugin draft deleted that is gone", "delete_plugin_draft",
       R"({"draftId":"draft_00000000000000000000000000000000"})", "plugin.draft_not_found"},
      {"a plugin draft validated under a malformed id", "validate_plugin", R"({"draftId":"../x"})",
       "plugin.draft_not_found"},
      {"a plugin draft deleted under a malformed id", "delete_plugin_draft", R"({"draftId":"../x"})",
       "plugin.draft_id_invalid"},
      {"a skill enabled under a reserved name", "set_skill_enabled", R"({"name":"con","enabled":true})",
       "adapter.slug_invalid"},
      {"a skill read under a name with a parent step", "get_skill", R"({"name":"../x"})", "adapter.slug_invalid"},
      {"a plugin enabled under a reserved name", "set_plugin_enabled", R"({"slug":"con","enabled":true})",
       "adapter.slug_invalid"},
      {"a conversation renamed that is gone", "rename_conversation", R"({"id":"conv_gone","title":"t"})",
       "conversation.missing"},
      {"a conversation deleted that is gone", "delete_conversation", R"({"id":"conv_gone"})", "conversation.missing"},
      {"a conversation pinned that is gone", "set_conversation_pinned", R"({"id":"conv_gone","pinned":true})",
       "conversation.missing"},
      {"a conversation archived that is gone", "archive_conversation", R"({"id":"conv_gone","archived":true})",
       "conversation.missing"},
      {"a conversation given games that is gone", "set_conversation_workspace",
       R"({"id":"conv_gone","gameIds":["game_a"]})", "conversation.missing"},
      {"a manager publication that is gone", "get_manager_publication",
       R"({"id":"manager_publish_00000000000000000000000000000000"})", "publication.manager_record_not_found"},
      {"a manager publication marked that is gone", "mark_manager_publication_unpublished",
       R"({"id":"manager_publish_00000000000000000000000000000000"})", "publication.manager_record_not_found"},
      {"a manager publication under a malformed id", "get_manager_publication", R"({"id":"../x"})",
       "publication.manager_id_invalid"},
      {"a relative folder identified as a game", "identify_game", R"({"directory":"games/x"})",
       "game.folder_not_absolute"},
      {"a scan page of a session that is gone", "scan_games",
       R"({"options":{"includeCommonRoots":false,"page":{"cursor":"00000000-0000-4000-8000-000000000000"}}})",
       "scan.page_expired"},
      {"the data folder moved to a relative folder", "migrate_storage", R"({"parent":"relative/place"})",
       "storage.folder_relative"},
      {"a mod resolved from an unknown source", "resolve_mod",
       R"({"request":{"source_id":"nowhere","project_id":"x"}})", "source.unknown"},
      {"a mod resolved under a malformed id", "resolve_mod",
       R"({"request":{"source_id":"modrinth","project_id":"../x"}})", "source.modrinth_ids"},
      {"an adapter removed from a game not registered", "remove_game_adapter", R"({"id":"game_c"})", "game.not_found"},
      {"the members of an archive the game does not have", "list_archive_members",
       R"({"gameId":"game_a","artifactId":"art_gone"})", "library.entry_missing"},
      {"an installer read of an archive that is gone", "preview_fomod",
       fmt::format(R"({{"artifactPath":{}}})", quoted(driver.data_dir() / "gone.zip")),
       "installer.archive_not_regular"},
  };
  // The rows run in order against the same driver and data folder, so a row whose command
  // succeeded could change what later rows meet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = driver.call(c.command, c.payload);
    // Fatal on purpose: a successful answer has no refusal to parse, so the test stops here. The
    // checks below are EXPECTs, so one badly worded row does not hide the others.
    ASSERT_FALSE(answer.ok) << answer.value;
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), c.key) << answer.value;
    const std::string english = shown_in(refusal, "en");
    EXPECT_FALSE(has_han(english)) << english;
    // The search is case-sensitive and by substring: "_gone" catches txn_gone or conv_gone, while
    // the all-zero ids and "../x" are not looked for.
    for (const char* raw : {"_gone", "Database", "no rows"}) EXPECT_EQ(english.find(raw), std::string::npos) << english;
    EXPECT_TRUE(has_han(shown_in(refusal, "zh-CN"))) << shown_in(refusal, "zh-CN");
  }
  // The path refused is named by itself, not by the manager's own folders.
  const auto refused = parsed(driver.call("read_file", fmt::format(R"({{"path":{}}})", quoted(outside))));
  // The answers in the loop are gone by now, so the request is repeated to look at this one text
  // more closely.
  const std::string english = shown_in(refused, "en");
  EXPECT_NE(english.find(outside.string()), std::string::npos) << english;
  // Naming game_a's folder would tell the reader about a place they did not ask for.
  EXPECT_EQ(english.find(root("game_a").string()), std::string::npos) << english;
}

}  // namespace
}  // namespace tvl::commands
