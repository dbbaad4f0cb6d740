// read_file and read_dir: look at files inside the data folder and the
// registered roots without changing anything.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "platform/util/util.h"
#include "store/filesystem/filesystem.h"

namespace tvl::commands {
namespace {

// The roots a read may reach besides the data folder: every registered
// game's root and every user root, read afresh on each call.
Result<std::vector<std::filesystem::path>> registered_roots(const db::Db& db) {
  auto conn = db.conn();
  auto rows = TVL_TRY(conn->query_all<std::string>(
      "SELECT root_path FROM games UNION SELECT path FROM game_user_roots"));
  return std::vector<std::filesystem::path>(rows.begin(), rows.end());
}

// Seam: the file engine's resolve_file_path takes this over once it exists;
// until then the same guard runs over the layout and the registered roots.
Result<filesystem::GuardedResolver> resolver(const AppServices& services) {
  auto roots = TVL_TRY(registered_roots(*services.db));
  return filesystem::GuardedResolver(*services.paths, std::move(roots), false);
}

}  // namespace

void register_file_commands(Dispatcher& d) {
  d.add_async("read_file", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto path = TVL_ARG(c, c.text("path"));
    answer(c, blocking(c, state, [path](std::shared_ptr<AppServices> s) -> Result<filesystem::TextFile> {
             auto r = TVL_TRY(resolver(*s));
             return filesystem::read_file(r, path);
           }));
  });
  d.add_async("read_dir", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto path = TVL_ARG(c, c.text("path"));
    answer(c, blocking(c, state, [path](std::shared_ptr<AppServices> s) -> Result<std::vector<util::DirEntryInfo>> {
             auto r = TVL_TRY(resolver(*s));
             return filesystem::read_dir(r, path);
           }));
  });
}

}  // namespace tvl::commands
