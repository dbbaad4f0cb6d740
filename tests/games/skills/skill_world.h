#pragma once
// A data folder with the real file engine and the trash's participant, and
// the few steps skill tests repeat: a skill text, installing one through its
// reviewed plan, the skill file's place, registry and plugin rows.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_fixture.h"
#include "files/trash/trash.h"
#include "games/skills/access.h"
#include "games/skills/plans.h"
#include "games/skills/reconcile.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::test {

inline std::string skill_text(std::string_view name, std::string_view description = "A demo skill.",
                              std::string_view body = "# Demo\n\nRead the notes.\n") {
  return "---\nname: " + std::string(name) + "\ndescription: \"" + std::string(description) + "\"\n---\n\n" +
         std::string(body);
}

class SkillWorld : public EngineFixture {
 protected:
  SkillWorld()
      : EngineFixture({.setup = [] {
          EngineSetup setup;
          setup.participants.push_back(trash::make_participant());
          return setup;
        }}) {}

  std::filesystem::path skill_file(std::string_view name) const {
    return layout().root() / "skills" / std::string(name) / "SKILL.md";
  }

  // Plans, approves and applies the install; reconciles as the commands
  // that apply plans do.
  skills::SkillPreview install(std::string_view name, const std::string& text) {
    auto preview = skills::plan_install_skill(engine(), name, text);
    TVL_EXPECT_OK(preview);
    if (!preview) return {};
    TVL_EXPECT_OK(apply(preview->plan.id));
    TVL_EXPECT_OK(skills::reconcile_deployments(engine()));
    return *preview;
  }
  skills::SkillPreview uninstall(std::string_view name) {
    auto preview = skills::plan_uninstall_skill(engine(), name);
    TVL_EXPECT_OK(preview);
    if (!preview) return {};
    TVL_EXPECT_OK(apply(preview->plan.id));
    TVL_EXPECT_OK(skills::reconcile_deployments(engine()));
    return *preview;
  }

  std::optional<bool> registry_enabled(std::string_view name) {
    auto conn = db().conn();
    auto r = conn->query_optional<bool>("SELECT enabled FROM skills WHERE name=?1", name);
    TVL_EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }

  void insert_skill_row(std::string_view name, const std::filesystem::path& location, std::string_view source,
                        bool enabled = true, std::string_view description = "stored") {
    run("INSERT INTO skills(name,description,location,source,enabled,created_at) VALUES(?1,?2,?3,?4,?5,'t0')", name,
        description, location.string(), source, enabled);
  }

  void chmod(const std::filesystem::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }
};

}  // namespace tvl::test
