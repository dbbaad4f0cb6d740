/*
 * Tests what happens once the bytes are on disk, with artifacts built by hand and no HTTP server.
 * finish() first records the artifact in the catalog together with its game and metadata, then
 * files it in the library through a job on the runtime. If the filing fails the record stays, and
 * saved_for_retry() compares a new target with it before retry_saved() files it. The tests break
 * one of these steps at a time and look at the message, the catalog rows and the library rows that
 * result.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mods/library_intent/intent.h"
#include "platform/runtime/runtime.h"
#include "tasks_fixture.h"

namespace tvl::download_tasks {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;
using test_fixture::TasksTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Target : public TasksTest {
 protected:
  // A verified file where the download engine leaves finished downloads.
  download::DownloadArtifact saved(std::string_view content, const fs::path& dir = {}) {
    download::DownloadArtifact a;
    a.id = util::random_uuid();
    a.filename = "mod.zip";
    // The id in the path keeps artifacts apart even though they share one filename.
    a.path = (dir.empty() ? layout().downloads() : dir) / (a.id + "-mod.zip");
    test::write_file(a.path, content);
    // Size and hash come from the same content that was written, so the artifact matches its file.
    a.size = content.size();
    a.sha256 = util::sha256_bytes(content);
    a.integrity_verified = true;
    return a;
  }
  DownloadTarget target_for(ClassificationInput c) {
    auto t = c.resolve_target(engine());
    // EXPECT_TRUE is used because gtest's ASSERT macros cannot be used in a function that returns
    // a value. The streamed error is evaluated just when the check fails, so a good result is
    // never asked for one.
    EXPECT_TRUE(t.has_value()) << t.error().debug();
    return t ? *t : DownloadTarget{};
  }
  static ClassificationInput named(std::string name) {
    ClassificationInput c;
    c.game_name = std::move(name);
    return c;
  }
};

TEST_F(Target, ACatalogFailureNamesNoArtifactAndFilesNothing) {
  std::filesystem::create_directories(base_ / "elsewhere");
  // The file itself is sound, but it lies outside the downloads folder, and that makes the catalog
  // step fail.
  const auto artifact = saved("bytes", base_ / "elsewhere");
  const auto r = target_for(for_game("game_1")).finish(engine(), artifact, WebTransferSource{"https://example.com/a.zip"});
  EXPECT_THAT(r, IsError(Kind::Other, StartsWith("下载文件已保存，但无法记录回执；请勿重复下载。")));
  // It points at no receipt to retry: there is none.
  EXPECT_THAT(r, IsError(Kind::Other, Not(HasSubstr("artifactId="))));
  EXPECT_THAT(r, IsError(Kind::Other, Not(HasSubstr("retry"))));
  // The library step never starts without a catalog record, so both tables stay empty.
  EXPECT_EQ(count("download_artifacts"), 0);
  EXPECT_EQ(count("mod_library_entries"), 0);
}

TEST_F(Target, AWebTransferGivenItsOwnAddressAsPageIsFiledWithoutOne) {
  const auto artifact = saved("web bytes");
  auto c = named("Some Game");
  c.project_page = "https://example.com/mods/cool";
  // Without its query ?x=1 the transfer address equals the project page, so the page is dropped,
  // not stored.
  TVL_ASSIGN_OR_FAIL(auto receipt,
                     target_for(c).finish(engine(), artifact, WebTransferSource{"https://example.com/mods/cool?x=1"}));
  EXPECT_EQ(receipt.project_page, std::nullopt);
  EXPECT_EQ(receipt.game_id, std::nullopt);
  EXPECT_EQ(receipt.game_name, "Some Game");
  EXPECT_EQ(receipt.author_hint, std::nullopt);
  EXPECT_EQ(receipt.artifact.id, artifact.id);
  EXPECT_TRUE(paths::starts_with(receipt.artifact.path, layout().mods()));
  TVL_ASSIGN_OR_FAIL(auto record, artifacts::for_id(engine(), artifact.id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source_id, "web");

  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(receipt));
  // "size" is 9, the length of "web bytes". Game id, page and author hint are absent and appear as
  // null. Doubled braces are literal ones for fmt.
  EXPECT_EQ(text, fmt::format(R"({{"id":"{}","path":"{}","filename":"mod.zip","size":9,"sha256":"{}","sha512":"{}",)"
                              R"("integrity_verified":true,"requires_review":true,"auto_install_allowed":false,)"
                              R"("warnings":[],"artifactId":"{}","gameId":null,"gameName":"Some Game",)"
                              R"("projectPage":null,"authorHint":null}})",
                              artifact.id, receipt.artifact.path.string(), artifact.sha256, artifact.sha512,
                              receipt.artifact_id));
}

TEST_F(Target, SavedReceiptsAreFiledOnlyForTheirOwnGameAndMetadata) {
  const auto artifact = saved("saved bytes");
  // Makes filing fail after the catalog step, which leaves a record for game_1 with an author to
  // retry from.
  fs::rename(layout().mods(), base_ / "Mods-away");
  auto c = for_game("game_1");
  c.author = "Author";
  EXPECT_THAT(target_for(c).finish(engine(), artifact, ResolvedSource{resolved("/x.zip")}),
              IsError(Kind::Other, HasSubstr(artifact.id)));
  // The library is back before the checks start, so the refusals below come from comparing the
  // target with the record.
  fs::rename(base_ / "Mods-away", layout().mods());
  // game_2 has to be registered, or target_for() would fail before the retry check is reached.
  TVL_ASSERT_OK(test::rows::insert_game(db(), {.id = "game_2", .name = "Other", .slug = "other", .root_path = base_ / "o"}));

  std::string upper = artifact.id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = artifact.id;
  std::erase(bare, '-');
  const auto plain = target_for(for_game("game_1"));
  // Capitals, missing hyphens and surrounding braces are each refused, though they spell the id of
  // an existing record.
  for (const auto& bad : {upper, bare, "{" + artifact.id + "}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(plain.saved_for_retry(engine(), bad), IsError(Kind::Invalid, "下载回执 ID 无效"));
  }
  EXPECT_THAT(plain.saved_for_retry(engine(), util::random_uuid()), IsError(Kind::NotFound, "已保存的下载回执"));
  EXPECT_THAT(target_for(for_game("game_2")).saved_for_retry(engine(), artifact.id),
              IsError(Kind::Conflict, "重试必须使用原下载归类的游戏"));
  // `c` repeats the very author that was recorded and is still refused: a retry has to leave the
  // author out and let the record supply it.
  EXPECT_THAT(target_for(c).saved_for_retry(engine(), artifact.id),
              IsError(Kind::Invalid, "重试不能更改原下载的作者或项目页"));

  TVL_ASSIGN_OR_FAIL(auto record, plain.saved_for_retry(engine(), artifact.id));
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // A token cancelled beforehand stops the retry before it files anything, and the same record can
  // be used again right after.
  EXPECT_THAT(target_for(for_game("game_1")).retry_saved(record, engine(), cancelled), IsError(Kind::Cancelled, ""));
  EXPECT_EQ(count("mod_library_entries"), 0);
  TVL_ASSIGN_OR_FAIL(auto receipt, target_for(for_game("game_1")).retry_saved(record, engine(), {}));
  EXPECT_EQ(receipt.artifact.id, artifact.id);
  EXPECT_EQ(receipt.author_hint, "Author");  // as recorded
}

TEST_F(Target, ARecordWithoutIntentIsNotRetried) {
  const auto artifact = saved("plain");
  // Recorded directly and not through finish(), so the catalog row exists but no game was stored
  // with it.
  TVL_ASSERT_OK(artifacts::record_with_metadata(engine(), artifact, {.source_id = "web", .name = "mod.zip"}));
  EXPECT_THAT(target_for(for_game("game_1")).saved_for_retry(engine(), artifact.id),
              IsError(Kind::Denied, "该回执不是已分类的原生下载，不能用重试入库。"));
}

TEST_F(Target, AFilingJobThatNeverRunsIsReportedAsSuch) {
  const auto artifact = saved("bytes");
  auto target = target_for(for_game("game_1"));
  // The target was resolved earlier; after this the catalog can still be written, but the filing
  // job cannot run.
  env_.runtime().shutdown();
  EXPECT_THAT(std::move(target).finish(engine(), artifact, ResolvedSource{resolved("/x.zip")}),
              IsError(Kind::Other, fmt::format("下载文件已保存，但尚未入库（artifactId={}）。请重试该回执（桌面 Agent: "
                                               "retry_mod_library_download），不要重新下载。下载入库任务未完成",
                                               artifact.id)));
  // Checking the record still works with the runtime shut down; it is retry_saved() that needs a
  // job, and it reports the failure with a shorter message of its own.
  TVL_ASSIGN_OR_FAIL(auto record, target_for(for_game("game_1")).saved_for_retry(engine(), artifact.id));
  EXPECT_THAT(target_for(for_game("game_1")).retry_saved(record, engine(), {}),
              IsError(Kind::Other, "下载入库重试未完成"));
}

TEST_F(Target, AMakerSiteAttachmentIsRecordedUnderItsWorkAndFile) {
  const auto artifact = saved("attachment");
  auto c = for_game("game_1");
  c.project_page = "https://example.com/works/42";
  // The page equals the transport address once ?sig=1 is removed, so it is dropped as for a web
  // transfer.
  TVL_ASSIGN_OR_FAIL(auto receipt,
                     target_for(c).finish(engine(), artifact,
                                          BrennixAttachmentSource{42, 7, "https://example.com/works/42?sig=1"}));
  EXPECT_EQ(receipt.project_page, std::nullopt);  // the transport address is no project page
  TVL_ASSIGN_OR_FAIL(auto record, artifacts::for_id(engine(), artifact.id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source_id, "brennix_http");
  // The numbers 42 and 7 are stored as text, the work as project and the file as version.
  EXPECT_EQ(record->project_id, "42");
  EXPECT_EQ(record->version_id, "7");
}

TEST_F(Target, TargetsWriteTheirPreviewForm) {
  // The initializer starts with the game name, while the JSON starts with gameId. A missing id is
  // written as null, but a missing author or page is left out.
  DownloadTarget t{"G", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(TVL_MUST(json::to_text(t)), R"({"gameId":null,"gameName":"G"})");
  t = {"G", "game_1", "A", "https://example.com/p"};
  EXPECT_EQ(TVL_MUST(json::to_text(t)),
            R"({"gameId":"game_1","gameName":"G","author":"A","projectPage":"https://example.com/p"})");
}

}  // namespace
}  // namespace tvl::download_tasks
