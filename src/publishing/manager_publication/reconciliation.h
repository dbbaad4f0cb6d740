#pragma once
// tvl::manager_publication reconciliation — settles, on the user's request,
// a record whose send has an unknown outcome. The record becomes
// "completed" only when the account's own plugins show the publication
// exactly as it was approved (plugin, version, tags and file texts), with
// the catalog's current description as receipt. Nothing is ever sent,
// nothing becomes "error", and missing, partial or ambiguous evidence
// answers "unconfirmed" with the record unchanged.
//
// Records of the automatic flow (a preview with a snapshot) are confirmed
// by `automatic::confirm_with` over a connection bound to the preview's
// key; all others by the account search of `reconcile_with`.
//
// The IPC command `reconcile_manager_publication` (argument `id`) hands
// over the file engine and the agent runtime's settings and answers the
// outcome as a bare JSON text.
//
// Blocking: network waits on the caller's task; the database mutex only
// inside the record read and the transition, never across a remote call.

#include <cstdint>
#include <string_view>

#include "base/error/error.h"
#include "files/transaction/engine.h"
#include "platform/runtime/cancellation.h"
#include "publishing/manager_publication/records.h"
#include "publishing/manager_publication_remote/remote.h"
#include "publishing/plugin_publish_remote/reconcile.h"
#include "store/settings/settings.h"

namespace tvl::manager_publication {

using plugin_publish_remote::ReconciliationOutcome;

// The account search reads at most this many pages of this many plugins.
inline constexpr std::uint32_t kReconcilePageSize = 100;
inline constexpr std::uint32_t kReconcilePages = 5;

// Loads record `id` (its errors); "completed" answers "verified" and every
// state but "unknown" "unconfirmed", with no key read and no connection.
// An unknown record with a snapshot: `connect_bound` (its refusal) and
// `confirm_with` (a confirmed record "verified", none "unconfirmed");
// without: a transport of the configured key and `reconcile_with`. The
// token is this call's own, which nothing cancels.
Result<ReconciliationOutcome> reconcile_publication(const transaction::FileEngine& engine,
                                                    const settings::Settings& settings, std::string_view id,
                                                    const plugin_publish::MakerSite& site);

// The account search for `record` (as loaded, "unknown"): pages of 100
// from offset 0, at most five, until a shorter one; an id seen twice, a
// second plugin of the target (the release's plugin id, or a first
// publication's slug), or a target plugin that is not a receipt for the
// preview with the same tag set answers "unconfirmed", and so do no target
// and five full pages. Then its stored texts (byte-equal to the preview's
// files, the same tag set) and its page read again (the same release,
// `matches_preview`); else "unconfirmed". Cancelled when the token has
// fired before the record would change; then the transition to
// "completed" with the re-read plugin (its error, e.g. `stale()` when the
// record changed meanwhile). Errors of the remote calls pass through.
Result<ReconciliationOutcome> reconcile_with(const transaction::FileEngine& engine, const Remote& remote,
                                             const PublicationRecord& record, const runtime::CancellationToken& token,
                                             const plugin_publish::MakerSite& site);

}  // namespace tvl::manager_publication
