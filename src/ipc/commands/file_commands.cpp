// read_file and read_dir: look at files inside the data folder and the
// registered roots without changing anything.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/transaction/engine.h"
#include "ipc/commands/app_services.h"
#include "ipc/commands/groups_impl.h"
#include "platform/util/util.h"
#include "store/filesystem/filesystem.h"

namespace tvl::commands {
namespace {

// The reads resolve through the file engine's guard on the stored handle
// (no local authority): the data folder and the registered roots, read
// afresh on each call.
class EngineResolver final : public filesystem::PathResolver {
 public:
  explicit EngineResolver(transaction::FileEngine engine) : engine_(std::move(engine)) {}
  Result<std::filesystem::path> resolve_file_path(std::string_view path) const override {
    return engine_.resolve_file_path(std::filesystem::path(std::string(path)));
  }

 private:
  transaction::FileEngine engine_;
};

}  // namespace

void register_file_commands(Dispatcher& d) {
  d.add_async("read_file", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto path = TVL_ARG(c, c.text("path"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<filesystem::TextFile> {
             return filesystem::read_file(EngineResolver(TVL_TRY(file_engine(*s))), path);
           }));
  });
  d.add_async("read_dir", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto path = TVL_ARG(c, c.text("path"));
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<std::vector<util::DirEntryInfo>> {
             return filesystem::read_dir(EngineResolver(TVL_TRY(file_engine(*s))), path);
           }));
  });
}

}  // namespace tvl::commands
