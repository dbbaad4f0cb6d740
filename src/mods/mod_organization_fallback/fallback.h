#pragma once
// tvl::mod_organization_fallback — the fixed category vocabulary used where
// the chat model has not named a mod: twelve category names in fourteen
// languages, the locale row look-up, the localized base categories and the
// display names of mods whose name only says what kind of mod they are.
//
// Pure functions over constant data; no state, no locks, any thread. None
// of them can fail.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::mod_organization_fallback {

// Column numbers (1-based in the table below, 0-based here).
enum Column : std::size_t {
  kVisuals = 0,
  kLocalization,
  kGameplay,
  kAudio,
  kFramework,
  kOther,
  kTexturePack,
  kCharacterReplacement,
  kSoundOverhaul,
  kPerformanceFix,
  kUiOverhaul,
  kWeaponPack,
};

struct Row {
  std::string_view locale;
  std::array<std::string_view, 12> names;
};

// The fourteen rows; "en" first. Rows are searched in this order.
extern const std::array<Row, 14> VOCABULARY;

// The row of a locale code ("zh" is split by script, then region, into
// "zh-Hans" and "zh-Hant"; other codes by their primary subtag, ASCII case
// ignored), or none.
const Row* vocabulary(std::string_view locale);

// The row of the locale, or the English row.
const Row& vocabulary_or_english(std::string_view locale);

// The name of an English base category ("Visuals", "Localization",
// "Gameplay", "Audio", "Framework"; exact match, anything else is Other)
// in the locale (English when it has no row).
std::string tag_name(std::string_view english, std::string_view locale);

// A localized name for a mod name that only names a kind of mod
// ("Texture_Pack.zip" -> "材质包" in zh-Hans; "My Mod - ui-overhaul.7z" ->
// "My Mod - 界面重制"), or none. A locale without a row gives none.
std::optional<std::string> display_name(std::string_view name, std::string_view locale);

}  // namespace tvl::mod_organization_fallback
