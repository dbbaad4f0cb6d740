/*
 * Holds the built-in skills as a fixed table and answers lookups against it. A list row is made by
 * parsing an entry's text and adding a switch state passed in by the caller, so reading the switch
 * and building the row stay separate steps. The organizer's instructions check that switch first
 * and then cut the body out of the table text.
 */
#include "games/skills/system.h"

#include <array>

#include "base/utf8/utf8.h"
#include "games/skills/texts_impl.h"

namespace tvl::skills {
namespace {

// Each name must equal the one in the text's own front matter, because info() parses the text
// against it and passes a parse error on.
constexpr std::array<SystemSkill, 7> kSystemSkills{{
    {"system-adapter-authoring", "plugins/skills/system-adapter-authoring/SKILL.md", texts::kAdapterAuthoring},
    {"system-web-search", "plugins/skills/system-web-search/SKILL.md", texts::kWebSearch},
    {"system-mod-download", "plugins/skills/system-mod-download/SKILL.md", texts::kModDownload},
    {"system-mod-commission", "plugins/skills/system-mod-commission/SKILL.md", texts::kModCommission},
    {"system-mod-install", "plugins/skills/system-mod-install/SKILL.md", texts::kModInstall},
    {"system-mod-organize", "plugins/skills/system-mod-organize/SKILL.md", texts::kModOrganize},
    {"system-mod-uninstall", "plugins/skills/system-mod-uninstall/SKILL.md", texts::kModUninstall},
}};

}  // namespace

std::span<const SystemSkill> system_skills() { return kSystemSkills; }

const SystemSkill* system_skill(std::string_view name) {
  for (const auto& entry : kSystemSkills)
    if (entry.name == name) return &entry;
  return nullptr;
}

Result<bool> SystemSkill::enabled(std::string_view name, const db::Db& db) {
  auto conn = db.conn();
  auto flag = TVL_TRY(conn->query_optional<bool>("SELECT enabled FROM system_skill_preferences WHERE name=?1", name));
  return flag.value_or(true);
}

Result<SkillInfo> SystemSkill::info(const SystemSkill& entry, bool enabled) {
  auto meta = TVL_TRY(plugins::parse_skill(entry.markdown, entry.name));
  SkillInfo out;
  out.name = std::move(meta.name);
  out.description = std::move(meta.description);
  out.location = std::filesystem::path(std::string(entry.location));
  out.source = "system";
  out.enabled = enabled;
  out.kind = SkillKind::System;
  out.valid = true;
  return out;
}

Result<std::optional<std::string>> enabled_mod_organizer(const db::Db& db) {
  if (!TVL_TRY(SystemSkill::enabled(kModOrganizerSkill, db))) return std::optional<std::string>{};
  // Not null as long as the table keeps a row of this name, so the constant and the row must
  // change together.
  const std::string_view text = system_skill(kModOrganizerSkill)->markdown;
  // The first delimiter line is the closing one: the text opens with "---\n".
  std::size_t end = std::string_view::npos;
  if (auto at = text.find("\n---\n"); at != std::string_view::npos) {
    // Five bytes cover "\n---\n", so the cut lands on the blank line before the heading, which the
    // trim then drops; the carriage-return form below is seven bytes long.
    end = at + 5;
  } else if (auto crlf = text.find("\r\n---\r\n"); crlf != std::string_view::npos) {
    end = crlf + 7;
  }
  // fault: the built-in text is compiled in with its header closed
  if (end == std::string_view::npos) return std::unexpected(invalid("内置 Mod 整理 Skill 缺少正文"));
  return std::optional<std::string>(std::string(utf8::trim_white_space(text.substr(end))));
}

}  // namespace tvl::skills
