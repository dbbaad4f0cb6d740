// A library plan refused at apply for too little free space, through the
// command table over the real engine with a test environment that reports
// the volume's free bytes: the refusal passes, so the plan stays planned
// and applies once there is room.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine_services.h"
#include "base/json/json.h"
#include "inline_call.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "library_world.h"
#include "mods/install/records.h"

namespace tvl::commands {
namespace {

namespace fs = std::filesystem;

// Drives plan_library_install and apply_plan through a command table that shares database, folders
// and engine with the LibraryWorld base, so the test can check rows and game files directly. SetUp
// builds the world first, hands its services to the registry and then creates the dispatcher over
// it. One plan is applied twice under the same id, and only the reported free space changes in
// between.
class LibrarySpace : public install::library::test_world::LibraryWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LibraryWorld::SetUp());
    states_->manage(test_world::engine_services(&env_, db(), layout(), engine()));
    dispatcher_.emplace(states_, nullptr, nullptr);
    register_commands(*dispatcher_);
  }
  Reply call(const std::string& command, const std::string& payload) {
    return call_inline(*dispatcher_, command, payload);
  }
  // A missing row, like a failed read, ends as "absent", so a failing comparison names that case.
  std::string install_status(const std::string& install_id) {
    auto installs = install::read_installs(db(), "game_1", false);
    EXPECT_TRUE(installs.has_value());
    for (const auto& i : installs.value_or(std::vector<install::InstalledMod>{}))
      if (i.id == install_id) return i.status;
    return "absent";
  }

  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  // Empty until SetUp emplaces it, so call() may be used only afterwards.
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(LibrarySpace, TooLittleFreeSpaceKeepsThePlanPlanned) {
  const auto archive = zip("mod.zip", {{"Data/a.esp", std::string(4096, 'a')}});
  if (archive.empty()) GTEST_SKIP() << "no 7zz";
  const auto entry = file(archive, "mod.zip");
  auto planned = call("plan_library_install",
                      fmt::format(R"({{"request":{{"gameId":"game_1","artifactId":"{}","mode":"adapter",)"
                                  R"("modType":"data"}}}})",
                                  entry.id));
  ASSERT_TRUE(planned.ok) << planned.json;
  const auto preview = TVL_MUST(json::parse(planned.json));
  const std::string plan_id = preview.find("plan")->find("id")->as_string();
  const std::string install_id = preview.find("installId")->as_string();
  const std::string apply = fmt::format(R"({{"planId":"{}"}})", plan_id);

  // Less than the 64 MiB the engine keeps back: nothing is usable.
  set_free_space(std::uint64_t{32} << 20);
  // The mod's one file is 4096 bytes and would fit in 32 MiB, so the reserve causes this refusal.
  auto refused = call("apply_plan", apply);
  EXPECT_FALSE(refused.ok);
  // The needed byte count stands between the two searched fragments and is left open.
  EXPECT_NE(refused.json.find("磁盘空间不足：需要 "), std::string::npos) << refused.json;
  EXPECT_NE(refused.json.find(" 字节，可用 0 字节"), std::string::npos) << refused.json;
  EXPECT_EQ(status_of(plan_id), "planned");
  EXPECT_EQ(install_status(install_id), "planned");
  EXPECT_FALSE(fs::exists(game_ / "Data" / "a.esp"));

  // 1 << 40 is 1 TiB; the payload is reused, so no new plan is made.
  set_free_space(std::uint64_t{1} << 40);
  auto applied = call("apply_plan", apply);
  EXPECT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(status_of(plan_id), "committed");
  EXPECT_EQ(test::read_file(game_ / "Data" / "a.esp"), std::string(4096, 'a'));
  EXPECT_EQ(install_status(install_id), "enabled");
}

}  // namespace
}  // namespace tvl::commands
