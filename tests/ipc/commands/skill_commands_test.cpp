// The skills page's commands: the standalone skill road through the
// headless driver (plans prepared, shown, applied with apply_plan), and the
// organizer's wake-up watched on a core started in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/mod_organizer/organizer.h"
#include "base/json/json.h"
#include "driver_fixture.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/runtime/sync.h"
#include "result_matchers.h"
#include "shell/app/app.h"
#include "test_env.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarning = "只校验声明结构与文件完整性，不证明指令可信或兼容；需人工审查，绝不自动执行正文。";

std::string skill_text(std::string_view name) {
  return fmt::format("---\nname: {}\ndescription: \"Keeps notes.\"\n---\n\n# Notes\n\nRead the notes.\n", name);
}

bool lists(const std::string& answer, std::string_view name) {
  return answer.find(fmt::format(R"("name":"{}")", name)) != std::string::npos;
}

class SkillDriver : public DriverTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  fs::path skills_dir() const { return driver.data_dir() / "skills"; }
  test::HeadlessAnswer plan_install(std::string_view name, std::string_view markdown) {
    return driver.call("plan_install_skill",
                       fmt::format(R"({{"name":{},"markdown":{}}})", test::json_quote(name), test::json_quote(markdown)));
  }
  test::HeadlessAnswer get(std::string_view name) {
    return driver.call("get_skill", fmt::format(R"({{"name":{}}})", test::json_quote(name)));
  }
  // Applies a preview's plan; the apply's answer.
  test::HeadlessAnswer apply(const test::HeadlessAnswer& preview) {
    const auto plan_id = text_of(*parsed(preview).find("plan"), "id");
    return driver.call("apply_plan", fmt::format(R"({{"planId":{}}})", test::json_quote(plan_id)));
  }
};

TEST_F(SkillDriver, AStandaloneSkillChangesOnlyWhenItsPlanIsApplied) {
  const auto text = skill_text("field-notes");
  auto preview = plan_install("field-notes", text);
  ASSERT_TRUE(preview.ok) << preview.value;
  const auto shown = parsed(preview);
  EXPECT_EQ(member(shown, "action"), R"("install")");
  EXPECT_EQ(member(shown, "name"), R"("field-notes")");
  EXPECT_EQ(member(shown, "warnings"), "[" + test::json_quote(kWarning) + "]");
  EXPECT_EQ(member(*shown.find("plan"), "requires_review"), "true");
  EXPECT_FALSE(fs::exists(skills_dir() / "field-notes"));
  EXPECT_FALSE(lists(driver.call("list_skills").value, "field-notes"));
  EXPECT_EQ(get("field-notes").value, R"({"key":"skill.not_found","args":{"name":"field-notes"},"message":"未找到: field-notes"})");

  auto applied = apply(preview);
  ASSERT_TRUE(applied.ok) << applied.value;
  EXPECT_EQ(test::read_file(skills_dir() / "field-notes" / "SKILL.md"), text);
  const auto listed = driver.call("list_skills").value;
  EXPECT_TRUE(lists(listed, "field-notes")) << listed;
  // The system skills come first.
  EXPECT_LT(listed.find(R"("name":"system-mod-uninstall")"), listed.find(R"("name":"field-notes")"));
  auto detail = get("field-notes");
  ASSERT_TRUE(detail.ok) << detail.value;
  EXPECT_EQ(member(parsed(detail), "markdown"), test::json_quote(text));
  EXPECT_EQ(member(*parsed(detail).find("skill"), "kind"), R"("standalone")");

  auto removal = driver.call("plan_uninstall_skill", R"({"name":"field-notes"})");
  ASSERT_TRUE(removal.ok) << removal.value;
  EXPECT_EQ(member(parsed(removal), "action"), R"("uninstall")");
  EXPECT_EQ(member(parsed(removal), "warnings"), "[" + test::json_quote(kWarning) + "]");
  EXPECT_TRUE(lists(driver.call("list_skills").value, "field-notes")) << "still there until applied";
  ASSERT_TRUE(apply(removal).ok);
  EXPECT_FALSE(fs::exists(skills_dir() / "field-notes" / "SKILL.md"));
  // The store keeps a removed skill's registry row, switched off; it is no
  // usable skill any more.
  const auto after = parsed(driver.call("list_skills"));
  ASSERT_TRUE(after.is_array());
  const json::Value& last = after.items().back();
  EXPECT_EQ(member(last, "name"), R"("field-notes")");
  EXPECT_EQ(member(last, "enabled"), "false");
  EXPECT_EQ(member(last, "valid"), "false");
  auto gone = get("field-notes");
  EXPECT_FALSE(gone.ok);
  // Shown as its failed check is: the file beside SKILL.md the store never wrote.
  EXPECT_TRUE(gone.value.starts_with(R"({"key":"skill.undeclared_assets")")) << gone.value;
  EXPECT_EQ(driver.call("set_skill_enabled", R"({"name":"field-notes","enabled":true})").value,
            keyed_error("skill.toggle_unknown", "权限被拒绝: 不能切换来源未知的 Skill 或启用未验证文档"));
}

// What the store refuses comes back as its error, and no skill file exists.
TEST_F(SkillDriver, RefusedNamesAndDocumentsChangeNothing) {
  // Each refused under its own key, a refused name with the name.
  const struct {
    std::string name, markdown, shown;
  } cases[] = {
      {"Bad Name", skill_text("Bad Name"), R"({"key":"adapter.slug_invalid","args":{"slug":"Bad Name"})"},
      {"../escape", skill_text("escape"), R"({"key":"adapter.slug_invalid","args":{"slug":"../escape"})"},
      {"con", skill_text("con"), R"({"key":"adapter.slug_invalid","args":{"slug":"con"})"},
      {"no-front-matter", "# Only a heading\n", R"({"key":"skill.header_missing","args":{})"},
      {"other-name", skill_text("not-the-same"), R"({"key":"skill.name_description_invalid","args":{})"},
  };
  for (const auto& c : cases) {
    auto r = plan_install(c.name, c.markdown);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.value.starts_with(c.shown)) << c.name << ": " << r.value;
  }
  // The English window names the reserved name and says what a name may be; the Chinese one reads as before.
  const auto reserved = parsed(plan_install("con", skill_text("con")));
  EXPECT_EQ(shown_in(reserved, "en"),
            "“con” is not a valid name, or it is reserved. A name has 1 to 64 lowercase letters, digits and single "
            "hyphens, does not start or end with a hyphen, and is not a device name.");
  EXPECT_EQ(shown_in(reserved, "zh-CN"), "无效或保留的适配包 slug: con");
  EXPECT_FALSE(fs::exists(skills_dir()) && !fs::is_empty(skills_dir()));
  EXPECT_EQ(driver.call("plan_uninstall_skill", R"({"name":"never-installed"})").value, R"({"key":"skill.not_found","args":{"name":"never-installed"},"message":"未找到: never-installed"})");
  EXPECT_FALSE(driver.call("set_skill_enabled", R"({"name":"never-installed","enabled":true})").ok);
  EXPECT_EQ(driver.call("plan_install_skill", R"({"name":"x"})").value, missing_key("plan_install_skill", "markdown"));
  EXPECT_EQ(driver.call("set_skill_enabled", R"({"name":"x"})").value, missing_key("set_skill_enabled", "enabled"));
}

// The whole core started in process, as the shell starts it, with its
// organizer stopped once it is idle, so that the wake-ups the commands give
// stay for the test to count.
class SkillCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("TVL_DISABLE_ANALYTICS", "1", 1), 0);
    env_.set_home(fs::canonical(tmp_.path()));
    auto config = app::configure_from_process(env_);
    TVL_ASSERT_OK(config);
    app::Options options;
    options.start_updater = false;
    auto core = app::startup(env_, config->env, *states_, options);
    TVL_ASSERT_OK(core);
    core_ = std::move(*core);
    register_commands(dispatcher_);
    signal_ = states_->get<AppServices>()->file_engine->organizer_signal();
    auto organizer = states_->get<mod_organizer::Organizer>();
    ASSERT_TRUE(organizer);
    ASSERT_TRUE(test::wait_until([&] { return signal_->waiting() == 1; })) << "the organizer never went idle";
    organizer->token().cancel();
    ASSERT_TRUE(test::wait_until([&] { return signal_->waiting() == 0; }));
  }
  void TearDown() override {
    env_.wait_for_blocking_work();
    core_.reset();
    unsetenv("TVL_DISABLE_ANALYTICS");
  }

  Reply call(const std::string& command, const std::string& payload) {
    return call_inline(dispatcher_, command, payload);
  }
  Reply set(std::string_view name, bool enabled) {
    return call("set_skill_enabled", fmt::format(R"({{"name":"{}","enabled":{}}})", name, enabled));
  }
  // Whether a wake-up is waiting (and takes it, as the organizer would).
  bool woken() { return signal_->wait(runtime::Deadline(std::chrono::milliseconds(0))).has_value(); }

  test::TempDir tmp_;
  test::TestEnv env_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::unique_ptr<app::Core> core_;
  Dispatcher dispatcher_{states_, nullptr, nullptr};
  std::shared_ptr<runtime::Notify> signal_;
};

TEST_F(SkillCore, OnlyASwitchOfTheOrganizerSkillWakesTheOrganizer) {
  auto off = set("system-mod-organize", false);
  ASSERT_TRUE(off.ok) << off.json;
  auto info = json::parse(off.json).value();
  EXPECT_EQ(member(info, "name"), R"("system-mod-organize")");
  EXPECT_EQ(member(info, "enabled"), "false");
  EXPECT_EQ(member(info, "kind"), R"("system")");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken()) << "one switch, one wake-up";

  auto search = set("system-web-search", false);
  ASSERT_TRUE(search.ok) << search.json;
  EXPECT_EQ(member(json::parse(search.json).value(), "enabled"), "false");
  EXPECT_FALSE(woken());

  // A refused switch of the organizer's skill changed nothing to wake it for.
  {
    auto conn = states_->get<AppServices>()->db->conn();
    TVL_ASSERT_OK(conn->exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON system_skill_preferences BEGIN SELECT RAISE(ABORT,'refused'); "
      "END; CREATE TRIGGER refuse_update BEFORE UPDATE ON system_skill_preferences BEGIN SELECT "
      "RAISE(ABORT,'refused'); END;"));
  }
  auto refused = set("system-mod-organize", true);
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace tvl::commands
