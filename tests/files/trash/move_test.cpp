// Moving paths to the trash: the request record, planning, the manifest,
// the refusals and the apply-time check.

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>

#include "fixture.h"
#include "result_matchers.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/write_lock.h"

namespace tvl::trash::testing {
namespace {

using transaction::FileOp;
using transaction::FilePlan;

TEST(TrashRequestJson, ReadsObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<TrashRequest> expected;  // none: refused
    const char* error = "";
  } cases[] = {
      {"object", R"({"paths":["/a","/b"],"game_id":"g","reason":"r"})", TrashRequest{{"/a", "/b"}, "g", "r"}},
      {"object without optional keys", R"({"paths":[]})", TrashRequest{{}, std::nullopt, ""}},
      {"null game and unknown key", R"({"paths":["/a"],"game_id":null,"extra":1})",
       TrashRequest{{"/a"}, std::nullopt, ""}},
      {"missing paths", R"({"reason":"r"})", std::nullopt, "missing field `paths`"},
      {"duplicate key", R"({"paths":[],"paths":[]})", std::nullopt, "duplicate field `paths`"},
      {"array of one", R"([["/a"]])", TrashRequest{{"/a"}, std::nullopt, ""}},
      {"array of three", R"([["/a"],"g","r"])", TrashRequest{{"/a"}, "g", "r"}},
      {"empty array", "[]", std::nullopt, "invalid length 0"},
      {"array of four", R"([["/a"],"g","r",1])", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<TrashRequest>(c.text);
    if (c.expected) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(error::Kind::Json));
      EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << r.error().detail();
    }
  }
}

class MoveTest : public TrashFixture {};

TEST_F(MoveTest, PlansStoresAndRecordsTheManifest) {
  test::write_file(game_ / "a.txt", "hello");
  auto plan = plan_trash(engine(), TrashRequest{{(game_ / "a.txt").string()}, "game_1", "不要了"});
  TVL_ASSERT_OK(plan);
  EXPECT_EQ(plan->summary, "移入回收站");
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", plan->id), "internal");
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", plan->id), "planned");
  ASSERT_EQ(plan->entries.size(), 1u);
  const auto& op = plan->entries[0].operation;
  EXPECT_EQ(op.op, transaction::Op::Move);
  EXPECT_EQ(op.src, game_ / "a.txt");
  EXPECT_EQ(op.dst.parent_path().parent_path(), layout().trash());
  EXPECT_EQ(op.dst.filename(), "payload");

  const std::string id = op.dst.parent_path().filename().string();
  // "trash_" and the 32 digits of a version-4 UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("trash_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  const auto created = query<std::string>("SELECT created_at FROM trash_items WHERE id=?1", id);
  const std::string expected = fmt::format(
      "{{\n"
      "  \"id\": \"{}\",\n"
      "  \"original_path\": \"{}\",\n"
      "  \"trash_path\": \"{}\",\n"
      "  \"transaction_id\": \"{}\",\n"
      "  \"size\": 5,\n"
      "  \"is_dir\": false,\n"
      "  \"game_id\": \"game_1\",\n"
      "  \"label\": \"a.txt\",\n"
      "  \"reason\": \"不要了\",\n"
      "  \"created_at\": \"{}\",\n"
      "  \"restored_at\": null,\n"
      "  \"exists\": false,\n"
      "  \"restore_requires_rollback\": false\n"
      "}}",
      id, (game_ / "a.txt").string(), op.dst.string(), plan->id, created);
  EXPECT_EQ(test::read_file(layout().trash_entry(id) / "manifest.json"), expected);
  EXPECT_EQ(query<std::string>("SELECT transaction_id FROM trash_items WHERE id=?1", id), plan->id);

  // Recorded but not applied: not listed, the file untouched.
  EXPECT_TRUE(listed_ids(Restored::Include).empty());
  EXPECT_EQ(test::read_file(game_ / "a.txt"), "hello");

  ASSERT_TRUE(apply(plan->id));
  EXPECT_FALSE(fs::exists(game_ / "a.txt"));
  EXPECT_EQ(test::read_file(op.dst), "hello");
  auto items = list_trash(engine(), Restored::Exclude);
  TVL_ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  const TrashItem& item = items->front();
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.transaction_id, plan->id);
  EXPECT_EQ(item.size, 5u);
  EXPECT_TRUE(item.exists);
  EXPECT_FALSE(item.restored_at);
  EXPECT_FALSE(item.restore_requires_rollback);
}

// The manifests of one request are flushed together before its rows are
// committed: a planner killed after some of them were written, before that
// flush, leaves no plan and no item, the files where they were, and the same
// paths are trashed by the next request. A large request writes its
// manifests on helper threads while its rows are inserted.
TEST_F(MoveTest, KillBeforeTheManifestsAreFlushedStoresNothing) {
  const struct {
    int items;
    std::vector<int> kills;
  } cases[] = {{6, {1, 4, 6}}, {300, {1, 150, 300}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    const fs::path folder = game_ / fmt::format("n{}", c.items);
    std::vector<std::string> paths;
    for (int i = 0; i < c.items; ++i) {
      paths.push_back((folder / fmt::format("f{}.txt", i)).string());
      test::write_file(paths.back(), std::to_string(i));
    }
    const auto before = test::tree_of(game_);
    // What earlier cases left: their items, trashed and listed.
    const auto rows_before = query<std::int64_t>("SELECT COUNT(*) FROM trash_items");
    const auto plans_before = query<std::int64_t>("SELECT COUNT(*) FROM file_transactions");
    const auto listed_before = listed_ids(Restored::Include).size();
    for (const int kill_at : c.kills) {
      SCOPED_TRACE(kill_at);
      const auto end = in_killed_child(1 << 30, [&](transaction::FileEngine& e) {
        // Killed at the kill_at-th row: some manifests written (by then or
        // meanwhile), none of them flushed yet.
        static int rows_left = 0;
        rows_left = kill_at;
        sqlite3_update_hook(
            e.db().conn()->raw(),
            [](void*, int op, const char*, const char* table, sqlite3_int64) {
              if (op == SQLITE_INSERT && std::string_view(table) == "trash_items" && --rows_left == 0)
                ::raise(SIGKILL);
            },
            nullptr);
        (void)plan_trash(e, TrashRequest{paths, "game_1", "cleanup"}, OwnershipChecks{});
        ::_exit(4);
      });
      ASSERT_TRUE(end.killed()) << end.status;
      auto recovered = engine().recover_interrupted();
      TVL_ASSERT_OK(recovered);
      EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trash_items"), rows_before);
      EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM file_transactions"), plans_before);
      EXPECT_EQ(test::tree_of(game_), before);
      EXPECT_EQ(listed_ids(Restored::Include).size(), listed_before);
    }
    EXPECT_EQ(trashed(paths).size(), paths.size());
    for (const auto& p : paths) EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(listed_ids(Restored::Include).size(), listed_before + paths.size());
  }
  expect_engine_free();
}

// Rolling back a trash plan after the user removed the folder the file came
// from (empty once the file was in the trash): the folder was there when the
// file left it, so the undo makes it again.
TEST_F(MoveTest, RollbackRemakesTheFolderTheFileCameFrom) {
  test::write_file(game_ / "saves" / "old" / "slot1.sav", "slot");
  const auto ids = trashed({(game_ / "saves" / "old" / "slot1.sav").string()});
  ASSERT_EQ(ids.size(), 1u);
  const std::string txn = trash_transaction(ids[0]);
  fs::remove_all(game_ / "saves");

  auto rolled = engine().rollback_desktop_transaction(txn);
  TVL_ASSERT_OK(rolled);
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", txn), "rolled_back");
  EXPECT_EQ(test::read_file(game_ / "saves" / "old" / "slot1.sav"), "slot");
  EXPECT_FALSE(fs::exists(layout().trash_entry(ids[0]) / "payload"));
  expect_engine_free();
}

TEST_F(MoveTest, ItemsFollowRequestOrderAndCanonicalPaths) {
  fs::create_directories(game_ / "real" / "sub");
  test::write_file(game_ / "real" / "f.txt", "ff");
  test::write_file(game_ / "dir" / "x", "123");
  test::write_file(game_ / "dir" / "y" / "z", "4567");
  fs::create_symlink(game_ / "real", game_ / "via");
  auto plan = plan_trash(engine(), TrashRequest{{(game_ / "dir").string(), (game_ / "via" / "f.txt").string()},
                                                std::nullopt, ""});
  TVL_ASSERT_OK(plan);
  ASSERT_EQ(plan->entries.size(), 2u);
  EXPECT_EQ(plan->entries[0].operation.src, game_ / "dir");
  // Reached through a linked parent: recorded and moved under its real path.
  EXPECT_EQ(plan->entries[1].operation.src, game_ / "real" / "f.txt");
  const auto first = plan->entries[0].operation.dst.parent_path().filename().string();
  const auto second = plan->entries[1].operation.dst.parent_path().filename().string();
  EXPECT_NE(first, second);
  EXPECT_EQ(query<std::string>("SELECT original_path FROM trash_items WHERE id=?1", second),
            (game_ / "real" / "f.txt").string());
  EXPECT_EQ(query<std::int64_t>("SELECT is_dir FROM trash_items WHERE id=?1", first), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT size FROM trash_items WHERE id=?1", first), 7);
  EXPECT_TRUE(query<std::optional<std::string>>("SELECT game_id FROM trash_items WHERE id=?1", first) ==
              std::nullopt);
  auto manifest = transaction::from_json<TrashItem>(
      test::read_file(layout().trash_entry(first) / "manifest.json"));
  TVL_ASSERT_OK(manifest);
  EXPECT_EQ(manifest->label, "dir");
  EXPECT_FALSE(manifest->game_id);
}

TEST_F(MoveTest, RefusesBadSourcesAndLeavesNothingBehind) {
  const fs::path d = data();
  fs::create_directories(game_ / "parent" / "user_root");
  TVL_ASSERT_OK(rows::insert_game_user_root(db(), {.root_id = "r1", .path = game_ / "parent" / "user_root"}));
  test::write_file(game_ / "target.txt", "t");
  fs::create_symlink(game_ / "target.txt", game_ / "link.txt");
  test::write_file(game_ / ".env", "KEY=1");
  test::write_file(d / "private" / "secret", "s");
  test::write_file(game_ / ".tvl-retained" / "txn_x" / "0-original", "o");
  test::write_file(d / "backups" / "b.bin", "b");
  test::write_file(d / "Mods" / "m.zip", "m");
  test::write_file(base_ / "outside" / "o.txt", "o");
  test::write_file(game_ / "linked" / "f.txt", "f");
  fs::create_symlink(game_ / "target.txt", game_ / "linked" / "inner");
  struct Case {
    const char* name;
    fs::path path;
    error::Kind kind;
    std::string message;  // empty: not compared
  } cases[] = {
      {"link", game_ / "link.txt", error::Kind::Denied, "不能移动符号链接"},
      {"key file", game_ / ".env", error::Kind::Denied, "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {"credential directory", d / "private" / "secret", error::Kind::Denied,
       "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {"retention place", game_ / ".tvl-retained" / "txn_x" / "0-original", error::Kind::Denied,
       "不能移走事务保留目录"},
      {"data folder", d, error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"backups", d / "backups", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"inside backups", d / "backups" / "b.bin", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"trash", d / "trash", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"database", d / "manager.db", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"game root", game_, error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"user root", game_ / "parent" / "user_root", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"ancestor of a user root", game_ / "parent", error::Kind::Denied, "不能移动管理器内部数据或已登记的根目录"},
      {"library file", d / "Mods" / "m.zip", error::Kind::Denied,
       "不能通过通用回收站移走 Mods 库目录或库文件：" + (d / "Mods" / "m.zip").string()},
      {"library", d / "Mods", error::Kind::Denied, "不能通过通用回收站移走 Mods 库目录或库文件：" + (d / "Mods").string()},
      {"directory holding a link", game_ / "linked", error::Kind::Denied,
       "目录包含链接或特殊文件: " + (game_ / "linked" / "inner").string()},
      {"outside every root", base_ / "outside" / "o.txt", error::Kind::PathEscape, ""},
      {"missing", game_ / "nope.txt", error::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plans = count("file_transactions");
    // A good path before the bad one: the whole request is refused.
    auto r = plan_trash(engine(), TrashRequest{{(game_ / "target.txt").string(), c.path.string()}, "game_1", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail(), c.message);
    }
    EXPECT_EQ(count("file_transactions"), plans);
    EXPECT_EQ(count("trash_items"), 0);
    EXPECT_TRUE(trash_entries().empty());
    EXPECT_EQ(test::read_file(game_ / "target.txt"), "t");
  }

  auto empty = plan_trash(engine(), TrashRequest{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail(), "文件计划至少需要一项操作");
}

// Sources spread over more folders than one request holds open are judged
// and read alike, through a held folder or by the full guard: the plan
// carries each file's own fingerprint, and a refusal past the held folders
// is the one the full guard gives.
TEST_F(MoveTest, SourcesOverManyFoldersAreJudgedAndReadAlike) {
  constexpr std::size_t kFolders = 70;
  std::vector<std::string> paths;
  std::vector<std::size_t> sizes;
  // Four files a folder: enough for the readings to be shared out.
  for (std::size_t i = 0; i < 4 * kFolders; ++i) {
    const fs::path file = game_ / fmt::format("d{:02}", i % kFolders) / fmt::format("f{}.bin", i / kFolders);
    test::write_file(file, std::string(i + 1, static_cast<char>('a' + i % 26)));
    paths.push_back(file.string());
    sizes.push_back(i + 1);
  }
  // An empty file, and one longer than a reading's buffer, in a folder held
  // for the others.
  for (const std::size_t size : {std::size_t{0}, 3 * util::kHashBufferBytes + 5}) {
    const fs::path file = game_ / "d00" / fmt::format("s{}.bin", size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    test::write_file(file, bytes);
    paths.push_back(file.string());
    sizes.push_back(size);
  }
  const fs::path last = game_ / fmt::format("d{:02}", kFolders - 1);
  fs::create_symlink(last / "f0.bin", last / "link.bin");
  test::write_file(last / ".env", "KEY=1");
  struct Case {
    const char* name;
    fs::path path;
    std::string message;
  } cases[] = {
      {"link", last / "link.bin", "不能移动符号链接"},
      {"key file", last / ".env", "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = paths;
    request.push_back(c.path.string());
    auto r = plan_trash(engine(), TrashRequest{request, "game_1", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(count("trash_items"), 0);
  }
  // The paths of a folder are judged together however the request mixes
  // them, and the refusal reported is still the first in the request's
  // order: here the key file in the last folder, named before a link in
  // the first folder.
  {
    fs::create_symlink(game_ / "d00" / "f0.bin", game_ / "d00" / "link.bin");
    auto request = paths;
    request.insert(request.begin() + 1, (last / ".env").string());
    request.push_back((game_ / "d00" / "link.bin").string());
    auto r = plan_trash(engine(), TrashRequest{request, "game_1", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "凭据目录和 .env 不可通过文件或 Agent 工具访问");
    EXPECT_EQ(count("trash_items"), 0);
  }

  auto plan = plan_trash(engine(), TrashRequest{paths, "game_1", ""});
  TVL_ASSERT_OK(plan);
  ASSERT_EQ(plan->entries.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto read = transaction::fingerprint_checked(paths[i]);
    TVL_ASSERT_OK(read);
    EXPECT_EQ(plan->entries[i].source, *read);
    EXPECT_EQ(query<std::int64_t>("SELECT size FROM trash_items WHERE original_path=?1", paths[i]),
              static_cast<std::int64_t>(sizes[i]));
  }
  ASSERT_TRUE(apply(plan->id));
  for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(listed_ids(Restored::Exclude).size(), paths.size());
}

// The apply takes a source as the plan read it while the source's status
// still shows that reading. Bytes rewritten in place after it, at the same
// size and with the modification time put back, show in the change time:
// the source is read again and the plan refused before anything moves.
TEST_F(MoveTest, ASourceRewrittenInPlaceAfterPlanningIsReadAgain) {
  // Enough paths for the plan to be kept beside its readings.
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    const fs::path file = game_ / fmt::format("d{}", i / 100) / fmt::format("f{:03}.bin", i);
    test::write_file(file, fmt::format("bytes {:03}", i));
    paths.push_back(file.string());
  }
  // A reading is held only past the clock tick of the file's last change.
  struct stat last {};
  ASSERT_EQ(::stat(paths.back().c_str(), &last), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (struct timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                               (now.tv_sec < last.st_ctim.tv_sec ||
                                (now.tv_sec == last.st_ctim.tv_sec && now.tv_nsec <= last.st_ctim.tv_nsec));)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  auto plan = plan_trash(engine(), TrashRequest{paths, "game_1", ""});
  TVL_ASSERT_OK(plan);
  const fs::path changed = paths[150];
  test::rewrite_keeping_times(changed, "B");

  auto applied = apply(plan->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), "预览之后源文件已变化，请重新生成计划");
  EXPECT_EQ(test::read_file(changed), "Bytes 150");
  for (const auto& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(MoveTest, AncestorOfTheDataFolderInsideARootIsRefused) {
  // A user root that holds the data folder makes its ancestors reachable.
  TVL_ASSERT_OK(rows::insert_game_user_root(db(), {.root_id = "r1", .path = base_}));
  test::write_file(base_ / "loose.txt", "l");
  for (const fs::path& p : {base_, base_ / "data"}) {
    SCOPED_TRACE(p.string());
    auto r = plan_trash(engine(), TrashRequest{{p.string()}, std::nullopt, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "不能移动管理器内部数据或已登记的根目录");
  }
  // A plain file in that root is fine.
  EXPECT_TRUE(plan_trash(engine(), TrashRequest{{(base_ / "loose.txt").string()}, std::nullopt, ""}));
}

TEST_F(MoveTest, OwnershipSeamIsAskedWhenPlanningAndApplying) {
  test::write_file(game_ / "owned.txt", "o");
  std::vector<fs::path> asked;
  bool refuse = false;
  checks_ = OwnershipChecks{[&](const transaction::FileEngine&, std::span<const fs::path> p) -> Result<void> {
                              asked.assign(p.begin(), p.end());
                              if (refuse) return fail(AppError::conflict("owned by another install"));
                              return {};
                            },
                            {}};
  auto plan = plan_trash(engine(), TrashRequest{{(game_ / "owned.txt").string()}, std::nullopt, ""}, checks_);
  TVL_ASSERT_OK(plan);
  EXPECT_EQ(asked, std::vector<fs::path>{game_ / "owned.txt"});

  // An install that claimed the file after planning stops the apply.
  asked.clear();
  refuse = true;
  auto applied = apply(plan->id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().detail(), "owned by another install");
  EXPECT_EQ(asked, std::vector<fs::path>{game_ / "owned.txt"});
  EXPECT_EQ(test::read_file(game_ / "owned.txt"), "o");

  auto refused = plan_trash(engine(), TrashRequest{{(game_ / "owned.txt").string()}, std::nullopt, ""}, checks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "owned by another install");
}

TEST_F(MoveTest, ApplyCheckLetsUninstallsMoveLibraryFiles) {
  test::write_file(data() / "Mods" / "lib.zip", "z");
  const fs::path dst = layout().trash_entry("trash_1") / "payload";
  const FilePlan plan{"txn_uninstall", "u", {{FileOp::move(data() / "Mods" / "lib.zip", dst), {}, {}, "move"}}, 0,
                      "t", false};
  auto generic = validate_apply(engine(), plan);
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().detail(),
            "不能通过通用回收站移走 Mods 库目录或库文件：" + (data() / "Mods" / "lib.zip").string());

  struct Case {
    const char* name;
    const char* action;
    bool replacement;
    bool passes;
  } cases[] = {
      {"uninstall", "uninstall", false, true},
      {"plain install", "install", false, false},
      {"install replacing another", "install", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM install_replacements");
    run("DELETE FROM install_transactions");
    run("DELETE FROM installs");
    run("DELETE FROM file_transactions");
    TVL_ASSERT_OK(rows::insert_file_transaction(db(), {.id = "txn_uninstall", .status = "approved"}));
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = "inst_new", .name = "n"}));
    TVL_ASSERT_OK(rows::insert_install(db(), {.id = "inst_old", .name = "o"}));
    TVL_ASSERT_OK(rows::insert_install_transaction(
        db(), {.install_id = "inst_new", .transaction_id = "txn_uninstall", .action = c.action}));
    if (c.replacement)
      TVL_ASSERT_OK(rows::insert_install_replacement(db(), {.transaction_id = "txn_uninstall",
                                                             .replaced_install_id = "inst_old",
                                                             .replacement_install_id = "inst_new"}));
    EXPECT_EQ(validate_apply(engine(), plan).has_value(), c.passes);
  }

  // Plans that move nothing into the trash are not this check's business.
  const FilePlan other{"txn_other", "o", {{FileOp::move(data() / "Mods" / "lib.zip", game_ / "x"), {}, {}, "move"}},
                       0, "t", false};
  EXPECT_TRUE(validate_apply(engine(), other));
}

TEST_F(MoveTest, CustomPlannersRecordInTheirOwnTransaction) {
  test::write_file(game_ / "old.dll", "dll");
  auto drafts = prepare_trash(engine(), TrashRequest{{(game_ / "old.dll").string()}, "game_1", "replaced"});
  TVL_ASSERT_OK(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_TRUE(drafts->front().item.transaction_id.empty());
  EXPECT_TRUE(trash_entries().empty());  // preparing writes nothing

  std::vector<FileOp> ops{drafts->front().op};
  auto guard = transaction::write_lock();
  auto plan = engine().build_plan_with_sources(ops, "custom", transaction::PathRules::Internal, nullptr);
  TVL_ASSERT_OK(plan);
  {
    auto conn = engine().db().conn();
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(transaction::FileEngine::persist_plan_kind(*conn, *plan, transaction::PlanKind::Internal));
    auto recorded = record_prepared(engine(), *conn, plan->id, *drafts);
    TVL_ASSERT_OK(recorded);
    // Not committed: dropped with the transaction.
  }
  EXPECT_EQ(count("trash_items"), 0);
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_EQ(drafts->front().item.transaction_id, plan->id);
  // The manifest stays behind unreferenced, as documented.
  EXPECT_TRUE(fs::exists(layout().trash_entry(drafts->front().item.id) / "manifest.json"));
}

// The first failing item, in order, ends the recording with its error,
// whether the manifests are written on this thread or beside it and
// whichever failure comes first in time: a folder that cannot be made (Io),
// a manifest name already taken (Conflict) or a refused row (Db); an item's
// manifest fails before its row. The items before it have their manifests,
// and the caller's transaction, rolled back, keeps no row.
TEST_F(MoveTest, RecordingEndsAtTheFirstItemThatFails) {
  enum class Fault { Folder, Manifest, Row };
  struct Block {
    Fault fault;
    int from_end;  // the item's place counted from the last one (0); or from the first, when negative: -1 - place
  };
  const struct Case {
    const char* name;
    std::vector<Block> blocks;
    error::Kind kind;
    int first;  // the failing item reported, counted as in Block
  } cases[] = {
      {"folder", {{Fault::Folder, 1}}, error::Kind::Io, 1},
      {"manifest, then folder", {{Fault::Manifest, -2}, {Fault::Folder, 0}}, error::Kind::Conflict, -2},
      {"folder, then manifest", {{Fault::Folder, -2}, {Fault::Manifest, 0}}, error::Kind::Io, -2},
      {"row, then folder", {{Fault::Row, -2}, {Fault::Folder, 0}}, error::Kind::Db, -2},
      {"folder, then row", {{Fault::Folder, -2}, {Fault::Row, 0}}, error::Kind::Io, -2},
      {"manifest and row of one item", {{Fault::Row, -2}, {Fault::Manifest, -2}}, error::Kind::Conflict, -2},
  };
  int made = 0;
  for (const int items : {3, 300}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} items, {}", items, c.name));
      const auto place = [&](int at) { return static_cast<std::size_t>(at < 0 ? -1 - at : items - 1 - at); };
      const fs::path folder = game_ / fmt::format("r{}", made++);
      std::vector<std::string> paths;
      for (int i = 0; i < items; ++i) {
        paths.push_back((folder / fmt::format("f{}", i)).string());
        test::write_file(paths.back(), "x");
      }
      auto drafts = prepare_trash(engine(), TrashRequest{paths, "game_1", "r"});
      TVL_ASSERT_OK(drafts);
      std::set<std::string> ids;
      for (const auto& d : *drafts) ids.insert(d.item.id);
      EXPECT_EQ(ids.size(), drafts->size());  // every item its own folder
      for (const auto& b : c.blocks) {
        const auto& item = (*drafts)[place(b.from_end)].item;
        const fs::path entry = layout().trash_entry(item.id);
        if (b.fault == Fault::Folder) test::write_file(entry, "in the way");
        if (b.fault == Fault::Manifest) test::write_file(entry / "manifest.json", "taken");
        if (b.fault == Fault::Row)
          run(fmt::format("CREATE TRIGGER refuse_row BEFORE INSERT ON trash_items WHEN NEW.id='{}' "
                          "BEGIN SELECT RAISE(ABORT,'refused'); END",
                          item.id));
      }
      auto guard = transaction::write_lock();
      {
        auto conn = engine().db().conn();
        auto tx = conn->begin();
        ASSERT_TRUE(tx);
        auto recorded = record_prepared(engine(), *conn, "txn_r", *drafts);
        ASSERT_FALSE(recorded);
        EXPECT_TRUE(recorded.error().is(c.kind)) << recorded.error().debug();
      }
      run("DROP TRIGGER IF EXISTS refuse_row");
      EXPECT_EQ(count("trash_items"), 0);
      for (std::size_t i = 0; i < place(c.first); ++i)
        EXPECT_TRUE(fs::exists(layout().trash_entry((*drafts)[i].item.id) / "manifest.json")) << i;
      // On one thread, the items after it are not begun.
      if (items < 10) {
        for (std::size_t i = place(c.first) + 1; i < drafts->size(); ++i) {
          if (std::ranges::none_of(c.blocks, [&](const Block& b) { return place(b.from_end) == i; })) {
            EXPECT_FALSE(fs::exists(layout().trash_entry((*drafts)[i].item.id))) << i;
          }
        }
      }
      for (const auto& b : c.blocks) fs::remove_all(layout().trash_entry((*drafts)[place(b.from_end)].item.id));
      discard_trash_entries(layout(), *drafts);
    }
  }
  EXPECT_TRUE(trash_entries().empty());
}

// A plan that cannot be stored ends planning with that error, though its
// manifests are written while it is being stored: no plan, no row, and no
// item folder is left, and the files stay where they were.
TEST_F(MoveTest, APlanThatCannotBeStoredLeavesNoItemBehind) {
  run("CREATE TRIGGER refuse_plan BEFORE INSERT ON file_transactions BEGIN SELECT RAISE(ABORT,'refused plan'); END");
  for (const int items : {3, 300}) {
    SCOPED_TRACE(items);
    std::vector<std::string> paths;
    for (int i = 0; i < items; ++i) {
      paths.push_back((game_ / fmt::format("s{}", items) / fmt::format("f{}", i)).string());
      test::write_file(paths.back(), "x");
    }
    const auto before = test::tree_of(game_);
    auto plan = plan_trash(engine(), TrashRequest{paths, "game_1", "s"});
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().is(error::Kind::Db)) << plan.error().debug();
    EXPECT_EQ(count("file_transactions"), 0);
    EXPECT_EQ(count("trash_items"), 0);
    EXPECT_TRUE(trash_entries().empty());
    EXPECT_EQ(test::tree_of(game_), before);
  }
  run("DROP TRIGGER refuse_plan");
  expect_engine_free();
}

}  // namespace
}  // namespace tvl::trash::testing
