/*
 * Tests the catalog of finished downloads through the fixture's engine and database: recording a
 * file, reading it back, listing, moving an entry to an archive path, and deriving an origin from
 * a record. The database tests mostly follow one path: artifact() writes a file into the downloads
 * folder, a record call stores its row, and for_id or list reads the row back for comparison. The
 * file has to be on disk before the record call, because the path is checked against the file
 * system. Two tests damage or edit the stored JSON directly, to show how reading copes with rows
 * that the record calls did not write.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_fixture.h"
#include "mods/artifacts/catalog.h"
#include "mods/artifacts/records.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "test_support.h"

namespace tvl::artifacts {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Supplies a file and metadata that the catalog accepts unchanged, so a test can alter the one
// thing it is about.
class Catalog : public test::EngineFixture {
 protected:
  // Size and digest are computed from the content written to disk, so record and file agree. The
  // default id is drawn anew on each call, which gives artifacts with equal content separate
  // paths.
  download::DownloadArtifact artifact(const std::string& content, std::string id = util::random_uuid()) {
    download::DownloadArtifact a;
    a.id = std::move(id);
    a.filename = "mod.zip";
    // The name on disk is the id, a dash and the file name, while filename stays plain "mod.zip".
    // An origin can only be derived from a path of this form; see the "misnamed file" case below.
    a.path = layout().downloads() / (a.id + "-mod.zip");
    test::write_file(a.path, content);
    a.size = content.size();
    a.sha256 = util::sha256_bytes(content);
    return a;
  }
  // Leaves project_page and native_library_intent unset; tests that need one add it themselves.
  CatalogMetadata metadata() {
    CatalogMetadata m;
    m.source_id = "modrinth";
    m.project_id = "proj";
    m.version_id = "ver";
    m.name = "Mod";
    m.version = "1";
    return m;
  }
  // for_id can fail, or succeed without finding a row, so both layers are tested before the record
  // is taken out. On either outcome the test is marked failed and an empty record comes back, so
  // the caller carries on without dereferencing nothing.
  ArtifactRecord record_of(const std::string& id) {
    auto r = for_id(engine(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : ArtifactRecord{};
  }
};

TEST_F(Catalog, RecordingTwiceKeepsTheFirstRow) {
  auto a = artifact("one");
  auto m = metadata();
  m.project_page = "https://example.com/mod?x=1";
  TVL_ASSERT_OK(record_with_metadata(engine(), a, m));
  const auto first = record_of(a.id);
  EXPECT_EQ(first.project_page, "https://example.com/mod");
  // The second call comes an hour later with a different page. Had it rewritten the row,
  // project_page at least would differ from the first reading. A different page alone is therefore
  // no conflict, and the stored one stays.
  env_.advance(std::chrono::hours(1));
  m.project_page = "https://example.com/other";
  TVL_ASSERT_OK(record_with_metadata(engine(), a, m));
  EXPECT_EQ(record_of(a.id), first);
  EXPECT_EQ(count("download_artifacts"), 1);

  // Same id, different digest: a finished download cannot be recorded again with other content.
  auto changed = a;
  changed.sha256 = util::sha256_bytes("two");
  EXPECT_THAT(record_with_metadata(engine(), changed, m), IsError(Kind::Conflict, "已存在不同的完成下载记录"));
  // A new id does not help while the path already belongs to another record.
  auto same_path = a;
  same_path.id = util::random_uuid();
  EXPECT_THAT(record_with_metadata(engine(), same_path, m), IsError(Kind::Conflict, "已存在不同的完成下载记录"));
  // Unlike the page, the library intent counts as part of the record: the stored row has none, so
  // adding one is a conflict.
  m.native_library_intent = TVL_MUST(mod_library::NativeDownloadIntent::make("G", std::nullopt, {}));
  EXPECT_THAT(record_with_metadata(engine(), a, m), IsError(Kind::Conflict, "已存在不同的完成下载记录"));
}

TEST_F(Catalog, OnlyCanonicalRegularFilesInDownloads) {
  auto a = artifact("x");
  // The file behind the linked directory exists and holds the expected byte, so the link in the
  // path is what sets this attempt apart.
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", layout().downloads() / "linked");
  auto linked = a;
  linked.path = layout().downloads() / "linked" / (a.id + "-mod.zip");
  test::write_file(base_ / "elsewhere" / (a.id + "-mod.zip"), "x");
  EXPECT_FALSE(record_with_metadata(engine(), linked, metadata()).has_value());
  auto dotted = a;
  // "sub/.." leads back to the existing file at a.path. The path is refused for its spelling, and
  // "sub" is created so that it does resolve on disk.
  dotted.path = layout().downloads() / "sub" / ".." / (a.id + "-mod.zip");
  fs::create_directories(layout().downloads() / "sub");
  EXPECT_THAT(record_with_metadata(engine(), dotted, metadata()), IsError(Kind::Denied, "完成下载路径不再是规范普通文件"));
  // Now the path is spelled correctly but names a directory, which is refused with the same
  // message.
  fs::remove(a.path);
  fs::create_directories(a.path);
  EXPECT_THAT(record_with_metadata(engine(), a, metadata()), IsError(Kind::Denied, "完成下载路径不再是规范普通文件"));
  // None of the three refusals may leave a row behind.
  EXPECT_EQ(count("download_artifacts"), 0);
}

TEST_F(Catalog, ResolvedHomepageEqualToTheDownloadIsNoPage) {
  auto a = artifact("r");
  sources::ResolvedMod mod;
  mod.source_id = "modrinth";
  mod.project_id = "p";
  mod.version_id = "v";
  mod.name = "Mod";
  mod.version = "1";
  mod.download_url = "https://example.com/mod?sig=abc";
  mod.homepage_url = "https://example.com/mod#top";
  TVL_ASSERT_OK(record_resolved(engine(), a, mod, std::nullopt));
  EXPECT_FALSE(record_of(a.id).project_page);
}

TEST_F(Catalog, RelocationOnceAndBothFormsConfirmed) {
  auto a = artifact("move me");
  TVL_ASSERT_OK(record_with_metadata(engine(), a, metadata()));
  const auto before = record_of(a.id);
  const auto target = layout().mods() / "G" / "e--x" / "archive" / "mod.zip";
  {
    auto conn = db().conn();
    // Relocating to the path the entry already has succeeds and changes nothing, so "before" is
    // still current for the real move on the next line.
    TVL_ASSERT_OK(relocate_catalog_entry(*conn, before, before.artifact.path));
    TVL_ASSERT_OK(relocate_catalog_entry(*conn, before, target));
  }
  const auto after = record_of(a.id);
  EXPECT_EQ(after.artifact.path, target);
  // The path in the downloads folder is not lost: it moves to transport_path while artifact.path
  // takes the archive location.
  EXPECT_EQ(after.transport_path, before.artifact.path);
  {
    auto conn = db().conn();
    // An entry moves once. "after" matches the stored row, but that row is already archived
    // elsewhere.
    EXPECT_THAT(relocate_catalog_entry(*conn, after, target.parent_path() / "other.zip"),
                IsError(Kind::Conflict, "完成下载已归档到其他位置"));
    // "before" is out of date here, since the row changed when it was moved, and the message
    // differs accordingly.
    EXPECT_THAT(relocate_catalog_entry(*conn, before, target.parent_path() / "other.zip"),
                IsError(Kind::Conflict, "完成下载记录在归档期间已变化"));
  }
  // A caller may still hold the record from before the move. Both forms are confirmed, and both
  // calls return the row as it is now, so the caller learns the new path.
  TVL_ASSIGN_OR_FAIL(auto from_old, verify_catalog_entry(engine(), before));
  EXPECT_EQ(from_old, after);
  TVL_ASSIGN_OR_FAIL(auto from_new, verify_catalog_entry(engine(), after));
  EXPECT_EQ(from_new, after);
  auto stranger = before;
  // Leniency covers the move only; a record with another name does not match.
  stranger.name = "Other";
  EXPECT_THAT(verify_catalog_entry(engine(), stranger), IsError(Kind::Conflict, "完成下载的目录记录不匹配"));
  // The origin keeps the name the file had in "downloads".
  ASSERT_TRUE(after.origin());
  EXPECT_EQ(after.origin()->artifact_id, a.id);
}

// Works on a record built in memory; no row is stored.
TEST_F(Catalog, Origins) {
  ArtifactRecord r;
  r.artifact.id = "0b7e6a2c-1a2b-4c3d-8e9f-001122334455";
  r.artifact.filename = "mod.zip";
  r.artifact.path = "/d/downloads/0b7e6a2c-1a2b-4c3d-8e9f-001122334455-mod.zip";
  r.source_id = "modrinth";
  // A slash inside a project id is allowed, whereas the "dot-dot project" case shows that a ".."
  // segment is not.
  r.project_id = "a/b";
  r.version_id = "v1";
  ASSERT_TRUE(r.origin());
  struct Case {
    const char* name;
    std::function<void(ArtifactRecord&)> change;
  };
  // Each case changes one field of the valid record. With the upper-case id the path keeps the
  // lower-case spelling, so id and file name no longer agree either.
  const Case cases[] = {
      {"web", [](ArtifactRecord& x) { x.source_id = "web"; }},
      {"upper-case id", [](ArtifactRecord& x) { x.artifact.id = "0B7E6A2C-1A2B-4C3D-8E9F-001122334455"; }},
      {"misnamed file", [](ArtifactRecord& x) { x.artifact.path = "/d/downloads/other.zip"; }},
      {"empty version", [](ArtifactRecord& x) { x.version_id = ""; }},
      {"dot-dot project", [](ArtifactRecord& x) { x.project_id = "a/../b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = r;
    c.change(changed);
    EXPECT_FALSE(changed.origin());
  }
}

TEST_F(Catalog, ListingIsNewestFirstAndSkipsADamagedRow) {
  TVL_ASSIGN_OR_FAIL(auto empty, list(engine()));
  EXPECT_TRUE(empty.empty());
  // With the clock stopped the three rows get the same time, so the expected order, c before a,
  // has to hold even when times are equal.
  env_.freeze();
  auto a = artifact("a");
  auto b = artifact("b");
  auto c = artifact("c");
  for (const auto* x : {&a, &b, &c}) TVL_ASSERT_OK(record_with_metadata(engine(), *x, metadata()));
  // Breaks the JSON of the middle row only. The listing passes over it and still returns the other
  // two, while asking for that row by id reports a database error instead of pretending it is
  // absent.
  run("UPDATE download_artifacts SET artifact_json='{not json' WHERE id=?1", b.id);
  TVL_ASSIGN_OR_FAIL(auto listed, list(engine()));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].artifact.id, c.id);
  EXPECT_EQ(listed[1].artifact.id, a.id);
  EXPECT_THAT(for_id(engine(), b.id), IsError(Kind::Db, testing::_));
  // The artifact is nested under its own key, and a record without a page writes "projectPage" as
  // null instead of leaving it out.
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(listed[1]));
  EXPECT_TRUE(text.starts_with(R"({"artifact":{"id":")")) << text;
  EXPECT_TRUE(text.ends_with(R"("projectPage":null})")) << text;
}

TEST_F(Catalog, StoredPageThatNoLongerQualifiesIsDropped) {
  auto a = artifact("p");
  TVL_ASSERT_OK(record_with_metadata(engine(), a, metadata()));
  auto json = query<std::string>("SELECT artifact_json FROM download_artifacts WHERE id=?1", a.id);
  // The last character of the stored text is the closing brace, so inserting before it adds a
  // member at the end of the object. The stored key is "project_page", unlike the "projectPage"
  // written for output.
  json.insert(json.size() - 1, R"(,"project_page":"https://cdn.example.com/x")");
  run("UPDATE download_artifacts SET artifact_json=?2 WHERE id=?1", a.id, json);
  // The row itself still reads, as record_of checks; only the page is dropped.
  EXPECT_FALSE(record_of(a.id).project_page);
}

TEST(DownloadOrigin, JsonForms) {
  // The array form is positional: artifact, source, project, version. Writing produces the object
  // form with camel-case keys.
  TVL_ASSIGN_OR_FAIL(auto o, json::from_text<DownloadOrigin>(R"(["a","s","p","v"])"));
  EXPECT_EQ(o.version_id, "v");
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(o));
  EXPECT_EQ(text, R"({"artifactId":"a","sourceId":"s","projectId":"p","versionId":"v"})");
  // Absent members are an error; they are not filled with empty strings.
  EXPECT_THAT(json::from_text<DownloadOrigin>(R"({"artifactId":"a"})"), IsError(Kind::Json, testing::_));
}

}  // namespace
}  // namespace tvl::artifacts
