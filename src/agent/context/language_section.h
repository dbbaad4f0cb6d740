#pragma once
// tvl::agent::context — the reply-language policy both the turn's system
// prompt and the summarizer's system prompt carry: three fixed lines with a
// note on the current turn and the effective interface locale filled in.
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "agent/response_language/response_language.h"

namespace tvl::agent::context {

// The note of a turn whose latest user message is typed text.
inline constexpr std::string_view kTypedTextNote =
    "The current turn has typed user text. Use the latest real user message's typed text, or its currentUserText "
    "excerpt if that text was compacted.";
// The note of a turn without typed text (attachments only, app prompts).
inline constexpr std::string_view kNoTypedTextNote =
    "The current turn has no typed user text (for example, an attachment-only turn or an app-generated prompt). It "
    "offers no current language evidence.";

// kTypedTextNote when the evidence has a current text, else kNoTypedTextNote.
std::string_view language_note(const response_language::ResponseLanguage& language);

// The three lines joined with line feeds, the note and the locale in place.
std::string language_section(std::string_view note, std::string_view ui_locale);

}  // namespace tvl::agent::context
