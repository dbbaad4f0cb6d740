#pragma once
// What the library benchmarks share: the commands' services over a file
// engine with the install checks start-up joins to it (in its order), and
// one game bound to an adapter whose "plugin" type installs an archive's
// Data folder into the game's. Registered with the tests' row and adapter
// helpers (the benchmark links tvl_test_support).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "adapter_fixture.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "mods/install/staging.h"
#include "mods/install_inspection/apply_checks.h"
#include "mods/install_library/apply_check.h"
#include "platform/env/env.h"
#include "rows.h"
#include "store/db/db.h"
#include "store/storage/storage.h"
#include "support/pairs.h"

namespace tvl::bench {

// The archive tool: on PATH, else where the package puts it.
inline std::string seven_zip() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "7zz")) return (std::filesystem::path(dir) / "7zz").string();
  peer_failed("7zz not found");
}

// A shell command that must succeed.
inline void must_run(const std::string& command) {
  if (std::system(command.c_str()) != 0) peer_failed(command);
}

// A string member's text, empty when there is none.
inline std::string text_at(const json::Value& v, std::string_view key) {
  const auto* found = v.find(key);
  return found && found->is_string() ? found->as_string() : std::string();
}

inline std::shared_ptr<commands::AppServices> library_services(const env::Env& env, const db::Db& db,
                                                               const storage::AppPaths& layout) {
  auto services = std::make_shared<commands::AppServices>();
  services->env = &env;
  services->db = std::make_shared<db::Db>(db);
  services->paths = layout;
  services->file_engine.emplace(db, layout, env);
  services->file_engine->add_participant(install::replacement::make_participant());
  services->file_engine->add_participant(install::library::make_participant());
  services->file_engine->add_participant(install::make_staging_participant());
  return services;
}

// "game_1" at `game` (its Data folder made), bound to the adapter "bench".
inline void register_plugin_game(const db::Db& db, const std::filesystem::path& game) {
  std::filesystem::create_directories(game / "Data");
  auto adapter = test::manifest_adapter("bench");
  adapter.mod_types = {{"plugin", "Plugin", "data", {"esp"}, ""}};
  adapter.archive_rules = {{"plugin", plugins::ArchiveLayout::StripPrefix, "Data", {}, ""}};
  TVL_MUST(test::rows::insert_plugin(db, {.slug = "bench",
                                          .name = "Bench",
                                          .game_name = "Game",
                                          .adapter_json = TVL_MUST(plugins::manifest_text(adapter))}));
  TVL_MUST(test::rows::insert_game(db, {.id = "game_1",
                                        .name = "Game",
                                        .slug = "game",
                                        .root_path = game,
                                        .platform = "linux",
                                        .adapter_slug = "bench",
                                        .adapter_version = "1.0.0"}));
}

}  // namespace tvl::bench
