/*
 * Normalizes organization texts, stores each game's tags and their links to installs, and prepares
 * the names and tags proposed for an install. User edits go through save, delete and set, which
 * each run one transaction and set tags_edited; automatic tags go through insert_automatic_tags
 * inside the caller's transaction and leave that flag alone. Both paths identify a tag within its
 * game by the lower-case key from lower(). local_tags and stage write nothing to the database: one
 * derives category names from text and paths, the other puts a cleaned suggestion into JSON
 * metadata.
 */
#include <algorithm>
#include <set>

#include "base/utf8/utf8.h"
#include "base/utf8/control.h"
#include "files/archive/archive.h"
#include "mods/mod_organization/clean.h"
#include "mods/mod_organization/local_tags.h"
#include "mods/mod_organization/suggestion.h"
#include "mods/mod_organization/tags.h"
#include "mods/mod_organization_fallback/fallback.h"
#include "platform/util/util.h"
#include "store/app_locale/app_locale.h"
#include "store/db/db.h"

namespace tvl::mod_organization {

namespace fallback = mod_organization_fallback;

// ---- clean -----------------------------------------------------------------------

std::optional<std::string> clean(std::string_view text, std::size_t limit) {
  // Trimming comes before the checks, so a newline at the end is dropped while one in the middle
  // rejects the whole text.
  const std::string_view t = utf8::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = utf8::decode(t, pos);
    if (!d.valid || utf8::is_control(d.cp)) return std::nullopt;
    // Counts code points, not bytes: with a limit of 48, a name of 48 Chinese characters passes
    // although it takes 144 bytes, and a 49th character rejects it. Text that is too long is
    // refused, never cut.
    if (++count > limit) return std::nullopt;
    pos += d.length;
  }
  return std::string(t);
}

// Stored name_key values come from this mapping, so changing it would stop existing tags from
// matching their own names until the keys are rebuilt.
std::string lower(std::string_view text) { return archive::full_lowercase(text); }

// ---- tags ------------------------------------------------------------------------

void json_write(json::Writer& w, const ModTag& tag) {
  w.begin_object().field("id", tag.id).field("name", tag.name).field("color", tag.color).end_object();
}

// Equal keys get equal colours in every game. For "ab" the hash is 97 * 31 + 98 = 3105, and 3105 %
// 8 = 1 picks "#15803D"; an empty key picks the first entry. Overflow simply wraps because the
// type is unsigned. Reordering the palette affects only tags created later, since the chosen
// colour is stored with the tag.
std::string_view automatic_color(std::string_view name_key) {
  std::uint64_t h = 0;
  // The unsigned char matters: with a signed char, UTF-8 bytes above 127 would be added as
  // negative numbers and the colour would depend on the platform.
  for (unsigned char b : name_key) h = h * 31 + b;
  return TAG_COLORS[h % TAG_COLORS.size()];
}

Result<void> require_game(db::Connection& conn, std::string_view game_id) {
  const bool exists = TVL_TRY(conn.query_row<bool>("SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)", game_id));
  if (!exists) return std::unexpected(AppError::not_found(std::string(game_id)));
  return {};
}

Result<std::vector<ModTag>> list_mod_tags(const db::Db& db, std::string_view game_id) {
  auto conn = db.conn();
  // Lets an unknown game fail with NotFound rather than look like a game without tags.
  TVL_TRY(require_game(*conn, game_id));
  auto rows = TVL_TRY((conn->query_all<std::tuple<std::string, std::string, std::string>>(
      "SELECT id,name,color FROM mod_tags WHERE game_id=?1 ORDER BY name_key,id", game_id)));
  std::vector<ModTag> out;
  out.reserve(rows.size());
  for (auto& [id, name, color] : rows) out.push_back({std::move(id), std::move(name), std::move(color)});
  return out;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Marks every install that carries the game's tag as edited by the user.
constexpr std::string_view kMarkCarriersEdited =
    "UPDATE install_organizations SET tags_edited=1 WHERE install_id IN (SELECT l.install_id FROM "
    "install_mod_tags l JOIN mod_tags t ON t.id=l.tag_id WHERE t.game_id=?1 AND t.id=?2)";

}  // namespace

Result<ModTag> save_mod_tag(const db::Db& db, std::string_view game_id, std::optional<std::string_view> id,
                            std::string_view name, std::string_view color) {
  // Name and colour are checked before the database is locked, so bad input never opens a
  // transaction.
  auto cleaned = clean(name, 48);
  if (!cleaned) return std::unexpected(AppError::invalid("标签名称须为 1–48 个字符"));
  const std::string key = lower(*cleaned);
  // The size test comes first, so color[0] is not read from an empty view.
  if (color.size() != 7 || color[0] != '#' || !std::all_of(color.begin() + 1, color.end(), is_hex))
    return std::unexpected(AppError::invalid("标签颜色须为 #RRGGBB"));
  std::string stored(color);
  for (char& c : stored)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');

  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  TVL_TRY(require_game(*conn, game_id));
  auto clash = TVL_TRY(
      conn->query_optional<std::string>("SELECT id FROM mod_tags WHERE game_id=?1 AND name_key=?2", game_id, key));
  // A clash with the tag's own id is allowed, so recolouring a tag or renaming "Audio" to "AUDIO"
  // works though the key stays "audio". Because this runs before the update, an unknown id
  // combined with a taken name reports Conflict, not NotFound.
  if (clash && (!id || *clash != *id)) return std::unexpected(AppError::conflict("该游戏已有同名标签"));
  std::string tag_id;
  if (!id) {
    tag_id = util::new_id("tag");
    TVL_TRY(conn->execute("INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES (?1,?2,?3,?4,?5)", tag_id,
                          game_id, *cleaned, key, stored));
  } else {
    tag_id = std::string(*id);
    const auto changed = TVL_TRY(conn->execute(
        "UPDATE mod_tags SET name=?3,name_key=?4,color=?5 WHERE game_id=?1 AND id=?2", game_id, tag_id, *cleaned,
        key, stored));
    if (changed == 0) return std::unexpected(AppError::not_found(tag_id).keyed("tag.gone", {}));
    // Only install_organizations rows that already exist are updated; none is created here.
    TVL_TRY(conn->execute(kMarkCarriersEdited, game_id, tag_id));
  }
  TVL_TRY(txn.commit());
  return ModTag{std::move(tag_id), std::move(*cleaned), std::move(stored)};
}

Result<void> delete_mod_tag(const db::Db& db, std::string_view game_id, std::string_view id) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  // Must run before the DELETE, because the carriers are found by joining through the mod_tags row
  // about to go. When no tag is deleted, the return below skips the commit.
  TVL_TRY(conn->execute(kMarkCarriersEdited, game_id, id));
  const auto deleted = TVL_TRY(conn->execute("DELETE FROM mod_tags WHERE game_id=?1 AND id=?2", game_id, id));
  if (deleted == 0) return std::unexpected(AppError::not_found(std::string(id)).keyed("tag.gone", {}));
  return txn.commit();
}

Result<void> set_mod_tags(const db::Db& db, std::string_view game_id, std::string_view install_id,
                          std::span<const std::string> tag_ids) {
  auto conn = db.conn();
  auto txn = TVL_TRY(conn->begin());
  TVL_TRY(require_game(*conn, game_id));
  // Installed means a committed install transaction or, for an install without any transactions, a
  // stored status other than 'planned' and 'rolled_back'. A later uninstall does not fail this
  // test.
  const bool installed = TVL_TRY(conn->query_row<bool>(
      "SELECT EXISTS(SELECT 1 FROM installs i WHERE i.id=?1 AND i.game_id=?2 AND ("
      "EXISTS(SELECT 1 FROM install_transactions a JOIN file_transactions f ON f.id=a.transaction_id "
      "WHERE a.install_id=i.id AND a.action='install' AND f.status='committed') OR "
      "(NOT EXISTS(SELECT 1 FROM install_transactions a WHERE a.install_id=i.id) AND "
      "i.status NOT IN ('planned','rolled_back'))))",
      install_id, game_id));
  if (!installed) return std::unexpected(AppError::not_found(std::string(install_id)));
  // Creates the organization row if there is none, so the edit is recorded even when tag_ids is
  // empty and the install just loses its tags.
  TVL_TRY(conn->execute("INSERT INTO install_organizations(install_id,tags_edited) VALUES (?1,1) "
                        "ON CONFLICT(install_id) DO UPDATE SET tags_edited=1",
                        install_id));
  TVL_TRY(conn->execute("DELETE FROM install_mod_tags WHERE install_id=?1", install_id));
  // Repeated ids collapse, so {"a", "a", "b"} links two tags instead of inserting the same pair
  // twice.
  const std::set<std::string> unique(tag_ids.begin(), tag_ids.end());
  for (const auto& tag : unique) {
    // Selecting from mod_tags by game means another game's tag id inserts no row. The error return
    // then leaves the transaction uncommitted, which also undoes the DELETE above.
    const auto linked = TVL_TRY(conn->execute(
        "INSERT INTO install_mod_tags(install_id,tag_id) SELECT ?1,id FROM mod_tags WHERE game_id=?2 AND id=?3",
        install_id, game_id, tag));
    if (linked == 0) return std::unexpected(AppError::not_found(tag));
  }
  return txn.commit();
}

Result<void> insert_automatic_tags(db::Connection& conn, std::string_view install_id, std::string_view game_id,
                                   std::span<const std::string> names) {
  for (const auto& name : names) {
    const std::string key = lower(name);
    // Needs a unique (game_id, name_key) pair for the conflict clause. The name is stored as
    // given, so cleaning it is up to the caller.
    TVL_TRY(conn.execute("INSERT INTO mod_tags(id,game_id,name,name_key,color) VALUES (?1,?2,?3,?4,?5) "
                         "ON CONFLICT(game_id,name_key) DO NOTHING",
                         util::new_id("tag"), game_id, name, key, automatic_color(key)));
    // Links by key and not by the id generated above, which was discarded if the tag already
    // existed. Names differing only in case, such as "Audio" and "audio", end up as one tag and
    // one link.
    TVL_TRY(conn.execute("INSERT INTO install_mod_tags(install_id,tag_id) SELECT ?1,id FROM mod_tags "
                         "WHERE game_id=?2 AND name_key=?3 ON CONFLICT(install_id,tag_id) DO NOTHING",
                         install_id, game_id, key));
  }
  return {};
}

// ---- local tags ------------------------------------------------------------------

std::vector<std::string> local_tags(std::string_view locale, std::string_view a, std::string_view b,
                                    std::span<const std::string> paths) {
  const auto& row = fallback::vocabulary_or_english(locale);
  // Only a is lower-cased, so b matches the Latin keywords only if it is already lower case. The
  // space keeps a keyword from forming across the join of the two texts.
  const std::string text = lower(a) + " " + std::string(b);
  struct Group {
    std::size_t column;
    std::array<std::string_view, 4> keywords;
  };
  static constexpr std::array<Group, 5> kGroups = {{
      {fallback::kVisuals, {"texture", "visual", "材质", "视觉"}},
      {fallback::kLocalization, {"translation", "localization", "翻译", "汉化"}},
      {fallback::kGameplay, {"gameplay", "balance", "玩法", "平衡"}},
      {fallback::kAudio, {"audio", "sound", "音乐", "音效"}},
      {fallback::kFramework, {"framework", "dependency", "前置", "框架"}},
  }};
  std::vector<std::string> out;
  // Compares the localized names, so a hundred .dds files still give one entry.
  auto add = [&](std::size_t column) {
    std::string name(row.names[column]);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  // Keywords match as substrings and results follow the table's order, not the text's. "Balance
  // texture" with a .wav path gives Visuals, Gameplay, then Audio.
  for (const auto& group : kGroups)
    if (std::any_of(group.keywords.begin(), group.keywords.end(),
                    [&](std::string_view k) { return text.find(k) != std::string::npos; }))
      add(group.column);
  for (const auto& path : paths) {
    // A path without a dot is taken whole as the extension. With a dot only in a folder,
    // "v1.2/readme" yields "2/readme", which the length test drops.
    const auto dot = path.rfind('.');
    const std::string ext = utf8::ascii_lower(dot == std::string::npos ? std::string_view(path)
                                                                        : std::string_view(path).substr(dot + 1));
    // Every extension tested below has three letters; adding a longer or shorter one means
    // changing this test too.
    if (ext.size() != 3) continue;
    if (ext == "dds" || ext == "tga") add(fallback::kVisuals);
    else if (ext == "wav" || ext == "ogg" || ext == "wem") add(fallback::kAudio);
  }
  if (out.empty()) add(fallback::kOther);
  return out;
}

// ---- suggestion ------------------------------------------------------------------

Result<void> json_read(json::Node in, OrganizationSuggestion& out) {
  // In the array form position decides: name first, then tags, and any other length is an error.
  // If reading the tags fails, the name has already been read into out.
  if (in->is_array()) {
    const auto& items = in->items();
    if (items.size() != 2) return std::unexpected(json::invalid_value(in, "a sequence of 2 elements"));
    TVL_TRY(json::read_into(in.child(items[0]), out.display_name));
    return json::read_into(in.child(items[1]), out.tags);
  }
  json::ObjectReader r(in, "OrganizationSuggestion", json::Unknown::Ignore);
  r.required("displayName", out.display_name);
  r.required("tags", out.tags);
  // The results of the two required() calls are not checked on their own; the outcome is what
  // finish() returns.
  return r.finish();
}

void json_write(json::Writer& w, const OrganizationSuggestion& value) {
  w.begin_object().field("displayName", value.display_name).field("tags", value.tags).end_object();
}

void stage(const env::Env& env, const db::Db& db, json::Value& metadata,
           const std::optional<OrganizationSuggestion>& suggestion) {
  const std::string locale = app_locale::effective(env, db);
  std::string name;
  std::vector<json::Value> tags;
  if (suggestion) {
    if (auto cleaned = clean(suggestion->display_name, 200)) name = std::move(*cleaned);
    for (const auto& tag : suggestion->tags) {
      // The cap counts tags kept, not tags seen: if the first 3 of 20 are blank, the next 16 are
      // kept and the last is dropped. Duplicates are not removed here.
      if (tags.size() == 16) break;
      if (auto cleaned = clean(tag, 48)) tags.emplace_back(std::move(*cleaned));
    }
  }
  json::Value organization = json::Value::object();
  organization.add("displayName", std::move(name));
  organization.add("locale", locale);
  organization.add("tags", json::Value::array(std::move(tags)));
  // Any scalar, array or null is discarded here so that the key can be set; an existing object
  // keeps its other keys.
  if (!metadata.is_object()) metadata = json::Value::object();
  metadata.set("organization", std::move(organization));
}

}  // namespace tvl::mod_organization
