// File and tree fingerprints of archive operations: the digest, the tree
// rules and limits, and the snapshot copy made while hashing.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"
#include "files/transaction_archive/transaction_archive.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "files/transaction/fingerprint.h"

namespace tvl::transaction::archive_ops {
namespace {

namespace pf = safe_fs::platform;

// Builds small trees on disk and compares their fingerprints with fixed digests, with digests put
// together by hand, or with the expected refusal. The fixture gives each test a private base
// folder and an application layout below it, since the rules for unfinished payloads depend on
// where a tree lies in that layout. One call both hashes and, when given a TreeCopy, copies what
// it reads, so the last tree test checks that both uses agree. The constant is the digest expected
// of an empty folder, for which no entry is hashed.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temp folder's own path, so the roots built from base_ do not run
    // through one.
    base_ = fs::canonical(tmp_.path());
    auto layout = storage::AppPaths::create(base_ / "data");
    TVL_ASSERT_OK(layout);
    layout_.emplace(*layout);
  }
  // Creates the folder but does not empty one that is already there, so a case that needs a clean
  // root must pass a name of its own.
  fs::path fresh(const std::string& name) {
    const fs::path p = base_ / name;
    fs::create_directories(p);
    return p;
  }
  test::TempDir tmp_;
  fs::path base_;
  // Optional because the layout comes from a call that can fail; it is filled in SetUp, and tests
  // dereference it without a check.
  std::optional<storage::AppPaths> layout_;
};

TEST_F(TreeTest, DigestsOfKnownTrees) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    // The sum of the file contents; folders add nothing. The tree with d/x holding "abc" gives 3.
    // An empty file leaves it at 0 yet changes the digest, because the entry itself is hashed.
    std::uint64_t size;
    const char* sha256;
  } cases[] = {
      {"empty folder", [](const fs::path&) {}, 0, kEmptySha},
      {"one empty file", [](const fs::path& r) { test::write_file(r / "a.txt", ""); }, 0,
       "77b0525ad17eff0150ec031a24b168a2583b0dcc01e0622c7e374350ad3d254a"},
      {"folder with a file",
       [](const fs::path& r) {
         fs::create_directory(r / "d");
         test::write_file(r / "d" / "x", "abc");
       },
       3, "40f0449d86701061b61c1222432ee5dae71b1aa31e1f57fd09ee64aca94c05d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fresh(c.name);
    c.build(root);
    // The same path serves as the root to read and as the place where the tree counts as lying.
    auto fp = tree_fingerprint(*layout_, root, root);
    TVL_ASSERT_OK(fp);
    EXPECT_EQ(*fp, (Fingerprint{"dir", c.size, c.sha256}));
    // The engine's own directory fingerprint must agree, or a rollback
    // without the archive layer would misjudge an untouched output.
    auto plain = fingerprint_checked(root);
    // The result holds an optional, so both layers must be filled before the double dereference
    // below.
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, *fp);
  }
}

TEST_F(TreeTest, EntriesAreHashedInComponentOrder) {
  const fs::path root = fresh("order");
  fs::create_directory(root / "a");
  test::write_file(root / "a" / "b", "1");
  // This name tells the two orders apart. As plain text "a-b" sorts before "a/b", because '-' is
  // below '/'; compared by component, "a" and what is in it come before "a-b".
  test::write_file(root / "a-b", "22");
  util::Sha256 expected;
  // The digest runs over one JSON record per entry, with the path relative to the root and nothing
  // between the records. A folder's record has size 0 and an empty hash.
  expected.update(R"(["a",{"kind":"dir","size":0,"sha256":""}])");
  expected.update(R"(["a/b",{"kind":"file","size":1,"sha256":")" + util::sha256_bytes("1") + "\"}]");
  expected.update(R"(["a-b",{"kind":"file","size":2,"sha256":")" + util::sha256_bytes("22") + "\"}]");
  auto fp = tree_fingerprint(*layout_, root, root);
  TVL_ASSERT_OK(fp);
  EXPECT_EQ(*fp, (Fingerprint{"dir", 3, expected.finish_hex()}));
}

TEST_F(TreeTest, TreeRules) {
  struct Case {
    const char* name;
    // The case-clash trees need a case-sensitive file system, or the second write would hit the
    // first file. The byte escapes there are the UTF-8 forms of Ä and ä, so folding ASCII letters
    // alone would miss that clash.
    std::function<void(const fs::path&)> build;
    error::Kind kind;  // Other: accepted
    // Empty for the link case, where any message passes and only the kind is pinned. "private:x"
    // must report an unsafe name, not a protected path, which fixes the order of those two checks.
    const char* text_prefix;
  } cases[] = {
      {"case clash", [](const fs::path& r) { test::write_file(r / "A.txt", ""), test::write_file(r / "a.txt", ""); },
       error::Kind::UnsafeArchive, "归档目录包含大小写冲突的路径: "},
      {"non-ASCII case clash",
       [](const fs::path& r) { test::write_file(r / "\xc3\x84.txt", ""), test::write_file(r / "\xc3\xa4.txt", ""); },
       error::Kind::UnsafeArchive, "归档目录包含大小写冲突的路径: "},
      {"backslash in a name", [](const fs::path& r) { test::write_file(r / "a\\b", ""); }, error::Kind::Denied,
       "归档条目名不能包含路径分隔符"},
      {"device name", [](const fs::path& r) { test::write_file(r / "CON.txt", ""); }, error::Kind::UnsafeArchive,
       "设备名称条目: CON.txt"},
      {"trailing dot", [](const fs::path& r) { test::write_file(r / "x.", ""); }, error::Kind::UnsafeArchive,
       "不安全的条目名: x."},
      {"tilde name", [](const fs::path& r) { test::write_file(r / "~x", ""); }, error::Kind::UnsafeArchive,
       "绝对路径条目: ~x"},
      {"key file", [](const fs::path& r) { test::write_file(r / ".env.local", ""); }, error::Kind::Denied,
       "归档操作不能访问受保护的路径"},
      {"private subfolder", [](const fs::path& r) { fs::create_directories(r / "sub" / "Private"); },
       error::Kind::Denied, "归档操作不能访问受保护的路径"},
      {"colon before the protected check", [](const fs::path& r) { test::write_file(r / "private:x", ""); },
       error::Kind::UnsafeArchive, "不安全的条目名: private:x"},
      {"link inside", [](const fs::path& r) { fs::create_symlink("/etc/hostname", r / "l"); }, error::Kind::Denied,
       ""},
      {"~mods folder and .envrc pass",
       [](const fs::path& r) {
         // The near misses of the refused names: "~mods" passes where "~x" does not, and ".envrc"
         // passes where ".env.local" does not.
         fs::create_directory(r / "~mods");
         test::write_file(r / "~mods" / ".envrc", "x");
       },
       error::Kind::Other, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fresh("rules" + std::to_string(n++));
    c.build(root);
    auto fp = tree_fingerprint(*layout_, root, root);
    if (c.kind == error::Kind::Other) {
      TVL_EXPECT_OK(fp);
      continue;
    }
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().kind(), c.kind) << fp.error().display();
    EXPECT_TRUE(fp.error().detail().starts_with(c.text_prefix)) << fp.error().detail();
  }
}

TEST_F(TreeTest, QuarantinedPayloadsDependOnTheLogicalPlace) {
  const fs::path in_downloads = layout_->downloads() / "pack";
  fs::create_directories(in_downloads);
  test::write_file(in_downloads / "mod.zip.part", "x");
  const fs::path elsewhere = fresh("copy");
  // The upper-case ending shows that the match ignores case: the same file is refused once the
  // tree counts as lying in staging.
  test::write_file(elsewhere / "x.REJECTED", "x");
  struct Case {
    const char* name;
    fs::path root;
    // Where the tree counts as lying, which may differ from where it is read. The folder "copy"
    // passes as itself and is refused under staging with the same content.
    fs::path logical;
    bool refused;
  } cases[] = {
      {"unfinished download in downloads", in_downloads, in_downloads, true},
      {"quarantined file outside", elsewhere, elsewhere, false},
      {"extracted tree counted inside staging", elsewhere, layout_->staging() / "out", true},
      {"the staging folder itself counts", elsewhere, layout_->staging(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = tree_fingerprint(*layout_, c.root, c.logical);
    if (c.refused) {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error().detail(), "归档操作不能访问未完成或隔离的载荷");
    } else {
      TVL_EXPECT_OK(fp);
    }
  }
}

TEST_F(TreeTest, DepthLimit) {
  for (std::size_t depth : {kMaxPathComponents, kMaxPathComponents + 1}) {
    SCOPED_TRACE(depth);
    const fs::path root = fresh("depth" + std::to_string(depth));
    fs::path p = root;
    // The root is not counted: exactly kMaxPathComponents folders below it still pass, and one
    // more is refused.
    for (std::size_t i = 0; i < depth; ++i) p /= "d";
    fs::create_directories(p);
    auto fp = tree_fingerprint(*layout_, root, root);
    if (depth <= kMaxPathComponents) {
      TVL_EXPECT_OK(fp);
    } else {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error().detail(), "归档目录的条目数、路径深度或元数据超过限制");
    }
  }
}

TEST_F(TreeTest, EntryLimit) {
  const fs::path root = fresh("many");
  const int dir = ::open(root.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(dir, 0);
  for (std::size_t i = 0; i < kMaxTreeEntries; ++i) {
    // Opening relative to the folder saves resolving the whole path for each file. O_EXCL makes
    // each call create a new entry, so the count is exact, and closing at once keeps the loop
    // within the descriptor limit.
    const int fd = ::openat(dir, std::to_string(i).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto at_limit = tree_fingerprint(*layout_, root, root);
  TVL_EXPECT_OK(at_limit);
  // One entry more in the same tree, so the limit is the only thing that differs between the two
  // calls.
  const int fd = ::openat(dir, "one-more", O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(dir);
  auto over = tree_fingerprint(*layout_, root, root);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail(), "归档目录的条目数、路径深度或元数据超过限制");
}

TEST_F(TreeTest, SnapshotCopyWhileHashing) {
  const fs::path src = fresh("src");
  fs::create_directories(src / "d" / "e");
  test::write_file(src / "d" / "x", "abc");
  test::write_file(src / "y", std::string(100'000, 'y'));
  // Fingerprinted without copying, as the reference: 3 bytes in d/x and 100,000 in y make a size
  // of 100,003.
  auto planned = tree_fingerprint(*layout_, src, src);
  TVL_ASSERT_OK(planned);
  // Reports far more free space than is needed, so the amount given to the budget is what limits
  // the copy.
  const auto plenty = [](const fs::path&) -> Result<std::uint64_t> { return 1ull << 40; };

  struct Case {
    const char* name;
    std::uint64_t available;
    // Bytes the tree may still hold. One short means 100,002: d/x takes 3 and leaves 99,999, which
    // is too little for the 100,000 of y.
    std::uint64_t remaining;
    const char* error_prefix;  // null: succeeds
  } cases[] = {
      {"fits", 1ull << 30, planned->size, nullptr},
      {"a file larger than what the tree may still hold", 1ull << 30, planned->size - 1,
       "不能确认事务文件的身份，已保留原位等待恢复: "},
      {"disk too small", 50'000, planned->size, "磁盘空间不足：需要 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = pf::StagingDirectory::create(base_ / ("snap" + std::to_string(n++)));
    TVL_ASSERT_OK(dir);
    // Holds a pointer to the staging directory without owning it, so dir has to outlive copy. The
    // budget and the remaining count are used up during the walk and are built anew for each case.
    TreeCopy copy{&*dir, safe_fs::DiskBudget(dir->path(), c.available, kFreeSpaceQueryDistance, plenty), c.remaining};
    auto fp = tree_fingerprint(*layout_, src, src, &copy);
    if (!c.error_prefix) {
      TVL_ASSERT_OK(fp);
      EXPECT_EQ(*fp, *planned);
      EXPECT_EQ(copy.remaining, 0u);
      EXPECT_EQ(test::read_file(dir->path() / "d" / "x"), "abc");
      EXPECT_TRUE(fs::is_directory(dir->path() / "d" / "e"));
      // The root's own path is not part of the digest, so the copy must give the same fingerprint
      // as its source.
      auto copied = tree_fingerprint(*layout_, dir->path(), dir->path());
      ASSERT_TRUE(copied);
      EXPECT_EQ(*copied, *planned);
      // Bytes plus 4,096 per entry (four entries) were charged.
      EXPECT_EQ(copy.budget.remaining(), c.available - planned->size - 4 * kEntrySpaceCharge);
    } else {
      ASSERT_FALSE(fp);
      EXPECT_TRUE(fp.error().detail().starts_with(c.error_prefix)) << fp.error().detail();
    }
  }
}

TEST_F(TreeTest, FileFingerprintRefusesWhatIsNotARegularFile) {
  const fs::path root = fresh("files");
  test::write_file(root / "f", "abc");
  fs::create_symlink(root / "f", root / "link");
  auto fp = file_fingerprint(root / "f");
  TVL_ASSERT_OK(fp);
  EXPECT_EQ(*fp, (Fingerprint{"file", 3, util::sha256_bytes("abc")}));
  // The link leads to a regular file that was just accepted, so the refusal shows that links are
  // not followed.
  EXPECT_FALSE(file_fingerprint(root / "link"));
  EXPECT_FALSE(file_fingerprint(root));
  EXPECT_FALSE(file_fingerprint(root / "missing"));
}

}  // namespace
}  // namespace tvl::transaction::archive_ops
