#include "publishing/manager_publication/records.h"

#include <tuple>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/util/util.h"
#include "publishing/manager_publication/transaction_impl.h"
#include "publishing/plugin_publish/records.h"
#include "publishing/plugin_workflow/draft_cleanup/cleanup.h"

namespace tvl::manager_publication {
namespace {

constexpr std::string_view kLog = "tvl::manager_publication";
constexpr std::string_view kStates[] = {"intended", "pending", "unknown", "completed", "error"};

using Row = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::int64_t>,
                       std::optional<std::string>, std::string, std::optional<std::string>, std::string, std::string>;

// The record load; the receipt cap applies inside SQL, so an oversized
// receipt comes out as "" (which no receipt reader accepts) without being
// copied out.
constexpr std::string_view kLoad =
    "SELECT preview_json,\n"
    "                digest,slug,version,target_plugin_id,approved_digest,state,\n"
    "                CASE WHEN length(CAST(remote_json AS BLOB))<=524288 THEN remote_json\n"
    "                     WHEN remote_json IS NULL THEN NULL ELSE '' END,created_at,updated_at\n"
    "           FROM manager_publications WHERE id=?1";

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> json_variants(PublicationState) { return kStates; }

std::string_view to_text(PublicationState state) { return kStates[static_cast<std::size_t>(state)]; }

Result<PublicationState> state_from(json::Node in) {
  if (in.value().is_object()) {
    const auto& members = in.value().members();
    if (members.size() == 1 && members[0].value.is_null()) {
      for (std::size_t i = 0; i < std::size(kStates); ++i) {
        if (members[0].key == kStates[i]) return static_cast<PublicationState>(i);
      }
    }
    return std::unexpected(AppError::json("invalid publication state"));
  }
  PublicationState state{};
  TVL_TRY(json::read_into(in, state));
  return state;
}

Result<void> validate_id(std::string_view id) {
  constexpr std::size_t kPrefix = kIdPrefix.size() + 1;
  if (id.size() != kPrefix + 32 || !id.starts_with(kIdPrefix) || id[kIdPrefix.size()] != '_' ||
      !is_lower_hex(id.substr(kPrefix))) {
    return std::unexpected(AppError::invalid("管理器插件发布记录 ID 无效").keyed("publication.manager_id_invalid", {}));
  }
  return {};
}

Result<void> json_read(json::Node in, PublicationRecord& out) {
  json::ObjectReader r(in, "PublicationRecord");
  r.required("id", out.id)
      .required("preview", out.preview)
      .optional("approvedDigest", out.approved_digest)
      .required_with("state", [&out](json::Node n) -> Result<void> {
        out.state = TVL_TRY(state_from(n));
        return {};
      })
      .optional("remote", out.remote)
      .required("createdAt", out.created_at)
      .required("updatedAt", out.updated_at);
  return r.finish();
}

void json_write(json::Writer& w, const PublicationRecord& v) {
  w.begin_object()
      .field("id", v.id)
      .field("preview", v.preview)
      .field("approvedDigest", v.approved_digest)
      .field("state", to_text(v.state))
      .field("remote", v.remote)
      .field("createdAt", v.created_at)
      .field("updatedAt", v.updated_at)
      .end_object();
}

Result<PublicationRecord> load(db::Connection& conn, std::string_view id, const plugin_publish::MakerSite& site) {
  TVL_TRY(validate_id(id));
  auto row = TVL_TRY(conn.query_optional<Row>(kLoad, id));
  if (!row)
    return std::unexpected(AppError::not_found("管理器插件发布记录").keyed("publication.manager_record_not_found", {}));
  auto& [preview_json, digest, slug, version, target_id, approved, state_text, remote_json, created_at, updated_at] =
      *row;
  auto preview = json::from_text<PublicationPreview>(preview_json);
  if (!preview) return std::unexpected(stale());
  auto state = json::from_value<PublicationState>(json::Value(state_text));
  if (!state) return std::unexpected(stale());
  std::optional<PublishedPlugin> remote;
  if (remote_json) {
    auto receipt = json::from_text<PublishedPlugin>(*remote_json);
    if (!receipt) return std::unexpected(stale());
    remote = std::move(*receipt);
  }
  const auto recomputed = TVL_TRY(preview->checked_digest(site));
  if (recomputed != preview->digest) return std::unexpected(stale());
  // The columns are copies of the preview.
  if (digest != preview->digest || slug != preview->slug || version != preview->version ||
      target_id != preview->target.release()) {
    return std::unexpected(stale());
  }
  // Approval: required past "intended", and always of the record's digest.
  if (!approved && *state != PublicationState::Intended) return std::unexpected(stale());
  if (approved && *approved != digest) return std::unexpected(stale());
  // A receipt exactly when completed, and one that fits the preview.
  if (remote.has_value() != (*state == PublicationState::Completed)) return std::unexpected(stale());
  if (remote && !matches_receipt(*remote, *preview)) return std::unexpected(stale());

  PublicationRecord record;
  record.id = std::string(id);
  record.preview = std::move(*preview);
  record.approved_digest = std::move(approved);
  record.state = *state;
  record.remote = std::move(remote);
  record.created_at = std::move(created_at);
  record.updated_at = std::move(updated_at);
  return record;
}

Result<PublicationRecord> get_publication(const db::Db& db, std::string_view id,
                                          const plugin_publish::MakerSite& site) {
  auto conn = db.conn();
  return manager_publication::load(*conn, id, site);
}

Result<std::vector<PublicationRecord>> list_publications(const db::Db& db, const std::optional<std::string>& before,
                                                         const plugin_publish::MakerSite& site) {
  auto conn = db.conn();
  const auto ids = TVL_TRY(conn->query_all<std::string>(
      "SELECT id FROM manager_publications\n"
      "        WHERE ?1 IS NULL OR rowid < (SELECT rowid FROM manager_publications WHERE id=?1)\n"
      "        ORDER BY rowid DESC LIMIT 50",
      before));
  return plugin_publish::loaded_page<PublicationRecord>(
      ids, [&](const std::string& id) { return manager_publication::load(*conn, id, site); },
      [](const std::string& id, const AppError& error) {
        TVL_WARN(kLog, {{"id", id}, {"error", error.display()}}, "publication record left out");
      });
}

Result<PublicationRecord> transition(const transaction::FileEngine& engine, const PublicationRecord& expected,
                                     std::string_view state, const std::optional<PublishedPlugin>& receipt,
                                     const plugin_publish::MakerSite& site) {
  auto record = [&]() -> Result<PublicationRecord> {
    auto conn = engine.db().conn();
    return detail::in_immediate<PublicationRecord>(*conn, [&]() -> Result<PublicationRecord> {
      auto current = TVL_TRY(manager_publication::load(*conn, expected.id, site));
      if (!(current == expected)) return std::unexpected(stale());
      std::optional<std::string> receipt_json;
      if (receipt) receipt_json = TVL_TRY(json::to_text(*receipt));
      TVL_TRY(conn->execute("UPDATE manager_publications SET state=?2,remote_json=?3,updated_at=?4 WHERE id=?1",
                            expected.id, std::string(state), receipt_json, util::now()));
      return manager_publication::load(*conn, expected.id, site);
    });
  }();
  if (!record) return record;
  if (record->state == PublicationState::Completed) {
    if (const auto* draft = record->preview.source.draft()) {
      plugin_workflow::draft_cleanup::cleanup_consumed_agent_drafts(engine, draft->draft_id);
    }
  }
  return record;
}

UnknownOnDrop::~UnknownOnDrop() {
  if (!armed_) return;
  auto conn = db_.conn();
  (void)conn->execute("UPDATE manager_publications SET state='unknown',updated_at=?2 WHERE id=?1 AND state='pending'",
                      id_, util::now());
}

Result<std::int64_t> recover_pending_publications(const db::Db& db) {
  auto conn = db.conn();
  return conn->execute("UPDATE manager_publications SET state='unknown',updated_at=?1 WHERE state='pending'",
                       util::now());
}

}  // namespace tvl::manager_publication
