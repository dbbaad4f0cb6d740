#pragma once
// tvl::manager_catalog previews: nothing from the catalog reaches the disk
// without one. A preview fetches the two files of a release, parses them as
// an adapter package for the entry's slug, checks that the package is the
// release the entry announced (version, name, platforms in order, Steam app
// id), hashes both texts and adds the installed version and the display
// block. It is a value: the import, the install and the start-up update
// take it over.
//
// Blocking (network, one database read); nothing is written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "files/transaction/engine.h"
#include "games/plugins/plugins.h"
#include "publishing/manager_catalog/catalog.h"
#include "publishing/manager_catalog/client.h"
#include "publishing/plugin_workflow/content.h"
#include "publishing/plugin_workflow/desktop/catalog_deploy.h"

namespace tvl::manager_catalog {

// The listing text and cover of a release.
struct ReleaseDisplay {
  std::string description;              // "" when only a cover is known
  std::optional<std::string> coverUrl;

  // Nothing when the skill file has no display block and there is no cover.
  static std::optional<ReleaseDisplay> from_release(std::optional<std::string> cover_url,
                                                    std::string_view skill_markdown);
};
void json_write(json::Writer& w, const ReleaseDisplay& display);

struct CatalogPreview {
  std::string gameName;
  CatalogPlugin plugin;
  std::string source;
  std::string adapterJson;
  std::string skillMarkdown;
  plugin_workflow::PackageHashes hashes;
  std::vector<plugins::mcp::PluginMcpServer> mcpServers;
  std::optional<std::string> installedVersion;
  std::optional<ReleaseDisplay> display;

  // What the plugin workflow deploys of it.
  plugin_workflow::desktop::CatalogRelease release() const;
};
void json_write(json::Writer& w, const CatalogPreview& preview);

// Builds the preview of one catalog entry; `installedVersion` stays empty.
Result<CatalogPreview> preview_release(const CatalogClient& client, CatalogPlugin entry, std::string_view game_name);
// The preview of the release named by its plugin and release ids, with the
// installed version of its slug.
Result<CatalogPreview> preview(const CatalogClient& client, const transaction::FileEngine& engine,
                               std::string_view plugin_id, std::string_view release_id);
// The same with a client of the given options, dropped afterwards.
Result<CatalogPreview> preview(const CatalogOptions& options, const transaction::FileEngine& engine,
                               std::string_view plugin_id, std::string_view release_id);

}  // namespace tvl::manager_catalog
