/*
 * Takes agent download arguments through the JSON entry points that read them and checks how
 * strict each one is. A tool call goes through parse, which answers bad input with one fixed
 * Invalid error; from_text sets unknown keys aside until validated() refuses them; from_history
 * gives just an empty result on failure. to_text then shows the key order that is written back.
 * The last test feeds the same fields to the resolutions code by way of resolution_records().
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mods/download_tasks/agent_args.h"
#include "mods/resolutions/history.h"
#include "result_matchers.h"

namespace tvl::download_tasks {
namespace {

using error::Kind;
using test::IsError;
using test::IsErrorKind;

// Callers of parse see this one text for a wrong type, an unknown key or a bad game name alike.
constexpr std::string_view kRefused = "下载参数无效；只接受该工具所列字段及公开项目页";

using Web = AgentDownloadArgs<WebTransfer>;
using Source = AgentDownloadArgs<ResolutionTransfer>;
using Attachment = AgentDownloadArgs<AttachmentTransfer>;

// TVL_MUST needs well-formed JSON, so the refusals below come from the argument rules and not from
// syntax. That includes the repeated url, which json::parse lets through and Web::parse then
// refuses.
json::Value parsed(std::string_view text) { return TVL_MUST(json::parse(text)); }

TEST(AgentArgs, ToolCallsAreReadStrictly) {
  TVL_ASSIGN_OR_FAIL(auto web, Web::parse(parsed(R"({"url":"https://example.com/a.zip","gameName":"G"})")));
  EXPECT_EQ(web.transfer.url, "https://example.com/a.zip");
  EXPECT_EQ(web.classification.game_name, "G");

  // Some entries have the right types but bad values: a gameName of three spaces, and a
  // projectPage that is plain HTTPS but names a .zip file.
  for (const auto* text : {
           R"({"url":"https://example.com/a.zip","gameName":"G","resolution_id":"x"})",
           R"({"url":"https://example.com/a.zip","note":1})",
           R"({"gameName":"G"})",
           R"({"url":5})",
           R"({"url":"u","gameId":7})",
           R"({"url":"u","gameName":"   "})",
           R"({"url":"u","projectPage":"https://example.com/a.zip"})",
           R"({"url":"u","url":"v"})",
           R"([])",
           R"("text")",
           R"(null)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Web::parse(parsed(text)), IsError(Kind::Invalid, kRefused));
  }

  TVL_ASSIGN_OR_FAIL(auto source, Source::parse(parsed(R"({"resolution_id":"r","gameId":"game_1"})")));
  EXPECT_EQ(source.transfer.resolution_id, "r");
  // Keys belong to one transfer type: url, required by Web, is an unknown field here.
  EXPECT_THAT(Source::parse(parsed(R"({"resolution_id":"r","url":"u"})")), IsError(Kind::Invalid, kRefused));
}

TEST(AgentArgs, AttachmentIdsAreNumbers) {
  TVL_ASSIGN_OR_FAIL(auto a, Attachment::parse(parsed(R"({"work_id":42,"file_id":7})")));
  EXPECT_EQ(a.transfer, (AttachmentTransfer{42, 7}));
  // Leaving out the game is no parse error; the classification just equals a default one.
  EXPECT_EQ(a.classification, ClassificationInput{});
  // A quoted 42, -1 and 4.5 are refused, not converted, and both ids must be present.
  for (const auto* text : {R"({"work_id":"42","file_id":7})", R"({"work_id":42})", R"({"work_id":-1,"file_id":7})",
                           R"({"work_id":4.5,"file_id":7})"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Attachment::parse(parsed(text)), IsError(Kind::Invalid, kRefused));
  }

  // Of the four keys, three are known, so `other` ends up holding just "extra".
  TVL_ASSIGN_OR_FAIL(auto read, Attachment::from_text(R"({"work_id":42,"file_id":7,"gameName":"G","extra":true})"));
  EXPECT_EQ(read.other.size(), 1u);
  // validated() is called on a moved value, so `read` must not be used after this.
  EXPECT_FALSE(std::move(read).validated());
  TVL_ASSIGN_OR_FAIL(auto plain, Attachment::from_text(R"({"gameName":"G","file_id":7,"work_id":42})"));
  auto checked = std::move(plain).validated();
  ASSERT_TRUE(checked);
  // The input order was gameName, file_id, work_id; writing puts the transfer's keys first and the
  // classification after them.
  EXPECT_EQ(TVL_MUST(checked->to_text()), R"({"work_id":42,"file_id":7,"gameName":"G"})");
}

TEST(AgentArgs, HistoryIsReReadWithoutErrors) {
  auto web = Web::from_history(R"(  {"url":"https://example.com/a.zip","gameId":"g","author":"A"}  )");
  ASSERT_TRUE(web);
  EXPECT_EQ(TVL_MUST(web->to_text()), R"({"url":"https://example.com/a.zip","gameId":"g","author":"A"})");
  // Covers a second value after the first, an unknown key, a game id with a space, non-JSON text
  // and an array.
  for (const auto* text : {R"({"url":"u"} {"url":"v"})", R"({"url":"u","more":1})", R"({"url":"u","gameId":"a b"})",
                           "not json", R"(["u",null])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Web::from_history(text));
  }
  EXPECT_TRUE(Source::from_history(R"({"resolution_id":"r"})"));
  // Unlike from_history, from_text says why it failed: the required url is absent.
  EXPECT_THAT(Web::from_text(R"({"gameName":"G"})"), IsErrorKind(Kind::Json));
}

// The resolutions rewrite download calls in the model's history and read
// outside download requests with these records: the history form keeps the
// resolution id and the classification keys in byte order, and a request's
// game goes through the same metadata rule as a tool call's.
TEST(AgentArgs, RecordsTheResolutionsReadHistoryAndRequestsWith) {
  namespace res = sources::resolutions;
  const auto records = resolution_records();
  constexpr std::string_view kId = "0b3f5c1e-9a2d-4c7b-8e1f-2a3b4c5d6e7f";
  EXPECT_EQ(res::history_arguments(
                fmt::format(R"({{"resolution_id":"{}","gameName":"Valheim","author":"A"}})", kId), records),
            fmt::format(R"({{"author":"A","gameName":"Valheim","resolution_id":"{}"}})", kId));
  // Refused history arguments become an empty object, so the caller still gets valid JSON.
  EXPECT_EQ(res::history_arguments(fmt::format(R"({{"resolution_id":"{}","extra":1}})", kId), records), "{}");
  EXPECT_EQ(res::history_arguments(fmt::format(R"({{"resolution_id":"{}","gameId":"a b"}})", kId), records), "{}");

  TVL_ASSIGN_OR_FAIL(auto named, res::inbound_download_request(
                                     TVL_MUST(json::parse(fmt::format(R"({{"resolution_id":"{}","gameName":"Valheim"}})", kId))),
                                     records));
  EXPECT_EQ(named.game, (res::InboundGame{res::InboundGame::By::Name, "Valheim"}));
  // The same bad game id that history turned into "{}" is an error for a request.
  EXPECT_THAT(res::inbound_download_request(
                  TVL_MUST(json::parse(fmt::format(R"({{"resolution_id":"{}","gameId":"a b"}})", kId))), records),
              IsErrorKind(Kind::Invalid));
}

}  // namespace
}  // namespace tvl::download_tasks
