#pragma once
// tvl::manager_publication::automatic confirmation — what the automatic
// publication reads back from the catalog: the account's one plugin of a
// slug, the highest version this application completed for a plugin, and
// the confirmation of a send whose outcome is uncertain. An uncertain send
// is settled only by the account's own plugin list, never by sending
// again, because sending twice publishes twice under the user's name.
//
// The preparation (`prepare_automatic`, preparation.h) reads the account
// through `owned_slug` and the floor through `higher_confirmed_version`;
// the send (`publish_approved`, publishing.h) looks the owned plugin up
// again and runs `confirm_with` once, for a bounded time, on an unknown
// outcome; the reconciliation (reconciliation.h) runs it on request.
//
// These live beside the records rather than in the automatic module's own
// folder because they read and move records; the automatic module stays
// below the records, whose digest calls its snapshot rules.
//
// Blocking: remote calls on the caller's transport; the database mutex for
// one statement (`higher_confirmed_version`) or the transition.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/preview.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_remote/remote.h"
#include "store/db/db.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication::automatic {

// Pages of the account's plugins read by `owned_slug`, and how many.
inline constexpr std::uint32_t kOwnPageSize = 100;
inline constexpr std::uint32_t kMaxOwnPages = 50;

// The account's plugin of `slug`, or none: pages of 100 from offset 0 until
// a page holds fewer; the token looked at before each page and after the
// last (Cancelled). A page that does not read, is over 100, holds an
// invalid plugin or an id twice, an id already seen on an earlier page, a
// last page (the `max_pages`th) that is still full, or an offset that would
// leave 32 bits: `unavailable()`. Two plugins of the slug: Conflict
// "Brennix账号下有多个相同 slug 的插件，请核对后重新预览". Call errors pass
// through. None therefore means the whole account was read.
Result<std::optional<PublishedPlugin>> owned_slug(const Remote& remote, std::string_view slug,
                                                  const runtime::CancellationToken& token,
                                                  std::uint32_t max_pages = kMaxOwnPages);

// The highest version recorded "completed" for `plugin` (its slug, and a
// stored receipt of its id) when above its current version; else none. A
// stored version that is not valid fails the lookup with its error.
Result<std::optional<std::string>> higher_confirmed_version(const db::Db& db, const PublishedPlugin& plugin);

// For an "unknown" record of the automatic flow: the binding proven, the
// account's plugin of the slug found and matching the preview (tag sets
// compared by key), its stored texts byte-equal to the preview's two files
// with the same tag set, the plugin found again with the same id and
// release, the binding proven again, the token not cancelled; then the
// record moved to "completed" with the second receipt. None when the
// catalog does not prove the publication (the record unchanged); a record
// in another state gives none without a call. A preview without snapshot:
// Conflict "请使用最新流程重新预览此插件发布".
Result<std::optional<PublicationRecord>> confirm_with(const transaction::FileEngine& engine,
                                                      const settings::Settings& settings, const Remote& remote,
                                                      const PublicationRecord& record,
                                                      const runtime::CancellationToken& token,
                                                      const plugin_publish::MakerSite& site);

// What `confirm_or_absent` found: the completed record, or none; then
// `absent` when the record is a first publication and the account, read
// whole, holds no plugin of its slug (the send never arrived).
struct Confirmation {
  std::optional<PublicationRecord> record;
  bool absent = false;
};
// `confirm_with`, telling an account without the plugin apart from one
// that does not prove it.
Result<Confirmation> confirm_or_absent(const transaction::FileEngine& engine, const settings::Settings& settings,
                                       const Remote& remote, const PublicationRecord& record,
                                       const runtime::CancellationToken& token,
                                       const plugin_publish::MakerSite& site);

}  // namespace tvl::manager_publication::automatic
