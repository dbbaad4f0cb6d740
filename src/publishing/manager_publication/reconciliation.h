#pragma once
// tvl::manager_publication reconciliation — settles, on the user's request,
// a record whose send has an unknown outcome. The record becomes
// "completed" only when the account's own plugins show the publication
// exactly as it was approved (plugin, version, tags and file texts), with
// the catalog's current description as receipt. Nothing is ever sent, and
// missing, partial or ambiguous evidence answers "unconfirmed" with the
// record unchanged.
//
// The one way out of "unknown" other than the catalog's proof: a first
// publication whose send never reached the account (the application was
// killed after the claim, say) would block its slug for good. When the
// whole account has been read and holds no plugin of its slug, the
// reconciliation answers "absent", and the user may then mark the record
// as not published (`mark_unpublished`), which makes it "error" so that the
// slug can be prepared and sent again. The mark reads the account again
// itself: an earlier answer is never taken as the proof, so a plugin that
// arrived meanwhile keeps the record unknown for the reconciliation to
// confirm. Nothing is ever sent by either.
//
// Records of the automatic flow (a preview with a snapshot) are confirmed
// by `automatic::confirm_with` over a connection bound to the preview's
// key; all others by the account search of `reconcile_with`.
//
// The IPC commands `reconcile_manager_publication` and
// `mark_manager_publication_unpublished` (argument `id`) hand over the file
// engine and the agent runtime's settings; the first answers the outcome as
// a bare JSON text, the second the record as stored afterwards.
//
// Blocking: network waits on the caller's task; the database mutex only
// inside the record read and the transition, never across a remote call.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_remote/remote.h"
#include "publishing/plugin_publish/preview.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication {

// What a reconciliation proved, written as a bare JSON text: "verified"
// (the record is completed), "unconfirmed" (nothing proven) or "absent"
// (nothing changed either, but the whole account was read and holds no
// plugin of a first publication's slug).
enum class ReconciliationOutcome : std::uint8_t { Verified, Unconfirmed, Absent };
std::span<const std::string_view> json_variants(ReconciliationOutcome);

// The account search reads at most this many pages of this many plugins.
inline constexpr std::uint32_t kReconcilePageSize = 100;
inline constexpr std::uint32_t kReconcilePages = 5;

// Loads record `id` (its errors); "completed" answers "verified" and every
// state but "unknown" "unconfirmed", with no key read and no connection.
// An unknown record with a snapshot: `connect_bound` (its refusal) and
// `confirm_with` (a confirmed record "verified", none "unconfirmed");
// without: a transport of the configured key and `reconcile_with`. Either
// answers "absent" for a first publication whose slug the account, read
// whole, does not hold. `token` is the caller's (the application's quit
// signal): cancelled, the remote steps are abandoned and the record stays.
Result<ReconciliationOutcome> reconcile_publication(const transaction::FileEngine& engine,
                                                    const settings::Settings& settings, std::string_view id,
                                                    const plugin_publish::MakerSite& site,
                                                    const runtime::CancellationToken& token = {});

// The account search for `record` (as loaded, "unknown"): pages of 100
// from offset 0, at most five, until a shorter one; an id seen twice, a
// second plugin of the target (the release's plugin id, or a first
// publication's slug), or a target plugin that is not a receipt for the
// preview with the same tag set answers "unconfirmed", and so do no target
// and five full pages; a complete list without any plugin of a first
// publication's slug answers "absent". Then its stored texts (byte-equal to the preview's
// files, the same tag set) and its page read again (the same release,
// `matches_preview`); else "unconfirmed". Cancelled when the token has
// fired before the record would change; then the transition to
// "completed" with the re-read plugin (its error, e.g. `stale()` when the
// record changed meanwhile). Errors of the remote calls pass through.
Result<ReconciliationOutcome> reconcile_with(const transaction::FileEngine& engine, const Remote& remote,
                                             const PublicationRecord& record, const runtime::CancellationToken& token,
                                             const plugin_publish::MakerSite& site);

// Marks the unknown first publication `id` as not published: it must be
// "unknown" and a first publication (else Conflict
// "只有结果不确定的新插件发布可以标记为未发布"); the account is read again
// with the key the record's reconciliation uses (the bound key's refusal
// for a record with a snapshot), as many pages as that reconciliation
// reads, and must hold no plugin of the slug (a plugin there: Conflict
// "Brennix账号中已有此插件，请先核对结果"; an account that cannot be read
// whole: `unavailable()` or the call's error). Cancelled when the token has
// fired; then the transition to "error" (`stale()` when the record changed
// meanwhile). The record as stored afterwards.
Result<PublicationRecord> mark_unpublished(const transaction::FileEngine& engine, const settings::Settings& settings,
                                           std::string_view id, const plugin_publish::MakerSite& site,
                                           const runtime::CancellationToken& token = {});

}  // namespace tvl::manager_publication
