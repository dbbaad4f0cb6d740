// The listing record, its text rules and the reply it is made from.

#include "publishing/publication_copy/listing.h"

#include <algorithm>
#include <array>

#include "base/unicode/unicode.h"
#include "base/utf8/utf8.h"
#include "publishing/publication_copy/display.h"
#include "publishing/publication_copy/text_impl.h"

namespace tvl::publication_copy {

namespace {

// Builds a publication listing from a model's reply and decides whether its text may be published.
// `listing_from_reply` bounds and parses the reply, puts the manifest's game name ahead of the
// reply's tags, then hands the whole listing to `validate_text`. That method rests on `plain_line`
// for one-line fields, `valid_description` for the long text and `tag_key` for spotting duplicate
// tags. Each refusal pairs one of the fixed messages with a stable key. The compiled link pattern
// is the only thing made at run time and shared between calls.
constexpr std::string_view kBadTitle = "发布标题须为非空单行纯文本，最多 256 个 UTF-8 字节";
constexpr std::string_view kBadSummary = "发布摘要须为非空单行纯文本，最多 1024 个字符";
constexpr std::string_view kBadDescription = "发布介绍不能为空，也不能包含保留的发布标记或不可见控制字符";
constexpr std::string_view kBadTags = "发布标签最多 8 个且不能重复，除完整游戏名称外每个最多 32 个字符";
constexpr std::string_view kNoGameName =
    "无法生成游戏名称标签：请在适配清单的 gameName 中填写可公开的游戏名称后重新预览";
constexpr std::string_view kMissingGameTag = "此预览缺少游戏名称标签，请重新预览后发布";
constexpr std::string_view kUnboundedReply = "模型须返回一个有界的发布介绍 JSON 对象";
constexpr std::string_view kBadReply = "模型返回的发布介绍 JSON 无效，请检查文案字段";
constexpr std::string_view kTooManyReplyTags = "发布标签最多 8 个";

// Counted in bytes, while the summary limit is counted in characters: a title of Chinese
// characters at 3 bytes each fits 85 of them (255 bytes).
constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxSummaryChars = 1024;
constexpr std::size_t kMaxGameTagBytes = 256;
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxTags = 8;
constexpr std::size_t kMaxFacts = 16;

// Letters, digits and the ASCII part of the punctuation set, by byte: most
// text is ASCII, and the pass then needs no decoding.
constexpr auto kAsciiAllowed = [] {
  // Entries start false, so control characters, tab, "/", "_", "@" and "#" stay refused unless the
  // test below admits them.
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c)
    t[c] = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           detail::is_allowed_punctuation(c);
  return t;
}();

// Accepts empty text, so `plain_line` has to rule that out itself.
bool characters_allowed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!kAsciiAllowed[byte]) return false;
      ++i;
      continue;
    }
    // The byte is 0x80 or above, so a whole sequence is decoded. Validity is tested before the
    // code point or length is used, and stepping by the length keeps `i` on a character boundary.
    const auto d = utf8::decode(text, i);
    if (!d.valid) return false;
    if (!unicode::is_alphanumeric(d.cp) && !detail::is_allowed_punctuation(d.cp)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

Result<std::string> detail::json_string(std::string_view text) { return json::to_text(text); }

AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }

// ---- LINK ------------------------------------------------------------------------

// Two changes make PCRE give LINK's answers, and give them in linear time:
// - The word boundary after the domain-like word is written as the Unicode
//   one: PCRE's \b counts every letter and number as a word character and
//   marks as none, where Unicode's counts Alphabetic characters, marks,
//   decimal digits, connectors and joiners. The character before it is
//   always an ASCII letter, so the boundary is "no word character next".
// - A domain-like word is tried only where a run of its characters begins.
//   A match inside a run implies one from the run's start, so the answer
//   is the same; without it a long run of letters is scanned again from
//   each of its positions.
const regex::PcreRegex& link_regex() {
  // The domain branch needs at least two letters after the dot and no word character behind them:
  // "readme.md" matches, "v1.25" does not, and neither does "x.co2", where the digit follows the
  // letters.
  static const regex::PcreRegex kLink = TVL_MUST(regex::PcreRegex::compile(
      R"((?:https?|file|ftp|data|javascript|vbscript|blob|mailto):)"
      R"(|(?<![a-z0-9-])[a-z0-9-]+\.[a-z]{2,}(?![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]))"
      R"(|&[a-z0-9#]+;)",
      regex::PcreOptions{.case_insensitive = true}));
  return kLink;
}

// ---- The rules ---------------------------------------------------------------------

bool plain_line(std::string_view text) {
  // Trimming serves as a comparison only: if it would remove anything, the text is refused rather
  // than repaired. The empty test is needed because empty text would pass both later checks.
  if (text.empty() || utf8::trim_white_space(text).size() != text.size()) return false;
  if (!characters_allowed(text)) return false;
  // A match-limit failure cannot be told apart from a match: refuse.
  auto found = link_regex().search(text);
  return found && !*found;
}

bool valid_description(std::string_view text) {
  // Only blankness is tested; surrounding white space is accepted and stays in the description.
  if (utf8::trim_white_space(text).empty()) return false;
  for (auto marker : kDisplayMarkers)
    if (text.find(marker) != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = utf8::decode(text, i);
    if (!d.valid) return false;
    if (detail::is_control(d.cp) && d.cp != U'\t' && d.cp != U'\n' && d.cp != U'\r') return false;
    if (detail::is_bidi_format(d.cp)) return false;
    i += d.length;
  }
  return true;
}

// " Mod  Pack " gives "mod-pack": leading white space sets no dash because the key is still empty,
// a run of spaces sets one, and a trailing run leaves a pending dash that is never written. A tag
// already spelled "mod-pack" has the same key and so counts as a duplicate.
std::string tag_key(std::string_view tag) {
  std::string key;
  key.reserve(tag.size());
  bool pending_dash = false;
  std::size_t i = 0;
  while (i < tag.size()) {
    const auto d = utf8::decode(tag, i);
    i += d.length;
    if (utf8::is_white_space(d.cp)) {
      pending_dash = !key.empty();
      continue;
    }
    if (pending_dash) key.push_back('-');
    pending_dash = false;
    utf8::append(key, unicode::lower_first(d.cp));
  }
  return key;
}

Result<std::string> game_name_tag(const plugins::GameAdapter& manifest) {
  // A `gameName` that is present but blank does not fall back to `name`; it trims to nothing and
  // is refused below.
  const std::string_view name = utf8::trim_white_space(manifest.game_name ? *manifest.game_name : manifest.name);
  if (name.size() > kMaxGameTagBytes || !plain_line(name))
    return fail(invalid(std::string(kNoGameName)).keyed("publication.no_game_name", {}));
  return std::string(name);
}

Result<void> PublicationListing::validate_text() const {
  if (title.size() > kMaxTitleBytes || !plain_line(title))
    return fail(invalid(std::string(kBadTitle)).keyed("publication.bad_title", {}));
  if (utf8::count_scalars(summary) > kMaxSummaryChars || !plain_line(summary))
    return fail(invalid(std::string(kBadSummary)).keyed("publication.bad_summary", {}));
  if (!valid_description(description))
    return fail(invalid(std::string(kBadDescription)).keyed("publication.bad_description", {}));
  if (tags.empty() || tags.size() > kMaxTags)
    return fail(invalid(std::string(kBadTags)).keyed("publication.bad_tags", {}));
  // A linear search is enough: with at most 8 tags there are at most 28 comparisons.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::string& tag = tags[i];
    // The first tag gets the same byte limit as `game_name_tag`, so an accepted game name is not
    // refused here for its length. A 40-letter name passes in first place but would fail in any
    // later one.
    const bool short_enough = i == 0 ? tag.size() <= kMaxGameTagBytes : utf8::count_scalars(tag) <= kMaxTagChars;
    if (!short_enough || !plain_line(tag))
      return fail(invalid(std::string(kBadTags)).keyed("publication.bad_tags", {}));
    // Computed after `plain_line` has accepted the tag, so the key comes from valid, non-blank
    // text.
    std::string key = tag_key(tag);
    if (std::ranges::find(keys, key) != keys.end())
      return fail(invalid(std::string(kBadTags)).keyed("publication.bad_tags", {}));
    keys.push_back(std::move(key));
  }
  return {};
}

Result<std::string> PublicationListing::require_game_tag(std::string_view game_name) const {
  const std::string_view name = utf8::trim_white_space(game_name);
  if (name.size() > kMaxGameTagBytes || !plain_line(name))
    return fail(invalid(std::string(kNoGameName)).keyed("publication.no_game_name", {}));
  // The tag may stand at any position, not just the first.
  if (std::ranges::find(tags, name) == tags.end())
    return fail(AppError::conflict(std::string(kMissingGameTag)).keyed("publication.missing_game_tag", {}));
  return std::string(name);
}

// ---- Records -------------------------------------------------------------------------

Result<void> json_read(json::Node in, PublicationListing& out) {
  json::ObjectReader r(in, "PublicationListing");
  r.required("title", out.title)
      .required("summary", out.summary)
      .required("description", out.description)
      .required("tags", out.tags)
      .optional("coverPng", out.cover_png)
      .optional("coverUrl", out.cover_url);
  return r.finish();
}

void json_write(json::Writer& w, const PublicationListing& v) {
  w.begin_object()
      .field("title", v.title)
      .field("summary", v.summary)
      .field("description", v.description)
      .field("tags", v.tags);
  if (!v.cover_png.empty()) w.field("coverPng", v.cover_png);
  if (v.cover_url) w.field("coverUrl", *v.cover_url);
  w.end_object();
}

Result<void> json_read(json::Node in, Reply& out) {
  // Cover fields are not read from the model; a cover address comes from the manifest alone.
  json::ObjectReader r(in, "Reply");
  r.required("title", out.title)
      .required("summary", out.summary)
      .required("description", out.description)
      .required("tags", out.tags);
  return r.finish();
}

// ---- The model's side ------------------------------------------------------------------

json::Value public_facts(const plugins::GameAdapter& manifest, std::string_view game_name) {
  // Indexes the name table by the enumerator's numeric value, so the table's order must match the
  // enumeration's.
  auto text_of = [](auto e) { return json::Value(json_variants(e)[static_cast<std::size_t>(e)]); };
  auto layouts = json::Value::array();
  // Entries past the limit are dropped silently: 20 rules give 16 layouts.
  for (std::size_t i = 0; i < std::min(manifest.archive_rules.size(), kMaxFacts); ++i) {
    const auto& rule = manifest.archive_rules[i];
    layouts.push_back(json::Value::object({{"layout", text_of(rule.layout)}, {"type", json::Value(rule.mod_type)}}));
  }
  auto mod_types = json::Value::array();
  for (std::size_t i = 0; i < std::min(manifest.mod_types.size(), kMaxFacts); ++i)
    mod_types.push_back(json::Value(manifest.mod_types[i].id));
  // Unlike the two arrays above, this one is not capped. Log and save paths are reduced below to
  // whether the manifest declares any.
  auto platforms = json::Value::array();
  for (auto p : manifest.platforms) platforms.push_back(text_of(p));
  // Already in key order: the object is written as it stands.
  return json::Value::object({
      {"archiveLayouts", std::move(layouts)},
      {"declaresLogPaths", json::Value(!manifest.log_paths.empty())},
      {"declaresSavePaths", json::Value(!manifest.save_paths.empty())},
      {"gameName", json::Value(game_name)},
      {"loadOrder", text_of(manifest.load_order.kind)},
      {"modTypes", std::move(mod_types)},
      {"platforms", std::move(platforms)},
      {"slug", json::Value(manifest.slug)},
  });
}

Result<PublicationListing> listing_from_reply(const plugins::GameAdapter& manifest, std::string_view reply) {
  if (reply.size() > kMaxReplyBytes)
    return fail(invalid(std::string(kUnboundedReply)).keyed("publication.reply_unbounded", {}));
  const std::string_view start = utf8::trim_white_space(reply);
  // Turns away a top-level array, or prose ahead of the JSON, before the parser runs. The trimmed
  // view serves this check only; the parser gets the full reply.
  if (start.empty() || start.front() != '{')
    return fail(invalid(std::string(kUnboundedReply)).keyed("publication.reply_unbounded", {}));
  auto parsed = json::from_text<Reply>(reply);
  if (!parsed) return fail(invalid(std::string(kBadReply)).keyed("publication.reply_bad_json", {}));
  Reply r = std::move(*parsed);

  std::string game_tag = TVL_TRY(game_name_tag(manifest));
  // Counts the tags as the model sent them, so nine are refused even if one merely repeats the
  // game name.
  if (r.tags.size() > kMaxTags)
    return fail(invalid(std::string(kTooManyReplyTags)).keyed("publication.reply_too_many_tags", {}));
  // Must be taken before `game_tag` is moved into the listing.
  const std::string game_key = tag_key(game_tag);
  PublicationListing listing;
  listing.tags.push_back(std::move(game_tag));
  for (auto& tag : r.tags) {
    // With eight reply tags that all differ from the game name, the first seven are kept and the
    // eighth is dropped. Duplicates among the reply's own tags are not removed here;
    // `validate_text` refuses them.
    if (listing.tags.size() == kMaxTags) break;
    if (tag_key(tag) != game_key) listing.tags.push_back(std::move(tag));
  }
  if (manifest.cover_url) {
    // A bad address refuses the whole listing instead of publishing it without a cover.
    if (!plugins::valid_cover_url(*manifest.cover_url))
      return fail(invalid(std::string(detail::kBadCoverUrl)).keyed("publication.cover_url_invalid", {}));
    listing.cover_url = *manifest.cover_url;
  }
  listing.title = std::move(r.title);
  listing.summary = std::move(r.summary);
  listing.description = std::move(r.description);
  // Runs last because it judges the assembled listing, game tag included. Texts were moved in
  // untrimmed, so a title with a trailing space fails here.
  TVL_TRY(listing.validate_text());
  return listing;
}

}  // namespace tvl::publication_copy
