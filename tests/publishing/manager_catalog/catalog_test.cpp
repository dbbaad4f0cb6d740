// The catalog document: text rules, the parser's skipping and counting, the
// release lookup of installed packages and the search predicate.

#include "publishing/manager_catalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "result_matchers.h"

namespace tvl::manager_catalog {
namespace {

using error::Kind;
using test::catalog_game;
using test::catalog_listing;
using test::catalog_plugin;
using test::IsError;

// Feeds listings to parse_catalog under one fixed origin and checks what survives. A broken
// envelope fails the whole body, while a bad entry is skipped and counted as long as something
// usable remains; a listing with nothing but bad entries fails and reports their number. The later
// tests take a parsed snapshot further, into the release lookup for installed packages, the search
// predicate and the JSON form.
constexpr std::string_view kOrigin = "https://catalog.example.test";

Result<CatalogSnapshot> parse(const std::string& body) { return parse_catalog(body, kOrigin); }

// The flag passed to display_text admits line feed, tab and carriage return and nothing more among
// the cases here: U+0085, U+007F and the direction mark U+202E are refused even with it set.
// Surrounding blanks are fine, but text made of blanks alone is not, and the ideographic space
// U+3000 counts as a blank.
TEST(CatalogRules, DisplayTextIdsAndSteamIds) {
  EXPECT_TRUE(display_text(" Name ", false));
  EXPECT_FALSE(display_text(" \u3000 ", false));
  EXPECT_FALSE(display_text("a\nb", false));
  EXPECT_TRUE(display_text("a\n\tb\r", true));
  EXPECT_FALSE(display_text("a\u0085b", true));
  EXPECT_FALSE(display_text("a\u202Eb", true));
  EXPECT_FALSE(display_text("a\u200Fb", false));
  EXPECT_FALSE(display_text("a\x7f", true));

  // The upper bound is the largest signed 64-bit value, 2^63 - 1; one more is refused. Signs,
  // leading zeros and spaces are refused too, so an id has one spelling and can be compared as
  // text.
  for (std::string_view ok : {"1", "42", "9223372036854775807"}) EXPECT_TRUE(positive_id(ok)) << ok;
  for (std::string_view bad : {"", "0", "-1", "+1", "01", "1.0", " 1", "9223372036854775808", "1a"}) {
    EXPECT_FALSE(positive_id(bad)) << bad;
  }
  // An empty Steam id is valid and means none is given; otherwise the range ends at the unsigned
  // 32-bit maximum.
  for (std::string_view ok : {"", "570", "4294967295"}) EXPECT_TRUE(valid_steam_id(ok)) << ok;
  for (std::string_view bad : {"0", "0570", "4294967296", "-5", "5 "}) EXPECT_FALSE(valid_steam_id(bad)) << bad;
}

TEST(CatalogRules, IdReaderAcceptsPositiveIntegersAndCanonicalStrings) {
  // The number 42 and the string "42" give the same text, which is what lets duplicates be found
  // across both forms.
  EXPECT_EQ(TVL_MUST(catalog_id(json::Value(42))), "42");
  EXPECT_EQ(TVL_MUST(catalog_id(json::Value("42"))), "42");
  for (const json::Value& bad : {json::Value(0), json::Value(-3), json::Value("042"),
                                 json::Value("9223372036854775808")}) {
    EXPECT_THAT(catalog_id(bad), IsError(Kind::Invalid, "目录 ID 必须是正整数"));
  }
  // Only failure is checked for these, not the message. 5.0 is refused although its value is
  // whole, and the unsigned number is 2^63, one past the signed range.
  for (const json::Value& bad : {json::Value(5.0), json::Value(std::uint64_t{9223372036854775808ull}),
                                 json::Value(true), json::Value()}) {
    EXPECT_FALSE(catalog_id(bad).has_value());
  }
}

TEST(CatalogParse, EnvelopeFaultsFailTheWholeBody) {
  // A repeated "data" key and text after the closing brace are faults of the envelope, whereas an
  // unknown extra key, as in the body parsed below, is ignored.
  for (std::string body : {"[]", R"({"data":null})", R"({"data":[],"data":[]})", R"({"data":[]} x)", "{",
                           R"({"other":[]})"}) {
    EXPECT_THAT(parse(body), IsError(Kind::Invalid, "云端插件目录响应格式无效")) << body;
  }
  // An empty listing is a success: nothing was skipped, so it differs from one whose entries were
  // all bad.
  auto empty = TVL_MUST(parse(R"({"data":[],"extra":1})"));
  EXPECT_TRUE(empty.games.empty());
  EXPECT_EQ(empty.skippedEntries, 0u);
}

TEST(CatalogParse, ThreeInvalidPluginsFailUntilAValidGameIsAdded) {
  auto bad = [](std::string_view id, std::string_view release) {
    json::Value p = catalog_plugin(id, release, "demo-game");
    // "1.0" lacks the third part of a version, which makes the entry invalid while its other
    // fields stay good.
    p.set("version", "1.0");
    return p;
  };
  std::vector<json::Value> only_bad = {catalog_game("1", {bad("1", "1"), bad("2", "2"), bad("3", "3")})};
  EXPECT_THAT(parse(catalog_listing(only_bad)),
              IsError(Kind::Invalid, "云端目录含有 3 项无效或不兼容的记录，当前没有可用版本"));

  // One usable entry turns the same three faults from an error into a count. Game 1 disappears
  // because no plugin of it is left, but it adds nothing to the count itself: 3 skipped, not 4.
  only_bad.push_back(catalog_game("2", {catalog_plugin("4", "4", "other-game")}, "Other"));
  auto snap = TVL_MUST(parse(catalog_listing(only_bad)));
  ASSERT_EQ(snap.games.size(), 1u);
  EXPECT_EQ(snap.games[0].id, "2");
  EXPECT_EQ(snap.totalGames, 1u);
  EXPECT_EQ(snap.skippedEntries, 3u);
}

// Each case changes one valid plugin entry next to a second, untouched game;
// `skipped` is what the listing then counts.
TEST(CatalogParse, EachPluginEntryIsJudgedOnItsOwn) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    std::uint64_t skipped;
  };
  // The returned function holds its own copies of key and value, since it runs long after the
  // arguments here are gone.
  auto set = [](std::string key, json::Value v) { return [key, v](json::Value& p) { p.set(key, v); }; };
  // Must name release 12, the one the loop gives the entry; otherwise the URL cases would fail for
  // the wrong reason.
  std::string path12 = "/api/v1/manager-plugins/releases/12/";
  // The Steam cases are judged against the game's own "570": the same string passes, "440" differs
  // and counts 1, and the number 570 counts 1 for its type. A game name may be missing, null or
  // empty, but one that is present has to obey the text rules and the limit of 256 bytes.
  std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, 0},
      {"hidden is dropped uncounted", set("hidden", true), 0},
      {"hidden as a string", set("hidden", "true"), 1},
      {"integer id", set("id", 77), 0},
      {"leading zero id", set("id", "042"), 1},
      {"negative id", set("releaseId", -3), 1},
      {"id beyond 64 bits", set("authorId", "9223372036854775808"), 1},
      {"missing name", [](json::Value& p) { std::erase_if(p.members(), [](auto& m) { return m.key == "name"; }); }, 1},
      {"missing game name", [](json::Value& p) { std::erase_if(p.members(), [](auto& m) { return m.key == "gameName"; }); }, 0},
      {"steam id as number", set("steamAppId", 570), 1},
      {"steam id agrees", set("steamAppId", "570"), 0},
      {"steam id differs", set("steamAppId", "440"), 1},
      {"game name 256 bytes", set("gameName", std::string(256, 'g')), 0},
      {"game name 257 bytes", set("gameName", std::string(257, 'g')), 1},
      {"game name leading blank", set("gameName", " Demo"), 1},
      {"game name empty", set("gameName", ""), 0},
      {"game name null", set("gameName", nullptr), 0},
      {"name with line feed", set("name", "a\nb"), 1},
      {"author with U+202E", set("authorName", "a\u202Eb"), 1},
      {"description with U+200F", set("description", "a\u200Fb"), 1},
      {"tag with U+202E", set("tags", json::Value::array({"a\u202E"})), 1},
      {"no platforms", set("platforms", json::Value::array()), 1},
      {"four platforms", set("platforms", json::Value::array({"windows", "linux", "macos", "linux"})), 1},
      {"platform twice", set("platforms", json::Value::array({"linux", "linux"})), 1},
      {"unknown platform", set("platforms", json::Value::array({"beos"})), 1},
      {"bad slug", set("slug", "Bad Slug"), 1},
      {"bad version", set("version", "01.0.0"), 1},
      {"foreign host", set("adapterUrl", "https://evil.test" + path12 + "adapter.json"), 1},
      {"origin url", set("adapterUrl", std::string(kOrigin) + path12 + "adapter.json"), 0},
      {"query appended", set("skillUrl", path12 + "SKILL.md?x=1"), 1},
      {"another release", set("skillUrl", "/api/v1/manager-plugins/releases/13/SKILL.md"), 1},
  };
  for (const Case& c : cases) {
    json::Value p = catalog_plugin("5", "12");
    c.change(p);
    // The second game keeps the listing usable, so a rejected entry shows up as a count instead of
    // failing the whole body. Its ids and plugin slug differ from the first one's to avoid a
    // clash.
    std::string body = catalog_listing({catalog_game("1", {p}), catalog_game("2", {catalog_plugin("6", "6", "other")}, "Other")});
    auto snap = parse(body);
    ASSERT_TRUE(snap.has_value()) << c.name << ": " << snap.error().debug();
    EXPECT_EQ(snap->skippedEntries, c.skipped) << c.name;
    // A hidden entry leaves the count at 0 and still empties its game, so the count alone cannot
    // tell whether game 1 remains.
    bool kept = c.skipped == 0 && !(c.name == "hidden is dropped uncounted");
    EXPECT_EQ(snap->games.size(), kept ? 2u : 1u) << c.name;
  }
}

TEST(CatalogParse, DuplicatesAcrossTheDocumentAndGameFaults) {
  // Game ids 7 and "7" are the same id: both skipped.
  json::Value int_seven = catalog_game("7", {catalog_plugin("1", "1")});
  // The helper writes ids as strings; this makes it a number, so the clash is seen only if ids are
  // compared after conversion.
  int_seven.set("id", 7);
  auto twice = TVL_MUST(parse(catalog_listing({int_seven, catalog_game("7", {catalog_plugin("2", "2")}),
                                                catalog_game("8", {catalog_plugin("3", "3")})})));
  EXPECT_EQ(twice.skippedEntries, 2u);
  ASSERT_EQ(twice.games.size(), 1u);

  // A hidden entry sharing an id with a visible one in another game, and two
  // visible entries with one release id: all visible ones skipped.
  json::Value hidden = catalog_plugin("10", "90");
  hidden.set("hidden", true);
  // Plugin 10 clashes with the hidden entry's id, and plugins 20 and 30 share release 21, which
  // makes 3 skipped. The hidden entry is not counted itself, and plugin 40 is the one left.
  auto dup = parse(catalog_listing({catalog_game("1", {catalog_plugin("10", "11"), catalog_plugin("20", "21")}),
                                    catalog_game("2", {hidden, catalog_plugin("30", "21"), catalog_plugin("40", "41")})}));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->skippedEntries, 3u);
  ASSERT_EQ(dup->games.size(), 1u);
  EXPECT_EQ(dup->games[0].plugins.at(0).id, "40");

  // A bad game name counts once however many plugins it has; a game whose
  // plugins all fail counts only them; missing plugins or steamAppId count 1.
  json::Value no_plugins = catalog_game("4", {});
  // Removes "plugins", which the helper adds last.
  no_plugins.members().pop_back();
  json::Value no_steam = catalog_game("5", {catalog_plugin("50", "50")});
  // Index 4 is "steamAppId", after id, name, slug and aliases.
  no_steam.members().erase(no_steam.members().begin() + 4);
  json::Value failing = catalog_plugin("60", "60");
  failing.set("version", "x");
  auto faults = TVL_MUST(parse(catalog_listing({catalog_game("3", {catalog_plugin("31", "31"), catalog_plugin("32", "32")}, "a\nb"),
                                                 no_plugins, no_steam, catalog_game("6", {failing}),
                                                 json::Value(5), catalog_game("9", {catalog_plugin("90", "91")})})));
  // One each for game 3's name, the missing plugins, the missing Steam id, game 6's failing plugin
  // and the bare number 5. Game 3 has two plugins but adds 1, not 2 or 3.
  EXPECT_EQ(faults.skippedEntries, 5u);
  ASSERT_EQ(faults.games.size(), 1u);
  EXPECT_EQ(faults.games[0].id, "9");
}

TEST(CatalogParse, AmbiguousSlugsAndTheReleaseOfAnInstalledPackage) {
  json::Value hidden = catalog_plugin("3", "3", "shared");
  hidden.set("hidden", true);
  auto snap = TVL_MUST(parse(catalog_listing({catalog_game("1", {catalog_plugin("1", "1", "shared", "1.0.0"),
                                                                 catalog_plugin("2", "2", "alone", "2.0.0")}),
                                               catalog_game("2", {catalog_plugin("4", "4", "shared", "3.0.0"), hidden}, "Second")})));
  EXPECT_EQ(snap.ambiguousSlugs, std::set<std::string>{"shared"});
  // With two visible plugins under one slug there is no telling which was installed, so without an
  // id the lookup finds nothing.
  EXPECT_FALSE(snap.update_release("shared", std::nullopt).has_value());
  auto by_id = snap.update_release("shared", std::string("4"));
  ASSERT_TRUE(by_id.has_value());
  // The pair holds the name of the game the release was found in and the release itself.
  EXPECT_EQ(by_id->first, "Second");
  EXPECT_EQ(by_id->second->version, "3.0.0");
  EXPECT_TRUE(snap.update_release("alone", std::nullopt).has_value());
  // "1" belongs to an entry of the other slug. A given id must match, even though "alone" has a
  // single release it could fall back on.
  EXPECT_FALSE(snap.update_release("alone", std::string("1")).has_value());
  EXPECT_FALSE(snap.update_release("missing", std::nullopt).has_value());
}

TEST(CatalogSearchRule, MatchesNamesSlugsAliasesAndWholeSteamIds) {
  CatalogGame game = TVL_MUST(parse(catalog_listing({catalog_game("1", {catalog_plugin("1", "1", "plug-slug")}, "Ünïcode Quest")}))).games.at(0);
  EXPECT_TRUE(matches_game(game, ""));
  // Case is folded beyond ASCII: the lower-case query finds "Ünïcode".
  EXPECT_TRUE(matches_game(game, "ünï"));
  EXPECT_TRUE(matches_game(game, "demo-g"));
  EXPECT_TRUE(matches_game(game, "dg"));
  EXPECT_TRUE(matches_game(game, "570"));
  // Part of a Steam id is no match, otherwise short numbers would hit many unrelated games.
  EXPECT_FALSE(matches_game(game, "57"));
  EXPECT_TRUE(matches_game(game, "plug-s"));
  EXPECT_TRUE(matches_game(game, "demo adapter"));
  EXPECT_FALSE(matches_game(game, "line one"));  // descriptions are not searched
  // With 57 in the name the same query succeeds, so the refusal above concerned the Steam id
  // alone.
  game.name = "Game 57";
  EXPECT_TRUE(matches_game(game, "57"));
}

TEST(CatalogForms, WritesIdsAsStringsAndLeavesOutAnAbsentGameName) {
  json::Value p = catalog_plugin("1", "2");
  // A numeric id and a null game name go in; the text below has "1" as a string and no gameName
  // key, while the empty steamAppId is still written.
  p.set("id", 1);
  p.set("gameName", nullptr);
  auto snap = TVL_MUST(parse(catalog_listing({catalog_game("3", {p})})));
  std::string text = TVL_MUST(json::to_text(snap.games.at(0)));
  EXPECT_EQ(text,
            R"({"id":"3","name":"Demo Game","slug":"demo-game","aliases":["DG"],"steamAppId":"570","plugins":[)"
            R"({"id":"1","releaseId":"2","slug":"demo-game","name":"Demo adapter","version":"1.0.0",)"
            R"("platforms":["windows","linux"],"description":"Line one\nline two","authorId":"9","authorName":"Author",)"
            R"("steamAppId":"","tags":["tools"],"hidden":false,)"
            R"("adapterUrl":"/api/v1/manager-plugins/releases/2/adapter.json","skillUrl":"/api/v1/manager-plugins/releases/2/SKILL.md"}]})");

  // A selection is read more strictly than the catalog: ids must be strings, and an unknown key is
  // an error.
  EXPECT_TRUE(json::from_text<CatalogReleaseSelection>(R"({"pluginId":"1","releaseId":"2"})").has_value());
  EXPECT_FALSE(json::from_text<CatalogReleaseSelection>(R"({"pluginId":1,"releaseId":"2"})").has_value());
  EXPECT_FALSE(json::from_text<CatalogReleaseSelection>(R"({"pluginId":"1","releaseId":"2","x":0})").has_value());
}

}  // namespace
}  // namespace tvl::manager_catalog
