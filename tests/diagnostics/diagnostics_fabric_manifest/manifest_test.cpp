// The JAR manifest reader over JARs written by Python's zipfile (and bytes
// patched after it), made once per run by make_jars.py.

#include "diagnostics/diagnostics_fabric_manifest/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "test_support.h"

namespace tvl::diagnostics::fabric_manifest {
namespace {

namespace fs = std::filesystem;

// Reads JAR files through inspect and compares the outcome and metadata that come back. The script
// runs once for the suite and fills a temporary directory held by a static pointer, so the
// fixture's tests share the same files and must not change them. The helper read turns a JAR name
// into a descriptor and a measured size, which is what inspect takes. The /dev/null test skips
// that helper to pass sizes of its own choosing, and the plain test at the end calls the byte and
// name rules directly.
class ManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the script runs, since its path goes into the command.
    dir_ = new test::TempDir("tvl-jars-");
    const auto script = test::source_dir() / "tests/diagnostics/diagnostics_fabric_manifest/make_jars.py";
    // The single quotes keep a path with spaces in it one argument for the shell.
    const std::string command = fmt::format("python3 '{}' suite '{}'", script.string(), dir_->path().string());
    // A failed assertion leaves just this function, and the message then shows the command that
    // was run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Manifest read(const std::string& name) {
    const fs::path path = dir_->path() / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT would not compile here, because it returns without a value and this helper returns
    // a Manifest.
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    ::fstat(fd, &st);
    // The size is handed over beside the descriptor, so the reader works with the caller's
    // measurement.
    Manifest m = inspect(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    return m;
  }

  static test::TempDir* dir_;
};
test::TempDir* ManifestTest::dir_ = nullptr;

TEST_F(ManifestTest, OutcomesOfTheCases) {
  // Neighbouring rows show where the outcomes part: unicode-other.jar is Present but
  // unicode-manifest.jar is Invalid, and max-entries.jar is Present but over-entries.jar is
  // Limited. A new limit or rule in the reader should get a row on both sides of it.
  const struct {
    const char* jar;
    Outcome outcome;
  } cases[] = {
      {"deflated.jar", Outcome::Present},
      {"stored.jar", Outcome::Present},
      {"no-manifest.jar", Outcome::Absent},
      {"nested-manifest.jar", Outcome::Absent},
      {"other-case.jar", Outcome::Absent},
      {"commented.jar", Outcome::Present},
      {"appended.jar", Outcome::Invalid},
      {"prepended.jar", Outcome::Invalid},
      {"second-end.jar", Outcome::Invalid},
      {"two-manifests.jar", Outcome::Invalid},
      {"zip64-other.jar", Outcome::Invalid},
      {"unicode-other.jar", Outcome::Present},
      {"unicode-manifest.jar", Outcome::Invalid},
      {"encrypted.jar", Outcome::Invalid},
      {"bzip2.jar", Outcome::Invalid},
      {"directory.jar", Outcome::Invalid},
      {"symlink.jar", Outcome::Invalid},
      {"bad-crc.jar", Outcome::Invalid},
      {"descriptor.jar", Outcome::Present},
      {"descriptor-bare.jar", Outcome::Present},
      {"max-size.jar", Outcome::Present},
      {"over-size.jar", Outcome::Limited},
      {"ratio.jar", Outcome::Limited},
      {"json-schema-2.jar", Outcome::Invalid},
      {"json-no-version.jar", Outcome::Invalid},
      {"json-upper-id.jar", Outcome::Invalid},
      {"json-short-id.jar", Outcome::Invalid},
      {"json-long-id.jar", Outcome::Invalid},
      {"json-space-version.jar", Outcome::Invalid},
      {"json-long-version.jar", Outcome::Invalid},
      {"json-dash-version.jar", Outcome::Invalid},
      {"json-bom.jar", Outcome::Invalid},
      {"json-empty.jar", Outcome::Invalid},
      {"json-array.jar", Outcome::Invalid},
      {"json-duplicate-id.jar", Outcome::Invalid},
      {"json-trailing.jar", Outcome::Invalid},
      {"json-build-version.jar", Outcome::Present},
      {"json-leading-space.jar", Outcome::Present},
      {"max-entries.jar", Outcome::Present},
      {"over-entries.jar", Outcome::Limited},
      {"big-directory.jar", Outcome::Limited},
      {"empty.jar", Outcome::Absent},
      {"short.jar", Outcome::Invalid},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what names the failing JAR.
    SCOPED_TRACE(c.jar);
    EXPECT_EQ(read(c.jar).outcome, c.outcome);
  }
}

TEST_F(ManifestTest, APresentManifestGivesItsIdAndVersion) {
  // The extra parentheses are needed: the preprocessor would take the comma inside the braces as
  // one between macro arguments.
  EXPECT_EQ(read("deflated.jar").metadata, (Metadata{"example", "1.0.0"}));
  EXPECT_EQ(read("json-build-version.jar").metadata, (Metadata{"my_mod-2", "1.0.0+build.5"}));
}

TEST_F(ManifestTest, AFileOfFourGibibytesIsLimitedUnread) {
  // Reads from /dev/null end at once, so no content can lead to Limited; it has to come from the
  // size, here 4,294,967,296 bytes. With a size of 100 the promised bytes are not there, which
  // gives Invalid.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(inspect(fd, std::uint64_t{1} << 32).outcome, Outcome::Limited);
  // A size that no longer matches the file is a file that changed.
  EXPECT_EQ(inspect(fd, 100).outcome, Outcome::Invalid);
  ::close(fd);
}

TEST(ManifestRules, ExtraFieldsAndIds) {
  // The same bytes pass with false and fail with true, so the second argument alone decides.
  const std::uint8_t unicode[] = {0x75, 0x70, 1, 0, 1};
  EXPECT_TRUE(check_extra(unicode, false));
  EXPECT_FALSE(check_extra(unicode, true));
  const std::uint8_t zip64[] = {0x01, 0x00, 0, 0};
  EXPECT_FALSE(check_extra(zip64, false));
  // In a ZIP extra field the data follows a two-byte id and a two-byte length, low byte first.
  // This length says 4 but a single byte follows.
  const std::uint8_t short_record[] = {0x34, 0x12, 4, 0, 1};
  EXPECT_FALSE(check_extra(short_record, false));
  // A length of 0 ends the record after four bytes, and the one byte left is too short to be
  // another header.
  const std::uint8_t left_over[] = {0x34, 0x12, 0, 0, 9};
  EXPECT_FALSE(check_extra(left_over, false));
  // An empty field holds no record to refuse, so it passes even with the stricter flag.
  EXPECT_TRUE(check_extra({}, true));
  EXPECT_TRUE(valid_mod_id("my_mod-2"));
  EXPECT_FALSE(valid_mod_id("2mod"));
  EXPECT_TRUE(valid_mod_version("1.0.0+build.5"));
  EXPECT_FALSE(valid_mod_version("_1"));
}

}  // namespace
}  // namespace tvl::diagnostics::fabric_manifest
