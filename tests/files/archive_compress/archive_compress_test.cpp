// Compression through 7-Zip against the real 7zz and stand-ins for it. Each
// test's Env names the resource directory: none, or the stand-in dispatcher
// of tests/support.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "files/archive_compress/archive_compress.h"
#include "base/paths/paths.h"
#include "platform/process/process.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::archive::archive_compress {
namespace {

namespace fs = std::filesystem;
using test::SevenZipStandIn;

// Looks at the direct children of the directory for staging folders a compression left behind. It
// returns their names rather than a count, so a failed comparison with the empty list shows what
// remained.
std::vector<std::string> compress_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with(".tvl-compress-")) out.push_back(e.path().filename());
  return out;
}

// The member paths `7zz l -slt` reports.
std::vector<std::string> listed_paths(const fs::path& archive) {
  process::Command cmd(*test::find_real_7zz());
  cmd.args({"l", "-slt", "-ba", "--", archive.native()});
  auto out = process::run(cmd);
  // A fatal assertion needs a function returning void, so a failed run is recorded here and an
  // empty list goes back to the caller.
  EXPECT_TRUE(out && out->status.success());
  std::vector<std::string> paths;
  if (!out) return paths;
  std::istringstream lines(out->out);
  // "Path = " is 7 characters long, so cutting at 7 leaves the member path.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Path = ")) paths.push_back(line.substr(7));
  return paths;
}

// The fatal assertion leaves this helper and not the calling test, so the caller's checks for
// leftover files still run when the call unexpectedly succeeds.
void expect_error(const Result<void>& r, error::Kind kind, const std::string& text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().detail(), text);
}

TEST(CompressWithoutResourceDir, RefusedAndNothingLeft) {
  const test::TestEnv no_resources;  // its resource directory is empty
  test::TempDir work;
  // A valid snapshot, so the missing resource directory is the one thing left to refuse.
  test::write_file(work / "snap/a.txt", "a");
  expect_error(compress_snapshot(work / "snap", work / "payload.zip", "zip", no_resources), error::Kind::Other,
               "7-Zip 资源目录尚未初始化");
  EXPECT_FALSE(fs::exists(work / "payload.zip"));
  EXPECT_EQ(compress_leftovers(work.path()), std::vector<std::string>{});
}

class Compress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(SevenZipStandIn::instance().real_7zz().empty()) << "the real 7zz is needed";
  }
  void SetUp() override {
    env_.set_resource_dir(stand_in().resource_dir());
    stand_in().use(SevenZipStandIn::Real);
  }
  void TearDown() override { stand_in().use(SevenZipStandIn::Real); }
  static SevenZipStandIn& stand_in() { return SevenZipStandIn::instance(); }

  test::TestEnv env_;
};

TEST_F(Compress, OneTopLevelFolderUnderItsOwnName) {
  struct Case {
    const char* format;
    bool empty;
  } cases[] = {{"zip", false}, {"7z", false}, {"zip", true}, {"7z", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.format, c.empty ? " (empty snapshot)" : ""));
    test::TempDir work;
    const fs::path snap = work / "tx-snapshot";
    fs::create_directories(snap);
    // A folder of the same name elsewhere under the working directory must
    // stay out; one inside the snapshot belongs to it.
    test::write_file(work / "other/tx-snapshot/secret.txt", "secret");
    // The empty rows check that a snapshot without content still gives an archive holding its one
    // folder entry.
    if (!c.empty) {
      test::write_file(snap / "a.txt", "alpha");
      test::write_file(snap / "sub/deeper/b.bin", std::string(70000, 'b'));
      test::write_file(snap / "sub/empty", "");
      test::write_file(snap / "sub/tx-snapshot/c.txt", "gamma");
      fs::create_directories(snap / "empty-dir");
    }
    const fs::path out = work / "out" / fmt::format("payload.{}", c.format);
    fs::create_directories(out.parent_path());
    auto r = compress_snapshot(snap, out, c.format, env_);
    TVL_ASSERT_OK(r);
    ASSERT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(compress_leftovers(out.parent_path()), std::vector<std::string>{});
    // Counts whatever lies in the output directory, so a leftover under any name shows, not just
    // one with the staging prefix.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(out.parent_path()), fs::directory_iterator()).size(), 1u);

    std::set<std::string> tops;
    const auto paths = listed_paths(out);
    // A path without a slash makes find return npos, and substr then keeps it whole.
    // "tx-snapshot/a.txt" and "tx-snapshot" both give "tx-snapshot", while a file picked up from
    // the other folder would add "other".
    for (const auto& p : paths) tops.insert(p.substr(0, p.find('/')));
    EXPECT_EQ(tops, std::set<std::string>{"tx-snapshot"});
    const std::set<std::string> listed(paths.begin(), paths.end());
    if (c.empty) {
      EXPECT_EQ(listed, std::set<std::string>{"tx-snapshot"});
    } else {
      // Folders are members in their own right, which is how the empty one survives. The inner
      // folder named like the snapshot has to appear too.
      EXPECT_EQ(listed, (std::set<std::string>{"tx-snapshot", "tx-snapshot/a.txt", "tx-snapshot/sub",
                                               "tx-snapshot/sub/deeper", "tx-snapshot/sub/deeper/b.bin",
                                               "tx-snapshot/sub/empty", "tx-snapshot/sub/tx-snapshot",
                                               "tx-snapshot/sub/tx-snapshot/c.txt", "tx-snapshot/empty-dir"}));
    }
  }
}

TEST_F(Compress, CommandLine) {
  stand_in().use(SevenZipStandIn::Record);
  test::TempDir work;
  test::write_file(work / "snap/a.txt", "a");
  // The stand-in writes no archive, so the staged file is missing afterwards.
  auto r = compress_snapshot(work / "snap", work / "payload.7z", "7z", env_);
  ASSERT_FALSE(r);
  const auto args = stand_in().recorded_args();
  // Six fixed arguments, the staged archive and the snapshot. The check is fatal because the lines
  // below index up to args[7].
  ASSERT_EQ(args.size(), 8u);
  // No "-r": 7-Zip recurses into a directory argument anyway, and with it
  // the name is searched for in every folder below the working directory.
  const std::vector<std::string> head{"a", "-t7z", "-mx=1", "-bd", "-y", "--"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6), head);
  // 7-Zip writes to a file with the final name inside a staging folder beside the output, not to
  // the output path itself. The output's directory is therefore two levels up.
  const fs::path staged = args[6];
  EXPECT_EQ(staged.filename(), "payload.7z");
  EXPECT_EQ(staged.parent_path().parent_path(), work.path());
  EXPECT_TRUE(staged.parent_path().filename().native().starts_with(".tvl-compress-"));
  // The prefix ".tvl-compress-" has 14 characters, and 36 more follow it.
  EXPECT_EQ(staged.parent_path().filename().native().size(), 14u + 36u);
  // The snapshot is named relative to the working directory checked next, its parent. This is what
  // puts the members under "snap/" instead of a longer path.
  EXPECT_EQ(args[7], "./snap");
  EXPECT_EQ(test::read_file(stand_in().cwd_file()), work.path().native() + "\n");
  EXPECT_EQ(compress_leftovers(work.path()), std::vector<std::string>{});
}

TEST_F(Compress, AFullVolumeIsRefusedBefore7ZipRuns) {
  stand_in().use(SevenZipStandIn::Record);
  test::TempDir work;
  test::write_file(work / "snap/a.txt", std::string(1000, 'a'));
  // Taken from the same function the compression uses, so the limit below stays exact if the
  // estimate changes.
  const std::uint64_t reservation = TVL_MUST(archive_reserve(work / "snap", "snap"));
  // kMinimumReserve is held back from the free space. What counts as available is reservation - 1,
  // one byte too few, and the message reports that figure instead of the raw free space.
  env_.set_free_space(work.path(), safe_fs::kMinimumReserve + reservation - 1);
  expect_error(compress_snapshot(work / "snap", work / "payload.zip", "zip", env_), error::Kind::Invalid,
               fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", reservation, reservation - 1));
  // No recorded arguments means the space check came before the child was started.
  EXPECT_TRUE(stand_in().recorded_args().empty());
  EXPECT_FALSE(fs::exists(work / "payload.zip"));
  EXPECT_EQ(compress_leftovers(work.path()), std::vector<std::string>{});

  // One byte more and the same snapshot is compressed.
  env_.set_free_space(work.path(), safe_fs::kMinimumReserve + reservation);
  // The Record mode writes no archive, so the real program has to be back for this run to succeed.
  stand_in().use(SevenZipStandIn::Real);
  TVL_EXPECT_OK(compress_snapshot(work / "snap", work / "payload.zip", "zip", env_));
  EXPECT_TRUE(fs::is_regular_file(work / "payload.zip"));
}

TEST_F(Compress, CancelledRunKillsSevenZipAndLeavesNothing) {
  stand_in().use(SevenZipStandIn::Sleep);
  test::TempDir work;
  test::write_file(work / "snap/a.txt", "a");
  runtime::CancellationToken token;
  // A Result needs a value or an error from the start; this placeholder is overwritten by the
  // thread. Were it to survive, its kind would fail the check for Cancelled.
  Result<void> r = fail(AppError::other("not run"));
  std::thread runner([&] { r = compress_snapshot(work / "snap", work / "payload.zip", "zip", env_, &token); });
  // Waiting for the recorded pid makes sure that the cancel meets a running child and not a call
  // that has yet to start one.
  const bool started = test::wait_until([&] { return stand_in().recorded_pid().has_value(); });
  token.cancel();
  runner.join();
  // Asserted after the join on purpose: a fatal assertion returning earlier would destroy a
  // joinable std::thread, which ends the whole process.
  ASSERT_TRUE(started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled) << r.error().debug();
  EXPECT_FALSE(test::process_exists(*stand_in().recorded_pid()));
  EXPECT_FALSE(fs::exists(work / "payload.zip"));
  EXPECT_EQ(compress_leftovers(work.path()), std::vector<std::string>{});
}

TEST_F(Compress, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // gets the work directory
    std::string snapshot;                          // relative to the work directory
    std::string output;
    std::string format;
    error::Kind kind;
    std::string text;
  };
  auto plain = [](const fs::path& w) { test::write_file(w / "snap/a.txt", "a"); };
  // The first two rows name a snapshot that does not exist and still expect the format error, so
  // the format is checked before the paths. A row with no prepare function leaves the work
  // directory empty. "{work}" in a text stands for the directory made for that row.
  const std::vector<Case> cases = {
      {"upper-case format", {}, "missing", "missing.zip", "ZIP", error::Kind::Invalid, "压缩格式只能是 zip 或 7z"},
      {"tar format", {}, "missing", "missing.tar", "tar", error::Kind::Invalid, "压缩格式只能是 zip 或 7z"},
      {"output inside the snapshot", plain, "snap", "snap/payload.zip", "zip", error::Kind::Denied,
       "压缩快照与输出路径不能重叠"},
      {"snapshot inside the output", [](const fs::path& w) { test::write_file(w / "out/snap/a.txt", "a"); },
       "out/snap", "out", "zip", error::Kind::Denied, "压缩快照与输出路径不能重叠"},
      {"existing output",
       [&](const fs::path& w) {
         plain(w);
         test::write_file(w / "payload.zip", "keep me");
       },
       "snap", "payload.zip", "zip", error::Kind::Conflict, "压缩输出对象已存在"},
      {"link at the top", [&](const fs::path& w) {
         plain(w);
         fs::create_symlink("/etc/passwd", w / "snap/link");
       },
       "snap", "payload.zip", "zip", error::Kind::Denied, "事务快照包含链接或特殊文件"},
      {"link deep below", [&](const fs::path& w) {
         plain(w);
         fs::create_directories(w / "snap/x/y");
         // The link points back to a folder above it, so a walk that followed links would go round
         // in circles. It has to be refused as a link.
         fs::create_directory_symlink(w, w / "snap/x/y/loop");
       },
       "snap", "payload.7z", "7z", error::Kind::Denied, "事务快照包含链接或特殊文件"},
      {"fifo", [&](const fs::path& w) {
         plain(w);
         ASSERT_EQ(::mkfifo((w / "snap/pipe").c_str(), 0600), 0);
       },
       "snap", "payload.zip", "zip", error::Kind::Denied, "事务快照包含链接或特殊文件"},
      {"snapshot is a link", [&](const fs::path& w) {
         plain(w);
         // The target is a valid snapshot directory, so the link itself is what gets refused.
         fs::create_directory_symlink(w / "snap", w / "snap-link");
       },
       "snap-link", "payload.zip", "zip", error::Kind::Denied, "目录不存在或不是普通目录: {work}/snap-link"},
      {"snapshot missing", {}, "gone", "payload.zip", "zip", error::Kind::Denied,
       "目录不存在或不是普通目录: {work}/gone"},
      {"snapshot is a file", [](const fs::path& w) { test::write_file(w / "file", "x"); }, "file", "payload.zip",
       "zip", error::Kind::Denied, "目录不存在或不是普通目录: {work}/file"},
      {"output parent missing", plain, "snap", "nowhere/payload.zip", "zip", error::Kind::Denied,
       "目录不存在或不是普通目录: {work}/nowhere"},
      {"7-Zip fails", plain, "snap", "payload.zip", "zip", error::Kind::Other, "7-Zip 压缩失败: exit status: 2"},
      {"7-Zip writes an empty file", plain, "snap", "payload.zip", "zip", error::Kind::UnsafeArchive,
       "7-Zip 生成了空归档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    // Rows given {} hold an empty std::function, and calling one would throw.
    if (c.prepare) c.prepare(work.path());
    // These two rows are picked out by name, so renaming one here or in the table silently gives
    // it the real program. In the script, $7 is the staged archive, the seventh argument: it is
    // created empty and the run still reports success, which leaves the empty file as the only
    // sign of trouble.
    if (std::string_view(c.name) == "7-Zip fails")
      stand_in().use(SevenZipStandIn::Fail);
    else if (std::string_view(c.name) == "7-Zip writes an empty file")
      stand_in().use_script(": > \"$7\"\nexit 0\n");
    else
      stand_in().use(SevenZipStandIn::Real);
    // symlink_status does not follow links, so a dangling link at the output path would count as
    // existing as well.
    const bool existed = fs::exists(fs::symlink_status(work / c.output));
    const std::string before = existed && fs::is_regular_file(work / c.output) ? test::read_file(work / c.output) : "";
    std::string text = c.text;
    // The 6 is the length of "{work}". Texts without the placeholder give npos and stay unchanged.
    if (auto at = text.find("{work}"); at != std::string::npos) text.replace(at, 6, work.path().native());
    expect_error(compress_snapshot(work / c.snapshot, work / c.output, c.format, env_), c.kind, text);
    if (existed) {
      EXPECT_EQ(test::read_file(work / c.output), before);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work / c.output)));
    }
    EXPECT_EQ(compress_leftovers(work.path()), std::vector<std::string>{});
  }
}

TEST(ArchiveReserve, Estimate) {
  test::TempDir work;
  const fs::path snap = work / "snap";
  test::write_file(snap / "a.bin", std::string(600000, 'a'));
  test::write_file(snap / "d/b.bin", std::string(400000, 'b'));
  auto r = archive_reserve(snap, "snap");
  TVL_ASSERT_OK(r);
  // root name, then "snap/", "snap/a.bin", "snap/d", "snap/d/b.bin" (walk order aside, the sum is fixed).
  std::uint64_t metadata = 3 * 4 + 192;
  for (std::string_view member : {"snap/", "snap/a.bin", "snap/d", "snap/d/b.bin"}) metadata += 3 * member.size() + 192;
  EXPECT_EQ(*r, 1'000'000u + 20'000u + metadata + 65'536u);
}

TEST(ArchiveReserve, EntryCountLimit) {
  test::TempDir work;
  const fs::path snap = work / "snap";
  fs::create_directories(snap);
  // 99,998 files and the directory itself: 99,999 entries pass.
  for (int i = 0; i < 99'998; ++i) {
    const std::string name = (snap / fmt::format("{}", i)).native();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto r = archive_reserve(snap, "snap");
  TVL_EXPECT_OK(r);
  // 99,999 files and the directory make 100,000 entries, the first count that is refused.
  test::write_file(snap / "one-more", "");
  r = archive_reserve(snap, "snap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(r.error().detail(), "目录条目数量超过压缩预算");
}

TEST(PortableName, Rules) {
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> expected;  // none: an error
    std::optional<error::Kind> kind;
    std::string text;
  } cases[] = {
      {"plain", "/a/b/snap", "snap", std::nullopt, ""},
      {"unicode", "/a/快照", "快照", std::nullopt, ""},
      {"root only", "/", std::nullopt, error::Kind::Invalid, "压缩快照目录 必须包含有效的 UTF-8 文件名"},
      {"not UTF-8", fs::path("/a/\xff\xfe"), std::nullopt, error::Kind::Invalid,
       "压缩快照目录 必须包含有效的 UTF-8 文件名"},
      {"dot dot", "/a/..", std::nullopt, error::Kind::UnsafeArchive, ""},
      {"device name", "/a/CON", std::nullopt, error::Kind::UnsafeArchive, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is a label for the caller's object. It opens the error text, which is
    // why the expected messages begin with it.
    auto r = portable_name(c.path, "压缩快照目录");
    if (c.expected) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error().debug();
      // An empty text means that only the kind is compared, as for ".." and the device name.
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().detail(), c.text);
      }
    }
  }
}

// The paths are worked out as text, so none of them has to exist. "/a/./b/../c" becomes "/a/c", a
// trailing slash is dropped, and the relative "x/y/.." becomes "x" below the current directory.
TEST(AbsoluteLexical, NormalisesAgainstTheCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path in;
    fs::path out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"x/y/..", cwd / "x"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.native());
    auto r = absolute_lexical(c.in);
    ASSERT_TRUE(r);
    // The expected side goes through the same normalisation, so the way the current directory is
    // spelled cannot cause a mismatch.
    EXPECT_EQ(*r, paths::lexical_normalize(c.out));
  }
}

}  // namespace
}  // namespace tvl::archive::archive_compress
