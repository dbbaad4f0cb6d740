/*
 * Runs whole searches against a real database and folder with a fake web search in place of the
 * network. The tests follow a search from the checks of the request, through the answer and the
 * second look at the folder, to the sealed row, and on to its reuse or replacement. The fake's
 * call count tells a reused result from a new search, and table() shows which rows exist and which
 * are invalidated. Steps placed in `during` run at the moment the web would be asked.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/transaction/write_lock.h"
#include "fixture.h"
#include "platform/util/util.h"

namespace tvl::game_identity {
namespace {

using error::Kind;
using test::IsError;
using testing::FakeSearch;

class Search : public testing::IdentityTest {};

TEST_F(Search, StoresSealedEvidenceOfTheFirstHits) {
  // Seven hits come back although five are asked for, so the surplus has to be cut.
  fake_.answer.results.resize(7, fake_.answer.results.front());
  const auto s = TVL_MUST(search());
  EXPECT_EQ(fake_.calls(), 1u);
  EXPECT_EQ(fake_.queries[0].query, "Alpha game");
  EXPECT_EQ(fake_.queries[0].count, 5u);
  EXPECT_EQ(s.candidates.size(), 5u);
  EXPECT_EQ(s.candidates[0].name, "Alpha Game");
  EXPECT_EQ(s.candidates[0].title, "Alpha Game");
  EXPECT_EQ(s.root_path, game_.string());
  EXPECT_EQ(s.provider, "bing");
  EXPECT_EQ(s.status, GameIdentityStatus::Available);
  EXPECT_TRUE(s.created_at.ends_with("+00:00")) << s.created_at;
  ASSERT_EQ(s.id.size(), 106u);
  EXPECT_TRUE(s.id.starts_with("identity_"));
  // The tail of the id is the digest of the record with the id cut back.
  auto provisional = s;
  // 41 characters are "identity_" and 32 hex digits. The underscore at position 41 is left out of
  // the hashed text, and the digest starts at 42.
  provisional.id = s.id.substr(0, 41);
  EXPECT_EQ(s.id.substr(42), util::sha256_bytes(TVL_MUST(json::to_text(provisional))));
  const auto stored = query<std::string>("SELECT evidence_json FROM game_identity_searches");
  EXPECT_EQ(stored, TVL_MUST(json::to_text(s)));
  EXPECT_EQ(TVL_MUST(json::from_text<GameIdentitySearch>(stored)), s);
  EXPECT_EQ(TVL_MUST(load(s.id)), s);
}

TEST_F(Search, AFileAddedDuringTheSearchStoresNothing) {
  const auto earlier = TVL_MUST(search("Alpha earlier"));
  const auto before = table();
  // The fingerprint was taken before the web search, so a file that appears now makes the folder
  // differ from what was searched for.
  fake_.during = [&](const auto&) { test::write_file(game_ / "new.txt", "x"); };
  EXPECT_THAT(search(), IsError(Kind::Invalid, "搜索期间目录内容已变化，请重新检查并搜索"));
  // Equal tables show two things: no row was added, and the earlier search was not invalidated by
  // the failed one.
  EXPECT_EQ(table(), before);
  EXPECT_EQ(before, (std::vector<std::pair<std::string, std::int64_t>>{{earlier.id, 0}}));
}

TEST_F(Search, NoLockIsHeldWhileTheWebIsSearched) {
  bool free = false;
  fake_.during = [&](const auto&) {
    // The lock taken for this check is a temporary and is given back at the end of the statement.
    free = transaction::try_write_lock().has_value() && !db::lock_held_by_this_thread();
    auto conn = db().conn();  // would abort if this thread held it
  };
  TVL_ASSERT_OK(search());
  // Also shows that the step ran at all, since the flag starts as false.
  EXPECT_TRUE(free);
}

TEST_F(Search, ASuccessfulSearchIsReusedWithinADay) {
  const auto first = TVL_MUST(search());
  // 23 hours is still within the day, so the same record comes back without a second call. One
  // more hour makes it 24, and the web is searched again.
  env_.advance(std::chrono::hours(23));
  const auto again = TVL_MUST(search());
  EXPECT_EQ(fake_.calls(), 1u);
  EXPECT_EQ(again, first);
  env_.advance(std::chrono::hours(1));
  const auto fresh = TVL_MUST(search());
  EXPECT_EQ(fake_.calls(), 2u);
  EXPECT_NE(fresh.id, first.id);
  EXPECT_EQ(table().size(), 2u);
  // The replaced row stays in the table and is only marked, which is why there are two rows.
  for (const auto& [id, invalidated] : table()) EXPECT_EQ(invalidated, id == first.id ? 1 : 0) << id;
  EXPECT_THAT(load(first.id), IsError(Kind::Invalid, "搜索证据不存在或已被替换，请重新搜索"));
}

TEST_F(Search, OutcomesWithoutHitsAreStoredButNotReused) {
  fake_.answer = {sources::web_search::WebSearchStatus::NeedsConfiguration,
                  "无法启动内置 Playwright 搜索；请检查应用组件和已安装的浏览器。", {}};
  const auto s = TVL_MUST(search());
  EXPECT_EQ(s.status, GameIdentityStatus::NeedsConfiguration);
  EXPECT_TRUE(s.candidates.empty());
  // The hit is there to show that the status decides: it is dropped because the search was
  // unavailable.
  fake_.answer = {sources::web_search::WebSearchStatus::Unavailable, "x", {{"T", "https://a.example.com/", ""}}};
  const auto dropped = TVL_MUST(search());
  EXPECT_EQ(fake_.calls(), 2u);
  EXPECT_TRUE(dropped.candidates.empty());  // hits only count for an available search
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(Search, AnAvailableSearchWithoutHitsIsSearchedAgain) {
  fake_.answer = {sources::web_search::WebSearchStatus::Available,
                  "当前 Bing 结果页没有可继续读取的链接。网页摘要仅供参考，请核实来源和下载地址。", {}};
  const auto s = TVL_MUST(search());
  EXPECT_EQ(s.status, GameIdentityStatus::Available);
  EXPECT_EQ(s.message, fake_.answer.message);
  EXPECT_TRUE(s.candidates.empty());
  // Being available is not enough for reuse. Without a candidate, the same query calls the fake
  // again.
  TVL_MUST(search());
  EXPECT_EQ(fake_.calls(), 2u);
}

TEST_F(Search, AnotherQueryRetiresTheEarlierSearch) {
  const auto first = TVL_MUST(search("Alpha game"));
  // The folder is the same and just the query differs, yet the first evidence can no longer be
  // loaded.
  TVL_MUST(search("Alpha"));
  EXPECT_THAT(load(first.id), IsError(Kind::Invalid, "搜索证据不存在或已被替换，请重新搜索"));
}

TEST_F(Search, RefusalsComeBeforeAnythingIsRead) {
  // The first case also has a control character as its query but reports the confirmation, which
  // fixes the order of the two checks.
  struct Case {
    std::string name;
    std::string confirmation;
    std::string query;
    std::optional<std::string> expected;
    Kind kind;
    std::string message;
  } cases[] = {
      {"lower case", "search_game_identity", "\x01", std::nullopt, Kind::Invalid, "SEARCH_GAME_IDENTITY confirmation required"},
      {"trailing space", "SEARCH_GAME_IDENTITY ", "q", std::nullopt, Kind::Invalid, "SEARCH_GAME_IDENTITY confirmation required"},
      {"blank query", "SEARCH_GAME_IDENTITY", "  ", std::nullopt, Kind::Invalid,
       "搜索词不能为空或包含控制字符，结果数量须为正整数"},
      {"upper-case fingerprint", "SEARCH_GAME_IDENTITY", "q", "UPPER", Kind::Invalid, "目录预览已失效，请重新检查目录"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "UPPER" only marks the case. It is replaced by the real fingerprint in capitals, so nothing
    // but letter case is wrong with it.
    if (c.expected) c.expected = fingerprint();
    if (c.expected) std::transform(c.expected->begin(), c.expected->end(), c.expected->begin(), ::toupper);
    EXPECT_THAT(search(c.query, c.confirmation, c.expected), IsError(c.kind, c.message));
  }
  EXPECT_EQ(fake_.calls(), 0u);
  EXPECT_TRUE(table().empty());
}

TEST_F(Search, CancelledDuringTheSearchStoresNothing) {
  // The fake still returns its hits after this, so the token has to be looked at again before
  // anything is stored.
  fake_.during = [&](const auto&) { cancel_.cancel(); };
  EXPECT_THAT(search(), IsError(Kind::Cancelled, ::testing::_));
  EXPECT_TRUE(table().empty());
}

TEST_F(Search, OversizedEvidenceIsRefused) {
  // Title and snippet alone have 40000 characters, well over the 32774 bytes allowed for the query
  // "abc".
  fake_.answer.results = {{std::string(20000, 't'), "https://a.example.com/", std::string(20000, 's')}};
  EXPECT_THAT(search("abc"), IsError(Kind::Invalid, "Oversized evidence"));
  EXPECT_TRUE(table().empty());
}

}  // namespace
}  // namespace tvl::game_identity
