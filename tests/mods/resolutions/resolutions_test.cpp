// The resolutions registry: ids, scopes, expiry, capacity and previews.
#include "mods/resolutions/resolutions.h"

#include <gtest/gtest.h>

#include "result_matchers.h"
#include "test_env.h"

namespace tvl::sources::resolutions {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;
using namespace std::chrono_literals;

// One message for ids that were used, expired, pushed out, published in another scope or
// malformed, so a caller cannot learn from it which of these applies.
constexpr std::string_view kGone = "下载解析 ID 不可用，请从来源重新解析版本";

// A complete file that publish accepts; tests spoil one field at a time. The query on its homepage
// is there to show that the preview drops it, and only sha1 is set so that the absent hashes
// appear as null.
ResolvedMod file(std::string name = "lantern-paths-1.2.jar") {
  ResolvedMod f;
  f.source_id = "modrinth";
  f.project_id = "AbCd1234";
  f.version_id = "Vv123456";
  f.name = "Lantern Paths";
  f.version = "1.2";
  f.file_name = std::move(name);
  f.download_url = "https://cdn.modrinth.tvltest/data/AbCd1234/versions/Vv123456/lantern-paths-1.2.jar";
  f.size = 1024;
  f.hashes.sha1 = std::string(40, 'a');
  f.homepage_url = "https://modrinth.tvltest/mod/AbCd1234?ref=search";
  f.warnings = {"check it"};
  return f;
}

ResolveResult answer(ResolvedMod f) {
  ResolveResult r;
  r.status = SourceStatus::make("modrinth", SourceState::Available, "来源已启用");
  // Must come before the move below, which may leave f's members empty.
  r.homepage_url = f.homepage_url;
  r.file = std::move(f);
  return r;
}

class ResolutionsTest : public testing::Test {
 protected:
  // Stops the clock, so an id ages only through env.advance and not through the time a test takes
  // to run.
  ResolutionsTest() { env.freeze(); }
  // A failure is recorded without ending the test, and the caller gets an empty id. The check
  // before the last return keeps a missing download from being dereferenced.
  std::string publish(const ResolutionScope& scope, ResolvedMod f = file()) {
    auto r = registry.publish(scope, answer(std::move(f)));
    EXPECT_TRUE(r.has_value());
    if (!r || !r->download) return {};
    return r->download->resolution_id;
  }
  test::TestEnv env;
  // Declared after env because it is built from it; members are destroyed in reverse order, so the
  // registry goes first.
  Resolutions registry{env};
};

TEST_F(ResolutionsTest, PreviewCarriesNoUrlAndTheIdIsLowerCaseUuid) {
  TVL_ASSIGN_OR_FAIL(auto result, registry.publish(ResolutionScope::desktop(), answer(file())));
  ASSERT_TRUE(result.download);
  const auto& id = result.download->resolution_id;
  TVL_ASSERT_OK(resolution_id(id));
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(result));
  // Searches the whole written result, so the file's address may not turn up in any field.
  EXPECT_EQ(text.find("cdn.modrinth"), std::string::npos);
  // Both homepage fields have lost ?ref=search.
  EXPECT_EQ(text, R"({"status":{"source_id":"modrinth","state":"available","message":"来源已启用"},)"
                  R"("download":{"resolution_id":")" + id +
                      R"(","source_id":"modrinth","project_id":"AbCd1234","version_id":"Vv123456",)"
                      R"("name":"Lantern Paths","version":"1.2","filename":"lantern-paths-1.2.jar","size":1024,)"
                      R"("hashes":{"sha256":null,"sha512":null,"sha1":")" +
                      std::string(40, 'a') +
                      R"(","md5":null},"homepage_url":"https://modrinth.tvltest/mod/AbCd1234","warnings":["check it"]},)"
                      R"("homepage_url":"https://modrinth.tvltest/mod/AbCd1234","dependencies":null})");
}

TEST_F(ResolutionsTest, TakenOnceAndPreviewedAnyNumberOfTimes) {
  const auto scope = ResolutionScope::desktop();
  const auto id = publish(scope);
  // A preview leaves the entry in place, so repeated calls give the same id.
  for (int i = 0; i < 3; ++i) {
    TVL_ASSIGN_OR_FAIL(auto p, registry.preview(scope, id));
    EXPECT_EQ(p.resolution_id, id);
  }
  // Only take hands out the file with its download address, and it removes the entry: a second
  // take and a later preview both fail.
  TVL_ASSIGN_OR_FAIL(auto got, registry.take(scope, id));
  EXPECT_EQ(got.download_url, file().download_url);
  EXPECT_THAT(registry.take(scope, id), IsError(Kind::Denied, kGone));
  EXPECT_THAT(registry.preview(scope, id), IsError(Kind::Denied, kGone));
}

TEST_F(ResolutionsTest, OnlyThePublishingScopeMayUseAnId) {
  const auto mine = ResolutionScope::conversation("conv_1");
  const auto id = publish(mine);
  // A scope is its kind together with its id: the same "conv_1" as an MCP session is another
  // scope, and so is the id in capitals.
  const ResolutionScope others[] = {ResolutionScope::conversation("conv_2"), ResolutionScope::mcp_session("conv_1"),
                                    ResolutionScope::desktop(), ResolutionScope::conversation("CONV_1")};
  for (const auto& other : others) {
    SCOPED_TRACE(other.id);
    EXPECT_THAT(registry.preview(other, id), IsError(Kind::Denied, kGone));
    EXPECT_THAT(registry.take(other, id), IsError(Kind::Denied, kGone));
  }
  // The refused takes above did not use up the id; its owner can still take it.
  TVL_ASSERT_OK(registry.take(mine, id));
}

TEST_F(ResolutionsTest, The257thPublicationEvictsTheFirst) {
  const auto scope = ResolutionScope::desktop();
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) {
    ids.push_back(publish(scope));
    // Gives each publication its own time, so which one is oldest is never in doubt. All 257 steps
    // together stay far below the 600 s lifetime, so nothing leaves by expiry.
    env.advance(1ms);
  }
  EXPECT_EQ(registry.size(), 256u);
  EXPECT_THAT(registry.take(scope, ids.front()), IsError(Kind::Denied, kGone));
  // The second id is still there, so exactly one entry made room for the newcomer.
  TVL_ASSERT_OK(registry.take(scope, ids[1]));
  TVL_ASSERT_OK(registry.take(scope, ids.back()));
}

TEST_F(ResolutionsTest, AnIdLivesSixHundredSeconds) {
  const auto scope = ResolutionScope::desktop();
  const auto early = publish(scope);
  env.advance(1s);
  const auto late = publish(scope);
  env.advance(599s);  // early: 600 s old, late: 599 s
  // The limit is exclusive: at exactly 600 s the id is already gone, while the one at 599 s still
  // works.
  EXPECT_THAT(registry.preview(scope, early), IsError(Kind::Denied, kGone));
  TVL_ASSERT_OK(registry.preview(scope, late));
  // The expired entry is no longer counted.
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(ResolutionsTest, WrongCaseOrFormIsRefused) {
  const auto scope = ResolutionScope::desktop();
  const auto id = publish(scope);
  std::string upper = id;
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  // Other common spellings of the same UUID. Ids are compared as text, not as a UUID value, so
  // none of them finds the entry.
  const std::string forms[] = {upper, bare, "{" + id + "}", id + " ", "urn:uuid:" + id};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    // The form check names the problem, while the registry answers as it does for an unknown id.
    EXPECT_THAT(resolution_id(form), IsError(Kind::Invalid, "下载只接受 resolve_mod 返回的 resolution_id"));
    EXPECT_THAT(registry.preview(scope, form), IsError(Kind::Denied, kGone));
  }
  TVL_ASSERT_OK(resolution_id(id));
}

TEST_F(ResolutionsTest, RefusedFilesStoreNothing) {
  const auto scope = ResolutionScope::desktop();
  EXPECT_THAT(registry.publish(scope, answer(file("a/b.zip"))), IsErrorKind(Kind::Invalid));
  // 177 letters and the four of ".zip" make a name of 181 bytes, which is refused.
  EXPECT_THAT(registry.publish(scope, answer(file(std::string(177, 'a') + ".zip"))), IsErrorKind(Kind::Invalid));
  auto long_url = file();
  // The prefix is 29 characters long, so 8164 letters bring the address to 8193. The assertion
  // below guards this sum if the prefix is ever edited.
  long_url.download_url = "https://cdn.modrinth.tvltest/" + std::string(8193 - 29, 'a');
  ASSERT_EQ(long_url.download_url.size(), 8193u);
  EXPECT_THAT(registry.publish(scope, answer(long_url)), IsError(Kind::Invalid, "下载解析信息超过大小限制"));
  EXPECT_EQ(registry.size(), 0u);

  // An answer without a file is not an error: the status passes through with no download and
  // nothing is stored. The homepage is still filtered, and one with a user name in it is removed.
  ResolveResult none;
  none.status = SourceStatus::make("nexus", SourceState::ManualDownload, "x");
  none.homepage_url = "https://user@www.nexusmods.tvltest/x";
  TVL_ASSIGN_OR_FAIL(auto r, registry.publish(scope, none));
  EXPECT_FALSE(r.download);
  EXPECT_EQ(r.homepage_url, std::nullopt);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Homepage, QueryDroppedAndUnsafePagesRefused) {
  // Only the query is cut off. User info, an IP address as host and plain http each cost the whole
  // address.
  EXPECT_EQ(homepage("https://modrinth.tvltest/mod/x?a=1"), "https://modrinth.tvltest/mod/x");
  EXPECT_EQ(homepage("https://user@modrinth.tvltest/mod/x"), std::nullopt);
  EXPECT_EQ(homepage("https://10.0.0.1/mod/x"), std::nullopt);
  EXPECT_EQ(homepage("http://modrinth.tvltest/mod/x"), std::nullopt);
  EXPECT_EQ(homepage(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tvl::sources::resolutions
