// The public web search against a stand-in runtime whose "bin/node" is a
// small shell script answering as the search script would.
#include "mods/web_search/search.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::sources::web_search {
namespace {

using error::Kind;
using test::IsError;
using namespace std::chrono_literals;

// A runtime root whose node records the request line in "bin/request",
// its pid in "bin/pid", then runs `body` (POSIX sh, no PATH: builtins only).
class StandIn {
 public:
  explicit StandIn(std::string_view body, std::optional<std::string_view> answer = std::nullopt) {
    std::filesystem::create_directories(dir.path() / "bin");
    test::write_file(dir.path() / "bin" / "bing-search.cjs", "// stand-in\n");
    test::write_file(dir.path() / "bin" / "node",
                     "#!/bin/sh\necho $$ > pid\nIFS= read -r line\nprintf '%s' \"$line\" > request\n" +
                         std::string(body) + "\n");
    std::filesystem::permissions(dir.path() / "bin" / "node", std::filesystem::perms::owner_all);
    if (answer) test::write_file(dir.path() / "bin" / "answer.json", *answer);
  }
  RuntimeRoot runtime() const { return RuntimeRoot(dir.path()); }
  std::string request() const { return test::read_file(dir.path() / "bin" / "request"); }
  pid_t pid() const { return static_cast<pid_t>(std::stol(test::read_file(dir.path() / "bin" / "pid"))); }

  test::TempDir dir{"tvl-web-search-"};
};

// The body of a script that prints "bin/answer.json".
constexpr std::string_view kPrintAnswer =
    "while IFS= read -r out || [ -n \"$out\" ]; do printf '%s\\n' \"$out\"; done < answer.json";

const SearchTimes kQuick{.page_budget = 10s, .script_limit = 10s, .stop_grace = 2s};

WebSearchQuery query(std::string text = "lantern paths mod", std::uint64_t count = 5) {
  return WebSearchQuery{std::move(text), count};
}

std::vector<std::string> urls(const SearchPage& p) {
  std::vector<std::string> out;
  for (const auto& h : p.results) out.push_back(h.url);
  return out;
}

TEST(WebSearch, OnePageOfCleanedPublicHits) {
  StandIn standin(kPrintAnswer, R"({"status":"available","results":[
    {"title":"Lantern Paths","url":"https://Example.COM:443/mods/lantern#top","snippet":"Lights\tall paths"},
    {"title":"Again","url":"https://example.com/mods/lantern#other","snippet":"dup"},
    {"title":"Local","url":"http://localhost/x","snippet":"no"},
    {"title":"\u0007","url":"https://example.org/x","snippet":"title cleaned away"},
    {"title":"Wiki","url":"https://wiki.example.net/Lantern","snippet":"w","extra":1}
  ],"truncated":false})");
  const auto runtime = standin.runtime();
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto page, search(runtime, query(), token, kQuick));
  EXPECT_EQ(standin.request(), R"({"query":"lantern paths mod","count":24,"position":{"first":1,"row_offset":0}})");
  EXPECT_EQ(urls(page), (std::vector<std::string>{"https://example.com/mods/lantern#top", "https://wiki.example.net/Lantern"}));
  EXPECT_EQ(page.results[0].snippet, "Lightsall paths");
  EXPECT_EQ(page.page_end, PageEnd::BingExhausted);
  EXPECT_EQ(page.status, WebSearchStatus::Available);
  EXPECT_TRUE(page.truncated);  // a refused address, and a page that cleaning altered
  EXPECT_EQ(page.next_cursor, std::nullopt);
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(page));
  EXPECT_TRUE(text.starts_with(R"({"provider":"bing","status":"available","message":")")) << text;
  EXPECT_NE(text.find(R"("untrusted":true,"next_cursor":null,"page_end":"bing_exhausted"})"), std::string::npos);
}

TEST(WebSearch, AHangingScriptEndsThePageWithPageTimeoutAndIsKilled) {
  // Reads its request, then waits for more input that never comes: stdin
  // stays open while the answer is awaited.
  StandIn standin("IFS= read -r more");
  const auto runtime = standin.runtime();
  const SearchTimes times{.page_budget = 300ms, .script_limit = 30s, .stop_grace = 200ms};
  runtime::CancellationToken token;
  const auto started = std::chrono::steady_clock::now();
  TVL_ASSIGN_OR_FAIL(auto page, search(runtime, query(), token, times));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(page.page_end, PageEnd::PageTimeout);
  EXPECT_EQ(page.status, WebSearchStatus::Unavailable);
  EXPECT_EQ(page.message, "本次 Bing 续页超时；如有 next_cursor，可重试尚未读取的位置。");
  EXPECT_FALSE(page.truncated);
  EXPECT_TRUE(page.results.empty());
  // Reaped before the call returned: the budget and the grace, not the
  // script's own 30 s limit.
  EXPECT_LT(took, 300ms + 200ms + 5s);
  const pid_t pid = standin.pid();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(WebSearch, FailedScriptsEndThePageUnavailable) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"exit 1", "printf '{\"status\":\"available\",\"results\":[],\"truncated\":false}'; exit 1"},
      {"not json", "printf 'hello'"},
      {"25 hits", [] {
         std::string hits;
         for (int i = 0; i < 25; ++i)
           hits += fmt::format(R"({}{{"title":"t{}","url":"https://example.com/{}","snippet":""}})", i ? "," : "", i, i);
         return "printf '%s' '{\"status\":\"available\",\"results\":[" + hits + "],\"truncated\":false}'";
       }()},
      {"unavailable", "printf '{\"status\":\"unavailable\",\"results\":[],\"truncated\":false}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standin(c.body);
    const auto runtime = standin.runtime();
    runtime::CancellationToken token;
    TVL_ASSIGN_OR_FAIL(auto page, search(runtime, query(), token, kQuick));
    EXPECT_EQ(page.page_end, PageEnd::BingUnavailable);
    EXPECT_EQ(page.status, WebSearchStatus::Unavailable);
    EXPECT_TRUE(page.results.empty());
  }
}

TEST(WebSearch, AMissingRuntimeNeedsConfiguration) {
  test::TempDir empty;
  RuntimeRoot runtime(empty.path());
  test::TestEnv env;
  SearchSessions sessions(env);
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto page, sessions.search_page(runtime, query(), std::nullopt, token, kQuick));
  EXPECT_EQ(page.status, WebSearchStatus::NeedsConfiguration);
  EXPECT_EQ(page.page_end, PageEnd::NeedsConfiguration);
  EXPECT_TRUE(page.results.empty());
  EXPECT_EQ(page.next_cursor, std::nullopt);
}

TEST(WebSearch, QueriesAreCheckedBeforeAnythingStarts) {
  StandIn standin("exit 0");
  const auto runtime = standin.runtime();
  runtime::CancellationToken token;
  EXPECT_THAT(search(runtime, query("see C:\\Users\\me"), token, kQuick),
              IsError(Kind::Denied, "搜索词中不能包含本地路径或私人文件内容"));
  EXPECT_FALSE(std::filesystem::exists(standin.dir.path() / "bin" / "pid"));
  token.cancel();
  EXPECT_THAT(search(runtime, query(), token, kQuick), test::IsErrorKind(Kind::Cancelled));
}

TEST(WebSearch, PagesMoveForwardOnlyByTheirRules) {
  // Page {1,0} points to {1,24}: within a page, 24 rows further, so it is
  // read; that one points 25 rows further, which ends the paging.
  StandIn standin(R"(case "$line" in
  *'"row_offset":0}'*) printf '%s' '{"status":"available","results":[{"title":"A","url":"https://a.example.com/","snippet":""}],"truncated":false,"next":{"first":1,"row_offset":24}}' ;;
  *'"row_offset":24}'*) printf '%s' '{"status":"available","results":[{"title":"B","url":"https://b.example.com/","snippet":""}],"truncated":false,"next":{"first":1,"row_offset":49}}' ;;
  *) exit 3 ;;
esac)");
  const auto runtime = standin.runtime();
  test::TestEnv env;
  SearchSessions sessions(env);
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto page, sessions.search_page(runtime, query("lanterns", 10), std::nullopt, token, kQuick));
  EXPECT_EQ(urls(page), (std::vector<std::string>{"https://a.example.com/", "https://b.example.com/"}));
  EXPECT_EQ(page.page_end, PageEnd::InvalidPagination);
  EXPECT_EQ(page.status, WebSearchStatus::Available);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_cursor, std::nullopt);  // nothing pending, no next position
  EXPECT_EQ(standin.request(), R"({"query":"lanterns","count":24,"position":{"first":1,"row_offset":24}})");
}

TEST(WebSearch, CancellingStopsTheScript) {
  StandIn standin("IFS= read -r more");
  const auto runtime = standin.runtime();
  runtime::CancellationToken token;
  const SearchTimes times{.page_budget = 30s, .script_limit = 30s, .stop_grace = 100ms};
  auto searching = std::async(std::launch::async, [&] { return search(runtime, query(), token, times); });
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(standin.dir.path() / "bin" / "request"); }));
  token.cancel();
  EXPECT_THAT(searching.get(), test::IsErrorKind(Kind::Cancelled));
  EXPECT_EQ(::kill(standin.pid(), 0), -1);
}

TEST(WebSearchCursors, PendingHitsContinueUnderACursorOfTheSameQuery) {
  StandIn standin(kPrintAnswer, R"({"status":"available","results":[
    {"title":"A","url":"https://a.example.com/","snippet":""},
    {"title":"B","url":"https://b.example.com/","snippet":""},
    {"title":"C","url":"https://c.example.com/","snippet":""}],"truncated":false})");
  const auto runtime = standin.runtime();
  test::TestEnv env;
  SearchSessions sessions(env);
  runtime::CancellationToken token;
  TVL_ASSIGN_OR_FAIL(auto first, sessions.search_page(runtime, query("lanterns", 2), std::nullopt, token, kQuick));
  EXPECT_EQ(first.results.size(), 2u);
  EXPECT_EQ(first.page_end, PageEnd::MoreResults);
  ASSERT_TRUE(first.next_cursor);

  EXPECT_THAT(sessions.search_page(runtime, query("other words", 2), *first.next_cursor, token, kQuick),
              IsError(Kind::NotFound, "搜索游标已结束、过期或不属于此搜索词，请重新搜索"));
  TVL_ASSIGN_OR_FAIL(auto second, sessions.search_page(runtime, query("  lanterns ", 2), *first.next_cursor, token, kQuick));
  EXPECT_EQ(urls(second), (std::vector<std::string>{"https://c.example.com/"}));
  EXPECT_EQ(second.page_end, PageEnd::BingExhausted);
  EXPECT_EQ(second.next_cursor, std::nullopt);
  EXPECT_THAT(sessions.search_page(runtime, query("lanterns", 2), *first.next_cursor, token, kQuick),
              test::IsErrorKind(Kind::NotFound));
}

TEST(WebSearchCursors, SeventeenCursorsPushOutTheFirstAndCursorsExpire) {
  test::TestEnv env;
  env.freeze();
  SearchSessions sessions(env);
  const SearchSessions::Digest digest{};
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    ids.push_back(sessions.save(SearchSession{}, digest));
    env.advance(1ms);
  }
  EXPECT_THAT(sessions.take(ids.front(), digest), test::IsErrorKind(Kind::NotFound));
  TVL_ASSERT_OK(sessions.take(ids[1], digest));
  env.advance(900s);
  EXPECT_THAT(sessions.take(ids[2], digest), test::IsErrorKind(Kind::NotFound));
}

}  // namespace
}  // namespace tvl::sources::web_search
