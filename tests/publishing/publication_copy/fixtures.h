/*
 * Supplies matching inputs that are accepted by default, so a test can change one piece and tie
 * the refusal to it. The manifest, the SKILL.md and the listing agree on slug and game name. For
 * covers, the settings in Cover go through png(), which frames its chunks with put32() and
 * chunk(), and then through base64() to become text for a version 1 block. Nothing is shared
 * between calls: each builder returns a new value.
 */
#pragma once
// A small adapter package for the publication copy's tests: its manifest
// text in a chosen layout, its SKILL.md, a listing that fits it, and PNG
// covers made here with zlib.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "games/plugins/plugins.h"
#include "publishing/publication_copy/legacy_cover.h"
#include "publishing/publication_copy/listing.h"

namespace tvl::publication_copy::test {

// The manifest text and kSkill spell this slug out again, so a change here has to be made in both
// of them too.
inline constexpr std::string_view kSlug = "skyrim-se";

// The manifest with every key the manifest writer writes, two-space
// indented, in the writer's key order, with "gameName" last.
inline std::string manifest_text(std::string_view game_name_json = R"("Skyrim Special Edition")",
                                 std::string_view cover = "") {
  // The game name is inserted as raw JSON: the caller passes the quotes along with it, and an
  // empty argument leaves the key out.
  std::string text = R"({
  "schemaVersion": 1,
  "slug": "skyrim-se",
  "name": "Skyrim adapter",
  "version": "1.0.0",
  "platforms": ["windows", "linux"],
  "markers": [{"path": "SkyrimSE.exe", "kind": "file", "required": true, "platforms": ["windows", "linux"]}],
  "steamAppId": null,
)";
  // The cover address is put between quotes without escaping, so it must not hold quotes or
  // backslashes.
  if (!cover.empty()) text += "  \"coverUrl\": \"" + std::string(cover) + "\",\n";
  text += R"(  "installRoots": [
    {"id": "game", "kind": "game", "relativePath": ".", "platforms": ["windows", "linux"], "discoveryHints": [], "notes": ""}
  ],
  "modTypes": [{"id": "plugin", "name": "Plugin", "root": "game", "extensions": ["esp"], "notes": "名称 \"quoted\""}],
  "archiveRules": [{"modType": "plugin", "layout": "mod_directory", "sourcePrefix": null, "requiredFiles": [], "notes": ""}],
  "loadOrder": {"kind": "bethesda_plugins", "paths": [], "notes": ""},
  "savePaths": [],
  "logPaths": [],
  "uninstallNotes": ["Remove the plugins."],
  "sources": [{"title": "Guide", "url": "https://docs.example.com/guide", "checkedAt": "2024-05-01"}])";
  // The separating comma is written here and not after "sources", so the object stays valid JSON
  // when the name is left out.
  if (!game_name_json.empty()) text += ",\n  \"gameName\": " + std::string(game_name_json);
  text += "\n}\n";
  return text;
}

// Ends in exactly one line feed; the display tests count the line feeds before a marker on that
// basis.
inline constexpr std::string_view kSkill =
    "---\nname: skyrim-se\ndescription: Helps with Skyrim mods\n---\n\n# Skyrim\n\nUse the adapter.\n";

// The first tag is the manifest's default game name. Pass another tag to get a listing that does
// not fit the manifest.
inline PublicationListing listing(std::string game_tag = "Skyrim Special Edition") {
  PublicationListing l;
  l.title = "Skyrim Special Edition Adapter";
  l.summary = "Install and sort Skyrim mods.";
  l.description = "# About\n\n- sorts plugins\n- installs mods\n\nSee [the guide](https://docs.example.com/guide).";
  l.tags = {std::move(game_tag), "UI"};
  return l;
}

// ---- PNG covers ----------------------------------------------------------------

inline void put32(std::string& out, std::uint32_t v) {
  // PNG integers are big-endian: 192 becomes 00 00 00 C0.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

inline void chunk(std::string& out, std::string_view type, std::string_view data, bool good_crc = true) {
  // The length counts the data alone, while the CRC further down covers the type and the data.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  // Flipping one bit guarantees a CRC that differs from the right one.
  put32(out, good_crc ? crc : crc ^ 1);
}

struct Cover {
  LegacyPalette palette = kLegacyCoverPalettes[0];
  std::uint8_t max_index = 7;  // the indices cycle through 0..max_index
  bool good_idat_crc = true;
  std::string after_iend;
};

// A 192 × 112 indexed PNG.
inline std::string png(const Cover& c) {
  // Each row is a filter byte of 0 (no filter) and 192 indices, so 112 rows make 112 × 193 = 21616
  // bytes before compression.
  std::string rows;
  for (std::uint32_t y = 0; y < kLegacyCoverHeight; ++y) {
    rows.push_back('\0');
    for (std::uint32_t x = 0; x < kLegacyCoverWidth; ++x)
      rows.push_back(static_cast<char>((x + y) % (c.max_index + 1u)));
  }
  // compress() takes the buffer's size and replaces it with the size written, so the string is cut
  // to that afterwards.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string idat(size, '\0');
  compress(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  idat.resize(size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, kLegacyCoverWidth);
  put32(ihdr, kLegacyCoverHeight);
  // Bit depth 8, colour type 3 (indexed), then compression, filter and interlace methods 0. The
  // explicit length is needed because the literal contains zero bytes.
  ihdr += std::string("\x08\x03\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "PLTE", std::string(reinterpret_cast<const char*>(c.palette.data()), c.palette.size()));
  chunk(out, "IDAT", idat, c.good_idat_crc);
  chunk(out, "IEND", "");
  out += c.after_iend;
  return out;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The cast to an unsigned byte keeps a byte above 0x7f from being sign-extended over its
    // neighbours. A single "x" (0x78) gives v = 0x780000, the indices 30 and 0, and the text
    // "eA==".
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace tvl::publication_copy::test
