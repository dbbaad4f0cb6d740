#pragma once
// The application services the file, plan and game commands take, over a test
// world's environment, database, data folder and file engine.
#include <memory>

#include "ipc/commands/app_services.h"

namespace tvl::commands::test_world {

inline std::shared_ptr<AppServices> engine_services(const env::Env* env, const db::Db& db,
                                                    const storage::AppPaths& paths,
                                                    const transaction::FileEngine& engine) {
  auto services = std::make_shared<AppServices>();
  services->env = env;
  services->db = std::make_shared<db::Db>(db);
  services->paths = paths;
  services->file_engine = engine;
  return services;
}

}  // namespace tvl::commands::test_world
