// The legacy preview: listing rules, the byte-exact archive as real ZIP
// readers see it, and the digest against a reference written in Python.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "publish_world.h"

namespace tvl::plugin_publish {
namespace {

using error::Kind;
using test::IsError;

// Checks what build_preview produces from a source, two package files and listing metadata: the
// ZIP bytes, the digest over the preview, and the JSON form that is read back. Metadata rules,
// source variants and id syntax are tested on their own. The archive is checked at fixed byte
// offsets with le32 and then by outside readers, so 7zz and python3 must be on the path. The
// digest is recomputed in Python from the written JSON, which ties it to the exact serialised form
// and not just to the values.
std::uint32_t le32(const std::string& b, std::size_t at) {
  // The bytes go through uint8_t because a negative char would be sign-extended and fill the upper
  // bits. The top byte is widened to 32 unsigned bits before its shift, so that a set high bit
  // does not land in an int's sign.
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// The text must not be longer than size: the expectation records a violation but does not stop,
// and the subtraction is unsigned.
std::string padded(std::string text, std::size_t size, char fill) {
  EXPECT_LE(text.size(), size);
  text.append(size - text.size(), fill);
  return text;
}

TEST(PublicationMetadata, RulesAreCheckedInOrderAndCountCharacters) {
  const auto base = test::listing();
  // Each case changes a fresh copy of the valid listing, so the cases are independent of one
  // another.
  const auto with = [&](auto change) {
    auto m = base;
    change(m);
    return m.validate();
  };
  constexpr auto kTexts = "Publication title/summary/description exceeds its bounds";
  constexpr auto kTags = "Publication tags must be distinct, nonempty, at most 5 x 20 characters";
  constexpr auto kIds = "Publication game IDs must be distinct positive integers, at most 10";
  std::string han160;
  // 160 of these characters take 480 bytes in UTF-8, so accepting them shows that the limit counts
  // characters.
  for (int i = 0; i < 160; ++i) han160 += "中";
  struct Case {
    std::string_view what;
    std::function<void(PublicationMetadata&)> change;
    const char* error;  // null: accepted
  };
  // A title of 2 to 160 characters passes, and surrounding blanks do not count: " a " fails as a
  // single letter. The NUL summary is built with an explicit length of 3, since the literal would
  // otherwise end at the NUL. With title and tags both broken the text error is reported, which
  // pins the order of the checks. Tags are compared with case, so "Tag" and "tag" are distinct.
  const Case cases[] = {
      {"2-character title", [](auto& m) { m.title = "ab"; }, nullptr},
      {"160 Chinese characters", [&](auto& m) { m.title = han160; }, nullptr},
      {"161 characters", [](auto& m) { m.title = std::string(161, 'a'); }, kTexts},
      {"1 character", [](auto& m) { m.title = "a"; }, kTexts},
      {"one letter between blanks", [](auto& m) { m.title = " a "; }, kTexts},
      {"tab in title", [](auto& m) { m.title = "a\tb"; }, kTexts},
      {"U+0085 in title", [](auto& m) { m.title = "a\u0085b"; }, kTexts},
      {"empty summary and description", [](auto& m) { m.summary.clear(); m.description.clear(); }, nullptr},
      {"500-character summary", [](auto& m) { m.summary = std::string(500, 's'); }, nullptr},
      {"501-character summary", [](auto& m) { m.summary = std::string(501, 's'); }, kTexts},
      {"50,001-character description", [](auto& m) { m.description = std::string(50'001, 'd'); }, kTexts},
      {"NUL in summary", [](auto& m) { m.summary = std::string("a\0b", 3); }, kTexts},
      {"title and tags broken", [](auto& m) { m.title = "a"; m.tags = {""}; }, kTexts},
      {"no tags", [](auto& m) { m.tags.clear(); }, nullptr},
      {"tags differing in case", [](auto& m) { m.tags = {"Tag", "tag"}; }, nullptr},
      {"six tags", [](auto& m) { m.tags = {"a", "b", "c", "d", "e", "f"}; }, kTags},
      {"equal tags", [](auto& m) { m.tags = {"a", "a"}; }, kTags},
      {"tag with a leading blank", [](auto& m) { m.tags = {" a"}; }, kTags},
      {"21-character tag", [](auto& m) { m.tags = {std::string(21, 't')}; }, kTags},
      {"no game ids", [](auto& m) { m.game_ids.clear(); }, nullptr},
      {"eleven game ids", [](auto& m) { m.game_ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }, kIds},
      {"game id 0", [](auto& m) { m.game_ids = {0}; }, kIds},
      {"repeated game id", [](auto& m) { m.game_ids = {4, 4}; }, kIds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) { EXPECT_THAT(with(c.change), IsError(Kind::Invalid, c.error)); }
    else TVL_EXPECT_OK(with(c.change));
  }
}

TEST(PublicationArchive, IsTheFixedStoredZipWhateverTheTimeZone) {
  auto small = test::manifest_adapter("demo");
  small.install_roots.resize(1);
  // Parsing and writing the manifest again drops its layout, leaving room to pad it. Trailing
  // blanks keep it valid JSON at exactly 1000 bytes.
  const auto compact = TVL_MUST(json::to_text(TVL_MUST(json::parse(TVL_MUST(plugins::manifest_text(small))))));
  const auto adapter = padded(compact, 1000, ' ');
  const auto skill = padded(test::package_skill("demo"), 500, 'x');
  const auto build = [&] {
    return build_preview(test::draft_source(), "demo", test::package_files("demo", adapter, skill), test::listing(),
                         test::test_site());
  };
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // ZIP entries carry a local date and time without a zone, so an archive stamped through the
  // local clock could differ between the two builds. tzset has to run after each change of TZ for
  // the C library to take it up.
  TVL_ASSIGN_OR_FAIL(auto tokyo, build());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TVL_ASSIGN_OR_FAIL(auto utc, build());
  EXPECT_EQ(tokyo.archive, utc.archive);
  const auto& zip = utc.archive;
  // The size follows from the ZIP layout. The entries take 30 + 12 + 1000 = 1042 and 30 + 8 + 500
  // = 538 bytes, which puts the second local header at 1042 and the central directory at 1580. The
  // directory adds 46 + 12 and 46 + 8, and the end record 22, making 1714.
  ASSERT_EQ(zip.size(), 1714u);
  EXPECT_EQ(le32(zip, 1042), 0x04034B50u);
  EXPECT_EQ(le32(zip, 1580), 0x02014B50u);
  // The end record is the last 22 bytes, and its field at offset 16 holds the start of the central
  // directory.
  EXPECT_EQ(le32(zip, 1714 - 22 + 16), 1580u);
  EXPECT_EQ(utc.preview.package.archive_size, 1714u);
  EXPECT_EQ(utc.preview.package.archive_sha256, util::sha256_bytes(zip));
  EXPECT_EQ(utc.preview.package.archive_name, "demo-1.0.0.zip");

  test::TempDir dir;
  test::write_file(dir / "a.zip", zip);
  const auto listing = test::run_shell("7zz l -slt " + (dir / "a.zip").string());
  ASSERT_EQ(listing.status, 0) << listing.out;
  EXPECT_EQ(listing.out.find("Path = adapter.json") != std::string::npos &&
                listing.out.find("Path = SKILL.md") != std::string::npos,
            true)
      << listing.out;
  std::size_t stored = 0, dated = 0;
  // The search position moves inside the condition, and the increment steps past the match just
  // counted; without it the same match would be found forever.
  for (std::size_t at = 0; (at = listing.out.find("Method = Store", at)) != std::string::npos; ++at) ++stored;
  for (std::size_t at = 0; (at = listing.out.find("Modified = 1980-01-01 00:00:00", at)) != std::string::npos; ++at) ++dated;
  EXPECT_EQ(stored, 2u) << listing.out;
  EXPECT_EQ(dated, 2u) << listing.out;
  // Listing reads just the headers; this run also unpacks the entries and checks them against
  // their CRCs.
  EXPECT_EQ(test::run_shell("7zz t " + (dir / "a.zip").string() + " >/dev/null").status, 0);
  const auto python = test::run_shell(
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16), len(z.read(i)))' " +
      (dir / "a.zip").string());
  // Compression type 0 means stored, and the upper half of the external attributes holds the Unix
  // mode, here a regular file with 0644.
  EXPECT_EQ(python.out,
            "adapter.json 0 (1980, 1, 1, 0, 0, 0) 0o100644 1000\n"
            "SKILL.md 0 (1980, 1, 1, 0, 0, 0) 0o100644 500\n");
}

TEST(PublicationPreview, DigestEqualsThePythonReferenceForBothSourceKinds) {
  auto meta = test::listing();
  // These characters test the JSON escaping: control characters, quotes and backslashes have to be
  // escaped, while DEL and non-ASCII letters stay as they are. One differing byte would change the
  // digest.
  meta.summary = "tab\there, DEL\x7f, bell\x07, quote \" and \\ — 中文 é";
  meta.description = "line\nfeed\r\x01\x1f\b\f end";
  const PublicationSource sources[] = {
      test::draft_source(),
      {InstalledSource{"demo", "external", "txn_" + std::string(32, 'c')}},
  };
  test::TempDir dir;
  for (const auto& source : sources) {
    TVL_ASSIGN_OR_FAIL(auto built, build_preview(source, "demo", test::package_files("demo"), meta, test::test_site()));
    EXPECT_EQ(built.preview.package.draft_id.has_value(), source.draft() != nullptr);
    TVL_ASSIGN_OR_FAIL(auto text, json::to_text(built.preview));
    // For an installed source the draft id is written as an explicit null and not left out. The
    // digest covers the written members, so leaving it out would change the result.
    if (source.installed()) {
      EXPECT_NE(text.find(R"("draftId":null)"), std::string::npos);
    }
    test::write_file(dir / "preview.json", text);
    // The digest is the SHA-256 of a label, a zero byte and the compact JSON array of source and
    // package. Python keeps the members in the order of the file, so their order is part of the
    // digest as well.
    const auto reference = test::run_shell(
        "python3 -c 'import sys,json,hashlib\n"
        "p=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
        "c=lambda v: json.dumps(v,ensure_ascii=False,separators=(\",\",\":\")).encode()\n"
        "print(hashlib.sha256(b\"tvl.plugin-publication.v1\\0[\"+c(p[\"source\"])+b\",\"+c(p[\"package\"])+b\"]\").hexdigest())' " +
        (dir / "preview.json").string());
    ASSERT_EQ(reference.status, 0);
    // Python's print adds the newline that is appended here.
    EXPECT_EQ(reference.out, built.preview.digest + "\n");
    // Reading the written preview gives it back.
    EXPECT_EQ(TVL_MUST(json::from_text<PublicationPreview>(text)), built.preview);
  }
}

TEST(PublicationPreview, BuildsDeterministicallyAndRefusesMisorderedOrMisdescribedFiles) {
  TVL_ASSIGN_OR_FAIL(auto a, build_preview(test::draft_source(), "demo", test::package_files("demo"), test::listing(),
                                           test::test_site()));
  TVL_ASSIGN_OR_FAIL(auto b, build_preview(test::draft_source(), "demo", test::package_files("demo"), test::listing(),
                                           test::test_site()));
  EXPECT_EQ(a.archive, b.archive);
  EXPECT_EQ(a.preview, b.preview);
  auto other = test::listing();
  // The listing goes into the digest but not into the archive: one more character in the
  // description changes the first and leaves the second alone.
  other.description += "!";
  TVL_ASSIGN_OR_FAIL(auto c, build_preview(test::draft_source(), "demo", test::package_files("demo"), other,
                                           test::test_site()));
  EXPECT_NE(c.preview.digest, a.preview.digest);
  EXPECT_EQ(c.preview.package.archive_sha256, a.preview.package.archive_sha256);
  EXPECT_EQ(a.preview.package.destination, test::test_site().endpoint);

  constexpr auto kFiles = "Publication file name, size or digest is invalid";
  auto files = test::package_files("demo");
  auto swapped = files;
  // Just the names are exchanged, while text, size and hash stay in place, so each position is
  // tied to one file name.
  std::swap(swapped[0].name, swapped[1].name);
  EXPECT_THAT(build_preview(test::draft_source(), "demo", swapped, test::listing(), test::test_site()),
              IsError(Kind::Invalid, kFiles));
  auto upper = files;
  // Upper-case hex denotes the same hash, yet it is refused: the written form has to be the
  // lower-case one. toupper needs the cast, as a negative char is outside its domain.
  for (auto& ch : upper[1].sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_THAT(build_preview(test::draft_source(), "demo", upper, test::listing(), test::test_site()),
              IsError(Kind::Invalid, kFiles));
  auto sized = files;
  sized[0].size += 1;
  EXPECT_THAT(build_preview(test::draft_source(), "demo", sized, test::listing(), test::test_site()),
              IsError(Kind::Invalid, kFiles));
}

TEST(PublicationPreview, TheReaderRefusesExtraKeysThreeFilesAndMissingSize) {
  TVL_ASSIGN_OR_FAIL(auto built, build_preview(test::draft_source(), "demo", test::package_files("demo"),
                                               test::listing(), test::test_site()));
  TVL_ASSIGN_OR_FAIL(auto value, json::to_value(built.preview));
  // Each variant is a copy of the same value with one change, so a refusal can be traced to that
  // change.
  auto extra = value;
  extra.add("more", 1);
  auto three = value;
  auto& files = three.find("package")->find("files")->items();
  files.push_back(files[0]);
  auto sizeless = value;
  auto& members = sizeless.find("package")->members();
  std::erase_if(members, [](const json::Member& m) { return m.key == "archiveSize"; });
  auto no_draft_id = value;
  // A missing draftId reads as absent, unlike a missing archiveSize, which is an error.
  std::erase_if(no_draft_id.find("package")->members(), [](const json::Member& m) { return m.key == "draftId"; });
  for (const auto* bad : {&extra, &three, &sizeless}) {
    EXPECT_THAT(json::from_value<PublicationPreview>(*bad), IsError(Kind::Json, ::testing::_));
  }
  TVL_ASSIGN_OR_FAIL(auto read, json::from_value<PublicationPreview>(no_draft_id));
  EXPECT_FALSE(read.package.draft_id);
}

TEST(PublicationSource, InstalledWithoutDeploymentReadsAsAbsentAndDiffersFromOneWithIt) {
  TVL_ASSIGN_OR_FAIL(auto read, json::from_text<PublicationSource>(R"({"slug":"demo","kind":"installed","source":"external"})"));
  ASSERT_TRUE(read.installed());
  EXPECT_FALSE(read.installed()->deployment_transaction_id);
  // Members may arrive in any order and the transaction may be missing, but writing uses one fixed
  // order and an explicit null.
  EXPECT_EQ(TVL_MUST(json::to_text(read)), R"({"kind":"installed","slug":"demo","source":"external","deploymentTransactionId":null})");
  PublicationSource with{InstalledSource{"demo", "external", "txn_1"}};
  EXPECT_NE(read, with);
  // The refused forms are an unknown kind, a draft without its kind, a draft without its write
  // transaction, and a complete draft with one member too many.
  for (const auto* bad : {R"({"kind":"other"})", R"({"draftId":"d","writeTransactionId":"w"})",
                          R"({"kind":"draft","draftId":"d"})", R"({"kind":"draft","draftId":"d","writeTransactionId":"w","x":1})"}) {
    EXPECT_THAT(json::from_text<PublicationSource>(bad), IsError(Kind::Json, ::testing::_)) << bad;
  }
}

TEST(PublicationIds, HavePrefixUnderscoreAnd32LowerCaseHexDigits) {
  const std::string hex(32, 'a');
  TVL_EXPECT_OK(validate_id("draft_" + hex, "draft"));
  // "drafts" plus 32 digits has the right total length but an s where the underscore belongs.
  // "publish_" is well formed and fails because the caller asked for the draft prefix.
  for (const auto& bad : {"draft_" + std::string(31, 'a'), "draft_" + std::string(33, 'a'), "draft_A" + std::string(31, 'a'),
                          "drafts" + hex, "publish_" + hex}) {
    EXPECT_THAT(validate_id(bad, "draft"), IsError(Kind::Invalid, "Publication/provenance ID is invalid")) << bad;
  }
}

}  // namespace
}  // namespace tvl::plugin_publish
