// Fingerprints of files and trees, identity and overlap checks, the write lock.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_support.h"
#include "files/transaction/fingerprint.h"
#include "files/transaction/records.h"
#include "files/transaction/write_lock.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::transaction {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Both layers are unwrapped here: the result and the optional inside it. A function that returns a
// value cannot use the ASSERT macros, so a failure is recorded and an empty Fingerprint goes back
// to the caller, whose comparison still runs.
Fingerprint fp(const fs::path& p, ProtectedNames names = ProtectedNames::Allow) {
  auto r = fingerprint_checked(p, names);
  TVL_EXPECT_OK(r);
  EXPECT_TRUE(r && *r);
  return (r && *r) ? **r : Fingerprint{};
}

TEST(Fingerprint, ReferenceDigests) {
  // Digests of the concatenated compact records, as sha256sum gives them.
  test::TempDir t;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "one");
  test::write_file(t / "one" / "a.txt", "");
  fs::create_directories(t / "nested" / "d");
  test::write_file(t / "nested" / "d" / "x", "abc");
  fs::create_directories(t / "onlydir" / "d");

  EXPECT_EQ(fp(t / "empty"), (Fingerprint{"dir", 0, kEmpty}));
  // The only file is empty, so the size stays 0, yet the digest differs from that of the empty
  // directory: entries count even when they hold no bytes.
  EXPECT_EQ(fp(t / "one"), (Fingerprint{"dir", 0, "77b0525ad17eff0150ec031a24b168a2583b0dcc01e0622c7e374350ad3d254a"}));
  // The size adds up file bytes only: 3 from "abc", nothing for the directory d.
  EXPECT_EQ(fp(t / "nested"),
            (Fingerprint{"dir", 3, "40f0449d86701061b61c1222432ee5dae71b1aa31e1f57fd09ee64aca94c05d1"}));
  // An empty subdirectory changes the digest too, so losing or adding one is noticed although the
  // size is 0 either way.
  EXPECT_EQ(fp(t / "onlydir"),
            (Fingerprint{"dir", 0, "5592d9c8057551d6b71172904b76818484b0b6446dfda095a266996dfc511428"}));
  // A single file is hashed by its content alone, without its name.
  EXPECT_EQ(fp(t / "nested" / "d" / "x"), (Fingerprint{"file", 3, util::sha256_bytes("abc")}));
}

TEST(Fingerprint, OrderOfCreationDoesNotMatter) {
  test::TempDir t;
  const char* names[] = {"b", "a-b", "a/y", "a/x", "c/d/e", "B"};
  // Both trees get the same six files, one written from index 0 up and the other from 5 down. Each
  // file holds its own name, so content attached to the wrong entry would change the digest.
  for (int i = 0; i < 6; ++i) {
    test::write_file(t / "fwd" / names[i], names[i]);
    test::write_file(t / "rev" / names[5 - i], names[5 - i]);
  }
  EXPECT_EQ(fp(t / "fwd"), fp(t / "rev"));
  EXPECT_EQ(fp(t / "fwd"), fp(t / "fwd"));

  // Moving a file changes the digest but not the size.
  const auto before = fp(t / "fwd");
  // The directory c already exists because c/d/e was written above.
  fs::rename(t / "fwd" / "b", t / "fwd" / "c" / "b");
  const auto after = fp(t / "fwd");
  EXPECT_EQ(before.size, after.size);
  EXPECT_NE(before.sha256, after.sha256);
}

TEST(Fingerprint, AbsenceLinksAndSpecialFiles) {
  test::TempDir t;
  auto missing = fingerprint_checked(t / "nope");
  // Absence is a successful result holding an empty optional, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // An expected value of nullopt means the path must not exist, so a missing file passes here and
  // a file that has appeared fails below.
  EXPECT_TRUE(check_fingerprint(t / "nope", std::nullopt));
  EXPECT_EQ(check_fingerprint(t / "nope", Fingerprint{"file", 0, kEmpty}).error().detail(),
            "事务文件内容已变化: " + (t / "nope").string());
  test::write_file(t / "now", "");
  EXPECT_EQ(check_fingerprint(t / "now", std::nullopt).error().detail(), "事务文件内容已变化: " + (t / "now").string());

  fs::create_directories(t / "tree" / "sub");
  test::write_file(t / "tree" / "sub" / "f", "x");
  // The target is relative and stays inside the tree, which shows that links are refused wherever
  // they lead.
  fs::create_symlink("f", t / "tree" / "sub" / "inner-link");
  fs::create_symlink(t / "now", t / "link");

  struct Case {
    const char* name;
    fs::path path;
    std::string message;
  } cases[] = {
      {"link as the path", t / "link", "不支持链接或特殊文件: " + (t / "link").string()},
      {"link inside pointing inside", t / "tree",
       "目录包含链接或特殊文件: " + (t / "tree" / "sub" / "inner-link").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fingerprint_checked(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(error::Kind::Denied));
    EXPECT_EQ(r.error().detail(), c.message);
  }

  // A socket is a special file too.
  const fs::path sock = t / "s.sock";
  // Binding creates the socket's entry in the file system, and that entry is what gets
  // fingerprinted.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto special = fingerprint_checked(sock);
  ::close(fd);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().detail(), "不支持链接或特殊文件: " + sock.string());
}

TEST(Fingerprint, ProtectedNamesRefusedWhenAsked) {
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {".ENV", true}, {".env.local", true}, {"deep/.TVL-Retained", true}, {".envrc", false}, {"x.env", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a refused name from affecting the next one.
    test::TempDir t;
    test::write_file(t / "d" / "keep", "k");
    test::write_file(t / "d" / c.name, "secret");
    auto checked = fingerprint_checked(t / "d", ProtectedNames::Refuse);
    EXPECT_EQ(!checked, c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().detail(), "目录含受保护的 .env 文件或事务保留目录");
    }
    EXPECT_TRUE(fingerprint_checked(t / "d"));  // off: nothing is refused or left out
  }
}

TEST(Identity, SwappedFileIsCaught) {
  test::TempDir t;
  test::write_file(t / "f", "planned");
  test::write_file(t / "other", "planned");
  const auto planned_id = require_identity(t / "f");
  TVL_ASSERT_OK(planned_id);
  const auto planned_fp = fp(t / "f");

  // Same content, different object: the fingerprint cannot tell, the identity can.
  fs::rename(t / "other", t / "f");
  EXPECT_TRUE(check_fingerprint(t / "f", planned_fp));
  auto now_id = require_identity(t / "f");
  ASSERT_TRUE(now_id);
  EXPECT_NE(*now_id, *planned_id);
  // The rename takes the identity recorded at planning time. The object now at f is the former
  // "other", so the move is refused and f stays where it is.
  auto moved = safe_fs::platform::rename(t / "f", t / "g", *planned_id);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(fs::exists(t / "f"));

  fs::remove(t / "f");
  // Unlike a fingerprint, an identity has no "absent" value: a missing file is an error.
  auto gone = require_identity(t / "f");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail(), "不能确认事务文件的身份，已保留原位等待恢复: " + (t / "f").string());
}

TEST(Paths, CreateParentAndOverlap) {
  test::TempDir t;
  auto made = create_parent(t / "a" / "b" / "c.txt");
  TVL_ASSERT_OK(made);
  EXPECT_TRUE(fs::is_directory(t / "a" / "b"));
  // The root has no parent to create.
  auto root = create_parent("/");
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().is(error::Kind::PathEscape));
  fs::create_symlink(t / "a", t / "via-link");
  // A link in the parent chain is refused even though it points to a real directory.
  EXPECT_FALSE(create_parent(t / "via-link" / "x" / "y"));

  // Overlap works in both directions: a path below the claimed one and a path above it both count.
  // Comparison goes by whole components, so /g/ab only shares leading text with /g/a and does not
  // overlap.
  const PathSet claimed{"/g/a"};
  struct Case {
    const char* path;
    bool overlap;
  } cases[] = {{"/g/a/b", true}, {"/g/a", true}, {"/g", true}, {"/g/ab", false}, {"/g/a-b", false}, {"/h", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_path_overlap(claimed, c.path), c.overlap);
  }
}

TEST(WriteLock, IsExclusiveAcrossThreads) {
  std::optional<WriteGuard> seen;
  {
    auto held = write_lock();
    // The attempt comes from a second thread while this one holds the guard. Joining at once makes
    // it safe to read seen on the next line.
    std::thread([&] { seen = try_write_lock(); }).join();
    EXPECT_FALSE(seen);
    // The type-erased form used by the updater and relocation is the same lock.
    std::thread([&] { EXPECT_FALSE(try_write_lock()); }).join();
  }
  std::atomic<bool> got{false};
  // The guard is a temporary that dies within the thread, so the lock is free again for the block
  // below.
  std::thread([&] { got = try_write_lock().has_value(); }).join();
  EXPECT_TRUE(got);
  {
    auto erased = shared_write_lock();
    std::thread([&] { EXPECT_FALSE(try_write_lock()); }).join();
  }
  // Leaving the block dropped the last holder, so the lock can be taken again.
  EXPECT_TRUE(try_write_lock());
}

}  // namespace
}  // namespace tvl::transaction
