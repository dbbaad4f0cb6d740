// The inventory of a game root over real files: what it records, what it
// refuses, and the changes it notices while it reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "fixture.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "files/transaction/fingerprint.h"

namespace tvl::snapshot::testing {
namespace {

using InventoryTest = SnapshotFixture;

// Supplies the defaults, no exclusions and no hooks, so a test names just what it changes.
Result<Inventory> read_root(const storage::AppPaths& layout, const fs::path& root,
                            std::span<const fs::path> excluded = {}, const InventoryProbe& probe = {}) {
  return Inventory::read(layout, root, excluded, probe);
}

TEST_F(InventoryTest, RecordsFilesAndEmptyDirectoriesOnly) {
  write("a.txt", "abc");
  write("sub/deep/b.bin", std::string(200 * 1024, 'x'));
  fs::create_directories(game_ / "empty");
  fs::create_directories(game_ / "sub/hollow/inner");

  auto inv = read_root(layout(), game_);
  TVL_ASSERT_OK(inv);
  std::vector<std::string> keys;
  // The keys are compared in iteration order, so this also pins that files come out sorted by
  // path. "sub" and "sub/hollow" are absent because they hold something.
  for (const auto& [rel, fp] : inv->files) keys.push_back(rel.string() + ":" + fp.kind);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt:file", "empty:dir", "sub/deep/b.bin:file",
                                            "sub/hollow/inner:dir"}));
  EXPECT_EQ(inv->files.at("empty"), empty_directory_fingerprint());
  // The same values the engine's own fingerprint gives.
  for (const auto& name : {"a.txt", "sub/deep/b.bin"}) {
    SCOPED_TRACE(name);
    auto engine_fp = transaction::fingerprint_checked(game_ / name);
    // Two layers are checked: the call succeeded, and it found something to fingerprint. The
    // double dereference below relies on both.
    ASSERT_TRUE(engine_fp && *engine_fp);
    EXPECT_EQ(inv->files.at(name), **engine_fp);
  }
  auto engine_empty = transaction::fingerprint_checked(game_ / "empty");
  ASSERT_TRUE(engine_empty && *engine_empty);
  EXPECT_EQ(empty_directory_fingerprint(), **engine_empty);

  ASSERT_FALSE(inv->directories.empty());
  // The root comes first in the list of walked directories, which unlike files also holds the
  // directories that are not empty.
  EXPECT_EQ(inv->directories.front().first, game_);
  EXPECT_EQ(inv->directories.size(), 6u);  // root, empty, sub, deep, hollow, inner
}

TEST_F(InventoryTest, EmptyRootHasOneDirectoryAndNoFiles) {
  auto inv = read_root(layout(), game_);
  TVL_ASSERT_OK(inv);
  // The root itself gets no empty-directory entry, although it is empty.
  EXPECT_TRUE(inv->files.empty());
  EXPECT_EQ(inv->directories.size(), 1u);
}

TEST_F(InventoryTest, ExcludedPathsAreSkippedButStillFillTheirDirectory) {
  write("keep.txt", "k");
  write("only-retained/.tvl-retained/txn_1/0-original", "parked");
  const std::vector<fs::path> excluded{game_ / "only-retained/.tvl-retained"};
  auto inv = read_root(layout(), game_, excluded);
  TVL_ASSERT_OK(inv);
  EXPECT_EQ(inv->files.size(), 1u);
  EXPECT_TRUE(inv->files.contains("keep.txt"));
  EXPECT_FALSE(inv->files.contains("only-retained"));  // not empty: it holds the retention place

  // Here the scanned root lies below an excluded path. That is an error, not an inventory with
  // nothing in it.
  const std::vector<fs::path> whole{game_};
  auto refused = read_root(layout(), game_ / "only-retained", whole);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "快照不能扫描事务保留路径");
}

TEST_F(InventoryTest, RefusesCredentialNamesLinksAndSpecialFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    error::Kind kind;
    // "{root}" stands for the case's own directory, which is not known until the loop runs.
    std::string message;  // empty: only the kind is checked
  };
  const std::vector<Case> cases = {
      {".env at the top", [](const fs::path& r) { test::write_file(r / ".env", "K=1"); }, error::Kind::Denied,
       "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {".env.production deep", [](const fs::path& r) { test::write_file(r / "a/b/.env.production", "K=1"); },
       error::Kind::Denied, "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {".ENV upper case", [](const fs::path& r) { test::write_file(r / "cfg/.ENV", "K=1"); }, error::Kind::Denied,
       "凭据目录和 .env 不可通过文件或 Agent 工具访问"},
      {"link to a file inside",
       [](const fs::path& r) {
         // The target is an ordinary file within the root, so the refusal is due to the link
         // itself and not to where it leads.
         test::write_file(r / "t.txt", "t");
         fs::create_symlink(r / "t.txt", r / "link");
       },
       error::Kind::Denied, "快照不支持链接或特殊文件: {root}/link"},
      {"link to a directory outside",
       [](const fs::path& r) {
         fs::create_directories(r / "d");
         fs::create_directory_symlink("/tmp", r / "d/out");
       },
       error::Kind::Denied, "快照不支持链接或特殊文件: {root}/d/out"},
      {"dangling link", [](const fs::path& r) { fs::create_symlink(r / "missing", r / "dangling"); },
       error::Kind::Denied, "快照不支持链接或特殊文件: {root}/dangling"},
      {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0); },
       error::Kind::Denied, "快照不支持链接或特殊文件: {root}/fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so an entry left by one cannot cause the refusal of the
    // next. The case name becomes a path component and must be unique and free of slashes.
    const fs::path root = base_ / "cases" / c.name;
    fs::create_directories(root);
    c.make(root);
    auto inv = read_root(layout(), root);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().kind(), c.kind) << inv.error().display();
    std::string message = c.message;
    // 6 is the length of "{root}". Messages without it are compared unchanged.
    if (auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, root.string());
    if (!message.empty()) {
      EXPECT_EQ(inv.error().detail(), message);
    }
  }
}

TEST_F(InventoryTest, FileChangingWhileHashedIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 1000); }},
      {"replaced by another file",
       [](const fs::path& p) {
         // Written beside the target and renamed over it, so the path leads to a different file
         // while the one being read keeps its content.
         test::write_file(p.string() + ".new", "other");
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = game_ / "big.bin";
    test::write_file(file, std::string(300 * 1024, 'b'));
    bool changed_once = false;
    InventoryProbe probe;
    probe.after_chunk = [&](const fs::path& path, std::uint64_t) {
      // The hook can run again for the same file; the flag keeps the change to a single one, made
      // while the read is under way.
      if (changed_once || path != file) return;
      changed_once = true;
      c.change(path);
    };
    auto inv = read_root(layout(), game_, {}, probe);
    // Shows that the hook fired. Without this, a refusal for some other reason could pass as the
    // expected one.
    EXPECT_TRUE(changed_once);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().kind(), error::Kind::Conflict) << inv.error().display();
    // For a replacement only the error kind is pinned, not the wording. The comparison goes
    // through string_view because c.name is a bare pointer.
    if (std::string_view(c.name) != "replaced by another file") {
      EXPECT_EQ(inv.error().detail(), "生成快照计划时路径已变化: " + file.string());
    }
    fs::remove(file);
  }
}

// A folder of many files is hashed file by file on several threads: each
// fingerprint must still be the file's own, and a file changing while it is
// read still refuses the whole inventory.
TEST_F(InventoryTest, AFolderOfManyFilesGivesEachFileItsOwnFingerprint) {
  constexpr int kFiles = 48;
  // Sizes run from 1000 to 47859 bytes and no two are equal. The letters repeat after 26 files,
  // but f00 and f26 still differ, with 1000 and 26922 bytes, so a fingerprint handed to the wrong
  // file shows up.
  for (int i = 0; i < kFiles; ++i) write(fmt::format("many/f{:02}.bin", i), std::string(1000 + i * 997, char('a' + i % 26)));
  auto inv = read_root(layout(), game_);
  TVL_ASSERT_OK(inv);
  EXPECT_EQ(inv->files.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("many/f{:02}.bin", i);
    SCOPED_TRACE(name);
    auto engine_fp = transaction::fingerprint_checked(game_ / name);
    ASSERT_TRUE(engine_fp && *engine_fp);
    EXPECT_EQ(inv->files.at(name), **engine_fp);
  }

  const fs::path struck = game_ / "many" / "f31.bin";
  write("many/f31.bin", std::string(300 * 1024, 'z'));
  // Atomic because the hook may be called from several hashing threads at once.
  std::atomic<bool> changed_once{false};
  InventoryProbe probe;
  probe.after_chunk = [&](const fs::path& path, std::uint64_t) {
    // The path is tested first, so chunks of other files do not use up the flag. exchange then
    // lets exactly one caller through.
    if (path != struck || changed_once.exchange(true)) return;
    // The temporary stream closes at the end of this statement, so the bytes have reached the file
    // before hashing goes on.
    std::ofstream(path, std::ios::app) << "appended while read";
  };
  auto moving = read_root(layout(), game_, {}, probe);
  EXPECT_TRUE(changed_once.load());
  ASSERT_FALSE(moving);
  // The error has to name the file that changed, whatever the other threads were reading.
  EXPECT_EQ(moving.error().detail(), "生成快照计划时路径已变化: " + struck.string());
}

TEST_F(InventoryTest, ConfirmationNoticesANewEntryInAnyWalkedDirectory) {
  write("a/b/c.txt", "c");
  for (const char* where : {"", "a", "a/b"}) {
    SCOPED_TRACE(where);
    auto inv = read_root(layout(), game_);
    TVL_ASSERT_OK(inv);
    // Confirming the untouched tree first shows that the later failure comes from the new file.
    ASSERT_TRUE(Inventory::confirm_directories(inv->directories, layout()));
    // Joining an empty path would add a trailing slash, and the message compared below would no
    // longer match.
    const fs::path dir = std::string_view(where).empty() ? game_ : game_ / where;
    test::write_file(dir / "late.txt", "late");
    auto confirmed = Inventory::confirm_directories(inv->directories, layout());
    ASSERT_FALSE(confirmed);
    // The error names the directory that gained the entry, not the new file.
    EXPECT_EQ(confirmed.error().detail(), "生成快照计划时路径已变化: " + dir.string());
    // Removing the file changes the directory once more, which is why each round reads a fresh
    // inventory.
    fs::remove(dir / "late.txt");
  }
}

TEST_F(InventoryTest, DirectoryReplacedBetweenStateAndListingIsRefused) {
  write("sub/x.txt", "x");
  bool swapped = false;
  InventoryProbe probe;
  probe.after_state = [&](const fs::path& dir) {
    if (swapped || dir != game_ / "sub") return;
    swapped = true;
    // Renamed rather than deleted: the old directory lives on and keeps its inode, so the new one
    // at this path cannot be given the same number.
    fs::rename(dir, game_ / "sub-old");
    fs::create_directory(dir);
  };
  auto inv = read_root(layout(), game_, {}, probe);
  EXPECT_TRUE(swapped);
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind(), error::Kind::Conflict) << inv.error().display();
}

// A file read whole once its last change lay a while back is not read again
// while it shows the same volume, inode, size and times; any write, even one
// that puts the modification time back, or another file put in its place
// is read again, and so is a file changed too recently to be sure of.
TEST_F(InventoryTest, AFileIsReadAgainUnlessNothingAboutItChanged) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto times_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::array<struct timespec, 2>{st.st_atim, st.st_mtim};
  };
  const auto put_times_back = [](const fs::path& p, const std::array<struct timespec, 2>& times) {
    // This restores access and modification time to the nanosecond, but the call itself moves the
    // inode's change time, which cannot be set back this way.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    const char* name;
    bool settled;  // the file's last change lies well before the clock
    std::function<void(const fs::path&)> change;
    bool read_again;
  };
  const std::vector<Case> cases = {
      {"unchanged", true, [](const fs::path&) {}, false},
      {"rewritten in place, its times put back", true,
       [&](const fs::path& p) {
         const auto times = times_of(p);
         {
           // Opening for both reading and writing keeps the content, so size and inode stay the
           // same. The inner block closes the stream before the times are put back; a later flush
           // would move the modification time again.
           std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(1000);
           f << "rewritten";
         }
         put_times_back(p, times);
       },
       true},
      {"replaced by a file of its size and times", true,
       [&](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         test::write_file(other, std::string(64 * 1024, 'o'));
         // Size and modification time now match the file about to be replaced, which leaves the
         // inode and the change time to tell them apart.
         put_times_back(other, times_of(p));
         fs::rename(other, p);
       },
       true},
      {"changed too recently", false, [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by the case's index, 0.bin to 3.bin, so nothing remembered about one case's file can
    // answer for another's.
    const fs::path file = game_ / fmt::format("{}.bin", &c - cases.data());
    test::write_file(file, std::string(64 * 1024, 'a'));
    InventoryProbe probe;
    // Moves the clock instead of waiting: with an hour added, a file written a moment ago counts
    // as long settled.
    probe.now_seconds = [&] { return c.settled ? now() + 3600 : now(); };
    // The first read gives the engine its chance to remember the file. The chunk hook is set after
    // it, so read reports on the second inventory alone.
    TVL_ASSERT_OK(read_root(layout(), game_, {}, probe));
    c.change(file);
    bool read = false;
    probe.after_chunk = [&](const fs::path& path, std::uint64_t) { read = read || path == file; };
    auto inv = read_root(layout(), game_, {}, probe);
    TVL_ASSERT_OK(inv);
    EXPECT_EQ(read, c.read_again);
    auto now_fp = transaction::fingerprint_checked(file);
    ASSERT_TRUE(now_fp && *now_fp);
    // Whether the file was read again or not, the fingerprint must match its present content.
    EXPECT_EQ(inv->files.at(file.filename()), **now_fp);
    fs::remove(file);
  }
}

TEST_F(InventoryTest, RootReplacedByALinkIsRefused) {
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "linked");
  // The link leads to an ordinary empty directory, so the refusal is for the root being a link. It
  // is Denied, not the Conflict given for changes during a read.
  auto inv = read_root(layout(), base_ / "linked");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind(), error::Kind::Denied) << inv.error().display();
}

}  // namespace
}  // namespace tvl::snapshot::testing
