#pragma once
// tvl::manager_publication creation — between a prepared preview and the
// remote call: `create` stores a preview as an "intended" record (or gives
// the record that already holds the same digest, so preparing the same
// content twice yields one record), `check_duplicate` refuses to claim a
// publication while another of the slug is running, uncertain or already
// done for this account, and `approved` loads a record for sending.
//
// Locks: `create` takes the database mutex for its immediate transaction;
// `check_duplicate` runs on the caller's locked connection inside the
// claim's transaction and only reads; `approved` locks only to load.

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "publishing/manager_publication/records.h"
#include "store/db/db.h"

namespace tvl::manager_publication {

// Reuses the newest record of the preview's digest not in "error", else
// inserts a new "intended" one with equal creation and change times; then
// loads it and requires its preview equal to `preview` (else `stale()`,
// nothing stored). The preview's `digest` must be its `checked_digest`.
Result<PublicationRecord> create(const db::Db& db, const PublicationPreview& preview,
                                 const plugin_publish::MakerSite& site);

// Nothing, or the Conflict of the first blocking row among the slug's other
// records: "该插件正在发布，请等待本次发布完成" (pending), "该插件有尚未确认的发布，
// 请打开发布记录查看状态" (unknown, unless the owned plugin shows it settled),
// "该插件已有发布记录，请重新预览并核对当前账号的插件归属" (completed, no plugin
// owned), "该插件的此版本已发布，请重新预览新版本" (completed to this plugin).
// Rows of another account (another binding and another remote plugin) are
// skipped. `owned` is the account's plugin of the slug, if any.
Result<void> check_duplicate(db::Connection& conn, const PublicationRecord& record,
                             const std::optional<PublishedPlugin>& owned);

// The record to send: approved with exactly `digest` (else `stale()`) and
// "intended" or "completed" (else Conflict "此发布不能重复发送，请打开发布记录查看状态").
Result<PublicationRecord> approved(const db::Db& db, std::string_view id, std::string_view digest,
                                   const plugin_publish::MakerSite& site);

}  // namespace tvl::manager_publication
