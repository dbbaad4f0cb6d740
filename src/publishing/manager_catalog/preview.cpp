#include "publishing/manager_catalog/preview.h"

#include <utility>

#include "publishing/publication_copy/display.h"

namespace tvl::manager_catalog {

std::optional<ReleaseDisplay> ReleaseDisplay::from_release(std::optional<std::string> cover_url,
                                                           std::string_view skill_markdown) {
  std::optional<std::string> text = publication_copy::read_display(skill_markdown);
  if (!text && !cover_url) return std::nullopt;
  return ReleaseDisplay{text.value_or(std::string()), std::move(cover_url)};
}

void json_write(json::Writer& w, const ReleaseDisplay& d) {
  w.begin_object().field("description", d.description).key("coverUrl");
  if (d.coverUrl) {
    w.value(*d.coverUrl);
  } else {
    w.null();
  }
  w.end_object();
}

plugin_workflow::desktop::CatalogRelease CatalogPreview::release() const {
  return {plugin.id, plugin.slug, plugin.version, plugin_workflow::Content{adapterJson, skillMarkdown, hashes}};
}

void json_write(json::Writer& w, const CatalogPreview& p) {
  w.begin_object()
      .field("gameName", p.gameName)
      .field("plugin", p.plugin)
      .field("source", p.source)
      .field("adapterJson", p.adapterJson)
      .field("skillMarkdown", p.skillMarkdown)
      .field("hashes", p.hashes)
      .field("mcpServers", p.mcpServers)
      .key("installedVersion");
  if (p.installedVersion) {
    w.value(*p.installedVersion);
  } else {
    w.null();
  }
  w.key("display");
  if (p.display) {
    w.value(*p.display);
  } else {
    w.null();
  }
  w.end_object();
}

Result<CatalogPreview> preview_release(const CatalogClient& client, CatalogPlugin entry, std::string_view game_name) {
  auto files = TVL_TRY(client.release_files(entry.releaseId));
  auto package = TVL_TRY(plugins::parse_package(entry.slug, files.adapterJson, files.skillMarkdown));
  const plugins::GameAdapter& adapter = package.adapter;
  auto display = ReleaseDisplay::from_release(adapter.cover_url, files.skillMarkdown);
  if (adapter.version != entry.version || adapter.name != entry.name || adapter.platforms != entry.platforms ||
      adapter.steam_app_id.value_or(std::string()) != entry.steamAppId) {
    return std::unexpected(
        AppError::conflict("云端目录与指定版本的适配包或 Skill 声明不一致").keyed("catalog.release_mismatch", {}));
  }
  CatalogPreview out;
  out.gameName = adapter.game_name ? *adapter.game_name : std::string(game_name);
  out.source = client.source_page();
  out.hashes = plugin_workflow::PackageHashes::of(files.adapterJson, files.skillMarkdown);
  out.mcpServers = adapter.mcp_servers;
  out.display = std::move(display);
  out.adapterJson = std::move(files.adapterJson);
  out.skillMarkdown = std::move(files.skillMarkdown);
  out.plugin = std::move(entry);
  return out;
}

Result<CatalogPreview> preview(const CatalogClient& client, const transaction::FileEngine& engine,
                               std::string_view plugin_id, std::string_view release_id) {
  if (!positive_id(plugin_id) || !positive_id(release_id)) {
    return std::unexpected(AppError::invalid("云插件 ID 与版本 ID 必须是正整数").keyed("catalog.ids_invalid", {}));
  }
  auto listing = TVL_TRY(client.games());
  const CatalogPlugin* found = nullptr;
  std::string game_name;
  for (const CatalogGame& game : listing.games) {
    for (const CatalogPlugin& plugin : game.plugins) {
      if (plugin.id == plugin_id && plugin.releaseId == release_id) {
        found = &plugin;
        game_name = game.name;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    if (listing.skippedEntries > 0) {
      const std::string count = std::to_string(listing.skippedEntries);
      return std::unexpected(
          AppError::not_found("未找到可用的所选版本，目录有 " + count + " 项数据无效或不兼容，请刷新目录")
              .keyed("catalog.release_unavailable_skipped", {{"count", count}}));
    }
    return std::unexpected(AppError::not_found("所选云插件版本已更新、已下架或不存在，请刷新目录")
                               .keyed("catalog.release_unavailable", {}));
  }
  auto out = TVL_TRY(preview_release(client, *found, game_name));
  {
    auto conn = engine.db().conn();
    out.installedVersion =
        TVL_TRY(conn->query_optional<std::string>("SELECT version FROM plugins WHERE slug=?1", out.plugin.slug));
  }
  return out;
}

Result<CatalogPreview> preview(const CatalogOptions& options, const transaction::FileEngine& engine,
                               std::string_view plugin_id, std::string_view release_id) {
  CatalogClient client(options);
  return preview(client, engine, plugin_id, release_id);
}

}  // namespace tvl::manager_catalog
