// Format detection, whole-file hashing and verification, the archive work
// lock and the RAR seam.

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "files/archive/archive.h"
#include "archive_fixtures.h"
#include "test_support.h"
#include "result_matchers.h"

namespace tvl::archive {
namespace {

namespace fs = std::filesystem;

// A name with a known suffix settles the format without a look at the content, so "Mod.ZIP"
// holding "not even read" is still zip. Other names are settled by the leading bytes: "x.bin" with
// zip bytes is zip. A .rar name is the exception among these rows, since its content must carry a
// RAR signature too. A bare tar under an unknown name is refused, while gzip and bzip2 data count
// as tar.
TEST(Detection, ByNameThenByContent) {
  tvl::test::TempDir tmp;
  const std::string zip = tvl::test::read_file(test::good("zip_py.zip"));
  const std::string tar = tvl::test::read_file(test::good("tar_py_ustar.tar"));
  const std::string sevenz = tvl::test::read_file(test::good("7z_copy.7z"));
  const std::string gz = tvl::test::read_file(test::good("tar_py.tar.gz"));
  const std::string bz = tvl::test::read_file(test::good("tar_py.tar.bz2"));
  // The lengths are spelled out because both signatures contain a NUL byte, at which the
  // constructor taking just a pointer would stop. 4 + 4 + 4 makes 12 here, and 4 + 3 + 4 makes 11
  // for the shorter signature below.
  const std::string rar5("Rar!\x1a\x07\x01\x00rest", 12);
  const std::string rar4("Rar!\x1a\x07\x00rest", 11);
  struct Case {
    const char* name;
    std::string content;
    const char* format;  // nullptr: refused with `error`
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"Mod.ZIP", "not even read", "zip"},
      {"pack.JAR", "", "zip"},
      {"modpack.mrpack", "", "zip"},
      {"data.pak", "", "zip"},
      {"file.7z", "", "7z"},
      {"mod.tar.xz", "", "tar"},
      {"mod.TGZ", "", "tar"},
      {"mod.tar.bz2", "", "tar"},
      {"x.rar", zip, nullptr, "RAR 文件头无效、已截断或不受支持"},
      {"x.bin", zip, "zip"},
      {"archive.data", rar5, "rar"},
      {"old.rar", rar4, "rar"},
      {"s.bin", sevenz, "7z"},
      {"g.bin", gz, "tar"},
      {"b.bin", bz, "tar"},
      {"short.bin", "PK\x03\x04\x00", nullptr, "无法识别归档格式: "},
      {"plain-tar.bin", tar, nullptr, "无法识别归档格式: "},
      {"noext", "", nullptr, "无法识别归档格式: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tmp / c.name;
    tvl::test::write_file(path, c.content);
    // detect_format_from gets the path for its name and the descriptor for its content, so the
    // file is opened here first even for rows whose name decides.
    auto fd = TVL_MUST(safe_fs::platform::open_regular(path));
    auto r = detect_format_from(path, fd.get());
    if (c.format != nullptr) {
      TVL_ASSERT_OK(r);
      EXPECT_EQ(*r, c.format);
    } else {
      ASSERT_FALSE(r);
      // An error text ending in ": " is a prefix that the full path of the file completes. The
      // path is known only at run time, so it is added here; the RAR text is compared as it
      // stands.
      const std::string expected = std::string(c.error).ends_with(": ") ? c.error + path.string() : c.error;
      EXPECT_EQ(r.error().detail(), expected);
      EXPECT_EQ(r.error().kind(), std::string_view(c.error).starts_with("RAR") ? error::Kind::UnsafeArchive
                                                                                : error::Kind::Unsupported);
    }
  }
}

// One descriptor serves every row and the cancelled run at the end. That works because each
// verification leaves the offset at 0; a row that left it at the end would make the next one hash
// nothing.
TEST(Hashing, DigestVerificationAndChangingFiles) {
  tvl::test::TempDir tmp;
  tvl::test::write_file(tmp / "f", "hello world");
  const std::string digest = util::sha256_bytes("hello world");
  runtime::CancellationToken token;
  EXPECT_EQ(TVL_MUST(hash_file_cancellable(tmp / "f", token)), digest);

  auto fd = TVL_MUST(safe_fs::platform::open_regular(tmp / "f"));
  struct Case {
    const char* name;
    std::string expected;
    bool ok;
  };
  // Hex digests must compare without regard to case. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"lower", digest, true},
      {"upper", upper, true},
      {"63 characters", digest.substr(0, 63), false},
      {"other", util::sha256_bytes("x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_open_file_with_work(fd.get(), c.expected, token);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().detail(), "载荷 SHA-256 在归档验证期间已变化");
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);  // rewound either way
  }

  // A file that reports 0 bytes and then yields more has grown under us.
  safe_fs::Fd grows(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(grows.valid());
  // Files in /proc report a length of 0 but still deliver text, which stands in for a file growing
  // between the size query and the reads.
  auto grew = hash_open_file(grows.get(), token);
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().kind(), error::Kind::Conflict);
  EXPECT_EQ(grew.error().detail(), "载荷文件长度在完整性校验期间已变化");

  // The token is shared by all the hashing above, so it can be cancelled only once those checks
  // are done. The descriptor is still good, which leaves the token as the reason for the failure.
  token.cancel();
  auto cancelled = hash_open_file(fd.get(), token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), error::Kind::Cancelled);
}

TEST(Listing, VerifiedListingChecksTheDigestBeforeDecoding) {
  const fs::path path = test::good("zip_py.zip");
  runtime::CancellationToken token;
  const std::string digest = TVL_MUST(hash_file_cancellable(path, token));
  auto listing = list_verified_archive(path, digest, token, test::system_env());
  TVL_ASSERT_OK(listing);
  // Verification must not alter the result: the listing made with a digest equals the plain
  // listing of the same file.
  EXPECT_EQ(*listing, TVL_MUST(list_archive_cancellable(path, token, test::system_env())));
  auto wrong = list_verified_archive(path, util::sha256_bytes("other"), token, test::system_env());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "载荷 SHA-256 在归档验证期间已变化");
}

TEST(Listing, RefusesLinksAndMissingFiles) {
  tvl::test::TempDir tmp;
  // The target is a good archive, so the refusal can come only from the path being a link.
  fs::create_symlink(test::good("zip_py.zip"), tmp / "link.zip");
  auto link = list_archive_cancellable(tmp / "link.zip", runtime::CancellationToken(), test::system_env());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind(), error::Kind::Denied);
  EXPECT_FALSE(list_archive_cancellable(tmp / "missing.zip", runtime::CancellationToken(), test::system_env()));
}

TEST(Listing, RunsWaitForTheLockAndCancelWhileWaiting) {
  const fs::path path = test::good("zip_py.zip");
  // Held by the test itself, so that both runs below have to wait for it.
  auto held = TVL_MUST(lock_archive_work(runtime::CancellationToken()));

  runtime::CancellationToken waiting;
  // std::launch::async forces a thread of its own. A deferred call would start at get(), after the
  // cancel, and would not wait at all. Each run has its own token, so cancelling this one leaves
  // the second waiting.
  auto cancelled =
      std::async(std::launch::async, [&] { return list_archive_cancellable(path, waiting, test::system_env()); });
  runtime::CancellationToken second_token;
  auto second =
      std::async(std::launch::async, [&] { return list_archive_cancellable(path, second_token, test::system_env()); });
  waiting.cancel();
  auto r = cancelled.get();  // returns although the lock is still held
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);

  // The lock must be released before second.get(), or that call would wait for a run that cannot
  // start.
  held.unlock();
  auto ok = second.get();
  TVL_EXPECT_OK(ok);
}

TEST(Listing, CancellationWinsOverTheReadersOutcome) {
  runtime::CancellationToken token;
  auto fd = TVL_MUST(safe_fs::platform::open_regular(test::bad("zip_overlap.zip")));
  auto p = TVL_MUST(Processing::create(std::nullopt, std::nullopt, 1 << 30, token, test::system_env()));
  // Cancelled after Processing has taken the token, so process_locked is what has to notice it.
  // The fixture comes from the bad set, and the reader's own complaint about it must not replace
  // Cancelled.
  token.cancel();
  auto r = process_locked(fd.get(), "zip", std::move(p), std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
}

TEST(Listing, UnknownFormatNameIsRefused) {
  auto fd = TVL_MUST(safe_fs::platform::open_regular(test::good("zip_py.zip")));
  auto p = TVL_MUST(
      Processing::create(std::nullopt, std::nullopt, 1 << 30, runtime::CancellationToken(), test::system_env()));
  // The descriptor holds a sound zip, so the refusal rests on the name "cab" alone: process_locked
  // trusts the format it is told and does not detect it again.
  auto r = process_locked(fd.get(), "cab", std::move(p), std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "不支持的归档格式");
}

class FakeCopy final : public RarCopy {
 public:
  explicit FakeCopy(fs::path p) : path_(std::move(p)) {}
  const fs::path& input_path() const override { return path_; }

 private:
  fs::path path_;
};

// Records what each of the two steps receives, so the test can tell that the digest reached
// snapshot() and that the copy made there is the one given to process(). No RAR data is decoded,
// and "/copy.rar" need not exist.
class FakeRar final : public RarBackend {
 public:
  Result<std::unique_ptr<RarCopy>> snapshot(int, const std::optional<std::string>& expected,
                                            const runtime::CancellationToken&) override {
    seen_expected = expected;
    return std::unique_ptr<RarCopy>(std::make_unique<FakeCopy>("/copy.rar"));
  }
  Result<void> process(const RarCopy& copy, Processing& p) override {
    seen_copy = copy.input_path();
    // The declared size of 2 matches the two bytes of "ok" that the reader delivers.
    return p.entry(ArchiveEntry{"from-rar.txt", false, 2, 0}, test::bytes_reader("ok"));
  }
  std::optional<std::string> seen_expected;
  fs::path seen_copy;
};

TEST(Listing, RarGoesThroughTheBackendHandedIn) {
  tvl::test::TempDir tmp;
  const fs::path path = tmp / "mod.rar";
  // A signature with four filler bytes is enough for detection; the fake backend supplies the
  // entry, so the rest of the file need not be valid.
  tvl::test::write_file(path, std::string("Rar!\x1a\x07\x01\x00rest", 12));
  runtime::CancellationToken token;

  auto without = list_archive_cancellable(path, token, test::system_env());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().detail(), "缺少已验证的 RAR 副本");

  FakeRar backend;
  const std::string digest = TVL_MUST(hash_file_cancellable(path, token));
  auto listing = list_verified_archive(path, digest, token, test::system_env(), &backend);
  TVL_ASSERT_OK(listing);
  EXPECT_EQ(listing->format, "rar");
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].path, "from-rar.txt");
  EXPECT_EQ(backend.seen_expected, digest);
  EXPECT_EQ(backend.seen_copy, "/copy.rar");

  // A copy without the backend that decodes it is no RAR support either.
  const FakeCopy copy("/copy.rar");
  auto fd = TVL_MUST(safe_fs::platform::open_regular(path));
  auto p = TVL_MUST(Processing::create(std::nullopt, std::nullopt, 1 << 30, token, test::system_env()));
  auto alone = process_locked(fd.get(), "rar", std::move(p), std::nullopt, &copy);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().detail(), "缺少已验证的 RAR 副本");
}


// The look at the heads alone takes every archive the full readers take,
// and never contradicts them: where it refuses a file, the full listing
// refuses it under the same key (a file damaged further in passes the
// heads and is refused by the listing only). A cancelled token ends it.
TEST(Heads, TakeWhatTheReadersTakeAndRefuseInTheirWords) {
  // Refusals are compared by presentation key. The debug texts are only printed when a check
  // fails, and may differ.
  const auto key_of = [](const AppError& e) { return e.presentation().key; };
  std::size_t refused = 0;
  for (const char* kind : {"good", "bad"}) {
    for (const auto& entry : fs::directory_iterator(test::fixture_dir() / kind)) {
      if (!entry.is_regular_file()) continue;
      const auto& path = entry.path();
      SCOPED_TRACE(path.filename().string());
      auto fd = TVL_MUST(safe_fs::platform::open_regular(path));
      const auto heads = check_readable(path, fd.get(), {});
      const auto listed = list_archive_cancellable(path, {}, test::system_env());
      // A good fixture that the listing refuses makes no demand here; a RAR would be such a case,
      // as no backend is passed.
      if (std::string_view(kind) == "good" && listed) { TVL_EXPECT_OK(heads); }
      // Heads that pass prove nothing about the rest of the file, so the listing may go either way
      // from here.
      if (heads) continue;
      ++refused;
      ASSERT_FALSE(listed) << "the heads refused what the readers take: " << heads.error().debug();
      EXPECT_EQ(key_of(heads.error()), key_of(listed.error())) << heads.error().debug() << " / " << listed.error().debug();
    }
  }
  // Guards the loop against passing emptily: without one refusal the key comparison would not have
  // run.
  EXPECT_GT(refused, 0u);

  runtime::CancellationToken quit;
  quit.cancel();
  auto fd = TVL_MUST(safe_fs::platform::open_regular(test::good("7z_copy.7z")));
  EXPECT_THAT(check_readable(test::good("7z_copy.7z"), fd.get(), quit), tvl::test::IsErrorKind(error::Kind::Cancelled));
}

}  // namespace
}  // namespace tvl::archive
