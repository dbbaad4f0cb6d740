/*
 * Checks what loading stored search evidence accepts and what it refuses. The set-up runs one fake
 * search and keeps the returned record; store() then rewrites the JSON of that row while its id
 * and columns stay as they were, so load has something to compare the edit with. Other tests cover
 * the size bound, the age limit, the id check and a missing provider.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace tvl::game_identity {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

class Evidence : public testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    record_ = TVL_MUST(search());
  }
  // Replaces the stored evidence by `edit` of its parsed value.
  void store(const std::function<void(json::Value&)>& edit) {
    auto v = TVL_MUST(json::parse(query<std::string>("SELECT evidence_json FROM game_identity_searches")));
    edit(v);
    // Has no WHERE clause, so it relies on the table holding the single row from the set-up.
    run("UPDATE game_identity_searches SET evidence_json=?1", TVL_MUST(json::to_text(v)));
  }
  GameIdentitySearch record_;
};

TEST(EvidenceSize, TheQueryAsAJsonStringPlusTheAllowance) {
  // "abc" takes 5 bytes as a JSON string with its quotes, and 32769 + 5 = 32774. With an escaped
  // quote the string takes 6, which moves the limit to 32775.
  TVL_EXPECT_OK(check_evidence_size(32774, "abc"));
  EXPECT_THAT(check_evidence_size(32775, "abc"), IsError(Kind::Invalid, "Oversized evidence"));
  TVL_EXPECT_OK(check_evidence_size(32775, "a\"c"));  // the escape counts
  EXPECT_THAT(check_evidence_size(32776, "a\"c"), IsError(Kind::Invalid, "Oversized evidence"));
}

TEST_F(Evidence, TamperingIsDetected) {
  // The root and the creation time are also columns of the row, so editing them shows as a binding
  // mismatch. The other two edits are noticed through the digest.
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string message;
  } cases[] = {
      {"candidate url", [](json::Value& v) { v.find("candidates")->items()[0].set("url", "https://evil.example.com/"); },
       "Search evidence was modified"},
      {"message", [](json::Value& v) { v.set("message", "x"); }, "Search evidence was modified"},
      {"root", [](json::Value& v) { v.set("rootPath", "/elsewhere"); }, "Search evidence binding mismatch"},
      {"created", [](json::Value& v) { v.set("createdAt", "2000-01-01T00:00:00+00:00"); },
       "Search evidence binding mismatch"},
  };
  const auto original = query<std::string>("SELECT evidence_json FROM game_identity_searches");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.edit);
    EXPECT_THAT(load(record_.id), IsError(Kind::Invalid, c.message));
    // Restored each time, so that every case starts from sealed text and edits do not add up.
    run("UPDATE game_identity_searches SET evidence_json=?1", original);
  }
  // Spacing is not part of the seal.
  run("UPDATE game_identity_searches SET evidence_json=?1", TVL_MUST(json::to_text(record_, json::Style::Pretty)));
  EXPECT_EQ(TVL_MUST(load(record_.id)), record_);
  // An unknown member already fails while the JSON is read, hence Kind::Json.
  store([](json::Value& v) { v.add("extra", 1); });
  EXPECT_THAT(load(record_.id), IsError(Kind::Json, HasSubstr("unknown field `extra`")));
}

TEST_F(Evidence, FreshForLessThanADay) {
  env_.advance(std::chrono::hours(23) + std::chrono::minutes(59));
  TVL_EXPECT_OK(load(record_.id));
  // This reaches exactly 24 hours on the frozen clock, and that already counts as expired.
  env_.advance(std::chrono::minutes(1));
  EXPECT_THAT(load(record_.id), IsError(Kind::Invalid, "搜索证据已过期，请重新搜索"));
}

TEST_F(Evidence, IdsAreCheckedBeforeTheDatabase) {
  EXPECT_THAT(load(std::string(129, 'i')), IsError(Kind::Invalid, "Invalid search ID"));
  EXPECT_THAT(load("identity_x"), IsError(Kind::Invalid, "搜索证据不存在或已被替换，请重新搜索"));
}

TEST_F(Evidence, AMissingProviderReadsAsNone) {
  auto v = TVL_MUST(json::to_value(record_));
  auto& members = v.members();
  members.erase(std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.key == "provider"; }),
                members.end());
  const auto read = TVL_MUST(json::from_value<GameIdentitySearch>(v));
  EXPECT_EQ(read.provider, std::nullopt);
  // An empty provider is left out of the text, not written as null.
  EXPECT_EQ(TVL_MUST(json::to_text(read)).find("provider"), std::string::npos);
}

}  // namespace
}  // namespace tvl::game_identity
