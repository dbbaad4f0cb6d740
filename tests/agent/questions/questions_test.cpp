// The ask_user questionnaire: arguments to preview, the answer shape read
// back from a preview, and the answer check, with the refusals the user and
// the model see.

#include "agent/questions/questions.h"

#include <gtest/gtest.h>

#include <string>

#include "result_matchers.h"

namespace tvl::agent::questions {
namespace {

using error::Kind;
using test::IsError;

// Runs JSON text through preview, AnswerShape and effective_multi_select and compares the
// normalised text or the error that comes back. parse and preview_text turn literals into values
// and results into strings, so most cases are rows of input and expected output. The tests share
// no state and can run in any order. Text that does not parse is reported as a failure and
// replaced by a default json::Value, so the test carries on without reading an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Folds success and refusal into one string, so a refused row in a table shows up as a readable
// mismatch instead of a dereference of an empty result.
std::string preview_text(std::string_view arguments) {
  auto p = preview(parse(arguments));
  if (!p) return "error: " + p.error().detail();
  return *json::to_text(*p);
}

TEST(QuestionsTest, PreviewNormalisesTheArguments) {
  struct Case {
    std::string arguments;
    std::string preview;
  } cases[] = {
      {R"({"question":"  Which one? \u3000"})", R"({"question":"Which one?"})"},
      {R"({"title":" T ","questions":[{"question":" q ","options":[" a ","b"]}]})",
       R"({"title":"T","questions":[{"question":"q","options":["a","b"]}]})"},
      {R"({"title":null,"questions":[{"question":"q","multiSelect":null}]})", R"({"questions":[{"question":"q"}]})"},
      // The hint in the text decides when multiSelect is absent.
      {R"({"questions":[{"question":"选哪些（可多选）","options":["a","b"]}]})",
       R"({"questions":[{"question":"选哪些（可多选）","options":["a","b"],"multiSelect":true}]})"},
      {R"({"questions":[{"question":"要 多选题 吗","options":["a"]}]})",
       R"({"questions":[{"question":"要 多选题 吗","options":["a"]}]})"},
      {R"({"questions":[{"question":"多选","options":["a"],"multiSelect":false}]})",
       R"({"questions":[{"question":"多选","options":["a"],"multiSelect":false}]})"},
      // Without options a question is single choice, whatever it says.
      {R"({"questions":[{"question":"q","multiSelect":true}]})",
       R"({"questions":[{"question":"q","multiSelect":false}]})"},
      // The same option in two questions is fine; the array form reads too.
      {R"([null,[["q1",["a"]],["q2",["a"],true]]])",
       R"({"questions":[{"question":"q1","options":["a"]},{"question":"q2","options":["a"],"multiSelect":true}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.arguments), c.preview) << c.arguments;
}

TEST(QuestionsTest, PreviewRefusesBadArguments) {
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {R"({"title":"t","question":"q"})", "请提供有效的 questions 问题列表"},
      {R"({"questions":[{"question":"q","other":1}]})", "请提供有效的 questions 问题列表"},
      {R"({"questions":[{"question":"q","options":null}]})", "请提供有效的 questions 问题列表"},
      {R"({"questions":[{"question":"q"}],"questions":[{"question":"q"}]})", "请提供有效的 questions 问题列表"},
      {R"({"question":"q","question":"q"})", "请提供有效的 questions 问题列表"},
      {R"("q")", "请提供有效的 questions 问题列表"},
      {R"({"questions":[]})", "请至少提交一个问题"},
      {R"({"title":"   ","questions":[{"question":"q"}]})", "标题不能为空或包含空字符"},
      {R"({"questions":[{"question":"a\u0000b"}]})", "问题不能为空或包含空字符"},
      {R"({"question":" "})", "问题不能为空或包含空字符"},
      {R"({"questions":[{"question":"q","options":["a",""]}]})", "选项不能为空或包含空字符"},
      {R"({"questions":[{"question":"q","options":["a"," a"]}]})", "同一题的选项不能重复"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(preview(parse(c.arguments)), IsError(Kind::Invalid, c.message)) << c.arguments;
}

TEST(QuestionsTest, BudgetBoundsThePreviewAndTheAnswer) {
  const auto arguments = parse(R"({"question":"q"})");  // 16 bytes compact
  // The limit is inclusive: a budget equal to the 16 bytes passes and 15 is refused. The refusal
  // is Kind::Other, not Invalid, because the arguments themselves are well formed.
  EXPECT_TRUE(preview(arguments, 16));
  EXPECT_THAT(preview(arguments, 15), IsError(Kind::Other, "可用内存不足以显示此问卷，请分批提问"));

  // Of 4 bytes, "abc" leaves 1. "de" needs 2 and is refused as a whole, so remaining stays at 1
  // instead of dropping to 0 after a partial write.
  PreviewBudget budget(4);
  EXPECT_TRUE(budget.write(""));
  EXPECT_TRUE(budget.write("abc"));
  auto over = budget.write("de");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::Io);
  EXPECT_NE(over.error().detail().find("questionnaire payload exceeds its byte budget"), std::string::npos);
  EXPECT_EQ(budget.remaining(), 1u);

  // A text answer is measured without JSON quotes: "abcd" fits in 4 bytes although its quoted form
  // takes 6. The preview above does count its quotes.
  EXPECT_TRUE(AnswerShape::text().validate(json::Value("abcd"), 4));
  EXPECT_THAT(AnswerShape::text().validate(json::Value("abcde"), 4),
              IsError(Kind::Other, "可用内存不足以处理此回答"));
  EXPECT_GT(byte_budget(), 0u);
}

TEST(QuestionsTest, ShapeFromPreview) {
  // A preview without a questions array, or with one of another type, falls back to a single text
  // answer and gives no error.
  EXPECT_EQ(AnswerShape::from_preview(parse(R"({"question":"q"})")), AnswerShape::text());
  EXPECT_EQ(AnswerShape::from_preview(parse(R"({"questions":"x"})")), AnswerShape::text());
  // Only entries 2 and 5 become multiple choice. Entry 3 has a multiSelect that is not a boolean,
  // and entry 4 has the hint but no usable option, since " " is blank and 1 is not text. The bare
  // 7 still takes a slot, because answers are matched to questions by position.
  EXPECT_EQ(AnswerShape::from_preview(parse(
                R"({"questions":[{"question":"q"},{"question":"q","options":["a"],"multiSelect":true},)"
                R"({"question":"q","options":["a"],"multiSelect":"yes"},{"question":"可多选","options":[" ",1]},)"
                R"({"question":"可多选","options":["x"]},7]})")),
            AnswerShape::questions({false, true, false, false, true, false}));
}

TEST(QuestionsTest, AnswersToTwoQuestionsTheSecondMultipleChoice) {
  // The first question takes text and the second a list. A bare "b" for the second is wrapped as
  // ["b"], while a list for the first is refused. null skips a question, but an empty list is an
  // error and not another way to skip.
  const auto shape = AnswerShape::questions({false, true});
  struct Case {
    std::string answer;  // the JSON text inside the answer string
    std::string result;  // the normalised answer, or the error message
  } cases[] = {
      {R"(["a","b"])", R"(["a",["b"]])"},
      {R"([" a ",[" b","c"]])", R"(["a",["b","c"]])"},
      {R"([null,null])", R"([null,null])"},
      {R"([["a"],"b"])", "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"},
      {R"(["a","b","c"])", "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"},
      {R"(["a",[]])", "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"},
      {R"(["a",[1]])", "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"},
      {R"(["a",["b"," b"]])", "同一题的多选回答不能重复"},
      {R"([" ","b"])", "回答不能为空或包含空字符"},
      {R"(["a")", "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"},
  };
  for (const auto& c : cases) {
    // The answer travels as a string holding JSON text, so it is wrapped in a json::Value and not
    // parsed here. The 1 MiB budget keeps size out of these cases.
    auto out = shape.validate(json::Value(c.answer), 1 << 20);
    EXPECT_EQ(out ? *json::to_text(*out) : out.error().detail(), c.result) << c.answer;
  }
  // The same answers passed as a real JSON array are refused: with several questions only the
  // string form is read.
  EXPECT_THAT(shape.validate(parse(R"(["a","b"])")),
              IsError(Kind::Invalid, "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null"));
}

TEST(QuestionsTest, TextAnswers) {
  const auto shape = AnswerShape::text();
  // Surrounding spaces and newlines are trimmed before the emptiness check, so " " counts as no
  // answer while "  yes \n" becomes "yes".
  auto out = shape.validate(json::Value("  yes \n"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json::Value("yes"));
  EXPECT_THAT(shape.validate(parse(R"(["yes"])")), IsError(Kind::Invalid, "请提交文本回答"));
  EXPECT_THAT(shape.validate(json::Value(" ")), IsError(Kind::Invalid, "回答不能为空或包含空字符"));
}

TEST(QuestionsTest, MultipleChoiceHint) {
  // The hint counts when it closes the text, apart from closing brackets or a full stop, and
  // begins the text or follows a bracket, colon or space. So 多选题 fails for the character after it
  // and 请多选 for the one before it. U+00A0 and U+FEFF work as spaces here, U+0085 does not.
  struct Case {
    std::string question;
    bool multi;
  } cases[] = {
      {"多选", true},           {"请选择(多选)", true},    {"请选择【可以多选】", true}, {"选择：可多选。", true},
      {"a\u00a0多选", true},    {"a\ufeff多选", true},     {"a\u0085多选", false},       {"多选题", false},
      {"请多选", false},        {"", false},
  };
  // The second argument says whether the question has options, and the third is the explicit
  // multiSelect. With nullopt the wording alone decides.
  for (const auto& c : cases) EXPECT_EQ(effective_multi_select(c.question, true, std::nullopt), c.multi) << c.question;
  // Order of precedence: without options the answer is false even against an explicit true; with
  // options an explicit value beats the wording in both directions.
  EXPECT_FALSE(effective_multi_select("多选", false, true));
  EXPECT_FALSE(effective_multi_select("多选", true, false));
  EXPECT_TRUE(effective_multi_select("q", true, true));
}

TEST(QuestionsTest, SchemaNamesTheArguments) {
  const auto s = schema();
  // The schema is narrower than preview: it requires questions, while preview also reads a lone
  // question.
  EXPECT_EQ(*json::to_text(*s.find("required")), R"(["questions"])");
  const auto* item = s.find("properties")->find("questions")->find("items");
  // The assertion must stop the test here, because the next check dereferences item.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->find("properties")->find("multiSelect")->find("default")->as_bool(), false);
  EXPECT_EQ(s.find("additionalProperties")->as_bool(), false);
}

}  // namespace
}  // namespace tvl::agent::questions
