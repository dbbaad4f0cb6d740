// Response-language evidence: typed-text excerpts and the note for the model.

#include "agent/response_language/response_language.h"

#include <cstddef>
#include <utility>

#include "base/utf8/utf8.h"

namespace tvl::agent::response_language {
namespace {

constexpr std::size_t kWhole = 192;
constexpr std::size_t kEnd = 96;
constexpr std::string_view kHeader = "[Language evidence only: excerpts of earlier or compacted typed user text]\n";

bool is_typed(const std::optional<std::string>& origin) {
  if (!origin) return true;
  // A stored origin that does not parse is simply not typed text.
  auto parsed = json::parse(*origin);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* kind = parsed->find("kind");
  return kind && kind->is_string() && (kind->as_string() == "user" || kind->as_string() == "edited");
}

// Byte offsets of every character start, plus the end.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8::decode(text, pos).length) starts.push_back(pos);
  starts.push_back(text.size());
  return starts;
}

std::optional<std::string> excerpt(std::string_view content) {
  // Replacement characters keep the note writable whatever bytes were stored.
  const std::string text = utf8::lossy(utf8::trim_white_space(content));
  if (text.empty()) return std::nullopt;
  const auto starts = char_starts(text);
  const std::size_t chars = starts.size() - 1;
  if (chars <= kWhole) return text;
  std::string out = text.substr(0, starts[kEnd]);
  out += " \u2026 ";
  out += text.substr(starts[chars - kEnd]);
  return out;
}

}  // namespace

Result<std::optional<std::string>> authored_excerpt(const db::Statement& row) {
  const auto origin = TVL_TRY(row.get<std::optional<std::string>>(1));
  if (!is_typed(origin)) return std::optional<std::string>();
  const auto content = TVL_TRY(row.get<std::string>(0));
  return excerpt(content);
}

Result<ResponseLanguage> ResponseLanguage::load(const db::Db& db, std::string_view conversation_id,
                                                std::string_view ui_locale) {
  ResponseLanguage language;
  language.ui_locale = std::string(ui_locale);
  auto conn = db.conn();
  auto stmt = TVL_TRY(conn->prepare(
      "SELECT content,origin_json FROM messages WHERE conversation_id=?1 AND role='user' ORDER BY rowid DESC"));
  TVL_TRY(stmt.bind(1, conversation_id));
  // The latest message never counts as an earlier one, whatever its origin.
  if (!TVL_TRY(stmt.step())) return language;
  language.current_text = TVL_TRY(authored_excerpt(stmt));
  while (language.prior_texts.size() < kMaxPriorTexts && TVL_TRY(stmt.step())) {
    if (auto text = TVL_TRY(authored_excerpt(stmt))) language.prior_texts.push_back(std::move(*text));
  }
  return language;
}

std::optional<json::Value> ResponseLanguage::evidence(bool include_current_text) const {
  const bool with_current = include_current_text && current_text.has_value();
  if (!with_current && prior_texts.empty()) return std::nullopt;
  std::string content(kHeader);
  {
    json::Writer w(content);
    w.begin_object();
    w.key("currentUserText");
    if (with_current) w.value(*current_text);
    else w.null();
    w.field("priorUserTexts", prior_texts).end_object();
    // The excerpts are valid UTF-8 by construction, so the write cannot fail.
    TVL_MUST(w.finish());
  }
  auto note = json::Value::object();
  note.add("role", "assistant");
  note.add("content", std::move(content));
  return note;
}

}  // namespace tvl::agent::response_language
