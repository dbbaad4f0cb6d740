// Previews and their digest against Python's json and hashlib as the
// reference of both schemas; the rules the digest enforces; the tag and
// receipt tests; the stored forms of the preview and what it holds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "publication_world.h"
#include "publishing/manager_publication/preview.h"
#include "result_matchers.h"
#include "test_support.h"

namespace tvl::manager_publication {
namespace {

using error::Kind;
using test::IsError;
using test::kStale;

// Builds previews with the v1_preview and v2_preview helpers, edits them and compares what
// checked_digest answers with a digest computed by a Python script, or with an expected error. The
// Previews fixture hands a preview to that script as the JSON text the program itself writes, so
// the digest comparison also depends on the JSON writer. The Tags and Forms suites use no fixture
// and call the tag, receipt and JSON functions directly. The helpers fill in the digest before a
// test edits anything, so an edited preview carries an outdated one, which does not matter because
// checked_digest computes its answer afresh.
constexpr auto kIdOrTags = "管理器插件 ID 或标签无效";

// Python's own reading of the stored preview: the digest input rebuilt from
// the parsed object and written by json.dumps.
constexpr std::string_view kReference = R"PY(
import hashlib, json, sys
p = json.load(open(sys.argv[1], encoding='utf-8'))
head = [p['source'], p['target'], p['slug'], p['version'], p['tags'], p['files'], p['destination']]
if 'snapshot' in p:
    schema = b'tvl.manager-plugin-publication.v2'
    value = [head, p.get('listing'), p.get('originalVersion'), p.get('remoteVersion'), p['snapshot']]
else:
    schema = b'tvl.manager-plugin-publication.v1'
    value = head
text = json.dumps(value, ensure_ascii=False, separators=(',', ':'))
print(hashlib.sha256(schema + b'\0' + text.encode('utf-8')).hexdigest())
)PY";

class Previews : public test::PublicationWorld {
 protected:
  // Runs the reference script in a shell, so python3 must be on the path. The script prints the
  // hex digest and a newline, which is cut off here. The status check is not fatal: a run that
  // fails before printing returns an empty string, and the caller's comparison then fails as well.
  std::string python_digest(const PublicationPreview& p) {
    const auto script = dir_.path() / "digest.py";
    const auto input = dir_.path() / "preview.json";
    test::write_file(script, std::string(kReference));
    test::write_file(input, TVL_MUST(json::to_text(p)));
    // The single quotes keep blanks in the temporary path from splitting an argument; a path that
    // itself holds a single quote would still break the command.
    const auto ran = test::run_shell("python3 '" + script.string() + "' '" + input.string() + "'");
    EXPECT_EQ(ran.status, 0);
    return ran.out.substr(0, ran.out.find('\n'));
  }
  test::TempDir dir_;
};

// Texts with every escaped class: control characters, DEL, quotes,
// backslashes, a slash and non-ASCII.
const std::string kOddBody = "Body \x01\x1f\x7f tab\t cr\r ff\f bs\b \"q\" \\ / 中文 é\n";

TEST_F(Previews, DigestsOfBothSchemasEqualThePythonReference) {
  const auto files = test::package_files("demo", {}, test::package_skill("demo", "Installs mods.", kOddBody));
  struct Case {
    const char* name;
    // A function rather than a finished preview, so that the helper's own digest check runs inside
    // the loop's trace and a failure there names its case.
    std::function<PublicationPreview()> make;
  };
  // Both schemas appear as a first release and as a release. The id 9007199254740991 is 2^53 - 1,
  // the largest the digest accepts, and must be written as a plain integer to match Python. Odd
  // characters reach the digest through the skill text in version 1 and through the listing's
  // description in version 2.
  const std::vector<Case> cases = {
      {"v1 first", [&] { return test::v1_preview("demo", test::draft_source(), {"tools", "Démo"}, test::test_site(), std::nullopt, files); }},
      {"v1 release", [&] { return test::v1_preview("demo", test::draft_source(), {}, test::test_site(), 9007199254740991, files); }},
      {"v2 first", [&] {
         auto p = test::v2_preview("demo", test::draft_source());
         p.listing->description = "Odd \x01\x7f 中文 \"q\"";
         return p;
       }},
      {"v2 release", [&] { return test::v2_preview("demo", {plugin_publish::InstalledSource{"demo", "local", std::nullopt}}, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = c.make();
    TVL_ASSIGN_OR_FAIL(const auto digest, p.checked_digest(test::test_site()));
    EXPECT_EQ(digest, python_digest(p));
  }
}

TEST_F(Previews, TheOwnDigestFieldIsNotInputButTagOrderIs) {
  auto p = test::v1_preview("demo", test::draft_source(), {"a", "b"});
  const auto base = TVL_MUST(p.checked_digest(test::test_site()));
  // Sixty-four zeros have the shape of a SHA-256 in hex but not the value of this preview's
  // digest, so an equal result shows that the stored field is neither hashed nor compared.
  p.digest = std::string(64, '0');
  EXPECT_EQ(TVL_MUST(p.checked_digest(test::test_site())), base);
  // Version 1 has no listing, so its tags can be swapped alone and the preview stays valid. In
  // version 2 the listing's tags must keep the same order as the preview's.
  std::swap(p.tags[0], p.tags[1]);
  EXPECT_NE(TVL_MUST(p.checked_digest(test::test_site())), base);
}

TEST_F(Previews, TheDigestRefusesPreviewsThatBreakARule) {
  struct Case {
    const char* name;
    std::function<void(PublicationPreview&)> edit;
    Kind kind;
    std::string text;
    bool v2 = false;
  };
  // Broken ids and tags are Invalid; the other broken rules are a Conflict with the stale text.
  // Each edit aims at one rule. Nine tags of 8000 bytes make 72000, over 65536, while each stays
  // under the 8192 bytes a tag may have, and their first letters a to i keep them distinct. In the
  // size case "é" adds two bytes in UTF-8, so the size is set one below the byte count, and the
  // hash is recomputed so that it still fits the text.
  const std::vector<Case> cases = {
      {"plugin id 0", [](auto& p) { p.target.plugin_id = 0; }, Kind::Invalid, kIdOrTags},
      {"plugin id 2^53", [](auto& p) { p.target.plugin_id = 9007199254740992; }, Kind::Invalid, kIdOrTags},
      {"repeated tag", [](auto& p) { p.tags = {"a", "a"}; }, Kind::Invalid, kIdOrTags},
      {"tags over 64 KiB", [](auto& p) { p.tags = std::vector<std::string>(9, std::string(8000, 'x')); for (std::size_t i = 0; i < 9; ++i) p.tags[i][0] = char('a' + i); }, Kind::Invalid, kIdOrTags},
      {"files swapped", [](auto& p) { std::swap(p.files[0], p.files[1]); }, Kind::Conflict, std::string(kStale)},
      {"size in characters", [](auto& p) { p.files[1].text += "é"; p.files[1].sha256 = util::sha256_bytes(p.files[1].text); p.files[1].size = p.files[1].text.size() - 1; }, Kind::Conflict, std::string(kStale)},
      {"upper-case hash", [](auto& p) { for (auto& c : p.files[0].sha256) c = char(std::toupper(c)); }, Kind::Conflict, std::string(kStale)},
      {"other destination", [](auto& p) { p.destination = "https://elsewhere.example/api/v1/mcp"; }, Kind::Conflict, std::string(kStale)},
      {"version not the manifest's", [](auto& p) { p.version = "1.0.1"; }, Kind::Conflict, std::string(kStale)},
      {"v1 with an original version", [](auto& p) { p.original_version = "1.0.0"; }, Kind::Conflict, std::string(kStale)},
      {"cover unlike the manifest", [](auto& p) { p.listing->cover_url = "https://img.example.com/c.png"; }, Kind::Conflict, std::string(kStale), true},
      {"listing tags reordered", [](auto& p) { std::swap(p.listing->tags[0], p.listing->tags[1]); }, Kind::Conflict, std::string(kStale), true},
      {"snapshot of a first release with a release id", [](auto& p) { p.snapshot->remote_release_id = 3; }, Kind::Conflict, std::string(kStale), true},
      {"upper-case binding", [](auto& p) { p.snapshot->credential_binding = std::string(64, 'C'); }, Kind::Conflict, std::string(kStale), true},
      {"derived version differs", [](auto& p) { p.original_version = "0.9.0"; }, Kind::Conflict, std::string(kStale), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh preview for each case keeps one edit from adding to another. The helper has already
    // checked the untouched preview, so a refusal below comes from the edit.
    auto p = c.v2 ? test::v2_preview("demo", test::draft_source()) : test::v1_preview("demo", test::draft_source());
    c.edit(p);
    EXPECT_THAT(p.checked_digest(test::test_site()), IsError(c.kind, c.text));
  }
  // The range's ends pass.
  for (std::int64_t id : {std::int64_t{1}, std::int64_t{9007199254740991}}) {
    // Setting the id turns a first release into a release. That is enough in version 1, which has
    // no snapshot to carry a matching release id.
    auto p = test::v1_preview("demo", test::draft_source());
    p.target.plugin_id = id;
    EXPECT_TRUE(p.checked_digest(test::test_site()));
  }
}

TEST(Tags, TheSetRuleIsByteExactAndBounded) {
  const std::string big(8192, 'x');
  std::vector<std::string> many;
  // Gives t0 to t255, all distinct and 914 bytes in total, so that the number of tags is the one
  // limit they touch.
  for (int i = 0; i < 256; ++i) many.push_back("t" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    bool ok;
  };
  // The table copies the tag lists, so the case of 256 keeps its size when the list grows by one
  // further down. "A" and "a" may stand together because this rule compares bytes; receipts are
  // matched more loosely. The ideographic space and U+0085 take several bytes in UTF-8, so a check
  // of single ASCII bytes would let them through.
  std::vector<Case> cases = {
      {"empty list", {}, true},
      {"256 tags", many, true},
      {"8192 bytes", {big}, true},
      {"8193 bytes", {big + "x"}, false},
      {"empty tag", {""}, false},
      {"a and a", {"a", "a"}, false},
      {"A and a", {"A", "a"}, true},
      {"inner blank", {"a b"}, true},
      {"leading blank", {" a"}, false},
      {"leading ideographic space", {"\u3000a"}, false},
      {"U+0085", {"a\u0085b"}, false},
      {"DEL", {"a\x7f"}, false},
  };
  many.push_back("last");
  cases.push_back({"257 tags", many, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tags_set(c.tags).has_value(), c.ok);
  }
}

TEST(Tags, ReceiptsMatchByTagKeysWhileTheReceiptRuleCountsThem) {
  const auto p = test::v1_preview("demo", test::draft_source(), {"Demo Game", "tools", "Big Mods"});
  auto r = test::receipt_for(p);
  // Letter case and the length of a run of blanks do not count here, unlike in tags_set, where "A"
  // and "a" are two tags.
  r.tags = {"demo   game", "TOOLS", "big mods"};
  EXPECT_TRUE(matches_preview(r, p));
  // Two of the preview's three tags satisfy matches_receipt, while matches_preview wants the full
  // set. The two functions are therefore not interchangeable.
  r.tags = {"Demo Game", "tools"};
  EXPECT_TRUE(matches_receipt(r, p));
  EXPECT_FALSE(matches_preview(r, p));
  // A receipt of the release the snapshot replaces is no new release.
  const auto release = test::v2_preview("demo", test::draft_source(), 12);
  // v2_preview puts release id 40 into the snapshot of a release, so a receipt with 40 names the
  // release being replaced. With 41 the same receipt is accepted.
  auto old = test::receipt_for(release, 12, 40);
  EXPECT_FALSE(matches_receipt(old, release));
  old.release_id = 41;
  EXPECT_TRUE(matches_preview(old, release));
  // Without tags only a plugin without tags.
  const auto bare = test::v1_preview("demo", test::draft_source(), {});
  auto none = test::receipt_for(bare);
  EXPECT_TRUE(matches_receipt(none, bare));
  none.tags = {"x"};
  EXPECT_FALSE(matches_receipt(none, bare));
}

TEST(Forms, StoredFormsReadBackAndRefuseWhatTheyDoNotKnow) {
  // A listing without cover has exactly its four keys.
  publication_copy::PublicationListing listing{"T", "S", "D", {"a"}, "", std::nullopt};
  // The empty string and the absent optional at the end of the listing are left out of the text,
  // not written as "" or null.
  EXPECT_EQ(TVL_MUST(json::to_text(listing)), R"({"title":"T","summary":"S","description":"D","tags":["a"]})");
  // A first release's snapshot: release id as null, no floor; read back
  // without the id, and from the array form.
  automatic::Snapshot snap;
  snap.source_sha256 = {std::string(64, 'a'), std::string(64, 'b')};
  snap.credential_binding = std::string(64, 'c');
  const auto text = TVL_MUST(json::to_text(snap));
  EXPECT_EQ(text, R"({"sourceSha256":[")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') +
                      R"("],"credentialBinding":")" + std::string(64, 'c') + R"(","remoteReleaseId":null})");
  const std::string hashes = R"([")" + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"("])";
  EXPECT_EQ(TVL_MUST(json::from_text<automatic::Snapshot>(R"({"sourceSha256":)" + hashes +
                                                            R"(,"credentialBinding":")" + std::string(64, 'c') + "\"}")),
            snap);
  // The array form has four places although the object above has three keys: the last null stands
  // for the member that is left out of the object when it is empty.
  EXPECT_EQ(TVL_MUST(json::from_text<automatic::Snapshot>("[" + hashes + ",\"" + std::string(64, 'c') + "\",null,null]")),
            snap);
  // Cuts the closing brace off valid text and appends one more key, so the unknown key is the sole
  // reason for the refusal.
  EXPECT_FALSE(json::from_text<automatic::Snapshot>(text.substr(0, text.size() - 1) + R"(,"extra":1})"));
  EXPECT_FALSE(json::from_text<publication_copy::PublicationListing>(
      R"({"title":"T","summary":"S","description":"D","tags":["a"],"extra":1})"));
  // Targets.
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationTarget>(R"({"kind":"first","pluginId":3})")), PublicationTarget{});
  EXPECT_FALSE(json::from_text<PublicationTarget>(R"({"kind":"release","pluginId":3,"x":1})"));
  EXPECT_FALSE(json::from_text<PublicationTarget>(R"({"kind":"release"})"));
  EXPECT_FALSE(json::from_text<PublicationTarget>(R"({"kind":"other"})"));
  // Receipts: name and reason default, hidden is required, extras ignored.
  const auto plugin = TVL_MUST(json::from_text<PublishedPlugin>(
      R"({"id":1,"releaseId":2,"slug":"demo","version":"1.0.0","tags":[],"hidden":false,"extra":true})"));
  EXPECT_EQ(plugin.name, "");
  EXPECT_EQ(plugin.reason, "");
  EXPECT_FALSE(json::from_text<PublishedPlugin>(R"({"id":1,"releaseId":2,"slug":"demo","version":"1.0.0","tags":[]})"));
  // A preview reads back equal, and refuses a key it does not know.
  const auto p = test::v2_preview("demo", test::draft_source(), 12);
  const auto stored = TVL_MUST(json::to_text(p));
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationPreview>(stored)), p);
  // The added key differs from the real "snapshot" by one letter and holds null, yet it is
  // refused, so a misspelt key cannot pass as an absent snapshot.
  EXPECT_FALSE(json::from_text<PublicationPreview>(stored.substr(0, stored.size() - 1) + R"(,"snapshots":null})"));
  // A version-1 preview as the array of its eight values, the tail left off.
  const auto v1 = test::v1_preview("demo", test::draft_source());
  const auto object = TVL_MUST(json::parse(TVL_MUST(json::to_text(v1))));
  json::Value values = json::Value::array();
  // Takes the values in the order the writer put them, so the array form relies on reading and
  // writing sharing one order. The eight are the seven the digest covers and the digest itself;
  // the listing, both extra versions and the snapshot are absent in version 1.
  for (const auto& m : object.members()) values.items().push_back(m.value);
  EXPECT_EQ(TVL_MUST(json::from_text<PublicationPreview>(TVL_MUST(json::to_text(values)))), v1);
}

}  // namespace
}  // namespace tvl::manager_publication
