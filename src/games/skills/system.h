#pragma once
// The seven skills compiled into the application. They lead every skill
// list, can be switched off and on but never edited or removed, and the body
// of "system-mod-organize" is also the background mod organizer's
// instructions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "games/skills/records.h"
#include "store/db/db.h"

namespace tvl::skills {

struct SystemSkill {
  std::string_view name;
  std::string_view location;  // display path only; nothing lives there
  std::string_view markdown;  // the whole SKILL.md text

  // The user's switch: "system_skill_preferences", no row meaning enabled.
  static Result<bool> enabled(std::string_view name, const db::Db& db);
  // The list row of `entry`; the text is parsed on every call.
  static Result<SkillInfo> info(const SystemSkill& entry, bool enabled);
};

// The table, in listing order.
std::span<const SystemSkill> system_skills();
// Exact, case-sensitive lookup among the seven names.
const SystemSkill* system_skill(std::string_view name);

inline constexpr std::string_view kModOrganizerSkill = "system-mod-organize";

// The body of "system-mod-organize" (after its front matter, trimmed), or
// none while the user has switched it off.
Result<std::optional<std::string>> enabled_mod_organizer(const db::Db& db);

}  // namespace tvl::skills
