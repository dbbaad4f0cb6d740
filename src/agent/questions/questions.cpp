/*
 * Checks the questions an agent puts to the user and the answers that come back. `preview`
 * measures the arguments against a byte budget, normalizes the texts and settles which questions
 * take several choices. `AnswerShape::from_preview` later derives from that stored preview one
 * multiple-choice flag per question, or a plain text shape for a legacy single question, and
 * `validate` holds the answer to it. Both directions share `normalize_text` and
 * `effective_multi_select`, so a change to either moves what is shown and what is accepted
 * together.
 */
#include "agent/questions/questions.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "agent/sse/sse.h"
#include "base/utf8/utf8.h"

namespace tvl::agent::questions {
namespace {

using json::Value;

constexpr std::string_view kOrderMessage =
    "请按题目顺序提交回答：单选或自填用文本，多选用非空文本数组，跳过用 null";

// Every structural fault in a questionnaire answer ends in this one error, so the user is told the
// expected form whichever check failed.
AppError order_error() { return AppError::invalid(std::string(kOrderMessage)).keyed("questions.answer_order", {}); }

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  auto out = Value::object();
  for (const auto& [key, value] : members) out.add(std::string(key), value);
  return out;
}

// The separators of the multiple-choice hint besides white space.
bool splits_hint(char32_t cp) {
  static constexpr std::array<char32_t, 22> kSeparators = {
      U'(', U')', U'（', U'）', U'【', U'】', U'[', U']', U'，', U',', U'。',
      U'.', U'!', U'！', U'?', U'？', U':', U'：', U';', U'；', U'、', U'\uFEFF'};
  // U+0085 is left inside a piece although Unicode counts it as white space, while U+FEFF, which
  // Unicode does not, is listed as a separator above.
  if (cp != U'\u0085' && utf8::is_white_space(cp)) return true;
  return std::ranges::find(kSeparators, cp) != kSeparators.end();
}

// Compares the whole piece, so a longer phrase that merely contains one of these words is no hint.
bool names_multi_select(std::string_view piece) {
  return piece == "多选" || piece == "可多选" || piece == "可以多选";
}

// Does not fail: the text is kept or the answer refused as a whole.
bool usable_option(const Value& option) {
  if (!option.is_string()) return false;
  // Works on a copy because `normalize_text` trims in place; the stored preview must stay as it
  // is.
  std::string text = option.as_string();
  return static_cast<bool>(normalize_text(text, TextRole::Option));
}

// Reads the answer array's structure: each entry null, a text or a list of
// texts. Anything else is refused as a wrong order or shape.
bool structured_entries(const Value& parsed, std::size_t count) {
  // The count must match exactly: skipped questions are sent as null, not left out, since answers
  // belong to questions by position alone.
  if (!parsed.is_array() || parsed.items().size() != count) return false;
  for (const auto& entry : parsed.items()) {
    if (entry.is_null() || entry.is_string()) continue;
    if (!entry.is_array()) return false;
    for (const auto& item : entry.items())
      if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// ---- records ------------------------------------------------------------------

Result<void> json_read(json::Node in, Question& out) {
  json::ObjectReader r(in, "Question");
  r.required("question", out.question).optional("options", out.options).optional("multiSelect", out.multi_select);
  return r.finish();
}

void json_write(json::Writer& w, const Question& q) {
  w.begin_object().field("question", q.question);
  // Empty options are left out, so a question written with an empty list reads the same as one
  // that never had any.
  if (!q.options.empty()) w.field("options", q.options);
  if (q.multi_select) w.field("multiSelect", *q.multi_select);
  w.end_object();
}

Result<void> json_read(json::Node in, Questionnaire& out) {
  json::ObjectReader r(in, "Questionnaire");
  r.optional("title", out.title).required("questions", out.questions);
  return r.finish();
}

void json_write(json::Writer& w, const Questionnaire& q) {
  w.begin_object();
  if (q.title) w.field("title", *q.title);
  w.field("questions", q.questions).end_object();
}

Result<void> json_read(json::Node in, Legacy& out) {
  json::ObjectReader r(in, "Legacy");
  r.required("question", out.question);
  return r.finish();
}

// ---- budget -------------------------------------------------------------------

Result<void> PreviewBudget::write(std::string_view bytes) {
  // A refused write takes nothing from the budget. With 10 bytes left, writes of 6 and then 5 fail
  // on the second and leave 4, so a later small write could still succeed.
  if (bytes.size() > remaining_)
    return std::unexpected(AppError::io(std::make_error_code(std::errc::no_buffer_space),
                                        "questionnaire payload exceeds its byte budget"));
  remaining_ -= bytes.size();
  return {};
}

std::uint64_t byte_budget() { return sse::response_memory_budget(sse::available_memory()); }

// ---- texts --------------------------------------------------------------------

Result<void> normalize_text(std::string& text, TextRole role) {
  auto trimmed = utf8::trim_white_space(text);
  // Trimming comes first, so a text of white space alone is refused as empty. On an error the
  // caller's string is unchanged; the role only selects the message.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    switch (role) {
      case TextRole::Question:
        return std::unexpected(AppError::invalid("问题不能为空或包含空字符").keyed("questions.question_empty", {}));
      case TextRole::Title:
        return std::unexpected(AppError::invalid("标题不能为空或包含空字符").keyed("questions.title_empty", {}));
      case TextRole::Option:
        return std::unexpected(AppError::invalid("选项不能为空或包含空字符").keyed("questions.option_empty", {}));
      case TextRole::Answer:
        return std::unexpected(AppError::invalid("回答不能为空或包含空字符").keyed("questions.answer_empty", {}));
    }
  }
  text = std::string(trimmed);
  return {};
}

// Precedence is: no options means single, then an explicit flag, then a hint in the wording.
// "选择颜色（多选）" splits at the brackets into "选择颜色", "多选" and an empty rest, and the second piece
// makes it multiple choice.
bool effective_multi_select(std::string_view question, bool has_options, std::optional<bool> multi_select) {
  if (!has_options) return false;
  if (multi_select) return *multi_select;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < question.size()) {
    auto d = utf8::decode(question, pos);
    // Invalid bytes never split; they stay in the current piece, which then matches no hint.
    if (d.valid && splits_hint(d.cp)) {
      if (names_multi_select(question.substr(start, pos - start))) return true;
      start = pos + d.length;
    }
    pos += d.length;
  }
  // The last piece has no separator after it, so a hint at the very end of the question is tested
  // here.
  return names_multi_select(question.substr(start));
}

// ---- schema and preview -------------------------------------------------------

Value schema() {
  auto options = object({{"type", "array"}, {"items", object({{"type", "string"}, {"minLength", 1}})},
                         {"uniqueItems", true}});
  auto item = object({
      {"type", "object"},
      {"properties",
       object({{"question", object({{"type", "string"}, {"minLength", 1}})},
               {"options", options},
               {"multiSelect",
                object({{"type", "boolean"},
                        {"default", false},
                        {"description",
                         "Set true only when options are provided and more than one can be selected together. "
                         "Defaults to single choice."}})}})},
      {"required", Value::array({Value("question")})},
      {"additionalProperties", false},
  });
  // Only "questions" is required here, yet `preview` still accepts the legacy "question" form.
  return object({
      {"type", "object"},
      {"properties",
       object({{"title", object({{"type", "string"}, {"minLength", 1}})},
               {"questions", object({{"type", "array"}, {"minItems", 1}, {"items", std::move(item)}})},
               {"question",
                object({{"type", "string"},
                        {"minLength", 1},
                        {"description",
                         "Legacy single question only. Use questions for new requests. Do not combine this field "
                         "with questions or title."}})}})},
      {"required", Value::array({Value("questions")})},
      {"additionalProperties", false},
  });
}

Result<Value> preview(const Value& arguments) { return preview(arguments, byte_budget()); }

Result<Value> preview(const Value& arguments, std::uint64_t budget) {
  // Count the arguments' size before building anything from them; the
  // writer stops handing bytes over once one write has overflowed.
  {
    PreviewBudget counter(budget);
    // Latches the first overflow. The budget alone would not do, since a smaller write after a
    // refused one may fit again.
    bool over = false;
    json::Writer w([&](std::string_view bytes) {
      if (!over && !counter.write(bytes)) over = true;
    });
    w.value(arguments);
    (void)w.finish();
    if (over) return std::unexpected(AppError::other("可用内存不足以显示此问卷，请分批提问"));
  }

  Questionnaire questionnaire;
  // The questionnaire form is tried first and the legacy form only when that fails, so arguments
  // readable as both are treated as a questionnaire.
  if (!json::read_into(json::Node(arguments), questionnaire)) {
    Legacy legacy;
    if (!json::read_into(json::Node(arguments), legacy))
      return std::unexpected(AppError::invalid("请提供有效的 questions 问题列表"));
    TVL_TRY(normalize_text(legacy.question, TextRole::Question));
    // The result has no "questions" key, which is how `from_preview` recognizes that a plain text
    // answer is due.
    return object({{"question", Value(std::move(legacy.question))}});
  }

  if (questionnaire.questions.empty()) return std::unexpected(AppError::invalid("请至少提交一个问题"));
  if (questionnaire.title) TVL_TRY(normalize_text(*questionnaire.title, TextRole::Title));
  for (auto& q : questionnaire.questions) {
    TVL_TRY(normalize_text(q.question, TextRole::Question));
    for (std::size_t i = 0; i < q.options.size(); ++i) {
      TVL_TRY(normalize_text(q.options[i], TextRole::Option));
      // Searches only the options before this one, which are already trimmed, so "A" and " A "
      // count as duplicates.
      if (std::find(q.options.begin(), q.options.begin() + static_cast<std::ptrdiff_t>(i), q.options[i]) !=
          q.options.begin() + static_cast<std::ptrdiff_t>(i))
        return std::unexpected(AppError::invalid("同一题的选项不能重复"));
    }
    const bool multi = effective_multi_select(q.question, !q.options.empty(), q.multi_select);
    // Stores the settled value so that the preview no longer depends on the wording. A hint
    // without a flag becomes true, a true flag without options becomes false, and a question with
    // neither flag nor hint keeps the field absent.
    if (multi || q.multi_select) q.multi_select = multi;
  }
  return json::to_value(questionnaire);
}

// ---- answers ------------------------------------------------------------------

const std::vector<bool>& AnswerShape::multi() const {
  // The text shape has no flags; a static empty vector lets the reference outlive the call.
  static const std::vector<bool> kNone;
  return multi_ ? *multi_ : kNone;
}

AnswerShape AnswerShape::from_preview(const Value& preview) {
  const Value* list = preview.find("questions");
  if (!list || !list->is_array()) return text();
  std::vector<bool> multi;
  for (const auto& element : list->items()) {
    const Value* question = element.find("question");
    const Value* options = element.find("options");
    const Value* flag = element.find("multiSelect");
    // Options count only if at least one would survive normalization, so a list of blank or
    // non-text entries makes the question free text.
    const bool has_options = options && options->is_array() && std::ranges::any_of(options->items(), usable_option);
    std::optional<bool> given;
    // A flag that is present but not a boolean, null included, counts as false and keeps the
    // wording from being consulted.
    if (flag) given = flag->is_bool() && flag->as_bool();
    multi.push_back(effective_multi_select(question && question->is_string() ? question->as_string() : "",
                                           has_options, given));
  }
  return questions(std::move(multi));
}

Result<Value> AnswerShape::validate(const Value& answer) const { return validate(answer, byte_budget()); }

Result<Value> AnswerShape::validate(const Value& answer, std::uint64_t budget) const {
  if (!answer.is_string())
    return std::unexpected(is_text() ? AppError::invalid("请提交文本回答").keyed("questions.answer_text", {})
                                     : order_error());
  // The size is checked before parsing, because the parsed form takes further memory.
  if (answer.as_string().size() > budget) return std::unexpected(AppError::other("可用内存不足以处理此回答"));
  if (is_text()) {
    std::string text = answer.as_string();
    TVL_TRY(normalize_text(text, TextRole::Answer));
    return Value(std::move(text));
  }

  auto parsed = json::parse(answer.as_string());
  if (!parsed || !structured_entries(*parsed, multi_->size()))
    return std::unexpected(order_error());
  auto out = Value::array();
  // With flags [false, true, false], the answer ["A", "B", null] becomes ["A", ["B"], null]. The
  // texts are not compared with the offered options, so the user's own wording passes.
  for (std::size_t i = 0; i < multi_->size(); ++i) {
    const Value& entry = parsed->items()[i];
    const bool multi = (*multi_)[i];
    if (entry.is_null()) {
      out.push_back(Value());
    } else if (entry.is_string()) {
      std::string text = entry.as_string();
      TVL_TRY(normalize_text(text, TextRole::Answer));
      // A single text for a multiple-choice question is wrapped in a list, so its non-null answers
      // have one form for whoever reads them.
      if (multi) out.push_back(Value::array({Value(std::move(text))}));
      else out.push_back(Value(std::move(text)));
    } else {
      // A list is refused for a single-choice question even with one entry, and an empty list is
      // refused because skipping is written as null.
      if (!multi || entry.items().empty()) return std::unexpected(order_error());
      std::vector<std::string> chosen;
      for (const auto& item : entry.items()) {
        std::string text = item.as_string();
        TVL_TRY(normalize_text(text, TextRole::Answer));
        // Compared after trimming, as with the options, so "A" and "A " are the same choice given
        // twice.
        if (std::ranges::find(chosen, text) != chosen.end())
          return std::unexpected(AppError::invalid("同一题的多选回答不能重复"));
        chosen.push_back(std::move(text));
      }
      auto list = Value::array();
      for (auto& text : chosen) list.push_back(Value(std::move(text)));
      out.push_back(std::move(list));
    }
  }
  return out;
}

}  // namespace tvl::agent::questions
