/*
 * Runs the file operations against real temporary trees and checks what they refuse, what they
 * leave untouched and how they report failures. Most tests build a tree, act on it, then swap a
 * file or folder for another object or a link and act again under the same path. A recorded
 * identity or a held descriptor ties the two steps together, which shows whether an operation
 * trusts the name or the object. The later tests cover identities as JSON, tree walks, and a
 * directory cache whose handles have to be proven again after such swaps.
 */
#include "platform/safe_fs/safe_fs.h"
#include "platform/env/env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/safe_fs/safe_fs_impl.h"
#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;
using namespace tvl::safe_fs;

namespace {

// Resolves links in the location of the temporary directory itself. The operations refuse a link
// in any component, so an unresolved base could make valid cases fail.
fs::path real_temp(const test::TempDir& t) { return fs::canonical(t.path()); }

// The iterator's own descriptor on /proc/self/fd is counted as well. It adds the same to each
// result, so only the difference between two calls has a meaning.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool is_errno(const AppError& e, int err) {
  const auto* io = e.io_error();
  // The pointer is tested before it is read, so an error without I/O details gives false.
  return e.kind() == error::Kind::Io && io && io->code.value() == err;
}

TEST(Platform, InvalidPathsAreRefusedByEveryOperation) {
  // The three paths are relative, climb in the middle and climb at the end. Denied is expected,
  // not an Io error for a missing file, although the tree they name is not set up here.
  const fs::path bad[] = {"relative/a", "/a/../b", "/a/b/.."};
  for (const auto& p : bad) {
    SCOPED_TRACE(p.string());
    const std::string msg = "操作路径必须是无链接的绝对路径: " + p.string();
    auto check = [&](const AppError& e) {
      EXPECT_EQ(e.kind(), error::Kind::Denied);
      EXPECT_EQ(e.detail(), msg);
    };
    check(platform::directory(p, OnMissing::Fail).error());
    check(platform::parent(p, OnMissing::Fail).error());
    check(platform::create_dir_all(p).error());
    check(platform::create_dir(p).error());
    check(platform::identity(p).error());
    check(platform::open_regular(p).error());
    check(platform::open_transfer(p, platform::Transfer::Start).error());
    check(platform::create_new(p).error());
    // The destination is a valid absolute path, so the refusal has to come from the source.
    check(platform::rename(p, "/tmp/x", std::nullopt).error());
  }
  // "/" is absolute and free of links but has no last name to split off, so asking for its parent
  // gets the same refusal.
  auto root_parent = platform::parent("/", OnMissing::Fail);
  ASSERT_FALSE(root_parent);
  EXPECT_EQ(root_parent.error().detail(), "操作路径必须是无链接的绝对路径: /");
}

TEST(Platform, LinksAnywhereOnThePathAreRefused) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  fs::create_directories(base / "root/real/sub");
  test::write_file(base / "root/real/sub/f.txt", "hello");
  // A link to a directory inside the same root is refused just the same.
  fs::create_directory_symlink(base / "root/real", base / "root/alias");
  fs::create_directory_symlink(base / "root/real/sub", base / "root/real/sublink");
  fs::create_symlink(base / "root/real/sub/f.txt", base / "root/real/sub/link.txt");

  // The real path has to open first; otherwise the failures below could have some other cause than
  // the links.
  ASSERT_TRUE(platform::open_regular(base / "root/real/sub/f.txt"));

  struct Case {
    const char* name;
    fs::path path;
  } via_link[] = {
      {"link as first component below root", base / "root/alias/sub/f.txt"},
      {"link as the parent directory", base / "root/real/sublink/f.txt"},
  };
  for (const auto& c : via_link) {
    SCOPED_TRACE(c.name);
    auto r = platform::open_regular(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    // Both codes are a refused link: Linux gives ELOOP when link resolution is forbidden, and
    // ENOTDIR when a directory-only open meets a link it may not follow.
    EXPECT_TRUE(is_errno(r.error(), ELOOP) || is_errno(r.error(), ENOTDIR)) << r.error().display();
  }
  auto through = platform::directory(base / "root/alias/sub", OnMissing::Fail);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), error::Kind::Io);
  EXPECT_FALSE(platform::identity(base / "root/alias/sub/f.txt"));
  EXPECT_FALSE(platform::create_new(base / "root/alias/new.txt"));
  // Looks in the linked folder through its real path, to show that the failed create did not leave
  // a file on the far side of the link.
  EXPECT_FALSE(fs::exists(base / "root/real/new.txt"));

  auto final_link = platform::open_regular(base / "root/real/sub/link.txt");
  ASSERT_FALSE(final_link);
  EXPECT_EQ(final_link.error().detail(), "只允许打开普通文件");
  // A link as the last name is a successful lookup with an empty identity, whereas the link
  // further up the path made the lookup itself fail.
  auto link_id = platform::identity(base / "root/real/sub/link.txt");
  ASSERT_TRUE(link_id);
  EXPECT_FALSE(link_id->has_value());

  // A regular file where a directory is expected.
  auto file_as_dir = platform::open_regular(base / "root/real/sub/f.txt/x");
  // f.txt is a regular file used as a folder, so the walk stops at it with ENOTDIR.
  ASSERT_FALSE(file_as_dir);
  EXPECT_TRUE(is_errno(file_as_dir.error(), ENOTDIR));
}

TEST(Platform, SpecialFilesAndHardLinksHaveNoIdentity) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "single", "1");
  test::write_file(base / "linked", "2");
  // The second name raises the file's link count to 2. Both names reach one object, and such a
  // file gets no identity further down.
  fs::create_hard_link(base / "linked", base / "linked2");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);

  auto single = platform::identity(base / "single");
  ASSERT_TRUE(single && single->has_value());
  auto again = platform::identity(base / "single");
  EXPECT_EQ(*single, *again);  // birth present or absent, the same object compares equal

  struct stat st {};
  ASSERT_EQ(::stat((base / "single").c_str(), &st), 0);
  std::uint64_t ino = 0;
  // The first eight bytes hold the inode number, lowest byte first: bytes 0x39, 0x30 and then
  // zeros would give 0x3039, which is 12345. The remaining eight bytes must be zero.
  for (int i = 0; i < 8; ++i) ino |= static_cast<std::uint64_t>((*single)->object[i]) << (8 * i);
  EXPECT_EQ(ino, st.st_ino);
  for (int i = 8; i < 16; ++i) EXPECT_EQ((*single)->object[i], 0);

  EXPECT_FALSE(platform::identity(base / "linked")->has_value());
  EXPECT_FALSE(platform::identity(base / "fifo")->has_value());
  EXPECT_FALSE(platform::identity(base / "missing")->has_value());
  // A missing parent folder counts as nothing there, just like a missing file: an empty value, not
  // an error.
  EXPECT_FALSE(platform::identity(base / "no/such/parent")->has_value());
  auto root = platform::identity("/");
  ASSERT_TRUE(root && root->has_value());

  // Resuming needs a file with an identity, so one with two names is refused although it is an
  // ordinary readable file.
  auto transfer = platform::open_transfer(base / "linked", platform::Transfer::Resume);
  ASSERT_FALSE(transfer);
  EXPECT_EQ(transfer.error().detail(), "文件对象已改变: " + (base / "linked").string());

  auto fifo = platform::open_regular(base / "fifo");  // never blocks: the type is checked first
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().detail(), "只允许打开普通文件");

  auto fd = platform::open_regular(base / "linked");  // readable, but not provably ours
  ASSERT_TRUE(fd);
  auto verified = platform::verify_regular_at(fd->get(), base / "linked");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), error::Kind::Conflict);
}

TEST(Platform, FileSwappedAfterOpenIsDetected) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "a.txt", "original");
  auto fd = platform::open_regular(base / "a.txt");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(platform::verify_regular_at(fd->get(), base / "a.txt"));

  // The descriptor stays with the original file, now at moved.txt, while the old name gets a new
  // file. Verification compares the two and must notice.
  fs::rename(base / "a.txt", base / "moved.txt");
  test::write_file(base / "a.txt", "impostor");
  auto swapped = platform::verify_regular_at(fd->get(), base / "a.txt");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().detail(), "文件对象已改变: " + (base / "a.txt").string());

  fs::remove(base / "a.txt");
  // The link leads back to the very file the descriptor holds, so a check that followed it would
  // pass. The name itself is a link, and that is enough to fail.
  fs::create_symlink(base / "moved.txt", base / "a.txt");
  EXPECT_FALSE(platform::verify_regular_at(fd->get(), base / "a.txt"));
}

TEST(Platform, TransferFilesAreCreatedPrivateAndReopened) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  auto created = platform::open_transfer(base / "d.part", platform::Transfer::Start);
  TVL_ASSERT_OK(created);
  struct stat st {};
  ASSERT_EQ(::fstat(created->get(), &st), 0);
  // Only the owner may read or write the new file; the mask removes the file type bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::write(created->get(), "abc", 3), 3);
  // Start insists on creating the file, so a second Start on the same name fails with EEXIST.
  // Resume is the way to open what is already there.
  EXPECT_TRUE(is_errno(platform::open_transfer(base / "d.part", platform::Transfer::Start).error(), EEXIST));
  auto resumed = platform::open_transfer(base / "d.part", platform::Transfer::Resume);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(platform::open_transfer(base / "missing/d.part", platform::Transfer::Start));  // parent must exist
  // Start does not create the missing parent, not even as a leftover of the failed attempt.
  EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST(Platform, RenameNeverReplaces) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "from.txt", "from");
  test::write_file(base / "to.txt", "to");

  auto r = platform::rename(base / "from.txt", base / "to.txt", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Conflict);
  EXPECT_EQ(r.error().detail(), "目标已存在: " + (base / "to.txt").string());
  // Told under its key with the path, so the window says what to do.
  EXPECT_EQ(r.error().presentation().key, "files.target_exists");
  EXPECT_EQ(r.error().presentation().args, (std::map<std::string, std::string>{{"path", (base / "to.txt").string()}}));
  // Both files keep their content after the refusal, so nothing was moved or overwritten halfway.
  EXPECT_EQ(test::read_file(base / "from.txt"), "from");
  EXPECT_EQ(test::read_file(base / "to.txt"), "to");

  fs::create_directory(base / "dir");
  auto onto_dir = platform::rename(base / "from.txt", base / "dir", std::nullopt);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().detail(), "目标已存在: " + (base / "dir").string());

  // Without an expected identity missing destination directories are made.
  ASSERT_TRUE(platform::rename(base / "from.txt", base / "new/deeper/from.txt", std::nullopt));
  EXPECT_EQ(test::read_file(base / "new/deeper/from.txt"), "from");

  // With one, the source must still be the recorded object.
  auto id = platform::identity(base / "to.txt");
  ASSERT_TRUE(id && id->has_value());
  // The recorded object moves to old-to.txt and a new file takes its name. The identity goes with
  // the object: the rename from to.txt is refused and the one from old-to.txt succeeds with the
  // same identity.
  fs::rename(base / "to.txt", base / "old-to.txt");
  test::write_file(base / "to.txt", "replaced");
  auto stale = platform::rename(base / "to.txt", base / "dest.txt", **id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().detail(), "文件对象已改变: " + (base / "to.txt").string());
  EXPECT_TRUE(fs::exists(base / "to.txt"));
  ASSERT_TRUE(platform::rename(base / "old-to.txt", base / "dest.txt", **id));
  // With an expected identity a missing destination folder is an error and is not created, unlike
  // the call without one above.
  EXPECT_FALSE(platform::rename(base / "dest.txt", base / "nodir/x.txt", *platform::identity(base / "dest.txt").value()));
  EXPECT_FALSE(fs::exists(base / "nodir"));

  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  fs::create_symlink(base / "dest.txt", base / "link");
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    // The destination names are free, so the refusal depends on the type of the source alone.
    auto special = platform::rename(base / name, base / (std::string(name) + ".moved"), std::nullopt);
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().kind(), error::Kind::Denied);
    EXPECT_EQ(special.error().detail(), "不支持移动链接或特殊文件");
  }
}

TEST(Platform, CreateOperations) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  ASSERT_TRUE(platform::create_dir_all(base / "a/b/c"));
  ASSERT_TRUE(platform::create_dir_all(base / "a/b/c"));  // existing is fine
  ASSERT_TRUE(platform::create_dir(base / "x/y"));        // parents made, last must be new
  // Only the last folder must be new. The first call made x as a parent along with y, and
  // repeating it fails on y.
  EXPECT_TRUE(is_errno(platform::create_dir(base / "x/y").error(), EEXIST));
  auto f = platform::create_new(base / "p/q/new.txt");
  ASSERT_TRUE(f);
  EXPECT_TRUE(is_errno(platform::create_new(base / "p/q/new.txt").error(), EEXIST));
  fs::create_symlink("/nonexistent-target", base / "dangling");
  // The link's target does not exist, so a create that followed the link would succeed and make a
  // file at the target. EEXIST shows that the link itself counts as an occupied name.
  EXPECT_TRUE(is_errno(platform::create_new(base / "dangling").error(), EEXIST));  // never follows
  EXPECT_FALSE(fs::exists("/nonexistent-target"));

  // A NUL byte inside a name cannot be passed to the kernel.
  auto dir = platform::directory(base, OnMissing::Fail);
  ASSERT_TRUE(dir);
  // The explicit length 3 keeps the NUL and the b in the string; a plain literal would end at "a"
  // and be a valid name.
  EXPECT_TRUE(is_errno(platform::create_new_at(dir->get(), std::string("a\0b", 3)).error(), EINVAL));
  EXPECT_TRUE(is_errno(platform::identity_at(dir->get(), std::string("a\0b", 3)).error(), EINVAL));

  test::write_file(base / "file", "x");
  EXPECT_TRUE(is_errno(platform::create_dir_all(base / "file/sub").error(), ENOTDIR));
}

// A failed call tells, for the log, which call failed on which name or path.
TEST(Platform, FailuresNameTheCallAndWhatItWasGiven) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "present.txt", "x");
  // Turns results of different types into one optional error so that the table can hold them. An
  // empty value means the call succeeded, which the assertion in the loop reports.
  const auto failure = [](auto r) -> std::optional<AppError> {
    if (r) return std::nullopt;
    return std::move(r).error();
  };
  struct Case {
    const char* name;
    // The call is stored and runs inside the loop, so its failure is reported under the name of
    // the case.
    std::function<std::optional<AppError>()> run;
    int err;
    std::string context;
  };
  const Case cases[] = {
      {"missing file", [&] { return failure(platform::open_regular(base / "missing.txt")); }, ENOENT,
       "fstatat missing.txt"},
      {"missing folder on the way", [&] { return failure(platform::directory(base / "gone/deeper", OnMissing::Fail)); }, ENOENT,
       "openat gone"},
      {"existing file made anew", [&] { return failure(platform::create_new(base / "present.txt")); }, EEXIST,
       "openat present.txt"},
      {"free space of a missing path", [&] { return failure(env::statfs_free_space(base / "missing")); }, ENOENT,
       "statfs " + (base / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = c.run();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(is_errno(*e, c.err)) << e->debug();
    ASSERT_NE(e->io_error(), nullptr);
    // The calls that walk a path name the single component that failed, such as "openat gone" for
    // gone/deeper, while statfs names the whole path it was given.
    EXPECT_EQ(e->io_error()->context, c.context);
    // The context is kept for the log; the text shown to the user must not contain it.
    EXPECT_EQ(e->display().find(c.context), std::string::npos);
  }
}

TEST(Platform, DirectoryEntriesProveTheDirectory) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  fs::create_directories(base / "list/sub");
  test::write_file(base / "list/file", "x");
  fs::create_symlink(base / "list/sub", base / "list/link");

  auto id = platform::identity(base / "list");
  ASSERT_TRUE(id && id->has_value());
  auto reader = platform::directory_entries(base / "list", **id);
  ASSERT_TRUE(reader);
  std::map<std::string, EntryType> seen;
  // next gives two layers: an empty optional ends the listing, and a present item may still hold
  // an error, which is checked before the entry is read.
  while (auto item = reader->next()) {
    ASSERT_TRUE(*item);
    seen[(*item)->name] = (*item)->type;
  }
  // Three entries for three created names, so "." and ".." are not handed out.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["sub"], EntryType::Directory);
  EXPECT_EQ(seen["file"], EntryType::Regular);
  EXPECT_EQ(seen["link"], EntryType::Symlink);

  fs::rename(base / "list", base / "list-old");
  // The new folder has the same path but is another object, so the identity recorded earlier no
  // longer fits and the listing is refused.
  fs::create_directory(base / "list");
  auto replaced = platform::directory_entries(base / "list", **id);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().detail(), "文件对象已改变: " + (base / "list").string());
}

TEST(Platform, UnreportedEntryTypesAreLookedUp) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  fs::create_directories(base / "d");
  test::write_file(base / "f", "x");
  fs::create_symlink(base / "d", base / "l");
  auto dir = platform::directory(base, OnMissing::Fail);
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    EntryType type;
  } cases[] = {{"d", EntryType::Directory}, {"f", EntryType::Regular}, {"l", EntryType::Symlink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DT_UNKNOWN is what a file system may report when it does not store types in its directories,
    // so the type has to be looked up by name. The link "l" must come back as a link, not as the
    // folder it points to.
    auto t = safe_fs::detail::classify(dir->get(), c.name, DT_UNKNOWN);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.type);
  }
  // A name that has gone by the time of the lookup gives an error instead of a guessed type.
  EXPECT_FALSE(safe_fs::detail::classify(dir->get(), "gone", DT_UNKNOWN));
}

TEST(Platform, RelativeComponents) {
  // Empty input is valid and gives no components. Doubled or trailing slashes and an inner "."
  // drop out, so "a/./b" becomes a and b, but a leading "." is refused. ".." is refused even in
  // "a/../b", which would stay inside.
  struct Case {
    const char* in;
    std::vector<std::string> out;
    bool ok;
  } cases[] = {
      {"a/b", {"a", "b"}, true}, {"", {}, true},         {"a//b/", {"a", "b"}, true}, {"a/./b", {"a", "b"}, true},
      {"./a", {}, false},        {"../a", {}, false},    {"a/../b", {}, false},       {"/a", {}, false},
      {".", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = relative_components(c.in);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Denied);
      EXPECT_EQ(r.error().detail(), "暂存条目必须是无穿越的相对路径");
    }
  }
}

TEST(Platform, DescriptorsAreClosedOnEveryPath) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  fs::create_directories(base / "d");
  test::write_file(base / "d/f", "x");
  fs::create_symlink(base / "d", base / "l");
  // Counted after the tree is built, so only the operations in the loop can change the number.
  const int before = open_fd_count();
  // The calls mix successes with failures at different depths: a link on the way, a folder where a
  // file is wanted, a taken name, a file used as a folder. A path that leaked one descriptor per
  // round would add 50 to the count.
  for (int i = 0; i < 50; ++i) {
    (void)platform::open_regular(base / "l/f");
    (void)platform::open_regular(base / "d/f");
    (void)platform::open_regular(base / "d");
    (void)platform::identity(base / "l/f");
    (void)platform::rename(base / "d/f", base / "d/f", std::nullopt);
    (void)platform::create_new(base / "d/f");
    (void)platform::directory(base / "d/f/x", OnMissing::Create);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(FileIdentityJson, RoundTripAndAcceptedForms) {
  FileIdentity id;
  // 8 shifted left by 32 bits is 34359738368, and with 3 added it is the 34359738371 in the text.
  // The value needs more than 32 bits, so a narrower number on either side would show.
  id.volume = (8ull << 32) | 3;
  id.object[0] = 0x39;
  id.object[1] = 0x30;
  id.birth = Birth{1700000000, 123};
  auto text = json::to_text(id);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"volume\":34359738371,\"object\":[57,48,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"birth\":[1700000000,123]}");
  auto back = json::from_text<FileIdentity>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);

  FileIdentity no_birth = id;
  no_birth.birth.reset();
  // The birth time takes part in the comparison, so an identity without one differs from the same
  // identity with one.
  EXPECT_NE(no_birth, id);
  EXPECT_EQ(json::to_text(no_birth).value(),
            "{\"volume\":34359738371,\"object\":[57,48,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"birth\":null}");

  // Birth may be absent or null, and unknown keys are skipped. A repeated key, a missing object, a
  // wrong number of bytes or a byte above 255 is refused. The array form gives volume, object and
  // birth by position.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    bool has_birth;
  } cases[] = {
      {"absent birth", R"({"volume":1,"object":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", true, false},
      {"unknown key ignored", R"({"x":true,"volume":1,"object":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"birth":null})",
       true, false},
      {"array form", R"([1,[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],[5,6]])", true, true},
      {"repeated key", R"({"volume":1,"volume":2,"object":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", false, false},
      {"short object", R"({"volume":1,"object":[1,2,3]})", false, false},
      {"byte out of range", R"({"volume":1,"object":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})", false, false},
      {"missing object", R"({"volume":1})", false, false},
      {"birth of one", R"({"volume":1,"object":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"birth":[1]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<FileIdentity>(c.text);
    // The error text is read only when there is no value, because a result that holds a value has
    // no error to ask for.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    if (c.ok) {
      EXPECT_EQ(r->volume, 1u);
      EXPECT_EQ(r->birth.has_value(), c.has_birth);
    } else {
      EXPECT_EQ(r.error().kind(), error::Kind::Json);
    }
  }
}

TEST(Walk, NeverFollowsLinksAndCanSkip) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  fs::create_directories(base / "tree/a/deep");
  fs::create_directories(base / "tree/skip/inner");
  fs::create_directories(base / "outside");
  test::write_file(base / "tree/a/deep/f", "x");
  // This file can be reached from the tree only through the link, so its name among the visited
  // entries would prove that the walk had followed it.
  test::write_file(base / "outside/secret", "s");
  fs::create_directory_symlink(base / "outside", base / "tree/a/link");

  std::vector<std::string> pre;
  auto r = walk(base / "tree", [&](const WalkEntry& e) -> Result<WalkStep> {
    pre.push_back(e.relative.string());
    if (e.relative == "a/link") {
      EXPECT_EQ(e.type, EntryType::Symlink);
    }
    // The visitor is still called for the skipped folder itself; only what lies below is left out.
    // So "skip" is in the expected set and "skip/inner" is not.
    if (e.relative == "skip") return WalkStep::SkipSubtree;
    return WalkStep::Continue;
  });
  TVL_ASSERT_OK(r);
  // Compared as a set because the order of siblings in a directory is not fixed.
  std::set<std::string> got(pre.begin(), pre.end());
  EXPECT_EQ(got, (std::set<std::string>{"a", "a/deep", "a/deep/f", "a/link", "skip"}));

  std::vector<std::string> post;
  ASSERT_TRUE(walk(
      base / "tree",
      [&](const WalkEntry& e) -> Result<WalkStep> {
        post.push_back(e.relative.string());
        return WalkStep::Continue;
      },
      WalkOptions{.children_first = true, .include_root = true}));
  // A name that was not visited gets the position past the end, so a missing "a/deep/f" fails the
  // first comparison instead of passing unnoticed.
  auto pos = [&](const std::string& s) { return std::find(post.begin(), post.end(), s) - post.begin(); };
  EXPECT_LT(pos("a/deep/f"), pos("a/deep"));
  EXPECT_LT(pos("a/deep"), pos("a"));
  // The root's path relative to itself is empty. With children first it has to come after
  // everything below it.
  EXPECT_EQ(post.back(), "");  // the root last

  auto missing = walk(base / "none", [](const WalkEntry&) -> Result<WalkStep> { return WalkStep::Continue; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_NE(missing.error().detail().find((base / "none").string()), std::string::npos);

  // The visitor's own error ends the walk unchanged.
  auto stopped = walk(base / "tree", [](const WalkEntry&) -> Result<WalkStep> {
    return fail(AppError::denied("stop"));
  });
  ASSERT_FALSE(stopped);
  // The walk adds nothing to the visitor's error: the detail is still exactly "stop".
  EXPECT_EQ(stopped.error().detail(), "stop");
}

// The cache hands back a held directory only while its path still names
// that very directory; a folder swapped in, or a link, is opened afresh or
// refused as a fresh walk would.
TEST(Platform, DirCacheReusesOnlyTheDirectoryThePathStillNames) {
  test::TempDir t;
  const fs::path base = real_temp(t);
  fs::create_directories(base / "d");
  test::write_file(base / "d" / "f", "one");
  platform::DirCache cache;
  auto first = cache.parent(base / "d" / "f");
  TVL_ASSERT_OK(first);
  EXPECT_EQ(first->name, "f");
  auto again = cache.dir(base / "d");
  TVL_ASSERT_OK(again);
  // The same handle comes back, so asking for the folder and asking for the parent of a file in it
  // share one entry.
  EXPECT_EQ(*again, first->dir);
  // Spellings of the same path that are not plain find the same entry.
  for (const std::string spelled : {"//d", "/./d", "/x/../d"}) {
    SCOPED_TRACE(spelled);
    // There is no "x" under the base, so "/x/../d" can only match if the path is reduced as text
    // before the lookup. The file operations tested earlier refuse such a spelling; the cache
    // accepts it.
    auto same = cache.dir(base.native() + spelled);
    TVL_ASSERT_OK(same);
    EXPECT_EQ(*same, first->dir);
  }
  auto via_dot = cache.parent(base.native() + "/d/./f");
  TVL_ASSERT_OK(via_dot);
  EXPECT_EQ(via_dot->dir, first->dir);
  EXPECT_EQ(via_dot->name, "f");

  // Another folder at the same path: the held one is not used for it.
  fs::rename(base / "d", base / "old");
  fs::create_directories(base / "d");
  test::write_file(base / "d" / "g", "two");
  auto swapped = cache.parent(base / "d" / "g");
  TVL_ASSERT_OK(swapped);
  auto id = platform::identity_at(swapped->dir, "g");
  TVL_ASSERT_OK(id);
  // "g" exists only in the new folder. The held handle, now at "old", would find nothing and give
  // an empty identity.
  EXPECT_TRUE(id->has_value());

  // A link in its place is refused, as the walk refuses it.
  fs::remove_all(base / "d");
  fs::create_directory_symlink(base / "old", base / "d");
  // The link points to the folder that was held at first, so comparing only the object at the end
  // of the path would accept it.
  EXPECT_FALSE(cache.dir(base / "d"));
}

// A reader that asks for a folder proven once per pass is handed the held
// folder without another proof only inside the pass in which it was proven
// or opened: before the first pass, after a new one begins, and for every
// other lookup, a folder swapped in at the path is found.
TEST(Platform, DirCacheProvesAFolderOncePerPassOnlyWhenAsked) {
  using Proof = platform::DirCache::Proof;
  // Of the four rows only the second may miss the swap: the folder was opened within the current
  // pass and the reader asked for one proof per pass. Changing any of these conditions makes the
  // cache look again.
  const struct {
    const char* name;
    bool pass_before;   // a pass begins before the first lookup
    bool pass_between;  // another begins after the swap
    Proof proof;
    bool sees_swap;
  } cases[] = {
      {"no pass yet", false, false, Proof::OncePerPass, true},
      {"inside the pass it was proven in", true, false, Proof::OncePerPass, false},
      {"in a later pass", true, true, Proof::OncePerPass, true},
      {"proof always asked", true, false, Proof::Always, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    const fs::path base = real_temp(t);
    test::write_file(base / "d" / "f", "one");
    platform::DirCache cache;
    if (c.pass_before) cache.begin_pass();
    // This first lookup puts the folder into the cache, and it counts as proven for the pass that
    // is running, if there is one.
    TVL_ASSERT_OK(cache.parent(base / "d" / "f", c.proof));
    fs::rename(base / "d", base / "old");
    test::write_file(base / "d" / "f", "two");
    if (c.pass_between) cache.begin_pass();
    auto found = cache.parent(base / "d" / "f", c.proof);
    TVL_ASSERT_OK(found);
    // Opened relative to the returned folder, so the content tells which one the cache handed out:
    // "one" from the moved folder, "two" from the new one.
    auto file = platform::open_regular_at(found->dir, found->name, base / "d" / "f");
    TVL_ASSERT_OK(file);
    char got[8] = {};
    // Both texts are three bytes long, so the length is checked here and only the content decides
    // below.
    ASSERT_EQ(::read(file->get(), got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), c.sees_swap ? "two" : "one");
  }
}

// A held folder is handed back only while the path reaches it with no link
// on the way: a folder above it moved out and a link to the moved copy put
// in its place leaves the held folder at the end of the same path through
// the link (a plain lstat finds it), and is refused; a new folder of the
// same name is found instead of the held one. At the folder itself, its
// parent and two above, for every proof.
TEST(Platform, DirCacheRefusesAHeldFolderReachedThroughALinkAbove) {
  using Proof = platform::DirCache::Proof;
  const std::string chain[] = {"a", "b", "c"};
  for (const std::size_t up : {0u, 1u, 2u}) {
    for (const bool link : {true, false}) {
      for (const Proof proof : {Proof::Always, Proof::OncePerPass}) {
        SCOPED_TRACE(::testing::Message() << "levels above " << up << (link ? ", link" : ", new folder")
                                          << (proof == Proof::Always ? ", always" : ", once per pass"));
        test::TempDir t;
        const fs::path base = real_temp(t);
        const fs::path root = base / "root";
        const fs::path held = root / "a" / "b" / "c";
        test::write_file(held / "f", "one");
        platform::DirCache cache;
        TVL_ASSERT_OK(cache.parent(held / "f"));
        fs::path swapped = root;
        // Builds the path of the folder to swap. With up = 0 all three names are added, giving
        // root/a/b/c; with up = 2 only the first is, giving root/a.
        for (std::size_t k = 0; k < 3 - up; ++k) swapped /= chain[k];
        fs::create_directories(base / "outside");
        fs::rename(swapped, base / "outside" / "moved");
        if (link) {
          fs::create_directory_symlink(base / "outside" / "moved", swapped);
          struct stat through {};
          // Confirms the trap is set: the old path still leads somewhere through the link, so a
          // refusal below cannot come from a missing name.
          ASSERT_EQ(::lstat(held.c_str(), &through), 0);
        } else {
          // Writing the file fills the gap left by the move with new folders down to c, under the
          // same names as before.
          test::write_file(held / "f", "two");
        }
        // A new pass: the proof runs for either kind of reader.
        cache.begin_pass();
        auto found = cache.parent(held / "f", proof);
        if (link) {
          EXPECT_FALSE(found);
          // Both ways into the cache must refuse, the lookup of a file's parent and that of the
          // folder itself.
          EXPECT_FALSE(cache.dir(held));
          continue;
        }
        TVL_ASSERT_OK(found);
        auto file = platform::open_regular_at(found->dir, found->name, held / "f");
        TVL_ASSERT_OK(file);
        char got[8] = {};
        ASSERT_EQ(::read(file->get(), got, sizeof got), 3);
        EXPECT_EQ(std::string(got, 3), "two");
      }
    }
  }
}

// names_directory proves a place by a walk that follows no link, not by
// where a lookup ends.
TEST(Platform, NamesDirectoryFollowsNoLinkOnTheWay) {
  test::TempDir t;
  const fs::path base = real_temp(t);
  fs::create_directories(base / "real" / "inner");
  fs::create_directory_symlink(base / "real", base / "via");
  struct stat st {};
  // The device and inode come from the real path. The path through the link ends at the same pair,
  // so only the way there can tell the two apart.
  ASSERT_EQ(::stat((base / "real" / "inner").c_str(), &st), 0);
  EXPECT_TRUE(platform::names_directory((base / "real" / "inner").c_str(), st.st_dev, st.st_ino));
  EXPECT_FALSE(platform::names_directory((base / "via" / "inner").c_str(), st.st_dev, st.st_ino));
  // The last three are false for other reasons: a folder that exists but is a different one, a
  // missing name and a relative path. They give a plain false, not an error.
  EXPECT_FALSE(platform::names_directory((base / "real").c_str(), st.st_dev, st.st_ino));
  EXPECT_FALSE(platform::names_directory((base / "gone").c_str(), st.st_dev, st.st_ino));
  EXPECT_FALSE(platform::names_directory("relative", st.st_dev, st.st_ino));
}

TEST(Platform, RenameAtChecksTheObjectAndNeverReplaces) {
  test::TempDir t;
  const fs::path base = real_temp(t);
  test::write_file(base / "a", "A");
  test::write_file(base / "b", "B");
  test::write_file(base / "c", "C");
  platform::DirCache cache;
  auto dir = cache.dir(base);
  TVL_ASSERT_OK(dir);
  // This one identity is used for the three renames below. It fits only the file first called "a".
  auto a = platform::identity(base / "a");
  TVL_ASSERT_OK(a);
  ASSERT_TRUE(a->has_value());
  // The object at "c" is not the one expected.
  auto wrong = platform::rename_at(*dir, "c", *dir, "d", **a, base / "c", base / "d");
  // The destination "d" is free, so the conflict comes from the object at the source, which is not
  // the expected one.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), error::Kind::Conflict);
  // "b" exists: nothing is replaced.
  auto taken = platform::rename_at(*dir, "a", *dir, "b", **a, base / "a", base / "b");
  ASSERT_FALSE(taken);
  // Here the source is the right object and the taken name alone stops the rename. The message
  // uses the full path passed along with the folder handle and the short name.
  EXPECT_EQ(taken.error().detail(), "目标已存在: " + (base / "b").string());
  EXPECT_EQ(test::read_file(base / "b"), "B");
  // The right object and a free name: the rename goes through, which also shows that the two
  // refusals left "a" in place.
  TVL_ASSERT_OK(platform::rename_at(*dir, "a", *dir, "moved", **a, base / "a", base / "moved"));
  EXPECT_EQ(test::read_file(base / "moved"), "A");
  EXPECT_FALSE(fs::exists(base / "a"));
}

}  // namespace
