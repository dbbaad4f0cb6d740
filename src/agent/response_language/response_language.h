#pragma once
// tvl::agent::response_language — the evidence the model may use to choose
// the language of its reply: short excerpts of what the user really typed in
// the conversation (never file names, tool output, summaries or prompts the
// application composed), the latest one apart from the earlier ones, and the
// interface locale as the last resort.
//
// `load` takes the database lock for its one statement; everything else is
// pure. Built once per turn and owned by that turn; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "store/db/db.h"

namespace tvl::agent::response_language {

// The most earlier excerpts kept.
inline constexpr std::size_t kMaxPriorTexts = 8;

class ResponseLanguage {
 public:
  // The user messages of the conversation, newest first: the latest gives
  // `current_text` (none unless it is typed text), the earlier typed ones up
  // to eight `prior_texts`. A database failure, including a column that does
  // not read as text, is returned as it is.
  static Result<ResponseLanguage> load(const db::Db& db, std::string_view conversation_id,
                                       std::string_view ui_locale);

  // The assistant-role note carrying the excerpts ({"role","content"}), with
  // the current excerpt only when `include_current_text`; none when it would
  // carry no excerpt at all.
  std::optional<json::Value> evidence(bool include_current_text) const;

  std::string ui_locale;
  std::vector<std::string> prior_texts;  // newest first
  std::optional<std::string> current_text;
};

// The excerpt of one row (content, origin_json) of a user message: none when
// the row is not typed text (origin NULL, or an object whose `kind` is "user"
// or "edited") or is blank after trimming; the trimmed text when it has at
// most 192 characters, else its first 96, " … " and its last 96. A column
// that does not read as text is a database error.
Result<std::optional<std::string>> authored_excerpt(const db::Statement& row);

}  // namespace tvl::agent::response_language
