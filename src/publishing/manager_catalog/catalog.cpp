/*
 * Turns the catalog's JSON answer into a snapshot of usable games and releases, leaving out the
 * records it cannot accept and counting them. parse_catalog makes two passes: the first gathers
 * ids and slugs from the raw entries to find duplicates, the second reads each game and release
 * into its struct and keeps it only if it passes the checks. The resulting snapshot answers update
 * lookups, and matches_game filters its games for a search. No state is kept between calls.
 */
#include "publishing/manager_catalog/catalog.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "base/unicode/unicode.h"
#include "base/utf8/utf8.h"

namespace tvl::manager_catalog {
namespace {

constexpr std::string_view kBadEnvelope = "云端插件目录响应格式无效";
constexpr std::string_view kReleasePath = "/api/v1/manager-plugins/releases/";
// Numeric ids are held to the signed 64-bit range, the same one positive_id parses text into, so
// both spellings of an id have the same limit.
constexpr std::uint64_t kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Direction marks, embeddings, overrides and isolates. They are invisible and can make a name
// display in another order than it is stored; U+202E, for example, shows the text after it from
// right to left.
bool bidi_format(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Covers the C0 controls, DEL and the C1 controls.
bool control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The id a duplicate pass counts: positive strings unchanged, positive
// integers as decimal text; anything else takes no part.
std::optional<std::string> raw_id(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    if (positive_id(v->as_string())) return v->as_string();
    return std::nullopt;
  }
  // The number 12 and the string "12" both become "12", so entries that spell one id differently
  // still count as duplicates.
  if (v->type() == json::Type::Unsigned && v->as_unsigned() >= 1 && v->as_unsigned() <= kMaxId) {
    return std::to_string(v->as_unsigned());
  }
  return std::nullopt;
}

// A required string member; nullopt for an absent or non-string value.
const std::string* string_member(const json::Value& entry, std::string_view key) {
  // The returned pointer leads into the entry and is valid only as long as that value is.
  const json::Value* v = entry.find(key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->as_string();
}

// Appends while it checks, so a bad item leaves earlier ones in out. The callers discard the whole
// record on false.
bool string_list(const json::Value& entry, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = entry.find(key);
  if (v == nullptr || !v->is_array()) return false;
  for (const json::Value& item : v->items()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

// The reason for a refusal is dropped, because parse_catalog only counts refused records.
bool read_id(const json::Value& entry, std::string_view key, std::string& out) {
  const json::Value* v = entry.find(key);
  if (v == nullptr) return false;
  auto id = catalog_id(*v);
  if (!id) return false;
  out = std::move(*id);
  return true;
}

// Checks presence and type only; valid_game judges the contents. The entry must be an object,
// which parse_catalog has established by finding its plugins array.
bool read_game(const json::Value& entry, CatalogGame& out) {
  if (!read_id(entry, "id", out.id)) return false;
  const std::string* name = string_member(entry, "name");
  const std::string* slug = string_member(entry, "slug");
  const std::string* steam = string_member(entry, "steamAppId");
  if (name == nullptr || slug == nullptr || steam == nullptr) return false;
  out.name = *name;
  out.slug = *slug;
  out.steamAppId = *steam;
  return string_list(entry, "aliases", out.aliases);
}

// Fills the struct from one raw entry and stops at the first missing or mistyped member, leaving
// out half filled. Content rules are left to valid_plugin, which also needs the game.
bool read_plugin(const json::Value& entry, CatalogPlugin& out) {
  if (!entry.is_object()) return false;
  if (!read_id(entry, "id", out.id) || !read_id(entry, "releaseId", out.releaseId) ||
      !read_id(entry, "authorId", out.authorId)) {
    return false;
  }
  struct Field {
    std::string_view key;
    std::string* target;
  };
  // Pairs each required text with its target, so the eight members share one check.
  for (Field f : {Field{"slug", &out.slug}, Field{"name", &out.name}, Field{"version", &out.version},
                  Field{"description", &out.description}, Field{"authorName", &out.authorName},
                  Field{"steamAppId", &out.steamAppId}, Field{"adapterUrl", &out.adapterUrl},
                  Field{"skillUrl", &out.skillUrl}}) {
    const std::string* s = string_member(entry, f.key);
    if (s == nullptr) return false;
    *f.target = *s;
  }
  // The one optional member: absent, null and "" all leave gameName unset, while a value of
  // another type refuses the record.
  if (const json::Value* g = entry.find("gameName"); g != nullptr && !g->is_null()) {
    if (!g->is_string()) return false;
    if (!g->as_string().empty()) out.gameName = g->as_string();
  }
  const json::Value* platforms = entry.find("platforms");
  if (platforms == nullptr || !platforms->is_array()) return false;
  for (const json::Value& p : platforms->items()) {
    auto platform = plugins::platform_from_value(p);
    // One platform that cannot be read refuses the whole release; dropping just that value would
    // misstate what the release supports.
    if (!platform) return false;
    out.platforms.push_back(*platform);
  }
  if (!string_list(entry, "tags", out.tags)) return false;
  const json::Value* hidden = entry.find("hidden");
  // Required even though hidden releases were passed over before this call: a missing or
  // non-boolean flag makes the record count as skipped.
  if (hidden == nullptr || !hidden->is_bool()) return false;
  out.hidden = hidden->as_bool();
  return true;
}

bool valid_game(const CatalogGame& game) {
  if (!display_text(game.name, false) || !plugins::validate_slug(game.slug) || !valid_steam_id(game.steamAppId)) {
    return false;
  }
  for (const std::string& alias : game.aliases) {
    if (!display_text(alias, false)) return false;
  }
  return true;
}

// Lowers only the text, so the needle must arrive in lower case or it may never match.
bool contains_lower(std::string_view text, std::string_view needle) {
  return unicode::to_lower(text).find(needle) != std::string::npos;
}

}  // namespace

// Accepts valid UTF-8 with something visible to trim down to and no control or direction
// characters. "a\nb" passes with multi_line set and fails without it; a text of spaces alone fails
// either way.
bool display_text(std::string_view text, bool multi_line) {
  if (utf8::trim_white_space(text).empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    utf8::Decoded d = utf8::decode(text, pos);
    pos += d.length;
    if (!d.valid) return false;
    char32_t cp = d.cp;
    if (control(cp)) {
      bool allowed = multi_line && (cp == U'\t' || cp == U'\n' || cp == U'\r');
      if (!allowed) return false;
    }
    if (bidi_format(cp)) return false;
  }
  return true;
}

// Accepts only the canonical decimal form from 1 to the signed 64-bit maximum. Overflow sets ec,
// and "12a" stops the parse before the end.
bool positive_id(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value <= 0) return false;
  // Writing the number back refuses leading zeros: "007" parses to 7, whose text is "7". One id
  // therefore has one spelling, and ids can be compared as strings.
  return std::to_string(value) == text;
}

// Empty means that no id is given and is accepted. Otherwise the text must be a canonical non-zero
// number that fits 32 bits, so "0" and "4294967296" are refused.
bool valid_steam_id(std::string_view text) {
  if (text.empty()) return true;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value == 0) return false;
  return std::to_string(value) == text;
}

// Normalises both JSON spellings to decimal text. Zero, a signed number or a bad string gives
// Invalid; a value of another type gives a Json error.
Result<std::string> catalog_id(const json::Value& value) {
  constexpr std::string_view kNotPositive = "目录 ID 必须是正整数";
  switch (value.type()) {
    case json::Type::Unsigned:
      // A number beyond the signed range leaves the switch and gets the Json error, not the one
      // for non-positive ids.
      if (value.as_unsigned() > kMaxId) break;
      if (value.as_unsigned() == 0)
        return std::unexpected(AppError::invalid(std::string(kNotPositive)).keyed("catalog.id_not_positive", {}));
      return std::to_string(value.as_unsigned());
    case json::Type::Signed:
      return std::unexpected(AppError::invalid(std::string(kNotPositive)).keyed("catalog.id_not_positive", {}));
    case json::Type::String:
      if (!positive_id(value.as_string()))
        return std::unexpected(AppError::invalid(std::string(kNotPositive)).keyed("catalog.id_not_positive", {}));
      return value.as_string();
    default:
      break;
  }
  return std::unexpected(AppError::json("data did not match any variant of untagged enum Id"));
}

// Collects the ids that occur more than once, whatever their spelling: 5, "5" and 8 give {"5"}.
// Entries that are not objects, or whose id raw_id does not accept, take no part.
std::set<std::string> ambiguous_ids(const std::vector<const json::Value*>& entries, std::string_view key) {
  std::set<std::string> seen;
  std::set<std::string> twice;
  for (const json::Value* entry : entries) {
    if (entry == nullptr || !entry->is_object()) continue;
    if (auto id = raw_id(entry->find(key))) {
      if (!seen.insert(*id).second) twice.insert(*id);
    }
  }
  return twice;
}

// Compares the whole URL with the one expected for this release and file, either as a bare path or
// behind the origin. A query, another host or another release's id therefore makes it fail.
bool valid_release_url(std::string_view url, std::string_view release_id, std::string_view file,
                       std::string_view origin) {
  std::string path = std::string(kReleasePath) + std::string(release_id) + "/" + std::string(file);
  if (url == path) return true;
  return url.size() == origin.size() + path.size() && url.starts_with(origin) && url.substr(origin.size()) == path;
}

// Applies the content rules to a release already read, including those that tie it to its game and
// its own release id.
bool valid_plugin(const CatalogPlugin& plugin, const CatalogGame& game, std::string_view origin) {
  if (!plugins::validate_slug(plugin.slug) || !plugins::validate_version(plugin.version)) return false;
  if (!display_text(plugin.name, false) || !display_text(plugin.authorName, false) ||
      !display_text(plugin.description, true)) {
    return false;
  }
  if (plugin.gameName) {
    const std::string& g = *plugin.gameName;
    // The limit counts bytes, not characters. Comparing sizes after trimming refuses a name with
    // white space at either end.
    if (g.size() > 256 || utf8::trim_white_space(g).size() != g.size() || !display_text(g, false)) return false;
  }
  if (!valid_steam_id(plugin.steamAppId)) return false;
  // The ids conflict only when both are given; a blank on either side is no contradiction.
  if (!plugin.steamAppId.empty() && !game.steamAppId.empty() && plugin.steamAppId != game.steamAppId) return false;
  if (plugin.platforms.empty() || plugin.platforms.size() > 3) return false;
  // With at most three platforms, comparing the pairs takes three steps at the most.
  for (std::size_t i = 0; i < plugin.platforms.size(); ++i) {
    for (std::size_t j = i + 1; j < plugin.platforms.size(); ++j) {
      if (plugin.platforms[i] == plugin.platforms[j]) return false;
    }
  }
  for (const std::string& tag : plugin.tags) {
    if (!display_text(tag, false)) return false;
  }
  // Both files must belong to this very releaseId, so an entry cannot point at the texts of
  // another release.
  return valid_release_url(plugin.adapterUrl, plugin.releaseId, "adapter.json", origin) &&
         valid_release_url(plugin.skillUrl, plugin.releaseId, "SKILL.md", origin);
}

// Errors are kept for an unusable envelope or a catalog with nothing left; a single bad record
// only raises the skipped count.
Result<CatalogSnapshot> parse_catalog(std::string_view body, std::string_view origin) {
  auto root = json::parse(body);
  if (!root || !root->is_object())
    return std::unexpected(AppError::invalid(std::string(kBadEnvelope)).keyed("catalog.bad_answer", {}));
  const json::Value* data = nullptr;
  // Walks the members instead of looking the key up, so that a second data member is noticed and
  // refuses the answer rather than leaving the choice between them open.
  for (const json::Member& m : root->members()) {
    if (m.key != "data") continue;
    if (data != nullptr)
      return std::unexpected(AppError::invalid(std::string(kBadEnvelope)).keyed("catalog.bad_answer", {}));
    data = &m.value;
  }
  if (data == nullptr || !data->is_array())
    return std::unexpected(AppError::invalid(std::string(kBadEnvelope)).keyed("catalog.bad_answer", {}));

  // These pointers lead into root, which must stay alive and unchanged until the function returns.
  std::vector<const json::Value*> game_entries;
  std::vector<const json::Value*> plugin_entries;
  for (const json::Value& element : data->items()) {
    game_entries.push_back(&element);
    const json::Value* list = element.is_object() ? element.find("plugins") : nullptr;
    if (list == nullptr || !list->is_array()) continue;
    for (const json::Value& p : list->items()) plugin_entries.push_back(&p);
  }
  // Duplicates are sought before anything is filtered, so a hidden or malformed twin also rules
  // out the entry that looks valid. Neither copy is preferred.
  std::set<std::string> dup_games = ambiguous_ids(game_entries, "id");
  std::set<std::string> dup_plugins = ambiguous_ids(plugin_entries, "id");
  std::set<std::string> dup_releases = ambiguous_ids(plugin_entries, "releaseId");

  CatalogSnapshot snapshot;
  {
    // A repeated slug, counted across all games, does not remove its releases. It is only noted,
    // and update_release then refuses to choose by slug alone.
    std::set<std::string> seen;
    for (const json::Value* p : plugin_entries) {
      const std::string* slug = p->is_object() ? string_member(*p, "slug") : nullptr;
      if (slug != nullptr && !seen.insert(*slug).second) snapshot.ambiguousSlugs.insert(*slug);
    }
  }

  std::uint64_t skipped = 0;
  for (const json::Value& element : data->items()) {
    const json::Value* list = element.is_object() ? element.find("plugins") : nullptr;
    if (list == nullptr || !list->is_array()) {
      ++skipped;
      continue;
    }
    CatalogGame game;
    // read_game must run first, since the duplicate check needs the id it fills in. A refused game
    // counts as one skipped entry, however many releases it lists.
    if (!read_game(element, game) || dup_games.contains(game.id) || !valid_game(game)) {
      ++skipped;
      continue;
    }
    for (const json::Value& entry : list->items()) {
      // Hidden releases are passed over without being counted, so they do not appear as invalid
      // records. A hidden value that is not a boolean goes on to read_plugin, which refuses it.
      if (entry.is_object()) {
        const json::Value* hidden = entry.find("hidden");
        if (hidden != nullptr && hidden->is_bool() && hidden->as_bool()) continue;
      }
      CatalogPlugin plugin;
      if (!read_plugin(entry, plugin) || dup_plugins.contains(plugin.id) || dup_releases.contains(plugin.releaseId) ||
          !valid_plugin(plugin, game, origin)) {
        ++skipped;
        continue;
      }
      game.plugins.push_back(std::move(plugin));
    }
    // A game left without releases is dropped and adds nothing to the count itself; its refused
    // releases were counted one by one.
    if (!game.plugins.empty()) snapshot.games.push_back(std::move(game));
  }

  // Tells an empty catalog from an unusable one. Two games, one without a plugins array and one
  // with two bad releases, give 1 + 2 = 3 skipped and this error; with nothing skipped, the empty
  // snapshot is returned.
  if (snapshot.games.empty() && skipped > 0) {
    return std::unexpected(
        AppError::invalid("云端目录含有 " + std::to_string(skipped) + " 项无效或不兼容的记录，当前没有可用版本")
            .keyed("catalog.nothing_usable", {{"count", std::to_string(skipped)}}));
  }
  snapshot.totalGames = snapshot.games.size();
  snapshot.skippedEntries = skipped;
  return snapshot;
}

// Finds the release that a local package with this slug could update to. A given plugin id settles
// an ambiguous slug; without one the answer is empty. The name view and the pointer lead into the
// snapshot and must not outlive it.
std::optional<std::pair<std::string_view, const CatalogPlugin*>> CatalogSnapshot::update_release(
    std::string_view slug, const std::optional<std::string>& plugin_id) const {
  if (!plugin_id && ambiguousSlugs.contains(std::string(slug))) return std::nullopt;
  for (const CatalogGame& game : games) {
    for (const CatalogPlugin& plugin : game.plugins) {
      if (plugin.slug == slug && (!plugin_id || plugin.id == *plugin_id)) {
        return std::pair<std::string_view, const CatalogPlugin*>{game.name, &plugin};
      }
    }
  }
  return std::nullopt;
}

// An empty needle keeps every game. Names, slugs and aliases match on a part of the text, Steam
// ids only as a whole: "49" does not find the id "4920". One matching release is enough to keep
// its game.
bool matches_game(const CatalogGame& game, std::string_view needle) {
  if (needle.empty()) return true;
  if (contains_lower(game.name, needle) || contains_lower(game.slug, needle) || game.steamAppId == needle) {
    return true;
  }
  for (const std::string& alias : game.aliases) {
    if (contains_lower(alias, needle)) return true;
  }
  for (const CatalogPlugin& plugin : game.plugins) {
    if (contains_lower(plugin.name, needle) || contains_lower(plugin.slug, needle) || plugin.steamAppId == needle) {
      return true;
    }
  }
  return false;
}

void json_write(json::Writer& w, const CatalogPlugin& p) {
  w.begin_object().field("id", p.id).field("releaseId", p.releaseId).field("slug", p.slug).field("name", p.name);
  // An unset name is left out rather than written as null.
  if (p.gameName) w.field("gameName", *p.gameName);
  w.field("version", p.version)
      .field("platforms", p.platforms)
      .field("description", p.description)
      .field("authorId", p.authorId)
      .field("authorName", p.authorName)
      .field("steamAppId", p.steamAppId)
      .field("tags", p.tags)
      .field("hidden", p.hidden)
      .field("adapterUrl", p.adapterUrl)
      .field("skillUrl", p.skillUrl)
      .end_object();
}

void json_write(json::Writer& w, const CatalogGame& g) {
  w.begin_object()
      .field("id", g.id)
      .field("name", g.name)
      .field("slug", g.slug)
      .field("aliases", g.aliases)
      .field("steamAppId", g.steamAppId)
      .field("plugins", g.plugins)
      .end_object();
}

Result<void> json_read(json::Node in, CatalogReleaseSelection& out) {
  json::ObjectReader r(in, "CatalogReleaseSelection");
  r.required("pluginId", out.pluginId);
  r.required("releaseId", out.releaseId);
  return r.finish();
}

void json_write(json::Writer& w, const CatalogReleaseSelection& s) {
  w.begin_object().field("pluginId", s.pluginId).field("releaseId", s.releaseId).end_object();
}

// The origin is fixed at build time by the macro.
std::string_view default_catalog_origin() { return TVL_MANAGER_CATALOG_ORIGIN; }

}  // namespace tvl::manager_catalog
