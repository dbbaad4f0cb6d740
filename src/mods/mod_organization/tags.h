#pragma once
// tvl::mod_organization tags — per-game mod tags (name and colour) and the
// tags each install carries: the tables `mod_tags` and `install_mod_tags`,
// the user's tag operations behind the IPC commands (`list_mod_tags`,
// `save_mod_tag`, `delete_mod_tag`, `set_mod_tags`, registered by the
// command layer) and the automatic find-or-create of tags by name.
//
// Locks: the operations taking a `db::Db` lock it for their whole run (one
// short transaction); `require_game` and `insert_automatic_tags` run on a
// connection the caller has locked, inside the caller's transaction. Run
// them on the blocking pool.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::db {
class Connection;
class Db;
}  // namespace tvl::db

namespace tvl::mod_organization {

// JSON {"id", "name", "color"} in this order.
struct ModTag {
  std::string id;
  std::string name;
  std::string color;  // "#RRGGBB", upper case
  bool operator==(const ModTag&) const = default;
};
void json_write(json::Writer& w, const ModTag& tag);

// The palette of automatic tags, indexed by a hash of the name key.
inline constexpr std::array<std::string_view, 8> TAG_COLORS = {
    "#6366F1", "#15803D", "#B45309", "#BE185D", "#0369A1", "#7E22CE", "#B91C1C", "#0F766E"};

// The colour an automatic tag of this name key gets.
std::string_view automatic_color(std::string_view name_key);

// NotFound carrying the id unless the game is registered.
Result<void> require_game(db::Connection& conn, std::string_view game_id);

// The game's tags ordered by name key, then id.
Result<std::vector<ModTag>> list_mod_tags(const db::Db& db, std::string_view game_id);

// Creates (no id) or updates a tag. The name is cleaned to 1..48 characters
// (Invalid "标签名称须为 1–48 个字符"); the colour must be exactly "#" and six
// hexadecimal digits (Invalid "标签颜色须为 #RRGGBB") and is stored upper
// case; another tag of the game with the same lower-case name is Conflict
// "该游戏已有同名标签"; an update of an unknown id is NotFound with the id.
// An update marks every install carrying the tag as user-edited.
Result<ModTag> save_mod_tag(const db::Db& db, std::string_view game_id, std::optional<std::string_view> id,
                            std::string_view name, std::string_view color);

// Deletes the tag (NotFound with the id when the game has none such); the
// installs that carried it are marked user-edited.
Result<void> delete_mod_tag(const db::Db& db, std::string_view game_id, std::string_view id);

// Replaces the install's tags with the given ids (as a set) and marks them
// user-edited. The install must be of the game and installed (NotFound with
// the install id); an id the game lacks is NotFound with that id and
// changes nothing.
Result<void> set_mod_tags(const db::Db& db, std::string_view game_id, std::string_view install_id,
                          std::span<const std::string> tag_ids);

// Attaches tags by name, creating the missing ones with their automatic
// colour; an existing tag with the same key is reused unchanged. The
// install's organization row must exist.
Result<void> insert_automatic_tags(db::Connection& conn, std::string_view install_id, std::string_view game_id,
                                   std::span<const std::string> names);

}  // namespace tvl::mod_organization
