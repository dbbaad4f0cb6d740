#pragma once
// tvl::manager_catalog — the maker's public plugin catalog: its document,
// the rules its texts must keep, and the parser that turns a games listing
// into what the application may offer.
//
// The catalog is an outside service and none of its entries is trusted:
// every game and plugin entry is judged on its own; hidden entries are
// dropped, invalid, incompatible or ambiguous ones are skipped and counted
// (their errors are never shown), and only a body that is not the catalog
// envelope at all, or one that leaves nothing usable, fails.
//
// Pure functions of their inputs; any thread may call them at any time.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "games/plugins/plugins.h"

namespace tvl::manager_catalog {

// One plugin release of the catalog. Ids are held as their canonical
// decimal text, whatever JSON type the catalog used.
struct CatalogPlugin {
  std::string id;
  std::string releaseId;
  std::string slug;
  std::string name;
  std::optional<std::string> gameName;  // none for absent, null or ""
  std::string version;
  std::vector<plugins::Platform> platforms;
  std::string description;
  std::string authorId;
  std::string authorName;
  std::string steamAppId;
  std::vector<std::string> tags;
  bool hidden = false;
  std::string adapterUrl;
  std::string skillUrl;
};

struct CatalogGame {
  std::string id;
  std::string name;
  std::string slug;
  std::vector<std::string> aliases;
  std::string steamAppId;
  std::vector<CatalogPlugin> plugins;
};

// What the parser kept of one listing.
struct CatalogSnapshot {
  std::vector<CatalogGame> games;
  std::uint64_t totalGames = 0;
  std::uint64_t skippedEntries = 0;
  // Plugin slugs found on more than one entry of the document (hidden and
  // invalid entries included): such a slug names no release by itself.
  std::set<std::string> ambiguousSlugs;

  // The catalog entry of an installed catalog package, with the name of the
  // game that lists it: the first plugin with this slug (and this plugin id
  // when one was recorded). Nothing for an ambiguous slug without an id.
  std::optional<std::pair<std::string_view, const CatalogPlugin*>> update_release(
      std::string_view slug, const std::optional<std::string>& plugin_id) const;
};

// One release as the user interface names it. Both ids are JSON strings;
// any other key is refused.
struct CatalogReleaseSelection {
  std::string pluginId;
  std::string releaseId;
};

// The built-in scheme-and-host base of the catalog, without a trailing
// slash (a build setting).
std::string_view default_catalog_origin();

// Display text: something left after trimming Unicode white space, and no
// control character (C0, DEL, C1; tab, line feed and carriage return only
// when `multi_line`) nor bidirectional formatting character anywhere.
bool display_text(std::string_view text, bool multi_line);
// The canonical decimal text of an integer from 1 to 2^63-1.
bool positive_id(std::string_view text);
// Empty, or the canonical decimal text of an integer from 1 to 2^32-1.
bool valid_steam_id(std::string_view text);
// Reads a catalog id (an integer or a string) as its text.
Result<std::string> catalog_id(const json::Value& value);
// The ids found under `key` more than once among `entries` (raw JSON; a
// string counts when it is a positive id, an integer when it is positive).
std::set<std::string> ambiguous_ids(const std::vector<const json::Value*>& entries, std::string_view key);
// Whether the release path of `release_id` and `file` is `url`, alone or
// behind `origin`.
bool valid_release_url(std::string_view url, std::string_view release_id, std::string_view file,
                       std::string_view origin);

// The checks a read plugin entry must pass besides the duplicate ids.
bool valid_plugin(const CatalogPlugin& plugin, const CatalogGame& game, std::string_view origin);

// Parses a games listing. `origin` is the base the URL rule accepts in front
// of the release paths. Fails (Invalid) only when the body is not the
// catalog envelope or no game is left while entries were skipped.
Result<CatalogSnapshot> parse_catalog(std::string_view body,
                                      std::string_view origin = default_catalog_origin());

// Whether a game matches a search needle that the caller already trimmed
// and lower-cased (full Unicode mapping). An empty needle matches all.
bool matches_game(const CatalogGame& game, std::string_view needle);

// The IPC forms: ids as strings, keys in field order, no `gameName` when
// there is none.
void json_write(json::Writer& w, const CatalogPlugin& plugin);
void json_write(json::Writer& w, const CatalogGame& game);
Result<void> json_read(json::Node in, CatalogReleaseSelection& out);
void json_write(json::Writer& w, const CatalogReleaseSelection& selection);

}  // namespace tvl::manager_catalog
