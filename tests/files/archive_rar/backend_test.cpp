// RAR listings end to end: archive::list_archive_cancellable with the 7-Zip
// RAR backend handed in. Debian's 7zz cannot decode RAR, so the resource
// directory holds a stand-in "7zz" script that records its arguments and
// working directory and writes a payload the test chose as the decoded
// member bytes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "rar_builder.h"
#include "test_env.h"
#include "test_support.h"
#include "platform/util/util.h"
#include "result_matchers.h"

namespace tvl::test {
namespace {

namespace fs = std::filesystem;
using namespace tvl::test::rar;
using archive::ArchiveEntry;
using archive::ArchiveListing;

// The script finds its own folder from $0, so its records land beside it whatever the working
// directory is. args.txt holds one argument per line and is written before the check for "input",
// so a run that stops with exit code 3 still counts as started. Exit code 3 means the working
// directory held no regular file named "input".
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/args.txt"
pwd > "$here/cwd.txt"
[ -f input ] || exit 3
cat "$here/payload"
exit "$(cat "$here/exit_code")"
)sh";

// Every test of this executable shares one stand-in, made once; each test
// points its own Env at it. Its folder goes with the suite.
class RarBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>("tvl-rar-resources-");
    resources_ = folder_->path();
    fs::create_directories(resources_ / "seven-zip");
    write_file(tool_dir() / "7zz", kStandIn);
    // The script needs the execute bit before it can be started as a program.
    fs::permissions(tool_dir() / "7zz", fs::perms::owner_all);
  }
  // resources_ keeps its value after this, but the folder it names is removed.
  static void TearDownTestSuite() { folder_.reset(); }
  // Members are initialised before SetUp runs, so backend_ has already been made from env_ when
  // the resource directory is set.
  void SetUp() override { env_.set_resource_dir(resources_); }

  Result<ArchiveListing> list(const fs::path& path) {
    return archive::list_archive_cancellable(path, runtime::CancellationToken(), env_, backend_.get());
  }

  static fs::path tool_dir() { return resources_ / "seven-zip"; }

  // Prepares the stand-in's output and exit code and forgets the last run.
  static void stand_in(std::string_view payload, int exit_code = 0) {
    write_file(tool_dir() / "payload", payload);
    write_file(tool_dir() / "exit_code", std::to_string(exit_code));
    // ran() only tests whether args.txt exists, so a file left by an earlier case would pass for a
    // new run. Removing a file that isn't there is no error, which covers the first call.
    fs::remove(tool_dir() / "args.txt");
    fs::remove(tool_dir() / "cwd.txt");
  }
  static bool ran() { return fs::exists(tool_dir() / "args.txt"); }
  static std::string args() { return read_file(tool_dir() / "args.txt"); }
  static fs::path cwd() {
    std::string text = read_file(tool_dir() / "cwd.txt");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // pwd ends its output with a newline. Left in place, it would make the path name nothing, and
    // the checks that the private copy is gone would pass without testing anything.
    return text;
  }

  static fs::path write_archive(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream closes as the function returns, so the caller gets a path whose bytes are already
    // written out. Returning the path lets the call sit inside a case table.
    return path;
  }

  static inline std::unique_ptr<TempDir> folder_;
  static inline fs::path resources_;
  // GoogleTest builds a new fixture object for each test, so archives written here don't carry
  // over, unlike the files in the shared folder_.
  TempDir work_{"tvl-rar-work-"};
  TestEnv env_;
  // Declared after env_, so env_ is built before the backend and destroyed after it.
  std::unique_ptr<archive::RarBackend> backend_ = archive::archive_extract::make_rar_backend(env_);
};

// Matches args.txt exactly, one argument per line. The archive is passed by the relative name
// "input", so the call depends on the working directory as well.
const std::string kRar5Args = "x\n-trar5\n-so\n-bso0\n-bsp0\n-mmt1\n-smemx256m\n--\ninput\n";
const std::string kRar4Args = "x\n-trar\n-so\n-bso0\n-bsp0\n-mmt1\n-smemx256m\n--\ninput\n";

TEST_F(RarBackend, ListsMembersDecodedBy7Zip) {
  // The directory and the empty file add nothing to the decoded stream, so the payload
  // "helloworld!" is cut into 5 bytes for a.txt, 0 for empty and 6 for b.txt.
  const Bytes rar5_mod = rar5({file5(dir5("m")), file5({.name = "m/a.txt", .data = bytes("hello")}),
                               file5({.name = "m/empty", .data = {}}),
                               file5({.name = "m/b.txt", .data = bytes("world!"), .file_flags = 0}), end5()});
  // The octal mode 040755 carries the Unix directory bit, and the listing is expected to show "m"
  // as a directory.
  const Bytes rar4_mod = rar4({file4({.name = "m", .data = {}, .attr = 040755}),
                               file4({.name = "m/a.txt", .data = bytes("hello")}),
                               file4({.name = "m/b.txt", .data = bytes("world!")}), end4()});
  // The total of 11 is 5 + 0 + 6. The last field is "m" because every entry lies under that
  // folder; the real archive, with a single file at top level, expects nullopt there.
  const ArchiveListing rar5_listing{"rar",
                                    {ArchiveEntry{"m", true, 0, 0}, ArchiveEntry{"m/a.txt", false, 5, 5},
                                     ArchiveEntry{"m/empty", false, 0, 0}, ArchiveEntry{"m/b.txt", false, 6, 6}},
                                    11,
                                    "m"};
  const ArchiveListing rar4_listing{
      "rar",
      {ArchiveEntry{"m", true, 0, 0}, ArchiveEntry{"m/a.txt", false, 5, 5}, ArchiveEntry{"m/b.txt", false, 6, 6}},
      11,
      "m"};
  struct Case {
    const char* name;
    const char* file_name;
    Bytes archive;
    std::string payload;
    std::string args;
    ArchiveListing listing;
  };
  const Case cases[] = {
      {"rar5 named by its signature only", "mod.data", rar5_mod, "helloworld!", kRar5Args, rar5_listing},
      {"rar4", "mod.rar", rar4_mod, "helloworld!", kRar4Args, rar4_listing},
      {"real rar5 archive", "helloworld.rar",
       [] {
         std::ifstream in(tvl::test::source_dir() / "tests/files/archive_rar/fixtures/rar5_stored.rar", std::ios::binary);
         return Bytes(std::istreambuf_iterator<char>(in), {});
       }(),
       "hello libarchive test suite!\n", kRar5Args,
       ArchiveListing{"rar", {ArchiveEntry{"helloworld.txt", false, 29, 29}}, 29, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_archive(work_ / c.file_name, c.archive);
    stand_in(c.payload);
    auto listing = list(path);
    TVL_ASSERT_OK(listing);
    EXPECT_EQ(*listing, c.listing);
    EXPECT_EQ(args(), c.args);
    // 7-Zip read the private copy, which is gone afterwards.
    EXPECT_EQ(cwd().filename().string().rfind("tvl-extract-", 0), 0u) << cwd();
    EXPECT_FALSE(fs::exists(cwd()));

    // The verified listing passes the expected digest down to the copy.
    const std::string digest = TVL_MUST(archive::hash_file_cancellable(path, runtime::CancellationToken()));
    auto verified =
        archive::list_verified_archive(path, digest, runtime::CancellationToken(), env_, backend_.get());
    TVL_ASSERT_OK(verified);
    EXPECT_EQ(*verified, c.listing);
  }
}

TEST_F(RarBackend, RefusesOutputThatDoesNotMatchTheHeaders) {
  const Bytes two_files = rar5({file5({.name = "a.txt", .data = bytes("hello")}),
                                file5({.name = "b.txt", .data = bytes("world!")}), end5()});
  // With file_flags = 0 the member has no CRC32, so "HELLO" passes for "hello": the length still
  // agrees and there is nothing to compare the bytes with.
  const Bytes no_crc = rar5({file5({.name = "a.txt", .data = bytes("hello"), .file_flags = 0}), end5()});
  struct Case {
    const char* name;
    Bytes archive;
    std::string payload;
    int exit_code;
    std::optional<std::string> error;  // the whole UnsafeArchive text; none: accepted
  };
  // The headers of two_files promise 5 + 6 = 11 bytes. The CRC cases keep that length and change
  // one byte. Ten bytes fill a.txt and leave b.txt with 5 of 6, so the error names b.txt; twelve
  // bytes are one too many. In the last case the bytes are right and the exit code alone causes
  // the refusal.
  const Case cases[] = {
      {"first member decodes to other bytes", two_files, "hellXworld!", 0, "RAR 条目 CRC32 校验失败"},
      {"last member decodes to other bytes", two_files, "helloworld?", 0, "RAR 条目 CRC32 校验失败"},
      {"member without a crc is not compared", no_crc, "HELLO", 0, std::nullopt},
      {"output ends early", two_files, "helloworld", 0, "b.txt 实际大小与声明不符"},
      {"output beyond the listed members", two_files, "helloworld!!", 0, "7-Zip 输出超过已验证的归档大小"},
      {"unsuccessful exit", two_files, "helloworld!", 2, "7-Zip 解压失败（exit status: 2）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_archive(work_ / "x.rar", c.archive);
    stand_in(c.payload, c.exit_code);
    auto listing = list(path);
    EXPECT_TRUE(ran());
    if (!c.error) {
      TVL_EXPECT_OK(listing);
      continue;
    }
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind(), error::Kind::UnsafeArchive) << listing.error().display();
    EXPECT_EQ(listing.error().detail(), *c.error);
    // The private copy has to go on the failure path too.
    EXPECT_FALSE(fs::exists(cwd()));
  }
}

TEST_F(RarBackend, RefusesBeforeStarting7Zip) {
  // 64 MiB is the volume reserve, so this machine's volumes have 10 usable
  // bytes.
  TestEnv ten_bytes;
  // The big.rar case declares 5 + 6 = 11 bytes, one more than the 10 usable ones.
  ten_bytes.set_free_space("/", safe_fs::kMinimumReserve + 10);
  const fs::path fixtures = tvl::test::source_dir() / "tests/files/archive_rar/fixtures";
  struct Case {
    const char* name;
    fs::path path;
    const env::Env* env;
    std::string error;
  };
  // The archives are written while this table is built, before the loop starts, so each needs its
  // own file name.
  const Case cases[] = {
      {"members larger than the free space",
       write_archive(work_ / "big.rar", rar5({file5({.data = bytes("hello")}), file5({.name = "b", .data = bytes("world!")}),
                                              end5()})),
       &ten_bytes, "RAR 声明解压大小超过可用磁盘预算"},
      {"encrypted archive", fixtures / "rar5_encrypted.rar", &env_, std::string(archive::archive_rar::kEncrypted)},
      {"symbolic link", fixtures / "rar.rar", &env_, std::string(archive::archive_rar::kSpecialPrefix) + "testlink"},
      {"bytes after the end", write_archive(work_ / "trailing.rar", rar4({file4({}), end4()}) + Bytes{0}), &env_,
       std::string(archive::archive_rar::kTrailing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of any earlier run, so ran() below speaks for this case only.
    stand_in("");
    // The private copy is made on the test's own machine: only the listing's
    // budget comes from the case's.
    auto listing = archive::list_archive_cancellable(c.path, runtime::CancellationToken(), *c.env, backend_.get());
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error().kind(), error::Kind::UnsafeArchive) << listing.error().display();
    EXPECT_EQ(listing.error().detail(), c.error);
    EXPECT_FALSE(ran());
  }
}

TEST_F(RarBackend, CopyCheckedAgainstTheExpectedDigest) {
  const fs::path path = write_archive(work_ / "a.rar", rar5({file5({}), end5()}));
  // The whole-file check comes first and refuses a wrong digest; the copy's
  // own check is what a file swapped after that check would meet.
  auto copy = backend_->snapshot(
      TVL_MUST(safe_fs::platform::open_regular(path)).get(), std::string(64, '0'), runtime::CancellationToken());
  ASSERT_FALSE(copy.has_value());
  // A digest mismatch is reported as Conflict, while the refusals in the tests above are
  // UnsafeArchive.
  EXPECT_EQ(copy.error().kind(), error::Kind::Conflict);
  EXPECT_EQ(copy.error().detail(), "归档副本 SHA-256 与预期不符");
}

}  // namespace
}  // namespace tvl::test
