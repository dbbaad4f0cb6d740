// The payload, source and space checks over a real data folder.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"
#include "mods/install/payload_checks.h"
#include "mods/install/request.h"
#include "platform/runtime/cancellation.h"
#include "result_matchers.h"

namespace {

namespace install = tvl::install;
namespace fs = std::filesystem;
using tvl::test::IsError;
using tvl::transaction::FileOp;
using tvl::transaction::Fingerprint;
using tvl::transaction::FilePlan;
using tvl::transaction::PlannedEntry;

// Runs the artifact check against the folders of a real engine. file() puts a payload on disk and
// check() asks for its installation, so a test can nest the two and see how place, name and file
// type decide the outcome.
class PayloadChecks : public tvl::test::EngineFixture {
 protected:
  fs::path file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the byte is written before the
    // path is handed to a check.
    std::ofstream(path) << "x";
    return path;
  }
  tvl::Result<fs::path> check(const fs::path& path) {
    install::InstallRequest request{.game_id = "game_1", .artifact_path = path.string()};
    return install::artifact(engine(), request);
  }
};

TEST_F(PayloadChecks, AcceptsOnlyPlainDownloadsAndStagingFiles) {
  const auto ok = file(layout().downloads() / "mod.zip");
  auto got = check(ok);
  TVL_ASSERT_OK(got);
  // The accepted path comes back in canonical form, so the expected one is made canonical too; the
  // comparison then holds even when a folder above is reached through a link.
  EXPECT_EQ(*got, fs::canonical(ok));
  TVL_EXPECT_OK(check(file(layout().staging() / "install_x" / "a.zip")));
  // Each of these is an ordinary file in the accepted downloads folder, so the name alone causes
  // the refusal. "MOD.ZIP.PART" shows that the case of the ending does not matter.
  for (const char* name : {"mod.zip.part", "MOD.ZIP.PART", "x.rejected", "state.json"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(check(file(layout().downloads() / name)),
                IsError(tvl::error::Kind::Denied, "不能安装下载片段、隔离文件或缓存元数据"));
  }
  EXPECT_FALSE(check(file(game_ / "outside.zip")));
  // The link points to the very file accepted above and has a harmless name, so being a link is
  // what gets it refused.
  fs::create_symlink(ok, layout().downloads() / "link.zip");
  EXPECT_FALSE(check(layout().downloads() / "link.zip"));
  fs::create_directories(layout().downloads() / "dir.zip");
  EXPECT_THAT(check(layout().downloads() / "dir.zip"), IsError(tvl::error::Kind::Denied, "载荷必须是普通文件，不能是符号链接"));
}

// The size of 1 matters only to the space check, which adds it up per copy; the source check turns
// on the path and the hash.
PlannedEntry copy(const fs::path& from, const std::string& sha, std::uint64_t size = 1) {
  return {.operation = FileOp::copy(from, "/g/x"), .source = Fingerprint{"file", size, sha}, .impact = "add"};
}

TEST(SourceCheck, CopiesMustReadTheVerifiedPayload) {
  const std::string conflict = "安装预览的源路径或内容与已验证载荷不符";
  // Without a map each copy must read the payload itself. "/d/./a.zip" is the same path once
  // normalised; the next two plans change first the hash, then the path, and each change alone is
  // a conflict.
  EXPECT_TRUE(install::validate_payload_sources({.entries = {copy("/d/./a.zip", "aa")}}, "/d/a.zip", "aa", {}));
  EXPECT_THAT(install::validate_payload_sources({.entries = {copy("/d/a.zip", "bb")}}, "/d/a.zip", "aa", {}),
              IsError(tvl::error::Kind::Conflict, conflict));
  EXPECT_THAT(install::validate_payload_sources({.entries = {copy("/d/b.zip", "aa")}}, "/d/a.zip", "aa", {}),
              IsError(tvl::error::Kind::Conflict, conflict));
  // With a map, a copy is measured against the hash recorded for its own source, here "cc". The
  // payload's hash "aa" no longer helps it, as the second plan shows.
  const install::SourceMap map{{"/s/install_1/a/b.txt", "cc"}};
  EXPECT_TRUE(install::validate_payload_sources({.entries = {copy("/s/install_1/a/b.txt", "cc")}}, "/d/a.zip",
                                                "aa", map));
  EXPECT_THAT(install::validate_payload_sources({.entries = {copy("/s/install_1/a/b.txt", "aa")}}, "/d/a.zip",
                                                "aa", map),
              IsError(tvl::error::Kind::Conflict, conflict));
  // A map without entries vouches for no source, so this copy is refused.
  EXPECT_THAT(install::validate_payload_sources({.entries = {copy("/s/x", "cc")}}, "/d/a.zip", "aa",
                                                install::SourceMap{}),
              IsError(tvl::error::Kind::Conflict, conflict));
  // A move carries no source fingerprint and reads nothing from the payload, so it passes although
  // its paths match neither the payload nor a map.
  EXPECT_TRUE(install::validate_payload_sources(
      {.entries = {{.operation = FileOp::move("/g/a", "/t/a"), .impact = "move"}}}, "/d/a.zip", "aa", {}));
}

TEST_F(PayloadChecks, SpaceCountsAMarginPerCopyOnTheNearestExistingParent) {
  // Each copy needs its size plus 4096 bytes, so three copies of one byte need 3 * 4097 = 12291.
  // The move adds nothing.
  const FilePlan plan{.entries = {copy("/a", "1"), copy("/b", "2"), copy("/c", "3"),
                                  {.operation = FileOp::move("/g/a", "/t/a"), .impact = "move"}}};
  tvl::runtime::CancellationToken token;
  // Neither folder exists, so the free space has to be asked of game_, the nearest parent that
  // does.
  const fs::path root = game_ / "not" / "yet";
  // 64 MiB of the free space are held back before the comparison. With 12291 bytes above them the
  // plan just fits; with one less it fails, and the message gives the available space without the
  // reserve.
  set_free_space((std::uint64_t{64} << 20) + 12291);
  TVL_EXPECT_OK(install::require_install_space(engine(), plan, root, token));
  set_free_space((std::uint64_t{64} << 20) + 12290);
  EXPECT_THAT(install::require_install_space(engine(), plan, root, token),
              IsError(tvl::error::Kind::Invalid, "磁盘空间不足：需要 12291 字节，可用 12290 字节"));
  // Space is still one byte short here, so the result also shows that cancellation is reported
  // ahead of the shortage.
  token.cancel();
  EXPECT_THAT(install::require_install_space(engine(), plan, root, token), tvl::test::IsErrorKind(tvl::error::Kind::Cancelled));
}

}  // namespace
