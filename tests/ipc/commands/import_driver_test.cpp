// The import of a local archive through the built tolvane-headless. On a
// small data disk (a real tmpfs mounted for the test; skipped where this
// process may not mount) the scratch copy keeps the space every large
// writer leaves free, a refusal says so in the import's own words and
// leaves nothing staged, and the next start removes the scratch no plan can
// apply any more. Files that are no archive, a folder and a path with
// nothing there are told in words.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plan_driver.h"
#include "seven_zip_fixture.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kReserve = 64 * kMiB;

std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * (st.f_frsize ? st.f_frsize : st.f_bsize);
}

class ImportSpace : public PlanDriverTest {
 protected:
  void SetUp() override {
    collector_.route("/api/v0/events", test::HttpServer::text(200, "{}"));
    const auto data = driver.data_dir();
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=160m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here";
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(started());
  }
  // Started, with its start-up done (the first answer comes after it).
  void started() {
    ASSERT_NO_FATAL_FAILURE(start());
    ok("list_mod_library", R"({"gameId":"game_a"})");
  }
  void TearDown() override {
    driver.finish();
    if (mounted_) ::umount2(driver.data_dir().c_str(), MNT_DETACH);
  }

  // Fills the data disk (with a file outside the manager's own folders)
  // until `left` bytes are free.
  void leave_free(std::uint64_t left) {
    const auto filler = driver.data_dir() / "filler.bin";
    const std::uint64_t now = free_bytes(driver.data_dir());
    struct stat st {};
    const std::uint64_t have = ::stat(filler.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t size = have + now - left;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (size < have) ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    else ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  // A picked file of `size` bytes on the home's own disk.
  fs::path picked(const std::string& name, std::uint64_t size) {
    const auto path = driver.home() / "picked" / name;
    test::write_file(path, std::string(size, 'p'));
    return path;
  }

  // The import's answer, and the least free space the data disk had while
  // it ran (sampled from another thread).
  std::pair<test::HeadlessAnswer, std::uint64_t> import_watching(const fs::path& file) {
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> least = free_bytes(driver.data_dir());
    std::thread watch([&] {
      while (!done) {
        least = std::min<std::uint64_t>(least, free_bytes(driver.data_dir()));
        std::this_thread::yield();
      }
    });
    auto answer = driver.call("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(file.string())));
    done = true;
    watch.join();
    return {answer, least};
  }

  std::vector<fs::path> scratch() const {
    std::vector<fs::path> out;
    const auto root = driver.data_dir() / "staging" / "import-scratch";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    return out;
  }

  bool mounted_ = false;
};

bool has_cjk(std::string_view text) {
  // Every CJK ideograph and kana is a three-byte sequence led by E3–E9.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xE3 && b <= 0xE9;
  });
}

// The case the users met: 48 MiB onto a disk with 96 MiB free (so only
// 32 MiB may be used), and a disk already under its reserve, each refused
// before a byte is written, under the import's key, in English without a
// Chinese word; nothing is left staged, now or after the next start. An
// archive that fits is staged and never takes the disk below the reserve.
TEST_F(ImportSpace, TheScratchCopyKeepsTheReserveAndARefusalLeavesNothing) {
  const struct {
    const char* name;
    std::uint64_t free;
    std::uint64_t size;
    bool fits;
  } cases[] = {
      {"48 MiB onto 96 MiB free", 96 * kMiB, 48 * kMiB, false},
      {"a disk under its reserve", 40 * kMiB, 16 * kMiB, false},
      {"8 MiB onto 96 MiB free", 96 * kMiB, 8 * kMiB, true},
  };
  const auto catalog = parsed(test::read_file(test::source_dir() / "src" / "base" / "error" / "catalog.json"));
  const std::string english = text_of(*catalog.find("import.no_space"), "en");
  ASSERT_FALSE(english.empty());
  EXPECT_FALSE(has_cjk(english));
  std::string kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(leave_free(c.free));
    const auto before = free_bytes(driver.data_dir());
    const auto file = picked(fmt::format("{}.zip", c.size / kMiB), c.size);
    const auto [answer, least] = import_watching(file);
    ASSERT_EQ(answer.ok, c.fits) << answer.value;
    if (c.fits) {
      EXPECT_GE(least, kReserve);
      kept = text_of(*parsed(answer).find("plan"), "id");
      continue;
    }
    // Nothing of the copy was written (the log may add a line).
    EXPECT_GE(least + kMiB, before);
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), "import.no_space") << answer.value;
    const auto* args = refusal.find("args");
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(text_of(*args, "name"), file.filename().string());
    EXPECT_EQ(text_of(*args, "needed"), std::to_string(2 * c.size + 4096));
    for (const char* arg : {"name", "needed", "available"}) EXPECT_FALSE(has_cjk(text_of(*args, arg))) << arg;
    if (c.free < kReserve) { EXPECT_EQ(text_of(*args, "available"), "0"); }
    EXPECT_EQ(scratch(), std::vector<fs::path>{});
  }
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(scratch().size(), 1u);
  const auto waiting = scratch().front();

  // The next start: scratch an older run left without a plan, and one whose
  // plan failed, go; the plan still waiting for review keeps its own.
  const auto failed = [&] {
    const auto [answer, least] = import_watching(picked("failed.zip", kMiB));
    EXPECT_TRUE(answer.ok) << answer.value;
    return text_of(*parsed(answer).find("plan"), "id");
  }();
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(run_sql(fmt::format("UPDATE file_transactions SET status='failed' WHERE id='{}'", failed)));
  test::write_file(driver.data_dir() / "staging" / "import-scratch" / "6a1f0c2e-5b7d-4e21-9c3a-0d8e7f6b5a49" / "old.zip",
                   std::string(kMiB, 'o'));
  ASSERT_EQ(scratch().size(), 3u);
  ASSERT_NO_FATAL_FAILURE(started());
  EXPECT_EQ(scratch(), std::vector<fs::path>{waiting});
  EXPECT_EQ(status_of(kept), "planned");
}


class ImportWords : public PlanDriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PlanDriverTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  test::HeadlessAnswer import(const fs::path& path) {
    return driver.call("plan_import_archive", fmt::format(R"({{"path":{}}})", test::json_quote(path.string())));
  }
};

// A text named as a zip, random bytes named as a 7z, a zip and a tar.gz cut
// short are copied and planned as any import is, and the preview carries,
// keyed, the very refusal Install gives the same file (the member list of
// its staged copy), so the review can say it before anything is filed. A
// whole zip or tar.gz carries none. Discarded, each review's plan is
// retired and its copy goes: nothing is left below staging, also after the
// next start.
TEST_F(ImportWords, AFileThatIsNoReadableArchiveIsToldAtImportInInstallsWords) {
  const auto picked = driver.home() / "picked";
  if (!test::make_zip(driver.home() / "zip-work", {{"Data/a.esp", std::string(30000, 'a')}}, picked / "whole.zip"))
    GTEST_SKIP() << "no 7zz";
  const std::string whole = test::read_file(picked / "whole.zip");
  test::write_file(picked / "cut.zip", whole.substr(0, whole.size() / 2));
  test::write_file(picked / "text.zip", "this is not an archive");
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  test::write_file(picked / "noise.7z", noise);
  fs::create_directories(driver.home() / "tar-work");
  test::write_file(driver.home() / "tar-work" / "noise.bin", std::string(noise) + noise + noise);
  const auto tar = fmt::format("tar -czf '{}' -C '{}' noise.bin", (picked / "whole.tar.gz").string(),
                               (driver.home() / "tar-work").string());
  ASSERT_EQ(std::system(tar.c_str()), 0) << tar;
  const std::string whole_tgz = test::read_file(picked / "whole.tar.gz");
  test::write_file(picked / "cut.tar.gz", whole_tgz.substr(0, whole_tgz.size() / 2));
  const struct {
    const char* name;
    std::string key;  // empty: none
  } cases[] = {
      {"text.zip", "archive.not_archive"}, {"noise.7z", "archive.not_archive"}, {"cut.zip", "archive.damaged"},
      {"cut.tar.gz", "archive.damaged"},   {"whole.zip", ""},                   {"whole.tar.gz", ""},
  };
  std::vector<std::string> plans;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = import(picked / c.name);
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto preview = parsed(answer);
    plans.push_back(text_of(*preview.find("plan"), "id"));
    EXPECT_EQ(status_of(plans.back()), "planned");
    const auto* problem = preview.find("archiveProblem");
    if (c.key.empty()) {
      EXPECT_EQ(problem, nullptr) << answer.value;
      continue;
    }
    ASSERT_NE(problem, nullptr) << answer.value;
    EXPECT_EQ(text_of(*problem, "key"), c.key);
    // What Install says of the same bytes.
    const auto& entries = preview.find("plan")->find("entries")->items();
    ASSERT_EQ(entries.size(), 1u);
    const std::string staged = text_of(*entries.front().find("operation"), "src");
    const auto listed =
        driver.call("list_archive_members", fmt::format(R"({{"artifactPath":{}}})", test::json_quote(staged)));
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(text_of(parsed(listed), "key"), c.key) << listed.value;
  }

  // Every review discarded, refused or not: nothing is left below staging,
  // at once and after the next start.
  const auto staged_files = [&] {
    std::vector<fs::path> out;
    const auto staging = driver.data_dir() / "staging";
    if (fs::exists(staging))
      for (const auto& e : fs::recursive_directory_iterator(staging))
        if (!e.is_directory()) out.push_back(e.path());
    return out;
  };
  ASSERT_FALSE(staged_files().empty());
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan);
    ok("discard_import", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan)));
    EXPECT_EQ(status_of(plan), "failed");
  }
  EXPECT_EQ(staged_files(), std::vector<fs::path>{});
  driver.finish();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(staged_files(), std::vector<fs::path>{});
  for (const auto& plan : plans) EXPECT_EQ(status_of(plan), "failed");
}

// A discard of an import whose staged copy was replaced by a link since
// follows nothing, and is told in the window's language with the way out;
// with the link gone, the discard goes through.
TEST_F(ImportWords, ADiscardOverACopyReplacedByALinkSaysWhatToDo) {
  const auto picked = driver.home() / "picked";
  test::write_file(picked / "Cover.zip", "not read as an archive at import");
  const auto answer = import(picked / "Cover.zip");
  ASSERT_TRUE(answer.ok) << answer.value;
  const auto preview = parsed(answer);
  const std::string plan = text_of(*preview.find("plan"), "id");
  const auto& entries = preview.find("plan")->find("entries")->items();
  ASSERT_EQ(entries.size(), 1u);
  const fs::path copy = fs::path(text_of(*entries.front().find("operation"), "src")).parent_path();
  const auto elsewhere = driver.home() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "keep.txt", "the user's");
  fs::remove_all(copy);
  fs::create_directory_symlink(elsewhere, copy);

  const auto refused = driver.call("discard_import", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan)));
  EXPECT_FALSE(refused.ok);
  const auto refusal = parsed(refused);
  EXPECT_EQ(text_of(refusal, "key"), "import.link_in_path") << refused.value;
  EXPECT_EQ(text_of(refusal, "message"), "权限被拒绝: Import paths cannot contain symbolic links");
  EXPECT_EQ(shown_in(refusal, "en"),
            "A path of this import is, or goes through, a symbolic link, which the app never follows. Pick the file "
            "at its real place, or remove the link that replaced the import's copy, then try again.");
  EXPECT_EQ(shown_in(refusal, "zh-CN"), "导入路径不能包含符号链接");
  EXPECT_EQ(test::read_file(elsewhere / "keep.txt"), "the user's");

  fs::remove(copy);
  ok("discard_import", fmt::format(R"({{"transactionId":{}}})", test::json_quote(plan)));
  EXPECT_EQ(status_of(plan), "failed");
}

// A folder picked for import, whatever its name, is told that an archive
// file is needed; a path with nothing there is named, not answered with the
// system's "No such file or directory (os error 2)"; a path typed relative,
// a name the import cannot take and a file of another type are named too,
// not told in the checks' own English. Nothing is planned.
TEST_F(ImportWords, AFolderOrAMissingFileIsToldInWords) {
  const auto home = driver.home() / "picked";
  fs::create_directories(home / "MyMods");
  fs::create_directories(home / "Packed.zip");
  const struct {
    fs::path path;
    std::string key;
  } cases[] = {
      {home / "MyMods", "import.folder"},
      {home / "Packed.zip", "import.folder"},
      {home / "gone.zip", "import.missing"},
      {home / "no-folder" / "gone.zip", "import.missing"},
      {"picked/gone.zip", "import.not_absolute"},
      {home / ".." / "picked" / "gone.zip", "import.not_absolute"},
      {home / ".hidden.zip", "import.bad_filename"},
      {home / "notes.txt", "import.not_archive_type"},
      {home / "old.tar", "import.not_archive_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto answer = import(c.path);
    EXPECT_FALSE(answer.ok);
    const auto refusal = parsed(answer);
    EXPECT_EQ(text_of(refusal, "key"), c.key) << answer.value;
    EXPECT_EQ(member(refusal, "args"), fmt::format(R"({{"path":{}}})", test::json_quote(c.path.string())));
    EXPECT_EQ(answer.value.find("os error"), std::string::npos) << answer.value;
  }
  auto db = db::Db::open(driver.database());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->conn()->query_row<std::int64_t>("SELECT count(*) FROM file_transactions").value_or(-1), 0);
}

}  // namespace
}  // namespace tvl::commands
