// The trash commands through the headless driver: a file of a registered
// game into the trash and back, the restore reported once, the purge only
// on its word, and the refusals made before anything is stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plan_driver.h"

namespace tvl::commands {
namespace {

// Runs the trash commands against a started driver process and checks their effects in the
// listing, on disk and in the database. Trashing and restoring take two steps: the command answers
// a plan with an id, and files move once that id is applied. Purging takes one step and answers
// the bytes it freed. An item's id ties these together: it appears in the listing, names the
// item's folder under "trash" in the data folder, and is what restore and purge accept. The tests
// start the driver before their first call, and the kill test restarts it over the same data.
class TrashCommands : public PlanDriverTest {
 protected:
  // Hands back the raw answer, so a test can look at a refusal as well as a plan. The gameId sits
  // inside the request on purpose: the command ignores it there, and the stored item keeps a null
  // game_id.
  test::HeadlessAnswer trash(const std::filesystem::path& path) {
    return driver.call("trash_paths",
                       fmt::format(R"({{"request":{{"paths":[{}],"reason":"清理","gameId":"ignored"}}}})",
                                   test::json_quote(path.string())));
  }
  // fmt writes the bool as true or false, which is already valid JSON. The key has to be sent: an
  // empty payload is refused as missing includeRestored.
  json::Value listed(bool include_restored) {
    return ok("list_trash", fmt::format(R"({{"includeRestored":{}}})", include_restored));
  }
};

TEST_F(TrashCommands, AFileGoesIntoTheTrashComesBackAndIsPurgedOnlyOnTheWord) {
  const auto file = root("game_a") / "old.txt";
  test::write_file(file, "old");
  ASSERT_NO_FATAL_FAILURE(start_reporting());

  auto planned = trash(file);
  ASSERT_TRUE(planned.ok) << planned.value;
  const auto plan = parsed(planned);
  EXPECT_EQ(text_of(plan, "summary"), "移入回收站");
  EXPECT_TRUE(std::filesystem::exists(file)) << "nothing moves before the apply";
  // Planning alone lists no item. The empty fallback can't equal "[]", so a listing that fails to
  // serialize fails the check too.
  EXPECT_EQ(json::to_canonical_text(listed(false)).value_or(""), "[]");

  apply(text_of(plan, "id"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Kept in a local because item below refers into it.
  const auto items = listed(false);
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.items().size(), 1u);
  const auto& item = items.items().front();
  const std::string id = text_of(item, "id");
  EXPECT_EQ(text_of(item, "original_path"), file.string());
  EXPECT_EQ(text_of(item, "reason"), "清理");
  EXPECT_EQ(member(item, "game_id"), "null") << "gameId inside the request is an unknown key";
  EXPECT_EQ(member(item, "restored_at"), "null");

  // The restore is planned like the trashing was, so the file returns only with the apply two
  // lines down.
  const auto restore = ok("restore_trash", fmt::format(R"({{"ids":["{}"],"overwrite":false}})", id));
  EXPECT_EQ(text_of(restore, "summary"), "还原回收站文件");
  apply(text_of(restore, "id"));
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_EQ(json::to_canonical_text(listed(false)).value_or(""), "[]");
  // A restored item keeps its record: it leaves the plain listing but still shows when restored
  // ones are asked for, with restored_at now a string instead of null.
  const auto with_restored = listed(true);
  ASSERT_EQ(with_restored.items().size(), 1u);
  EXPECT_TRUE(with_restored.items().front().find("restored_at")->is_string());
  // The record still exists, yet a second restore of the same id is refused as gone.
  auto again = driver.call("restore_trash", fmt::format(R"({{"ids":["{}"],"overwrite":false}})", id));
  EXPECT_EQ(again.value, gone("trash.item_gone", id));

  // The item's folder outlives the restore, which gives the purge below something to remove.
  const auto folder = driver.data_dir() / "trash" / id;
  EXPECT_TRUE(std::filesystem::exists(folder));
  auto unconfirmed = driver.call("purge_trash", fmt::format(R"({{"ids":["{}"],"confirmation":"purge"}})", id));
  EXPECT_FALSE(unconfirmed.ok);
  EXPECT_NE(unconfirmed.value.find(R"("key":"trash.confirmation_required")"), std::string::npos) << unconfirmed.value;
  EXPECT_TRUE(std::filesystem::exists(folder)) << "nothing removed without the word";
  // The word is right here, so the repeated id alone causes the refusal. The whole call is turned
  // down; the id is not purged once.
  auto twice = driver.call("purge_trash", fmt::format(R"({{"ids":["{}","{}"],"confirmation":"PURGE_TRASH"}})", id, id));
  EXPECT_EQ(twice.value, keyed_error("trash.purge_repeated", "无效输入: 清空项目ID重复"));
  EXPECT_TRUE(std::filesystem::exists(folder));
  auto purged = driver.call("purge_trash", fmt::format(R"({{"ids":["{}"],"confirmation":"PURGE_TRASH"}})", id));
  EXPECT_TRUE(purged.ok) << purged.value;
  EXPECT_EQ(purged.value, "0") << "its payload went back with the restore";
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(json::to_canonical_text(listed(true)).value_or(""), "[]");
  // Counted at the end, so the refused second restore and the purges are shown to add no report of
  // their own.
  EXPECT_EQ(reported("trash_restored"), 1u);
}

// A purge of fifty items killed while it sets their folders aside, or
// while it deletes them: after the next start the trash lists what is left,
// nothing lies in the trash folder that nothing lists, and a purge of what
// is listed frees every byte.
TEST_F(TrashCommands, APurgeKilledMidwayStrandsNothingAfterTheNextStart) {
  // Stopped while setting folders aside, the purge must be undone by the next start, with all 50
  // items listed again. Stopped while deleting, it must be completed, with none of them listed.
  const struct {
    const char* stop;
    bool listed_after;  // the killed purge's items are listed after the next start
  } cases[] = {{"set_aside:20", true}, {"deleted:20", false}};
  // Numbers the folders of each round: purged0 and kept0, then purged1 and kept1. The increment
  // sits in the second use so that both folders of a round share a number.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    ASSERT_NO_FATAL_FAILURE(start_reporting(false));
    const auto trash_all = [&](const std::string& folder, int count) {
      std::string paths;
      for (int i = 0; i < count; ++i) {
        const auto file = root("game_a") / folder / fmt::format("f{:02}.txt", i);
        // Sizes differ by index, 100 to 149 bytes, so fifty files hold 5000 + 1225 = 6225 bytes
        // and a skipped file shows in the total.
        test::write_file(file, std::string(static_cast<std::size_t>(100 + i), 'x'));
        paths += (i == 0 ? "" : ",") + test::json_quote(file.string());
      }
      const auto plan = ok("trash_paths", fmt::format(R"({{"request":{{"paths":[{}],"reason":"清理"}}}})", paths));
      apply(text_of(plan, "id"));
    };
    trash_all(fmt::format("purged{}", n), 50);
    std::vector<std::string> ids;
    const auto before = listed(true);
    for (const auto& item : before.items()) ids.push_back(text_of(item, "id"));
    // The data carries over between rounds, so exactly 50 also requires that the round before left
    // the trash empty.
    ASSERT_EQ(ids.size(), 50u);
    // Trashed after the ids were collected, so the purge doesn't name it. It must survive both the
    // kill and the next start.
    trash_all(fmt::format("kept{}", n++), 1);
    driver.finish();

    test::HeadlessClient::Options stopping;
    stopping.env = {{"TVL_DISABLE_ANALYTICS", "1"}, {"TVL_TEST_PURGE_STOP_AFTER", c.stop}};
    ASSERT_NO_FATAL_FAILURE(start(stopping));
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + test::json_quote(id);
    // Sent without waiting for the answer, since the process stops in the middle of the purge and
    // a blocking call would have nothing to return.
    const int purging = driver.send("purge_trash", fmt::format(R"({{"ids":[{}],"confirmation":"PURGE_TRASH"}})", list));
    // The streamed text is evaluated only on failure, so the extra second of waiting for the
    // purge's answer is spent only when the stop never came.
    ASSERT_TRUE(test::stopped_within(driver.pid(), std::chrono::seconds(60)))
        << "the purge never reached " << c.stop << ": " << driver.wait_for(purging, std::chrono::seconds(1)).value;
    // SIGKILL ends even a stopped process and can't be caught, so no cleanup of its own runs and
    // the next start finds the state as it was.
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    driver.finish();

    ASSERT_NO_FATAL_FAILURE(start_reporting(false));
    const auto after = listed(true);
    std::vector<std::string> still;
    std::uint64_t bytes = 0;
    for (const auto& item : after.items()) {
      still.push_back(text_of(item, "id"));
      EXPECT_EQ(member(item, "exists"), "true") << text_of(item, "id");
      bytes += item.find("size")->as_unsigned();
    }
    std::sort(still.begin(), still.end());
    const auto killed_listed = std::count_if(still.begin(), still.end(), [&](const std::string& id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
    EXPECT_EQ(killed_listed, c.listed_after ? 50 : 0);
    // The one kept item is added to whatever the killed purge left: 50 + 1 or 0 + 1.
    EXPECT_EQ(still.size(), c.listed_after ? 51u : 1u);
    std::vector<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(driver.data_dir() / "trash"))
      on_disk.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so both lists are sorted. Their equality works both
    // ways: no folder without a listed item, and no listed item without its folder.
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, still) << "the trash folder holds what nothing lists";

    // The kept item is in this list too, so it is never empty, which the purge would refuse, and
    // the trash folder must end up empty.
    list.clear();
    for (const auto& id : still) list += (list.empty() ? "" : ",") + test::json_quote(id);
    auto purged = driver.call("purge_trash", fmt::format(R"({{"ids":[{}],"confirmation":"PURGE_TRASH"}})", list));
    ASSERT_TRUE(purged.ok) << purged.value;
    EXPECT_EQ(purged.value, std::to_string(bytes));
    EXPECT_TRUE(std::filesystem::is_empty(driver.data_dir() / "trash"));
    EXPECT_EQ(json::to_canonical_text(listed(true)).value_or(""), "[]");
    driver.finish();
  }
}

// What the trash's rules refuse, each before anything is stored.
// A trash of many paths answers its apply with the plan as stored, byte for
// byte; where the stored plan changed after the planner kept its own copy,
// the answer is the plan as stored then, which is also the one applied.
TEST_F(TrashCommands, AnApplyOfManyPathsAnswersThePlanAsStored) {
  ASSERT_NO_FATAL_FAILURE(start_reporting(false));
  // Writes 300 files, f000.txt to f299.txt, and returns the payload naming them. Each call needs
  // its own folder, as the first batch is moved away by its apply.
  const auto request = [&](std::string_view folder) {
    std::string paths;
    for (int i = 0; i < 300; ++i) {
      const auto file = root("game_a") / folder / fmt::format("f{:03}.txt", i);
      test::write_file(file, fmt::format("{}", i));
      paths += (i == 0 ? "" : ",") + test::json_quote(file.string());
    }
    return fmt::format(R"({{"request":{{"paths":[{}],"reason":"清理"}}}})", paths);
  };
  const auto kept = driver.call("trash_paths", request("many"));
  ASSERT_TRUE(kept.ok) << kept.value;
  const std::string kept_id = text_of(parsed(kept), "id");
  const auto applied = driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(kept_id)));
  ASSERT_TRUE(applied.ok) << applied.value;
  EXPECT_EQ(applied.value, kept.value);
  EXPECT_EQ(status_of(kept_id), "committed");
  EXPECT_FALSE(std::filesystem::exists(root("game_a") / "many" / "f000.txt"));

  const auto changed = driver.call("trash_paths", request("more"));
  ASSERT_TRUE(changed.ok) << changed.value;
  const std::string changed_id = text_of(parsed(changed), "id");
  // Edits the stored plan behind the running driver. The quotes in the pattern limit the
  // replacement to a whole JSON string, here the summary, so the id and the operations stay as
  // planned.
  run_sql(fmt::format("UPDATE file_transactions SET plan_json=replace(plan_json,'\"移入回收站\"','\"改过\"') "
                      "WHERE id='{}'",
                      changed_id));
  const auto stored = apply(changed_id);
  EXPECT_EQ(text_of(stored, "summary"), "改过");
  EXPECT_EQ(text_of(stored, "id"), changed_id);
  EXPECT_EQ(status_of(changed_id), "committed");
}

// A restore over a file the user saved since at the same place names the
// file and says what to do, in the window's language, not as a bare zh-CN
// sentence; nothing is planned and the user's file stays.
TEST_F(TrashCommands, ARestoreOverAFileSavedSinceSaysToMoveItAway) {
  const auto file = root("game_a") / "Data" / "textures" / "y.dds";
  test::write_file(file, "old");
  ASSERT_NO_FATAL_FAILURE(start());
  apply(text_of(parsed(trash(file)), "id"));
  const auto items = listed(false);
  ASSERT_EQ(items.items().size(), 1u);
  const std::string id = text_of(items.items().front(), "id");
  // Different content from the trashed "old", so the last read can tell whether the restore
  // touched the user's file.
  test::write_file(file, "saved since");

  auto refused = driver.call("restore_trash", fmt::format(R"({{"ids":["{}"],"overwrite":false}})", id));
  EXPECT_FALSE(refused.ok);
  const auto refusal = parsed(refused);
  EXPECT_EQ(text_of(refusal, "key"), "files.target_exists") << refused.value;
  // The path travels as an argument beside the key, apart from the Chinese message, and the
  // English text checked below contains it as well.
  EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(file.string())));
  EXPECT_EQ(text_of(refusal, "message"), "冲突: 目标已存在: " + file.string());
  EXPECT_EQ(shown_in(refusal, "en"), file.string() +
                                         " already exists, so nothing was put there. Move that file away first, "
                                         "then roll back or restore again.");
  EXPECT_EQ(test::read_file(file), "saved since");
  // The item is still unrestored, so it can be restored once the other file is out of the way.
  EXPECT_EQ(listed(false).items().size(), 1u);
}

TEST_F(TrashCommands, RefusalsStoreNothing) {
  const auto owned = root("game_a") / "owned.esp";
  test::write_file(owned, "esp");
  auto db = db::Db::open(driver.database());
  ASSERT_TRUE(db) << db.error().debug();
  // The install claims owned.esp through the path in files_json; that claim is what the first
  // refusal below names.
  TVL_ASSERT_OK(test::rows::insert_install(
      *db, {.id = "inst_1",
            .game_id = "game_a",
            .name = "Owned",
            .files_json = fmt::format(R"([{{"path":{},"sha256":"00","size":3}}])", test::json_quote(owned.string())),
            .status = "enabled"}));
  const auto link = root("game_a") / "link.txt";
  std::filesystem::create_symlink(root("game_a") / "data.pak", link);
  ASSERT_NO_FATAL_FAILURE(start());
  // Adds up planned transactions and trash items, so a row left in either table by a refused call
  // changes the sum.
  const auto count = [&] {
    auto conn = db->conn();
    return conn->query_row<std::int64_t>("SELECT count(*) FROM file_transactions").value_or(-1) +
           conn->query_row<std::int64_t>("SELECT count(*) FROM trash_items").value_or(-1);
  };
  // Taken after the start, so rows the start itself might write are not held against the refusals.
  const auto before = count();

  auto of_install = trash(owned);
  EXPECT_FALSE(of_install.ok);
  EXPECT_NE(of_install.value.find("涉及其他已安装或部分恢复 Mod「Owned」的文件"), std::string::npos) << of_install.value;
  EXPECT_EQ(trash(link).value, keyed_error("trash.no_symlink", "权限被拒绝: 不能移动符号链接"));
  EXPECT_EQ(trash(driver.database()).value, keyed_error("trash.app_data_or_root", "权限被拒绝: 不能移动管理器内部数据或已登记的根目录"));
  // A registered root can't be trashed itself, though files under it can. It shares its key with
  // the manager's own data.
  EXPECT_EQ(trash(root("game_a")).value, keyed_error("trash.app_data_or_root", "权限被拒绝: 不能移动管理器内部数据或已登记的根目录"));
  // The library folder lies in the data folder too, but answers with its own message instead of
  // the general one for app data.
  auto library = trash(driver.data_dir() / "Mods");
  EXPECT_NE(library.value.find("不能通过通用回收站移走 Mods 库目录或库文件："), std::string::npos) << library.value;
  // No reason is given, and the call still gets as far as the empty plan: the key may be left out.
  // An explicit null, as in the next call, already fails as an invalid argument.
  auto empty = driver.call("trash_paths", R"({"request":{"paths":[]}})");
  EXPECT_EQ(empty.value, keyed_error("files.plan_empty", "无效输入: 文件计划至少需要一项操作"));
  auto null_reason = driver.call("trash_paths", R"({"request":{"paths":["/x"],"reason":null}})");
  EXPECT_NE(null_reason.value.find("invalid args `request` for command `trash_paths`"), std::string::npos)
      << null_reason.value;
  EXPECT_EQ(count(), before);
  EXPECT_TRUE(std::filesystem::exists(owned));

  auto unknown = driver.call("purge_trash", R"({"ids":["trash_nope"],"confirmation":"PURGE_TRASH"})");
  EXPECT_EQ(unknown.value, gone("trash.item_gone", "trash_nope"));
  // The count must lie between 1 and 5000, so an empty list is an error and not a purge that frees
  // 0 bytes.
  auto none = driver.call("purge_trash", R"({"ids":[],"confirmation":"PURGE_TRASH"})");
  EXPECT_EQ(none.value, keyed_error("trash.purge_count", "无效输入: 清空项目数量应在1至5000之间"));
  auto restore_unknown = driver.call("restore_trash", R"({"ids":["trash_nope"],"overwrite":true})");
  EXPECT_EQ(restore_unknown.value, gone("trash.item_gone", "trash_nope"));
  EXPECT_EQ(driver.call("list_trash", "{}").value, missing_key("list_trash", "includeRestored"));
}

}  // namespace
}  // namespace tvl::commands
