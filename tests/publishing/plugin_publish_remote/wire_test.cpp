// The legacy wire without a network: result reading, the key search, the
// site's records, upload addresses and the three decisions.

#include <gtest/gtest.h>

#include <string>

#include "publish_world.h"
#include "publishing/plugin_publish_remote/connection.h"
#include "publishing/plugin_publish_remote/wire.h"

namespace tvl::plugin_publish_remote {
namespace {

using error::Kind;
using test::IsError;

// Both parse_result and identity report their failures with this single text, so the message alone
// does not tell which check refused.
constexpr auto kUncertain = "Brennix请求失败或结果不确定，请核对发布记录后继续；不会自动重发";

json::Value parsed(std::string_view text) { return TVL_MUST(json::parse(text)); }

TEST(LegacyResult, ReadsStructuredContentFirstThenOneTextItemAndRefusesTheRest) {
  struct Case {
    const char* result;
    const char* payload;  // null: the uncertain-outcome error
  };
  // A structuredContent member wins by being present, even as null: the first row yields JSON null
  // and not the text [1]. The third row shows that isError counts only as boolean true, since
  // "yes" is passed over. The last two rows hide the key in a string value and in an object key,
  // and both are refused.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"[1]"}],"structuredContent":null})", "null"},
      {R"({"content":[{"type":"text","text":"{\"a\":1}"}]})", R"({"a":1})"},
      {R"({"content":[{"type":"text","text":"{}"}],"isError":"yes","structuredContent":{"b":2}})", R"({"b":2})"},
      {R"({"content":[],"isError":true,"structuredContent":{}})", nullptr},
      {R"({"content":[{"type":"text","text":"1"},{"type":"text","text":"2"}]})", nullptr},
      {R"({"content":[{"type":"image","text":"1"}]})", nullptr},
      {R"({"content":[{"type":"text","text":"not json"}]})", nullptr},
      {R"({"structuredContent":{"note":"Bearer KEY-123"}})", nullptr},
      {R"({"content":[{"type":"text","text":"{\"KEY-123\":1}"}]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto r = parse_result(parsed(c.result), "KEY-123");
    // A null pointer means a refusal is expected, while the text "null" is a successful payload
    // that happens to be JSON null. The two must not be merged.
    if (c.payload) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(*r, parsed(c.payload));
    } else {
      EXPECT_THAT(r, IsError(Kind::Other, kUncertain));
    }
  }
  // The string is 24 bytes longer than 1 MiB (1,048,576). It contains no "k", so the key search
  // cannot be what refuses it.
  EXPECT_THAT(parse_result(parsed(R"({"structuredContent":")" + std::string(1'048'600, 'x') + "\"}"), "k"),
              IsError(Kind::Other, kUncertain));
}

TEST(LegacyResult, EchoesSearchesStringsAndKeysAtAnyDepthButNotNumbers) {
  const auto v = parsed(R"({"a":[1,{"deep":"xx-key-yy"}],"n":12345})");
  // The match is by substring: "key" is found inside "xx-key-yy", which sits in an object within
  // an array within an object.
  EXPECT_TRUE(echoes(v, "key"));
  EXPECT_TRUE(echoes(parsed(R"({"a":{"the-key":1}})"), "key"));
  EXPECT_FALSE(echoes(v, "12345"));
  // An empty key matches nothing, although every string contains the empty string; otherwise each
  // payload would count as an echo.
  EXPECT_FALSE(echoes(v, ""));
  EXPECT_FALSE(echoes(parsed("[true,null,1.5]"), "true"));
}

TEST(LegacyResult, OnlyKeysOfTheAcceptedFormAreUsed) {
  // 8192 is the last accepted length and 8193 the first refused one.
  EXPECT_TRUE(acceptable_key(std::string(8192, 'k')));
  EXPECT_TRUE(acceptable_key("schlüssel\u00a0中"));
  EXPECT_FALSE(acceptable_key(std::string(8193, 'k')));
  EXPECT_FALSE(acceptable_key(""));
  EXPECT_FALSE(acceptable_key("a\tb"));
  // U+0085 is a control character outside ASCII, so checking for low byte values alone would miss
  // it. The no-break space U+00A0 in the accepted key above is not a control character.
  EXPECT_FALSE(acceptable_key("a\u0085b"));
  EXPECT_FALSE(acceptable_key("a\x7f"));
}

TEST(UploadAddress, OnlyTheCanonicalPartPathOfTheSiteIsAccepted) {
  const plugin_publish::MakerSite site{"https://maker.example:8443/api/v1/mcp"};
  // Only scheme, host and port come from the site address. Its own path /api/v1/mcp is replaced by
  // the given path, not extended by it.
  TVL_ASSIGN_OR_FAIL(auto url, upload_url("/api/v1/uploads/12/multipart/3", site));
  EXPECT_EQ(url, "https://maker.example:8443/api/v1/uploads/12/multipart/3");
  // Numbers have one spelling: no sign, no leading zero, a part of at least 1, and a value that
  // fits its integer type, which the twenty nines do not. The address starting with two slashes
  // would name another host if it were resolved as a relative URL.
  for (const auto* bad : {"/api/v1/uploads/012/multipart/3", "/api/v1/uploads/12/multipart/0",
                          "/api/v1/uploads/-1/multipart/3", "/api/v1/uploads/12/multipart/3/",
                          "api/v1/uploads/12/multipart/3", "/api/v1/uploads/+12/multipart/3",
                          "//evil.example/v1/uploads/12/multipart/3", "/api/v1/uploads/99999999999999999999/multipart/1"}) {
    EXPECT_THAT(upload_url(bad, site), IsError(Kind::Denied, "拒绝非同源、安全 API 路径的上传地址")) << bad;
  }
}

// The fixture holds a package and an upload status that agree in every respect. Each test copies
// the status and changes what it is about, so a refusal can be traced to that change.
class Decisions : public ::testing::Test {
 protected:
  Decisions() {
    auto built = plugin_publish::build_preview(test::draft_source(), "demo", test::package_files("demo"),
                                               test::listing(), test::test_site());
    package = built->preview.package;
    // The upload id 41 is the one the tests below pass as the expected file; name, size and hash
    // are taken from the package itself.
    status.file = {41, package.archive_name, "application/zip", package.archive_size, package.archive_sha256, "ready"};
    status.uploaded_bytes = package.archive_size;
    status.safety = Safety{false, false, "complete", "clean", "complete", "clean"};
  }
  plugin_publish::PublicPackage package;
  UploadStatus status;
};

TEST_F(Decisions, IdentityWantsThisVeryArchive) {
  TVL_EXPECT_OK(identity(status, package, 41));
  // The archive still matches here; only the expected id differs, and that is enough to refuse.
  EXPECT_THAT(identity(status, package, 42), IsError(Kind::Other, kUncertain));
  // While the upload is running, a missing hash and a partial byte count are accepted. Passing no
  // expected id leaves the id unchecked.
  auto uploading = status;
  uploading.file.sha256.clear();
  uploading.file.status = "uploading";
  uploading.uploaded_bytes = 3;
  TVL_EXPECT_OK(identity(uploading, package, std::nullopt));
  // The same missing hash is refused once the file is "ready", because nothing then ties the
  // content to the package.
  auto empty_ready = status;
  empty_ready.file.sha256.clear();
  EXPECT_THAT(identity(empty_ready, package, std::nullopt), IsError(Kind::Other, kUncertain));
  // One byte more than the archive holds cannot be a partial upload of it, so even the uploading
  // state is refused.
  auto over = uploading;
  over.uploaded_bytes = package.archive_size + 1;
  EXPECT_THAT(identity(over, package, std::nullopt), IsError(Kind::Other, kUncertain));
  auto renamed = status;
  renamed.file.original_name = "other.zip";
  EXPECT_THAT(identity(renamed, package, std::nullopt), IsError(Kind::Other, kUncertain));
}

TEST_F(Decisions, DistributableFollowsTheScanVerdicts) {
  struct Case {
    std::string_view what;
    std::optional<Safety> safety;
    bool expected;
  };
  // A clean verdict from either scan is enough, but a suspicious first scan is not outweighed by a
  // clean second one. The second flag, a review, lifts both a suspicious and a skipped first scan.
  // With no safety data the answer is false, not an error.
  const Case cases[] = {
      {"clean", Safety{false, false, "complete", "clean", "pending", ""}, true},
      {"clean by the second scan", Safety{false, false, "complete", "", "complete", "clean"}, true},
      {"suspicious, unreviewed", Safety{false, false, "complete", "suspicious", "complete", "clean"}, false},
      {"suspicious, reviewed", Safety{false, true, "complete", "suspicious", "complete", "clean"}, true},
      {"skipped", Safety{false, false, "skipped", "", "complete", ""}, false},
      {"skipped, reviewed", Safety{false, true, "skipped", "", "", ""}, true},
      {"no safety", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = status;
    s.safety = c.safety;
    TVL_ASSIGN_OR_FAIL(auto ok, distributable(s, package));
    EXPECT_EQ(ok, c.expected);
  }
  // A block is an error rather than false, so callers can tell a final refusal from an upload that
  // is merely not distributable yet.
  auto blocked = status;
  blocked.safety->blocked = true;
  EXPECT_THAT(distributable(blocked, package), IsError(Kind::Denied, "Brennix安全扫描阻止此适配包发布"));
  // The verdicts are still clean here, so the false comes from the file status alone.
  auto scanning = status;
  scanning.file.status = "uploading";
  EXPECT_FALSE(TVL_MUST(distributable(scanning, package)));
}

TEST_F(Decisions, TheMatchingWorkIsTheOnePublishedWorkCarryingTheUpload) {
  // Every work built here copies title, summary, version and archive from the package, so the
  // works differ only in their own id and the file id they carry.
  const auto work = [&](std::int64_t id, std::int64_t file_id) {
    return OwnWork{id, "published", package.title, package.summary, package.version,
                   std::vector<OwnAttachment>{{file_id, package.archive_name, package.archive_size, "public", "latest"}}};
  };
  OwnWorks works{std::vector<OwnWork>{work(5, 40), work(6, 41)}};
  EXPECT_EQ(OwnWorks::matching_work(works, 41, package), 6);
  // Two works carrying upload 41 are ambiguous, and no id is returned rather than the first one.
  OwnWorks shared{std::vector<OwnWork>{work(6, 41), work(7, 41)}};
  EXPECT_EQ(OwnWorks::matching_work(shared, 41, package), std::nullopt);
  // 19 works plus the matching one make 20, and a list of that length gives no answer although
  // work 6 is the only match.
  OwnWorks many{std::vector<OwnWork>(19, work(5, 40))};
  many.items->push_back(work(6, 41));
  EXPECT_EQ(OwnWorks::matching_work(many, 41, package), std::nullopt);
  auto hidden = work(6, 41);
  hidden.files->front().visibility = "private";
  EXPECT_EQ(OwnWorks::matching_work(OwnWorks{std::vector<OwnWork>{hidden}}, 41, package), std::nullopt);
  // Absent items are handled like a list without a match; they must be tested before being read.
  EXPECT_EQ(OwnWorks::matching_work(OwnWorks{}, 41, package), std::nullopt);
}

TEST(WireRecords, ExtraKeysAreIgnoredRepeatedOnesRefusedArraysRead) {
  TVL_ASSIGN_OR_FAIL(auto a, json::from_text<OwnAttachment>(
                                 R"({"name":"n","file_id":3,"size_bytes":4,"visibility":"public","version_type":"latest","x":1})"));
  EXPECT_EQ(a.file_id, 3);
  // A repeated key is refused even when both values agree, so neither is silently chosen.
  EXPECT_FALSE(json::from_text<OwnAttachment>(
      R"({"file_id":3,"file_id":3,"name":"n","size_bytes":4,"visibility":"public","version_type":"latest"})"));
  // The array form is positional: file_id, name, size_bytes, visibility, version_type. Reordering
  // the record's fields would change what such an array means.
  TVL_ASSIGN_OR_FAIL(auto b, json::from_text<OwnAttachment>(R"([3,"n",4,"public","latest"])"));
  EXPECT_EQ(b.name, "n");
  TVL_ASSIGN_OR_FAIL(auto works, json::from_text<OwnWorks>("{}"));
  EXPECT_FALSE(works.items);
}

}  // namespace
}  // namespace tvl::plugin_publish_remote
