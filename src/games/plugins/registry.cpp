// The read side of the plugin registry (the `plugins` table).

#include <fmt/format.h>

#include "games/plugins/plugins.h"

namespace tvl::plugins {

// Reads registered plugins from the database, either as a list for display or as one adapter ready
// for use. The two paths treat a bad stored manifest differently: list_plugins still lists the row
// but without its cover and server names, while adapter_for refuses it with an error. adapter_for
// only takes a connection and leaves the checks to adapter_for_from, which callers already holding
// a connection can use directly. matches_registered_adapter compares manifests by content and does
// not touch the database.
void json_write(json::Writer& w, const PluginInfo& v) {
  w.begin_object()
      .field("slug", v.slug)
      .field("name", v.name)
      .field("gameName", v.game_name)
      .field("version", v.version)
      .field("description", v.description)
      .field("source", v.source)
      .field("hasCloudEvidence", v.has_cloud_evidence)
      .field("enabled", v.enabled)
      .field("validated", v.validated)
      .field("installPath", v.install_path)
      .field("coverUrl", v.cover_url)
      .field("updatedAt", v.updated_at);
  // The key is left out when there are no names, so a reader of this JSON must treat its absence
  // as an empty list.
  if (!v.mcp_server_names.empty()) w.field("mcpServerNames", v.mcp_server_names);
  w.end_object();
}

namespace {

// A publication counts as evidence only when the catalog's stored answer
// confirms the very slug, version and release it was approved for.
constexpr std::string_view kListSql = R"SQL(
SELECT p.slug, p.name, p.game_name, p.version, p.description, p.source, p.enabled, p.validated,
       p.install_path, p.adapter_json,
       EXISTS (
         SELECT 1 FROM manager_publications AS m
         WHERE m.slug = p.slug AND m.state = 'completed' AND m.approved_digest = m.digest
           AND CASE WHEN json_valid(m.remote_json) THEN
             json_extract(m.remote_json, '$.slug') = m.slug
             AND json_extract(m.remote_json, '$.version') = m.version
             AND json_type(m.remote_json, '$.id') = 'integer'
             AND json_extract(m.remote_json, '$.id') > 0
             AND (m.target_plugin_id IS NULL OR m.target_plugin_id = json_extract(m.remote_json, '$.id'))
             AND json_type(m.remote_json, '$.releaseId') = 'integer'
             AND json_extract(m.remote_json, '$.releaseId') > 0
           ELSE 0 END
       ),
       CASE WHEN p.validated THEN p.package_updated_at END
FROM plugins AS p
ORDER BY p.name, p.slug
)SQL";

// Booleans are integers; NULL or another storage class is a read failure.
Result<bool> read_bool(const db::Statement& st, int column) { return st.get<bool>(column); }

}  // namespace

// The column numbers below are positions in the SELECT list of kListSql, so adding or moving a
// column there means renumbering here. A column that cannot be read fails the whole list, not just
// its row.
Result<std::vector<PluginInfo>> list_plugins(const db::Db& db) {
  auto conn = db.conn();
  auto st = TVL_TRY(conn->prepare(kListSql));
  std::vector<PluginInfo> out;
  while (TVL_TRY(st.step())) {
    PluginInfo info;
    info.slug = TVL_TRY(st.get<std::string>(0));
    info.version = TVL_TRY(st.get<std::string>(3));
    info.validated = TVL_TRY(read_bool(st, 7));
    // A row not marked validated never has its manifest opened, so it is listed with no cover and
    // no server names.
    if (info.validated) {
      auto stored = TVL_TRY(st.get<std::optional<std::string>>(9));
      if (stored) {
        auto manifest = read_manifest(*stored);
        // The manifest counts only if it parses and names the same slug and version as the row.
        // With version 1.2.0 in the row and 1.1.0 in the JSON, the row is still listed, but
        // nothing is taken from the JSON.
        if (manifest && manifest->slug == info.slug && manifest->version == info.version) {
          // The URL is checked again on each listing, since read_manifest does not validate it.
          if (manifest->cover_url && valid_cover_url(*manifest->cover_url)) info.cover_url = manifest->cover_url;
          for (const auto& server : manifest->mcp_servers) info.mcp_server_names.push_back(server.name);
        }
      }
    }
    info.name = TVL_TRY(st.get<std::string>(1));
    info.game_name = TVL_TRY(st.get<std::string>(2));
    info.description = TVL_TRY(st.get<std::string>(4));
    info.source = TVL_TRY(st.get<std::string>(5));
    info.has_cloud_evidence = TVL_TRY(read_bool(st, 10));
    info.enabled = TVL_TRY(read_bool(st, 6));
    info.install_path = TVL_TRY(st.get<std::string>(8));
    // The query yields NULL here for rows that are not validated, hence the optional.
    info.updated_at = TVL_TRY(st.get<std::optional<std::string>>(11));
    out.push_back(std::move(info));
  }
  return out;
}

// The checks run from cheap to costly: slug form, row, flags, then parsing and validation. The
// first that fails decides the error.
Result<GameAdapter> adapter_for_from(db::Connection& conn, std::string_view slug) {
  TVL_TRY(validate_slug(slug));
  auto st = TVL_TRY(conn.prepare("SELECT adapter_json,enabled,validated,version FROM plugins WHERE slug=?1"));
  TVL_TRY(st.bind(1, slug));
  if (!TVL_TRY(st.step()))
    return fail(AppError::not_found(fmt::format("适配包: {}", slug)).keyed("adapter.not_found", {{"slug", std::string(slug)}}));
  const auto text = TVL_TRY(st.get<std::string>(0));
  const bool enabled = TVL_TRY(read_bool(st, 1));
  const bool validated = TVL_TRY(read_bool(st, 2));
  const auto version = TVL_TRY(st.get<std::string>(3));
  // A disabled or unvalidated plugin gives a denied error, distinct from not_found for an unknown
  // slug, and its JSON is not parsed.
  if (!enabled || !validated)
    return fail(AppError::denied(fmt::format("适配包未启用或未验证: {}", slug))
                    .keyed("adapter.not_enabled", {{"slug", std::string(slug)}}));
  GameAdapter adapter = TVL_TRY(read_manifest(text));
  TVL_TRY(adapter.validate());
  // The row and its JSON each state an identity, and both must agree before the adapter is handed
  // out.
  if (adapter.slug != slug || adapter.version != version) return fail(invalid("数据库适配包身份与声明不一致"));
  return adapter;
}

Result<GameAdapter> adapter_for(const db::Db& db, std::string_view slug) {
  auto conn = db.conn();
  return adapter_for_from(*conn, slug);
}

// Both sides are turned into sorted values from the parsed struct, so spacing and key order in the
// registered text make no difference, while the order of array items still does. Empty text means
// no match; text that does not parse is an error, not false.
Result<bool> matches_registered_adapter(std::string_view registered, const GameAdapter& adapter) {
  if (registered.empty()) return false;
  GameAdapter stored = TVL_TRY(read_manifest(registered));
  auto a = TVL_TRY(manifest_value(stored));
  auto b = TVL_TRY(manifest_value(adapter));
  return a == b;
}

}  // namespace tvl::plugins
