// The entry rules, the per-member engine and the listing model.

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "files/archive/archive.h"
#include "archive_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::archive {
namespace {

namespace fs = std::filesystem;
using test::bytes_reader;

ArchiveEntry file(std::string path, std::uint64_t size = 0) { return ArchiveEntry{std::move(path), false, size, 0}; }
ArchiveEntry dir(std::string path) { return ArchiveEntry{std::move(path), true, 0, 0}; }

// A run with no staging directory and no prefix, so nothing is written to disk. The default limit
// of 1 TiB keeps the disk budget out of tests that are about something else.
Processing listing(std::uint64_t disk_limit = 1ull << 40) {
  return TVL_MUST(Processing::create(std::nullopt, std::nullopt, disk_limit, runtime::CancellationToken(),
                                     test::system_env()));
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EntryRules, PathLengthDepthAndShape) {
  // A component longer than a file system takes, refused by its name.
  const std::string long_name = "归档条目名称过长，无法写入文件系统: d/" + repeat("a", 256) + "/f";
  // Both messages are named locals because the table below keeps only their c_str() pointers,
  // which must stay valid until the loop ends.
  const std::string long_folder = "归档条目名称过长，无法写入文件系统: " + repeat("b", 256) + "/";
  struct Case {
    const char* name;
    ArchiveEntry entry;
    const char* error;  // nullptr: accepted
  };
  // The length cases sit on either side of each limit: 20 × 201 + 76 = 4096 bytes passes and one
  // more byte fails. The two separators count together, so 64 slashes plus 63 backslashes make 127
  // and still pass. Names are measured per component, 255 bytes being the longest accepted.
  const Case cases[] = {
      {"4096 bytes", file(repeat(repeat("a", 200) + "/", 20) + repeat("a", 76)), nullptr},
      {"4097 bytes", file(repeat(repeat("a", 200) + "/", 20) + repeat("a", 77)), "归档条目路径过长或层级过深"},
      {"a 255-byte name", file("d/" + repeat("a", 255)), nullptr},
      {"a 256-byte name", file("d/" + repeat("a", 256) + "/f"), long_name.c_str()},
      {"a 256-byte folder", dir(repeat("b", 256) + "/"), long_folder.c_str()},
      {"127 slashes", file(repeat("a/", 127) + "f"), nullptr},
      {"128 slashes", file(repeat("a/", 128) + "f"), "归档条目路径过长或层级过深"},
      {"128 backslashes", file(repeat("a\\", 128) + "f"), "归档条目路径过长或层级过深"},
      {"127 mixed", file(repeat("a/", 64) + repeat("b\\", 63) + "f"), nullptr},
      {"directory with data", ArchiveEntry{"d/", true, 1, 0}, "目录包含数据: d/"},
      {"root directory", dir("./"), nullptr},
      {"dot directory", dir("."), nullptr},
      {"traversal", file("a/../../x"), "路径穿越条目: a/../../x"},
      {"absolute", file("/etc/passwd"), "绝对路径条目: /etc/passwd"},
      {"drive", file("C:/x"), "盘符路径条目: C:/x"},
      {"device", file("nul"), "设备名称条目: nul"},
      {"empty", file(""), "空的归档条目名"},
      {"dot file is not a root", file("."), "无效条目: ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_entry(c.entry);
    if (c.error == nullptr) {
      TVL_EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive);
      EXPECT_EQ(r.error().detail(), c.error);
    }
  }
}

// A root directory must be marked as a directory and consist of dot components alone, with either
// separator. An empty path, a bare "//" and the file "./" do not qualify.
TEST(EntryRules, RootDirectoryAndPrefixStripping) {
  EXPECT_TRUE(is_root_directory(dir("./")));
  EXPECT_TRUE(is_root_directory(dir(".\\.\\")));
  EXPECT_TRUE(is_root_directory(dir("//")) == false);
  EXPECT_FALSE(is_root_directory(file("./")));
  EXPECT_FALSE(is_root_directory(dir("")));
  EXPECT_FALSE(is_root_directory(dir("./a")));

  struct Case {
    const char* path;
    std::optional<std::string> prefix;
    const char* stripped;
  };
  // The prefix matches a whole component, so "modx/y" keeps its name under the prefix "mod". The
  // prefix itself strips to an empty string, however many separators follow it. Backslashes come
  // out as slashes even when no prefix is given.
  const Case cases[] = {
      {"mod/x.txt", "mod", "x.txt"},   {"mod/", "mod", ""},          {"mod//", "mod", ""},
      {"mod", "mod", ""},              {"other.txt", "mod", "other.txt"}, {"modx/y", "mod", "modx/y"},
      {"mod\\a\\b", "mod", "a/b"},     {"a\\b", std::nullopt, "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(strip_prefix(c.path, c.prefix), c.stripped);
  }
}

TEST(EntryRules, RootPrefixMustBeOnePlainComponent) {
  // Either separator makes the prefix more than one component, so both spellings have to be
  // refused.
  for (const char* bad : {"a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto p = Processing::create(std::nullopt, std::string(bad), 10, runtime::CancellationToken(), test::system_env());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().detail(), "无效的根目录前缀");
  }
  // The path rule's own refusals come first and pass through unchanged.
  auto traversal =
      Processing::create(std::nullopt, std::string(".."), 10, runtime::CancellationToken(), test::system_env());
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().detail(), "路径穿越条目: ..");
  auto dot = Processing::create(std::nullopt, std::string("."), 10, runtime::CancellationToken(), test::system_env());
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().detail(), "无效条目: .");
  EXPECT_TRUE(
      Processing::create(std::nullopt, std::string("mod"), 10, runtime::CancellationToken(), test::system_env()));
}

// Names are compared after Unicode lower-casing, and a file also registers the folders in its
// path. A folder may therefore be named repeatedly, but only in one spelling and never as a file
// too.
TEST(Engine, NameIndexFoldsCaseAndRefusesCollisions) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* error;
  };
  // A capital sigma at the end of a word lower-cases to the final form U+03C2, not the medial
  // U+03C3. That is why the first sigma pair collides and the second does not. "Dir/a" followed by
  // "dir/b" fails on the folder, since the file names themselves differ.
  const Case cases[] = {
      {"case fold", {file("Readme.txt"), file("README.TXT")}, "条目路径冲突: README.TXT"},
      {"directory then its file", {dir("a/"), file("a/b.txt")}, nullptr},
      {"file then same-named directory", {file("a"), file("a/b.txt")}, "条目路径冲突: a/b.txt"},
      {"file twice", {file("x"), file("x")}, "条目路径冲突: x"},
      {"directory twice", {dir("d/"), dir("d")}, nullptr},
      {"directory under two spellings", {file("Dir/a"), file("dir/b")}, "条目路径冲突: dir/b"},
      {"unicode lower-casing", {file("ÄÖÜ.txt"), file("äöü.TXT")}, "条目路径冲突: äöü.TXT"},
      {"final sigma", {file("\u039f\u0394\u039f\u03a3"), file("\u03bf\u03b4\u03bf\u03c2")},
       "条目路径冲突: \u03bf\u03b4\u03bf\u03c2"},
      {"medial sigma differs from final", {file("\u039f\u0394\u039f\u03a3"), file("\u03bf\u03b4\u03bf\u03c3")}, nullptr},
      {"different names", {file("a.txt"), file("b.txt")}, nullptr},
      // The name rules judge a first component beginning with "~" once more
      // after "./" is dropped.
      {"tilde after a dot component", {file("./~user/a")}, "绝对路径条目: ~user/a"},
      {"tilde mods after a dot component", {file(".\\~Mods\\a.pak"), file("~mods/A.PAK")},
       "条目路径冲突: ~mods/A.PAK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = listing();
    Result<void> last;
    for (const auto& e : c.entries) {
      last = p.entry(e, bytes_reader(""));
      // Stopping here keeps `last` on the refusal. The count check below then also proves that the
      // refusal came at the last entry of the case, not at an earlier one.
      if (!last) break;
    }
    if (c.error == nullptr) {
      TVL_EXPECT_OK(last);
      EXPECT_EQ(p.entries.size(), c.entries.size());
    } else {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().detail(), c.error);
      EXPECT_EQ(p.entries.size(), c.entries.size() - 1);  // the refused one is not recorded
    }
  }
}

// The entry "./" appears in the listing but claims no name, so after two entries the name index
// holds only "a.txt".
TEST(Engine, RootDirectoryIsListedButNotRegistered) {
  auto p = listing();
  ASSERT_TRUE(p.entry(dir("./"), bytes_reader("")));
  ASSERT_TRUE(p.entry(file("a.txt"), bytes_reader("")));
  EXPECT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.names.size(), 1u);
}

TEST(Engine, CopyIsBoundedByDeclaredSizeAndDiskLimit) {
  struct Case {
    const char* name;
    std::uint64_t declared;
    std::string data;
    const char* error;
  };
  // The declared size has to match exactly: a stream that ends early and one that runs on are
  // refused with different messages. The 300000-byte case declares a single byte, so the excess
  // has to be caught while copying.
  const Case cases[] = {
      {"exact", 5, "hello", nullptr},
      {"one byte short", 6, "hello", "m.bin 实际大小与声明不符"},
      {"one byte long", 4, "hello", "m.bin 实际读取超过声明大小或可用磁盘预算"},
      {"far longer", 1, std::string(300000, 'x'), "m.bin 实际读取超过声明大小或可用磁盘预算"},
      {"empty", 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict must not depend on how the data is split. With chunks of 1 the excess byte of
    // "hello" arrives in a read of its own; with 1 MiB the source could hand over everything at
    // once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto p = listing();
      auto r = p.entry(file("m.bin", c.declared), bytes_reader(c.data, chunk));
      if (c.error == nullptr) {
        TVL_EXPECT_OK(r);
        // The budget is charged with the declared size, which equals the bytes read once a member
        // is accepted.
        EXPECT_EQ(p.declared_used, c.declared);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive);
        EXPECT_EQ(r.error().detail(), c.error);
      }
    }
  }

  // With 10 bytes of budget the second 6-byte member is refused before a
  // byte of it is read.
  auto p = listing(10);
  ASSERT_TRUE(p.entry(file("a", 6), bytes_reader("123456")));
  bool read = false;
  ReadFn untouched = [&](std::span<std::uint8_t>) -> Result<std::size_t> {
    read = true;
    return std::size_t{0};
  };
  // The first member used 6 of the 10 bytes, so 6 + 6 = 12 exceeds the limit on the declared sizes
  // alone.
  auto r = p.entry(file("b", 6), untouched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "声明解压大小超过可用磁盘预算");
  EXPECT_FALSE(read);
}

TEST(Engine, ReadErrorsCarryTheMemberPathAndInterruptsAreRetried) {
  auto p = listing();
  int calls = 0;
  ReadFn flaky = [&](std::span<std::uint8_t> b) -> Result<std::size_t> {
    if (++calls == 1) return fail(AppError::io(std::make_error_code(std::errc::interrupted)));
    if (calls == 2) {
      b[0] = 'x';
      return std::size_t{1};
    }
    return fail(AppError::io(std::make_error_code(std::errc::io_error), "disk on fire"));
  };
  // Two bytes are declared but only one is delivered before the failure, so the engine has to come
  // back for more. The three calls are the interrupted one, the one returning 'x' and the one that
  // fails; only the last ends the member.
  auto r = p.entry(file("dir/m.bin", 2), flaky);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "dir/m.bin 读取失败: disk on fire");
  EXPECT_EQ(calls, 3);
}

TEST(Engine, CancellationStopsBeforeTheMember) {
  runtime::CancellationToken token;
  auto p = TVL_MUST(Processing::create(std::nullopt, std::nullopt, 100, token, test::system_env()));
  // The token is cancelled after the run was created, so the run has to observe the caller's token
  // and not just its state at creation.
  token.cancel();
  auto r = p.entry(file("a"), bytes_reader(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
}

TEST(Engine, MetadataBudgetIsChargedBeforeAnythingIsRecorded) {
  auto p = listing();
  // The sum is 334, one short of what the entry and its name need together. The empty entry list
  // afterwards shows that both charges are settled before the entry is stored.
  p.metadata_budget = 3 * 5 + 192 + 128 - 1;  // the entry's charge fits, its name's does not
  auto r = p.entry(file("a.txt"), bytes_reader(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "归档路径与索引超过可用元数据预算");
  EXPECT_TRUE(p.entries.empty());
}

TEST(Engine, CaptureHashesEveryFileAndKeepsChosenPrefixes) {
  auto p = listing();
  // Each key is a member path and each value the largest number of bytes to keep from it.
  p.capture = CaptureMap{{"fomod/ModuleConfig.xml", 4}, {"readme.txt", 100}};
  ASSERT_TRUE(p.entry(dir("fomod/"), bytes_reader("")));
  ASSERT_TRUE(p.entry(file("fomod/ModuleConfig.xml", 10), bytes_reader("<config/>\n")));
  ASSERT_TRUE(p.entry(file("readme.txt", 3), bytes_reader("hi\n")));
  ASSERT_TRUE(p.entry(file("other.bin", 1), bytes_reader("z")));
  // The directory adds no member, so index 0 is the configuration file and index 2 is other.bin,
  // which is hashed although it was not chosen for capture.
  ASSERT_EQ(p.members.size(), 3u);
  EXPECT_EQ(p.members[0].path, "fomod/ModuleConfig.xml");
  // The digest covers all 10 bytes although only the first 4 are kept.
  EXPECT_EQ(p.members[0].sha256, util::sha256_bytes("<config/>\n"));
  EXPECT_EQ(p.members[2].sha256, util::sha256_bytes("z"));
  ASSERT_EQ(p.captured.size(), 2u);
  const auto& config = p.captured.at("fomod/ModuleConfig.xml");
  EXPECT_EQ(std::string(config.bytes.begin(), config.bytes.end()), "<con");
  EXPECT_TRUE(config.truncated);
  const auto& readme = p.captured.at("readme.txt");
  EXPECT_EQ(std::string(readme.bytes.begin(), readme.bytes.end()), "hi\n");
  EXPECT_FALSE(readme.truncated);
}

TEST(Engine, StagingWritesStrippedMembersAndHashesThem) {
  tvl::test::TempDir tmp;
  auto staging = TVL_MUST(safe_fs::platform::StagingDirectory::create(tmp.path() / "stage"));
  const auto space = test::usable_space(1 << 30);
  auto p = TVL_MUST(Processing::create(std::move(staging), std::string("mod"), 1 << 20, runtime::CancellationToken(),
                                       *space));
  // Stripping "mod" from this entry leaves an empty path, which a directory may have: it stands
  // for the staging root itself.
  ASSERT_TRUE(p.entry(dir("mod/"), bytes_reader("")));
  ASSERT_TRUE(p.entry(file("mod/x.txt", 5), bytes_reader("hello")));
  ASSERT_TRUE(p.entry(dir("mod/sub/"), bytes_reader("")));
  ASSERT_TRUE(p.entry(file("other.txt", 2), bytes_reader("ok")));
  // A file called "mod" would strip to an empty name, leaving nothing to write it to, so it is
  // refused where the directory was accepted.
  auto refused = p.entry(file("mod"), bytes_reader(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "不能剥离文件条目");

  const fs::path root = tmp.path() / "stage";
  EXPECT_EQ(tvl::test::read_file(root / "x.txt"), "hello");
  EXPECT_EQ(tvl::test::read_file(root / "other.txt"), "ok");
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  EXPECT_FALSE(fs::exists(root / "mod"));
  // The refused file is absent from the entries. Entries keep the path as the archive has it,
  // while members carry the path of the staged file.
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.entries[1].path, "mod/x.txt");
  ASSERT_EQ(p.members.size(), 2u);
  EXPECT_EQ(p.members[0].path, root / "x.txt");
  EXPECT_EQ(p.members[0].sha256, util::sha256_bytes("hello"));
}

// Staged files hashed aside get, once the run is settled, each the digest
// of exactly its own bytes: members of no bytes, of one chunk, of more
// chunks than the helper takes ahead, with a directory between them.
TEST(Engine, StagedFilesHashedAsideGetTheirOwnDigests) {
  // The 7 bytes beyond 3 MiB leave a short final piece for any power-of-two chunk size from 16
  // bytes to 1 MiB.
  std::string many(3 * (1 << 20) + 7, '\0');
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<char>((i * 131) >> 3);
  const struct {
    std::string path;
    std::string content;
  } cases[] = {{"empty", ""}, {"one", "hello"}, {"chunk", std::string(64 * 1024, 'c')}, {"many", many}, {"tail", "t"}};
  tvl::test::TempDir tmp;
  auto staging = TVL_MUST(safe_fs::platform::StagingDirectory::create(tmp.path() / "stage"));
  const auto space = test::usable_space(1ull << 30);
  auto p = TVL_MUST(Processing::create(std::move(staging), std::nullopt, 1ull << 30, runtime::CancellationToken(),
                                       *space));
  // Chosen before the first entry, so all five files go through the same mode.
  p.hash_staged_aside();
  for (const auto& c : cases) {
    ASSERT_TRUE(p.entry(file(c.path, c.content.size()), bytes_reader(c.content)));
    // The directory is recorded between two files but adds no member, so members[i] still lines up
    // with cases[i] below.
    if (c.path == "one") { ASSERT_TRUE(p.entry(dir("d/"), bytes_reader(""))); }
  }
  // Must come before the digests are read, because those worked out aside need not be in place
  // until the run is settled.
  p.settle();
  const fs::path root = tmp.path() / "stage";
  ASSERT_EQ(p.members.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(p.members[i].path, root / cases[i].path);
    EXPECT_EQ(p.members[i].sha256, util::sha256_bytes(cases[i].content));
    EXPECT_EQ(tvl::test::read_file(root / cases[i].path), cases[i].content);
  }
}

TEST(Engine, StagingChargesTheVolumeBeforeWriting) {
  tvl::test::TempDir tmp;
  {
    // Each new name costs 4096 bytes; a declared size beyond what is left
    // is refused before anything is written.
    auto staging = TVL_MUST(safe_fs::platform::StagingDirectory::create(tmp.path() / "stage"));
    // Room for three names and 10 bytes of data, 12298 in total. File "a" takes 4096 + 10 and
    // directory "d" another 4096, which leaves exactly 4096.
    const auto space = test::usable_space(3 * 4096 + 10);
    auto p = TVL_MUST(Processing::create(std::move(staging), std::nullopt, 1 << 20, runtime::CancellationToken(),
                                         *space));
    ASSERT_TRUE(p.entry(file("a", 10), bytes_reader(std::string(10, 'a'))));
    ASSERT_TRUE(p.entry(dir("d/"), bytes_reader("")));
    EXPECT_EQ(p.space_available, 4096u);
    // Refused on its declared 5000 bytes, and the refusal costs nothing: the 4096 bytes are still
    // there to pay for the name of "c" next.
    auto declared = p.entry(file("b", 5000), bytes_reader(std::string(5000, 'b')));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(declared.error().detail(), "磁盘空间不足：需要 5000 字节，可用 4096 字节");
    ASSERT_TRUE(p.entry(file("c", 0), bytes_reader("")));
    // An empty file needs no data space but still has to pay for its name, and "c" used up the
    // last of it.
    auto names = p.entry(file("e", 0), bytes_reader(""));
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().detail(), "磁盘空间不足：需要 4096 字节，可用 0 字节");
  }
  {
    // Data that does not fit once the name is paid for: the writer refuses
    // the chunk, reported as an I/O error carrying the shortage.
    auto staging = TVL_MUST(safe_fs::platform::StagingDirectory::create(tmp.path() / "stage2"));
    // The 10 declared bytes fit into 4101, so the check made up front passes. Paying 4096 for the
    // name leaves 5, and the shortage only shows when the chunk is written, hence the I/O kind
    // here and the invalid kind above.
    const auto space = test::usable_space(4096 + 5);
    auto p = TVL_MUST(Processing::create(std::move(staging), std::nullopt, 1 << 20, runtime::CancellationToken(),
                                         *space));
    auto r = p.entry(file("a", 10), bytes_reader(std::string(10, 'a')));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), error::Kind::Io);
    ASSERT_TRUE(r.error().io_error()->inner);
    EXPECT_EQ(r.error().io_error()->inner->detail(), "磁盘空间不足：需要 10 字节，可用 5 字节");
  }
}

TEST(Listing, StrippedRootAndJson) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> root;
  };
  // A root is reported only when everything lies under one top-level folder. A single top-level
  // file rules it out, while entries under __MACOSX do not count towards the decision.
  const Case cases[] = {
      {"one folder", {file("m/a.txt"), dir("m/b/")}, "m"},
      {"top-level file", {file("m/a.txt"), dir("m/b/"), file("c.txt")}, std::nullopt},
      {"macOS metadata ignored", {file("m/a.txt"), dir("m/b/"), file("__MACOSX/m/._a.txt")}, "m"},
      {"directory entry alone", {dir("m")}, "m"},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = TVL_MUST(build_listing("zip", c.entries));
    EXPECT_EQ(l.stripped_root, c.root);
    // Finding the root changes nothing in the entries: paths keep their prefix and the ignored
    // metadata stays listed.
    EXPECT_EQ(l.entries, c.entries);
  }
  // The sizes add up to one more than 64 bits can hold, and the sum is refused instead of wrapping
  // to 0.
  auto overflow = build_listing("tar", {file("a", UINT64_MAX), file("b", 1)});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().detail(), "归档大小溢出");

  auto l = TVL_MUST(build_listing("7z", {file("m/a.txt", 3), dir("m/")}));
  EXPECT_EQ(TVL_MUST(json::to_text(l)),
            R"({"format":"7z","entries":[{"path":"m/a.txt","is_dir":false,"size":3,"compressed_size":0},)"
            R"({"path":"m/","is_dir":true,"size":0,"compressed_size":0}],"total_size":3,"stripped_root":"m"})");
  auto empty = TVL_MUST(build_listing("zip", {}));
  // Without a common root the key is still written, with the value null.
  EXPECT_EQ(TVL_MUST(json::to_text(empty)), R"({"format":"zip","entries":[],"total_size":0,"stripped_root":null})");
}

TEST(CheckedInput, BoundsBudgetAndCancellation) {
  tvl::test::TempDir tmp;
  tvl::test::write_file(tmp / "f", "0123456789");
  auto fd = TVL_MUST(safe_fs::platform::open_regular(tmp / "f"));
  runtime::CancellationToken token;
  // The length is fixed at 8 and the read budget at 12, both smaller than what the calls below ask
  // for in total.
  CheckedInput in(fd.get(), 8, 12, token);  // the file "grew" to 10 after the run began
  std::uint8_t buf[16];
  EXPECT_EQ(TVL_MUST(in.read(buf)), 8u);  // never past the length seen at the start
  EXPECT_EQ(TVL_MUST(in.read(buf)), 0u);
  // Seeking back is free; only bytes actually read count against the budget.
  EXPECT_EQ(TVL_MUST(in.seek(archive_zip::Whence::Start, 4)), 4u);
  EXPECT_EQ(TVL_MUST(in.read(buf)), 4u);  // budget: 12 − 8
  // The end is the fixed length of 8, not the 10 bytes of the file, so -8 lands on 0. Data lies
  // ahead again there, and the next read fails on the spent budget instead of reporting the end.
  EXPECT_EQ(TVL_MUST(in.seek(archive_zip::Whence::End, -8)), 0u);
  auto spent = in.read(buf);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().detail(), "归档压缩数据重复读取超过字节预算");
  // The position is 0, so a step of 9 passes the length of 8, just as the step of -1 below falls
  // before the start.
  auto beyond = in.seek(archive_zip::Whence::Current, 9);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().detail(), "归档数据偏移超出文件范围");
  EXPECT_FALSE(in.seek(archive_zip::Whence::Current, -1));
  // The budget is already used up at this point, so a cancellation error shows that the token is
  // checked before the budget. It arrives wrapped in an I/O error, with the cancellation as the
  // inner error.
  token.cancel();
  auto cancelled = in.read(buf);
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(cancelled.error().io_error() && cancelled.error().io_error()->inner);
  EXPECT_EQ(cancelled.error().io_error()->inner->kind(), error::Kind::Cancelled);

  // Without an explicit budget, four times the length plus 131072 is allowed, here 131112 bytes.
  CheckedInput wide(fd.get(), 10, token);
  EXPECT_EQ(wide.read_budget(), 4 * 10 + 131072u);
  // Four times this length does not fit into 64 bits; the budget stops at the maximum, where
  // wrapping would produce a far smaller one.
  CheckedInput huge(fd.get(), UINT64_MAX / 2, runtime::CancellationToken());
  EXPECT_EQ(huge.read_budget(), UINT64_MAX);
}

}  // namespace
}  // namespace tvl::archive
