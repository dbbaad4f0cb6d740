// Response-language evidence over a real conversation store: which user
// messages count as typed, the excerpt cut, and the note for the model.

#include "agent/response_language/response_language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "result_matchers.h"
#include "rows.h"

namespace tvl::agent::response_language {
namespace {

namespace rows = tvl::test::rows;
using ::testing::ElementsAre;

// Each test appends messages with user(), reads conv_a back through load(), and checks the current
// text, the prior excerpts and the note that evidence() builds from the two. The order of the
// user() calls matters: the last user message is the candidate for the current text, and the
// earlier typed ones are expected newest first. evidence() takes a flag that says whether the
// current text goes into the note, and it yields no note when nothing is left to report. The
// header below is the fixed first line of that note, followed by one JSON object.
constexpr std::string_view kHeader = "[Language evidence only: excerpts of earlier or compacted typed user text]\n";

class ResponseLanguageTest : public tvl::test::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // conv_a is the conversation load() reads; conv_b is there to hold a message that must not
    // leak into its result.
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_a"}));
    TVL_ASSERT_OK(rows::insert_conversation(db(), {.id = "conv_b"}));
  }
  // By default this stores a user message of conv_a without an origin, which counts as typed. A
  // test passes an origin, role or conversation to make a row that should be treated differently.
  void user(std::string content, std::optional<std::string> origin = std::nullopt, std::string role = "user",
            std::string conversation = "conv_a") {
    TVL_ASSERT_OK(rows::insert_message(db(), {.id = "msg_" + std::to_string(++next_),
                                              .conversation_id = conversation,
                                              .role = role,
                                              .content = std::move(content),
                                              .origin_json = std::move(origin)}));
  }
  ResponseLanguage load() {
    auto loaded = ResponseLanguage::load(db(), "conv_a", "zh-CN");
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value. A failed load is reported here and the test goes on with an empty result.
    EXPECT_TRUE(loaded) << loaded.error().debug();
    return loaded.value_or(ResponseLanguage{});
  }
  // A missing note, a non-object or an absent "content" gives "", so the caller's comparison fails
  // with a readable difference instead of a null dereference.
  static std::string note_content(const std::optional<json::Value>& note) {
    if (!note || !note->is_object() || !note->find("content")) return "";
    return note->find("content")->as_string();
  }

  // Not reset when a test deletes its rows, so message ids stay unique within a test.
  int next_ = 0;
};

// The surrounding blanks and newline are trimmed. With no prior text, evidence(false) has nothing
// to carry and gives no note, while evidence(true) gives one with an empty prior list.
TEST_F(ResponseLanguageTest, OneTypedMessageIsTheCurrentText) {
  user("  hello \n");
  const auto language = load();
  EXPECT_EQ(language.ui_locale, "zh-CN");
  EXPECT_EQ(language.current_text, "hello");
  EXPECT_TRUE(language.prior_texts.empty());
  EXPECT_EQ(language.evidence(false), std::nullopt);
  const auto note = language.evidence(true);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find("role")->as_string(), "assistant");
  EXPECT_EQ(note_content(note), std::string(kHeader) + R"({"currentUserText":"hello","priorUserTexts":[]})");
}

// Typed 1 to 10 are stored, and the current message does not use one of the eight places, so the
// excerpts run from typed 10 down to typed 3, and typed 1 and 2 drop out.
TEST_F(ResponseLanguageTest, EightNewestTypedExcerptsNewestFirst) {
  for (int i = 1; i <= 10; ++i) {
    user("typed " + std::to_string(i), i % 2 ? std::nullopt : std::optional<std::string>(R"({"kind":"edited"})"));
    // Placed between typed 8 and typed 9, inside the range that is kept: if an untyped row used up
    // a place, typed 3 would be missing from the result.
    if (i == 8) user("answers", R"({"kind":"questionnaire_answer"})");
  }
  user("   ");  // blank: skipped without taking a place
  user("reply", std::nullopt, "assistant");
  user("other conversation", std::nullopt, "user", "conv_b");
  user("现在", R"({"kind":"user"})");
  const auto language = load();
  EXPECT_EQ(language.current_text, "现在");
  EXPECT_THAT(language.prior_texts, ElementsAre("typed 10", "typed 9", "typed 8", "typed 7", "typed 6", "typed 5",
                                                "typed 4", "typed 3"));
  // Without the current text the note still carries the earlier ones; the
  // writer keeps non-ASCII as it is.
  EXPECT_EQ(note_content(language.evidence(false)),
            std::string(kHeader) + R"({"currentUserText":null,"priorUserTexts":["typed 10","typed 9",)"
                                   R"("typed 8","typed 7","typed 6","typed 5","typed 4","typed 3"]})");
  EXPECT_THAT(note_content(language.evidence(true)), ::testing::HasSubstr(R"({"currentUserText":"现在",)"));
}

// Typed means a JSON object whose "kind" is "user" or "edited"; extra members do not matter. An
// absent or non-string kind, a bare string and text that is not JSON count as untyped, and load()
// still succeeds on them.
TEST_F(ResponseLanguageTest, OnlyTypedOriginsCount) {
  struct Case {
    const char* origin;
    bool typed;
  } cases[] = {
      {R"({"kind":"user"})", true},
      {R"({"kind":"edited"})", true},
      {R"({"x":1,"kind":"edited"})", true},
      {R"({})", false},
      {R"({"kind":5})", false},
      {R"({"kind":"mod_request","version":1,"action":"a","batch":false,"targets":[]})", false},
      {R"({"kind":"game_rename"})", false},
      {R"("user")", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Two rows share the origin, so a typed one must give one current and one prior text, and an
    // untyped one neither.
    user("earlier", c.origin);
    user("latest", c.origin);
    const auto language = load();
    EXPECT_EQ(language.current_text.has_value(), c.typed);
    EXPECT_EQ(language.prior_texts.size(), c.typed ? 1u : 0u);
    // Empties the conversation, or the next case would find this case's texts among its priors.
    TVL_ASSERT_OK(db().conn()->exec("DELETE FROM messages"));
  }
}

// An untyped latest message leaves the current text empty; the typed message before it is not
// promoted and stays a prior one.
TEST_F(ResponseLanguageTest, AnAppComposedLatestMessageIsNeitherCurrentNorPrior) {
  user("typed before");
  user("please answer", R"({"kind":"questionnaire_answer"})");
  const auto language = load();
  EXPECT_EQ(language.current_text, std::nullopt);
  EXPECT_THAT(language.prior_texts, ElementsAre("typed before"));
  EXPECT_EQ(note_content(language.evidence(true)),
            std::string(kHeader) + R"({"currentUserText":null,"priorUserTexts":["typed before"]})");
}

TEST_F(ResponseLanguageTest, ExcerptsCutByCharacters) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // 192 characters but 384 bytes in UTF-8. It must come back whole, which shows that the limit
  // counts characters and not bytes.
  const std::string exact = repeat("é", 192);
  // 193 characters: the 97th (a marker) is the one dropped.
  const std::string longer = repeat("你", 96) + "X" + repeat("好", 96);
  user(exact);
  // The blanks are trimmed before counting. Counted with them, the text would have 196 characters
  // and the cut would fall elsewhere; trimmed, it has 193 and keeps its first and last 96.
  user("  " + longer + "\t");
  // A blank newest message leaves no current text, and the long message before it remains a prior
  // one.
  user(" \n \t ");
  const auto language = load();
  EXPECT_EQ(language.current_text, std::nullopt);
  EXPECT_THAT(language.prior_texts,
              ElementsAre(repeat("你", 96) + " \u2026 " + repeat("好", 96), exact));
}

TEST_F(ResponseLanguageTest, EmptyConversationAndUnreadableColumns) {
  const auto empty = load();
  EXPECT_EQ(empty.current_text, std::nullopt);
  EXPECT_TRUE(empty.prior_texts.empty());
  EXPECT_EQ(empty.evidence(true), std::nullopt);

  // The origin is stored as a blob instead of text. Unlike text that is not JSON, which only makes
  // a message untyped, a column of the wrong type makes the whole load fail with Db.
  TVL_ASSERT_OK(db().conn()->exec("INSERT INTO messages(id,conversation_id,role,content,origin_json,created_at) "
                                  "VALUES('msg_blob','conv_a','user','x',X'7B7D','t')"));
  EXPECT_THAT(ResponseLanguage::load(db(), "conv_a", "en"), test::IsErrorKind(error::Kind::Db));
}

}  // namespace
}  // namespace tvl::agent::response_language
