#pragma once
// tvl::error texts — the core's other texts for the window, keyed.
//
// Besides errors, the core hands the window texts it writes in zh-CN: plan
// summaries, the warnings and notes of a review, a few fixed details. A
// second compiled-in catalog gives each a key and named placeholders with
// its texts in the ten languages, in the same shape as the error messages;
// `NativeMessage::make` knows both catalogs. Errors are never re-keyed to
// these. A key under "note." is a note and one under "warning." a warning,
// which is how the window tells them apart. Records keep the zh-CN text as
// they always did and the keyed form beside it.
//
// Thread safety: as the error catalog (parsed once, read-only afterwards).

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace tvl::error {

// The text catalog's entries, in the order of the compiled-in text.
const std::vector<std::pair<std::string, Translation>>& text_entries();
// The whole compiled-in text catalog (all ten languages), for the page.
std::string_view texts_text();

// A text with no catalog entry (an adapter's own notes, a name), passed
// through unchanged under "error.raw"; the window shows it as it is.
NativeMessage raw_message(std::string text);

// The zh-CN texts of `messages`, in order: the plain texts that records keep
// beside their keyed form.
std::vector<std::string> messages_of(std::span<const NativeMessage> messages);

}  // namespace tvl::error
