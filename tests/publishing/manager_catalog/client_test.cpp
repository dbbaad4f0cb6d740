// The catalog client against a loopback HTTPS catalog: statuses, body
// limits declared and streamed, UTF-8, trust, the two release requests and
// the search.

#include "publishing/manager_catalog/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "catalog_fixture.h"
#include "http_server.h"
#include "result_matchers.h"

namespace tvl::manager_catalog {
namespace {

using error::Kind;
using test::catalog_game;
using test::catalog_listing;
using test::catalog_plugin;
using test::Framing;
using test::HttpExchange;
using test::HttpServer;
using test::IsError;
using test::IsErrorKind;

// One text covers a length declared over the limit, a streamed body that runs over it, and the
// listing as well as a release file.
constexpr std::string_view kTooLarge = "云端目录或插件文件超过大小限制";

// Members are built in declaration order, so the server has to stay ahead of the client, whose
// options read the server's URL and CA file. Each test gets its own pair, which is why request
// counts start at zero and routes never leak between tests.
class CatalogClientTest : public ::testing::Test {
 protected:
  HttpServer server{HttpServer::Options{.tls = true}};
  CatalogClient client{CatalogOptions{server.url(""), server.ca_file()}};

  // Calling it again replaces the earlier answer, so one test can serve several listings in turn
  // on the same path.
  void serve_listing(std::string body) { server.route(std::string(kGamesPath), HttpServer::text(200, std::move(body))); }
};

// A body of `size` bytes that is a valid listing: one game, padded with
// white space after the closing brace.
std::string listing_of_size(std::size_t size) {
  std::string body = catalog_listing({catalog_game("1", {catalog_plugin("1", "1")})});
  // JSON allows white space after the value, so the padding changes only the length. resize also
  // cuts: a size below the length of the one-game listing would leave broken JSON. The callers
  // pass kListingLimit or one more.
  body.resize(size, ' ');
  return body;
}

TEST_F(CatalogClientTest, FetchesAndParsesTheListingWithOnlyTheAcceptHeader) {
  serve_listing(catalog_listing({catalog_game("1", {catalog_plugin("1", "1")})}));
  auto snap = TVL_MUST(client.snapshot());
  ASSERT_EQ(snap.games.size(), 1u);
  // at(0) throws when no request was recorded, instead of reading past the end.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, kGamesPath);
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_FALSE(req.header("User-Agent").has_value());
  EXPECT_EQ(client.source_page(), server.url("/manager-plugins"));
}

TEST_F(CatalogClientTest, StatusesOtherThan200FailWithoutFollowingOrRetrying) {
  struct Case {
    int status;
    Kind kind;
    std::string text;
    std::string key;  // what the window reads, with the status where it names one
    std::map<std::string, std::string> args;
  };
  // 404 and 410 share this text, which names no status, so their expected args are empty. The
  // other statuses carry theirs, for example {"status": "302"}.
  const std::string gone = "云端插件目录或指定版本的文件不存在，可能已下架";
  for (const Case& c : {Case{302, Kind::Other, "读取云端插件失败，HTTP 302", "catalog.http_failed", {{"status", "302"}}},
                        Case{404, Kind::NotFound, gone, "catalog.release_gone", {}},
                        Case{410, Kind::NotFound, gone, "catalog.release_gone", {}},
                        Case{500, Kind::Other, "读取云端插件失败，HTTP 500", "catalog.http_failed", {{"status", "500"}}},
                        Case{503, Kind::Other, "读取云端插件失败，HTTP 503", "catalog.http_failed", {{"status", "503"}}}}) {
    // The server counts across all cases, so each case measures from its own start. Following the
    // Location header to /elsewhere or trying again would give before + 2.
    std::size_t before = server.request_count();
    // The body is a valid empty listing, so the failure can come only from the status and not from
    // parsing.
    server.route(std::string(kGamesPath),
                 HttpServer::text(c.status, "{\"data\":[]}", {{"Location", server.url("/elsewhere")}}));
    const auto snapshot = client.snapshot();
    EXPECT_THAT(snapshot, IsError(c.kind, c.text)) << c.status;
    // The guard keeps error() from being called on a success; the expectation above has already
    // reported that failure.
    if (!snapshot) {
      EXPECT_EQ(snapshot.error().presentation().key, c.key) << c.status;
      EXPECT_EQ(snapshot.error().presentation().args, c.args) << c.status;
    }
    EXPECT_EQ(server.request_count(), before + 1) << c.status;
  }
}

TEST_F(CatalogClientTest, BodyLimitsHoldWhetherDeclaredOrStreamed) {
  // Exactly kListingLimit bytes are accepted, and the next case shows that one byte more is
  // refused.
  serve_listing(listing_of_size(kListingLimit));
  EXPECT_TRUE(client.snapshot().has_value());

  serve_listing(listing_of_size(kListingLimit + 1));
  EXPECT_THAT(client.snapshot(), IsError(Kind::Invalid, kTooLarge));

  std::string over = listing_of_size(kListingLimit + 1);
  // A chunked response declares no length, so the client has to notice the excess while the bytes
  // arrive. substr clamps its count, so the last write carries just what remains.
  server.route(std::string(kGamesPath), [over](HttpExchange& ex) {
    ex.head(200, {}, Framing::Chunked);
    for (std::size_t at = 0; at < over.size(); at += 65536) ex.write(std::string_view(over).substr(at, 65536));
  });
  EXPECT_THAT(client.snapshot(), IsError(Kind::Invalid, kTooLarge));

  // At the limit the body arrives whole and unchanged, with its length
  // declared or not (its room is then the limit).
  for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
    std::string text(kListingLimit, ' ');
    // The letters run a to z but skip one at each 4096-byte boundary: index 4095 gives 13, 'n',
    // and index 4096 gives (1 + 4096) % 26 = 15, 'p'. A block of that size that is lost, repeated
    // or swapped therefore changes the text.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    server.route(std::string(kGamesPath), [text, framing](HttpExchange& ex) {
      ex.head(200, {}, framing, text.size());
      for (std::size_t at = 0; at < text.size(); at += 65536) ex.write(std::string_view(text).substr(at, 65536));
    });
    // get is called directly because this body is not JSON; snapshot would fail on parsing it.
    auto body = client.get(kGamesPath, "application/json", kListingLimit);
    ASSERT_TRUE(body.has_value()) << body.error().debug();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies in full.
    EXPECT_TRUE(*body == text) << (framing == Framing::Chunked ? "chunked" : "content length");
  }

  // The split falls between a key and its colon, so neither piece parses alone and the client has
  // to join them first.
  server.route(std::string(kGamesPath), HttpServer::pieces(200, {"{\"data\"", ":[]}"}, std::chrono::milliseconds(5)));
  EXPECT_TRUE(client.snapshot().has_value());

  // The byte 0xff cannot occur in valid UTF-8, and here it sits inside a string of an otherwise
  // well-formed listing.
  server.route(std::string(kGamesPath), HttpServer::text(200, "{\"data\":[\"\xff\"]}"));
  EXPECT_THAT(client.snapshot(), IsError(Kind::Invalid, "云端目录或插件文件必须是有效的 UTF-8"));

  // The manifest is exactly at its limit and the skill one byte over its own, so only the skill
  // can cause the refusal. Once the skill is replaced by an empty body the same manifest passes,
  // which also shows that release_files returns the text without parsing it and accepts an empty
  // skill.
  server.route("/api/v1/manager-plugins/releases/5/adapter.json", HttpServer::text(200, std::string(kManifestLimit, 'a')));
  server.route("/api/v1/manager-plugins/releases/5/SKILL.md", HttpServer::text(200, std::string(kSkillLimit + 1, 's')));
  EXPECT_THAT(client.release_files("5"), IsError(Kind::Invalid, kTooLarge));
  server.route("/api/v1/manager-plugins/releases/5/SKILL.md", HttpServer::text(200, ""));
  auto files = TVL_MUST(client.release_files("5"));
  EXPECT_EQ(files.adapterJson.size(), kManifestLimit);
  EXPECT_EQ(files.skillMarkdown, "");
}

TEST(CatalogClientTrust, AServerOutsideTheTrustedRootsFailsWithNet) {
  HttpServer trusted{HttpServer::Options{.tls = true}};
  HttpServer stranger{HttpServer::Options{.tls = true}};
  // The stranger would answer with a valid listing, so the call can fail only because its
  // certificate does not lead to the CA file of the other server.
  stranger.route(std::string(kGamesPath), HttpServer::text(200, "{\"data\":[]}"));
  CatalogClient client{CatalogOptions{stranger.url(""), trusted.ca_file()}};
  EXPECT_THAT(client.snapshot(), IsErrorKind(Kind::Net));
}

TEST_F(CatalogClientTest, ReleaseFilesCheckTheIdAndFailFastOnEitherRequest) {
  for (std::string_view bad : {"0", "012", "-1", "+1", " 1", "1a", ""}) {
    EXPECT_THAT(client.release_files(bad), IsError(Kind::Invalid, "云插件版本 ID 必须是正整数")) << bad;
  }
  // Malformed ids, including those with a leading zero, a sign or a space, are refused before
  // anything is sent.
  EXPECT_EQ(server.request_count(), 0u);

  server.route("/api/v1/manager-plugins/releases/7/adapter.json", HttpServer::text(404, ""));
  // The skill request never gets an answer. The 404 for the manifest has to end the whole call by
  // itself, and the time bound below catches a client that waits for both.
  server.route("/api/v1/manager-plugins/releases/7/SKILL.md", [](HttpExchange& ex) { ex.stall(); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(client.release_files("7"), IsErrorKind(Kind::NotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  server.route("/api/v1/manager-plugins/releases/7/adapter.json", HttpServer::text(200, "{}"));
  server.route("/api/v1/manager-plugins/releases/7/SKILL.md", HttpServer::text(200, "# skill"));
  auto files = TVL_MUST(client.release_files("7"));
  EXPECT_EQ(files.adapterJson, "{}");
  EXPECT_EQ(files.skillMarkdown, "# skill");
  // The loop covers the requests of both rounds. The successful round guarantees that each of the
  // two branches is reached at least once.
  for (const auto& req : server.requests()) {
    if (req.path.ends_with("adapter.json")) { EXPECT_EQ(req.header("Accept"), "application/json, text/plain"); }
    if (req.path.ends_with("SKILL.md")) { EXPECT_EQ(req.header("Accept"), "text/markdown, text/plain"); }
  }
}

TEST_F(CatalogClientTest, SearchNormalisesTheQueryAndKeepsTheListingCounts) {
  json::Value broken = catalog_plugin("9", "9");
  // A version of "1" makes the listing skip this entry, which gives the skippedEntries of 1
  // checked below.
  broken.set("version", "1");
  serve_listing(catalog_listing({catalog_game("1", {catalog_plugin("1", "1", "alpha")}, "Ångström Tales", "10"),
                                 catalog_game("2", {catalog_plugin("2", "2", "beta"), broken}, "Other", "20")}));

  // 513 letters are refused and 512 are accepted further down. Both queries are ASCII, so they do
  // not tell a limit in bytes from one in characters.
  EXPECT_THAT(client.search(std::string(513, 'a')), IsError(Kind::Invalid, "云目录搜索词无效或过长"));
  // A tab is refused even between spaces, although spaces alone count as an empty query below.
  // U+0085 is a control character too, and standing at the end does not get it trimmed away.
  EXPECT_THAT(client.search(" \t "), IsError(Kind::Invalid, "云目录搜索词无效或过长"));
  EXPECT_THAT(client.search("a\u0085"), IsError(Kind::Invalid, "云目录搜索词无效或过长"));
  EXPECT_EQ(server.request_count(), 0u);

  auto all = TVL_MUST(client.search(""));
  EXPECT_EQ(all.games.size(), 2u);
  auto spaces = TVL_MUST(client.search("   "));
  EXPECT_EQ(spaces.games.size(), 2u);
  // The query loses its outer spaces and matches without regard to case beyond ASCII: Å and Ö find
  // å and ö.
  auto upper = TVL_MUST(client.search("  ÅNGSTRÖM "));
  auto lower = TVL_MUST(client.search("ångström"));
  ASSERT_EQ(upper.games.size(), 1u);
  EXPECT_EQ(upper.games[0].id, "1");
  EXPECT_EQ(lower.games.size(), 1u);
  // The counts describe the whole listing and not the matches: one game matched, yet two are
  // counted, and the skipped entry belongs to the other game.
  EXPECT_EQ(upper.totalGames, 2u);
  EXPECT_EQ(upper.skippedEntries, 1u);
  EXPECT_TRUE(client.search(std::string(512, 'z')).has_value());
  // No match is a success with an empty list. Comparing the text also fixes the field names and
  // their order.
  EXPECT_EQ(TVL_MUST(json::to_text(TVL_MUST(client.search("nothing-matches")))),
            R"({"games":[],"totalGames":2,"skippedEntries":1})");
}

}  // namespace
}  // namespace tvl::manager_catalog
