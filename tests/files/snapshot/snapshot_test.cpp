// Snapshots of a registered game root over a real manager.db and real files:
// planning, applying through the engine, listing, restoring and rolling a
// restore back.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/paths/paths.h"
#include "files/transaction/apply_impl.h"
#include "fixture.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::snapshot::testing {
namespace {

using SnapshotTest = SnapshotFixture;

// A clock an hour ahead: every file's last change lies far enough back for
// what is read of it to be kept by its stamp.
InventoryProbe settled_clock() {
  InventoryProbe probe;
  probe.now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           3600;
  };
  return probe;
}

// Puts a link to an intact copy of `file` in its place; the refusal of a
// path that now holds a link.
std::string swap_for_link(const fs::path& file) {
  const fs::path intact = file.parent_path() / ("kept-" + file.filename().string());
  fs::rename(file, intact);
  fs::create_symlink(intact, file);
  return "计划路径的链接或父目录已改变: " + file.string();
}

template <typename T>
std::optional<AppError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

fs::path only_child(const fs::path& dir, std::string_view prefix) {
  fs::path found;
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) {
      found = e.path();
      ++n;
    }
  EXPECT_EQ(n, 1) << "entries starting with " << prefix << " in " << dir;
  return found;
}

TEST_F(SnapshotTest, RestoreBringsBackTheSnapshotTreeAndRollbackUndoesIt) {
  write("game.exe", "binary");
  write("data/config.ini", "volume=3");
  write("data/big.pak", std::string(400 * 1024, 'p'));
  write("mods/old.esp", "old plugin");
  fs::create_directories(game_ / "saves");
  const std::string files_before = sha256_tree(game_);

  auto planned = plan_create(engine(), "game_1", "clean");
  TVL_ASSERT_OK(planned);
  const Snapshot& snap = planned->snapshot;
  EXPECT_TRUE(snap.id.starts_with("snapshot_"));
  EXPECT_EQ(snap.id.size(), 9u + 32u);
  EXPECT_EQ(snap.path, layout().snapshots() / snap.id);
  EXPECT_EQ(snap.root_path, game_);
  EXPECT_EQ(snap.file_count, 4u);
  EXPECT_EQ(snap.total_size, 6u + 8u + 400u * 1024u + 10u);
  EXPECT_EQ(snap.transaction_id, planned->plan.id);
  EXPECT_EQ(snap.files.size(), 5u);
  EXPECT_EQ(planned->plan.summary, "创建快照: clean");
  EXPECT_EQ(planned->plan.summary_message, tvl::error::NativeMessage::make("plan.snapshot_create", {{"label", "clean"}}));
  EXPECT_EQ(planned->plan.entries.size(), 5u);
  EXPECT_EQ(query<std::string>("SELECT kind FROM file_transactions WHERE id=?1", planned->plan.id), "internal");
  EXPECT_EQ(query<std::string>("SELECT status FROM file_transactions WHERE id=?1", planned->plan.id), "planned");
  EXPECT_EQ(query<std::string>("SELECT transaction_id FROM snapshot_transactions WHERE snapshot_id=?1", snap.id),
            planned->plan.id);
  EXPECT_EQ(query<std::int64_t>("SELECT file_count FROM snapshots WHERE id=?1", snap.id), 4);
  // The manifest is written pretty and reads back as the returned record.
  const std::string manifest = test::read_file(snap.path / "manifest.json");
  EXPECT_TRUE(manifest.starts_with("{\n  \"id\": "));
  EXPECT_NE(manifest.back(), '\n');
  auto reread = transaction::read_snapshot_manifest(snap.path / "manifest.json");
  TVL_ASSERT_OK(reread);
  EXPECT_EQ(*reread, snap);

  // Not listed before the copies exist.
  auto none = list_snapshots(engine(), "game_1");
  TVL_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(apply(planned->plan.id));
  EXPECT_EQ(sha256_tree(snap.path / "files"), files_before);
  EXPECT_TRUE(fs::is_directory(snap.path / "files/saves"));

  // The user's changes after the snapshot.
  write("data/config.ini", "volume=11");
  fs::remove(game_ / "mods/old.esp");
  write("mods/new.esp", "new plugin");
  write("added/deep/extra.txt", "extra");
  fs::remove(game_ / "saves");
  const std::string files_changed = sha256_tree(game_);

  auto restore = plan_restore(engine(), "game_1", snap.id);
  TVL_ASSERT_OK(restore);
  EXPECT_EQ(restore->summary, "恢复快照: clean");
  EXPECT_EQ(restore->summary_message, tvl::error::NativeMessage::make("plan.snapshot_restore", {{"label", "clean"}}));
  // Moves first, then what comes back; a changed file carries what it holds now.
  ASSERT_EQ(restore->entries.size(), 5u);
  EXPECT_EQ(restore->entries[0].operation.op, transaction::Op::Move);
  EXPECT_EQ(restore->entries[1].operation.op, transaction::Op::Move);
  const auto* config = &restore->entries[2];
  EXPECT_EQ(config->operation.dst, game_ / "data/config.ini");
  ASSERT_TRUE(config->before);
  EXPECT_EQ(config->before->sha256, util::sha256_bytes("volume=11"));
  EXPECT_EQ(config->impact, "overwrite");
  EXPECT_EQ(restore->entries[3].operation.dst, game_ / "mods/old.esp");
  EXPECT_FALSE(restore->entries[3].before);
  EXPECT_EQ(restore->entries[4].operation, transaction::FileOp::mkdir(game_ / "saves"));

  ASSERT_TRUE(apply(restore->id));
  EXPECT_EQ(sha256_tree(game_), files_before);
  EXPECT_TRUE(fs::is_directory(game_ / "saves"));

  // Files added after the snapshot are parked, not deleted.
  const fs::path aside = only_child(layout().backups(), "snapshot-restore_");
  EXPECT_EQ(test::read_file(aside / "mods/new.esp"), "new plugin");
  EXPECT_EQ(test::read_file(aside / "added/deep/extra.txt"), "extra");

  // Rolling the restore back returns the tree the user had.
  ASSERT_TRUE(engine().rollback_desktop_transaction(restore->id));
  EXPECT_EQ(sha256_tree(game_), files_changed);
  EXPECT_EQ(test::read_file(game_ / "mods/new.esp"), "new plugin");
  EXPECT_FALSE(fs::exists(game_ / "saves"));
}

using test::every_byte_below;

// A restore's apply renames its stored copies in and the files it replaces
// out through folders it holds: a folder at or above the one it works in
// (that folder, its parent, two above) swapped between two of its renames,
// either moved out of the root with a link to the moved copy put in its
// place or replaced by a new folder of the same name, stops it naming a
// path inside the root; nothing in the moved copy is moved, removed or
// written; and once the swap is undone the next start leaves the root as
// it was before the restore.
TEST_F(SnapshotTest, AFolderSwappedAboveARestoreGivesNothingAway) {
  const fs::path own = game_ / "Data" / "up2" / "up1" / "own";
  const fs::path places[] = {own, own.parent_path(), own.parent_path().parent_path()};
  const char* depth_names[] = {"the folder", "its parent", "two above"};
  const fs::path outside = base_ / "outside";
  for (std::size_t depth = 0; depth < 3; ++depth) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", depth_names[depth], link ? "a link to the moved copy" : "a new folder"));
      fs::remove_all(game_);
      fs::remove_all(outside);
      fs::create_directories(outside);
      for (int i = 0; i < 300; ++i) test::write_file(own / fmt::format("f{:03}", i), fmt::format("file {}", i));
      const Snapshot snap = snapshot(fmt::format("s{}{}", depth, link));
      // Most files gone, to be copied back in batches; the last few edited,
      // to be replaced one by one; a few new, to be moved aside.
      for (int i = 0; i < 300; ++i) {
        const fs::path f = own / fmt::format("f{:03}", i);
        if (i >= 280) test::write_file(f, "edited");
        else fs::remove(f);
      }
      for (int i = 0; i < 5; ++i) test::write_file(own / fmt::format("new{}", i), "new");
      const auto before = test::tree_of(game_);
      auto restore = plan_restore(engine(), "game_1", snap.id);
      TVL_ASSERT_OK(restore);
      const fs::path place = places[depth];
      const fs::path moved = outside / "moved";
      std::optional<std::map<std::string, std::string>> outside_then;
      {
        transaction::detail::BatchRenameProbe probe([&](std::size_t renamed) {
          if (outside_then || renamed != 40) return;
          fs::rename(place, moved);
          if (link) fs::create_directory_symlink(moved, place);
          else fs::create_directories(place);
          outside_then = every_byte_below(outside);
        });
        EXPECT_FALSE(apply(restore->id));
      }
      ASSERT_TRUE(outside_then);
      EXPECT_EQ(every_byte_below(outside), *outside_then);
      EXPECT_NE(status_of(restore->id), "committed");

      if (link) fs::remove(place);
      else fs::remove_all(place);
      fs::rename(moved, place);
      open_engine();
      TVL_ASSERT_OK(engine_->recover_interrupted());
      EXPECT_EQ(status_of(restore->id), "rolled_back");
      EXPECT_EQ(test::tree_of(game_), before);
    }
  }
}

TEST_F(SnapshotTest, EmptyRootAndUnchangedRoot) {
  auto planned = plan_create(engine(), "game_1", "empty");
  TVL_ASSERT_OK(planned);
  EXPECT_EQ(planned->snapshot.file_count, 0u);
  EXPECT_EQ(planned->snapshot.total_size, 0u);
  EXPECT_TRUE(planned->snapshot.files.empty());
  ASSERT_EQ(planned->plan.entries.size(), 1u);
  EXPECT_EQ(planned->plan.entries[0].operation, transaction::FileOp::mkdir(planned->snapshot.path / "files"));
  ASSERT_TRUE(apply(planned->plan.id));

  auto same = plan_restore(engine(), "game_1", planned->snapshot.id);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().detail(), "游戏目录已经与此快照一致");

  write("x.txt", "x");
  const Snapshot full = snapshot("full");
  auto unchanged = plan_restore(engine(), "game_1", full.id);
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().detail(), "游戏目录已经与此快照一致");

  // Back to the empty snapshot: the file is only moved aside.
  auto to_empty = plan_restore(engine(), "game_1", planned->snapshot.id);
  TVL_ASSERT_OK(to_empty);
  ASSERT_EQ(to_empty->entries.size(), 1u);
  EXPECT_EQ(to_empty->entries[0].operation.op, transaction::Op::Move);
}

TEST_F(SnapshotTest, CreationTimeComesFromTheEnvironmentsClock) {
  write("a.txt", "a");
  env_.set_wall(std::chrono::sys_days{std::chrono::year{2029} / 12 / 31} + std::chrono::minutes(59));
  const Snapshot made = snapshot("dated");
  EXPECT_EQ(made.created_at, "2029-12-31T00:59:00.000Z");
  EXPECT_EQ(query<std::string>("SELECT created_at FROM snapshots WHERE id=?1", made.id), made.created_at);
  auto listed = list_snapshots(engine(), "game_1");
  TVL_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].created_at, made.created_at);  // as the manifest holds it
}

TEST_F(SnapshotTest, ListingShowsCommittedSnapshotsNewestFirstAndHoldsManifestsToRows) {
  write("a.txt", "a");
  const Snapshot first = snapshot("same");
  write("a.txt", "aa");
  const Snapshot second = snapshot("same");
  // Planned but never applied: invisible.
  auto pending = plan_create(engine(), "game_1", "pending");
  TVL_ASSERT_OK(pending);
  run("UPDATE snapshots SET created_at='2000-01-01T00:00:00.000Z' WHERE id=?1", first.id);

  auto listed = list_snapshots(engine(), "game_1");
  TVL_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second.id);
  EXPECT_EQ((*listed)[1].id, first.id);
  EXPECT_NE(first.id, second.id);

  auto unknown = list_snapshots(engine(), "game_other");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());

  auto not_applied = plan_restore(engine(), "game_1", pending->snapshot.id);
  ASSERT_FALSE(not_applied);
  EXPECT_EQ(not_applied.error().kind(), error::Kind::NotFound);
  EXPECT_EQ(not_applied.error().detail(), pending->snapshot.id);

  // A manifest edited to name another game fails the listing and every restore.
  const fs::path manifest = second.path / "manifest.json";
  std::string text = test::read_file(manifest);
  text.replace(text.find("\"game_1\""), 8, "\"game_9\"");
  test::write_file(manifest, text);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "listing" : "restore");
    const std::optional<AppError> error = i == 0 ? error_of(list_snapshots(engine(), "game_1"))
                                                 : error_of(plan_restore(engine(), "game_1", first.id));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), "快照清单与登记记录不一致");
  }

  // An unreadable manifest is a Json error.
  test::write_file(manifest, "{\"id\": 1}");
  auto broken = list_snapshots(engine(), "game_1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), error::Kind::Json);

  // A manifest replaced by a link is not followed.
  fs::remove(manifest);
  fs::create_symlink(first.path / "manifest.json", manifest);
  auto linked = list_snapshots(engine(), "game_1");
  ASSERT_FALSE(linked);
}

// A restore reads whole only the manifest it restores from; the game's other
// manifests, once read and held to their rows, are checked again as soon as
// their file is another or has been written since.
TEST_F(SnapshotTest, ARestoreChecksTheOtherManifestsAgainOnceTheyChange) {
  write("a.txt", "a");
  const Snapshot first = snapshot("one");
  write("a.txt", "aa");
  const Snapshot second = snapshot("two");
  // Manifests count as settled once the engine's clock lies well past them.
  env_.set_wall(std::chrono::system_clock::now() + std::chrono::hours(1));
  const fs::path manifest = second.path / "manifest.json";
  const std::string original = test::read_file(manifest);
  std::string other_game = original;
  other_game.replace(other_game.find("\"game_1\""), 8, "\"game_12\"");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> detail;  // none: any refusal
    std::optional<error::Kind> kind;
  };
  const std::vector<Case> cases = {
      {"another game", [&] { test::write_file(manifest, other_game); }, "快照清单与登记记录不一致", std::nullopt},
      {"unreadable", [&] { test::write_file(manifest, "{\"id\": 1}"); }, std::nullopt, error::Kind::Json},
      {"a link in its place",
       [&] {
         fs::remove(manifest);
         fs::create_symlink(first.path / "manifest.json", manifest);
       },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(manifest);
    test::write_file(manifest, original);
    // Read whole once, then taken as it was.
    for (int i = 0; i < 2; ++i) TVL_ASSERT_OK(plan_restore(engine(), "game_1", first.id));
    c.change();
    const std::optional<AppError> error = error_of(plan_restore(engine(), "game_1", first.id));
    ASSERT_TRUE(error);
    if (c.detail) {
      EXPECT_EQ(error->detail(), *c.detail);
    }
    if (c.kind) {
      EXPECT_EQ(error->kind(), *c.kind);
    }
  }
}

TEST_F(SnapshotTest, PathTypeConflictsAreRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(SnapshotTest&)> before;  // the tree the snapshot captures
    std::function<void(SnapshotTest&)> after;   // the change made afterwards
    std::string relative;
  };
  const std::vector<Case> cases = {
      {"file in the snapshot, empty directory now", [](SnapshotTest& t) { t.write("p", "file"); },
       [](SnapshotTest& t) {
         fs::remove(t.game_ / "p");
         fs::create_directory(t.game_ / "p");
       },
       "p"},
      {"empty directory in the snapshot, file now", [](SnapshotTest& t) { fs::create_directory(t.game_ / "p"); },
       [](SnapshotTest& t) {
         fs::remove(t.game_ / "p");
         t.write("p", "file");
       },
       "p"},
      {"directory in the snapshot, file now", [](SnapshotTest& t) { t.write("d/sub/x.txt", "x"); },
       [](SnapshotTest& t) {
         fs::remove_all(t.game_ / "d");
         t.write("d", "a file where the directory was");
       },
       "d"},
      {"file in the snapshot, directory with content now", [](SnapshotTest& t) { t.write("f", "file"); },
       [](SnapshotTest& t) {
         fs::remove(t.game_ / "f");
         t.write("f/inside.txt", "i");
       },
       "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    write("keep.txt", "keep");
    c.before(*this);
    const Snapshot snap = snapshot(c.name);
    c.after(*this);
    const auto plans = count("file_transactions");
    const std::string tree = sha256_tree(game_);
    auto r = plan_restore(engine(), "game_1", snap.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Conflict);
    EXPECT_EQ(r.error().detail(), "快照路径类型冲突: " + c.relative);
    EXPECT_EQ(count("file_transactions"), plans);
    EXPECT_EQ(sha256_tree(game_), tree);
  }
}

TEST_F(SnapshotTest, EmptyDirectoryThatGainedFilesIsEmptiedNotRecreated) {
  fs::create_directories(game_ / "e");
  const Snapshot snap = snapshot();
  write("e/new.txt", "n");
  auto restore = plan_restore(engine(), "game_1", snap.id);
  TVL_ASSERT_OK(restore);
  ASSERT_EQ(restore->entries.size(), 1u);
  EXPECT_EQ(restore->entries[0].operation.op, transaction::Op::Move);
  ASSERT_TRUE(apply(restore->id));
  EXPECT_TRUE(fs::is_directory(game_ / "e"));
  EXPECT_TRUE(fs::is_empty(game_ / "e"));
}

TEST_F(SnapshotTest, EditedBackupsAndManifestsAreCaughtBeforePlanning) {
  struct Case {
    const char* name;
    // Edits the stored snapshot; returns the expected message.
    std::function<std::string(const Snapshot&, Snapshot& manifest)> edit;
    // The root also holds m/f00.txt … m/f19.txt: enough stored copies for
    // them to be read side by side, the first failure in order still first.
    bool many = false;
  };
  const std::vector<Case> cases = {
      {"stored copy edited",
       [](const Snapshot& s, Snapshot&) {
         test::write_file(s.path / "files/a.txt", "tampered");
         return "快照文件校验失败: " + (s.path / "files/a.txt").string();
       }},
      {"stored empty directory gained an entry",
       [](const Snapshot& s, Snapshot&) {
         test::write_file(s.path / "files/e/sneaky", "x");
         return "快照文件校验失败: " + (s.path / "files/e").string();
       }},
      {"unknown kind in the manifest",
       [](const Snapshot& s, Snapshot& m) {
         m.files.emplace("z.txt", Fingerprint{"link", 1, std::string(64, '0')});
         return "快照文件校验失败: " + (s.path / "files/z.txt").string();
       }},
      {"entry inside the retention directory",
       [](const Snapshot&, Snapshot& m) {
         m.files.emplace(".tvl-retained/x", Fingerprint{"file", 1, std::string(64, '0')});
         return std::string("快照不能恢复到事务保留路径: .tvl-retained/x");
       }},
      {"entry that safe_join would rewrite",
       [](const Snapshot&, Snapshot& m) {
         m.files.emplace("a\\b", Fingerprint{"file", 1, std::string(64, '0')});
         return std::string("快照路径在恢复时会被改写: a\\b");
       }},
      {"one of many stored copies edited, a later entry refused",
       [](const Snapshot& s, Snapshot& m) {
         test::write_file(s.path / "files/m/f12.txt", "tampered");
         m.files.emplace("zz\\b", Fingerprint{"file", 1, std::string(64, '0')});
         return "快照文件校验失败: " + (s.path / "files/m/f12.txt").string();
       },
       true},
      {"stored copy replaced by a link",
       [](const Snapshot& s, Snapshot&) {
         fs::remove(s.path / "files/a.txt");
         fs::create_symlink(s.path / "files/b.txt", s.path / "files/a.txt");
         return "计划路径的链接或父目录已改变: " + (s.path / "files/a.txt").string();
       }},
      {"one of many stored copies replaced by a link",
       [](const Snapshot& s, Snapshot&) {
         fs::remove(s.path / "files/m/f12.txt");
         fs::create_symlink(s.path / "files/m/f11.txt", s.path / "files/m/f12.txt");
         return "计划路径的链接或父目录已改变: " + (s.path / "files/m/f12.txt").string();
       },
       true},
      {"an entry refused before one of many edited copies",
       [](const Snapshot& s, Snapshot& m) {
         test::write_file(s.path / "files/m/f12.txt", "tampered");
         m.files.emplace("a\\b", Fingerprint{"file", 1, std::string(64, '0')});
         return std::string("快照路径在恢复时会被改写: a\\b");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_ / "e");
    write("a.txt", "original");
    write("b.txt", "b");
    for (int i = 0; c.many && i < 20; ++i) write(fmt::format("m/f{:02}.txt", i), fmt::format("many {}", i));
    const Snapshot snap = snapshot(c.name);
    write("b.txt", "changed");
    Snapshot manifest = snap;
    const std::string expected = c.edit(snap, manifest);
    if (!(manifest == snap)) {
      auto text = transaction::to_pretty_json(manifest);
      ASSERT_TRUE(text);
      ASSERT_TRUE(util::atomic_write(snap.path / "manifest.json", *text));
    }
    const auto plans = count("file_transactions");
    auto r = plan_restore(engine(), "game_1", snap.id);
    ASSERT_FALSE(r);
    // Paths that safe_join would rewrite are invalid input, the rest conflicts.
    const auto kind = expected.starts_with("快照路径在恢复时") ? error::Kind::Invalid : error::Kind::Conflict;
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
    EXPECT_EQ(r.error().detail(), expected);
    EXPECT_EQ(count("file_transactions"), plans);
  }
}

// A restore does not read again the stored copies an earlier one found
// intact while nothing about them changed; a copy rewritten since, even with
// its times put back, is read and refused as any edited copy, and one
// swapped for a link as any linked copy, whether the copies are read one by
// one or side by side.
TEST_F(SnapshotTest, AStoredCopyChangedAfterARestoreReadItIsStillRefused) {
  const InventoryProbe probe = settled_clock();
  struct Case {
    const char* name;
    // Changes the stored copy; returns the expected message.
    std::function<std::string(const fs::path& stored)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, its times put back",
       [](const fs::path& stored) {
         struct stat st {};
         EXPECT_EQ(::stat(stored.c_str(), &st), 0);
         {
           std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
           f << 'X';
         }
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, stored.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         return "快照文件校验失败: " + stored.string();
       }},
      {"swapped for a link to an intact copy", swap_for_link},
  };
  for (const auto& c : cases) {
    for (const bool many : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, many ? "many" : "one"));
      fs::remove_all(game_);
      fs::create_directories(game_);
      write("a.txt", "original");
      for (int i = 0; many && i < 20; ++i) write(fmt::format("m/f{:02}.txt", i), fmt::format("many {}", i));
      const Snapshot snap = snapshot(many ? "many" : "one");
      write("a.txt", "changed");
      TVL_ASSERT_OK(plan_restore(engine(), "game_1", snap.id, probe));
      const std::string expected = c.change(snap.path / (many ? "files/m/f12.txt" : "files/a.txt"));
      auto again = plan_restore(engine(), "game_1", snap.id, probe);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().detail(), expected);
    }
  }
}

// A restore right after its snapshot takes the digest of each stored copy
// the snapshot's apply placed while the copy still shows its status from
// then, and reads none of them; a copy rewritten right after the apply
// placed it, even with its times put back, is read and refused.
TEST_F(SnapshotTest, AStoredCopyRewrittenAfterTheApplyPlacedItIsRefused) {
  const fs::path relative = "d1/f123.txt";
  struct Case {
    const char* name;
    // Rewrites the stored copy at once, as long as it was; none leaves it.
    std::function<void(const fs::path& stored)> change;
  };
  const std::vector<Case> cases = {
      {"left as placed", nullptr},
      {"rewritten in place", [](const fs::path& stored) { test::write_file(stored, "FILE 123"); }},
      {"rewritten, its times put back", [](const fs::path& stored) { test::rewrite_keeping_times(stored, "FILE"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough files for the apply to run them in batches.
    fill_numbered(300);
    const std::string tree = sha256_tree(game_);
    Snapshot snap;
    {
      // The payloads are written a clock tick or more before their renames.
      transaction::detail::BatchRenameProbe pause([](std::size_t renamed) {
        if (renamed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
      snap = snapshot(c.name);
    }
    const fs::path stored = snap.path / "files" / relative;
    if (c.change) c.change(stored);
    write("d0/f000.txt", "changed");
    std::atomic<int> stored_read{0};
    InventoryProbe probe;
    probe.after_chunk = [&](const fs::path& path, std::uint64_t) {
      if (paths::starts_with(path, snap.path)) ++stored_read;
    };
    auto plan = plan_restore(engine(), "game_1", snap.id, probe);
    if (c.change) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().detail(), "快照文件校验失败: " + stored.string());
      continue;
    }
    TVL_ASSERT_OK(plan);
    EXPECT_EQ(stored_read.load(), 0);
    TVL_ASSERT_OK(apply(plan->id));
    EXPECT_EQ(sha256_tree(game_), tree);
  }
}

// A plan of many files hands the engine what its readings saw of each source
// whose digest the memo's rule holds, and the apply takes a source still as
// seen without reading it again: a source rewritten (its times put back) or
// swapped for a link right after that reading is still refused, for a
// create and for a restore, with the text a plan without those readings
// gets.
TEST_F(SnapshotTest, ASourceChangedAfterThePlansReadingIsRefusedByTheApply) {
  const InventoryProbe settled = settled_clock();
  // Enough entries for the engine to keep the plan (and the readings) in
  // memory for its apply.
  constexpr int kFiles = 300;
  struct Case {
    const char* name;
    // Changes the source; returns the expected message.
    std::function<std::string(const fs::path& source)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, its times put back",
       [](const fs::path& source) {
         test::rewrite_keeping_times(source, "FILE");
         return std::string("预览之后源文件已变化，请重新生成计划");
       }},
      {"swapped for a link to an intact copy", swap_for_link},
  };
  for (const auto& c : cases) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, restore ? "restore" : "create"));
      fill_numbered(kFiles);
      const auto [plan_id, source] = planned_copies(restore, "d1/f150.txt", settled);
      ASSERT_FALSE(plan_id.empty());
      const std::string expected = c.change(source);
      auto applied = apply(plan_id);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind(), error::Kind::Conflict) << applied.error().detail();
      EXPECT_EQ(applied.error().detail(), expected);
      if (restore) {
        EXPECT_FALSE(fs::exists(game_ / "d1/f150.txt"));
      }
    }
  }
}

// A copy whose source still shows the plan's reading is not hashed again:
// what proves its bytes is the source's status before and after the copy,
// so a write in between (its times put back, only the change time moves)
// must still end the apply, in a batch that copies side by side and in one
// that copies in order.
TEST_F(SnapshotTest, ASourceWrittenWhileItsCopyIsMadeIsRefused) {
  const InventoryProbe settled = settled_clock();
  // Batches of 128: the first copy side by side, the last (44 entries) in
  // order.
  constexpr int kFiles = 300;
  const auto fill = [&] {
    fill_numbered(kFiles);
    // The readings are held only once the clock has passed the files' change.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct stat st {};
    ASSERT_EQ(::stat((game_ / "d2/f299.txt").c_str(), &st), 0);
    while (std::chrono::steady_clock::now() < deadline) {
      auto now = transaction::file_clock();
      if (now && (now->tv_sec > st.st_ctim.tv_sec ||
                  (now->tv_sec == st.st_ctim.tv_sec && now->tv_nsec > st.st_ctim.tv_nsec)))
        break;
    }
  };
  for (const char* name : {"d1/f150.txt", "d2/f280.txt"}) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", name, restore ? "restore" : "create"));
      fill();
      const auto [plan_id, source] = planned_copies(restore, name, settled);
      ASSERT_FALSE(plan_id.empty());
      const std::string original = test::read_file(source);
      std::atomic<int> written{0};
      auto applied = [&] {
        transaction::detail::HeldCopyProbe probe([&](const fs::path& from) {
          if (from == source && written.fetch_add(1) == 0) test::rewrite_keeping_times(source, "FILE");
        });
        return apply(plan_id);
      }();
      EXPECT_EQ(written.load(), 1);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind(), error::Kind::Conflict) << applied.error().detail();
      EXPECT_TRUE(applied.error().detail().starts_with("事务文件内容已变化: ")) << applied.error().detail();
      EXPECT_NE(test::read_file(source), original);
      if (restore) {
        EXPECT_FALSE(fs::exists(game_ / name));
      }
    }
  }
}

TEST_F(SnapshotTest, TreeChangingWhileHashedIsRefusedAndNothingIsStored) {
  write("small.txt", "s");
  write("data/large.bin", std::string(512 * 1024, 'L'));
  const fs::path large = game_ / "data/large.bin";
  InventoryProbe probe;
  bool struck = false;
  probe.after_chunk = [&](const fs::path& path, std::uint64_t hashed) {
    if (struck || path != large || hashed < 128 * 1024) return;
    struck = true;
    std::ofstream(path, std::ios::app) << "appended by another program";
  };
  auto r = plan_create(engine(), "game_1", "moving", probe);
  EXPECT_TRUE(struck);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Conflict);
  EXPECT_EQ(r.error().detail(), "生成快照计划时路径已变化: " + large.string());
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_EQ(count("snapshot_transactions"), 0);
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_FALSE(fs::exists(layout().snapshots()) && !fs::is_empty(layout().snapshots()));
  EXPECT_EQ(test::read_file(game_ / "small.txt"), "s");
}

TEST_F(SnapshotTest, RegistrationChangesAreRefused) {
  write("a.txt", "a");
  const fs::path other = base_ / "other";
  fs::create_directories(other);

  // The registration moves while the root is read: nothing is stored.
  // The old root stays a user root so that its paths still resolve.
  TVL_ASSERT_OK(test::rows::insert_game_user_root(db(), {.root_id = "r1", .path = game_}));
  InventoryProbe probe;
  bool moved = false;
  probe.after_chunk = [&](const fs::path&, std::uint64_t) {
    if (moved) return;
    moved = true;
    run("UPDATE games SET root_path=?1 WHERE id='game_1'", other.string());
  };
  auto during = plan_create(engine(), "game_1", "x", probe);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().detail(), "游戏登记目录已改变，请重新生成快照计划");
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_EQ(count("file_transactions"), 0);
  EXPECT_FALSE(fs::exists(layout().snapshots()) && !fs::is_empty(layout().snapshots()));

  // A snapshot of the old root cannot be restored onto the new one.
  run("UPDATE games SET root_path=?1 WHERE id='game_1'", game_.string());
  const Snapshot snap = snapshot();
  run("UPDATE games SET root_path=?1 WHERE id='game_1'", other.string());
  auto restore = plan_restore(engine(), "game_1", snap.id);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().detail(), "游戏目录已改变，请先确认快照恢复位置");
}

TEST_F(SnapshotTest, RegisteredRootMustBeAbsoluteApartFromTheDataFolderAndStable) {
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "linked");
  struct Case {
    const char* name;
    std::string root;
    error::Kind kind;
    std::string message;  // empty: kind only
  };
  const std::string apart = "快照根必须是绝对路径，且与管理器数据目录不能互相包含";
  const std::vector<Case> cases = {
      {"relative", "game", error::Kind::Denied, apart},
      {"inside the data folder", (base_ / "data/Mods").string(), error::Kind::Denied, apart},
      {"the data folder itself", (base_ / "data").string(), error::Kind::Denied, apart},
      {"containing the data folder", base_.string(), error::Kind::Denied, apart},
      {"a link", (base_ / "linked").string(), error::Kind::Denied,
       "管理器目录已被链接或其他文件替换: " + (base_ / "linked").string()},
      {"missing", (base_ / "gone").string(), error::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("UPDATE games SET root_path=?1 WHERE id='game_1'", c.root);
    auto r = registered_root(engine(), "game_1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
  auto unknown = registered_root(engine(), "game_missing");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(db::is_no_rows(unknown.error())) << unknown.error().display();
}

TEST_F(SnapshotTest, FreeSpaceOfTheBackupsVolumeIsCheckedWhenPlannedAndBeforeApply) {
  write("a.bin", std::string(100 * 1024, 'a'));
  // Usable space is what is left above the volume's 64 MiB reserve.
  const std::uint64_t reserve = safe_fs::kMinimumReserve;
  set_free_space(reserve + 50 * 1024);
  auto small = plan_create(engine(), "game_1", "x");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), error::Kind::Invalid);
  EXPECT_TRUE(small.error().detail().starts_with("磁盘空间不足")) << small.error().detail();
  EXPECT_EQ(count("snapshots"), 0);
  EXPECT_EQ(count("file_transactions"), 0);

  // Room for the bytes but not for the per-entry overhead.
  set_free_space(reserve + 100 * 1024 + 100);
  auto tight = plan_create(engine(), "game_1", "x");
  ASSERT_FALSE(tight);
  EXPECT_TRUE(tight.error().detail().starts_with("磁盘空间不足")) << tight.error().detail();

  set_free_space(std::uint64_t{1} << 40);
  auto planned = plan_create(engine(), "game_1", "x");
  TVL_ASSERT_OK(planned);
  // The volume fills up between review and apply.
  set_free_space(reserve + 1024);
  auto applied = apply(planned->plan.id);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().detail().starts_with("磁盘空间不足")) << applied.error().detail();
  EXPECT_FALSE(fs::exists(planned->snapshot.path / "files"));
  auto listed = list_snapshots(engine(), "game_1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(SnapshotTest, RelativePathsMustSurviveSafeJoinUnchanged) {
  struct Case {
    const char* name;
    std::string relative;
    std::optional<error::Kind> kind;  // none: accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", "a/b.txt", std::nullopt, ""},
      {"tilde mods", "~mods/x", std::nullopt, ""},
      {"not UTF-8", "bad\xff", error::Kind::Invalid, "快照路径必须是有效的 UTF-8"},
      {"backslash", "a\\b", error::Kind::Invalid, "快照路径在恢复时会被改写: a\\b"},
      {"dot component", "a/./b", error::Kind::Invalid, "快照路径在恢复时会被改写: a/./b"},
      {"trailing separator", "a/b/", error::Kind::Invalid, "快照路径在恢复时会被改写: a/b/"},
      {"parent component", "a/../b", error::Kind::UnsafeArchive, "路径穿越条目: a/../b"},
      {"device name", "CON.txt", error::Kind::UnsafeArchive, "设备名称条目: CON.txt"},
      {"trailing dot", "name.", error::Kind::UnsafeArchive, "不安全的条目名: name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_relative(fs::path(c.relative));
    if (!c.kind) {
      TVL_EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind) << r.error().display();
    EXPECT_EQ(r.error().detail(), c.message);
  }
}

TEST_F(SnapshotTest, BackupPathsMustLieInTheBackupsFolder) {
  auto inside = check_backup_path(engine(), layout().snapshots() / "snapshot_x/manifest.json");
  TVL_EXPECT_OK(inside);
  for (const fs::path& p : {layout().trash() / "x", game_ / "x", layout().root() / "backups-other/x"}) {
    SCOPED_TRACE(p.string());
    auto r = check_backup_path(engine(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::PathEscape);
    EXPECT_EQ(r.error().detail(), p.string());
  }
}

TEST_F(SnapshotTest, CreateAnswerIsTheSnapshotThenThePlan) {
  write("a.txt", "a");
  auto planned = plan_create(engine(), "game_1", "json");
  TVL_ASSERT_OK(planned);
  auto text = json::to_text(*planned);
  TVL_ASSERT_OK(text);
  auto snap_text = json::to_text(planned->snapshot);
  auto plan_text = json::to_text(planned->plan);
  ASSERT_TRUE(snap_text && plan_text);
  EXPECT_EQ(*text, "[" + *snap_text + "," + *plan_text + "]");
}

// Below the root, a folder named ".tvl-retained" is left out exactly when a
// stored journal parks something in it; one that no journal names is the
// user's own and is captured.
TEST_F(SnapshotTest, OnlyParkingFoldersNamedByAJournalAreLeftOut) {
  write("keep.txt", "k");
  write("vol/.tvl-retained/txn_P/0-source", "parked");
  write("mine/.tvl-retained/notes.txt", "mine");
  transaction::JournalEntry parked;
  parked.entry = transaction::PlannedEntry{transaction::FileOp::mkdir(game_ / "vol" / "made"), std::nullopt, std::nullopt, "add"};
  parked.backup = layout().backups() / "txn_P" / "0.original";
  parked.undo = game_ / "vol" / ".tvl-retained" / "txn_P" / "0-undone";
  parked.source_park = game_ / "vol" / ".tvl-retained" / "txn_P" / "0-source";
  const auto journal = transaction::to_json(std::vector<transaction::JournalEntry>{parked});
  ASSERT_TRUE(journal);
  {
    auto conn = engine().db().conn();
    ASSERT_TRUE(conn->execute("INSERT INTO file_transactions (id,kind,status,summary,plan_json,journal_json,created_at) "
                              "VALUES ('txn_P','files','committed','s','{}',?1,'t')",
                              *journal));
  }
  auto planned = plan_create(engine(), "game_1", "parking");
  TVL_ASSERT_OK(planned);
  std::vector<std::string> keys;
  for (const auto& [relative, fingerprint] : planned->snapshot.files) keys.push_back(relative.string());
  EXPECT_EQ(keys, (std::vector<std::string>{"keep.txt", "mine/.tvl-retained/notes.txt"}));
}

}  // namespace
}  // namespace tvl::snapshot::testing
