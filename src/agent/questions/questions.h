#pragma once
// tvl::agent::questions — the ask_user questionnaire: the JSON Schema the
// model is shown, the check and normalisation of its arguments into the
// preview the user sees, the shape an answer must have, and the check and
// normalisation of the answer before the waiting turn receives it.
//
// Arguments are read first as a `Questionnaire`, else as the older single
// `Legacy` question; both refuse unknown and repeated keys and also read
// from an array of their fields in table order. Nothing here stores
// anything. The byte budget of a preview and of an answer is one eighth of
// the memory the process may still use (agent::sse), computed per call.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::agent::questions {

struct Question {
  std::string question;
  std::vector<std::string> options;
  std::optional<bool> multi_select;
};
Result<void> json_read(json::Node in, Question& out);
// Leaves out `options` when empty and `multiSelect` when absent.
void json_write(json::Writer& w, const Question& q);

struct Questionnaire {
  std::optional<std::string> title;
  std::vector<Question> questions;
};
Result<void> json_read(json::Node in, Questionnaire& out);
// Leaves out `title` when absent.
void json_write(json::Writer& w, const Questionnaire& q);

struct Legacy {
  std::string question;
};
Result<void> json_read(json::Node in, Legacy& out);

// A byte counter of what may still be written; stores nothing. A write
// larger than what is left fails with an I/O error "questionnaire payload
// exceeds its byte budget" and leaves the counter as it was.
class PreviewBudget {
 public:
  explicit PreviewBudget(std::uint64_t remaining) : remaining_(remaining) {}
  Result<void> write(std::string_view bytes);
  std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

// One eighth of the available memory, or 128 MiB when it is unknown.
std::uint64_t byte_budget();

// The parameter schema of ask_user.
json::Value schema();

// The normalised preview of ask_user's arguments. Other
// "可用内存不足以显示此问卷，请分批提问" when their compact JSON exceeds the
// budget; Invalid "请提供有效的 questions 问题列表", "请至少提交一个问题",
// "同一题的选项不能重复" and the emptiness messages of normalize_text.
Result<json::Value> preview(const json::Value& arguments);
Result<json::Value> preview(const json::Value& arguments, std::uint64_t budget);

// What an answer must look like: one text (a legacy question), or one
// entry per question with its multiple-choice flag.
class AnswerShape {
 public:
  static AnswerShape text() { return AnswerShape(); }
  static AnswerShape questions(std::vector<bool> multi) { return AnswerShape(std::move(multi)); }
  // Text when the preview has no `questions` array; otherwise the effective
  // multiple choice of each element, read leniently.
  static AnswerShape from_preview(const json::Value& preview);

  // The answer is a JSON string: the text itself for the text shape, JSON
  // text of an array with one entry per question (null, a text, or a
  // non-empty array of texts) for the questions shape. Returns the trimmed
  // text, or the parsed array with each entry normalised (a text to a
  // multiple-choice question becomes a one-element array). Invalid
  // "请提交文本回答" or the order message for a wrong shape, Invalid
  // "同一题的多选回答不能重复", the emptiness message for "回答", and Other
  // "可用内存不足以处理此回答" for a string longer than the budget.
  Result<json::Value> validate(const json::Value& answer) const;
  Result<json::Value> validate(const json::Value& answer, std::uint64_t budget) const;

  bool is_text() const { return !multi_; }
  // The flags of the questions shape (empty for the text shape).
  const std::vector<bool>& multi() const;
  bool operator==(const AnswerShape&) const = default;

 private:
  AnswerShape() = default;
  explicit AnswerShape(std::vector<bool> multi) : multi_(std::move(multi)) {}
  std::optional<std::vector<bool>> multi_;
};

// What a text of a questionnaire is, which names it in its refusal.
enum class TextRole { Question, Title, Option, Answer };

// Trims Unicode white space in place; Invalid "<role>不能为空或包含空字符",
// under the role's own key, when nothing is left or a NUL remains (the text
// is unchanged then).
Result<void> normalize_text(std::string& text, TextRole role);

// A question without options is single choice; a given `multi_select`
// decides; otherwise the text asks for several answers when one of its
// pieces (split at white space, U+FEFF and common brackets and
// punctuation) is exactly "多选", "可多选" or "可以多选".
bool effective_multi_select(std::string_view question, bool has_options, std::optional<bool> multi_select);

}  // namespace tvl::agent::questions
