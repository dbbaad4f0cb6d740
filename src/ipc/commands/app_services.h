#pragma once
// tvl::commands — `AppServices`, the managed state most commands take.
//
// Start-up builds one and registers it once the database, the layout and the
// file engine exist (the shell's services component); commands find it by
// type. Its fields are set before registration and read-only afterwards, so
// any thread may read them; what they point to keeps its own locking.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/transaction/engine.h"
#include "store/db/db.h"
#include "store/storage/storage.h"

namespace tvl::env {
class Env;
}
namespace tvl::install_dependencies {
class DesktopDependencyOperations;
}
namespace tvl::download_tasks {
class DownloadTasks;
}
namespace tvl::mcp::mcp_connections {
class McpConnections;
}

namespace tvl::commands {

struct AppServices {
  // The machine the core runs on (clock, disk space, resource directory);
  // it outlives every component.
  const env::Env* env = nullptr;
  // The database handle and the layout, shared with the file engine.
  std::shared_ptr<db::Db> db;
  std::optional<storage::AppPaths> paths;
  // The one handle through which file-changing features apply reviewed plans.
  std::optional<transaction::FileEngine> file_engine;
  // The display text of a failed start-up recovery of file transactions.
  std::optional<std::string> recovery_error;
  // The ids of the file transactions rolled back at start-up, and of those
  // start-up could not undo in full (not fully undone).
  std::vector<std::string> recovered_transactions;
  std::vector<std::string> partly_recovered_transactions;
  // The registry of MCP client connections.
  std::shared_ptr<mcp::mcp_connections::McpConnections> connections;
  // The running dependency checks and graph reviews the page may cancel by
  // its operation id.
  std::shared_ptr<install_dependencies::DesktopDependencyOperations> dependency_operations;
  // The page's running downloads by its task ids, one registry per process.
  std::shared_ptr<download_tasks::DownloadTasks> download_tasks;
};

}  // namespace tvl::commands
