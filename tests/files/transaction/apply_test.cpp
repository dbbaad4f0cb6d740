// Applying plans, rollback, committed-rollback refusals and start-up recovery
// over real files and a real manager.db; crashes are real SIGKILLs of a
// forked child at every durable journal step.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "apply_fixture.h"
#include "files/transaction/apply_impl.h"
#include "platform/runtime/sync.h"
#include "result_matchers.h"
#include "rows.h"
#include "files/transaction/write_lock.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::transaction::testing {
namespace {

TEST_F(ApplyTest, AppliesAndRollsBackEachOperation) {
  struct Case {
    const char* name;
    std::function<std::vector<FileOp>(const fs::path&)> ops;
    std::map<std::string, std::string> after;  // entries changed or added
    std::size_t renames;
  } cases[] = {
      {"copy into missing parents", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "x" / "y" / "c.txt")}; },
       {{"x", "<dir>"}, {"x/y", "<dir>"}, {"x/y/c.txt", "A"}}, 3},
      {"copy over a file", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "b.txt")}; },
       {{"b.txt", "A"}}, 2},
      {"move on one device", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "m.txt")}; },
       {{"m.txt", "A"}}, 1},
      {"move over a file", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "b.txt")}; },
       {{"b.txt", "A"}}, 2},
      {"mkdir", [](const fs::path& g) { return std::vector{FileOp::mkdir(g / "d")}; }, {{"d", "<dir>"}}, 1},
      {"write_text new", [](const fs::path& g) { return std::vector{FileOp::write_text(g / "t.txt", "hello")}; },
       {{"t.txt", "hello"}}, 1},
      {"write_text over a file", [](const fs::path& g) { return std::vector{FileOp::write_text(g / "b.txt", "new")}; },
       {{"b.txt", "new"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    test::write_file(game_ / "a.txt", "A");
    test::write_file(game_ / "b.txt", "B-old");
    const auto before = tree_of(game_);
    const std::string id = plan(c.ops(game_));
    auto applied = agent().apply_file_ops(id);
    TVL_ASSERT_OK(applied);
    EXPECT_EQ(status_of(id), "committed");

    auto expected = before;
    for (const auto& op : c.ops(game_))
      if (op.op == Op::Move) expected.erase(fs::relative(op.src, game_).string());
    for (const auto& [k, v] : c.after) expected[k] = v;
    EXPECT_EQ(tree_of(game_), expected);

    // A committed journal is kept whole in the row; the summary rows say done.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_journal WHERE transaction_id=?1", id), 0);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1 AND "
                                  "result='done'", id),
              1);
    EXPECT_FALSE(query<std::optional<std::string>>("SELECT finished_at FROM file_transactions WHERE id=?1", id)
                     .value_or("")
                     .empty());
    const auto records = journal_of(id);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].renames);
    EXPECT_EQ(records[0].renames->size(), c.renames);
    if (records[0].entry.before) {
      // The replaced original is parked, never deleted.
      EXPECT_EQ(test::read_file(records[0].backup), "B-old");
      EXPECT_EQ(records[0].renames->front().expected_content, records[0].entry.before);
    }

    auto again = agent().apply_file_ops(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(), "计划尚未批准，或已执行");

    auto rolled = agent().rollback_desktop_transaction(id);
    TVL_ASSERT_OK(rolled);
    EXPECT_EQ(status_of(id), "rolled_back");
    EXPECT_EQ(tree_of(game_), before);
    // Asking again is a no-op.
    EXPECT_TRUE(agent().rollback_desktop_transaction(id));
  }
}

TEST_F(ApplyTest, MissingParentsAreJournaledFarthestFirst) {
  test::write_file(game_ / "a.txt", "A");
  const std::string id = plan({FileOp::copy(game_ / "a.txt", game_ / "p" / "q" / "c.txt")});
  ASSERT_TRUE(agent().apply_file_ops(id));
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = *records[0].renames;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].to, game_ / "p");
  EXPECT_EQ(r[0].from.filename(), "parent-1");
  EXPECT_TRUE(r[0].empty_dir_only);
  EXPECT_FALSE(r[0].retain_at);
  EXPECT_EQ(r[1].to, game_ / "p" / "q");
  EXPECT_EQ(r[1].from.filename(), "parent-0");
  EXPECT_EQ(r[2].to, game_ / "p" / "q" / "c.txt");
  EXPECT_EQ(r[2].retain_at, records[0].undo);
  EXPECT_FALSE(r[2].expected_content);
}

TEST_F(ApplyTest, PreflightRefusalsLeaveThePlanApproved) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B");
  struct Case {
    const char* name;
    std::vector<FileOp> ops;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"target edited", {FileOp::copy(game_ / "a.txt", game_ / "b.txt")},
       [&] { test::write_file(game_ / "b.txt", "user edit"); }, "预览之后目标文件已变化，请重新生成计划"},
      {"target created", {FileOp::write_text(game_ / "n.txt", "x")}, [&] { test::write_file(game_ / "n.txt", "u"); },
       "预览之后目标文件已变化，请重新生成计划"},
      {"source edited", {FileOp::copy(game_ / "a.txt", game_ / "c.txt")},
       [&] { test::write_file(game_ / "a.txt", "changed"); }, "预览之后源文件已变化，请重新生成计划"},
      {"target replaced by a directory", {FileOp::copy(game_ / "a.txt", game_ / "b.txt")},
       [&] {
         fs::remove(game_ / "b.txt");
         fs::create_directories(game_ / "b.txt");
       },
       "预览之后目标文件已变化，请重新生成计划"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = plan(c.ops);
    c.change();
    const auto before = tree_of(game_);
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(tree_of(game_), before);
    fs::remove_all(game_ / "b.txt");
    fs::remove_all(game_ / "n.txt");
    test::write_file(game_ / "a.txt", "A");
    test::write_file(game_ / "b.txt", "B");
  }
  // An interrupted transaction blocks every apply before the plan is read.
  const auto id = plan({FileOp::mkdir(game_ / "d")});
  run("UPDATE file_transactions SET status='recovery_failed' WHERE id=?1", id);
  auto r = agent().apply_file_ops("txn_unknown");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "存在待恢复的文件事务，暂时不能执行新变更");
}

// The pre-flight guards a folder once and the names in it one by one, and
// reads sources through folders it holds open. What changed after the
// review, in any entry of the plan, is still refused with the refusal of a
// full check, with and without the desktop agent's authority (a plan that
// writes a text is applied with it), and in a plan of so many small sources
// that they are read ahead of the checks (then the checks trust a name read
// as a file to be no link).
TEST_F(ApplyTest, PreflightRefusesWhatChangedInAnyEntryOfAFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::function<std::string(const fs::path&)> message;
  } cases[] = {
      {"fourth source edited", [](const fs::path& d) { test::write_file(d / "src" / "s3", "edited"); },
       [](const fs::path&) { return std::string("预览之后源文件已变化，请重新生成计划"); }},
      {"fourth source removed", [](const fs::path& d) { fs::remove(d / "src" / "s3"); },
       [](const fs::path&) { return std::string("预览之后源文件已变化，请重新生成计划"); }},
      {"fourth source replaced by a folder",
       [](const fs::path& d) {
         fs::remove(d / "src" / "s3");
         fs::create_directories(d / "src" / "s3");
       },
       [](const fs::path&) { return std::string("预览之后源文件已变化，请重新生成计划"); }},
      {"fourth source made a link",
       [](const fs::path& d) {
         fs::remove(d / "src" / "s3");
         fs::create_symlink(d / "src" / "s0", d / "src" / "s3");
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "src" / "s3").string(); }},
      {"fourth target created", [](const fs::path& d) { test::write_file(d / "out" / "t3", "user's"); },
       [](const fs::path&) { return std::string("预览之后目标文件已变化，请重新生成计划"); }},
      {"fourth target made a link",
       [](const fs::path& d) {
         test::write_file(d / "x", "X");
         fs::create_symlink(d / "x", d / "out" / "t3");
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "out" / "t3").string(); }},
      {"target folder made a link",
       [](const fs::path& d) {
         fs::rename(d / "out", d / "out.real");
         fs::create_directory_symlink(d / "out.real", d / "out");
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "out" / "t0").string(); }},
      {"source folder made a link",
       [](const fs::path& d) {
         fs::rename(d / "src", d / "src.real");
         fs::create_directory_symlink(d / "src.real", d / "src");
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "src" / "s0").string(); }},
      {"missing folder of the last target made a link",
       [](const fs::path& d) {
         fs::create_directories(d / "sub.real");
         fs::create_directory_symlink(d / "sub.real", d / "out" / "sub");
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "out" / "sub" / "t4").string(); }},
  };
  // Registered roots change what the guard refuses without any change on
  // disk: a root at a later target, and a missing root above the last one.
  const auto register_root = [this](const fs::path& root) {
    TVL_ASSERT_OK(test::rows::insert_game_user_root(db(), {.root_id = root.string(), .path = root}));
  };
  const Case root_cases[] = {
      {"fourth target registered as a root",
       [&](const fs::path& d) {
         fs::create_directories(d / "out" / "t3");
         register_root(d / "out" / "t3");
       },
       [](const fs::path&) { return std::string("不能移动或覆盖已登记的游戏根目录"); }},
      {"missing root registered above the last target", [&](const fs::path& d) { register_root(d / "out" / "sub"); },
       [](const fs::path& d) { return "已登记管理根缺失或已被链接替换: " + (d / "out" / "sub").string(); }},
  };
  std::vector<const Case*> all;
  for (const auto& c : cases) all.push_back(&c);
  for (const auto& c : root_cases) all.push_back(&c);
  int n = 0;
  for (const auto& [authority, read_ahead] : {std::pair{false, false}, {true, false}, {false, true}}) {
    for (const Case* c : all) {
      SCOPED_TRACE(std::string(c->name) + (authority ? " (agent authority)" : "") +
                   (read_ahead ? " (sources read ahead)" : ""));
      const fs::path d = game_ / ("case" + std::to_string(n++));
      std::vector<FileOp> ops;
      for (int i = 0; i < 4; ++i) {
        test::write_file(d / "src" / ("s" + std::to_string(i)), "S" + std::to_string(i));
        ops.push_back(FileOp::copy(d / "src" / ("s" + std::to_string(i)), d / "out" / ("t" + std::to_string(i))));
      }
      fs::create_directories(d / "out");
      ops.push_back(FileOp::copy(d / "src" / "s0", d / "out" / "sub" / "t4"));
      if (authority) ops.push_back(FileOp::write_text(d / "note.txt", "note"));
      // Copies after the case's entries, unchanged: the refusal is still the
      // case's own.
      for (int i = 0; read_ahead && i < 300; ++i) {
        test::write_file(d / "pad" / ("p" + std::to_string(i)), "P");
        ops.push_back(FileOp::copy(d / "pad" / ("p" + std::to_string(i)), d / "padded" / ("p" + std::to_string(i))));
      }
      const auto id = plan(ops);
      c->change(d);
      const auto before = tree_of(game_);
      auto r = authority ? agent().apply_file_ops(id) : engine_->apply_file_ops(id);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), c->message(d));
      EXPECT_EQ(status_of(id), "approved");
      EXPECT_EQ(tree_of(game_), before);
    }
  }
  // Without a change the same plan applies.
  const fs::path d = game_ / "unchanged";
  std::vector<FileOp> ops;
  for (int i = 0; i < 4; ++i) {
    test::write_file(d / "src" / ("s" + std::to_string(i)), "S" + std::to_string(i));
    ops.push_back(FileOp::copy(d / "src" / ("s" + std::to_string(i)), d / "out" / ("t" + std::to_string(i))));
  }
  const auto id = plan(ops);
  TVL_ASSERT_OK(engine_->apply_file_ops(id));
  EXPECT_EQ(test::read_file(d / "out" / "t3"), "S3");
}

// A plan of many small files reads its sources side by side before the
// checks: the refusal is still the first failing entry's, in plan order.
TEST_F(ApplyTest, PreflightOfManySmallSourcesRefusesTheFirstChangeInPlanOrder) {
  const auto link = [](const fs::path& d, int i) {
    const fs::path s = d / "src" / ("s" + std::to_string(i));
    fs::remove(s);
    fs::create_symlink(d / "src" / "s0", s);
  };
  const auto edit = [](const fs::path& d, int i) { test::write_file(d / "src" / ("s" + std::to_string(i)), "edited"); };
  const std::string changed = "预览之后源文件已变化，请重新生成计划";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::function<std::string(const fs::path&)> message;
  } cases[] = {
      {"source 200 edited", [&](const fs::path& d) { edit(d, 200); }, [&](const fs::path&) { return changed; }},
      {"source 200 removed", [](const fs::path& d) { fs::remove(d / "src" / "s200"); },
       [&](const fs::path&) { return changed; }},
      {"source 10 made a link, source 250 edited",
       [&](const fs::path& d) {
         link(d, 10);
         edit(d, 250);
       },
       [](const fs::path& d) { return "计划路径的链接或父目录已改变: " + (d / "src" / "s10").string(); }},
      {"source 10 edited, source 250 made a link",
       [&](const fs::path& d) {
         edit(d, 10);
         link(d, 250);
       },
       [&](const fs::path&) { return changed; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = game_ / ("many" + std::to_string(n++));
    std::vector<FileOp> ops;
    for (int i = 0; i < 300; ++i) {
      test::write_file(d / "src" / ("s" + std::to_string(i)), "S" + std::to_string(i));
      ops.push_back(FileOp::copy(d / "src" / ("s" + std::to_string(i)), d / "out" / ("t" + std::to_string(i))));
    }
    const auto id = plan(ops);
    c.change(d);
    const auto before = tree_of(game_);
    auto r = engine_->apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message(d));
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(tree_of(game_), before);
  }
}

// Large files take the paths small ones do not: their pre-flight
// fingerprints are taken side by side and their payloads are flushed while
// they are verified. The refusals must still be those of the first failing
// entry in plan order, and what is placed must be the whole file.
TEST_F(ApplyTest, LargeFilesKeepPlanOrderAndArriveWhole) {
  const auto big = [](char fill) {
    std::string bytes(std::size_t{9} << 20, fill);
    for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i / 4093);
    return bytes;
  };
  const std::string s0 = big('a'), s1 = big('b'), s2 = big('c'), old_t1 = big('t');
  const auto reset = [&] {
    test::write_file(game_ / "s0", s0);
    test::write_file(game_ / "s1", s1);
    test::write_file(game_ / "s2", s2);
    test::write_file(game_ / "t1", old_t1);
  };
  reset();
  const std::vector<FileOp> ops{FileOp::copy(game_ / "s0", game_ / "n0"), FileOp::copy(game_ / "s1", game_ / "t1"),
                                FileOp::copy(game_ / "s2", game_ / "n" / "n2")};
  std::string edited_t1 = old_t1;
  edited_t1[123] ^= 1;
  std::string edited_s2 = s2;
  edited_s2[456] ^= 1;

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"second target and third source edited",
       [&] {
         test::write_file(game_ / "t1", edited_t1);
         test::write_file(game_ / "s2", edited_s2);
       },
       "预览之后目标文件已变化，请重新生成计划"},
      {"third source edited", [&] { test::write_file(game_ / "s2", edited_s2); }, "预览之后源文件已变化，请重新生成计划"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto id = plan(ops);
    c.change();
    const auto before = tree_of(game_);
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(tree_of(game_), before);
  }

  reset();
  const auto before = tree_of(game_);
  const auto id = plan(ops);
  auto applied = agent().apply_file_ops(id);
  TVL_ASSERT_OK(applied);
  EXPECT_EQ(status_of(id), "committed");
  EXPECT_TRUE(test::read_file(game_ / "n0") == s0);
  EXPECT_TRUE(test::read_file(game_ / "t1") == s1);
  EXPECT_TRUE(test::read_file(game_ / "n" / "n2") == s2);
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_TRUE(tree_of(game_) == before);
}

// Three copies of `size` bytes each out of <game>/src, the third replacing
// <game>/old; `edited` is the second source with one byte changed.
struct LargeCopies {
  LargeCopies(const fs::path& game, std::size_t size) : src(game / "src"), old(game / "old") {
    const auto big = [size](char fill) {
      std::string bytes(size, fill);
      for (std::size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = static_cast<char>(i / 4099);
      return bytes;
    };
    s0 = big('a'), s1 = big('b'), s2 = big('c');
    edited = s1;
    edited[777] ^= 1;
    ops = {FileOp::copy(src / "s0", game / "out" / "t0"), FileOp::copy(src / "s1", game / "out" / "t1"),
           FileOp::copy(src / "s2", old)};
  }
  void write() const {
    test::write_file(src / "s0", s0);
    test::write_file(src / "s1", s1);
    test::write_file(src / "s2", s2);
    test::write_file(old, "old target");
  }
  fs::path src, old;
  std::string s0, s1, s2, edited;
  std::vector<FileOp> ops;
};

// The entries' work folders anywhere below the roots.
std::size_t work_folders_below(std::initializer_list<fs::path> roots) {
  std::size_t n = 0;
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
      n += it->is_directory() && it->path().extension() == ".work";
  }
  return n;
}

// Large copies are made while the pre-flight checks their sources, so that
// each source is read once: a change is still refused by the pre-flight in
// plan order, nothing is placed, the plan stays approved and no work
// folder stays behind; unchanged, the copies arrive whole, a replaced
// target parked as before.
TEST_F(ApplyTest, LargeCopiesMadeInThePreflightLeaveNothingWhenRefused) {
  const LargeCopies copies(game_, std::size_t{3} << 20);
  const auto& [s0, s1, s2, edited, ops] = std::tie(copies.s0, copies.s1, copies.s2, copies.edited, copies.ops);
  const auto reset = [&] {
    fs::remove_all(game_ / "src");
    copies.write();
  };
  const auto work_folders = [&] { return work_folders_below({game_, base_}); };
  const std::string changed = "预览之后源文件已变化，请重新生成计划";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"second source edited", [&] { test::write_file(game_ / "src" / "s1", edited); }, changed},
      {"second source removed", [&] { fs::remove(game_ / "src" / "s1"); }, changed},
      {"second source replaced by a folder",
       [&] {
         fs::remove(game_ / "src" / "s1");
         fs::create_directories(game_ / "src" / "s1");
       },
       changed},
      {"second source made a link",
       [&] {
         fs::remove(game_ / "src" / "s1");
         fs::create_symlink(game_ / "src" / "s0", game_ / "src" / "s1");
       },
       "计划路径的链接或父目录已改变: " + (game_ / "src" / "s1").string()},
      {"third target edited, second source edited",
       [&] {
         test::write_file(game_ / "old", "user edit");
         test::write_file(game_ / "src" / "s1", edited);
       },
       changed},
      {"third target edited", [&] { test::write_file(game_ / "old", "user edit"); },
       "预览之后目标文件已变化，请重新生成计划"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto id = plan(ops);
    c.change();
    const auto before = tree_of(game_);
    auto r = agent().apply_file_ops(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(tree_of(game_), before);
    EXPECT_EQ(work_folders(), 0u);
  }
  reset();
  const auto before = tree_of(game_);
  const auto id = plan(ops);
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  EXPECT_TRUE(test::read_file(game_ / "out" / "t0") == s0);
  EXPECT_TRUE(test::read_file(game_ / "out" / "t1") == s1);
  EXPECT_TRUE(test::read_file(game_ / "old") == s2);
  EXPECT_EQ(work_folders(), 0u);
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_TRUE(tree_of(game_) == before);
}

// The pre-flight's copy is what the apply places, and its digest is the
// pre-flight's check of the source: a source rewritten while it is copied
// (in place, times put back) is refused there with nothing placed;
// replaced while copied, or changed once copied, the bytes placed are
// still the reviewed ones. The payload is held by name and identity until
// its entry places it: another file put in its place is refused by that
// entry (in a batch, and replacing a target on its own), and the plan is
// undone.
TEST_F(ApplyTest, APreflightCopyPlacesTheReviewedBytesOrNothing) {
  // At the size from which every plan's copies are made ahead.
  const LargeCopies copies(game_, std::size_t{1} << 20);
  const auto& [s0, s1, s2, edited, ops] = std::tie(copies.s0, copies.s1, copies.s2, copies.edited, copies.ops);
  const fs::path& src = copies.src;
  const auto reset = [&] {
    fs::remove_all(game_ / "out");
    copies.write();
  };
  const auto work_folders = [&] { return work_folders_below({game_, base_}); };
  using detail::AheadCopyStage;
  const auto replace = [](const fs::path& file, const std::string& bytes) {
    const fs::path beside = file.parent_path() / "beside";
    test::write_file(beside, bytes);
    fs::rename(beside, file);
  };
  struct Case {
    const char* name;
    AheadCopyStage stage;
    const char* source;
    // What the probe does to the source or the payload at that stage.
    std::function<void(const fs::path& source, const fs::path& payload)> change;
    // The refusal; none: the plan applies.
    std::optional<std::string> refusal;
    const char* status;
  } cases[] = {
      {"source rewritten in place while copied", AheadCopyStage::SourceOpened, "s1",
       [&](const fs::path& from, const fs::path&) { test::rewrite_keeping_times(from, edited); },
       "预览之后源文件已变化，请重新生成计划", "approved"},
      // The file read is the one reviewed, whatever its name shows now.
      {"source replaced while copied", AheadCopyStage::SourceOpened, "s1",
       [&](const fs::path& from, const fs::path&) { replace(from, edited); }, std::nullopt, "committed"},
      {"source rewritten once copied", AheadCopyStage::PayloadClosed, "s1",
       [&](const fs::path& from, const fs::path&) { test::rewrite_keeping_times(from, edited); }, std::nullopt,
       "committed"},
      {"payload of a new file replaced", AheadCopyStage::PayloadClosed, "s1",
       [&](const fs::path&, const fs::path& payload) { replace(payload, edited); }, "不能确认事务文件的身份",
       "rolled_back"},
      {"payload of a replacing copy replaced", AheadCopyStage::PayloadClosed, "s2",
       [&](const fs::path&, const fs::path& payload) { replace(payload, edited); }, "不能确认事务文件的身份",
       "rolled_back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto id = plan(ops);
    const auto before = tree_of(game_);
    std::atomic<int> seen{0};
    auto r = [&] {
      detail::AheadCopyProbe probe([&](AheadCopyStage stage, const fs::path& from, const fs::path& payload) {
        if (stage != c.stage || from != src / c.source) return;
        ++seen;
        c.change(from, payload);
      });
      return agent().apply_file_ops(id);
    }();
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(status_of(id), c.status);
    EXPECT_EQ(work_folders(), 0u);
    if (!c.refusal) {
      TVL_ASSERT_OK(r);
      EXPECT_TRUE(test::read_file(game_ / "out" / "t0") == s0);
      EXPECT_TRUE(test::read_file(game_ / "out" / "t1") == s1);
      EXPECT_TRUE(test::read_file(game_ / "old") == s2);
      ASSERT_TRUE(agent().rollback_desktop_transaction(id));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find(*c.refusal), std::string::npos) << r.error().detail();
    // Nothing placed: the tree is as before but for the change itself.
    auto expected = before;
    if (c.stage == AheadCopyStage::SourceOpened) expected[(fs::path("src") / c.source).string()] = edited;
    EXPECT_EQ(tree_of(game_), expected);
  }
}

TEST_F(ApplyTest, FailedEntryRollsBackTheWholePlan) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B-old");
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt"), FileOp::copy(game_ / "a.txt", game_ / "c.txt")});
  // A file where the second entry's work directory must go: the pre-flight
  // passes, entry 0 is done, entry 1 fails building its payload.
  const fs::path work = block_work_dir(id, 1);
  const auto before = tree_of(game_);
  auto r = agent().apply_file_ops(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(query<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", id), r.error().display());
  EXPECT_EQ(tree_of(game_), before);
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, JournalState::Undone);
  EXPECT_EQ(records[1].state, JournalState::Undone);
  EXPECT_EQ(test::read_file(work), "in the way");
}

// The summary rows of the history views: one per entry, in plan order, with
// the entry's operation and target and the state its record ended in, after
// a commit, a rollback of it, and a failed apply.
TEST_F(ApplyTest, SummaryRowsFollowTheRecordsAtEveryFinish) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B-old");
  using Row = std::tuple<std::int64_t, std::string, std::string, std::string>;
  const auto rows = [this](const std::string& id) {
    auto conn = engine_->db().conn();
    auto r = conn->query_all<Row>(
        "SELECT seq,op,dst,result FROM file_transaction_entries WHERE transaction_id=?1 ORDER BY seq", id);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<Row>{});
  };
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "n" / "x.txt"), FileOp::copy(game_ / "a.txt", game_ / "b.txt"),
                        FileOp::mkdir(game_ / "d"), FileOp::write_text(game_ / "t.txt", "text")});
  const auto expected = [&](const std::string& state) {
    return std::vector<Row>{{0, "copy", (game_ / "n" / "x.txt").string(), state},
                            {1, "copy", (game_ / "b.txt").string(), state},
                            {2, "mkdir", (game_ / "d").string(), state},
                            {3, "write_text", (game_ / "t.txt").string(), state}};
  };
  ASSERT_TRUE(agent().apply_file_ops(id));
  EXPECT_EQ(rows(id), expected("done"));
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(rows(id), expected("undone"));

  // A failure in the second entry: the first two are undone, the third
  // never started.
  const auto failing = plan({FileOp::copy(game_ / "a.txt", game_ / "c.txt"), FileOp::copy(game_ / "a.txt", game_ / "b.txt"),
                             FileOp::copy(game_ / "a.txt", game_ / "e.txt")});
  block_work_dir(failing, 1);
  ASSERT_FALSE(agent().apply_file_ops(failing));
  EXPECT_EQ(rows(failing), (std::vector<Row>{{0, "copy", (game_ / "c.txt").string(), "undone"},
                                             {1, "copy", (game_ / "b.txt").string(), "undone"},
                                             {2, "copy", (game_ / "e.txt").string(), "pending"}}));
}

// The journal a rollback of a committed plan leaves is the committed one
// with every record undone, whatever texts the entries carry.
TEST_F(ApplyTest, ARolledBackJournalIsTheCommittedOneWithEveryRecordUndone) {
  test::write_file(game_ / "a.txt", "A");
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "n" / "x.txt"),
                        FileOp::write_text(game_ / "t.txt", R"({"state":"done"})"), FileOp::mkdir(game_ / "d")});
  ASSERT_TRUE(agent().apply_file_ops(id));
  auto committed = journal_of(id);
  ASSERT_EQ(committed.size(), 3u);
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  for (auto& record : committed) record.state = JournalState::Undone;
  EXPECT_EQ(journal_of(id), committed);
}

// A plan of many entries is applied with the database's checkpoints
// deferred, a larger page cache and, when it finishes, secure deletion
// relaxed; whether it commits or rolls back, the connection keeps the
// settings it had.
TEST_F(ApplyTest, ManyEntriesLeaveTheDatabaseSettingsAsFound) {
  test::write_file(game_ / "a.txt", "A");
  const auto settings = [this] {
    return std::make_tuple(query<std::int64_t>("PRAGMA wal_autocheckpoint"), query<std::int64_t>("PRAGMA cache_size"),
                           query<std::int64_t>("PRAGMA temp_store"), query<std::int64_t>("PRAGMA synchronous"),
                           query<std::int64_t>("PRAGMA secure_delete"));
  };
  const auto found = settings();
  const auto many = [&](const std::string& folder) {
    std::vector<FileOp> ops;
    for (int i = 0; i < 300; ++i) ops.push_back(FileOp::copy(game_ / "a.txt", game_ / folder / std::to_string(i)));
    return ops;
  };
  struct Case {
    const char* name;
    bool fails;
  } cases[] = {{"committed", false}, {"rolled back", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.fails ? "failed" : "done";
    const auto id = plan(many(folder));
    if (c.fails) {
      // Where the batch builds its payloads: the first entry fails.
      block_work_dir(id, 0);
    }
    auto r = agent().apply_file_ops(id);
    EXPECT_EQ(static_cast<bool>(r), !c.fails);
    EXPECT_EQ(status_of(id), c.fails ? "rolled_back" : "committed");
    EXPECT_EQ(settings(), found);
  }
  EXPECT_EQ(test::read_file(game_ / "done" / "299"), "A");
  EXPECT_FALSE(fs::exists(game_ / "failed"));
}

TEST_F(ApplyTest, FailedCommitRollsBackAtOnce) {
  auto refusing = std::make_shared<ScriptedParticipant>();
  refusing->finish = [](const FileEngine&, db::Connection&, const Finishing& txn) -> Result<FinishReport> {
    if (txn.status == TransactionStatus::Committed) return fail(AppError::conflict("finalize refused"));
    return FinishReport{};
  };
  open_with({refusing});
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B-old");
  const auto before = tree_of(game_);
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt"), FileOp::mkdir(game_ / "d")});
  auto r = agent().apply_file_ops(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "finalize refused");
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_EQ(tree_of(game_), before);
  EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
  // The engine is not blocked: the next plan applies.
  open_engine();
  const auto next = plan({FileOp::mkdir(game_ / "e")});
  EXPECT_TRUE(agent().apply_file_ops(next));
}

TEST_F(ApplyTest, FinishWorkAndReactionsRunOncePerFinalStatus) {
  int tracked = 0;
  auto organizer = std::make_shared<ScriptedParticipant>();
  organizer->finish = [](const FileEngine&, db::Connection&, const Finishing& txn) -> Result<FinishReport> {
    FinishReport report;
    report.mod_installed = txn.status == TransactionStatus::Committed;
    return report;
  };
  auto usage = std::make_shared<ScriptedParticipant>();
  usage->after = [&](const FileEngine&, const Finishing&, const FinishReport& report) {
    tracked += report.mod_installed;
  };
  std::vector<std::string> finals;
  auto desktop = std::make_shared<ScriptedParticipant>();
  desktop->finish = [&](const FileEngine&, db::Connection&, const Finishing& txn) -> Result<FinishReport> {
    finals.push_back(std::string(to_text(txn.status)));
    return FinishReport{};
  };
  open_with({organizer, desktop, usage});
  const auto id = plan({FileOp::mkdir(game_ / "d")});
  ASSERT_TRUE(agent().apply_file_ops(id));
  EXPECT_EQ(tracked, 1);
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(tracked, 1);
  EXPECT_EQ(finals, (std::vector<std::string>{"committed", "rolled_back"}));
  // A finished transaction has no rows left to rewrite.
  auto conn = engine_->db().conn();
  JournalEntry any;
  auto saved = detail::save_entry(*conn, id, 0, any);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().detail(), "文件事务日志缺少条目");
}

TEST_F(ApplyTest, ApplyChecksRunInRegistrationOrderAndARefusalChangesNothing) {
  struct Case {
    const char* name;
    std::string refusing;  // the participant whose check fails; empty: none
    std::vector<std::string> asked;
  } cases[] = {
      {"all pass", "", {"first check_apply", "second check_apply", "third check_apply"}},
      {"the first refuses", "first", {"first check_apply"}},
      {"the second refuses", "second", {"first check_apply", "second check_apply"}},
      {"the last refuses", "third", {"first check_apply", "second check_apply", "third check_apply"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::vector<PlanKind> kinds;
    std::vector<std::shared_ptr<const Participant>> participants;
    for (const char* name : {"first", "second", "third"}) {
      auto p = std::make_shared<ScriptedParticipant>();
      p->name = name;
      p->log = &log;
      p->apply_check = [&c, &kinds, name = std::string(name)](const FileEngine&, const FilePlan& plan,
                                                             PlanKind kind) -> Result<void> {
        kinds.push_back(kind);
        EXPECT_EQ(plan.entries.size(), 2u);
        if (name == c.refusing) return fail(AppError::conflict(name + " refuses"));
        return {};
      };
      participants.push_back(std::move(p));
    }
    open_with(participants);
    const fs::path dir = game_ / ("case" + std::to_string(n++));
    test::write_file(dir / "a.txt", "A");
    const auto before = tree_of(game_);
    const auto id = plan({FileOp::copy(dir / "a.txt", dir / "b.txt"), FileOp::mkdir(dir / "d")});
    log.clear();
    auto r = agent().apply_file_ops(id);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + std::min(log.size(), c.asked.size())), c.asked);
    EXPECT_EQ(kinds, std::vector<PlanKind>(c.asked.size(), PlanKind::Files));
    if (c.refusing.empty()) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(status_of(id), "committed");
      EXPECT_EQ(test::read_file(dir / "b.txt"), "A");
      continue;
    }
    EXPECT_THAT(r, test::IsError(error::Kind::Conflict, c.refusing + " refuses"));
    EXPECT_EQ(log, c.asked);
    // Refused before any file was looked at: the plan is still approved, no
    // journal was written and the tree is as it was.
    EXPECT_EQ(status_of(id), "approved");
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_entries WHERE transaction_id=?1", id), 0);
    EXPECT_EQ(tree_of(game_), before);
  }
}

TEST_F(ApplyTest, FinishWorkRunsInsideTheCommitAndReactionsSeeTheMergedReport) {
  std::vector<std::string> log;
  std::vector<std::string> seen_inside;
  std::vector<std::string> mcp;
  auto installs = std::make_shared<ScriptedParticipant>();
  installs->name = "installs";
  installs->log = &log;
  installs->finish = [&](const FileEngine&, db::Connection& conn, const Finishing& txn) -> Result<FinishReport> {
    // The final status is written but not yet committed: the work runs in
    // the same database transaction, on its connection.
    EXPECT_TRUE(conn.in_transaction());
    seen_inside.push_back(TVL_TRY(
        conn.query_row<std::string>("SELECT status||' '||coalesce(finished_at,'') FROM file_transactions WHERE id=?1",
                                    std::string(txn.id))));
    EXPECT_EQ(std::string(txn.status == TransactionStatus::Committed ? "committed " : "rolled_back ") +
                  std::string(txn.finished_at),
              seen_inside.back());
    FinishReport report;
    report.mod_installed = txn.status == TransactionStatus::Committed;
    return report;
  };
  auto packages = std::make_shared<ScriptedParticipant>();
  packages->name = "packages";
  packages->log = &log;
  packages->finish = [](const FileEngine&, db::Connection&, const Finishing& txn) -> Result<FinishReport> {
    FinishReport report;
    report.mcp_changed = {"pkg-" + std::string(to_text(txn.status))};
    return report;
  };
  std::vector<FinishReport> reports;
  auto reactions = std::make_shared<ScriptedParticipant>();
  reactions->name = "reactions";
  reactions->log = &log;
  reactions->after = [&](const FileEngine& engine, const Finishing& txn, const FinishReport& report) {
    reports.push_back(report);
    // After the commit: the status is stored for every reader.
    auto state = engine.transaction_state(std::string(txn.id));
    EXPECT_TRUE(state && state->status == txn.status);
  };
  open_with({installs, packages, reactions});
  engine_->set_plugin_mcp_change_handler([&](const std::string& slug) { mcp.push_back(slug); });

  const auto id = plan({FileOp::mkdir(game_ / "d")});
  TVL_ASSERT_OK(agent().apply_file_ops(id));
  EXPECT_EQ(log, (std::vector<std::string>{"installs check_apply", "packages check_apply", "reactions check_apply",
                                           "installs at_finish committed", "packages at_finish committed",
                                           "reactions at_finish committed", "installs after_finish committed",
                                           "packages after_finish committed", "reactions after_finish committed"}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].mod_installed);
  EXPECT_EQ(reports[0].mcp_changed, std::vector<std::string>{"pkg-committed"});
  EXPECT_EQ(mcp, std::vector<std::string>{"pkg-committed"});
  // The installed mod woke the organizer (a permit is waiting for it).
  EXPECT_TRUE(engine_->organizer_signal()->wait(std::chrono::seconds(0)));

  log.clear();
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(log.front(), "installs check_rollback");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].mod_installed);
  EXPECT_EQ(mcp, (std::vector<std::string>{"pkg-committed", "pkg-rolled_back"}));
  EXPECT_FALSE(engine_->organizer_signal()->wait(std::chrono::seconds(0)));
  EXPECT_EQ(seen_inside.size(), 2u);
}

TEST_F(ApplyTest, RollbackChecksVetoOrAskForTheStricterProof) {
  struct Case {
    const char* name;
    std::function<Result<RollbackProof>()> answer;
    std::function<std::string(const JournalEntry& copy)> refusal;  // empty text: rolled back
  } cases[] = {
      {"the journal proof", [] { return Result<RollbackProof>(RollbackProof::Journal); },
       [](const JournalEntry& copy) { return "回滚目标被占用: " + copy.undo.string(); }},
      {"the payload proof", [] { return Result<RollbackProof>(RollbackProof::Payloads); },
       [](const JournalEntry&) { return std::string("安装事务的回滚保留路径已占用"); }},
      {"a veto", [] { return Result<RollbackProof>(fail(AppError::denied("kept by its owner"))); },
       [](const JournalEntry&) { return std::string("kept by its owner"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlanKind> kinds;
    auto checker = std::make_shared<ScriptedParticipant>();
    checker->rollback_check = [&](const FileEngine& engine, const std::string&, PlanKind kind) {
      kinds.push_back(kind);
      EXPECT_TRUE(engine.local_agent_authority() == false);
      return c.answer();
    };
    open_with({std::make_shared<ScriptedParticipant>(), checker});
    const fs::path dir = game_ / ("case" + std::to_string(n++));
    test::write_file(dir / "a.txt", "A");
    const auto id = plan({FileOp::copy(dir / "a.txt", dir / "b.txt")});
    TVL_ASSERT_OK(agent().apply_file_ops(id));
    const auto records = journal_of(id);
    ASSERT_EQ(records.size(), 1u);
    // Something of the user's now stands where the rollback would park the
    // copy.
    test::write_file(records[0].undo, "the user's");
    const auto before = tree_of(game_);
    auto r = agent().rollback_desktop_transaction(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.refusal(records[0]));
    EXPECT_EQ(kinds, std::vector<PlanKind>{PlanKind::Files});
    EXPECT_EQ(status_of(id), "committed");
    EXPECT_EQ(tree_of(game_), before);
    EXPECT_EQ(test::read_file(records[0].undo), "the user's");
  }
}

TEST_F(ApplyTest, CommittedRollbackRefusesWhenUserFilesChanged) {
  struct Case {
    const char* name;
    std::vector<FileOp> (*ops)(const fs::path&);
    std::function<void(const fs::path&)> user;
    std::string message;
  } cases[] = {
      {"file created where a move came from", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "m.txt")}; },
       [](const fs::path& g) { test::write_file(g / "a.txt", "new user file"); }, "回滚目标被占用: "},
      {"link at a vacated path", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "m.txt")}; },
       [](const fs::path& g) { fs::create_symlink(g / "m.txt", g / "a.txt"); }, "计划路径的链接或父目录已改变: "},
      {"placed file edited", [](const fs::path& g) { return std::vector{FileOp::write_text(g / "t.txt", "mine")}; },
       [](const fs::path& g) {
         fs::remove(g / "t.txt");
         test::write_file(g / "t.txt", "edited");
       },
       "不能确认事务文件的身份，已保留原位等待恢复: "},
      {"moved file rewritten in place", [](const fs::path& g) { return std::vector{FileOp::move(g / "a.txt", g / "m.txt")}; },
       [](const fs::path& g) {
         std::FILE* f = std::fopen((g / "m.txt").c_str(), "w");
         std::fputs("changed", f);
         std::fclose(f);
       },
       "事务文件内容已变化: "},
      {"mkdir gained files", [](const fs::path& g) { return std::vector{FileOp::mkdir(g / "d")}; },
       [](const fs::path& g) { test::write_file(g / "d" / "save.dat", "s"); }, "回滚目录包含新增内容: "},
      {"copied file rewritten in place", [](const fs::path& g) { return std::vector{FileOp::copy(g / "a.txt", g / "c.txt")}; },
       [](const fs::path& g) {
         std::FILE* f = std::fopen((g / "c.txt").c_str(), "w");
         std::fputs("user edit", f);
         std::fclose(f);
       },
       "事务文件内容已变化: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    fs::create_directories(game_);
    test::write_file(game_ / "a.txt", "A");
    const auto id = plan(c.ops(game_));
    ASSERT_TRUE(agent().apply_file_ops(id));
    c.user(game_);
    const auto before = tree_of(game_);
    auto r = agent().rollback_desktop_transaction(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with(c.message)) << r.error().detail();
    EXPECT_EQ(status_of(id), "committed");
    EXPECT_EQ(tree_of(game_), before);
  }
}

TEST_F(ApplyTest, CrossDeviceCopyParksOriginalAtOverwritePark) {
  use_shm_game();
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B-old");
  const auto before = tree_of(game_);
  const auto id = plan({FileOp::copy(game_ / "a.txt", game_ / "b.txt")});
  auto applied = agent().apply_file_ops(id);
  TVL_ASSERT_OK(applied);
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  ASSERT_TRUE(rec.overwrite_park);
  ASSERT_EQ(rec.renames->size(), 2u);  // the failed rename to backup left no trace
  EXPECT_EQ((*rec.renames)[0].to, *rec.overwrite_park);
  EXPECT_EQ((*rec.renames)[1].to, game_ / "b.txt");
  EXPECT_EQ(test::read_file(rec.backup), "B-old");
  EXPECT_EQ(test::read_file(*rec.overwrite_park), "B-old");
  EXPECT_EQ(test::read_file(game_ / "b.txt"), "A");
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(tree_of(game_), before);
}

TEST_F(ApplyTest, CrossDeviceMovePlacesACopyAndParksTheSource) {
  use_shm_game();
  const fs::path outside = base_ / "outside" / "mod.txt";
  test::write_file(outside, "M");
  const auto game_before = tree_of(game_);
  const auto id = plan({FileOp::move(outside, game_ / "mod.txt")});
  auto applied = agent().apply_file_ops(id);
  TVL_ASSERT_OK(applied);
  const auto records = journal_of(id);
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  ASSERT_TRUE(rec.source_park);
  ASSERT_EQ(rec.renames->size(), 2u);  // the same-device attempt left no trace
  EXPECT_EQ((*rec.renames)[0].to, game_ / "mod.txt");
  EXPECT_EQ((*rec.renames)[0].expected_content, rec.entry.source);
  EXPECT_EQ((*rec.renames)[1].from, outside);
  EXPECT_EQ((*rec.renames)[1].to, *rec.source_park);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(test::read_file(*rec.source_park), "M");
  EXPECT_EQ(test::read_file(game_ / "mod.txt"), "M");
  ASSERT_TRUE(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(test::read_file(outside), "M");
  EXPECT_EQ(tree_of(game_), game_before);
}

TEST_F(ApplyTest, GateRefusals) {
  const auto planned = plan({FileOp::mkdir(game_ / "p")});
  run("UPDATE file_transactions SET status='planned' WHERE id=?1", planned);
  const auto plugin = plan({FileOp::mkdir(game_ / "q")});
  run("UPDATE file_transactions SET kind='plugin_remove' WHERE id=?1", plugin);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    error::Kind kind;
    std::string message;  // empty: any text
  } cases[] = {
      {"apply a planned plan", [&] { return as_void(agent().apply_file_ops(planned)); },
       error::Kind::Denied, "计划尚未批准，或已执行"},
      {"apply a plugin kind generically", [&] { return as_void(agent().apply_file_ops(plugin)); },
       error::Kind::Denied, "适配包事务只能由专用桌面操作提交"},
      {"rollback a plan never applied", [&] { return agent().rollback_desktop_transaction(planned); },
       error::Kind::Conflict, "此事务尚未开始执行"},
      {"agent rollback of a plugin kind", [&] { return agent().rollback_with_authority(plugin, Authority::Plain); },
       error::Kind::Denied, "适配包事务只能在桌面事务历史中回滚"},
      // A change removed since it was listed: not found, in words, never a database error.
      {"rollback of an unknown id", [&] { return agent().rollback_desktop_transaction("txn_missing"); },
       error::Kind::NotFound, "没有这项更改的记录，不能回滚"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
  // The dedicated desktop operation applies the plugin kind.
  auto guard = write_lock();
  auto applied = agent().apply_with_authority(plugin, Authority::Desktop);
  TVL_EXPECT_OK(applied);
}

TEST_F(ApplyTest, RecoveryRollsBackInterruptedNewestFirst) {
  EXPECT_EQ(engine_->recover_interrupted().value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  test::write_file(game_ / "a.txt", "A");
  const auto before = tree_of(game_);
  // Two transactions stopped after their journal writes, then a re-open.
  std::vector<std::string> ids{plan({FileOp::copy(game_ / "a.txt", game_ / "one")}),
                               plan({FileOp::copy(game_ / "a.txt", game_ / "two")})};
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const auto& id = ids[n];
    auto p = agent().get_plan(id);
    ASSERT_TRUE(p);
    auto records = engine_->prepare_journal(*p, id);
    ASSERT_TRUE(records);
    ASSERT_TRUE(engine_->save_journal(id, TransactionStatus::Applying, *records));
    (*records)[0].state = JournalState::Intent;
    {
      auto conn = engine_->db().conn();
      ASSERT_TRUE(detail::save_entry(*conn, id, 0, (*records)[0]));
    }
    auto done = detail::execute_entry(*engine_, id, 0, p->entries[0], (*records)[0], {});
    TVL_ASSERT_OK(done);
    run("UPDATE file_transactions SET created_at=?1 WHERE id=?2", "2026-01-0" + std::to_string(n + 1), id);
  }
  open_engine();
  auto recovered = engine_->recover_interrupted();
  TVL_ASSERT_OK(recovered);
  EXPECT_EQ(*recovered, (std::vector<std::string>{ids[1], ids[0]}));
  EXPECT_EQ(tree_of(game_), before);
  EXPECT_EQ(status_of(ids[0]), "rolled_back");
  EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
}

// Recovery never overwrites a file the user put at a journaled path: it
// leaves it, records why, and the transaction no longer blocks the engine;
// it is not rolled back, as the root is not as before.
TEST_F(ApplyTest, InterruptedRollbackLeavesUserFileAndRecordsIt) {
  test::write_file(game_ / "a.txt", "A");
  const auto id = plan({FileOp::move(game_ / "a.txt", game_ / "m.txt")});
  ASSERT_TRUE(agent().apply_file_ops(id));
  auto records = journal_of(id);
  ASSERT_TRUE(engine_->save_journal(id, TransactionStatus::Applying, records));  // as if the commit never happened
  fs::remove(game_ / "m.txt");
  test::write_file(game_ / "m.txt", "user");
  auto r = engine_->recover_interrupted();
  TVL_ASSERT_OK(r);
  EXPECT_EQ(*r, std::vector<std::string>{id});
  EXPECT_EQ(status_of(id), "partly_rolled_back");
  EXPECT_EQ(test::read_file(game_ / "m.txt"), "user");
  const auto error = query<std::optional<std::string>>("SELECT error FROM file_transactions WHERE id=?1", id);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("不能确认事务文件的身份，已保留原位等待恢复: " + (game_ / "m.txt").string()), std::string::npos)
      << *error;
  EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
  // Listed by the user's file, its earlier version kept nowhere (the user
  // removed the moved file itself), never at the file's own path or at the
  // move's empty source.
  const auto listed = engine_->partly_rolled_back(std::nullopt);
  TVL_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ(listed->front().left.size(), 1u);
  EXPECT_EQ(listed->front().left[0].path, game_ / "m.txt");
  EXPECT_EQ(listed->front().left[0].kept, std::nullopt);
  // Once the user's file is moved away, nothing is left to wait for: the
  // rollback finishes instead of naming a place that holds nothing.
  fs::remove(game_ / "m.txt");
  TVL_ASSERT_OK(agent().rollback_desktop_transaction(id));
  EXPECT_EQ(status_of(id), "rolled_back");
  EXPECT_TRUE(tree_of(game_).empty());
}

// ---- crash harness ---------------------------------------------------------

// Kills the process with SIGKILL after `*limit` committed database writes.
TEST_F(ApplyTest, SigkillAtEveryJournalStepIsRecovered) {
  test::write_file(game_ / "a.txt", "A");
  test::write_file(game_ / "b.txt", "B");
  test::write_file(game_ / "c.txt", "C-old");
  const auto before = tree_of(game_);
  const std::vector<FileOp> ops{FileOp::copy(game_ / "a.txt", game_ / "n" / "a2.txt"),
                                FileOp::copy(game_ / "b.txt", game_ / "c.txt"),
                                FileOp::move(game_ / "a.txt", game_ / "moved.txt"),
                                FileOp::write_text(game_ / "t.txt", "text")};

  const auto in_child = [&](int commits, const std::function<void(FileEngine&)>& body) {
    return in_killed_child(commits, body).killed();
  };

  int killed_points = 0;
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    const auto id = plan(ops);
    const bool killed = in_child(n, [&](FileEngine& e) {
      if (!e.with_local_agent_authority(true).apply_file_ops(id)) ::_exit(4);
    });
    // Killed after the commit itself, or not at all: the plan is applied.
    if (!killed || status_of(id) == "committed") {
      EXPECT_EQ(status_of(id), "committed");
      ASSERT_TRUE(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(tree_of(game_), before);
      break;
    }
    ++killed_points;
    // Every other kill point also kills the recovery once, after its first write.
    if (n % 2 == 0) in_child(2, [](FileEngine& e) { (void)e.recover_interrupted(); });
    auto recovered = engine_->recover_interrupted();
    TVL_ASSERT_OK(recovered);
    EXPECT_EQ(tree_of(game_), before);
    EXPECT_EQ(engine_->interrupted_count().value_or(-1), 0);
    const auto status = status_of(id);
    EXPECT_TRUE(status == "rolled_back" || status == "planned") << status;
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_transaction_journal"), 0);
    if (status == "planned") {
      // Stopped before its first rename: it applies again.
      TVL_ASSERT_OK(agent().approve_plan(id));
      TVL_ASSERT_OK(agent().apply_file_ops(id));
      ASSERT_TRUE(agent().rollback_desktop_transaction(id));
      EXPECT_EQ(tree_of(game_), before);
    }
  }
  EXPECT_GT(killed_points, 8);
}

}  // namespace
}  // namespace tvl::transaction::testing
