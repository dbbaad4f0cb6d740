// The catalog page's commands: browse the maker's plugin catalog, read a
// release's display, preview a release, import it as a reviewed draft and
// install one that is not installed yet.
//
// Each operation builds its own catalog client and blocks for its requests
// and its file and database work, so each runs as one closure on the
// blocking pool; the client ends its requests when the application quits. The install is bound to the preview the user saw: the page
// sends that preview's `hashes`, and files fetched now that differ are the
// catalog's conflict before anything is written. Its usage event is queued
// once, from the operation's success hook, never for a failed install.
#include <memory>
#include <optional>
#include <string>

#include "ipc/commands/groups_impl.h"
#include "ipc/commands/plan_event.h"
#include "ipc/commands/shell_services.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/manager_catalog/operations.h"
#include "publishing/manager_catalog/preview.h"
#include "publishing/plugin_workflow/content.h"

namespace tvl::commands {
namespace {

namespace mc = manager_catalog;

// The catalog that start-up registered (its configured origin), else the
// built-in one. Not a state of the table: the commands that take none run
// all the same.
mc::CatalogOptions catalog_of(const Call& c) {
  auto registered = c.state<mc::CatalogOptions>("catalog");
  return registered ? **registered : mc::CatalogOptions{};
}

}  // namespace

void register_catalog_commands(Dispatcher& d) {
  d.add_async("install_manager_plugin", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto plugin_id = TVL_ARG(c, c.text("pluginId"));
    auto release_id = TVL_ARG(c, c.text("releaseId"));
    auto hashes = TVL_ARG(c, c.typed<plugin_workflow::PackageHashes>("hashes"));
    const auto options = catalog_of(c);
    const auto analytics = analytics_of(c);
    const std::function<void()> on_installed = [analytics] {
      if (analytics && analytics->enabled()) analytics->track(kPluginInstalled);
    };
    auto installed = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<Result<void>> {
      const auto engine = file_engine(*s);
      if (!engine) return Result<void>(std::unexpected(engine.error()));
      return mc::install(mc::CatalogClient(options, c.quit_token()), *engine, plugin_id, release_id, hashes,
                         on_installed);
    });
    if (!installed) return c.reject_error(AppError::other("安装云插件失败"));
    answer(c, std::move(*installed));
  });
  d.add_async("prepare_manager_plugin_import", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto plugin_id = TVL_ARG(c, c.text("pluginId"));
    auto release_id = TVL_ARG(c, c.text("releaseId"));
    const auto options = catalog_of(c);
    auto imported = blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<Result<mc::CatalogImport>> {
      const auto engine = file_engine(*s);
      if (!engine) return Result<mc::CatalogImport>(std::unexpected(engine.error()));
      return mc::prepare_import(mc::CatalogClient(options, c.quit_token()), *engine, plugin_id, release_id);
    });
    if (!imported) return c.reject_error(AppError::other("准备云插件草稿失败"));
    answer(c, std::move(*imported));
  });
  d.add_async("get_manager_plugin_display", [](Call& c) {
    auto release_id = TVL_ARG(c, c.text("releaseId"));
    answer(c, blocking(c, catalog_of(c), [&](mc::CatalogOptions options) {
             return mc::release_display(options, release_id, c.quit_token());
           }));
  });
  d.add_async("preview_manager_plugin", [](Call& c) {
    auto state = TVL_ARG(c, c.state<AppServices>("state"));
    auto plugin_id = TVL_ARG(c, c.text("pluginId"));
    auto release_id = TVL_ARG(c, c.text("releaseId"));
    const auto options = catalog_of(c);
    answer(c, blocking(c, state, [&](std::shared_ptr<AppServices> s) -> Result<mc::CatalogPreview> {
             return mc::preview(mc::CatalogClient(options, c.quit_token()), TVL_TRY(file_engine(*s)), plugin_id, release_id);
           }));
  });
  d.add_async("list_manager_plugin_games", [](Call& c) {
    auto query = TVL_ARG(c, c.optional_text("query"));
    answer(c, blocking(c, catalog_of(c), [&](mc::CatalogOptions options) {
             return mc::search(options, query.value_or(std::string()), c.quit_token());
           }));
  });
}

}  // namespace tvl::commands
