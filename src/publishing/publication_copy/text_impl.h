#pragma once
// Private character tests of the text rules.

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/utf8/control.h"

namespace tvl::publication_copy::detail {

// Refused by both the listing and the copy.
inline constexpr std::string_view kBadCoverUrl = "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址";
// Refused by both the model request and the copy.
inline constexpr std::string_view kMcpServers = "当前网站适配包格式不支持 mcpServers，不能在发布副本中丢弃工具声明";

using utf8::is_control;

// The bidirectional formatting characters: they reorder what the reader
// sees without being seen themselves.
constexpr bool is_bidi_format(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The 37 punctuation characters a plain line may hold besides letters and
// digits.
constexpr bool is_allowed_punctuation(char32_t cp) {
  switch (cp) {
    case U' ': case U'.': case U',': case U':': case U';': case U'!': case U'?': case U'\'':
    case U'"': case U'(': case U')': case U'&': case U'+': case U'-':
    case U'，': case U'。': case U'！': case U'？': case U'；': case U'：': case U'、': case U'（':
    case U'）': case U'《': case U'》': case U'「': case U'」': case U'『': case U'』':
    case U'“': case U'”': case U'‘': case U'’': case U'·': case U'—': case U'–': case U'…':
      return true;
    default:
      return false;
  }
}

// A JSON string literal of `text`: only the quotation mark, the reverse
// solidus and control characters escaped. Text that is not UTF-8 is the
// writer's Json error.
Result<std::string> json_string(std::string_view text);

}  // namespace tvl::publication_copy::detail
