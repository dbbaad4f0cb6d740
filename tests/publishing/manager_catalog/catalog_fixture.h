/*
 * Builds a catalog document from the inside out: plugin entries go into a game, and games go under
 * "data" in the text a parser reads. Entries stay editable JSON until that last step, so a test
 * can replace or remove one member first.
 */
#pragma once
// Catalog listings built in memory: one valid game and plugin entry, each
// test changing only what it is about.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::test {

// Both file URLs are built from the release id given here, so setting releaseId afterwards leaves
// them pointing at the old release.
inline json::Value catalog_plugin(std::string_view id, std::string_view release, std::string_view slug = "demo-game",
                                  std::string_view version = "1.0.0") {
  std::string base = "/api/v1/manager-plugins/releases/" + std::string(release) + "/";
  json::Value p = json::Value::object();
  p.add("id", std::string(id));
  p.add("releaseId", std::string(release));
  p.add("slug", std::string(slug));
  p.add("name", "Demo adapter");
  p.add("gameName", "Demo Game");
  p.add("version", std::string(version));
  p.add("platforms", json::Value::array({"windows", "linux"}));
  p.add("description", "Line one\nline two");
  p.add("authorId", 9);
  p.add("authorName", "Author");
  p.add("steamAppId", "");
  p.add("tags", json::Value::array({"tools"}));
  p.add("hidden", false);
  p.add("adapterUrl", base + "adapter.json");
  p.add("skillUrl", base + "SKILL.md");
  return p;
}

// Member order matters: catalog_test.cpp removes "plugins" as the last member and "steamAppId" as
// the fifth, both by position.
inline json::Value catalog_game(std::string_view id, std::vector<json::Value> plugins,
                                std::string_view name = "Demo Game", std::string_view steam = "570") {
  json::Value g = json::Value::object();
  g.add("id", std::string(id));
  g.add("name", std::string(name));
  g.add("slug", "demo-game");
  g.add("aliases", json::Value::array({"DG"}));
  g.add("steamAppId", std::string(steam));
  g.add("plugins", json::Value::array(std::move(plugins)));
  return g;
}

inline std::string catalog_listing(std::vector<json::Value> games) {
  json::Value root = json::Value::object();
  root.add("data", json::Value::array(std::move(games)));
  return TVL_MUST(json::to_text(root));
}

}  // namespace tvl::test
