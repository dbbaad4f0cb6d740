#pragma once
// tvl::publication_copy — what a publication puts on the maker's public
// catalog, as pure functions of their inputs: the listing and its fixed
// text rules (this header), the model-written listing's deadline race
// (generation.h), the SKILL.md display block (display.h), the legacy cover
// check (legacy_cover.h) and the publication copy of the two package files
// (copy.h).
//
// The text rules keep links, entities, display markers and invisible
// characters out of public text. They run when a listing is made from the
// model's reply, again when the copy is rendered, and the game-tag rule
// once more whenever a stored publication proves its source again.
//
// Nothing here keeps state or writes anything: a refused reply or listing
// leaves no trace. The link pattern is compiled once on first use and then
// shared read-only; every function may run on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/regex/regex.h"
#include "games/plugins/plugins.h"

namespace tvl::publication_copy {

// The public listing of a publication. Written in this key order, "coverPng"
// left out when empty and "coverUrl" when absent. Read from an object with
// these keys only (a repeated or unknown key refused; the first four
// required, "coverPng" missing reads as "", "coverUrl" missing or null as
// absent) or from the six values as an array in this order. The reader
// applies no text rule: `validate_text` does.
struct PublicationListing {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;          // the first is the game name tag
  std::string cover_png;                  // "coverPng": legacy pixel cover, empty in listings made here
  std::optional<std::string> cover_url;   // "coverUrl": the manifest's cover address, verbatim

  bool operator==(const PublicationListing&) const = default;

  // Title, summary, description and tags, in that order; the first broken
  // rule's Invalid error:
  //   "发布标题须为非空单行纯文本，最多 256 个 UTF-8 字节"
  //   "发布摘要须为非空单行纯文本，最多 1024 个字符"
  //   "发布介绍不能为空，也不能包含保留的发布标记或不可见控制字符"
  //   "发布标签最多 8 个且不能重复，除完整游戏名称外每个最多 32 个字符"
  // (1 to 8 tags, the first at most 256 bytes, the others at most 32
  // characters, each a plain line, no two with the same `tag_key`).
  Result<void> validate_text() const;
  // The trimmed game name, when one tag is byte for byte equal to it (not
  // merely of equal key). A name that is not a plain line of at most 256
  // bytes: Invalid "无法生成游戏名称标签：请在适配清单的 gameName 中填写可公开的游戏名称后重新预览";
  // no such tag: Conflict "此预览缺少游戏名称标签，请重新预览后发布".
  Result<std::string> require_game_tag(std::string_view game_name) const;
};
Result<void> json_read(json::Node in, PublicationListing& out);
void json_write(json::Writer& w, const PublicationListing& v);

// The model's answer: exactly these four keys, all required.
struct Reply {
  std::string title;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
};
Result<void> json_read(json::Node in, Reply& out);

// LINK: what public one-line text must not contain, searched anywhere in
// the text, case-insensitively: a scheme name and a colon, a domain-like
// word (which also catches a file name with an extension), a character
// entity. The word boundary after the domain-like word is Unicode's (a
// word character is Alphabetic, a mark, a decimal digit, a connector or a
// joiner).
inline constexpr std::string_view LINK =
    R"((?i)(?:https?|file|ftp|data|javascript|vbscript|blob|mailto):|[a-z0-9-]+\.[a-z]{2,}\b|&[a-z0-9#]+;)";
// LINK compiled, in a form for which PCRE tells whether a text holds a
// match exactly as above, in linear time (see listing.cpp). It answers
// whether, not where: a domain-like word is matched from the start of its
// run of letters, digits and hyphens.
const regex::PcreRegex& link_regex();

// Not empty, no leading or trailing white space, every character
// alphanumeric (Alphabetic or a number) or one of the 37 allowed
// punctuation characters (the space among them, no other white space), and
// no LINK match. The character pass runs first, the pattern only after it.
bool plain_line(std::string_view text);
// Not blank; none of the four display markers; no control character but
// tab, line feed and carriage return; no bidirectional formatting
// character. Markdown, several lines and links are allowed.
bool valid_description(std::string_view text);
// Each character replaced by the first character of its lower-case
// mapping, split at runs of white space, joined with "-":
// "Special  Edition" → "special-edition".
std::string tag_key(std::string_view tag);

// The game name tag of a manifest: `gameName` when present, else `name`,
// trimmed; refused (the "无法生成游戏名称标签…" error) unless a plain line of
// at most 256 bytes.
Result<std::string> game_name_tag(const plugins::GameAdapter& manifest);

// The model's input: exactly "archiveLayouts" (the first 16 archive rules
// as {"layout", "type"}), "declaresLogPaths", "declaresSavePaths",
// "gameName" (`game_name` as given), "loadOrder", "modTypes" (the ids of
// the first 16), "platforms" and "slug", in that (sorted) order. Nothing
// else of the manifest reaches the model.
json::Value public_facts(const plugins::GameAdapter& manifest, std::string_view game_name);

// The longest reply accepted, checked before it is parsed.
inline constexpr std::size_t kMaxReplyBytes = 1'048'576;

// The model's reply text made into a listing: one bounded JSON object of
// the four reply keys; the game name tag first, then at most 7 of the
// reply's tags (those whose key equals the game name's dropped; more than
// 8 reply tags refused); the manifest's `coverUrl` verbatim when it passes
// `plugins::valid_cover_url`; then `validate_text`. Invalid errors:
//   "模型须返回一个有界的发布介绍 JSON 对象" (over the size, or not "{" first)
//   "模型返回的发布介绍 JSON 无效，请检查文案字段"
//   the game name tag's error, "发布标签最多 8 个",
//   "适配清单的 coverUrl 不是有效的公网 HTTPS 图片地址", or validate_text's.
Result<PublicationListing> listing_from_reply(const plugins::GameAdapter& manifest, std::string_view reply);

// The Invalid error carrying `message`.
AppError invalid(std::string message);

}  // namespace tvl::publication_copy
