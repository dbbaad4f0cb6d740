#pragma once
// tvl::history titles — the short title a conversation takes from its first
// user message (at most 60 characters, ending in "…" when cut). Pure
// functions; they cannot fail; any thread.

#include <span>
#include <string>
#include <string_view>

#include "agent/attachments/attachment.h"

namespace tvl::history {

// The derived title; never empty ("新对话" when nothing is left). A message
// of attachments without text takes the first attachment's name.
std::string message_title(std::string_view content, std::span<const agent::attachments::Attachment> attachments);
// The title from the text alone: the first non-blank line without Markdown
// heading and quote markers, one leading request phrase and the part after
// the first sentence stop, its white space collapsed.
std::string first_message_title(std::string_view content);
// At most 60 characters: a longer text keeps 59 and ends in "…".
std::string truncate_title(std::string_view text);

}  // namespace tvl::history
