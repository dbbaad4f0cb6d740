// Titles derived from the first user message.

#include "agent/history/titles.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "agent/history/text_impl.h"
#include "base/utf8/control.h"
#include "base/utf8/utf8.h"

namespace tvl::history {
namespace {

// Drops leading characters that are among `chars` (each a whole UTF-8
// character).
std::string_view strip_leading(std::string_view text, std::span<const std::string_view> chars) {
  // Passes repeat until one strips nothing, so markers may come in any order: "## > x" becomes
  // "x". The empty check matters because every text starts with an empty string, which would keep
  // the loop running forever.
  for (bool again = true; again;) {
    again = false;
    for (auto c : chars) {
      if (!c.empty() && text.starts_with(c)) {
        text.remove_prefix(c.size());
        again = true;
      }
    }
  }
  return text;
}

// Returns a view into content, trimmed, or an empty view when every line is blank. A carriage
// return is dropped only where a newline followed it.
std::string_view first_content_line(std::string_view content) {
  while (true) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    const auto trimmed = utf8::trim_white_space(line);
    if (!trimmed.empty()) return trimmed;
    if (end == std::string_view::npos) return {};
    content.remove_prefix(end + 1);
  }
}

}  // namespace

// Text of up to 60 characters is returned whole. Longer text keeps its first 59 and gains an
// ellipsis, making 60 again.
std::string truncate_title(std::string_view text) {
  std::size_t pos = 0, chars = 0;
  std::size_t cut = std::string_view::npos;  // byte offset after 59 characters
  while (pos < text.size()) {
    if (chars == detail::kMaxTitleChars - 1) cut = pos;
    // Reached only when text remains after 60 characters, by which time cut has been set.
    if (chars == detail::kMaxTitleChars) return std::string(text.substr(0, cut)) + "…";
    pos += utf8::decode(text, pos).length;
    ++chars;
  }
  return std::string(text);
}

std::string first_message_title(std::string_view content) {
  static constexpr std::array<std::string_view, 3> kMarkers = {" ", "#", ">"};
  // Order matters, as only the first match is removed: "请" ahead of "请帮我" would leave "帮我" in the
  // title.
  static constexpr std::array<std::string_view, 7> kRequests = {"请帮我", "麻烦帮我", "能不能帮我", "帮我",
                                                                  "我想要", "我想",     "请"};
  static constexpr std::array<std::string_view, 5> kSeparators = {" ", ",", ":", "，", "："};
  static constexpr std::array<std::string_view, 7> kStops = {"!", ";", "?", "！", "；", "？", "。"};

  const std::string_view line = strip_leading(first_content_line(content), kMarkers);
  std::string_view rest = line;
  for (auto phrase : kRequests) {
    if (rest.starts_with(phrase)) {
      rest.remove_prefix(phrase.size());
      break;
    }
  }
  rest = strip_leading(rest, kSeparators);
  std::size_t cut = rest.size();
  // A stop that does not occur gives npos, which min ignores, so the earliest stop wins. "帮我写诗。谢谢"
  // ends up as "写诗".
  for (auto stop : kStops) cut = std::min(cut, rest.find(stop));
  rest = utf8::trim_white_space(rest.substr(0, cut));
  // A line that is nothing but a request, such as "请帮我", falls back to the whole line.
  if (rest.empty()) rest = line;

  // Every run of white space or control characters becomes one space.
  std::string collapsed;
  bool gap = false;
  for (std::size_t pos = 0; pos < rest.size();) {
    const auto d = utf8::decode(rest, pos);
    if (utf8::is_white_space(d.cp) || utf8::is_control(d.cp)) {
      gap = true;
    } else {
      // The space is written only once a visible character follows, and only after earlier output,
      // so none appears at either end. "a", two tabs and "b" give "a b".
      if (gap && !collapsed.empty()) collapsed += ' ';
      gap = false;
      collapsed.append(rest.substr(pos, d.length));
    }
    pos += d.length;
  }
  // Reached for blank content and for lines of markers alone, such as "###".
  if (collapsed.empty()) return "新对话";
  return truncate_title(collapsed);
}

// Blank text with attachments takes the first attachment's name, which is shortened but skips the
// phrase and white space handling.
std::string message_title(std::string_view content, std::span<const agent::attachments::Attachment> attachments) {
  if (!attachments.empty() && utf8::trim_white_space(content).empty()) return truncate_title(attachments.front().name);
  return first_message_title(content);
}

}  // namespace tvl::history
