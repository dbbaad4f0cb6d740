/*
 * Runs the util helpers against real files, pipes, signals and kernel mappings, checking ids, time
 * text, SHA-256, hex checks, atomic writes and copies, folder listing and huge-page marking. Tests
 * that touch the disk work in temporary folders of their own and resolve the root first, because
 * the writers refuse links on the way to a target. The write forms sit in one table, so the same
 * content and refusal checks run over each of them. Only the signal counter is shared state at
 * file scope, and one test uses it, so the tests can run in any order.
 */
#include "platform/safe_fs/safe_fs.h"
#include "platform/util/util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "test_support.h"
#include "result_matchers.h"

namespace fs = std::filesystem;
using namespace tvl;

namespace {

// Resolves links in the temporary folder's own path. The writers refuse a target reached through a
// linked folder, so on a system whose temp root is itself a link, the unresolved path would fail
// for the wrong reason.
fs::path real_temp(const test::TempDir& t) { return fs::canonical(t.path()); }

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// dot sorts before letters, which puts a ".previous_" file ahead of "a.json" at index 0.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ids, PrefixAndThirtyTwoHexDigits) {
  const std::regex shape("conv_[0-9a-f]{32}");
  // One at a time, and a thousand from one draw of random bytes.
  std::vector<std::string> one_by_one;
  for (int i = 0; i < 1000; ++i) one_by_one.push_back(util::new_id("conv"));
  // Both ways of making ids go through the same checks, so the batch form cannot drift from the
  // single one in shape or uniqueness.
  for (const auto& ids : {one_by_one, util::new_ids("conv", 1000)}) {
    ASSERT_EQ(ids.size(), 1000u);
    std::set<std::string> seen;
    for (const auto& id : ids) {
      // "conv_" takes 5 characters and the hex digits 32, which makes 37.
      ASSERT_EQ(id.size(), 37u);
      ASSERT_TRUE(std::regex_match(id, shape)) << id;
      // The digits are a UUID without its hyphens. Digit 12 holds the version and digit 16 the
      // variant, whose top two bits are 10, hence one of 8, 9, a or b; the 5 skips the prefix.
      EXPECT_EQ(id[5 + 12], '4');  // version nibble
      EXPECT_TRUE(std::string_view("89ab").find(id[5 + 16]) != std::string_view::npos);
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
  }
  EXPECT_TRUE(util::new_ids("trash", 0).empty());
  // The length follows the prefix: "msg_" is 4 characters, plus 32 digits.
  EXPECT_EQ(util::new_id("msg").size(), 36u);
  EXPECT_TRUE(std::regex_match(util::random_uuid(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(Time, Formats) {
  using namespace std::chrono;
  const sys_seconds whole = sys_days(year(2026) / 3 / 9) + hours(14) + minutes(5) + seconds(7);
  EXPECT_EQ(util::format_timestamp(whole), "2026-03-09T14:05:07.000Z");
  // The fraction is cut to milliseconds, not rounded: 42 ms and 999 us stay .042 and do not become
  // .043.
  EXPECT_EQ(util::format_timestamp(whole + milliseconds(42) + microseconds(999)), "2026-03-09T14:05:07.042Z");
  // Half a second before the epoch. The seconds must be floored to -1, leaving a fraction of +500
  // ms; dividing towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(util::format_timestamp(sys_seconds(seconds(-1)) + milliseconds(500)), "1969-12-31T23:59:59.500Z");
  EXPECT_TRUE(std::regex_match(util::format_timestamp(system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The fraction is written in groups of three digits, as few as hold it exactly: none for 0,
  // three for 42'000'000, six for 42'100'000, and nine once a single nanosecond is set. Trailing
  // zeros inside a group stay, as in .042100.
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-03-09T14:05:07+00:00"},
      {42'000'000, "2026-03-09T14:05:07.042+00:00"},
      {42'100'000, "2026-03-09T14:05:07.042100+00:00"},
      {42'100'001, "2026-03-09T14:05:07.042100001+00:00"},
  };
  const auto secs = whole.time_since_epoch().count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::format_offset_time(secs, c.nanos), c.text);
  }
}

// The dates sit where day counting tends to slip. 1969-12-31 must be -1; 2000-03-01 is 10957 + 31
// + 29 = 11017, which counts the leap day of a century year divisible by 400; 1600 lies far on the
// negative side.
TEST(Time, DaysFromCivilAcrossEpochLeapDaysAndCenturies) {
  const struct {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  } cases[] = {{1970, 1, 1, 0}, {1969, 12, 31, -1}, {2000, 3, 1, 11017}, {2024, 2, 29, 19782}, {1600, 1, 1, -135140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(util::days_from_civil(c.y, c.m, c.d), c.days);
  }
}

TEST(Sha256, StandardVectorsAndBufferBoundaries) {
  EXPECT_EQ(util::sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::sha256_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  test::TempDir tmp;
  // The sizes lie on both sides of the read buffer: empty, one byte, one short of full, exactly
  // full, one over, and several full reads with a partial last one. A final chunk that is dropped
  // or hashed twice shows at one of them.
  const std::size_t sizes[] = {0, 1, util::kHashBufferBytes - 1, util::kHashBufferBytes,
                               util::kHashBufferBytes + 1, 3 * util::kHashBufferBytes + 17};
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The product alone repeats every 256 bytes; mixing in the shifted index changes the pattern
    // along the file, so chunks hashed twice or out of order would give another digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 7));
    test::write_file(tmp / "f", content);
    int fd = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto h = util::sha256_reader(fd);
    ::close(fd);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, util::sha256_bytes(content));
  }
  EXPECT_FALSE(util::sha256_reader(-1));
  // The overload that takes a read callback must hand on the callback's own error, not a digest of
  // what was read so far.
  auto failing = util::sha256_reader([](std::span<std::uint8_t>) -> Result<std::size_t> {
    return fail(AppError::io_errno(EIO, error::op("read", "test reader")));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind(), error::Kind::Io);
}

TEST(Hex, ExactlyThatManyDigitsOfEitherCase) {
  const std::string lower = util::sha256_bytes("abc");
  std::string upper = lower;
  // toupper is undefined for negative values other than EOF, so the char is made unsigned first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string text;
    std::size_t digits;
    bool hex;
  } cases[] = {
      {lower, 64, true},
      {upper, 64, true},
      {lower.substr(0, 63), 64, false},
      {lower + "0", 64, false},
      {lower.substr(0, 63) + "g", 64, false},
      {lower.substr(0, 63) + " ", 64, false},
      {lower.substr(0, 32), 32, true},
      {"", 0, true},
  };
  // The length has to match exactly, so 63 or 65 digits fail for 64 even when each is valid. Empty
  // text with zero digits passes, since nothing in it breaks the rule.
  for (const auto& c : cases) EXPECT_EQ(util::is_hex(c.text, c.digits), c.hex) << c.text << " / " << c.digits;
}

// Written from a signal handler while the test thread reads it, hence atomic. It counts
// deliveries, not sends: a standard signal that is already pending is not queued again.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST(Sha256, InterruptedReadsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Only the write end is non-blocking. The read end must block so that signals interrupt it,
  // while a blocking write into a full pipe would hang the test if the reader had already given
  // up.
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  Result<std::string> hash = fail(AppError::other("not run"));
  pthread_t reader_thread{};
  std::thread reader([&] {
    // Stored before the started flag is set, so once the main thread sees the flag the handle is
    // valid for pthread_kill. It stays valid until the join, even if the reader has returned.
    reader_thread = ::pthread_self();
    started = true;
    hash = util::sha256_reader(p[0]);
    done = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return started.load(); }));
  // Signals while the reader waits on the empty pipe; keep going until a
  // good number have landed (or the reader gave up).
  test::wait_until([&] {
    if (done) return true;
    ::pthread_kill(reader_thread, SIGUSR1);
    // The wait's own result is not checked here; the count is asserted after the join, when the
    // pipe is closed and the old handler restored.
    return g_signals.load() >= 20;
  });
  // More than a Linux pipe holds by default (64 KiB), so the data passes in several writes and
  // reads, with signals landing between and during them.
  const std::string data(300000, 'x');
  std::size_t off = 0;
  while (off < data.size() && !done) {
    ssize_t n = ::write(p[1], data.data() + off, data.size() - off);
    // A full pipe gives -1, which leaves the offset alone, and the loop tries again. The read end
    // stays open until after the join, so these writes cannot raise SIGPIPE.
    if (n > 0) off += static_cast<std::size_t>(n);
    ::pthread_kill(reader_thread, SIGUSR1);
  }
  ::close(p[1]);
  // The join works only because the write end was closed before it: the reader hashes until end of
  // file, which a pipe reports once no writer is left.
  reader.join();
  ::close(p[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(g_signals.load(), 20);
  TVL_ASSERT_OK(hash);
  EXPECT_EQ(*hash, util::sha256_bytes(data));
}

// atomic_write and its unflushed form take the same steps.
using Writer = Result<void> (*)(const fs::path&, std::string_view);
// The held-folder form, through the folder opened as the path form opens it.
Result<void> write_in_held_folder(const fs::path& path, std::string_view bytes) {
  // The opened parent lives in this local until the function returns, so the handle passed below
  // stays open during the write. Missing folders are created here, since the write itself receives
  // only the held folder and the last name.
  const auto dir = TVL_TRY(safe_fs::platform::parent(path, safe_fs::OnMissing::Create));
  return util::atomic_write_unsynced_at(dir.dir.get(), dir.name, path, bytes);
}
// Tests loop over this table and also derive expected counts from its size, so a new write form
// added here gets the same checks.
const std::pair<const char*, Writer> kWriters[] = {{"atomic_write", &util::atomic_write},
                                                   {"atomic_write_unsynced", &util::atomic_write_unsynced},
                                                   {"atomic_write_unsynced_at", &write_in_held_folder}};

TEST(AtomicWrite, KeepsThePreviousContent) {
  for (const auto& [label, write] : kWriters) {
    SCOPED_TRACE(label);
    // A fresh folder for each writer, because the file counts below start from nothing.
    test::TempDir tmp;
    const auto base = real_temp(tmp);

    ASSERT_TRUE(write(base / "new/dir/a.json", "one"));
    EXPECT_EQ(test::read_file(base / "new/dir/a.json"), "one");
    EXPECT_EQ(names_in(base / "new/dir"), std::vector<std::string>{"a.json"});

    ASSERT_TRUE(write(base / "new/dir/a.json", "two"));
    EXPECT_EQ(test::read_file(base / "new/dir/a.json"), "two");
    auto names = names_in(base / "new/dir");
    ASSERT_EQ(names.size(), 2u);
    // The replaced content is kept beside the target under a random name. The first write had
    // nothing to keep, so two writes leave two files.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.previous_[0-9a-f]{32})"))) << names[0];
    EXPECT_EQ(test::read_file(base / "new/dir" / names[0]), "one");

    ASSERT_TRUE(write(base / "new/dir/a.json", ""));
    EXPECT_EQ(test::read_file(base / "new/dir/a.json"), "");
    // Empty content is a normal replacement, not a deletion. It adds a second kept file: a.json
    // plus the copies holding "one" and "two".
    EXPECT_EQ(names_in(base / "new/dir").size(), 3u);
  }
}

TEST(SyncVolumes, FlushesEachFileSystemOnceAndNamesAMissingPath) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  std::vector<fs::path> written;
  for (int i = 0; i < 3; ++i) {
    written.push_back(base / fmt::format("e{}", i) / "manifest.json");
    ASSERT_TRUE(util::atomic_write_unsynced(written.back(), "m"));
  }
  TVL_EXPECT_OK(util::sync_volumes(written));
  TVL_EXPECT_OK(util::sync_volumes({}));
  for (const auto& p : written) EXPECT_EQ(test::read_file(p), "m");

  // The folder "gone" is not created, so the whole call must fail although the three earlier paths
  // are fine, and the error has to say which path it was.
  written.push_back(base / "gone" / "manifest.json");
  auto missing = util::sync_volumes(written);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug().find("gone"), std::string::npos) << missing.error().debug();
}

TEST(AtomicWrite, RefusesLinksAndSpecialFiles) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "real.txt", "real");
  fs::create_symlink(base / "real.txt", base / "link.txt");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);

  for (const auto& [label, write] : kWriters)
    for (const char* name : {"link.txt", "fifo"}) {
      SCOPED_TRACE(fmt::format("{} {}", label, name));
      auto r = write(base / name, "new");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail(), "不支持移动链接或特殊文件");
    }
  EXPECT_TRUE(fs::is_symlink(base / "link.txt"));
  EXPECT_EQ(test::read_file(base / "real.txt"), "real");
  // A refused write leaves its temporary file with the complete new bytes, so the content is not
  // lost. With two refused names and three writers that is six files.
  int temps = 0;
  for (const auto& n : names_in(base))
    if (n.rfind(".metadata_", 0) == 0) {
      ++temps;
      EXPECT_EQ(test::read_file(base / n), "new");
    }
  // One left by each writer for each refused name.
  EXPECT_EQ(temps, static_cast<int>(2 * std::size(kWriters)));

  // A link on the way to the target is never followed.
  fs::create_directory(base / "dir");
  fs::create_directory_symlink(base / "dir", base / "dirlink");
  EXPECT_FALSE(util::atomic_write(base / "dirlink/x.txt", "y"));
  // The refusal alone would not show where the bytes went; an empty folder shows that nothing was
  // written through the link.
  EXPECT_TRUE(fs::is_empty(base / "dir"));
}

TEST(AtomicCopy, NeverOverwritesAndKeepsPermissions) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  test::write_file(base / "src.bin", big);
  ASSERT_EQ(::chmod((base / "src.bin").c_str(), 0640), 0);

  ASSERT_TRUE(util::atomic_copy(base / "src.bin", base / "out/copy.bin"));
  EXPECT_EQ(test::read_file(base / "out/copy.bin"), big);
  struct stat st {};
  ASSERT_EQ(::stat((base / "out/copy.bin").c_str(), &st), 0);
  // The mask drops the file type bits from the mode. 0640 differs from the 0644 that a new file
  // gets under the common umask of 022, so a match means the source's mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  test::write_file(base / "existing", "keep me");
  auto onto = util::atomic_copy(base / "src.bin", base / "existing");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().kind(), error::Kind::Io);
  EXPECT_EQ(test::read_file(base / "existing"), "keep me");

  fs::create_symlink(base / "src.bin", base / "src-link");
  auto from_link = util::atomic_copy(base / "src-link", base / "from-link");
  ASSERT_FALSE(from_link);
  EXPECT_EQ(from_link.error().detail(), "只允许打开普通文件");
  // Refusing the source must leave no empty or partial file under the destination name.
  EXPECT_FALSE(fs::exists(base / "from-link"));

  ASSERT_TRUE(util::atomic_copy(base / "existing", base / "empty-check"));
  test::write_file(base / "empty", "");
  ASSERT_TRUE(util::atomic_copy(base / "empty", base / "empty-copy"));
  EXPECT_EQ(fs::file_size(base / "empty-copy"), 0u);
}

TEST(CopyDir, CopiesTreesAndStopsAtLinks) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "src/a/b/c.txt", "c");
  test::write_file(base / "src/top.txt", "top");
  fs::create_directories(base / "src/empty");

  ASSERT_TRUE(util::copy_dir(base / "src", base / "dst"));
  EXPECT_EQ(test::read_file(base / "dst/a/b/c.txt"), "c");
  EXPECT_EQ(test::read_file(base / "dst/top.txt"), "top");
  EXPECT_TRUE(fs::is_directory(base / "dst/empty"));
  // A second copy onto the same destination is an error, not a merge.
  EXPECT_EQ(util::copy_dir(base / "src", base / "dst").error().kind(), error::Kind::Io);  // exists

  fs::create_symlink(base / "src/top.txt", base / "src/a/link");
  auto linked = util::copy_dir(base / "src", base / "dst2");
  ASSERT_FALSE(linked);
  // The link makes the copy fail instead of being skipped, and the message carries its full source
  // path. The test promises nothing about entries copied before it was met.
  EXPECT_EQ(linked.error().kind(), error::Kind::Denied);
  EXPECT_EQ(linked.error().detail(), "拒绝复制链接或特殊文件: " + (base / "src/a/link").string());
  EXPECT_FALSE(fs::exists(base / "dst2/a/link"));
}

TEST(ListDirShallow, SortedByBytesAndBounded) {
  test::TempDir tmp;
  const auto base = real_temp(tmp);
  test::write_file(base / "file", "x");
  auto of_file = util::list_dir_shallow(base / "file", 2000);
  ASSERT_TRUE(of_file);
  EXPECT_TRUE(of_file->empty());
  auto missing = util::list_dir_shallow(base / "missing", 2000);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  fs::create_directories(base / "many");
  // The files are created in falling order, f2999 first, so creation order cannot pass for sorted
  // order. Getting f0000 to f1999 back shows that the limit applies to the sorted names, not to
  // whichever 2000 entries were read first.
  for (int i = 0; i < 3000; ++i) test::write_file(base / "many" / fmt::format("f{:04}", 2999 - i), "");
  auto many = util::list_dir_shallow(base / "many", 2000);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2000u);
  EXPECT_EQ(many->front().name, "f0000");
  EXPECT_EQ(many->back().name, "f1999");

  fs::create_directories(base / "mixed/sub");
  test::write_file(base / "mixed/a", "12345");
  test::write_file(base / "mixed/B", "");
  fs::create_directory_symlink(base / "mixed/sub", base / "mixed/link");
  const std::string raw_name = "bad\xFF";
  test::write_file(base / "mixed" / raw_name, "");
  // UTIME_OMIT leaves the access time alone. The modification time gets 5 ms, which must appear as
  // .005 in the entry.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base / "mixed/a").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto mixed = util::list_dir_shallow(base / "mixed", 2000);
  ASSERT_TRUE(mixed);
  std::vector<std::string> order;
  for (const auto& e : *mixed) order.push_back(e.name);
  // Byte order puts "B" (0x42) before "a" (0x61). The byte 0xFF is not valid UTF-8, so that name
  // comes back with U+FFFD in its place, the three bytes EF BF BD.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "bad\xEF\xBF\xBD", "link", "sub"}));
  const auto& a = (*mixed)[1];
  EXPECT_EQ(a.size, 5u);
  EXPECT_FALSE(a.is_dir);
  EXPECT_EQ(a.path, (base / "mixed/a").string());
  EXPECT_EQ(a.modified, "2023-11-14T22:13:20.005+00:00");
  EXPECT_FALSE((*mixed)[3].is_dir);  // a link to a directory is not a directory
  EXPECT_TRUE((*mixed)[4].is_dir);

  auto text = json::to_text(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fmt::format(R"({{"name":"a","path":"{}","is_dir":false,"size":5,"modified":"2023-11-14T22:13:20.005+00:00"}})",
                               (base / "mixed/a").string()));
}

}  // namespace

namespace {

// Whether the kernel marked every page of [from, to) for huge pages
// ("hg" among the VmFlags of the mappings holding it).
bool marked_huge(std::uintptr_t from, std::uintptr_t to) {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  std::uintptr_t start = 0, end = 0;
  bool inside = false;
  std::uintptr_t covered = 0;
  while (std::getline(maps, line)) {
    // A mapping starts with a line such as "7f00-7f80 rw-p". The hyphen is needed besides the hex
    // digit, because field names like "Anonymous:" also begin with one.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos) {
      start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
      inside = start < to && end > from;
    } else if (inside && line.starts_with("VmFlags:")) {
      if (line.find(" hg") == std::string::npos) return false;
      // Adds only the part of this mapping that lies in the range. For 2 to 6 MiB over mappings 0
      // to 4 and 4 to 8, it adds 2 and 2, and the total of 4 equals the range; an unmapped gap
      // would leave it short.
      covered += std::min(end, to) - std::max(start, from);
    }
  }
  return covered == to - from;
}

}  // namespace

TEST(PreferHugePages, MarksOnlyWholeHugePagesOfALargeRoom) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const struct {
    const char* name;
    std::size_t held;
    std::size_t room;
    bool marked;
  } cases[] = {
      {"a large room", 100, 16 << 20, true},
      {"a large room after a large text", 6 << 20, 16 << 20, true},
      // One byte under the threshold: wherever the allocator puts the text,
      // the room holds a whole huge page (its start, 100 bytes past a
      // 16-byte boundary, is never on one), so the case proves something.
      // A page less would leave none when the block starts just past a
      // huge-page boundary, as large blocks often do.
      {"a room below the threshold", 100, util::kHugeRoom - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.held, 'x');
    text.reserve(c.held + c.room);
    util::prefer_huge_pages(text);
    EXPECT_EQ(text, std::string(c.held, 'x'));
    const auto start = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
    const auto end = reinterpret_cast<std::uintptr_t>(text.data() + text.capacity());
    // The start is rounded up and the end down to 2 MiB, leaving the whole huge pages of the spare
    // room. A start 100 bytes past 2 MiB gives 4 MiB, and an end 100 bytes past 18 MiB gives 18
    // MiB.
    const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = end & ~(kHuge - 1);
    // An empty range would count as marked, since zero bytes covered equals zero bytes asked for,
    // so it has to be ruled out first.
    ASSERT_GT(to, from);
    EXPECT_EQ(marked_huge(from, to), c.marked);
    // What the text holds, and the pages before the first whole huge page,
    // are left as they were.
    if (from - 4096 >= reinterpret_cast<std::uintptr_t>(text.data())) {
      EXPECT_FALSE(marked_huge(from - 4096, from));
    }
    // Fills exactly the reserved room, so the marked pages are really written to and must still
    // behave as ordinary memory.
    text.append(c.room, 'y');
    EXPECT_EQ(text.size(), c.held + c.room);
  }
}
