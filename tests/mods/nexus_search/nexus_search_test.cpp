/*
 * Checks the Nexus search from the outgoing GraphQL request to the accepted page, without any
 * network. A request body is built from the fixed query document and its variables; an answer is
 * parsed strictly into records, and accept() turns it into mod summaries for one game. Text
 * validation is tested separately.
 */
#include "mods/nexus_search/nexus_search.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::sources::nexus_search {
namespace {

using error::Kind;
using test::IsError;

TEST(NexusSearch, DocumentIsFixed) {
  // Changing the query text by even one byte shows up here.
  EXPECT_EQ(kDocument.size(), 448u);
  EXPECT_TRUE(kDocument.starts_with("\nquery FindMods("));
  EXPECT_TRUE(kDocument.ends_with("}\n}\n"));
}

TEST(NexusSearch, RequestBodyKeysInOrder) {
  TVL_ASSIGN_OR_FAIL(auto body, request_body("skyrim", "ember \"forge\"", 40, 20));
  TVL_ASSIGN_OR_FAIL(auto document, json::to_text(kDocument));
  // The document is encoded as a JSON string first, since it contains line breaks. The variables
  // follow in alphabetical order, with 40 as offset and 20 as count.
  EXPECT_EQ(body, R"({"query":)" + document +
                      R"(,"variables":{"count":20,"game":"skyrim","offset":40,"term":"ember \"forge\""}})");
}

// The limit is inclusive: "plain name" has exactly 10 characters and passes, one more fails. Tabs
// and line breaks need multi; other control characters, U+0085 included, and invalid UTF-8 fail
// even then.
TEST(NexusSearch, DisplayText) {
  struct Case {
    std::string text;
    std::size_t max;
    bool multi;
    bool ok;
  };
  const Case cases[] = {
      {"", 10, false, true},
      {"plain name", 10, false, true},
      {"plain name!", 10, false, false},
      {"a\tb", 10, false, false},
      {"a\tb\nc\r\n", 10, true, true},
      {"a\x01", 10, true, false},
      {"a\x7f", 10, true, false},
      {"a\u0085", 10, true, false},
      {"a\u00a0b", 10, false, true},
      {"\xff", 10, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_display_text(c.text, c.max, c.multi), c.ok);
  }
}

// Unknown keys are skipped, but a repeated or missing required key fails the whole answer. Records
// may also arrive as arrays, with fields taken by position.
TEST(NexusSearch, RecordsReadStrictly) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"unknown keys ignored", R"({"data":{"mods":{"totalCount":0,"nodes":[],"x":1}},"extensions":{}})", true},
      {"array form", R"([{"mods":[1,[[7,"A",null,null,null,{"domainName":"g"}]]]},[]])", true},
      {"duplicate key", R"({"data":{"mods":{"totalCount":0,"totalCount":0,"nodes":[]}}})", false},
      {"missing nodes", R"({"data":{"mods":{"totalCount":0}}})", false},
      {"errors null", R"({"errors":null})", false},
      {"negative id", R"({"data":{"mods":{"totalCount":1,"nodes":[{"modId":-1,"name":"A","game":{"domainName":"g"}}]}}})", false},
      {"null optional", R"({"data":{"mods":{"totalCount":1,"nodes":[{"modId":1,"name":"A","summary":null,"downloads":null,"game":{"domainName":"g"}}]}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<GraphqlResponse>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
  }
}

TEST(NexusSearch, AcceptedPage) {
  auto answer = TVL_MUST(json::parse(R"({"data":{"mods":{"totalCount":3,"nodes":[
      {"modId":9,"name":" Padded ","summary":"s","author":"  ","downloads":4,"game":{"domainName":"g"}}]}}})"));
  TVL_ASSIGN_OR_FAIL(auto page, accept(answer, "nexus", "g", 0, 1, "https://web.example.test"));
  // One mod from offset 0 out of a total of 3 leaves more to fetch.
  EXPECT_TRUE(page.more);
  ASSERT_EQ(page.mods.size(), 1u);
  const ModSummary& m = page.mods[0];
  EXPECT_EQ(m.project_id, "g/9");
  EXPECT_EQ(m.name, " Padded ");
  // A blank author counts as absent, while the name keeps its padding.
  EXPECT_EQ(m.author, std::nullopt);
  EXPECT_EQ(m.homepage_url, "https://web.example.test/g/mods/9");
  EXPECT_EQ(m.downloads, 4u);
  // The game is compared with its case, and a mod from another game rejects the page.
  EXPECT_THAT(accept(answer, "nexus", "G", 0, 1, "https://web.example.test"),
              IsError(Kind::Other, "Nexus 搜索结果格式或游戏范围无效"));
}

}  // namespace
}  // namespace tvl::sources::nexus_search
