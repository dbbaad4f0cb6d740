// Staging the output of compress and extract entries with the real 7-Zip.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/archive/archive.h"
#include "files/archive_compress/archive_compress.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "seven_zip_fixture.h"
#include "test_env.h"
#include "test_support.h"
#include "files/transaction_archive/transaction_archive.h"
#include "result_matchers.h"

namespace tvl::transaction::archive_ops {
namespace {

namespace pf = safe_fs::platform;

const fs::path kTmpDir = test::use_private_tmpdir();

class StageTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here with layout_ still empty; gtest then leaves out the test body,
  // which would dereference it.
  void SetUp() override {
    auto& sz = test::SevenZipStandIn::instance();
    if (sz.real_7zz().empty()) GTEST_SKIP() << "no 7zz on this machine";
    env_.set_resource_dir(sz.resource_dir());
    // The setting lives in a shared object, so it is made afresh for each test rather than
    // inherited from the last one.
    sz.use(test::SevenZipStandIn::Real);
    // Expected paths and messages are built from base_, so links in the temporary path are
    // resolved before anything is derived from it.
    base_ = fs::canonical(tmp_.path());
    auto layout = storage::AppPaths::create(base_ / "data");
    TVL_ASSERT_OK(layout);
    layout_.emplace(*layout);
    src_ = base_ / "game" / "pack";
    fs::create_directories(src_ / "textures");
    test::write_file(src_ / "readme.txt", "read me");
    test::write_file(src_ / "textures" / "a.dds", std::string(70'000, 'a'));
  }

  // Reads the folder as it is now, so a test that changes the source must call this beforehand to
  // hold a stale plan. A failure is recorded, and the empty fingerprint lets the caller run on to
  // its own assertions.
  Fingerprint planned_tree() {
    auto fp = tree_fingerprint(*layout_, src_, src_);
    TVL_EXPECT_OK(fp);
    return fp ? *fp : Fingerprint{};
  }

  pf::StagingDirectory staging(const std::string& name) {
    auto dir = pf::StagingDirectory::create(base_ / name);
    TVL_EXPECT_OK(dir);
    return std::move(*dir);
  }

  // An archive of the source folder, made by the compression under test.
  fs::path make_archive(const std::string& format) {
    auto dir = staging("make-" + format);
    // Only the extension of the destination matters here: the archive is taken from the staging
    // directory, and this helper puts nothing at x.<format>.
    auto out = stage_output(*layout_, env_,
                            {FileOp::compress(src_, base_ / ("x." + format)), {}, planned_tree(), "add"},
                            planned_tree(), dir);
    TVL_EXPECT_OK(out);
    const fs::path kept = base_ / ("pack." + format);
    // Moves the archive out of the staging directory, which is local to this function, so that
    // callers depend on base_ alone.
    fs::rename(out->path, kept);
    return kept;
  }

  test::TempDir tmp_;
  fs::path base_;
  fs::path src_;
  // Empty until SetUp has run, because creating it can fail and needs base_.
  std::optional<storage::AppPaths> layout_;
  test::TestEnv env_;
};

TEST_F(StageTest, CompressPacksTheFolderUnderItsOwnName) {
  for (const char* format : {"7z", "zip"}) {
    SCOPED_TRACE(format);
    auto dir = staging(std::string("stage-") + format);
    const Fingerprint source = planned_tree();
    const PlannedEntry entry{FileOp::compress(src_, base_ / "game" / (std::string("out.") + format)), std::nullopt,
                             source, "add"};
    auto out = stage_output(*layout_, env_, entry, source, dir);
    TVL_ASSERT_OK(out);
    // The staged file takes the destination's extension, so out.7z is staged as payload.7z.
    EXPECT_EQ(out->path, dir.path() / (std::string("payload.") + format));
    auto again = file_fingerprint(out->path);
    ASSERT_TRUE(again);
    EXPECT_EQ(out->fingerprint, *again);
    // The snapshot is gone once 7-Zip is done with it.
    EXPECT_TRUE(fs::is_empty(dir.path() / "input"));

    runtime::CancellationToken token;
    auto listing = archive::list_archive_cancellable(out->path, token, env_);
    TVL_ASSERT_OK(listing);
    bool saw_file = false;
    for (const auto& e : listing->entries) {
      // A folder may be listed with or without a trailing slash, so both spellings pass; an entry
      // such as pack2/x would not.
      EXPECT_TRUE(e.path == "pack" || e.path == "pack/" || e.path.starts_with("pack/")) << e.path;
      // Finding the name is not enough: the listed size must also match the 70,000 bytes SetUp
      // wrote.
      if (e.path == "pack/textures/a.dds") saw_file = e.size == 70'000;
    }
    EXPECT_TRUE(saw_file);
  }
}

TEST_F(StageTest, CompressRefusals) {
  const Fingerprint source = planned_tree();
  const std::uint64_t reserve = safe_fs::kMinimumReserve;  // what available_data_space keeps back
  // An empty `meddle` leaves the source alone, and `text` is compared as a prefix of the error
  // detail.
  struct Case {
    const char* name;
    std::optional<Fingerprint> source;
    std::uint64_t usable;
    std::function<void(const fs::path&)> meddle;  // after the plan's fingerprint
    std::string text;
  } cases[] = {
      {"no planned fingerprint", std::nullopt, 1ull << 30, nullptr, "缺少归档源的预览指纹"},
      {"8,191 bytes free", source, 8'191, nullptr, "磁盘空间不足：需要 8192 字节，可用 8191 字节"},
      {"less than the source and the reserve", source, source.size + 8'191, nullptr,
       fmt::format("磁盘空间不足：需要 {} 字节，可用 {} 字节", source.size, source.size - 1)},
      {"a file added since the plan", source, 1ull << 30,
       [](const fs::path& s) { test::write_file(s / "new.txt", "n"); },
       "不能确认事务文件的身份，已保留原位等待恢复: " + src_.string()},
      {"a file grown since the plan", source, 1ull << 30,
       [](const fs::path& s) { test::write_file(s / "readme.txt", "read me, please"); },
       "不能确认事务文件的身份，已保留原位等待恢复: " + src_.string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `source` was fingerprinted before the loop, so a change made here leaves the plan describing
    // an older folder.
    if (c.meddle) c.meddle(src_);
    auto dir = staging("refuse" + std::to_string(n++));
    // A fresh environment per case keeps the limited free space away from env_ and from the next
    // case.
    test::TestEnv env;
    env.set_resource_dir(env_.resource_dir());
    // The reserve is added because it is held back again when space is measured. In the third case
    // a source of 70,007 bytes would give 78,198 usable, and the message reports 70,006 available,
    // which is 8,192 less.
    env.set_free_space("/", c.usable + reserve);
    const PlannedEntry entry{FileOp::compress(src_, base_ / "game" / "out.zip"), std::nullopt, c.source, "add"};
    auto out = stage_output(*layout_, env, entry, c.source, dir);
    ASSERT_FALSE(out);
    // A changed source is caught at whichever file first exceeds what the
    // plan recorded, so only the folder is fixed in the message.
    EXPECT_TRUE(out.error().detail().starts_with(c.text)) << out.error().detail();
    // Nothing of the snapshot is left, and no destination was written.
    EXPECT_FALSE(fs::exists(dir.path() / "input" / "pack"));
    EXPECT_FALSE(fs::exists(base_ / "game" / "out.zip"));
    // Restores the planned content so that the next case is refused for its own reason. Removing a
    // file that is not there returns false and does not throw.
    fs::remove(src_ / "new.txt");
    test::write_file(src_ / "readme.txt", "read me");
  }
}

TEST_F(StageTest, ExtractKeepsTheVerifiedTree) {
  const fs::path archive = make_archive("zip");
  auto planned = file_fingerprint(archive);
  ASSERT_TRUE(planned);
  auto dir = staging("extract");
  const PlannedEntry entry{FileOp::extract(archive, base_ / "game" / "unpacked"), std::nullopt, *planned, "add"};
  auto out = stage_output(*layout_, env_, entry, *planned, dir);
  TVL_ASSERT_OK(out);
  EXPECT_EQ(out->path, dir.path() / "payload");
  // The archive carries the folder's own name, so its files sit one level down, under
  // payload/pack.
  EXPECT_EQ(test::read_file(out->path / "pack" / "readme.txt"), "read me");
  auto tree = tree_fingerprint(*layout_, out->path, entry.operation.dst);
  ASSERT_TRUE(tree);
  EXPECT_EQ(out->fingerprint, *tree);
}

TEST_F(StageTest, ExtractRefusesAnArchiveReplacedSinceThePlan) {
  const fs::path archive = make_archive("7z");
  auto planned = file_fingerprint(archive);
  ASSERT_TRUE(planned);
  const fs::path other = make_archive("zip");
  // The path stays pack.7z while its bytes become those of the zip, so only the content can give
  // the replacement away.
  fs::rename(other, archive);
  auto dir = staging("replaced");
  const PlannedEntry entry{FileOp::extract(archive, base_ / "game" / "unpacked"), std::nullopt, *planned, "add"};
  auto out = stage_output(*layout_, env_, entry, *planned, dir);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().detail(), "载荷 SHA-256 在归档验证期间已变化");
  EXPECT_FALSE(fs::exists(dir.path() / "payload"));
}

TEST_F(StageTest, AHungSevenZipIsStoppedByTheWatchdog) {
  // Must run while Real is selected, since it needs a working 7-Zip.
  const fs::path archive = make_archive("zip");
  auto planned = file_fingerprint(archive);
  ASSERT_TRUE(planned);
  const Fingerprint tree = planned_tree();
  struct Case {
    const char* name;
    PlannedEntry entry;
    // The archive's file fingerprint for extract, the folder's tree fingerprint for compress.
    Fingerprint source;
  } cases[] = {
      {"extract", {FileOp::extract(archive, base_ / "game" / "unpacked"), std::nullopt, *planned, "add"}, *planned},
      {"compress", {FileOp::compress(src_, base_ / "game" / "hung.zip"), std::nullopt, tree, "add"}, tree},
  };
  auto& sz = test::SevenZipStandIn::instance();
  // Declared before `env`, which holds its address, so that it is destroyed after it.
  runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
  test::TestEnv env(&rt);
  env.set_resource_dir(env_.resource_dir());
  StageOptions options;
  options.seven_zip_limit = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sz.use(test::SevenZipStandIn::Sleep);
    auto dir = staging(std::string("hung-") + c.name);
    auto out = stage_output(*layout_, env, c.entry, c.source, dir, options);
    // Comes before the assertions, because a failing ASSERT returns at once and would leave Sleep
    // selected.
    sz.use(test::SevenZipStandIn::Real);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().detail(), "7-Zip 运行超过时间上限，已停止");
    // The process may take a moment to disappear after the error is returned, hence the wait.
    // Without a recorded pid this check is passed over.
    if (auto pid = sz.recorded_pid()) {
      EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(*pid); }));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "payload"));
    // Extract stages to payload and compress to payload.zip; both names are checked in both cases.
    EXPECT_FALSE(fs::exists(dir.path() / "payload.zip"));
  }
}

}  // namespace
}  // namespace tvl::transaction::archive_ops
