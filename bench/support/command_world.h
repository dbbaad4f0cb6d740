#pragma once
// The world of the benchmarks that call IPC commands inline: a private
// temporary folder, the machine's environment over it, the managed state
// and a dispatcher holding the whole command table. A benchmark derives its
// world from this one, fills the folder and the state, then calls serve().
// The folder is removed with the world.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace tvl::bench {

// One call through `dispatcher`, whatever runs its work: its answer once it
// has answered.
inline tvl::commands::Reply call_and_wait(const tvl::commands::Dispatcher& dispatcher, const std::string& command,
                                          const std::string& payload) {
  std::promise<tvl::commands::Reply> done;
  auto answered = done.get_future();
  tvl::commands::Invocation inv;
  inv.command = command;
  inv.payload = payload;
  inv.resolve = [&done](tvl::commands::Reply r) { done.set_value(std::move(r)); };
  dispatcher.dispatch(std::move(inv));
  return answered.get();
}

struct CommandWorld {
  std::filesystem::path base;
  tvl::runtime::Runtime runtime;
  std::unique_ptr<tvl::env::Env> env;
  std::shared_ptr<tvl::commands::StateRegistry> states = std::make_shared<tvl::commands::StateRegistry>();
  std::optional<tvl::commands::Dispatcher> dispatcher;

  // `name` starts the temporary folder's name.
  explicit CommandWorld(std::string_view name) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
    base = std::filesystem::canonical(templ);
    env = tvl::env::make_system_env(base, runtime);
  }
  CommandWorld(const CommandWorld&) = delete;
  CommandWorld& operator=(const CommandWorld&) = delete;
  ~CommandWorld() {
    dispatcher.reset();
    states.reset();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  // The commands' services over `db` and a file engine over `layout` as
  // managed state, then serve().
  void serve_files(tvl::db::Db db, const tvl::storage::AppPaths& layout) {
    auto services = std::make_shared<tvl::commands::AppServices>();
    services->db = std::make_shared<tvl::db::Db>(db);
    services->paths = layout;
    services->file_engine.emplace(std::move(db), layout, *env);
    states->manage(services);
    serve();
  }

  // The dispatcher over the state as it stands, answering inline.
  void serve() {
    dispatcher.emplace(states, nullptr, nullptr);
    tvl::commands::register_commands(*dispatcher);
  }
};

}  // namespace tvl::bench
