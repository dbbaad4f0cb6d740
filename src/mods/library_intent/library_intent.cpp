/*
 * Turns the game name, game id, page and author hint given for a download into a checked intent,
 * and reads and writes that intent as JSON. `make` is where the rules come together: it runs the
 * name check, the id check and the metadata check, and `validated` sends a stored intent through
 * it again. The text helpers at the top serve both these checks and the game key by which
 * `check_target` compares names.
 */
#include <fmt/format.h>

#include <string>

#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "mods/library_intent/game_key.h"
#include "mods/library_intent/intent.h"
#include "mods/library_intent/text_rules.h"
#include "mods/project_page/project_page.h"

namespace tvl::mod_library {

bool is_unicode_space(char32_t c) { return utf8::is_white_space(c); }

std::string_view trim_unicode(std::string_view text) { return utf8::trim_white_space(text); }

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    // Returning at the first invalid sequence means the step below only ever advances over valid
    // characters.
    if (!d.valid || is_control(d.cp)) return true;
    pos += d.length;
  }
  return false;
}

// Words are collected byte by byte and lower-cased whole when white space ends them. For "A  B"
// the first space writes "a", the second finds no word and adds nothing, and the end of the text
// writes " b", giving "a b".
std::string game_key(std::string_view name) {
  std::string key;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!key.empty()) key += ' ';
    key += archive::full_lowercase(word);
    word.clear();
  };
  for (std::size_t pos = 0; pos < name.size();) {
    auto d = utf8::decode(name, pos);
    if (d.valid && is_unicode_space(d.cp)) flush();
    else word.append(name.substr(pos, d.length));
    pos += d.length;
  }
  // The last word has no white space after it when the name is trimmed, so it would be lost
  // without this call.
  flush();
  return key;
}

Result<ValidatedGameName> validated_game_name(std::string_view name) {
  const auto trimmed = trim_unicode(name);
  auto key = game_key(trimmed);
  // The control check is needed beside the key: a tab inside a name is white space to `game_key`,
  // so "A\tB" has the key "a b" and is refused only here. A tab at either end is already trimmed
  // off.
  if (key.empty() || has_control(trimmed)) return fail(AppError::invalid("游戏名称为空或含控制字符"));
  return ValidatedGameName{std::string(trimmed), std::move(key)};
}

Result<ValidatedMetadata> validate_download_metadata(const DownloadMetadata& metadata) {
  ValidatedMetadata out;
  if (metadata.project_page) out.project_page = TVL_TRY(artifacts::explicit_project_page(*metadata.project_page));
  if (metadata.author_hint) {
    const auto hint = trim_unicode(*metadata.author_hint);
    // The limit counts bytes after trimming, not characters: 85 three-byte characters take 255
    // bytes and fit, 86 take 258 and do not.
    if (hint.empty() || hint.size() > 256 || has_control(hint) || hint.find("://") != std::string_view::npos)
      return fail(AppError::invalid("作者提示必须是公开作者名，不能是链接"));
    out.author_hint = std::string(hint);
  }
  return out;
}

Result<NativeDownloadIntent> NativeDownloadIntent::make(std::string_view game_name,
                                                        std::optional<std::string_view> game_id,
                                                        const DownloadMetadata& metadata) {
  auto name = TVL_TRY(validated_game_name(game_name));
  // Trimming only tests for a blank id. The control check sees the untrimmed text, so a leading
  // tab is refused here although a name may have one.
  if (game_id && (game_id->size() > 512 || trim_unicode(*game_id).empty() || has_control(*game_id)))
    return fail(AppError::invalid("原始下载归类的游戏标识无效"));
  auto meta = TVL_TRY(validate_download_metadata(metadata));
  NativeDownloadIntent out;
  out.game_name = std::move(name.name);
  if (game_id) out.game_id = std::string(*game_id);
  out.project_page = std::move(meta.project_page);
  out.author_hint = std::move(meta.author_hint);
  return out;
}

Result<NativeDownloadIntent> NativeDownloadIntent::validated() const {
  std::optional<std::string_view> id;
  if (game_id) id = *game_id;
  return make(game_name, id, DownloadMetadata{project_page, author_hint});
}

Result<void> NativeDownloadIntent::check_target(std::string_view target_name,
                                                std::optional<std::string_view> target_id) const {
  // With an id in the intent the target's name is not looked at, so a renamed game still matches.
  // Without one, a target that has an id is refused even if the names agree.
  const bool same = game_id ? (target_id && *target_id == *game_id)
                            : (!target_id && game_key(target_name) == game_key(game_name));
  if (!same) return fail(AppError::conflict("重试必须使用原下载归类的游戏"));
  return {};
}

NativeDownloadIntent NativeDownloadIntent::without_transport_page(std::string_view transport_url) const {
  auto out = *this;
  if (out.project_page && artifacts::same_public_endpoint(*out.project_page, transport_url)) out.project_page.reset();
  return out;
}

void json_write(json::Writer& w, const NativeDownloadIntent& intent) {
  w.begin_object()
      .field("game_name", intent.game_name)
      .field("game_id", intent.game_id)
      .field("project_page", intent.project_page)
      .field("author_hint", intent.author_hint)
      .end_object();
}

Result<void> json_read(json::Node in, NativeDownloadIntent& out) {
  // The array form is the four values exactly; the object reader alone
  // would accept a shorter one, since only the name is required.
  if (in->is_array() && in->items().size() != 4)
    return fail(json::custom_error(fmt::format(
        "invalid length {}, expected struct NativeDownloadIntent with 4 elements", in->items().size())));
  // Checks shape only. A blank name or an overlong hint gets through here and is caught when the
  // caller runs `validated`.
  json::ObjectReader r(in, "NativeDownloadIntent", json::Unknown::Ignore);
  r.required("game_name", out.game_name);
  r.optional("game_id", out.game_id);
  r.optional("project_page", out.project_page);
  r.optional("author_hint", out.author_hint);
  return r.finish();
}

}  // namespace tvl::mod_library

namespace tvl::mod_library {



}  // namespace tvl::mod_library
