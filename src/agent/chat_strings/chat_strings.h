#pragma once
// tvl::agent::chat_strings — the few texts the agent runtime writes into the
// chat and onto the desktop itself, one record per interface language.
// Constant data; any thread.

#include <string_view>

namespace tvl::agent::chat_strings {

// Always used whole; the fields are entries 0 to 5 in this order.
struct ChatStrings {
  std::string_view cancelled;          // the reason of a cancelled turn's "done"
  std::string_view reply_incomplete;   // the note on a reply cut short by cancelling
  std::string_view restart_notice;     // the reason of a turn a restart interrupted
  std::string_view task_completed;     // notification body: a turn finished
  std::string_view awaiting_answer;    // notification body: an ask_user question waits
  std::string_view awaiting_approval;  // notification body: an approval waits
};

// The record of "zh-CN", "pt-BR", "ja", "ko", "de", "fr", "es", "ru" or
// "it" (exact, case-sensitive); English for every other code.
const ChatStrings& for_locale(std::string_view locale);

}  // namespace tvl::agent::chat_strings
