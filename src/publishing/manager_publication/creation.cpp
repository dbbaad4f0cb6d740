#include "publishing/manager_publication/creation.h"

#include <tuple>

#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/transaction_impl.h"
#include "publishing/manager_publication_auto/version_order.h"

namespace tvl::manager_publication {
namespace {

AppError blocked(std::string text) { return AppError::conflict(std::move(text)); }

using DuplicateRow = std::tuple<std::string, std::string, std::optional<std::int64_t>, std::optional<std::string>,
                                std::optional<std::int64_t>>;

}  // namespace

Result<PublicationRecord> create(const db::Db& db, const PublicationPreview& preview,
                                 const plugin_publish::MakerSite& site) {
  const auto preview_json = TVL_TRY(json::to_text(preview));
  auto conn = db.conn();
  return detail::in_immediate<PublicationRecord>(*conn, [&]() -> Result<PublicationRecord> {
    auto id = TVL_TRY(conn->query_optional<std::string>(
        "SELECT id FROM manager_publications WHERE digest=?1 AND state!='error' ORDER BY rowid DESC LIMIT 1",
        preview.digest));
    if (!id) {
      id = util::new_id(kIdPrefix);
      TVL_TRY(conn->execute(
          "INSERT INTO manager_publications(id,preview_json,digest,slug,version,target_plugin_id,state,created_at,updated_at)\n"
          "            VALUES(?1,?2,?3,?4,?5,?6,'intended',?7,?7)",
          *id, preview_json, preview.digest, preview.slug, preview.version, preview.target.release(), util::now()));
    }
    auto record = TVL_TRY(load(*conn, *id, site));
    if (!(record.preview == preview)) return std::unexpected(stale());
    return record;
  });
}

Result<void> check_duplicate(db::Connection& conn, const PublicationRecord& record,
                             const std::optional<PublishedPlugin>& owned) {
  const auto& p = record.preview;
  const auto rows = TVL_TRY(conn.query_all<DuplicateRow>(
      "SELECT state,version,target_plugin_id,json_extract(preview_json,'$.snapshot.credentialBinding'),\n"
      "                json_extract(remote_json,'$.id') FROM manager_publications\n"
      "         WHERE slug=?1 AND id<>?2 AND (state IN ('pending','unknown')\n"
      "            OR (state='completed' AND (?3 IS NULL OR version=?4)))",
      p.slug, record.id, p.target.release(), p.version));
  const std::optional<std::string> own_binding =
      p.snapshot ? std::optional<std::string>(p.snapshot->credential_binding) : std::nullopt;
  for (const auto& [state, version, target, binding, remote_id] : rows) {
    const auto plugin_of_row = remote_id ? remote_id : target;
    const bool same_plugin = owned && plugin_of_row && owned->id == *plugin_of_row;
    const bool concerns = !p.snapshot || same_plugin || (binding && binding == own_binding) ||
                          (!binding && state != "completed");
    if (!concerns) continue;
    if (state == "pending")
      return std::unexpected(blocked("该插件正在发布，请等待本次发布完成").keyed("publication.in_progress", {}));
    if (state == "unknown") {
      // Settled when the account's plugin already shows that release (or a
      // later one) and this publication goes above it.
      const bool settled = owned && binding && (!target || *target == owned->id) &&
                           plugins::validate_version(version) &&
                           automatic::version_cmp(version, owned->version) <= 0 &&
                           automatic::version_cmp(p.version, owned->version) > 0;
      if (settled) continue;
      return std::unexpected(
          blocked("该插件有尚未确认的发布，请打开发布记录查看状态").keyed("publication.unconfirmed_exists", {}));
    }
    if (state == "completed") {
      if (!owned)
        return std::unexpected(blocked("该插件已有发布记录，请重新预览并核对当前账号的插件归属")
                                   .keyed("publication.record_exists_check_owner", {}));
      if (!remote_id || *remote_id == owned->id) {
        return std::unexpected(
            blocked("该插件的此版本已发布，请重新预览新版本").keyed("publication.version_published", {}));
      }
      continue;
    }
    return std::unexpected(stale());
  }
  return {};
}

Result<PublicationRecord> approved(const db::Db& db, std::string_view id, std::string_view digest,
                                   const plugin_publish::MakerSite& site) {
  auto record = TVL_TRY(manager_publication::get_publication(db, id, site));
  if (!record.approved_digest || *record.approved_digest != digest) return std::unexpected(stale());
  if (record.state != PublicationState::Intended && record.state != PublicationState::Completed) {
    return std::unexpected(
        AppError::conflict("此发布不能重复发送，请打开发布记录查看状态").keyed("publication.no_resend", {}));
  }
  return record;
}

}  // namespace tvl::manager_publication
