// The import reads its archive (the copy, the digest and a tar's walk)
// before it takes the write lock, so that other changes of files do not
// wait behind a large archive; what that read proved must still hold for
// the file as it stands once the lock is taken.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "files/transaction/write_lock.h"
#include "mods/imports/import_points.h"
#include "mods/imports/imports.h"
#include "real_tar.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::imports {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

class ImportLock : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    picks = base_ / "picks";
    fs::create_directories(picks);
  }
  // A gzip tar of one file of `size` bytes that do not compress, made by tar.
  fs::path real_tar_gz(const std::string& name, std::size_t size) {
    return testing::real_tar(base_, picks, name, "-czf", size);
  }
  std::vector<fs::path> scratch_entries() const {
    std::vector<fs::path> out;
    const auto dir = layout().staging() / "import-scratch";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  // Whether another thread takes the write lock at once.
  static bool lock_free_elsewhere() {
    bool took = false;
    std::thread([&] { took = transaction::try_write_lock().has_value(); }).join();
    return took;
  }

  fs::path picks;
};

// While a tar is copied and walked, and once it was read whole, another
// change of files takes the write lock at once; the import then plans it.
TEST_F(ImportLock, TheArchiveIsReadWithoutHoldingTheWriteLock) {
  const auto path = real_tar_gz("mod.tar.gz", 600 * 1024);
  std::vector<std::string> held_at;
  int chunks = 0;
  import_points::ScopedHook hook([&](std::string_view point) {
    const bool copying = point == import_points::kAfterCopyChunk && ++chunks == 2;
    if ((copying || point == import_points::kAfterRead) && !lock_free_elsewhere()) held_at.emplace_back(point);
  });
  TVL_ASSIGN_OR_FAIL(auto preview, plan_import_archive(engine(), path));
  EXPECT_GE(chunks, 2);
  EXPECT_EQ(held_at, std::vector<std::string>{});
  EXPECT_EQ(preview.sha256, util::sha256_bytes(test::read_file(path)));
  EXPECT_FALSE(preview.archive_problem);
  EXPECT_EQ(status_of(preview.plan.id), "planned");
}

// The source changed after the read, before the write lock: written to,
// replaced by another file of the same bytes, or its time set back after a
// write of the same size. Each is refused as a source changed since it was
// read (the file the import holds open, replaced, has no link left: not a
// file of several links); nothing is planned and no scratch is left.
TEST_F(ImportLock, ASourceChangedAfterTheReadIsRefusedUnderTheLock) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& picked);
    Kind kind = Kind::Conflict;
    const char* refusal = "Import source changed while reading; retained scratch is not approved";
  } cases[] = {
      {"appended to",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
      {"replaced by a copy",
       [](const fs::path& p) {
         const fs::path copy = p.string() + ".copy";
         fs::copy_file(p, copy);
         fs::rename(copy, p);
       }},
      {"rewritten in place, its time set back",
       [](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = real_tar_gz(fmt::format("m{}.tar.gz", &c - cases), 200 * 1024);
    import_points::ScopedHook hook([&](std::string_view point) {
      if (point == import_points::kAfterRead) c.change(path);
    });
    const auto refused = plan_import_archive(engine(), path);
    EXPECT_THAT(refused, IsError(c.kind, c.refusal));
    if (!refused) {
      EXPECT_EQ(refused.error().presentation().key, "import.source_changed");
    }
    EXPECT_EQ(scratch_entries(), std::vector<fs::path>{});
    EXPECT_EQ(count("file_transactions"), 0);
    EXPECT_EQ(count("desktop_archive_imports"), 0);
  }
}

}  // namespace
}  // namespace tvl::imports
