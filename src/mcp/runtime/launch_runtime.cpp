/*
 * Adapts the bundled runtime to the client's LaunchRuntime interface. The factory binds a bundle
 * and a worker pool into one shared const object; its prepare_root yields the directory that the
 * command methods then take as `root`.
 */
#include "mcp/runtime/launch_runtime.h"

#include <string>
#include <utility>
#include <vector>

namespace tvl::mcp::runtime {

namespace {

class BundledLaunch final : public client::LaunchRuntime {
 public:
  BundledLaunch(McpRuntime bundle, tvl::runtime::Runtime& pool) : bundle_(std::move(bundle)), pool_(&pool) {}

  Result<std::filesystem::path> prepare_root(const tvl::runtime::CancellationToken& token) const override {
    return bundle_.prepare_root(*pool_, token, Selector::Root);
  }

  Result<process::Command> bundled_command(const std::filesystem::path& root, client::Launcher launcher,
                                           const std::optional<std::string>& app_path) const override {
    // The qualification is needed: inside the class the plain name finds this method, not the free
    // function.
    return runtime::bundled_command(launcher, root, app_path);
  }

  Result<process::Command> browser_node(const std::filesystem::path& root, std::string_view script) const override {
    // Passes no environment lookup, so the allow-listed variables come from this process's own
    // environment.
    return runtime::browser_node(root, script);
  }

  Result<void> verify_files(const std::vector<std::filesystem::path>& paths) const override {
    return runtime::verify_files(paths);
  }

 private:
  McpRuntime bundle_;
  // Not owned.
  tvl::runtime::Runtime* pool_;
};

}  // namespace

std::shared_ptr<const client::LaunchRuntime> launch_runtime(McpRuntime bundle, tvl::runtime::Runtime& pool) {
  return std::make_shared<const BundledLaunch>(std::move(bundle), pool);
}

}  // namespace tvl::mcp::runtime
