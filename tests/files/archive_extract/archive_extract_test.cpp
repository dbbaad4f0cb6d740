// The verified extraction and the 7-Zip decoding runs, against the real 7zz
// and stand-ins for it. Each test's Env names the resource directory: none,
// an empty one, or the stand-in dispatcher of tests/support.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "base/paths/paths.h"
#include "platform/process/process.h"
#include "platform/seven_zip/seven_zip.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::archive {
namespace {

namespace fs = std::filesystem;
using test::SevenZipStandIn;

// Before any thread runs: "tvl-extract-*" directories of this process land here.
const fs::path kTmp = test::use_private_tmpdir();

// Inside single quotes the shell treats every character but the quote itself literally. A quote
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line through sh and returns its standard output. A failure is recorded with the
// command and its error output but does not stop the test, so callers may go on with an empty or
// partial text.
std::string shell_output(const std::string& command) {
  process::Command cmd("/bin/sh");
  cmd.arg("-c").arg(command);
  auto out = process::run(cmd);
  TVL_EXPECT_OK(out);
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << command << "\n" << out->err;
  return out->out;
}

// Already quoted for use in a shell command. Without a located program the bare name is left for
// the shell to look up in PATH.
std::string real_7zz() {
  auto real = test::find_real_7zz();
  return real ? quote(*real) : std::string("7zz");
}

// sha256sum of every regular file below `dir`, keyed by absolute path.
std::map<fs::path, std::string> sha256sum_below(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  // NUL separators keep names with spaces or quotes whole. -r skips sha256sum when there are no
  // files; otherwise it would hash its standard input and report a file that does not exist.
  std::istringstream lines(
      shell_output("cd " + quote(dir) + " && find . -type f -print0 | xargs -0 -r sha256sum"));
  for (std::string line; std::getline(lines, line);) {
    // A line is 64 hex digits, two separator characters and the path from offset 66 on, so
    // anything under 67 characters has no path.
    if (line.size() < 67) continue;
    // find prints "./mod/readme.txt", and normalising removes the "./" so that the keys equal the
    // absolute paths an extraction reports.
    out.emplace(paths::lexical_normalize(dir / line.substr(66)), line.substr(0, 64));
  }
  return out;
}

// kTmp belongs to this process alone, so whatever is found here was left by these tests and not by
// another program.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(kTmp))
    if (e.path().filename().native().starts_with("tvl-extract-")) out.push_back(e.path().filename());
  return out;
}

std::string sha_of(const fs::path& p) { return TVL_MUST(hash_file_cancellable(p, runtime::CancellationToken())); }

// Archives made by the real 7zz, once per process.
struct Archives {
  test::TempDir dir{"tvl-7zx-archives-"};
  fs::path zip, seven, tar, tgz, tbz, dirs_only, empty_file;

  Archives() {
    const fs::path src = dir / "src";
    test::write_file(src / "mod/readme.txt", "hello archive\n");
    std::string blob;
    // A fixed seed gives the same bytes on every run, and unsigned overflow simply wraps. The top
    // byte is taken because the low bits of such a generator repeat quickly. The result hardly
    // compresses.
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
      x = x * 1103515245u + 12345u;
      blob.push_back(static_cast<char>(x >> 24));
    }
    test::write_file(src / "mod/data/blob.bin", blob);
    test::write_file(src / "mod/data/empty.txt", "");
    test::write_file(src / "mod/deep/a/b/c.txt", "deep\n");
    fs::create_directories(src / "mod/docs");
    // This tree holds folders and no files, for the archive that decodes to no bytes at all.
    fs::create_directories(src / "only/x/y");
    fs::create_directories(src / "only/z");
    test::write_file(src / "single/empty.bin", "");
    const std::string z = real_7zz() + " a -bd -y ";
    // Changing into src first makes the members start with "mod/", "only/" or "single/" instead of
    // an absolute path.
    const std::string in = "cd " + quote(src) + " && ";
    zip = dir / "mod.zip";
    seven = dir / "mod.7z";
    tar = dir / "mod.tar";
    tgz = dir / "mod.tar.gz";
    tbz = dir / "mod.tar.bz2";
    dirs_only = dir / "dirs.zip";
    empty_file = dir / "empty.zip";
    shell_output(in + z + "-tzip " + quote(zip) + " mod >/dev/null");
    shell_output(in + z + "-t7z " + quote(seven) + " mod >/dev/null");
    shell_output(in + z + "-ttar " + quote(tar) + " mod >/dev/null");
    // Compresses the finished tar, so the tar has to be made before this line and the next.
    shell_output(in + z + "-tgzip " + quote(tgz) + " " + quote(tar) + " >/dev/null");
    shell_output(in + z + "-tbzip2 " + quote(tbz) + " " + quote(tar) + " >/dev/null");
    shell_output(in + z + "-tzip " + quote(dirs_only) + " only >/dev/null");
    shell_output(in + z + "-tzip " + quote(empty_file) + " single >/dev/null");
  }
};

Archives& archives() {
  // Built on first use, when kTmp is already set, and then shared by the tests. The object is not
  // destroyed at exit, so its paths stay usable whatever else is being torn down. Tests that alter
  // an archive must work on a copy.
  static Archives* a = new Archives();
  return *a;
}

// ---- without a resource directory ----------------------------------------------------

TEST(ExtractWithoutResourceDir, RefusedAndNothingLeft) {
  const test::TestEnv no_resources;  // its resource directory is empty
  test::TempDir work;
  const fs::path staging = work / "staging";
  // Archive and digest are both right, so the refusal can be put down to the missing resource
  // directory.
  auto r = extract_verified_archive_cancellable(archives().zip, staging, sha_of(archives().zip),
                                                runtime::CancellationToken(), no_resources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Other);
  EXPECT_EQ(r.error().detail(), "7-Zip 资源目录尚未初始化");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- with the stand-in ------------------------------------------------------------------

class SevenZipRuns : public ::testing::Test {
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

TEST_F(SevenZipRuns, StagedFilesEqualTheMembersMap) {
  struct Case {
    const char* name;
    fs::path archive;
    std::string format;
  } cases[] = {
      {"zip", archives().zip, "zip"},     {"7z", archives().seven, "7z"},      {"tar", archives().tar, "tar"},
      {"tar.gz", archives().tgz, "tar"}, {"tar.bz2", archives().tbz, "tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    const fs::path staging = work / "staging";
    auto r =
        extract_verified_archive_cancellable(c.archive, staging, sha_of(c.archive), runtime::CancellationToken(), env_);
    TVL_ASSERT_OK(r);
    EXPECT_EQ(r->listing.format, c.format);
    // The listing reports the single top folder as stripped, yet the staged files keep it: the
    // paths checked below still begin with "mod/".
    EXPECT_EQ(r->listing.stripped_root, std::optional<std::string>("mod"));
    // The blob, "hello archive\n" with 14 bytes and "deep\n" with 5, so 300,019 in all. The empty
    // file adds nothing.
    EXPECT_EQ(r->listing.total_size, 300000u + 14u + 5u);
    // Members are files only. The empty folder mod/docs is not among the four and is looked for on
    // disk below.
    EXPECT_EQ(r->members.size(), 4u);
    // Both maps are keyed by absolute path. The right-hand one comes from sha256sum reading the
    // disk, so it does not lean on the hashing under test, and an extra staged file would show as
    // well.
    EXPECT_EQ(r->members, sha256sum_below(staging));
    EXPECT_EQ(r->members.at(staging / "mod/data/empty.txt"), util::sha256_bytes(""));
    EXPECT_TRUE(fs::is_directory(staging / "mod/docs"));
    EXPECT_EQ(test::read_file(staging / "mod/deep/a/b/c.txt"), "deep\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The result owns the staging directory. Replacing it with an error destroys the extraction,
    // and the files have to go with it.
    r = fail(AppError::cancelled());  // drops the extraction
    EXPECT_FALSE(fs::exists(staging));
  }
}

TEST_F(SevenZipRuns, DirectoriesAndEmptyFilesReadNoBytes) {
  struct Case {
    const char* name;
    fs::path archive;
    std::map<std::string, std::string> members;  // relative path → sha256
  } cases[] = {
      {"only directories", archives().dirs_only, {}},
      {"one empty file", archives().empty_file, {{"single/empty.bin", util::sha256_bytes("")}}},
  };
  // A stand-in that would fail any run which read from it: 7-Zip's output
  // here is nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    const fs::path staging = work / "staging";
    auto r =
        extract_verified_archive_cancellable(c.archive, staging, sha_of(c.archive), runtime::CancellationToken(), env_);
    TVL_ASSERT_OK(r);
    std::map<std::string, std::string> relative;
    // The members are keyed by absolute paths below a directory made at run time, so they are cut
    // down to relative ones for the table.
    for (const auto& [path, sha] : r->members) relative.emplace(path.lexically_relative(staging).native(), sha);
    EXPECT_EQ(relative, c.members);
  }
}

// A member whose name is not UTF-8 (café.txt in Latin-1) is staged under
// the name the listing gives it, code page 437 read byte for byte, from a
// tar, a gzip-compressed tar and a zip alike: the name 7-Zip would have made
// of it never reaches the disk.
TEST_F(SevenZipRuns, ANameThatIsNotUtf8IsStagedUnderItsListedName) {
  test::TempDir dir;
  const fs::path files = dir / "files";
  test::write_file(files / "caf\xe9.txt", "coffee");
  test::write_file(files / "readme.txt", "read me");
  // The glob in the commands spares them the raw byte of the name, and LC_ALL=C makes the tools
  // treat names as plain bytes.
  const std::string in = "cd " + quote(files) + " && LC_ALL=C ";
  const struct {
    const char* name;
    std::string make;
  } cases[] = {
      {"mod.tar", in + "tar -cf ../mod.tar caf*.txt readme.txt"},
      {"mod.tar.gz", in + "tar -czf ../mod.tar.gz caf*.txt readme.txt"},
      {"mod.zip", in + "zip -q ../mod.zip caf*.txt readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_output(c.make);
    const fs::path archive = dir / c.name;
    test::TempDir work;
    const fs::path staging = work / "staging";
    TVL_ASSIGN_OR_FAIL(auto r, extract_verified_archive_cancellable(archive, staging, sha_of(archive),
                                                                    runtime::CancellationToken(), env_));
    // Byte 0xE9 is an accented e in Latin-1 but a capital theta, U+0398, in code page 437, hence
    // the expected name.
    EXPECT_EQ(r.members, (std::map<fs::path, std::string>{{staging / "caf\u0398.txt", util::sha256_bytes("coffee")},
                                                           {staging / "readme.txt", util::sha256_bytes("read me")}}));
    EXPECT_EQ(r.members, sha256sum_below(staging));
  }
}

TEST_F(SevenZipRuns, BadOutputRemovesEverything) {
  // A copy, because one row appends to the archive and the shared original has to stay intact for
  // other tests.
  const fs::path victim = archives().dir / "victim.zip";
  struct Case {
    const char* name;
    std::optional<SevenZipStandIn::Mode> mode;
    std::string script;
    error::Kind kind;
    std::string text;  // the whole detail, or (with contains) a part of it
    bool contains = false;
  } cases[] = {
      {"one byte too many", SevenZipStandIn::ExtraByte, "", error::Kind::UnsafeArchive,
       "7-Zip 输出超过已验证的归档大小"},
      {"one byte short", SevenZipStandIn::ShortByOne, "", error::Kind::UnsafeArchive, "实际大小与声明不符", true},
      {"7-Zip fails after its output", std::nullopt, "\"$REAL\" \"$@\"\nexit 2\n", error::Kind::UnsafeArchive,
       "7-Zip 解压失败（exit status: 2）"},
      {"7-Zip killed after its output", std::nullopt, "\"$REAL\" \"$@\"\nkill -9 $$\n", error::Kind::UnsafeArchive,
       "7-Zip 解压失败（signal: 9 (SIGKILL)）"},
      {"member hash differs", std::nullopt, "\"$REAL\" \"$@\" | tr 'a-z' 'b-za'\nexit 0\n",
       error::Kind::UnsafeArchive, "7-Zip 解压结果与预检的文件清单或 SHA-256 不符"},
      {"archive changed meanwhile", std::nullopt, "\"$REAL\" \"$@\"\nprintf Z >> " + quote(victim) + "\nexit 0\n",
       error::Kind::Conflict, "载荷 SHA-256 在归档验证期间已变化"},
  };
  // The scripts run the real program with the arguments they were given and then spoil one thing.
  // "exit 2" and "kill -9 $$" change how the run ends after complete output. tr shifts each
  // lower-case letter by one, which keeps all sizes and leaves only the digests to differ. printf
  // appends to the original archive, not to the output, so decoding succeeds and the later check
  // of the original has to catch it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // copy_file refuses an existing target, and the previous row may have changed it, so each row
    // starts from a fresh copy.
    fs::remove(victim);
    fs::copy_file(archives().zip, victim);
    if (c.mode)
      stand_in().use(*c.mode);
    else
      stand_in().use_script(c.script);
    test::TempDir work;
    const fs::path staging = work / "staging";
    // The digest is taken from the untouched original, which the victim equals when the call
    // begins.
    auto r = extract_verified_archive_cancellable(victim, staging, sha_of(archives().zip), runtime::CancellationToken(),
                                                  env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (c.contains) {
      EXPECT_NE(r.error().detail().find(c.text), std::string::npos) << r.error().detail();
    }
    else
      EXPECT_EQ(r.error().detail(), c.text);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// An extraction handed what its caller proved of the archive skips the
// readings that proof stands for, and reads again whatever it can no longer
// vouch for: each case changes the archive right after a reading the
// extraction relies on, or hands it a pass that 7-Zip's output contradicts.
TEST_F(SevenZipRuns, AKnownArchiveIsReadAgainOnceItCannotBeVouchedFor) {
  const fs::path victim = archives().dir / "known.zip";
  const std::string sha = sha_of(archives().zip);
  enum class Change { None, AfterTheCheckBeforeTheCopy, While7ZipRuns };
  struct Case {
    const char* name;
    Change change;
    bool wrong_pass;
    std::optional<error::Kind> kind;
    std::string text;
  } cases[] = {
      {"unchanged", Change::None, false, std::nullopt, ""},
      {"changed right after the check before the copy", Change::AfterTheCheckBeforeTheCopy, false,
       error::Kind::Conflict, "归档副本 SHA-256 与预期不符"},
      {"changed while 7-Zip decodes the copy", Change::While7ZipRuns, false, error::Kind::Conflict,
       "载荷 SHA-256 在归档验证期间已变化"},
      {"the known pass disagrees with 7-Zip", Change::None, true, error::Kind::UnsafeArchive,
       "7-Zip 解压结果与预检的文件清单或 SHA-256 不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(victim);
    fs::copy_file(archives().zip, victim);
    if (c.change == Change::While7ZipRuns)
      stand_in().use_script("\"$REAL\" \"$@\"\nprintf Z >> " + quote(victim) + "\nexit 0\n");
    else
      stand_in().use(SevenZipStandIn::Real);
    // The clock past the copy's change time, so that a later write shows.
    struct stat made {};
    ASSERT_EQ(::stat(victim.c_str(), &made), 0);
    // File times advance in coarse ticks. A write within the same tick as the copy would keep the
    // old change time, and the stamps compared below could not tell the two apart. The wait ends
    // once this clock has moved past that time.
    ASSERT_TRUE(test::wait_until([&] {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > made.st_ctim.tv_sec ||
             (now.tv_sec == made.st_ctim.tv_sec && now.tv_nsec > made.st_ctim.tv_nsec);
    }));

    // The caller's pass over the same bytes, as a scan makes it.
    auto held = TVL_MUST(safe_fs::platform::open_regular(victim));
    auto processing = TVL_MUST(Processing::create(std::nullopt, std::nullopt, 1ull << 30, {}, env_));
    auto pass = TVL_MUST(process_with_capture(held.get(), "zip", std::move(processing), CaptureMap{}, sha));
    KnownArchive known;
    // The proof consists of the entries, the members with their digests and the number of names,
    // all from a reading of the same bytes.
    known.pass = KnownArchive::Pass{pass.entries, pass.members, pass.names.size()};
    // Altering one digest shows that 7-Zip's output is held against the pass handed in: the
    // archive is sound, so a fresh reading would have agreed with it.
    if (c.wrong_pass) known.pass->members.back().sha256 = util::sha256_bytes("other");
    // Counts the questions the extraction asks. The callback holds this and the other locals by
    // reference, so known must not be used beyond this turn of the loop.
    int asked = 0;
    known.unchanged = [&](int fd) -> Result<bool> {
      // The open file and the path's, both as they were made.
      struct stat now {}, named {};
      if (::fstat(fd, &now) != 0 || ::stat(victim.c_str(), &named) != 0)
        return fail(AppError::io_errno(errno, error::op("stat", victim)));
      const bool same = WrittenStamp::of(now) == WrittenStamp::of(made) && WrittenStamp::of(named) == WrittenStamp::of(made);
      // The second question comes just before the private copy is made.
      if (++asked == 2 && c.change == Change::AfterTheCheckBeforeTheCopy) {
        // The answer was worked out before this change, so the callback still says the file is
        // unchanged. Flipping one bit in the middle keeps the length, which leaves the digest of
        // the private copy to reveal it.
        std::string bytes = test::read_file(victim);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        test::write_file(victim, bytes);
      }
      return same;
    };

    test::TempDir work;
    const fs::path staging = work / "staging";
    auto r = extract_verified_archive_cancellable(victim, staging, sha, runtime::CancellationToken(), env_, &known);
    if (!c.kind) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(r->members, sha256sum_below(staging));
      // The extraction also has to hold a written record for each staged member, under the same
      // path as in members.
      for (const auto& [path, digest] : r->members) EXPECT_TRUE(r->written.contains(path)) << path;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind) << r.error().debug();
    EXPECT_EQ(r.error().detail(), c.text);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(SevenZipRuns, RefusedBeforeAnythingIsCreated) {
  const fs::path notes = archives().dir / "notes.txt";
  // Its digest is passed correctly, so verification succeeds and the refusal comes from the
  // unrecognised format. The empty text in its row means that only the kind is compared.
  test::write_file(notes, "not an archive at all");
  struct Case {
    const char* name;
    fs::path archive;
    std::string expected;
    error::Kind kind;
    std::string text;
  } cases[] = {
      {"wrong expected digest", archives().zip, std::string(64, '0'), error::Kind::Conflict,
       "载荷 SHA-256 在归档验证期间已变化"},
      {"digest one short", archives().zip, sha_of(archives().zip).substr(1), error::Kind::Conflict,
       "载荷 SHA-256 在归档验证期间已变化"},
      {"not an archive", notes, sha_of(notes), error::Kind::Unsupported, ""},
  };
  // Should 7-Zip run after all, its failure would surface as UnsafeArchive, which none of the rows
  // expects.
  stand_in().use(SevenZipStandIn::Fail);  // 7-Zip must not even run
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    const fs::path staging = work / "staging";
    auto r = extract_verified_archive_cancellable(c.archive, staging, c.expected, runtime::CancellationToken(), env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().detail(), c.text);
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // An upper-case digest is the same digest.
  stand_in().use(SevenZipStandIn::Real);
  test::TempDir work;
  std::string upper = sha_of(archives().zip);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = extract_verified_archive_cancellable(archives().zip, work / "s", upper, runtime::CancellationToken(), env_);
  TVL_EXPECT_OK(r);
}

TEST_F(SevenZipRuns, StagingNeedsRoomForEveryName) {
  // Room for the copy and for the decoded bytes, but not for the 4 KiB
  // charged per staged name on top of them.
  const fs::path zip = archives().zip;
  // Enough for the larger of the archive and the 300,019 decoded bytes, plus 1,000. The spare
  // 1,000 is below the 4,096 charged for a single name, so the names alone push the need over the
  // limit.
  const std::uint64_t usable = std::max<std::uint64_t>(fs::file_size(zip), 300019) + 1000;
  // A separate Env, so that the limit does not affect env_, which the second half of the test
  // uses.
  test::TestEnv tight;
  tight.set_resource_dir(stand_in().resource_dir());
  // The 64 MiB held back from the free space are added on top, so that exactly `usable` bytes
  // count as available.
  tight.set_free_space("/", usable + (64ull << 20));
  stand_in().use(SevenZipStandIn::Fail);  // 7-Zip must not run
  test::TempDir work;
  const fs::path staging = work / "staging";
  auto r = extract_verified_archive_cancellable(zip, staging, sha_of(zip), runtime::CancellationToken(), tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive) << r.error().debug();
  EXPECT_EQ(r.error().detail(), "磁盘空间不足，无法创建解压暂存");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // A staging path that already exists is not taken over.
  stand_in().use(SevenZipStandIn::Real);
  fs::create_directories(staging);
  test::write_file(staging / "mine.txt", "keep");
  r = extract_verified_archive_cancellable(zip, staging, sha_of(zip), runtime::CancellationToken(), env_);
  ASSERT_FALSE(r);
  // Cleaning up after the refusal must not touch a directory the extraction did not make, so the
  // file in it has to survive.
  EXPECT_EQ(test::read_file(staging / "mine.txt"), "keep");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SevenZipRuns, CancelWhile7ZipRunsLeavesNoChild) {
  stand_in().use(SevenZipStandIn::Sleep);
  test::TempDir work;
  const fs::path staging = work / "staging";
  runtime::CancellationToken token;
  Result<VerifiedExtraction> r = fail(AppError::other("not run"));
  std::thread runner([&] {
    r = extract_verified_archive_cancellable(archives().zip, staging, sha_of(archives().zip), token, env_);
  });
  // The cancel is held until the child has recorded its pid, so that it meets a running 7-Zip. The
  // result is asserted only after the join, since returning with a joinable thread would end the
  // process.
  const bool started = test::wait_until([&] { return stand_in().recorded_pid().has_value(); });
  token.cancel();
  runner.join();
  ASSERT_TRUE(started);
  // Safe to dereference because the assertion above has established that a pid was recorded.
  const pid_t pid = *stand_in().recorded_pid();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled) << r.error().debug();
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SevenZipRuns, WaitingForArchiveWorkEndsOnCancel) {
  test::TempDir work;
  const fs::path staging = work / "staging";
  runtime::CancellationToken token;
  // The test holds the lock until it returns, so the extraction can end only by giving up. Whether
  // the cancel arrives before or during the wait, the outcome is the same.
  auto held = lock_archive_work(runtime::CancellationToken());
  ASSERT_TRUE(held);
  Result<VerifiedExtraction> r = fail(AppError::other("not run"));
  std::thread waiter([&] {
    r = extract_verified_archive_cancellable(archives().zip, staging, sha_of(archives().zip), token, env_);
  });
  token.cancel();
  // Joined while the lock is still held: the waiter gave up without it.
  waiter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- decoding runs -----------------------------------------------------------------------

TEST_F(SevenZipRuns, DecodeCommandLines) {
  // -so sends the decoded bytes to standard output, while -bso0 and -bsp0 silence messages and
  // progress. Without those two, 7-Zip's own text could mix with the data. -mmt1 limits it to one
  // thread.
  const std::vector<std::string> tail{"-so", "-bso0", "-bsp0", "-mmt1"};
  struct Case {
    const char* type_switch;
    // Set for the two RAR types only, whose command line carries one more switch, placed before
    // the "--" that ends the switches.
    bool memory_switch;
  } cases[] = {{"-t7z", false},   {"-tzip", false},   {"-trar", true}, {"-trar5", true},
               {"-tgzip", false}, {"-tbzip2", false}, {"-ttar", false}};
  stand_in().use(SevenZipStandIn::Record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_switch);
    test::TempDir work;
    std::vector<std::string> expected{"x", c.type_switch};
    expected.insert(expected.end(), tail.begin(), tail.end());
    if (c.memory_switch) expected.push_back("-smemx256m");
    expected.push_back("--");
    expected.push_back("input");
    // The list is checked twice, as the builder returns it and as the started process received it
    // further down. "input" is a relative name, resolved in the working directory given to
    // with_decoder.
    EXPECT_EQ(archive_extract::decode_arguments(c.type_switch), expected);

    std::size_t read = 0;
    auto r = archive_extract::with_decoder(env_.resource_dir(), work.path(), c.type_switch,
                                           runtime::CancellationToken(), [&](const ReadFn& stream) -> Result<void> {
                                             std::uint8_t b[16];
                                             read += TVL_TRY(stream(b));
                                             return {};
                                           });
    TVL_ASSERT_OK(r);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(stand_in().recorded_args(), expected);
    // Only as many characters as the path has are compared, since the recorded text goes on with a
    // newline.
    EXPECT_EQ(fs::path(test::read_file(stand_in().cwd_file()).substr(0, work.path().native().size())), work.path());
  }
}

TEST_F(SevenZipRuns, DecoderOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    bool body_fails;
    bool body_cancels;
    error::Kind kind;
    std::string text;
  } cases[] = {
      // A reader failure stops a 7-Zip that would run for ever.
      {"reader fails", "echo $$ > \"$HERE/pid\"; exec sleep 600\n", true, false, error::Kind::Invalid, "body"},
      // Cancellation wins over the reader's own failure.
      {"cancelled after reader failure", "echo $$ > \"$HERE/pid\"; exec sleep 600\n", true, true,
       error::Kind::Cancelled, ""},
      {"surplus output", "printf abc\nexit 0\n", false, false, error::Kind::UnsafeArchive,
       "7-Zip 输出超过已验证的归档大小"},
      {"unsuccessful exit", "exit 3\n", false, false, error::Kind::UnsafeArchive, "7-Zip 解压失败（exit status: 3）"},
  };
  // In the sleeping scripts exec keeps the shell's pid, so the pid they wrote down is that of the
  // sleep itself, and killing it leaves no process behind. In the other two rows the body succeeds
  // without reading, so the error must come from what with_decoder checks afterwards: bytes left
  // over, then the exit status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().use_script(c.script);
    test::TempDir work;
    runtime::CancellationToken token;
    auto body = [&](const ReadFn&) -> Result<void> {
      if (!c.body_fails) return {};
      // Waits for the child to be up, so that the failure and the cancel have a running process to
      // stop.
      test::wait_until([&] { return stand_in().recorded_pid().has_value(); });
      if (c.body_cancels) token.cancel();
      return fail(AppError::invalid("body"));
    };
    auto r = archive_extract::with_decoder(env_.resource_dir(), work.path(), "-tzip", token, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_EQ(r.error().detail(), c.text);
    if (auto pid = stand_in().recorded_pid()) {
      EXPECT_FALSE(test::process_exists(*pid));
    }
  }
}

TEST_F(SevenZipRuns, ResourceDirWithoutExecutable) {
  test::TempDir empty;
  // Kept for its error text: the extraction below has to report the same detail instead of wording
  // of its own. With no resource directory set at all the kind is Other, while a directory lacking
  // the program gives NotFound.
  auto cmd = seven_zip::command(empty.path());
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().kind(), error::Kind::NotFound);

  // An extraction on a machine whose resources lack 7-Zip stops there and
  // leaves nothing behind.
  test::TestEnv incomplete;
  incomplete.set_resource_dir(empty.path());
  test::TempDir work;
  auto r = extract_verified_archive_cancellable(archives().zip, work / "staging", sha_of(archives().zip),
                                                runtime::CancellationToken(), incomplete);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::NotFound);
  EXPECT_EQ(r.error().detail(), cmd.error().detail());
  EXPECT_FALSE(fs::exists(work / "staging"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(TypeSwitch, ByFormatAndMagic) {
  using Magic = std::array<std::uint8_t, 8>;
  const Magic rar5{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  // Differs from the signature above in its seventh byte, 0x00 instead of 0x01. This form is seven
  // bytes long, so the eighth belongs to the data after it and may have any value.
  const Magic rar4{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0x33};
  const Magic gzip{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0};
  const Magic bzip2{'B', 'Z', 'h', '9', 0, 0, 0, 0};
  const Magic zip{0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0};
  // For tar, bytes that match neither gzip nor bzip2 mean a plain tar and are no error. A rar
  // without its signature, in contrast, is refused.
  const Magic zeros{};
  struct Case {
    const char* name;
    const char* format;
    Magic magic;
    std::string expected;  // or the error text
    bool ok;
  } cases[] = {
      {"7z ignores magic", "7z", zip, "-t7z", true},
      {"zip ignores magic", "zip", gzip, "-tzip", true},
      {"rar5", "rar", rar5, "-trar5", true},
      {"rar4", "rar", rar4, "-trar", true},
      {"rar without signature", "rar", zip, "RAR 文件头无效", false},
      {"tar gzip", "tar", gzip, "-tgzip", true},
      {"tar bzip2", "tar", bzip2, "-tbzip2", true},
      {"plain tar", "tar", zeros, "-ttar", true},
      {"unknown format", "cab", zeros, "不支持的 7-Zip 解压类型", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = archive_extract::type_switch_for(c.format, c.magic);
    if (c.ok) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive);
      EXPECT_EQ(r.error().detail(), c.expected);
    }
  }
}

// ---- the snapshot --------------------------------------------------------------------------

TEST(Snapshot, CopiesAndChecks) {
  test::TempDir work;
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; built from a plain pointer, the string would end
  // at the NUL inside the signature.
  const std::string content = "Rar!\x1a\x07\x01\x00 and then some bytes"s;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
    bool cancelled;
    std::optional<std::uint64_t> usable;
    std::optional<error::Kind> kind;
    std::string text;
  } cases[] = {
      {"copy without digest", content, std::nullopt, false, std::nullopt, std::nullopt, ""},
      {"digest in upper case", content, std::nullopt, false, std::nullopt, std::nullopt, ""},
      {"short file", "ab", std::nullopt, false, std::nullopt, std::nullopt, ""},
      {"empty file", "", util::sha256_bytes(""), false, std::nullopt, std::nullopt, ""},
      {"digest differs", content, util::sha256_bytes("other"), false, std::nullopt, error::Kind::Conflict,
       "归档副本 SHA-256 与预期不符"},
      {"cancelled", content, std::nullopt, true, std::nullopt, error::Kind::Cancelled, ""},
      {"no room", content, std::nullopt, false, 10, error::Kind::Invalid,
       fmt::format("磁盘空间不足：需要 {} 字节，可用 10 字节", content.size())},
  };
  // The second row gets its digest here because the upper-casing needs a loop. It is addressed by
  // position, so inserting a row before it would move the digest to the wrong case.
  cases[1].expected = util::sha256_bytes(content);
  for (char& ch : *cases[1].expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = work / "source.bin";
    test::write_file(source, c.bytes);
    auto fd = TVL_MUST(safe_fs::platform::open_regular(source));
    runtime::CancellationToken token;
    // Cancelled before the copy begins, so create() must end with an error and leave no directory.
    if (c.cancelled) token.cancel();
    test::TestEnv env;
    // The reserve of available_data_space added back.
    if (c.usable) env.set_free_space("/", *c.usable + (64ull << 20));
    auto snap = archive_extract::Snapshot::create(fd.get(), c.expected, token, env);
    if (c.kind) {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().kind(), *c.kind) << snap.error().debug();
      EXPECT_EQ(snap.error().detail(), c.text);
    } else {
      TVL_ASSERT_OK(snap);
      // The copy is named "input", the same name the decoding command line passes to 7-Zip.
      EXPECT_EQ(snap->input_path(), snap->directory() / "input");
      EXPECT_EQ(snap->directory().parent_path(), kTmp);
      // Nobody but the owner may enter the directory, so other users cannot swap the copy while it
      // is being read.
      EXPECT_EQ(fs::status(snap->directory()).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(test::read_file(snap->input_path()), c.bytes);
      // A file shorter than eight bytes leaves the rest at zero: "ab" gives 'a', 'b' and six
      // zeros. The min keeps memcpy from reading past the end of such a string.
      std::array<std::uint8_t, 8> magic{};
      std::memcpy(magic.data(), c.bytes.data(), std::min<std::size_t>(8, c.bytes.size()));
      EXPECT_EQ(snap->magic(), magic);
      // Saved before the snapshot goes away, since replacing it with an error destroys it and its
      // directory with it.
      const fs::path dir = snap->directory();
      snap = fail(AppError::cancelled());
      EXPECT_FALSE(fs::exists(dir));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// ---- the RAR body ---------------------------------------------------------------------------

TEST(ProcessRar, ChecksEachMemberAgainstItsCrc) {
  // The CRC-32 from zlib, started at 0 and taken over the whole text, as the body has to compute
  // it for each member.
  auto crc_of = [](std::string_view s) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  struct Case {
    const char* name;
    std::optional<std::uint32_t> second_crc;
    bool ok;
  } cases[] = {
      {"matching", crc_of("world!"), true},
      {"no CRC in the header", std::nullopt, true},
      {"different", crc_of("world?"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream carries the contents back to back with no separators, so order and sizes alone
    // divide it: "helloworld!" splits into 5 bytes "hello" and 6 bytes "world!". The folder
    // between them takes none. In the last row the CRC belongs to "world?", so only the second
    // file fails.
    archive_rar::Inventory inventory{
        {ArchiveEntry{"a.txt", false, 5, 5}, crc_of("hello")},
        {ArchiveEntry{"d/", true, 0, 0}, std::nullopt},
        {ArchiveEntry{"d/b.txt", false, 6, 6}, c.second_crc},
    };
    const std::string data = "helloworld!";
    std::size_t at = 0;
    const ReadFn stream = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
      // Hands out at most 3 bytes per call, so a member takes several reads and the body cannot
      // count on a full buffer. Once the data is used up, n is 0, which marks the end.
      const std::size_t n = std::min<std::size_t>({buf.size(), data.size() - at, 3});
      std::memcpy(buf.data(), data.data() + at, n);
      at += n;
      return n;
    };
    const test::TestEnv env;
    auto processing =
        TVL_MUST(Processing::create(std::nullopt, std::nullopt, 1 << 20, runtime::CancellationToken(), env));
    auto r = archive_extract::process_rar(inventory, processing, stream);
    if (c.ok) {
      TVL_ASSERT_OK(r);
      // The folder counts as an entry too. The position checked next must be 11, so the whole
      // stream has been consumed.
      EXPECT_EQ(processing.entries.size(), 3u);
      EXPECT_EQ(at, data.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::UnsafeArchive);
      EXPECT_EQ(r.error().detail(), "RAR 条目 CRC32 校验失败");
    }
  }
}

}  // namespace
}  // namespace tvl::archive
