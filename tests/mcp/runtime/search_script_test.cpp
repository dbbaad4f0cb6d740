// The web search script of the archive the build made, end to end: the
// runtime's Node runs "bin/bing-search.cjs", which drives Debian's chromium
// against result pages served on 127.0.0.1 (tests/fixtures/web_search), and
// the search reads them page after page through its cursors.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "http_server.h"
#include "mcp/runtime/runtime.h"
#include "mcp/runtime/search_runtime.h"
#include "mods/web_search/search.h"
#include "platform/process/process.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/runtime.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::sources::web_search {
// Hits read as their three texts in failure messages.
static void PrintTo(const WebSearchHit& hit, std::ostream* out) {
  *out << "{" << hit.title << " | " << hit.url << " | " << hit.snippet << "}";
}
}  // namespace tvl::sources::web_search

namespace tvl::mcp::runtime {
namespace {

namespace fs = std::filesystem;
namespace ws = sources::web_search;

// The archive's search runtime with the script pointed at the loopback site
// (a variable the application never passes) and, when given, another PATH.
class LoopbackSearch final : public ws::BrowserRuntime {
 public:
  LoopbackSearch(const SearchRuntime& inner, std::string origin, std::optional<std::string> path = std::nullopt)
      : inner_(inner), origin_(std::move(origin)), path_(std::move(path)) {}

  Result<fs::path> prepare_root(const tvl::runtime::CancellationToken& token) const override {
    return inner_.prepare_root(token);
  }
  process::Command browser_node(const fs::path& root, std::string_view script) const override {
    process::Command command = inner_.browser_node(root, script);
    command.env("TVL_SEARCH_ORIGIN", origin_);
    if (path_) command.env("PATH", *path_);
    return command;
  }

 private:
  const SearchRuntime& inner_;
  std::string origin_;
  std::optional<std::string> path_;
};

bool browser_in_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    if (fs::is_regular_file(dir / "chromium", ec)) return true;
  }
  return false;
}

// One result page of `rows` rows ("https://row<i>.example.com/"), each
// title and snippet followed by `filler`, without a next link.
std::string generated_page(int rows, std::string_view filler) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><ol id=\"b_results\">";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    html += "<li class=\"b_algo\"><h2><a href=\"https://row" + n + ".example.com/\">Row " + n + " ";
    html += filler;
    html += "</a></h2><div class=\"b_caption\"><p>Snippet " + n + " ";
    html += filler;
    html += "</p></div></li>";
  }
  return html + "</ol></body></html>";
}

// The result pages: "first" 1 and 11 of the query "ui overhaul", a
// verification page for "challenge", 414 for "refused", and generated ones:
// 30 short rows for "long page", 20 rows of long texts for "wide page".
void serve_result_pages(test::HttpServer& server) {
  const fs::path pages = test::source_dir() / "tests" / "fixtures" / "web_search";
  server.route("/search", [pages](test::HttpExchange& ex) {
    const std::string& query = ex.request().query;
    const auto html = [&](std::string_view name) {
      ex.reply(200, test::read_file(pages / name), {{"Content-Type", "text/html; charset=utf-8"}});
    };
    const auto generated = [&](int rows, std::string_view filler) {
      ex.reply(200, generated_page(rows, filler), {{"Content-Type", "text/html; charset=utf-8"}});
    };
    if (query.find("q=long+page") != std::string::npos) {
      generated(30, "");
    } else if (query.find("q=wide+page") != std::string::npos) {
      std::string filler;
      for (int i = 0; i < 6'000; ++i) filler += "界";
      generated(20, filler);
    } else if (query.find("q=refused") != std::string::npos) {
      ex.reply(414, "URI Too Long", {{"Content-Type", "text/plain"}});
    } else if (query.find("q=challenge") != std::string::npos) {
      html("challenge.html");
    } else if (query.find("first=11") != std::string::npos) {
      html("page-2.html");
    } else {
      html("page-1.html");
    }
  });
}

class SearchScript : public ::testing::Test {
 protected:
  // The archive is unpacked once for all tests of the suite.
  static void SetUpTestSuite() {
    const char* build = std::getenv("TVL_TEST_BINARY_DIR");
    if (build == nullptr || bundled_archive_sha256().empty()) return;
    home_ = new test::TempDir("tvl-search-script-");
    fs::create_directories(home_->path() / "private");
    ::chmod((home_->path() / "private").c_str(), 0700);
    runtime_ = new McpRuntime(McpRuntime::bundled(fs::path(build) / "resources" / std::string(kArchivePath),
                                                  home_->path() / std::string(kExtractionRoot)));
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("TVL_TEST_BINARY_DIR"), nullptr);
    if (runtime_ == nullptr) GTEST_SKIP() << "this build had no Node to make the archive";
    ASSERT_TRUE(browser_in_path()) << "chromium is not installed (scripts/install-deps.sh installs it)";
    serve_result_pages(server);
    search = std::make_unique<SearchRuntime>(*runtime_, rt);
  }

  ws::SearchPage page_of(const ws::BrowserRuntime& runtime, std::string text, std::uint64_t count,
                         std::optional<std::string> cursor = std::nullopt) {
    auto page = sessions.search_page(runtime, ws::WebSearchQuery{std::move(text), count}, cursor, token);
    EXPECT_TRUE(page) << page.error().debug();
    return page ? *page : ws::SearchPage{};
  }

  static std::vector<std::string> urls(const ws::SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& hit : page.results) out.push_back(hit.url);
    return out;
  }

  // What the pages asked the site for. Chromium now and then fetches the
  // site's "/favicon.ico" itself, outside the page, where no route sees it; it
  // goes to the search site alone, which the script allows, so it is left out.
  std::vector<test::RecordedRequest> page_requests() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target != "/favicon.ico") out.push_back(r);
    return out;
  }

  static inline test::TempDir* home_ = nullptr;
  static inline McpRuntime* runtime_ = nullptr;

  test::HttpServer server;
  tvl::runtime::Runtime rt{{.workers = 2}};
  test::TestEnv env{&rt};
  ws::SearchSessions sessions{env};
  tvl::runtime::CancellationToken token;
  std::unique_ptr<SearchRuntime> search;
};

TEST_F(SearchScript, ReadsResultPagesThroughTheCursor) {
  LoopbackSearch loopback(*search, server.url(""));

  // Two hits of the first page; its third waits in the cursor.
  const auto first = page_of(loopback, "ui overhaul", 2);
  EXPECT_EQ(first.status, ws::WebSearchStatus::Available);
  EXPECT_EQ(first.page_end, ws::PageEnd::MoreResults);
  ASSERT_EQ(first.results.size(), 2u);
  EXPECT_EQ(first.results[0],
            (ws::WebSearchHit{"UI Overhaul for the game", "https://www.example.com/mods/ui-overhaul",
                              "A complete rework of the interface."}));
  // The site's click-counter link is read as the address it leads to.
  EXPECT_EQ(first.results[1],
            (ws::WebSearchHit{"UI Overhaul on the mod list", "https://mods.example.org/game-a/ui-overhaul?ref=list",
                              "Version 2.1, with a patch for the map."}));
  ASSERT_TRUE(first.next_cursor);

  // The waiting hit, then the second page, reached through the next link;
  // the second post of the same thread is the same address up to its "#".
  const auto second = page_of(loopback, "ui overhaul", 2, first.next_cursor);
  EXPECT_EQ(second.page_end, ws::PageEnd::MoreResults);
  EXPECT_EQ(urls(second), (std::vector<std::string>{"https://forum.example.org/t/ui-overhaul#post-7",
                                                    "https://wiki.example.org/UI_Overhaul"}));
  EXPECT_EQ(second.results[0].snippet, "Installation notes and known conflicts.");
  ASSERT_TRUE(second.next_cursor);

  const auto third = page_of(loopback, "ui overhaul", 2, second.next_cursor);
  EXPECT_EQ(third.status, ws::WebSearchStatus::Available);
  EXPECT_EQ(third.page_end, ws::PageEnd::BingExhausted);
  EXPECT_FALSE(third.truncated);
  EXPECT_EQ(urls(third), (std::vector<std::string>{"https://video.example.com/watch?v=ui"}));
  EXPECT_FALSE(third.next_cursor);

  // The result pages, in order, and nothing else: the page's image and the
  // other sites' style sheet and script were never fetched. On a loaded
  // machine a third request was seen now and then, the results right: a
  // repeat of the page just asked for passes, anything else fails.
  const auto requests = page_requests();
  std::string seen;
  for (const auto& r : requests) seen += r.method + " " + r.target + " [" + r.header("Sec-Fetch-Dest").value_or("") + "]\n";
  std::vector<std::string> pages;
  for (const auto& r : requests)
    if (pages.empty() || pages.back() != r.target) pages.push_back(r.target);
  EXPECT_EQ(pages, (std::vector<std::string>{"/search?q=ui+overhaul", "/search?q=ui+overhaul&first=11"})) << seen;
  EXPECT_LE(requests.size(), 3u) << seen;
  for (const auto& r : requests) EXPECT_EQ(r.header("Sec-Fetch-Dest"), "document") << r.target;
}

std::vector<std::string> row_urls(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("https://row" + std::to_string(i) + ".example.com/");
  return out;
}

// Rows past one answer (more than 24, or more than one exchange holds) are
// read from the same page again at a larger row offset.
TEST_F(SearchScript, RowsBeyondOneAnswerComeFromTheSamePageAgain) {
  LoopbackSearch loopback(*search, server.url(""));

  const auto first = page_of(loopback, "long page", 24);
  EXPECT_EQ(urls(first), row_urls(0, 24));
  EXPECT_EQ(first.page_end, ws::PageEnd::MoreResults);
  ASSERT_TRUE(first.next_cursor);
  const auto rest = page_of(loopback, "long page", 24, first.next_cursor);
  EXPECT_EQ(urls(rest), row_urls(24, 30));
  EXPECT_EQ(rest.page_end, ws::PageEnd::BingExhausted);
  EXPECT_FALSE(rest.next_cursor);

  // Twenty rows of 18 KB texts do not fit one 256 KiB answer: one call
  // reads the page twice and returns every row, with texts cut (truncated).
  const auto wide = page_of(loopback, "wide page", 20);
  EXPECT_EQ(urls(wide), row_urls(0, 20));
  EXPECT_EQ(wide.page_end, ws::PageEnd::BingExhausted);
  EXPECT_TRUE(wide.truncated);
  EXPECT_FALSE(wide.next_cursor);

  std::vector<std::string> targets;
  for (const auto& r : page_requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/search?q=long+page", "/search?q=long+page", "/search?q=wide+page",
                                               "/search?q=wide+page"}));
}

TEST_F(SearchScript, RefusedRequestsAndPagesWithoutResults) {
  LoopbackSearch loopback(*search, server.url(""));
  struct Case {
    std::string query;
    ws::WebSearchStatus status;
    ws::PageEnd end;
  };
  const Case cases[] = {
      {"refused", ws::WebSearchStatus::Unavailable, ws::PageEnd::QueryRejected},
      {"challenge", ws::WebSearchStatus::Unavailable, ws::PageEnd::BingUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto page = page_of(loopback, c.query, 5);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.page_end, c.end);
    EXPECT_TRUE(page.results.empty());
    EXPECT_FALSE(page.next_cursor);
  }
}

TEST_F(SearchScript, WithoutABrowserTheSearchNeedsConfiguration) {
  test::TempDir empty("tvl-no-browser-");
  LoopbackSearch loopback(*search, server.url(""), empty.path().native());
  const auto page = page_of(loopback, "ui overhaul", 5);
  EXPECT_EQ(page.status, ws::WebSearchStatus::NeedsConfiguration);
  EXPECT_EQ(page.page_end, ws::PageEnd::NeedsConfiguration);
  EXPECT_EQ(page.message, "无法启动内置 Playwright 搜索；请检查应用组件和已安装的浏览器。");
  EXPECT_TRUE(page.results.empty());
  EXPECT_FALSE(page.next_cursor);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tvl::mcp::runtime
