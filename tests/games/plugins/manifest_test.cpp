/*
 * Checks a plugin manifest on its way from JSON text to a GameAdapter and back to text, a generic
 * value and a digest. Most tests start from the fixture, either by editing its text before reading
 * or by changing the parsed adapter before writing. Reader tests pin the exact error wording and
 * position; writer tests pin key order, omitted keys and escaping. The digest tests build on both,
 * since the digest is taken from the written text and not from the text that was read.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include <fmt/format.h>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "result_matchers.h"

using namespace tvl;
using namespace tvl::plugins;

namespace {

// Returns a word that matches no expected message when the manifest was accepted, so the caller's
// prefix check fails with a readable text instead of touching an error that is not there.
std::string error_text(const Result<GameAdapter>& r) {
  if (r) return "accepted";
  EXPECT_TRUE(r.error().is(error::Kind::Json)) << r.error().debug();
  return r.error().detail();
}

// Replaces the first occurrence of `from` in the fixture.
std::string edited(std::string_view from, std::string_view to) {
  // Works on a copy, so every case starts from the unchanged fixture. Only the first match is
  // replaced: the fragment for a root kind of "game" hits the first install root, because the
  // marker before it has the kind "file".
  std::string text(fixture::kManifest);
  auto pos = text.find(from);
  // Catches a fragment that no longer occurs in the fixture. Without this the case would fail with
  // an exception from replace, which does not say which fragment was missing.
  EXPECT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  return text;
}

TEST(ManifestReader, RefusesShapeErrorsWithTheReaderTextAndPosition) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // prefix of the detail, before " at line"
  };
  // Each case breaks one rule, and the reader reports the first problem it meets. Replacing the
  // name key with a second slug gives the duplicate, not the missing name. 4294967296 is 2^32, one
  // more than a u32 can hold. Where loadOrder becomes a string, its old object moves to an
  // "ignored" key so that the text stays valid JSON, and the type error comes before that key is
  // reached.
  const std::vector<Case> cases = {
      {"key in other case", edited("\"slug\":", "\"Slug\":"),
       "unknown field `Slug`, expected one of `schemaVersion`, `slug`, `name`, `version`, `platforms`, `markers`, "
       "`steamAppId`, `coverUrl`, `mcpServers`, `installRoots`, `modTypes`, `archiveRules`, `loadOrder`, "
       "`savePaths`, `logPaths`, `uninstallNotes`, `sources`, `gameName`"},
      {"slug twice", edited("\"name\": \"Demo Game\",", "\"slug\": \"x\","), "duplicate field `slug`"},
      {"steamAppId as number", edited("\"4242\"", "4242"), "invalid type: integer `4242`, expected a string"},
      {"schemaVersion string", edited("\"schemaVersion\": 1", "\"schemaVersion\": \"1\""),
       "invalid type: string \"1\", expected u32"},
      {"schemaVersion fraction", edited("\"schemaVersion\": 1", "\"schemaVersion\": 1.5"),
       "invalid type: floating point `1.5`, expected u32"},
      {"schemaVersion negative", edited("\"schemaVersion\": 1", "\"schemaVersion\": -1"),
       "invalid value: integer `-1`, expected u32"},
      {"schemaVersion too large", edited("\"schemaVersion\": 1", "\"schemaVersion\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"mcpServers null", edited("\"installRoots\"", "\"mcpServers\": null, \"installRoots\""),
       "invalid type: null, expected a sequence"},
      {"missing uninstallNotes", edited("\"uninstallNotes\": [\"Remove the pak files.\"],", ""),
       "missing field `uninstallNotes`"},
      {"root kind in capitals", edited("\"kind\": \"game\"", "\"kind\": \"Game\""),
       "unknown variant `Game`, expected `game` or `registered_user`"},
      {"layout in camel case", edited("\"strip_prefix\"", "\"StripPrefix\""),
       "unknown variant `StripPrefix`, expected one of `single_file`, `mod_directory`, `strip_prefix`, `manual`"},
      {"enumeration as number", edited("\"kind\": \"none\"", "\"kind\": 3"), "expected value"},
      {"required as string", edited("\"required\": true", "\"required\": \"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {"record as string", edited("\"loadOrder\": {", "\"loadOrder\": \"x\", \"ignored\": {"),
       "invalid type: string \"x\", expected struct LoadOrder"},
      {"stray key in a save path", edited("\"path\": \".\",", "\"path\": \".\", \"notes\": \"\","),
       "unknown field `notes`, expected one of `root`, `path`, `platforms`"},
      {"root without kind and notes",
       edited("{\"id\": \"game\", \"kind\": \"game\", \"relativePath\": \".\", \"platforms\": [\"windows\", \"linux\"], "
              "\"discoveryHints\": [], \"notes\": \"\"}",
              "{\"id\": \"game\", \"relativePath\": \".\", \"platforms\": [], \"discoveryHints\": []}"),
       "missing field `kind`"},
      {"trailing characters", edited("\n}", "\n} x"), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error_text(read_manifest(c.text));
    // Only the start is compared, because the position that follows depends on where the edit
    // fell; its presence is checked separately.
    EXPECT_TRUE(text.starts_with(c.message)) << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

TEST(ManifestReader, ReportsTheErrorAtItsPlace) {
  auto r = read_manifest("{\n  \"schemaVersion\": 1,\n  \"bogus\": 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().json_error()->line, 3u);
  // 21 is the length of the expected text, which cuts off the list of known fields after it.
  EXPECT_EQ(r.error().detail().substr(0, 21), "unknown field `bogus`");
}

// Optional keys follow two rules when they have no value: steamAppId and sourcePrefix are written
// as null, while coverUrl, gameName and an empty mcpServers are left out.
TEST(ManifestWriter, WritesOptionalKeysByTheirRules) {
  auto adapter = fixture::manifest();
  adapter.steam_app_id.reset();
  const auto text = TVL_MUST(manifest_text(adapter));
  // The commas on both sides tie the match to a whole member in the middle of the object.
  EXPECT_NE(text.find(",\"steamAppId\":null,"), std::string::npos);
  EXPECT_EQ(text.find("coverUrl"), std::string::npos);
  EXPECT_EQ(text.find("mcpServers"), std::string::npos);
  EXPECT_EQ(text.find("gameName"), std::string::npos);
  // Absent and null sourcePrefix both come back as null.
  EXPECT_NE(text.find("{\"modType\":\"fomod\",\"layout\":\"manual\",\"sourcePrefix\":null,"), std::string::npos);
  EXPECT_TRUE(text.starts_with(
      "{\"schemaVersion\":1,\"slug\":\"demo-game\",\"name\":\"Demo Game\",\"version\":\"1.0.0\","
      "\"platforms\":[\"windows\",\"linux\"],\"markers\":["))
      << text;

  auto nulls = TVL_MUST(read_manifest(edited("\"installRoots\"", "\"coverUrl\": null, \"gameName\": null, "
                                                                  "\"mcpServers\": [], \"installRoots\"")));
  EXPECT_FALSE(nulls.cover_url);
  EXPECT_FALSE(nulls.game_name);
  // Explicit nulls and an empty server list read the same as absent keys, so both manifests give
  // identical text and no difference in spelling survives a round trip.
  EXPECT_EQ(TVL_MUST(manifest_text(nulls)), TVL_MUST(manifest_text(fixture::manifest())));
}

TEST(ManifestWriter, DeclaredServerDefaultsAndOrder) {
  // The keys are given as transport, name, id and expected back as id, name, transport: the writer
  // uses its own fixed order, not that of the input.
  auto adapter = TVL_MUST(read_manifest(edited(
      "\"installRoots\"",
      "\"mcpServers\": [{\"transport\": \"stdio\", \"name\": \"Catalog\", \"id\": \"catalog\"}], \"installRoots\"")));
  ASSERT_EQ(adapter.mcp_servers.size(), 1u);
  EXPECT_FALSE(adapter.mcp_servers[0].bearer_token);
  const auto text = TVL_MUST(manifest_text(adapter));
  // Absent command, url and credentialUrl come out as null, lists as empty and the token flag as
  // false. An absent description is the exception and is not written at all, so transport follows
  // name directly.
  EXPECT_NE(text.find("\"mcpServers\":[{\"id\":\"catalog\",\"name\":\"Catalog\",\"transport\":\"stdio\","
                      "\"command\":null,\"args\":[],\"url\":null,\"credentialUrl\":null,\"bearerToken\":false,"
                      "\"envSecrets\":[]}],\"installRoots\""),
            std::string::npos)
      << text;

  // Key matching is case-sensitive inside nested records too, and the message lists the fields of
  // the server record, not those of the manifest.
  auto capital = read_manifest(edited("\"installRoots\"",
                                      "\"mcpServers\": [{\"id\": \"c\", \"name\": \"C\", \"Transport\": \"stdio\"}], "
                                      "\"installRoots\""));
  ASSERT_FALSE(capital);
  EXPECT_TRUE(capital.error().detail().starts_with(
      "unknown field `Transport`, expected one of `id`, `name`, `description`, `transport`, `command`, `args`, "
      "`url`, `credentialUrl`, `bearerToken`, `envSecrets`"))
      << capital.error().detail();
}

TEST(ManifestWriter, EscapesOnlyTheFixedSet) {
  auto adapter = fixture::manifest();
  adapter.install_roots[0].notes = "a\tb\x01/é\x7f\"\\";
  const auto text = TVL_MUST(manifest_text(adapter));
  EXPECT_NE(text.find("\"notes\":\"a\\tb\\u0001/é\x7f\\\"\\\\\""), std::string::npos) << text;
}

// The generic value orders keys by name at every level, unlike the writer's text, which starts
// with schemaVersion. Its text is therefore not the one the digest is taken from.
TEST(ManifestValue, SortsKeysLikeAnInMemoryValue) {
  const auto value = TVL_MUST(manifest_value(fixture::manifest()));
  const auto text = TVL_MUST(json::to_text(value));
  EXPECT_TRUE(text.starts_with("{\"archiveRules\":")) << text;
  EXPECT_NE(text.find("{\"discoveryHints\":[],\"id\":\"game\",\"kind\":\"game\",\"notes\":\"\",\"platforms\":"),
            std::string::npos);
}

TEST(ManifestDigest, StableUnderShuffledKeysWhitespaceAndEscapes) {
  const auto base = TVL_MUST(manifest_digest(fixture::manifest()));

  // The same manifest with the top-level and nested keys in another order,
  // other whitespace and another spelling of the same strings.
  const std::string shuffled = R"({"sources":[{"checkedAt":"2024-05-01","url":"https:\/\/docs.example.com\/modding","title":"Modding guide"}],
"uninstallNotes":["Remove the pak files."],"logPaths":[{"platforms":["windows","linux"],"path":"Logs/demo.log","root":"game"}],
"savePaths":[{"platforms":["linux"],"root":"profile","path":"."}],
"loadOrder":{"notes":"","paths":[{"path":"plugins.txt","platforms":["windows"],"root":"game"}],"kind":"none"},
"archiveRules":[{"notes":"","requiredFiles":["Data/a.pak"],"sourcePrefix":"Data","layout":"strip_prefix","modType":"pak"},
                {"requiredFiles":[],"notes":"","modType":"fomod","layout":"manual","sourcePrefix":null}],
"modTypes":[{"notes":"","extensions":["pak"],"root":"mods","name":"Pak mod","id":"pak"},{"id":"fomod","name":"FOMOD","root":"game","extensions":[],"notes":""}],
"installRoots":[{"notes":"","discoveryHints":[],"platforms":["windows","linux"],"relativePath":".","kind":"game","id":"game"},
 {"id":"mods","kind":"game","relativePath":"Data\u002fMods","platforms":["windows","linux"],"discoveryHints":[],"notes":"mods"},
 {"id":"profile","kind":"registered_user","relativePath":"Saves","platforms":["windows","linux"],"discoveryHints":["~/.local/share/Demo"],"notes":""}],
"mcpServers":[],
"steamAppId":"4242","markers":[{"platforms":["windows","linux"],"required":true,"kind":"file","path":"Demo.exe"}],
  "platforms" : [ "windows" , "linux" ] , "version":"1.0.0","name":"Demo \u0047ame","slug":"demo-game","schemaVersion":1}
)";
  auto reread = read_manifest(shuffled);
  TVL_ASSERT_OK(reread);
  EXPECT_EQ(TVL_MUST(manifest_digest(*reread)), base);
  EXPECT_EQ(TVL_MUST(manifest_text(*reread)), TVL_MUST(manifest_text(fixture::manifest())));

  // Writing back and reading again is a fixed point.
  auto again = TVL_MUST(read_manifest(TVL_MUST(manifest_text(*reread))));
  EXPECT_EQ(TVL_MUST(manifest_digest(again)), base);
}

// Key order is free, but list order is content: the same two platforms swapped give another
// digest, as does a single changed path.
TEST(ManifestDigest, ChangesWithListOrderAndValues) {
  const auto base = TVL_MUST(manifest_digest(fixture::manifest()));
  auto swapped = fixture::manifest();
  std::swap(swapped.platforms[0], swapped.platforms[1]);
  EXPECT_NE(TVL_MUST(manifest_digest(swapped)), base);

  auto marker = fixture::manifest();
  marker.markers[0].path = "Demo2.exe";
  EXPECT_NE(TVL_MUST(manifest_digest(marker)), base);
}

// Ties the digest to the writer: a change in key order, in omitted keys or in escaping changes the
// digest of every manifest, even one whose content stayed the same.
TEST(ManifestDigest, IsTheHashOfTheCompactText) {
  const auto adapter = fixture::manifest();
  const auto hex = util::sha256_bytes(TVL_MUST(manifest_text(adapter)));
  const auto digest = TVL_MUST(manifest_digest(adapter));
  std::string digest_hex;
  // Two digits per byte keep the leading zero, so 0x0a becomes "0a" and the result lines up with
  // the hex text of the hash.
  for (auto b : digest) digest_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(digest_hex, hex);
}

// The display name is capitalised while the value form is lower case, and reading a value is
// case-sensitive, so a display name does not read back as a platform.
TEST(Platform, DisplayNamesAndGenericValues) {
  EXPECT_EQ(display_name(Platform::Macos), "Macos");
  EXPECT_EQ(TVL_MUST(platform_from_value(json::Value("linux"))), Platform::Linux);
  EXPECT_FALSE(platform_from_value(json::Value("Linux")));
}

}  // namespace
